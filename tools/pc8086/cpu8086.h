// The 8086 CPU model: its execution unit (EU) and bus interface unit (BIU),
// timed T-state by T-state.
//
// The embedder fills a Cpu8086Host with its callbacks and runs the CPU in
// slices of clocks.  All state is in the Cpu8086 struct: several CPUs may
// exist side by side.  Nothing here allocates.
//
// Conventions:
// - `ip` is the EU's instruction pointer, the address of the next
//   instruction to execute (not the BIU's prefetch address).
// - `clocks` counts T-states since reset.
// - Memory is reached only through the host's byte callbacks; the CPU makes
//   its 16-bit bus cycles out of them: a word at an even address is one bus
//   cycle, at an odd address two byte cycles, as on the 8086.
#ifndef PC8086_CPU8086_H
#define PC8086_CPU8086_H

#include <cstdint>

// Flag bits of `flags`.
enum : uint16_t {
    CPU8086_CF = 0x0001, CPU8086_PF = 0x0004, CPU8086_AF = 0x0010, CPU8086_ZF = 0x0040,
    CPU8086_SF = 0x0080, CPU8086_TF = 0x0100, CPU8086_IF = 0x0200, CPU8086_DF = 0x0400,
    CPU8086_OF = 0x0800,
};

// Why cpu8086_run returned before its clock limit.
enum Cpu8086Stop : int {
    CPU8086_RUNNING = 0,   // the clock limit was reached (or not yet stopped)
    CPU8086_HALT = 1,      // a HLT executed with IF clear: `halted` is set (with IF set the
                           // CPU idles in HLT until an interrupt, `halted` set meanwhile)
    CPU8086_STOPPED = 2,   // cpu8086_stop was called (from a callback)
};

// One T-state as the bus shows it, for cpu8086_set_trace (the checker's
// cycle-by-cycle comparison).  The encodings are those of the captured
// cycles: bus status 0 INTA, 1 IOR, 2 IOW, 3 MEMR, 4 MEMW, 5 HALT, 6 CODE,
// 7 passive; t_state 0 Ti, 1 T1 ... 4 T4; queue_op 0 none, 1 first byte of
// an instruction (or prefix) read, 2 queue flushed, 3 subsequent byte read.
struct Cpu8086Cycle {
    bool ale;              // address latch enable (T1)
    uint32_t address;      // the address latch (valid at T1)
    uint8_t segment;       // S3/S4: 0 ES, 1 SS, 2 CS or none, 3 DS
    uint8_t mem_status;    // bit 2 read, bit 1 advanced write, bit 0 write
    uint8_t io_status;     // the same for I/O
    uint8_t bhe;           // byte high enable, active low (0 = high byte used)
    uint16_t data;         // data bus (valid at T3)
    uint8_t bus_status;
    uint8_t t_state;
    uint8_t queue_op;      // the queue operation of the cycle
    uint8_t queue_byte;    // the byte read, when queue_op is 1 or 3
};

struct Cpu8086Host {
    void *ctx;
    uint8_t (*mem_read)(void *ctx, uint32_t addr);            // addr < 1 MiB
    void (*mem_write)(void *ctx, uint32_t addr, uint8_t v);
    uint8_t (*io_in)(void *ctx, uint16_t port);
    void (*io_out)(void *ctx, uint16_t port, uint8_t v);
    // Devices advance to T-state `now`: called at the start of every bus
    // cycle and before every interrupt check.  May be null.
    void (*clock)(void *ctx, uint64_t now);
    // Asked where a bus cycle could start: true while the host holds the
    // bus (DMA, the coprocessor); the CPU asks again each clock.  May be null.
    bool (*bus_request)(void *ctx, uint64_t now);
    // -1 while INTR is low, else the vector the interrupt controller gives
    // in the INTA cycles.  Asked only where the CPU would take an interrupt
    // (IF set: at an instruction boundary outside the shadow of MOV SS, POP
    // SS and STI, between the iterations of a REP string instruction, each
    // clock in HLT): a vector returned is taken.  May be null.
    int (*intr)(void *ctx);
    // An ESC (D8-DF) instruction, after the CPU's own part (the EA and, for
    // a memory operand, the read of its first word).  May be null.
    void (*esc)(void *ctx, uint8_t opcode, uint8_t modrm, bool has_mem, uint32_t ea_linear);
    // The TEST pin for WAIT: true while the coprocessor is busy.  May be null (never busy).
    bool (*test_busy)(void *ctx);
    // Asked at an instruction boundary when the linear CS:IP is within
    // [service_lo, service_hi] of the Cpu8086.  True: the host has done an
    // emulated service (it may have changed registers and memory); the CPU
    // flushes its queue and goes on from CS:IP.  May be null.
    bool (*service)(void *ctx, uint32_t linear_cs_ip);
};

