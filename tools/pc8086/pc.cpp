/* The PC's memory, timer, interrupt controller and refresh, and the
 * callbacks through which the CPU model reaches them (see pc.h). */
#include <stdarg.h>
#include <string.h>

#include "pc.h"

Pc pc;

/* The 8253 counts from the BIOS's setup: channel 0 at 65536 (the tick of
 * 18.2065 Hz), channel 1 at 18 (a refresh request every 15.1 us). */
#define BIOS_PIT0_COUNT 65536u
#define BIOS_PIT1_COUNT 18u
/* T-states a refresh takes the bus: one DMA transfer cycle of 4 clocks
 * (the memory has no wait states). */
#define REFRESH_CLOCKS 4u
/* T-states between two looks at what the CPU is about to execute. */
#define ZERO_CHECK_EVERY 20000u
/* Bytes at CS:IP that, all zero, mean the CPU is running through memory
 * nothing ever wrote. */
#define ZERO_RUN 16u

uint64_t pc_ticks_to_clocks(uint64_t pit_ticks)
{
    /* The first T-state at or after the timer input's edge pit_ticks. */
    return (pit_ticks * pc.cpu_hz + PIT_HZ - 1) / PIT_HZ;
}

static uint64_t clocks_to_ticks(uint64_t clocks)
{
    return clocks * PIT_HZ / pc.cpu_hz;
}

uint32_t pc_linear(uint16_t seg, uint16_t off)
{
    return cpu8086_linear(seg, off);
}

uint8_t pc_rb(uint32_t a) { return pc.mem[a & 0xFFFFF]; }
uint16_t pc_rw(uint32_t a) { return (uint16_t)(pc_rb(a) | pc_rb(a + 1) << 8); }
void pc_wb(uint32_t a, uint8_t v) { pc.mem[a & 0xFFFFF] = v; }
void pc_ww(uint32_t a, uint16_t v) { pc_wb(a, (uint8_t)v); pc_wb(a + 1, (uint8_t)(v >> 8)); }

const char *pc_machine_name(char *buf, size_t size)
{
    unsigned khz = (pc.cpu_hz + 500) / 1000;
    char mhz[16];
    if (khz % 1000 == 0)
        snprintf(mhz, sizeof mhz, "%u", khz / 1000);
    else if (khz % 100 == 0)
        snprintf(mhz, sizeof mhz, "%u.%u", khz / 1000, khz / 100 % 10);
    else
        snprintf(mhz, sizeof mhz, "%u.%02u", khz / 1000, khz / 10 % 100);
    snprintf(buf, size, "8086 at %s MHz %s 8087, no wait states", mhz, pc.has_fpu ? "with" : "without");
    return buf;
}

void pc_stop(int ending, const char *fmt, ...)
{
    if (pc.ending != PC_RUNNING)
        return;
    pc.ending = ending;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(pc.why, sizeof pc.why, fmt, ap);
    va_end(ap);
    cpu8086_stop(&pc.cpu);
}

/* ---- 8253 ------------------------------------------------------------- */
static void schedule_irq0(void)
{
    pc.next_irq0 = pc_ticks_to_clocks(pc.pit0_origin + (pc.irq0_count + 1) * pc.pit0_reload);
}

static void schedule_refresh(void)
{
    pc.next_refresh = pc_ticks_to_clocks((pc.refresh_count + 1) * pc.pit1_reload);
}

static uint16_t pit0_value(uint64_t now)
{
    uint64_t ticks = clocks_to_ticks(now) - pc.pit0_origin;
    uint32_t left = pc.pit0_reload - (uint32_t)(ticks % pc.pit0_reload);
    /* Mode 3 counts down by two, twice a period: the value read is what
     * a program sees of it, the count within the half period. */
    if (pc.pit_mode[0] == 3)
        left = (left * 2) % pc.pit0_reload;
    return (uint16_t)left;
}

