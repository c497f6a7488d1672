/* The BIOS and DOS of the model: the ROM's few lines of 8086 code (the
 * timer interrupt), the BIOS data area, the loader of DOS programs (MZ
 * executables and plain images), the program segment prefix and the
 * environment, and the services the Open Watcom programs call, done by the
 * host when the CPU reaches a vector's stub.
 *
 * Every vector points at its stub SERVICE_SEG:4n, save the timer's (08h,
 * real code in ROM, timed as any code) and the user timer hook's (1Ch, an
 * IRET a program may replace).  A service costs the CPU its INT and the
 * IRET that ends it; the service's own work takes no emulated time.
 */
#include <string.h>

#include "pc.h"

/* The timer interrupt: the BIOS tick count at 0040:006C, its wrap at
 * midnight (1800B0h ticks) with the flag at 0040:0070, INT 1Ch, the EOI. */
static const uint8_t timer_handler[] = {
    0x1e,                         /* push ds */
    0x50,                         /* push ax */
    0xb8, 0x40, 0x00,             /* mov ax,40h */
    0x8e, 0xd8,                   /* mov ds,ax */
    0xff, 0x06, 0x6c, 0x00,       /* inc word [6Ch] */
    0x75, 0x04,                   /* jnz $+6 */
    0xff, 0x06, 0x6e, 0x00,       /* inc word [6Eh] */
    0x83, 0x3e, 0x6e, 0x00, 0x18, /* cmp word [6Eh],18h */
    0x75, 0x15,                   /* jnz to int 1Ch */
    0x81, 0x3e, 0x6c, 0x00, 0xb0, 0x00, /* cmp word [6Ch],0B0h */
    0x75, 0x0d,                   /* jnz to int 1Ch */
    0x31, 0xc0,                   /* xor ax,ax */
    0xa3, 0x6c, 0x00,             /* mov [6Ch],ax */
    0xa3, 0x6e, 0x00,             /* mov [6Eh],ax */
    0xc6, 0x06, 0x70, 0x00, 0x01, /* mov byte [70h],1 */
    0xcd, 0x1c,                   /* int 1Ch */
    0xb0, 0x20,                   /* mov al,20h */
    0xe6, 0x20,                   /* out 20h,al: end of interrupt */
    0x58,                         /* pop ax */
    0x1f,                         /* pop ds */
    0xcf,                         /* iret */
};
#define USER_TICK 0x0600u
/* An empty table (a zero word) in ROM, for the services that hand one. */
#define EMPTY_TABLE 0x0700u
#define BDA 0x400u

#define R (pc.cpu)
#define AL ((uint8_t)R.ax)
#define AH ((uint8_t)(R.ax >> 8))
#define DL ((uint8_t)R.dx)
static void set_al(uint8_t v) { R.ax = (uint16_t)((R.ax & 0xFF00) | v); }

static void set_vector(int n, uint16_t seg, uint16_t off)
{
    pc_ww(4u * n, off);
    pc_ww(4u * n + 2, seg);
}

void dos_rom(void)
{
    for (int n = 0; n < 256; n++) {
        set_vector(n, SERVICE_SEG, (uint16_t)(4 * n));
        pc_wb(SERVICE_BASE + 4u * n, 0xCF);   /* an IRET, never reached */
    }
    pc_wb(ROM_BASE + SERVICE_RETURN, 0xCF);
    memcpy(pc.mem + ROM_BASE + TIMER_HANDLER, timer_handler, sizeof timer_handler);
    pc_wb(ROM_BASE + USER_TICK, 0xCF);
    set_vector(0x08, SERVICE_SEG, TIMER_HANDLER);
    set_vector(0x1C, SERVICE_SEG, USER_TICK);

    /* The BIOS data area. */
    pc_ww(BDA + 0x10, (uint16_t)(0x0020 | (pc.has_fpu ? 0x0002 : 0)));  /* 80x25 colour, 8087 */
    pc_ww(BDA + 0x13, 640);          /* KiB of memory */
    pc_wb(BDA + 0x49, 3);            /* video mode */
    pc_ww(BDA + 0x4A, 80);           /* columns */
    pc_wb(BDA + 0x84, 24);           /* rows - 1 */
}