struct Cpu8086 {
    // Registers, general ones in the encoding's order (AX CX DX BX SP BP
    // SI DI: regs[i] is register i of a ModR/M byte) and segment ones
    // likewise (ES CS SS DS).
    union {
        struct { uint16_t ax, cx, dx, bx, sp, bp, si, di; };
        uint16_t regs[8];
    };
    union {
        struct { uint16_t es, cs, ss, ds; };
        uint16_t sregs[4];
    };
    uint16_t ip;
    uint16_t flags;

    uint64_t clocks;       // T-states since reset

    // Host-set linear range where `service` is asked (lo > hi: never).
    uint32_t service_lo, service_hi;

    bool halted;           // a HLT is executing
    int stop_reason;       // Cpu8086Stop of the last return of cpu8086_run
    bool stop_requested;   // set by cpu8086_stop

    // ---- The bus interface unit (internal to the model) ----
    uint8_t queue[6];      // prefetch queue, queue[0] the oldest byte
    int queue_len;
    uint64_t queue_ready[6]; // the clock from which each queued byte may be read
    uint16_t fetch_ip;     // offset in CS of the next byte the BIU fetches
    int t_state;           // of the last clock: 0 Ti, 1..4 T1..T4
    int bus_op;            // bus status of the cycle in progress (7 none)
    int bus_seg;           // its segment status
    uint32_t bus_addr;     // its address
    bool bus_word;         // a 16-bit transfer
    bool bus_discard;      // a code fetch whose bytes a flush made useless
    bool bus_eu;           // the cycle is the EU's
    uint16_t bus_data;     // data to write / data read
    int sched_op;          // the cycle decided to start at sched_at (-1 none, 0 code, 1 EU)
    uint64_t sched_at;
    int queue_op;          // queue operation of the current clock (for the trace)
    uint8_t queue_byte;
    // The EU's bus request: a byte, or a word as one cycle (even address)
    // or two (odd address).
    bool eu_request;
    bool eu_done;
    int eu_op, eu_seg;
    uint32_t eu_addr;      // linear address of the part to transfer next
    uint16_t eu_off, eu_segval; // its segment and offset (a word wraps in its segment)
    int eu_parts;          // bus cycles still to start
    bool eu_word;
    uint16_t eu_data;      // data to write, or the data read
    int eu_part;           // 0 first (low) byte, 1 second
    uint64_t eu_hold;      // the EU's request is not decided before this clock
    bool fetch_suspended;  // code fetching suspended (e.g. during a jump's flush)
    bool after_flush;      // the next code fetch is the first after a flush
    const Cpu8086Host *host;

    // ---- Execution unit state carried between instructions ----
    bool int_shadow;       // no interrupt after MOV/POP SS or STI
    int taken_vector;      // an interrupt acknowledged inside a REP string instruction (-1 none)

    // The per-T-state trace (off when null).
    void (*trace)(void *trace_ctx, const Cpu8086Cycle *cycle);
    void *trace_ctx;
};

// Power-on state: CS:IP FFFF:0000, flags clear, queue empty, clocks 0.
void cpu8086_reset(Cpu8086 *cpu);
// Runs whole instructions until clocks >= until_clocks, a HLT, or a stop.
void cpu8086_run(Cpu8086 *cpu, const Cpu8086Host *host, uint64_t until_clocks);
// Asks cpu8086_run to return at the end of the current instruction.
void cpu8086_stop(Cpu8086 *cpu);
// Installs (or, with null, removes) the per-T-state trace.
void cpu8086_set_trace(Cpu8086 *cpu, void (*trace)(void *, const Cpu8086Cycle *), void *trace_ctx);
// Runs one instruction (its prefixes included) and returns.
void cpu8086_step(Cpu8086 *cpu, const Cpu8086Host *host);
// Waits until the first byte of the next instruction can be read from the
// queue and takes it, as the next instruction's start would (IP stays at
// that instruction): where the checker's comparison of an instruction ends.
void cpu8086_take_next_byte(Cpu8086 *cpu, const Cpu8086Host *host);
// Flushes the queue and makes CS:IP the address fetching starts from (after
// the host changed CS or IP outside an instruction).
void cpu8086_jump(Cpu8086 *cpu);
// Linear address of a segment and offset (20 bits, wrapping at 1 MiB).
inline uint32_t cpu8086_linear(uint16_t seg, uint16_t off) {
    return ((uint32_t(seg) << 4) + off) & 0xFFFFF;
}

#endif