static void pit_write(int channel, uint8_t value, uint64_t now)
{
    static uint8_t low[3];
    if (pc.pit_write_low[channel]) {
        low[channel] = value;
        pc.pit_write_low[channel] = 0;
        return;
    }
    pc.pit_write_low[channel] = 1;
    uint32_t count = low[channel] | (uint32_t)value << 8;
    if (count == 0)
        count = 65536;
    if (channel == 0) {
        pc.pit0_reload = count;
        pc.pit0_origin = clocks_to_ticks(now);
        pc.irq0_count = 0;
        schedule_irq0();
    } else if (channel == 1) {
        /* The period of refresh requests changes from the next one on. */
        uint64_t ticks = clocks_to_ticks(now);
        pc.pit1_reload = count;
        pc.refresh_count = ticks / count;
        schedule_refresh();
    }
}

uint8_t pc_io_in(void *, uint16_t port)
{
    uint64_t now = pc.cpu.clocks;
    switch (port) {
    case 0x20: return pc.irr;
    case 0x21: return pc.imr;
    case 0x40: case 0x41: case 0x42: {
        int ch = port - 0x40;
        uint16_t v = pc.pit_latched[ch] ? pc.pit_latch[ch] : ch == 0 ? pit0_value(now) : 0;
        if (pc.pit_latched[ch] == 2) {
            pc.pit_latched[ch] = 1;
            return (uint8_t)v;
        }
        pc.pit_latched[ch] = 0;
        return (uint8_t)(v >> 8);
    }
    case 0x61: return 0x00;
    }
    return 0xFF;
}

void pc_io_out(void *, uint16_t port, uint8_t value)
{
    uint64_t now = pc.cpu.clocks;
    static int init_step;
    switch (port) {
    case 0x20:
        if (value & 0x10) {         /* ICW1: the ICW2 (and ICW4) follow at 21h */
            init_step = (value & 1) ? 2 : 1;
            pc.imr = 0;
            pc.isr = 0;
        } else if ((value & 0x18) == 0 && (value & 0x20)) {   /* OCW2: EOI */
            for (int n = 0; n < 8; n++)
                if (pc.isr & (1 << n)) {
                    pc.isr &= (uint8_t)~(1 << n);
                    break;
                }
        }
        return;
    case 0x21:
        if (init_step > 0)
            init_step--;             /* ICW2 (the base stays 8) and ICW4 */
        else
            pc.imr = value;
        return;
    case 0x40: case 0x41: case 0x42:
        pit_write(port - 0x40, value, now);
        return;
    case 0x43: {
        int ch = value >> 6;
        if (ch == 3)
            return;
        if ((value & 0x30) == 0) {  /* latch the count */
            pc.pit_latch[ch] = ch == 0 ? pit0_value(now) : 0;
            pc.pit_latched[ch] = 2;
            return;
        }
        pc.pit_mode[ch] = (value >> 1) & 7;
        pc.pit_write_low[ch] = 1;
        return;
    }
    }
}

/* ---- 8259 ------------------------------------------------------------- */
int pc_intr(void *)
{
    uint8_t pending = (uint8_t)(pc.irr & ~pc.imr);
    for (int n = 0; n < 8; n++) {
        uint8_t bit = (uint8_t)(1 << n);
        if (pc.isr & bit)
            return -1;          /* a request of higher priority is in service */
        if (pending & bit) {
            pc.irr &= (uint8_t)~bit;
            pc.isr |= bit;
            return 8 + n;
        }
    }
    return -1;
}

/* ---- Time ------------------------------------------------------------- */
static void look_for_zeros(void)
{
    /* Asked between the bus cycles of an instruction, IP may already be
     * past its first bytes: the run counts from two bytes before it. */
    uint16_t cs = pc.cpu.cs, ip = pc.cpu.ip;
    for (unsigned i = 0; i < ZERO_RUN; i++)
        if (pc.mem[pc_linear(cs, (uint16_t)(ip - 2 + i))] != 0)
            return;
    pc_stop(PC_ZEROS, "executing zeros at %04X:%04X: a jump into memory the program never wrote", cs, ip);
}