/* ---- Loading ---------------------------------------------------------- */
static bool put_text(uint32_t *at, uint32_t end, const char *text)
{
    size_t n = strlen(text) + 1;
    if (*at + n > end)
        return false;
    memcpy(pc.mem + *at, text, n);
    *at += (uint32_t)n;
    return true;
}

const char *dos_load(const uint8_t *image, size_t size, const char *dos_path,
                     const char *tail, const char *const *env, int env_count)
{
    static char error[160];
    dos_rom();

    /* The environment: NAME=VALUE texts, an empty one, the count 1 and the
     * program's own path. */
    uint32_t at = (uint32_t)ENV_SEG << 4, end = (uint32_t)PSP_SEG << 4;
    for (int i = 0; i < env_count; i++)
        if (!put_text(&at, end - 4, env[i]))
            return "the environment is larger than the 2 KiB the model gives it";
    pc_wb(at++, 0);
    pc_ww(at, 1);
    at += 2;
    if (!put_text(&at, end, dos_path))
        return "the environment is larger than the 2 KiB the model gives it";

    size_t tail_len = strlen(tail);
    if (tail_len > 126)
        return "the command line is longer than the 126 characters DOS passes";

    /* The program's image and where it goes. */
    uint16_t load_seg = (uint16_t)(PSP_SEG + 0x10);
    uint32_t load = (uint32_t)load_seg << 4;
    uint32_t room = ((uint32_t)MEMORY_TOP_SEG << 4) - load;
    bool mz = size >= 2 && ((image[0] == 'M' && image[1] == 'Z') || (image[0] == 'Z' && image[1] == 'M'));
    uint16_t top = MEMORY_TOP_SEG;
    if (mz) {
        if (size < 28)
            return "the MZ header is cut short";
#define H(o) ((uint32_t)(image[o] | image[(o) + 1] << 8))
        uint32_t last = H(2), pages = H(4), relocs = H(6), header = H(8) * 16, minalloc = H(10),
                 maxalloc = H(12), ss = H(14), sp = H(16), ip = H(20), cs = H(22), table = H(24);
        uint32_t file_size = pages * 512 - (last ? 512 - last : 0);
        if (pages == 0 || last > 511 || file_size > size || header > file_size)
            return "the MZ header's sizes do not fit the file";
        uint32_t bytes = file_size - header;
        if (bytes + minalloc * 16 > room) {
            snprintf(error, sizeof error, "the program needs %lu KiB of memory, more than the %lu KiB free",
                     (unsigned long)((bytes + minalloc * 16 + 1023) / 1024), (unsigned long)(room / 1024));
            return error;
        }
        if (table + relocs * 4 > size)
            return "the MZ relocation table lies outside the file";
        memcpy(pc.mem + load, image + header, bytes);
        for (uint32_t i = 0; i < relocs; i++) {
            uint32_t off = H(table + 4 * i), seg = H(table + 4 * i + 2);
            uint32_t a = pc_linear((uint16_t)(load_seg + seg), (uint16_t)off);
            pc_ww(a, (uint16_t)(pc_rw(a) + load_seg));
        }
        uint32_t paragraphs = (bytes + 15) / 16 + 0x10;
        uint32_t wanted = paragraphs + (maxalloc ? maxalloc : 0xFFFF);
        if (PSP_SEG + wanted < top)
            top = (uint16_t)(PSP_SEG + wanted);
        R.cs = (uint16_t)(cs + load_seg);
        R.ip = (uint16_t)ip;
        R.ss = (uint16_t)(ss + load_seg);
        R.sp = (uint16_t)sp;
#undef H
    } else {
        if (size > 0xFF00)
            return "the program is neither an MZ executable nor an image of at most 65280 bytes";
        memcpy(pc.mem + ((uint32_t)PSP_SEG << 4) + 0x100, image, size);
        R.cs = R.ss = PSP_SEG;
        R.ip = 0x100;
        R.sp = 0xFFFE;
        pc_ww(pc_linear(PSP_SEG, 0xFFFE), 0);
    }

    /* The program segment prefix. */
    uint32_t psp = (uint32_t)PSP_SEG << 4;
    pc_ww(psp, 0x20CD);                /* INT 20h */
    pc_ww(psp + 2, top);               /* the first paragraph past the program's memory */
    pc_wb(psp + 5, 0x9A);              /* CALL FAR to the DOS dispatcher, as CP/M programs call it */
    pc_ww(psp + 6, 0x00C0);
    pc_ww(psp + 8, SERVICE_SEG);
    for (int v = 0; v < 3; v++) {       /* INT 22h..24h as they were */
        pc_ww(psp + 0x0A + 4 * v, pc_rw(4u * (0x22 + v)));
        pc_ww(psp + 0x0C + 4 * v, pc_rw(4u * (0x22 + v) + 2));
    }
    pc_ww(psp + 0x16, PSP_SEG);        /* its own parent */
    static const uint8_t handles[20] = {1, 1, 1, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(pc.mem + psp + 0x18, handles, sizeof handles);
    pc_ww(psp + 0x2C, ENV_SEG);
    pc_ww(psp + 0x32, 20);
    pc_ww(psp + 0x34, 0x18);
    pc_ww(psp + 0x36, PSP_SEG);
    pc_wb(psp + 0x50, 0xCD);           /* INT 21h; RETF */
    pc_wb(psp + 0x51, 0x21);
    pc_wb(psp + 0x52, 0xCB);
    memset(pc.mem + psp + 0x5C, ' ', 11);
    pc_wb(psp + 0x5C, 0);
    memset(pc.mem + psp + 0x6C, ' ', 11);
    pc_wb(psp + 0x6C, 0);
    pc_wb(psp + 0x80, (uint8_t)tail_len);
    memcpy(pc.mem + psp + 0x81, tail, tail_len);
    pc_wb(psp + 0x81 + tail_len, '\r');

    pc.psp = PSP_SEG;
    pc.env = ENV_SEG;
    pc.alloc_next = top;
    pc.dta_seg = PSP_SEG;
    pc.dta_off = 0x80;
    R.ds = R.es = PSP_SEG;
    R.ax = R.bx = R.cx = R.dx = R.si = R.di = R.bp = 0;
    R.flags = 0xF202;
    cpu8086_jump(&pc.cpu);
    return 0;
}

/* ---- Services --------------------------------------------------------- */
/* The caller's flags, as INT pushed them: a service answers through them
 * (CF for failure), and the IRET that ends it restores them. */
static uint32_t stacked_flags(void)
{
    return pc_linear(R.ss, (uint16_t)(R.sp + 4));
}

static void set_cf(bool on)
{
    uint16_t f = pc_rw(stacked_flags());
    pc_ww(stacked_flags(), on ? (f | CPU8086_CF) : (f & ~CPU8086_CF));
}

static void set_zf(bool on)
{
    uint16_t f = pc_rw(stacked_flags());
    pc_ww(stacked_flags(), on ? (f | CPU8086_ZF) : (f & ~CPU8086_ZF));
}

static void fail_with(uint16_t code)
{
    R.ax = code;
    set_cf(true);
}

/* The CS:IP the INT came from (its return address less its two bytes). */
static void caller(uint16_t *cs, uint16_t *ip)
{
    *ip = (uint16_t)(pc_rw(pc_linear(R.ss, R.sp)) - 2);
    *cs = pc_rw(pc_linear(R.ss, (uint16_t)(R.sp + 2)));
}

static void not_provided(int vector, bool by_ah)
{
    uint16_t cs, ip;
    caller(&cs, &ip);
    if (by_ah)
        pc_stop(PC_NO_SERVICE, "INT %02Xh function %02Xh (AX=%04X) is not provided by the model, called at %04X:%04X",
                vector, AH, R.ax, cs, ip);
    else
        pc_stop(PC_NO_SERVICE, "interrupt %02Xh has no handler in the model, raised at %04X:%04X", vector, cs, ip);
}

static void write_out(int handle, uint32_t from, uint16_t count)
{
    FILE *f = handle == 1 ? pc.out : handle == 2 ? pc.err : 0;
    for (uint16_t i = 0; i < count && f; i++)
        fputc(pc.mem[(from + i) & 0xFFFFF], f);
}

static void exit_program(uint8_t status)
{
    pc.status = status;
    uint16_t cs, ip;
    caller(&cs, &ip);
    pc_stop(PC_EXITED, "the program ended with status %u at %04X:%04X", status, cs, ip);
}

static uint32_t ticks(void)
{
    return pc_rw(BDA + 0x6C) | (uint32_t)pc_rw(BDA + 0x6E) << 16;
}

static void int21(void)
{
    switch (AH) {
    case 0x00: exit_program(0); return;
    case 0x02: fputc(DL, pc.out); set_al(DL); return;
    case 0x06:
        if (DL != 0xFF) {
            fputc(DL, pc.out);
            set_al(DL);
        } else {
            set_al(0);
            set_zf(true);
        }
        return;
    case 0x09: {
        uint16_t off = R.dx;
        for (unsigned n = 0; n < 0x10000u && pc_rb(pc_linear(R.ds, off)) != '$'; n++, off++)
            fputc(pc_rb(pc_linear(R.ds, off)), pc.out);
        set_al('$');
        return;
    }
    case 0x0E: set_al(5); return;                 /* drives A: to E: */
    case 0x19: set_al(2); return;                 /* the current drive is C: */
    case 0x1A: pc.dta_seg = R.ds; pc.dta_off = R.dx; return;
    case 0x25: set_vector(AL, R.ds, R.dx); return;
    case 0x2A:                                    /* a fixed date: Monday 1 January 1990 */
        R.cx = 1990;
        R.dx = 0x0101;
        set_al(1);
        return;
    case 0x2C: {                                  /* the time of day from the tick count */
        uint64_t cs = (uint64_t)ticks() * 65536 * 100 / PIT_HZ;
        R.cx = (uint16_t)((cs / 360000) << 8 | (cs / 6000) % 60);
        R.dx = (uint16_t)((cs / 100) % 60 << 8 | cs % 100);
        return;
    }
    case 0x2F: R.es = pc.dta_seg; R.bx = pc.dta_off; return;
    case 0x30: R.ax = 0x0005; R.bx = 0; R.cx = 0; return;   /* DOS 5.0 */
    case 0x33:
        switch (AL) {
        case 0: R.dx = (uint16_t)((R.dx & 0xFF00) | pc.break_flag); return;
        case 1: pc.break_flag = DL & 1; return;
        case 5: R.dx = (uint16_t)((R.dx & 0xFF00) | 3); return;
        }
        break;
    case 0x35:
        R.bx = pc_rw(4u * AL);
        R.es = pc_rw(4u * AL + 2);
        return;
    case 0x3E:
        if (R.bx <= 4) { set_cf(false); return; }
        fail_with(6);
        return;
    case 0x3F:
        if (R.bx == 0) { R.ax = 0; set_cf(false); return; }   /* no input: its end at once */
        fail_with(R.bx <= 4 ? 5 : 6);
        return;
    case 0x40:
        if (R.bx > 4) { fail_with(6); return; }
        write_out(R.bx, pc_linear(R.ds, R.dx), R.cx);
        R.ax = R.cx;
        set_cf(false);
        return;
    case 0x44:
        if (AL == 0) {
            /* Standard output is a file on drive C:, as when DOS redirects
             * it; the others are the console and the serial and printer
             * devices. */
            static const uint16_t info[5] = {0x80D3, 0x0002, 0x80D3, 0x80C0, 0xA8C0};
            if (R.bx > 4) { fail_with(6); return; }
            R.dx = info[R.bx];
            R.ax = R.dx;
            set_cf(false);
            return;
        }
        if (AL == 1) { set_cf(R.bx > 4); return; }
        break;
    case 0x48:
        if ((uint32_t)pc.alloc_next + R.bx > MEMORY_TOP_SEG) {
            R.bx = (uint16_t)(MEMORY_TOP_SEG - pc.alloc_next);
            fail_with(8);
            return;
        }
        R.ax = pc.alloc_next;
        pc.alloc_next = (uint16_t)(pc.alloc_next + R.bx);
        set_cf(false);
        return;
    case 0x49: set_cf(false); return;
    case 0x4A:
        if ((uint32_t)R.es + R.bx > MEMORY_TOP_SEG) {
            R.bx = (uint16_t)(MEMORY_TOP_SEG - R.es);
            fail_with(8);
            return;
        }
        if (R.es == pc.psp)
            pc.alloc_next = (uint16_t)(R.es + R.bx);
        set_cf(false);
        return;
    case 0x4C: exit_program(AL); return;
    case 0x50: pc.psp = R.bx; return;
    case 0x51: case 0x62: R.bx = pc.psp; return;
    case 0x63:
        if (AL == 0) {                            /* no lead bytes of double-byte characters */
            R.ds = SERVICE_SEG;
            R.si = EMPTY_TABLE;
            set_al(0);
            set_cf(false);
            return;
        }
        break;
    case 0x66:
        if (AL == 1) {                            /* the code page: 437, the PC's own */
            R.bx = R.dx = 437;
            set_cf(false);
            return;
        }
        break;
    case 0x58:
        if (AL == 0) { R.ax = 0; set_cf(false); return; }
        if (AL == 1) { set_cf(false); return; }
        break;
    }
    not_provided(0x21, true);
}

static void int1a(void)
{
    switch (AH) {
    case 0x00:
        R.cx = (uint16_t)(ticks() >> 16);
        R.dx = (uint16_t)ticks();
        set_al(pc_rb(BDA + 0x70));
        pc_wb(BDA + 0x70, 0);
        return;
    case 0x01:
        pc_ww(BDA + 0x6C, R.dx);
        pc_ww(BDA + 0x6E, R.cx);
        pc_wb(BDA + 0x70, 0);
        return;
    }
    not_provided(0x1A, true);
}

static void int10(void)
{
    switch (AH) {
    case 0x02: return;                                    /* set the cursor */
    case 0x03: R.cx = 0x0607; R.dx = 0; return;           /* the cursor */
    case 0x0E: return;                                    /* a character on the screen, not seen */
    case 0x0F: R.ax = 0x5003; R.bx &= 0x00FF; return;     /* 80 columns, mode 3, page 0 */
    }
    not_provided(0x10, true);
}

bool dos_service(void *, uint32_t linear)
{
    uint32_t offset = linear - SERVICE_BASE;
    if (offset % 4 != 0)
        return false;
    int vector = (int)(offset / 4);
    if (pc.log) {
        uint16_t cs, ip;
        caller(&cs, &ip);
        fprintf(pc.log, "INT %02Xh AX=%04X BX=%04X CX=%04X DX=%04X from %04X:%04X\n",
                vector, R.ax, R.bx, R.cx, R.dx, cs, ip);
    }
    switch (vector) {
    case 0x10: int10(); break;
    case 0x11: R.ax = pc_rw(BDA + 0x10); break;
    case 0x12: R.ax = pc_rw(BDA + 0x13); break;
    case 0x1A: int1a(); break;
    case 0x20: exit_program(0); break;
    case 0x21: int21(); break;
    default: not_provided(vector, false); break;
    }
    R.ip = SERVICE_RETURN;
    return true;
}
