/* The PC around the 8086: memory, the 8253 timer, the 8259 interrupt
 * controller, DRAM refresh by DMA channel 0, the 8087, and the BIOS and
 * DOS services the Open Watcom programs call, written in the model.
 *
 * One machine per process, in the program-wide `pc`.  Times are T-states of
 * the CPU's clock since reset; the timer's input runs at 1.193182 MHz
 * whatever the CPU's clock, as on every PC.
 */
#ifndef PC8086_PC_H
#define PC8086_PC_H

#include <stdint.h>
#include <stdio.h>

#include "cpu8086.h"

/* The 8253's input clock, Hz: 14.31818 MHz / 12. */
#define PIT_HZ 1193182u
/* The CPU's clock chosen by default, Hz. */
#define PC_DEFAULT_HZ 8000000u

/* Where a run ended. */
enum PcEnd {
    PC_RUNNING = 0,
    PC_EXITED,        /* the program ended through DOS; pc.status holds its status */
    PC_LIMIT,         /* emulated time ran past the limit */
    PC_HALTED,        /* HLT with interrupts off: nothing can wake it */
    PC_ZEROS,         /* executing zeros: a jump into memory never written */
    PC_IVT_WRITE,     /* the program wrote over the interrupt table */
    PC_NO_SERVICE,    /* a BIOS or DOS service the model does not provide */
    PC_FPU_UNKNOWN    /* an 8087 instruction the model does not provide */
};

/* The segment of the service stubs: interrupt vector n points at
 * SERVICE_SEG:4n, and the CPU asks the host at each of them. */
#define SERVICE_SEG 0xF000u
#define SERVICE_BASE 0xF0000ul
/* Past the stubs, a RETF 2 that ends every service (flags as the service
 * left them, as DOS returns them), and the timer interrupt's handler in
 * 8086 code, timed as any other code. */
#define SERVICE_RETURN 0x0400u
#define TIMER_HANDLER 0x0500u
#define ROM_BASE 0xF0000ul

/* Memory layout chosen by the loader (segments). */
#define ENV_SEG 0x0080u
#define PSP_SEG 0x0100u
#define MEMORY_TOP_SEG 0xA000u

struct Fpu8087 {
    long double st[8];
    uint8_t tag[8];        /* 0 valid, 1 zero, 2 special, 3 empty (8087 tags) */
    uint16_t control, status;
    int top;
    uint64_t busy_until;   /* T-state at which the current instruction ends */
};

struct Pc {
    uint8_t mem[1u << 20];
    uint32_t cpu_hz;
    bool has_fpu;
    uint64_t limit;        /* T-state limit of the run */

    /* 8253: channel 0 (IRQ 0) and channel 1 (refresh request). */
    uint32_t pit0_reload;  /* 1..65536 input clocks a period */
    uint64_t pit0_origin;  /* timer input clock at which the period began */
    uint64_t next_irq0;    /* T-state of channel 0's next output edge */
    uint64_t irq0_count;   /* edges so far, from pit0_origin */
    uint32_t pit1_reload;
    uint64_t next_refresh; /* T-state of the next refresh request */
    uint64_t refresh_count;
    int pit_write_low[3];  /* 1 while the low byte of a count is awaited next */
    uint16_t pit_latch[3];
    int pit_latched[3];    /* bytes of a latched count still to be read */
    uint8_t pit_mode[3];

    /* 8259. */
    uint8_t irr, isr, imr;

    /* The bus: the last cycle the CPU started, and the host's holds. */
    uint64_t last_grant;
    uint64_t hold_from, hold_until;   /* refresh or 8087 transfer */
    uint64_t fpu_hold_from, fpu_hold_until;
    uint64_t refresh_cycles;           /* refresh cycles that took the bus */

    uint64_t next_check;   /* T-state of the next look for zeros */

    /* DOS. */
    uint16_t psp, env;
    uint16_t alloc_next;   /* first paragraph never given out */
    uint16_t dta_seg, dta_off;
    int break_flag;
    uint8_t status;
    int ending;            /* enum PcEnd */
    char why[200];         /* the line that says how the run ended */
    FILE *out, *err;
    FILE *log;             /* every service asked, or 0 */

    Fpu8087 fpu;

    Cpu8086 cpu;
    Cpu8086Host host;
};

extern Pc pc;

/* Machine. */
void pc_reset(uint32_t cpu_hz, bool has_fpu);
void pc_stop(int ending, const char *fmt, ...);
uint64_t pc_ticks_to_clocks(uint64_t pit_ticks);
uint32_t pc_linear(uint16_t seg, uint16_t off);
uint8_t pc_rb(uint32_t a);
uint16_t pc_rw(uint32_t a);
void pc_wb(uint32_t a, uint8_t v);
void pc_ww(uint32_t a, uint16_t v);
const char *pc_machine_name(char *buf, size_t size);

/* Device callbacks, as the CPU calls them (exposed for the tests). */
void pc_clock(void *ctx, uint64_t now);
bool pc_bus_request(void *ctx, uint64_t now);
int pc_intr(void *ctx);
uint8_t pc_io_in(void *ctx, uint16_t port);
void pc_io_out(void *ctx, uint16_t port, uint8_t value);

/* 8087. */
void fpu_reset(void);
void fpu_esc(uint64_t now, uint8_t opcode, uint8_t modrm, bool has_mem, uint32_t ea);
bool fpu_busy(uint64_t now);
int fpu_clocks(uint8_t opcode, uint8_t modrm, bool has_mem);

/* DOS and BIOS. */
void dos_rom(void);
/* Loads the MZ (or plain) program image from bytes; 0 or an error text. */
const char *dos_load(const uint8_t *image, size_t size, const char *dos_path,
                     const char *tail, const char *const *env, int env_count);
bool dos_service(void *ctx, uint32_t linear);

#endif