void pc_clock(void *, uint64_t now)
{
    while (now >= pc.next_irq0) {
        pc.irr |= 1;
        pc.irq0_count++;
        schedule_irq0();
    }
    if (now >= pc.next_check) {
        pc.next_check = now + ZERO_CHECK_EVERY;
        look_for_zeros();
    }
}

/* The bus: a refresh request takes the bus for one DMA cycle as soon as
 * the CPU's bus cycle in progress (if any) ends; while the bus is free it
 * costs the CPU nothing.  The 8087 holds it while it moves operands. */
bool pc_bus_request(void *, uint64_t now)
{
    while (now >= pc.next_refresh) {
        uint64_t start = pc.next_refresh;
        if (start < pc.last_grant + 4)
            start = pc.last_grant + 4;
        if (start < pc.hold_until)
            start = pc.hold_until;
        pc.hold_from = start;
        pc.hold_until = start + REFRESH_CLOCKS;
        pc.refresh_cycles++;
        pc.refresh_count++;
        schedule_refresh();
    }
    if ((now >= pc.hold_from && now < pc.hold_until) ||
        (now >= pc.fpu_hold_from && now < pc.fpu_hold_until))
        return true;
    pc.last_grant = now;
    return false;
}

/* ---- Memory as the CPU sees it ---------------------------------------- */
static uint8_t mem_read(void *, uint32_t a)
{
    return pc.mem[a & 0xFFFFF];
}

static void mem_write(void *, uint32_t a, uint8_t v)
{
    a &= 0xFFFFF;
    if (a < 0x400) {
        pc_stop(PC_IVT_WRITE, "wrote over the interrupt table (vector %02Xh) at %04X:%04X",
                (unsigned)(a >> 2), pc.cpu.cs, pc.cpu.ip);
        return;
    }
    if (a >= ROM_BASE)
        return;                 /* ROM */
    pc.mem[a] = v;
}

static void esc(void *, uint8_t opcode, uint8_t modrm, bool has_mem, uint32_t ea)
{
    fpu_esc(pc.cpu.clocks, opcode, modrm, has_mem, ea);
}

static bool test_busy(void *)
{
    return fpu_busy(pc.cpu.clocks);
}

void pc_reset(uint32_t cpu_hz, bool has_fpu)
{
    memset(&pc, 0, sizeof pc);
    pc.cpu_hz = cpu_hz;
    pc.has_fpu = has_fpu;
    pc.limit = ~(uint64_t)0;
    pc.out = stdout;
    pc.err = stderr;
    pc.pit0_reload = BIOS_PIT0_COUNT;
    pc.pit1_reload = BIOS_PIT1_COUNT;
    pc.pit_mode[0] = 3;
    pc.pit_mode[1] = 2;
    for (int i = 0; i < 3; i++)
        pc.pit_write_low[i] = 1;
    pc.imr = 0xFE;              /* only the timer's request is wired */
    schedule_irq0();
    schedule_refresh();
    pc.next_check = ZERO_CHECK_EVERY;
    fpu_reset();

    cpu8086_reset(&pc.cpu);
    pc.cpu.service_lo = SERVICE_BASE;
    pc.cpu.service_hi = SERVICE_BASE + 4 * 256 - 1;
    pc.host.ctx = &pc;
    pc.host.mem_read = mem_read;
    pc.host.mem_write = mem_write;
    pc.host.io_in = pc_io_in;
    pc.host.io_out = pc_io_out;
    pc.host.clock = pc_clock;
    pc.host.bus_request = pc_bus_request;
    pc.host.intr = pc_intr;
    pc.host.esc = esc;
    pc.host.test_busy = test_busy;
    pc.host.service = dos_service;
}
