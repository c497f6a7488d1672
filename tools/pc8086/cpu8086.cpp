// The 8086 CPU model (see cpu8086.h).
//
// The execution unit (EU) is written as straight-line code per instruction:
// each clock it spends is a call of tick(), each byte it takes from the
// queue a call of q_read(), each memory or I/O transfer a call of
// eu_bus(), which waits for the bus interface unit (BIU) to run the bus
// cycle.  tick() advances the BIU by one T-state: its bus cycles are T1-T4,
// idle clocks Ti, and it decides what the next bus cycle is two clocks
// before its T1, in a T3 or an idle clock: the EU's request first, else a
// code fetch when the queue has room for a word.
#include "cpu8086.h"
#include <cstring>

namespace {

enum { BUS_INTA = 0, BUS_IOR = 1, BUS_IOW = 2, BUS_MEMR = 3, BUS_MEMW = 4, BUS_HALT = 5, BUS_CODE = 6, BUS_PASV = 7 };
// Segment registers in the encoding's order (sregs[]); the bus shows them
// on S3/S4 as SEG_STATUS gives.
enum { SEG_ES = 0, SEG_CS = 1, SEG_SS = 2, SEG_DS = 3 };
const uint8_t SEG_STATUS[4] = {0, 2, 1, 3};
enum { Q_NONE = 0, Q_FIRST = 1, Q_FLUSH = 2, Q_SUBSEQUENT = 3 };
enum { SCHED_NONE = -1, SCHED_CODE = 0, SCHED_EU = 1 };

// Clocks from a code fetch's T4 until its bytes can be read by the EU (the
// bytes enter the queue at T4); the first fetch after a flush takes one
// more, through the loader that starts the next instruction.
const int QUEUE_LATENCY = 2;
const int QUEUE_LATENCY_FLUSHED = 2;

// Per-instruction decoding state.
struct Decode {
    int seg_override;      // -1 none, else SEG_*
    int rep;               // 0 none, 0xF2 REPNE, 0xF3 REP/REPE
    bool lock;
    uint8_t op;
    uint8_t modrm;
    int mod, reg, rm;
    uint16_t ea_off;       // effective address offset
    int ea_seg;            // segment register of the EA
    uint32_t prefix_ip;    // IP of the first prefix (the return point of an interrupted string op)
};

inline uint8_t *r8(Cpu8086 *c, int i) {
    return reinterpret_cast<uint8_t *>(&c->regs[i & 3]) + (i >> 2);
}

// ---- The bus interface unit ----

// Room for a word, counting the bytes of a code fetch at its T3.
inline bool queue_has_room(const Cpu8086 *c) {
    int n = c->queue_len;
    if (c->t_state == 3 && c->bus_op == BUS_CODE && !c->bus_discard) n += c->bus_word ? 2 : 1;
    return n <= 4;
}

void start_cycle(Cpu8086 *c) {
    const Cpu8086Host *h = c->host;
    if (c->sched_op == SCHED_EU) {
        c->bus_eu = true;
        c->bus_op = c->eu_op;
        c->bus_seg = SEG_STATUS[c->eu_seg & 3];
        c->bus_addr = c->eu_addr;
        if (c->eu_op == BUS_INTA)
            c->bus_word = false;
        else
            c->bus_word = c->eu_word && c->eu_parts == 1 && !(c->eu_addr & 1) && c->eu_part == 0;
        c->eu_parts--;
    } else {
        c->bus_eu = false;
        c->bus_op = BUS_CODE;
        c->bus_seg = SEG_STATUS[SEG_CS];
        c->bus_addr = cpu8086_linear(c->cs, c->fetch_ip);
        c->bus_word = !(c->fetch_ip & 1);
        c->bus_discard = false;
    }
    c->sched_op = SCHED_NONE;
    if (h->clock) h->clock(h->ctx, c->clocks);
}

// The transfer of a bus cycle, made at its T3.
void transfer(Cpu8086 *c) {
    const Cpu8086Host *h = c->host;
    uint32_t a = c->bus_addr;
    switch (c->bus_op) {
    case BUS_CODE: {
        // Read at T3; the bytes enter the queue at T4 (code_to_queue).
        uint8_t lo = h->mem_read(h->ctx, a);
        if (c->bus_word) {
            uint8_t hi = h->mem_read(h->ctx, (a + 1) & 0xFFFFF);
            c->bus_data = uint16_t(lo | hi << 8);
        } else {
            c->bus_data = (a & 1) ? uint16_t(lo << 8) : lo;
        }
        break;
    }
    case BUS_MEMR:
    case BUS_IOR: {
        bool io = c->bus_op == BUS_IOR;
        uint8_t lo = io ? h->io_in(h->ctx, uint16_t(a)) : h->mem_read(h->ctx, a);
        uint8_t hi = 0;
        if (c->bus_word) hi = io ? h->io_in(h->ctx, uint16_t(a + 1)) : h->mem_read(h->ctx, (a + 1) & 0xFFFFF);
        if (c->bus_word) {
            c->eu_data = uint16_t(lo | hi << 8);
            c->bus_data = c->eu_data;
        } else {
            c->bus_data = (a & 1) ? uint16_t(lo << 8) : lo;
            if (c->eu_part == 0) c->eu_data = (c->eu_data & 0xFF00) | lo;
            else c->eu_data = uint16_t((c->eu_data & 0x00FF) | lo << 8);
        }
        break;
    }
    case BUS_MEMW:
    case BUS_IOW: {
        bool io = c->bus_op == BUS_IOW;
        if (c->bus_word) {
            uint8_t lo = uint8_t(c->eu_data), hi = uint8_t(c->eu_data >> 8);
            if (io) {
                h->io_out(h->ctx, uint16_t(a), lo);
                h->io_out(h->ctx, uint16_t(a + 1), hi);
            } else {
                h->mem_write(h->ctx, a, lo);
                h->mem_write(h->ctx, (a + 1) & 0xFFFFF, hi);
            }
            c->bus_data = c->eu_data;
        } else {
            uint8_t v = c->eu_part == 0 ? uint8_t(c->eu_data) : uint8_t(c->eu_data >> 8);
            if (io) h->io_out(h->ctx, uint16_t(a), v);
            else h->mem_write(h->ctx, a, v);
            c->bus_data = (a & 1) ? uint16_t(v << 8) : v;
        }
        break;
    }
    case BUS_INTA: {
        c->bus_data = 0;
        break;
    }
    default:
        break;
    }
    if (c->bus_eu) {
        if (c->eu_parts == 0) {
            c->eu_done = true;
            c->eu_request = false;
        } else {
            // The second byte of a word at an odd address.
            c->eu_part = 1;
            c->eu_off++;
            if (c->eu_op == BUS_IOR || c->eu_op == BUS_IOW) c->eu_addr = c->eu_off;
            else c->eu_addr = cpu8086_linear(c->eu_segval, c->eu_off);
        }
    }
}

// The bytes of a code fetch into the queue, at its T4.
void code_to_queue(Cpu8086 *c) {
    if (c->bus_discard) return;
    uint64_t ready = c->clocks + (c->after_flush ? QUEUE_LATENCY_FLUSHED : QUEUE_LATENCY);
    c->after_flush = false;
    uint8_t lo = uint8_t((c->bus_addr & 1) && !c->bus_word ? c->bus_data >> 8 : c->bus_data);
    if (c->queue_len < 6) {
        c->queue[c->queue_len] = lo;
        c->queue_ready[c->queue_len++] = ready;
    }
    c->fetch_ip++;
    if (c->bus_word) {
        if (c->queue_len < 6) {
            c->queue[c->queue_len] = uint8_t(c->bus_data >> 8);
            c->queue_ready[c->queue_len++] = ready;
        }
        c->fetch_ip++;
    }
}

// What the bus does two clocks from now.  A code fetch is not decided in
// the idle clock right after a T4, an EU request is.
void decide(Cpu8086 *c, uint64_t at, bool after_t4) {
    if (c->eu_request && c->eu_parts > 0) {
        if (c->clocks < c->eu_hold) return;
        c->sched_op = SCHED_EU;
        c->sched_at = at;
    } else if ((!after_t4 || c->after_flush) && !c->fetch_suspended && queue_has_room(c)) {
        c->sched_op = SCHED_CODE;
        c->sched_at = at;
    }
}

void emit_trace(Cpu8086 *c, int ts) {
    Cpu8086Cycle y;
    y.ale = ts == 1;
    y.address = c->bus_addr;
    y.segment = (ts >= 2 && ts <= 4) ? uint8_t(c->bus_seg) : 4;
    bool rd = c->bus_op == BUS_MEMR || c->bus_op == BUS_CODE || c->bus_op == BUS_IOR || c->bus_op == BUS_INTA;
    uint8_t st = 0;
    if (ts == 2 || ts == 3) st = rd ? 4 : (ts == 2 ? 2 : 3);
    bool io = c->bus_op == BUS_IOR || c->bus_op == BUS_IOW;
    y.mem_status = io ? 0 : st;
    y.io_status = io ? st : 0;
    y.bhe = (c->bus_word || (c->bus_addr & 1)) ? 0 : 1;
    y.data = ts == 3 ? c->bus_data : 0;
    y.bus_status = (ts == 1 || ts == 2) ? uint8_t(c->bus_op) : uint8_t(BUS_PASV);
    y.t_state = uint8_t(ts);
    y.queue_op = uint8_t(c->queue_op);
    y.queue_byte = c->queue_byte;
    c->trace(c->trace_ctx, &y);
}

// One clock.
void tick(Cpu8086 *c) {
    int ts = c->t_state;
    bool after_t4 = ts == 4;
    switch (ts) {
    case 1: ts = 2; break;
    case 2: ts = 3; transfer(c); break;
    case 3: ts = 4; if (c->bus_op == BUS_CODE) code_to_queue(c); break;
    default:
        if (c->sched_op != SCHED_NONE && c->sched_at <= c->clocks) {
            const Cpu8086Host *h = c->host;
            if (h->bus_request && h->bus_request(h->ctx, c->clocks)) {
                // The host holds the bus: ask again next clock.
                c->sched_at = c->clocks + 1;
                ts = 0;
            } else {
                start_cycle(c);
                ts = 1;
            }
        } else {
            ts = 0;
        }
        break;
    }
    c->t_state = ts;
    if ((ts == 3 || ts == 0) && c->sched_op == SCHED_NONE) decide(c, c->clocks + 2, ts == 0 && after_t4);
    if (c->trace) emit_trace(c, ts);
    if (ts == 4 || ts == 0) {
        // Between bus cycles the data bus floats.
    }
    c->clocks++;
    c->queue_op = Q_NONE;
}

inline void idle(Cpu8086 *c, int n) {
    while (n-- > 0) tick(c);
}

// Takes the next byte of the instruction stream from the queue, waiting
// for it if needed.  The clock it is read in is not ended here.
uint8_t q_take(Cpu8086 *c, int op) {
    while (c->queue_len == 0 || c->queue_ready[0] > c->clocks) tick(c);
    uint8_t b = c->queue[0];
    c->queue_len--;
    for (int i = 0; i < c->queue_len; i++) {
        c->queue[i] = c->queue[i + 1];
        c->queue_ready[i] = c->queue_ready[i + 1];
    }
    c->queue_op = op;
    c->queue_byte = b;
    c->ip++;
    return b;
}

// A byte of the instruction (ModR/M, displacement, immediate): one clock.
inline uint8_t fetch8(Cpu8086 *c) {
    uint8_t b = q_take(c, Q_SUBSEQUENT);
    tick(c);
    return b;
}

inline uint16_t fetch16(Cpu8086 *c) {
    uint8_t lo = fetch8(c);
    return uint16_t(lo | fetch8(c) << 8);
}

// Empties the queue and makes fetching start again at CS:IP.
void flush(Cpu8086 *c) {
    c->queue_len = 0;
    c->fetch_ip = c->ip;
    c->queue_op = Q_FLUSH;
    c->fetch_suspended = false;
    c->after_flush = true;
    if (c->sched_op == SCHED_CODE) c->sched_op = SCHED_NONE;
    if (c->bus_op == BUS_CODE && c->t_state >= 1 && c->t_state <= 3) c->bus_discard = true;
}

// Suspends code fetching (a fetch not yet started is given up) and waits,
// this clock included, until the bus cycle in progress has ended: how a
// jump's microcode begins before it corrects IP and flushes the queue.
void suspend(Cpu8086 *c) {
    c->fetch_suspended = true;
    if (c->sched_op == SCHED_CODE && c->sched_at > c->clocks) c->sched_op = SCHED_NONE;
    tick(c);
    while (c->t_state >= 1 && c->t_state <= 3) tick(c);
}

// One memory or I/O transfer of the EU: returns once its (last) bus cycle
// has made its T3, in the clock after it.
uint16_t eu_bus(Cpu8086 *c, int op, int seg, uint16_t segval, uint16_t off, bool word, uint16_t data) {
    c->eu_request = true;
    c->eu_done = false;
    c->eu_op = op;
    c->eu_seg = seg;
    c->eu_segval = segval;
    c->eu_off = off;
    c->eu_word = word;
    c->eu_data = data;
    c->eu_part = 0;
    // A word at an odd address (or port) is two byte cycles.
    c->eu_addr = (op == BUS_IOR || op == BUS_IOW) ? off : cpu8086_linear(segval, off);
    c->eu_parts = (word && (off & 1)) ? 2 : 1;
    // A code fetch due to start in this clock or the next is given up for
    // the EU's cycle; given up a clock ahead, it costs the EU a clock.
    c->eu_hold = 0;
    if (c->sched_op == SCHED_CODE && c->sched_at <= c->clocks + 1) {
        if (c->sched_at == c->clocks + 1) c->eu_hold = c->clocks + 1;
        c->sched_op = SCHED_NONE;
    }
    while (!c->eu_done) tick(c);
    return c->eu_data;
}

// ---- Flags ----

const uint8_t parity_table[256] = {
#define P2(n) n, n ^ 1, n ^ 1, n
#define P4(n) P2(n), P2(n ^ 1), P2(n ^ 1), P2(n)
#define P6(n) P4(n), P4(n ^ 1), P4(n ^ 1), P4(n)
    P6(1), P6(0), P6(0), P6(1)
#undef P2
#undef P4
#undef P6
};

inline void set_flag(Cpu8086 *c, uint16_t f, bool on) {
    if (on) c->flags |= f; else c->flags &= uint16_t(~f);
}

inline void szp(Cpu8086 *c, uint32_t r, bool w) {
    uint16_t f = c->flags & uint16_t(~(CPU8086_SF | CPU8086_ZF | CPU8086_PF));
    if (w) {
        if (!(r & 0xFFFF)) f |= CPU8086_ZF;
        if (r & 0x8000) f |= CPU8086_SF;
    } else {
        if (!(r & 0xFF)) f |= CPU8086_ZF;
        if (r & 0x80) f |= CPU8086_SF;
    }
    if (parity_table[r & 0xFF]) f |= CPU8086_PF;
    c->flags = f;
}

// The eight ALU operations of the 00-3F opcodes and group 80-83.
uint16_t alu(Cpu8086 *c, int op, uint16_t a, uint16_t b, bool w) {
    uint32_t mask = w ? 0xFFFF : 0xFF, sign = w ? 0x8000 : 0x80;
    uint32_t r = 0;
    bool cf = c->flags & CPU8086_CF;
    switch (op) {
    case 0: case 2: { // ADD, ADC
        uint32_t carry = (op == 2 && cf) ? 1 : 0;
        r = uint32_t(a) + b + carry;
        set_flag(c, CPU8086_CF, r > mask);
        set_flag(c, CPU8086_OF, ((r ^ a) & (r ^ b) & sign) != 0);
        set_flag(c, CPU8086_AF, ((a ^ b ^ r) & 0x10) != 0);
        break;
    }
    case 5: case 3: case 7: { // SUB, SBB, CMP
        uint32_t borrow = (op == 3 && cf) ? 1 : 0;
        r = uint32_t(a) - b - borrow;
        set_flag(c, CPU8086_CF, (uint32_t(b) + borrow) > a);
        set_flag(c, CPU8086_OF, ((a ^ b) & (a ^ r) & sign) != 0);
        set_flag(c, CPU8086_AF, ((a ^ b ^ r) & 0x10) != 0);
        break;
    }
    case 1: r = a | b; goto logic;
    case 4: r = a & b; goto logic;
    case 6: r = a ^ b;
    logic:
        c->flags &= uint16_t(~(CPU8086_CF | CPU8086_OF | CPU8086_AF));
        break;
    }
    r &= mask;
    szp(c, r, w);
    return uint16_t(r);
}

uint16_t inc_dec(Cpu8086 *c, uint16_t a, bool dec, bool w) {
    uint32_t mask = w ? 0xFFFF : 0xFF, sign = w ? 0x8000 : 0x80;
    uint32_t r = (dec ? uint32_t(a) - 1 : uint32_t(a) + 1) & mask;
    set_flag(c, CPU8086_OF, dec ? (a & mask) == sign : r == sign);
    set_flag(c, CPU8086_AF, dec ? (a & 0xF) == 0 : (r & 0xF) == 0);
    szp(c, r, w);
    return uint16_t(r);
}

// ---- Memory operands ----

inline uint16_t seg_value(const Cpu8086 *c, int seg) { return c->sregs[seg]; }

// Reads the ModR/M byte and, for a memory operand, its displacement, and
// computes the effective address with the microcode's clocks: the request
// for the operand may be made in the clock after ea() returns.
void read_modrm(Cpu8086 *c, Decode *d) {
    d->modrm = fetch8(c);
    d->mod = d->modrm >> 6;
    d->reg = (d->modrm >> 3) & 7;
    d->rm = d->modrm & 7;
}

void ea(Cpu8086 *c, Decode *d) {
    uint16_t off = 0;
    int seg = SEG_DS;
    int base_clocks;
    if (d->mod == 0 && d->rm == 6) {
        idle(c, 1);
        off = fetch16(c);
        idle(c, 1);
    } else {
        switch (d->rm) {
        case 0: off = uint16_t(c->bx + c->si); base_clocks = 7; break;
        case 1: off = uint16_t(c->bx + c->di); base_clocks = 8; break;
        case 2: off = uint16_t(c->bp + c->si); base_clocks = 8; seg = SEG_SS; break;
        case 3: off = uint16_t(c->bp + c->di); base_clocks = 7; seg = SEG_SS; break;
        case 4: off = c->si; base_clocks = 5; break;
        case 5: off = c->di; base_clocks = 5; break;
        case 6: off = c->bp; base_clocks = 5; seg = SEG_SS; break;
        default: off = c->bx; base_clocks = 5; break;
        }
        idle(c, base_clocks - 2);
        if (d->mod == 1) {
            off = uint16_t(off + int8_t(fetch8(c)));
            idle(c, 3);
        } else if (d->mod == 2) {
            off = uint16_t(off + fetch16(c));
            idle(c, 2);
        }
    }
    d->ea_off = off;
    d->ea_seg = d->seg_override >= 0 ? d->seg_override : seg;
}

inline uint16_t mem_read(Cpu8086 *c, int seg, uint16_t off, bool w) {
    return eu_bus(c, BUS_MEMR, seg, seg_value(c, seg), off, w, 0);
}
inline void mem_write(Cpu8086 *c, int seg, uint16_t off, bool w, uint16_t v) {
    eu_bus(c, BUS_MEMW, seg, seg_value(c, seg), off, w, v);
}

inline uint16_t get_reg(Cpu8086 *c, int r, bool w) { return w ? c->regs[r] : *r8(c, r); }
inline void set_reg(Cpu8086 *c, int r, bool w, uint16_t v) {
    if (w) c->regs[r] = v; else *r8(c, r) = uint8_t(v);
}

// The r/m operand: a register, or memory at the EA computed by ea().
inline uint16_t rm_read(Cpu8086 *c, Decode *d, bool w) {
    if (d->mod == 3) return get_reg(c, d->rm, w);
    return mem_read(c, d->ea_seg, d->ea_off, w);
}
inline void rm_write(Cpu8086 *c, Decode *d, bool w, uint16_t v) {
    if (d->mod == 3) set_reg(c, d->rm, w, v);
    else mem_write(c, d->ea_seg, d->ea_off, w, v);
}

// ---- Stack ----

inline void push(Cpu8086 *c, uint16_t v) {
    c->sp = uint16_t(c->sp - 2);
    mem_write(c, SEG_SS, c->sp, true, v);
}
inline uint16_t pop(Cpu8086 *c) {
    uint16_t v = mem_read(c, SEG_SS, c->sp, true);
    c->sp = uint16_t(c->sp + 2);
    return v;
}

inline void set_flags_word(Cpu8086 *c, uint16_t v) { c->flags = uint16_t((v & 0x0FD5) | 0xF002); }

// The interrupt sequence: the vector read, flags, CS and IP pushed, IF and
// TF cleared, the queue flushed.
// The vector's two words are read first, then the flags and CS pushed, the
// queue flushed, and IP pushed while the first fetch from the handler runs.
void do_interrupt(Cpu8086 *c, int vector, int lead_clocks) {
    idle(c, lead_clocks);
    uint16_t new_ip = eu_bus(c, BUS_MEMR, SEG_ES, 0, uint16_t(vector * 4), true, 0);
    idle(c, 2);
    uint16_t new_cs = eu_bus(c, BUS_MEMR, SEG_ES, 0, uint16_t(vector * 4 + 2), true, 0);
    idle(c, 3);
    uint16_t fl = c->flags;
    c->flags &= uint16_t(~(CPU8086_IF | CPU8086_TF));
    c->sp = uint16_t(c->sp - 2);
    mem_write(c, SEG_SS, c->sp, true, fl);
    idle(c, 5);
    uint16_t old_cs = c->cs;
    uint16_t old_ip = c->ip;
    c->sp = uint16_t(c->sp - 2);
    mem_write(c, SEG_SS, c->sp, true, old_cs);
    idle(c, 4);
    c->cs = new_cs;
    c->ip = new_ip;
    flush(c);
    idle(c, 3);
    c->sp = uint16_t(c->sp - 2);
    mem_write(c, SEG_SS, c->sp, true, old_ip);
}

// ---- Multiply and divide ----

// The clocks of the multiply loop: one a bit set in the multiplier (AL or
// AX; its magnitude for IMUL), one more when the product's high half is
// zero (for IMUL: when the product fits the low half), with more for the
// signs IMUL corrects.
int mul_clocks(uint16_t acc, uint16_t src, bool w, bool sign) {
    uint32_t mask = w ? 0xFFFF : 0xFF, sbit = w ? 0x8000 : 0x80;
    acc &= mask;
    src &= mask;
    bool acc_neg = sign && (acc & sbit), src_neg = sign && (src & sbit);
    uint32_t a = acc_neg ? (0u - acc) & mask : acc;
    uint32_t m = src_neg ? (0u - src) & mask : src;
    uint32_t product = a * m;
    int n = (w ? 117 : 69) - 2 + __builtin_popcount(a);
    if ((product >> (sign ? (w ? 15 : 7) : (w ? 16 : 8))) == 0) n += 1;
    if (sign) {
        n += 10;
        if (acc_neg && src_neg) n += 1;
        else if (acc_neg) n += 14;
        else if (src_neg) n += src == sbit ? 10 : 11;   // the most negative one is not negated
    }
    return n;
}

void do_mul(Cpu8086 *c, Decode *d, bool w, bool sign) {
    uint16_t src = rm_read(c, d, w);
    int clocks = mul_clocks(w ? c->ax : uint16_t(c->ax & 0xFF), src, w, sign) + (d->mod != 3 ? 2 : 0);
    if (w) {
        uint32_t r;
        if (sign) r = uint32_t(int32_t(int16_t(c->ax)) * int32_t(int16_t(src)));
        else r = uint32_t(c->ax) * src;
        if (sign && d->rep) r = uint32_t(-int32_t(r));
        c->ax = uint16_t(r);
        c->dx = uint16_t(r >> 16);
        bool ext = sign ? (int32_t(r) != int32_t(int16_t(r))) : (r >> 16) != 0;
        set_flag(c, CPU8086_CF, ext);
        set_flag(c, CPU8086_OF, ext);
        szp(c, c->dx, true);
        set_flag(c, CPU8086_ZF, r == 0);
        idle(c, clocks);
    } else {
        uint16_t r;
        if (sign) r = uint16_t(int16_t(int8_t(c->ax)) * int16_t(int8_t(src)));
        else r = uint16_t((c->ax & 0xFF) * (src & 0xFF));
        if (sign && d->rep) r = uint16_t(-int16_t(r));
        c->ax = r;
        bool ext = sign ? (int16_t(r) != int16_t(int8_t(r))) : (r >> 8) != 0;
        set_flag(c, CPU8086_CF, ext);
        set_flag(c, CPU8086_OF, ext);
        szp(c, r >> 8, false);
        set_flag(c, CPU8086_ZF, r == 0);
        idle(c, clocks);
    }
}

// The clocks of the divide loop past its fixed part: one for each step
// whose shifted partial remainder is at least the divisor without a carry
// out of its top bit, two more when the quotient is odd (magnitudes, for
// IDIV).
// Clocks from the end of IDIV's loop to its divide error, past those of a
// quotient that fits.
const int IDIV_LATE = -4;

int div_loop_clocks(uint32_t num, uint16_t src, bool w) {
    int bits = w ? 16 : 8;
    uint32_t mask = w ? 0xFFFF : 0xFF;
    uint32_t r = num >> bits, lo = num & mask;
    int n = 0;
    for (int k = 0; k < bits; k++) {
        uint32_t top = r >> (bits - 1);
        r = ((r << 1) | ((lo >> (bits - 1 - k)) & 1)) & mask;
        if (top) {
            r = (r - src) & mask;
        } else if (r >= src) {
            r -= src;
            n++;
        }
    }
    return n + (((num / src) & 1) ? 2 : 0);
}

// Returns false on a divide error (the quotient does not fit, or a zero
// divisor); the clocks before the interrupt sequence are then the caller's.
bool do_div(Cpu8086 *c, Decode *d, bool w, bool sign) {
    uint16_t src = rm_read(c, d, w);
    int extra = d->mod != 3 ? 2 : 0;
    int bits = w ? 16 : 8;
    uint32_t mask = w ? 0xFFFF : 0xFF;
    uint32_t num = w ? (uint32_t(c->dx) << 16 | c->ax) : c->ax;
    uint32_t divisor = src & mask;
    int64_t q, r;
    int clocks;
    if (sign) {
        int64_t n = w ? int64_t(int32_t(num)) : int64_t(int16_t(num));
        int64_t s = w ? int64_t(int16_t(src)) : int64_t(int8_t(src));
        int fixup = (n < 0 ? 4 : 0) - (s < 0 ? 1 : 0);
        uint32_t an = uint32_t(n < 0 ? -n : n), as = uint32_t(s < 0 ? -s : s);
        // The magnitudes are checked first, the signed quotient after the loop.
        if (s == 0 || (an >> bits) >= as) {
            idle(c, 24 + fixup + extra);
            return false;
        }
        q = n / s;
        r = n % s;
        if (d->rep) q = -q;
        clocks = (w ? 163 : 99) + fixup + div_loop_clocks(an, uint16_t(as), w) + extra;
        int64_t limit = int64_t(mask >> 1);
        if (q > limit || q < -limit) {
            idle(c, clocks + IDIV_LATE);
            return false;
        }
    } else {
        if (divisor == 0 || num / divisor > mask) {
            idle(c, 14 + extra);
            return false;
        }
        q = num / divisor;
        r = num % divisor;
        clocks = (w ? 142 : 78) + div_loop_clocks(num, uint16_t(divisor), w) + extra;
    }
    idle(c, clocks);
    if (w) {
        c->ax = uint16_t(q);
        c->dx = uint16_t(r);
    } else {
        c->ax = uint16_t((uint8_t(r) << 8) | uint8_t(q));
    }
    return true;
}

// ---- Shifts and rotates ----

uint16_t shift(Cpu8086 *c, int op, uint16_t v, unsigned count, bool w) {
    uint32_t mask = w ? 0xFFFF : 0xFF, sign = w ? 0x8000 : 0x80;
    uint32_t x = v & mask;
    if (count == 0) return uint16_t(x);
    bool cf = c->flags & CPU8086_CF;
    for (unsigned i = 0; i < count; i++) {
        switch (op) {
        case 0: cf = x & sign; x = ((x << 1) | (cf ? 1 : 0)) & mask; break;               // ROL
        case 1: cf = x & 1; x = (x >> 1) | (cf ? sign : 0); break;                         // ROR
        case 2: { bool o = x & sign; x = ((x << 1) | (cf ? 1 : 0)) & mask; cf = o; break; } // RCL
        case 3: { bool o = x & 1; x = (x >> 1) | (cf ? sign : 0); cf = o; break; }         // RCR
        case 4: cf = x & sign; x = (x << 1) & mask; break;                                 // SHL
        case 5: cf = x & 1; x >>= 1; break;                                                // SHR
        case 6: cf = x & sign; x = mask; break;                                            // SETMO
        default: cf = x & 1; x = (x >> 1) | (x & sign); break;                             // SAR
        }
    }
    set_flag(c, CPU8086_CF, cf);
    switch (op) {
    case 0: case 2: set_flag(c, CPU8086_OF, ((x & sign) != 0) != cf); break;
    case 1: case 3: set_flag(c, CPU8086_OF, ((x ^ (x << 1)) & sign) != 0); break;
    case 4: set_flag(c, CPU8086_OF, ((x & sign) != 0) != cf); szp(c, x, w); c->flags &= uint16_t(~CPU8086_AF); break;
    case 5: set_flag(c, CPU8086_OF, count == 1 && (v & sign)); szp(c, x, w); c->flags &= uint16_t(~CPU8086_AF); break;
    case 6: c->flags &= uint16_t(~(CPU8086_CF | CPU8086_OF | CPU8086_AF)); szp(c, x, w); break;
    default: set_flag(c, CPU8086_OF, false); szp(c, x, w); c->flags &= uint16_t(~CPU8086_AF); break;
    }
    return uint16_t(x);
}

// ---- String instructions ----

inline bool is_string_op(uint8_t op) { return (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF); }

// The clocks of a string instruction, from the data: before its first
// transfer, between its two transfers (MOVS, CMPS), after its last one; with
// a REP prefix before the first iteration's transfer, between iterations,
// and after the last.
struct StringTiming {
    int first, mid, tail, rep_first, rep_gap, rep_tail;
};
const StringTiming STRING_MOVS = {2, 2, 3, 9, 5, 4};
const StringTiming STRING_CMPS = {3, 3, 5, 10, 9, 6};
const StringTiming STRING_STOS = {2, 0, 3, 9, 5, 4};
const StringTiming STRING_LODS = {2, 0, 4, 9, 8, 7};
const StringTiming STRING_SCAS = {4, 0, 5, 11, 10, 6};

const StringTiming *string_timing(uint8_t op) {
    switch (op & 0xFE) {
    case 0xA4: return &STRING_MOVS;
    case 0xA6: return &STRING_CMPS;
    case 0xAA: return &STRING_STOS;
    case 0xAC: return &STRING_LODS;
    default: return &STRING_SCAS;
    }
}

// The transfers of one element of a string instruction; `mid` clocks
// between the two of MOVS and CMPS.
void string_step(Cpu8086 *c, Decode *d, int mid) {
    bool w = d->op & 1;
    int src_seg = d->seg_override >= 0 ? d->seg_override : SEG_DS;
    int16_t delta = (c->flags & CPU8086_DF) ? (w ? -2 : -1) : (w ? 2 : 1);
    switch (d->op & 0xFE) {
    case 0xA4: { // MOVS
        uint16_t v = mem_read(c, src_seg, c->si, w);
        idle(c, mid);
        mem_write(c, SEG_ES, c->di, w, v);
        c->si = uint16_t(c->si + delta);
        c->di = uint16_t(c->di + delta);
        break;
    }
    case 0xA6: { // CMPS
        uint16_t a = mem_read(c, src_seg, c->si, w);
        idle(c, mid);
        uint16_t b = mem_read(c, SEG_ES, c->di, w);
        alu(c, 7, a, b, w);
        c->si = uint16_t(c->si + delta);
        c->di = uint16_t(c->di + delta);
        break;
    }
    case 0xAA: // STOS
        mem_write(c, SEG_ES, c->di, w, c->ax);
        c->di = uint16_t(c->di + delta);
        break;
    case 0xAC: { // LODS
        uint16_t v = mem_read(c, src_seg, c->si, w);
        set_reg(c, 0, w, v);
        c->si = uint16_t(c->si + delta);
        break;
    }
    default: { // SCAS
        uint16_t b = mem_read(c, SEG_ES, c->di, w);
        alu(c, 7, get_reg(c, 0, w), b, w);
        c->di = uint16_t(c->di + delta);
        break;
    }
    }
}

// A string instruction with its REP prefix: iterations until CX is 0 (or
// the REPE/REPNE condition fails); between iterations a pending interrupt
// is taken, with IP back at the first prefix so the instruction restarts.
void string_op(Cpu8086 *c, Decode *d) {
    const StringTiming *t = string_timing(d->op);
    if (!d->rep) {
        idle(c, t->first);
        string_step(c, d, t->mid);
        idle(c, t->tail);
        return;
    }
    bool cmp = (d->op & 0xF6) == 0xA6;
    if (c->cx == 0) {
        idle(c, 6);
        return;
    }
    idle(c, t->rep_first);
    for (;;) {
        string_step(c, d, t->mid);
        c->cx--;
        if (cmp) {
            bool zf = c->flags & CPU8086_ZF;
            if ((d->rep == 0xF3 && !zf) || (d->rep == 0xF2 && zf)) {
                idle(c, t->rep_tail);
                return;
            }
        }
        if (c->cx == 0) {
            idle(c, t->rep_tail + (cmp ? 1 : 0));
            return;
        }
        // An interrupt (or a stop) between iterations: the instruction
        // starts again from its first prefix once it is served.
        const Cpu8086Host *h = c->host;
        if ((c->flags & CPU8086_IF) && h->intr) {
            if (h->clock) h->clock(h->ctx, c->clocks);
            int v = h->intr(h->ctx);
            if (v >= 0) {
                c->taken_vector = v;
                idle(c, 2);
                c->ip = uint16_t(d->prefix_ip);
                flush(c);
                return;
            }
        }
        if (c->stop_requested) {
            c->ip = uint16_t(d->prefix_ip);
            flush(c);
            return;
        }
        idle(c, t->rep_gap);
    }
}

// ---- Jumps ----

inline void jump_to(Cpu8086 *c, uint16_t ip) {
    c->ip = ip;
    flush(c);
}

bool condition(const Cpu8086 *c, int cc) {
    uint16_t f = c->flags;
    bool r;
    switch (cc >> 1) {
    case 0: r = f & CPU8086_OF; break;
    case 1: r = f & CPU8086_CF; break;
    case 2: r = f & CPU8086_ZF; break;
    case 3: r = f & (CPU8086_CF | CPU8086_ZF); break;
    case 4: r = f & CPU8086_SF; break;
    case 5: r = f & CPU8086_PF; break;
    case 6: r = ((f & CPU8086_SF) != 0) != ((f & CPU8086_OF) != 0); break;
    default: r = (f & CPU8086_ZF) || (((f & CPU8086_SF) != 0) != ((f & CPU8086_OF) != 0)); break;
    }
    return (cc & 1) ? !r : r;
}

// Fetching suspended from this clock (a fetch due later is given up), then
// a wait until `after` clocks from now, or `after_bus` clocks after the T4
// of a fetch still running, whichever is later.
void suspend_wait(Cpu8086 *c, int after, int after_bus) {
    uint64_t start = c->clocks;
    c->fetch_suspended = true;
    if (c->sched_op == SCHED_CODE && c->sched_at > c->clocks) c->sched_op = SCHED_NONE;
    uint64_t at = start + uint64_t(after);
    bool busy = (c->sched_op == SCHED_CODE) || (c->t_state >= 1 && c->t_state <= 3);
    while (busy) {
        tick(c);
        busy = (c->sched_op == SCHED_CODE) || (c->t_state >= 1 && c->t_state <= 3);
        if (!busy && c->t_state == 4 && c->clocks - 1 + uint64_t(after_bus) > at) at = c->clocks - 1 + uint64_t(after_bus);
    }
    while (c->clocks < at) tick(c);
}

// The end of a jump: suspend_wait, then IP set and the queue flushed.  The
// next instruction's first byte waits for the new fetches.
void suspend_jump(Cpu8086 *c, int after, int after_bus, uint16_t target) {
    suspend_wait(c, after, after_bus);
    jump_to(c, target);
}

// A short conditional jump after its opcode's clock: the displacement read
// one clock later, the condition tested in the next.
void short_jump(Cpu8086 *c, bool taken) {
    int8_t disp = int8_t(fetch8(c));
    idle(c, 1);
    if (!taken) return;
    suspend_jump(c, 5, 5, uint16_t(c->ip + disp));
}

// The end of a far call: CS pushed, the jump, and IP pushed while the
// first fetch from the target runs.
void far_call(Cpu8086 *c, uint16_t cs, uint16_t ip) {
    push(c, c->cs);
    uint16_t ret = c->ip;
    c->cs = cs;
    idle(c, 4);
    jump_to(c, ip);
    idle(c, 3);
    push(c, ret);
}

// The start of a return: the count of stack bytes to release read (the
// forms with an immediate; `plain` clocks in its place for the others),
// fetching suspended, IP popped.
uint16_t return_start(Cpu8086 *c, uint8_t op, int plain, uint16_t *ip) {
    uint16_t n = 0;
    idle(c, 1);
    if (!(op & 1)) {
        n = fetch16(c);
        idle(c, 1);
    } else {
        idle(c, plain - 1);
    }
    c->fetch_suspended = true;
    *ip = pop(c);
    return n;
}

// ---- BCD ----

void daa_das(Cpu8086 *c, bool sub) {
    uint8_t al = uint8_t(c->ax), old = al;
    bool cf = c->flags & CPU8086_CF, af = c->flags & CPU8086_AF;
    bool af_in = af, ncf = false;
    if ((al & 0xF) > 9 || af) {
        al = sub ? uint8_t(al - 6) : uint8_t(al + 6);
        af = true;
    } else af = false;
    // The 8086 compares AL with 9Fh rather than 99h when AF came in set.
    if (old > (af_in ? 0x9F : 0x99) || cf) {
        al = sub ? uint8_t(al - 0x60) : uint8_t(al + 0x60);
        ncf = true;
    }
    c->ax = uint16_t((c->ax & 0xFF00) | al);
    set_flag(c, CPU8086_CF, ncf);
    set_flag(c, CPU8086_AF, af);
    szp(c, al, false);
}

// Returns whether AL was adjusted.
bool aaa_aas(Cpu8086 *c, bool sub) {
    uint8_t al = uint8_t(c->ax);
    if ((al & 0xF) > 9 || (c->flags & CPU8086_AF)) {
        if (sub) {
            al = uint8_t(al - 6);
            c->ax = uint16_t((((c->ax >> 8) - 1) & 0xFF) << 8 | al);
        } else {
            al = uint8_t(al + 6);
            c->ax = uint16_t((((c->ax >> 8) + 1) & 0xFF) << 8 | al);
        }
        set_flag(c, CPU8086_AF, true);
        set_flag(c, CPU8086_CF, true);
        szp(c, al, false);
        c->ax = uint16_t((c->ax & 0xFF00) | (al & 0x0F));
        return true;
    }
    set_flag(c, CPU8086_AF, false);
    set_flag(c, CPU8086_CF, false);
    szp(c, al, false);
    c->ax = uint16_t((c->ax & 0xFF00) | (al & 0x0F));
    return false;
}

// ---- One instruction ----

void execute(Cpu8086 *c) {
    const Cpu8086Host *h = c->host;
    Decode dd;
    Decode *d = &dd;
    d->seg_override = -1;
    d->rep = 0;
    d->lock = false;
    d->prefix_ip = c->ip;
    uint8_t op = q_take(c, Q_FIRST);
    tick(c);
    for (;;) {
        if ((op & 0xE7) == 0x26) d->seg_override = (op >> 3) & 3;
        else if (op == 0xF2 || op == 0xF3) d->rep = op;
        else if (op == 0xF0 || op == 0xF1) d->lock = true;
        else break;
        idle(c, 1);
        op = q_take(c, Q_FIRST);
        tick(c);
    }
    d->op = op;
    bool w = op & 1;
    switch (op) {
    // ALU r/m, reg and reg, r/m; AL/AX, imm.
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x08: case 0x09: case 0x0A: case 0x0B:
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x18: case 0x19: case 0x1A: case 0x1B:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x28: case 0x29: case 0x2A: case 0x2B:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x38: case 0x39: case 0x3A: case 0x3B: {
        int aop = (op >> 3) & 7;
        read_modrm(c, d);
        bool to_reg = op & 2;
        if (d->mod == 3) {
            uint16_t a = to_reg ? get_reg(c, d->reg, w) : get_reg(c, d->rm, w);
            uint16_t b = to_reg ? get_reg(c, d->rm, w) : get_reg(c, d->reg, w);
            uint16_t r = alu(c, aop, a, b, w);
            if (aop != 7) set_reg(c, to_reg ? d->reg : d->rm, w, r);
            idle(c, 1);
        } else {
            ea(c, d);
            uint16_t m = mem_read(c, d->ea_seg, d->ea_off, w);
            if (to_reg) {
                uint16_t r = alu(c, aop, get_reg(c, d->reg, w), m, w);
                if (aop != 7) set_reg(c, d->reg, w, r);
                idle(c, 4);
            } else {
                uint16_t r = alu(c, aop, m, get_reg(c, d->reg, w), w);
                if (aop != 7) {
                    idle(c, 6);
                    mem_write(c, d->ea_seg, d->ea_off, w, r);
                } else {
                    idle(c, 4);
                }
            }
        }
        break;
    }
    case 0x04: case 0x05: case 0x0C: case 0x0D: case 0x14: case 0x15: case 0x1C: case 0x1D:
    case 0x24: case 0x25: case 0x2C: case 0x2D: case 0x34: case 0x35: case 0x3C: case 0x3D: {
        int aop = (op >> 3) & 7;
        idle(c, 1);
        uint16_t imm = w ? fetch16(c) : fetch8(c);
        uint16_t r = alu(c, aop, get_reg(c, 0, w), imm, w);
        if (aop != 7) set_reg(c, 0, w, r);
        if (!w) idle(c, 1);
        break;
    }
    case 0x06: case 0x0E: case 0x16: case 0x1E: // PUSH sreg
        idle(c, 4);
        push(c, c->sregs[(op >> 3) & 3]);
        break;
    case 0x07: case 0x0F: case 0x17: case 0x1F: { // POP sreg (0F: POP CS)
        idle(c, 1);
        uint16_t v = pop(c);
        c->sregs[(op >> 3) & 3] = v;
        if (op == 0x17) c->int_shadow = true;
        idle(c, 1);
        break;
    }
    case 0x27: daa_das(c, false); idle(c, 3); break;
    case 0x2F: daa_das(c, true); idle(c, 3); break;
    case 0x37: idle(c, aaa_aas(c, false) ? 7 : 8); break;
    case 0x3F: idle(c, aaa_aas(c, true) ? 7 : 8); break;
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
        c->regs[op & 7] = inc_dec(c, c->regs[op & 7], op & 8, true);
        idle(c, 1);
        break;
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
        idle(c, 4);
        if ((op & 7) == 4) push(c, uint16_t(c->sp - 2));
        else push(c, c->regs[op & 7]);
        break;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
        idle(c, 1);
        uint16_t v = pop(c);
        c->regs[op & 7] = v;
        idle(c, 1);
        break;
    }
    case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0x68: case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D: case 0x6E: case 0x6F:
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
    case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
        idle(c, 1);
        short_jump(c, condition(c, op & 15));
        break;
    case 0x80: case 0x81: case 0x82: case 0x83: {
        read_modrm(c, d);
        int aop = d->reg;
        if (d->mod == 3) {
            uint16_t imm = op == 0x81 ? fetch16(c) : (op == 0x83 ? uint16_t(int8_t(fetch8(c))) : fetch8(c));
            uint16_t r = alu(c, aop, get_reg(c, d->rm, w), imm, w);
            if (aop != 7) set_reg(c, d->rm, w, r);
            if (op != 0x81) idle(c, 1);
        } else {
            ea(c, d);
            uint16_t m = mem_read(c, d->ea_seg, d->ea_off, w);
            idle(c, 3);
            uint16_t imm = op == 0x81 ? fetch16(c) : (op == 0x83 ? uint16_t(int8_t(fetch8(c))) : fetch8(c));
            uint16_t r = alu(c, aop, m, imm, w);
            idle(c, op != 0x81 ? (aop == 7 ? 2 : 3) : aop == 7 ? 1 : 2);
            if (aop != 7) mem_write(c, d->ea_seg, d->ea_off, w, r);
        }
        break;
    }
    case 0x84: case 0x85: { // TEST r/m, reg
        read_modrm(c, d);
        if (d->mod != 3) ea(c, d);
        uint16_t m = rm_read(c, d, w);
        alu(c, 4, m, get_reg(c, d->reg, w), w);
        idle(c, d->mod == 3 ? 1 : 4);
        break;
    }
    case 0x86: case 0x87: { // XCHG r/m, reg
        read_modrm(c, d);
        if (d->mod == 3) {
            uint16_t a = get_reg(c, d->rm, w);
            set_reg(c, d->rm, w, get_reg(c, d->reg, w));
            set_reg(c, d->reg, w, a);
            idle(c, 2);
        } else {
            ea(c, d);
            uint16_t m = mem_read(c, d->ea_seg, d->ea_off, w);
            idle(c, 7);
            mem_write(c, d->ea_seg, d->ea_off, w, get_reg(c, d->reg, w));
            set_reg(c, d->reg, w, m);
        }
        break;
    }
    case 0x88: case 0x89: // MOV r/m, reg
        read_modrm(c, d);
        if (d->mod == 3) {
            set_reg(c, d->rm, w, get_reg(c, d->reg, w));
        } else {
            ea(c, d);
            idle(c, 4);
            mem_write(c, d->ea_seg, d->ea_off, w, get_reg(c, d->reg, w));
        }
        break;
    case 0x8A: case 0x8B: // MOV reg, r/m
        read_modrm(c, d);
        if (d->mod == 3) {
            set_reg(c, d->reg, w, get_reg(c, d->rm, w));
        } else {
            ea(c, d);
            set_reg(c, d->reg, w, mem_read(c, d->ea_seg, d->ea_off, w));
            idle(c, 3);
        }
        break;
    case 0x8C: // MOV r/m, sreg
        read_modrm(c, d);
        if (d->mod == 3) {
            c->regs[d->rm] = c->sregs[d->reg & 3];
        } else {
            ea(c, d);
            idle(c, 3);
            mem_write(c, d->ea_seg, d->ea_off, true, c->sregs[d->reg & 3]);
        }
        break;
    case 0x8D: // LEA
        read_modrm(c, d);
        if (d->mod != 3) ea(c, d);
        c->regs[d->reg] = d->ea_off;
        idle(c, 2);
        break;
    case 0x8E: { // MOV sreg, r/m
        read_modrm(c, d);
        uint16_t v;
        if (d->mod == 3) {
            v = c->regs[d->rm];
        } else {
            ea(c, d);
            v = mem_read(c, d->ea_seg, d->ea_off, true);
            idle(c, 3);
        }
        c->sregs[d->reg & 3] = v;
        if ((d->reg & 3) == SEG_SS) c->int_shadow = true;
        break;
    }
    case 0x8F: { // POP r/m
        read_modrm(c, d);
        if (d->mod == 3) {
            idle(c, 1);
            uint16_t v = pop(c);
            c->regs[d->rm] = v;
            idle(c, 2);
        } else {
            ea(c, d);
            idle(c, 3);
            uint16_t v = mem_read(c, SEG_SS, c->sp, true);
            c->sp = uint16_t(c->sp + 2);
            idle(c, 4);
            mem_write(c, d->ea_seg, d->ea_off, true, v);
        }
        break;
    }
    case 0x90:
        idle(c, 2);
        break;
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: {
        uint16_t t = c->ax;
        c->ax = c->regs[op & 7];
        c->regs[op & 7] = t;
        idle(c, 2);
        break;
    }
    case 0x98: // CBW
        c->ax = uint16_t(int16_t(int8_t(c->ax)));
        idle(c, 1);
        break;
    case 0x99: // CWD
        c->dx = (c->ax & 0x8000) ? 0xFFFF : 0;
        idle(c, (c->ax & 0x8000) ? 5 : 4);
        break;
    case 0x9A: { // CALL far
        idle(c, 1);
        uint16_t nip = fetch16(c);
        uint16_t ncs = fetch16(c);
        suspend(c);
        idle(c, 3);
        far_call(c, ncs, nip);
        break;
    }
    case 0x9B: // WAIT
        idle(c, 2);
        if (h->test_busy) {
            while (h->test_busy(h->ctx)) idle(c, 5);
        }
        break;
    case 0x9C: // PUSHF
        idle(c, 4);
        push(c, c->flags);
        break;
    case 0x9D: { // POPF
        idle(c, 1);
        uint16_t v = pop(c);
        set_flags_word(c, v);
        idle(c, 1);
        break;
    }
    case 0x9E: // SAHF
        c->flags = uint16_t((c->flags & 0xFF00) | ((c->ax >> 8) & 0xD5) | 0x02);
        idle(c, 3);
        break;
    case 0x9F: // LAHF
        c->ax = uint16_t((c->ax & 0x00FF) | (c->flags & 0xFF) << 8);
        idle(c, 1);
        break;
    case 0xA0: case 0xA1: { // MOV AL/AX, moffs
        idle(c, 1);
        uint16_t off = fetch16(c);
        int seg = d->seg_override >= 0 ? d->seg_override : SEG_DS;
        set_reg(c, 0, w, mem_read(c, seg, off, w));
        idle(c, 1);
        break;
    }
    case 0xA2: case 0xA3: { // MOV moffs, AL/AX
        idle(c, 1);
        uint16_t off = fetch16(c);
        int seg = d->seg_override >= 0 ? d->seg_override : SEG_DS;
        idle(c, 2);
        mem_write(c, seg, off, w, get_reg(c, 0, w));
        break;
    }
    case 0xA4: case 0xA5: case 0xA6: case 0xA7:
    case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
        string_op(c, d);
        break;
    case 0xA8: case 0xA9: { // TEST AL/AX, imm
        idle(c, 1);
        uint16_t imm = w ? fetch16(c) : fetch8(c);
        alu(c, 4, get_reg(c, 0, w), imm, w);
        if (!w) idle(c, 1);
        break;
    }
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        idle(c, 1);
        *r8(c, op & 7) = fetch8(c);
        idle(c, 1);
        break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
        idle(c, 1);
        c->regs[op & 7] = fetch16(c);
        break;
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: { // RET near (C0/C1 alias C2/C3)
        uint16_t nip;
        uint16_t n = return_start(c, op, 1, &nip);
        c->sp = uint16_t(c->sp + n);
        idle(c, (op & 1) ? 2 : 3);
        jump_to(c, nip);
        break;
    }
    case 0xC4: case 0xC5: { // LES, LDS
        read_modrm(c, d);
        if (d->mod != 3) ea(c, d);
        uint16_t off = mem_read(c, d->ea_seg, d->ea_off, true);
        idle(c, 5);
        uint16_t seg = mem_read(c, d->ea_seg, uint16_t(d->ea_off + 2), true);
        c->regs[d->reg] = off;
        c->sregs[op == 0xC4 ? SEG_ES : SEG_DS] = seg;
        idle(c, 1);
        break;
    }
    case 0xC6: case 0xC7: { // MOV r/m, imm
        read_modrm(c, d);
        if (d->mod == 3) {
            uint16_t imm = w ? fetch16(c) : fetch8(c);
            set_reg(c, d->rm, w, imm);
            if (!w) idle(c, 1);
        } else {
            ea(c, d);
            idle(c, 2);
            uint16_t imm = w ? fetch16(c) : fetch8(c);
            idle(c, w ? 1 : 2);
            mem_write(c, d->ea_seg, d->ea_off, w, imm);
        }
        break;
    }
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: { // RET far (C8/C9 alias CA/CB)
        uint16_t nip;
        uint16_t n = return_start(c, op, 3, &nip);
        idle(c, 4);
        uint16_t ncs = pop(c);
        c->sp = uint16_t(c->sp + n);
        c->cs = ncs;
        idle(c, 1);
        jump_to(c, nip);
        break;
    }
    case 0xCC: // INT 3
        do_interrupt(c, 3, 8);
        break;
    case 0xCD: { // INT n
        idle(c, 1);
        uint8_t v = fetch8(c);
        idle(c, 1);
        suspend(c);
        do_interrupt(c, v, 3);
        break;
    }
    case 0xCE: // INTO
        if (c->flags & CPU8086_OF) do_interrupt(c, 4, 9);
        else idle(c, 3);
        break;
    case 0xCF: { // IRET
        idle(c, 3);
        c->fetch_suspended = true;
        uint16_t nip = pop(c);
        idle(c, 4);
        uint16_t ncs = pop(c);
        c->cs = ncs;
        idle(c, 1);
        jump_to(c, nip);
        idle(c, 2);
        uint16_t f = pop(c);
        set_flags_word(c, f);
        break;
    }
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        read_modrm(c, d);
        if (d->mod != 3) ea(c, d);
        uint16_t v = rm_read(c, d, w);
        unsigned count = (op & 2) ? (c->cx & 0xFF) : 1;
        uint16_t r = shift(c, d->reg, v, count, w);
        if (d->mod == 3) idle(c, (op & 2) ? 6 + 4 * int(count) : 0);
        else idle(c, (op & 2) ? 10 + 4 * int(count) : 5);
        rm_write(c, d, w, r);
        break;
    }
    case 0xD4: { // AAM
        idle(c, 1);
        uint8_t base = fetch8(c);
        if (base == 0) {
            // The flags are those of a zero result when the divide error is raised.
            szp(c, 0, false);
            do_interrupt(c, 0, 12);
            break;
        }
        uint8_t al = uint8_t(c->ax);
        c->ax = uint16_t((al / base) << 8 | (al % base));
        szp(c, c->ax & 0xFF, false);
        idle(c, 74 + div_loop_clocks(al, base, false));
        break;
    }
    case 0xD5: { // AAD
        idle(c, 1);
        uint8_t base = fetch8(c);
        uint8_t al = uint8_t(uint8_t(c->ax) + uint8_t(c->ax >> 8) * base);
        c->ax = al;
        szp(c, al, false);
        // Its multiply takes a clock a bit set in the immediate, but for
        // its lowest, and at least one (none for a zero).
        int bits = __builtin_popcount(unsigned(base >> 1));
        idle(c, base ? 56 + (bits < 1 ? 1 : bits) + (base & 1) : 56);
        break;
    }
    case 0xD6: // SALC
        *r8(c, 0) = (c->flags & CPU8086_CF) ? 0xFF : 0;
        idle(c, (c->flags & CPU8086_CF) ? 3 : 2);
        break;
    case 0xD7: { // XLAT
        int seg = d->seg_override >= 0 ? d->seg_override : SEG_DS;
        idle(c, 4);
        *r8(c, 0) = uint8_t(mem_read(c, seg, uint16_t(c->bx + (c->ax & 0xFF)), false));
        idle(c, 1);
        break;
    }
    case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: { // ESC
        read_modrm(c, d);
        uint32_t lin = 0;
        if (d->mod != 3) {
            ea(c, d);
            lin = cpu8086_linear(seg_value(c, d->ea_seg), d->ea_off);
            mem_read(c, d->ea_seg, d->ea_off, true);
            idle(c, 3);
        }
        if (h->esc) h->esc(h->ctx, op, d->modrm, d->mod != 3, lin);
        break;
    }
    case 0xE0: case 0xE1: case 0xE2: { // LOOPNE, LOOPE, LOOP
        idle(c, 3);
        int8_t disp = int8_t(fetch8(c));
        c->cx--;
        bool taken = c->cx != 0;
        if (op == 0xE0) taken = taken && !(c->flags & CPU8086_ZF);
        if (op == 0xE1) taken = taken && (c->flags & CPU8086_ZF);
        if (op != 0xE2) idle(c, 1);
        if (taken) suspend_jump(c, 5, 5, uint16_t(c->ip + disp));
        else if (op == 0xE2) idle(c, 1);
        break;
    }
    case 0xE3: { // JCXZ
        idle(c, 3);
        int8_t disp = int8_t(fetch8(c));
        idle(c, 1);
        if (c->cx == 0) suspend_jump(c, 5, 5, uint16_t(c->ip + disp));
        break;
    }
    case 0xE4: case 0xE5: { // IN AL/AX, imm8
        idle(c, 1);
        uint8_t port = fetch8(c);
        idle(c, 1);
        set_reg(c, 0, w, eu_bus(c, BUS_IOR, SEG_CS, 0, port, w, 0));
        idle(c, 1);
        break;
    }
    case 0xE6: case 0xE7: { // OUT imm8, AL/AX
        idle(c, 1);
        uint8_t port = fetch8(c);
        idle(c, 3);
        eu_bus(c, BUS_IOW, SEG_CS, 0, port, w, get_reg(c, 0, w));
        break;
    }
    case 0xE8: { // CALL near
        idle(c, 1);
        uint8_t lo = fetch8(c);
        uint16_t disp = uint16_t(lo | q_take(c, Q_SUBSEQUENT) << 8);
        uint16_t ret = c->ip;
        suspend_jump(c, 5, 5, uint16_t(c->ip + disp));
        idle(c, 3);
        push(c, ret);
        break;
    }
    case 0xE9: { // JMP near
        idle(c, 1);
        uint8_t lo = fetch8(c);
        uint16_t disp = uint16_t(lo | q_take(c, Q_SUBSEQUENT) << 8);
        suspend_jump(c, 5, 5, uint16_t(c->ip + disp));
        break;
    }
    case 0xEA: { // JMP far
        idle(c, 1);
        uint16_t nip = fetch16(c);
        uint8_t lo = fetch8(c);
        uint16_t ncs = uint16_t(lo | q_take(c, Q_SUBSEQUENT) << 8);
        suspend(c);
        idle(c, 2);
        c->cs = ncs;
        jump_to(c, nip);
        break;
    }
    case 0xEB: {
        idle(c, 1);
        int8_t disp = int8_t(fetch8(c));
        suspend_jump(c, 5, 5, uint16_t(c->ip + disp));
        break;
    }
    case 0xEC: case 0xED: // IN AL/AX, DX
        idle(c, 1);
        set_reg(c, 0, w, eu_bus(c, BUS_IOR, SEG_CS, 0, c->dx, w, 0));
        idle(c, 1);
        break;
    case 0xEE: case 0xEF: // OUT DX, AL/AX
        idle(c, 2);
        eu_bus(c, BUS_IOW, SEG_CS, 0, c->dx, w, get_reg(c, 0, w));
        break;
    case 0xF4: // HLT
        c->halted = true;
        idle(c, 1);
        break;
    case 0xF5: c->flags ^= CPU8086_CF; idle(c, 1); break;
    case 0xF6: case 0xF7: {
        read_modrm(c, d);
        if (d->mod != 3) ea(c, d);
        switch (d->reg) {
        case 0: case 1: { // TEST r/m, imm
            uint16_t m = rm_read(c, d, w);
            idle(c, d->mod != 3 ? 3 : 1);
            uint16_t imm = w ? fetch16(c) : fetch8(c);
            alu(c, 4, m, imm, w);
            idle(c, d->mod != 3 ? (w ? 1 : 2) : (w ? 0 : 1));
            break;
        }
        case 2: { // NOT
            uint16_t m = rm_read(c, d, w);
            idle(c, d->mod != 3 ? 5 : 1);
            rm_write(c, d, w, uint16_t(~m));
            break;
        }
        case 3: { // NEG
            uint16_t m = rm_read(c, d, w);
            uint16_t r = alu(c, 5, 0, m, w);
            idle(c, d->mod != 3 ? 5 : 1);
            rm_write(c, d, w, r);
            break;
        }
        case 4: do_mul(c, d, w, false); break;
        case 5: do_mul(c, d, w, true); break;
        case 6: case 7:
            if (!do_div(c, d, w, d->reg == 7)) do_interrupt(c, 0, 1);
            break;
        }
        break;
    }
    case 0xF8: c->flags &= uint16_t(~CPU8086_CF); idle(c, 1); break;
    case 0xF9: c->flags |= CPU8086_CF; idle(c, 1); break;
    case 0xFA: c->flags &= uint16_t(~CPU8086_IF); idle(c, 1); break;
    case 0xFB: c->flags |= CPU8086_IF; c->int_shadow = true; idle(c, 1); break;
    case 0xFC: c->flags &= uint16_t(~CPU8086_DF); idle(c, 1); break;
    case 0xFD: c->flags |= CPU8086_DF; idle(c, 1); break;
    case 0xFE: case 0xFF: {
        read_modrm(c, d);
        if (d->mod != 3) ea(c, d);
        int sub = d->reg;
        switch (sub) {
        case 0: case 1: {
            uint16_t m = rm_read(c, d, w);
            uint16_t r = inc_dec(c, m, sub == 1, w);
            idle(c, d->mod != 3 ? 5 : 1);
            rm_write(c, d, w, r);
            break;
        }
        case 2: { // CALL near r/m
            uint16_t t = rm_read(c, d, true);
            uint16_t ret = c->ip;
            if (d->mod == 3) {
                suspend_jump(c, 5, 5, t);
            } else {
                idle(c, 2);
                suspend_jump(c, 5, 5, t);
            }
            idle(c, 3);
            push(c, ret);
            break;
        }
        case 3: { // CALL far m
            uint16_t nip = mem_read(c, d->ea_seg, d->ea_off, true);
            idle(c, 4);
            uint16_t ncs = mem_read(c, d->ea_seg, uint16_t(d->ea_off + 2), true);
            c->fetch_suspended = true;
            idle(c, 5);
            far_call(c, ncs, nip);
            break;
        }
        case 4: { // JMP near r/m
            uint16_t t = rm_read(c, d, true);
            if (d->mod == 3) {
                suspend_jump(c, 2, 2, t);
            } else {
                idle(c, 1);
                suspend_jump(c, 3, 2, t);
            }
            break;
        }
        case 5: { // JMP far m
            uint16_t nip = mem_read(c, d->ea_seg, d->ea_off, true);
            idle(c, 1);
            suspend_wait(c, 4, 2);
            uint16_t ncs = mem_read(c, d->ea_seg, uint16_t(d->ea_off + 2), true);
            c->cs = ncs;
            idle(c, 1);
            jump_to(c, nip);
            break;
        }
        default: { // PUSH r/m (FF.7 alias FF.6)
            uint16_t m = rm_read(c, d, true);
            idle(c, d->mod == 3 ? 4 : 6);
            if (d->mod == 3 && d->rm == 4) m = uint16_t(m - 2);
            push(c, m);
            break;
        }
        }
        break;
    }
    default:
        idle(c, 1);
        break;
    }
}

} // namespace

void cpu8086_reset(Cpu8086 *c) {
    void (*trace)(void *, const Cpu8086Cycle *) = c->trace;
    void *trace_ctx = c->trace_ctx;
    std::memset(c, 0, sizeof *c);
    c->trace = trace;
    c->trace_ctx = trace_ctx;
    c->cs = 0xFFFF;
    c->flags = 0xF002;
    c->service_lo = 1;
    c->service_hi = 0;
    c->bus_op = BUS_PASV;
    c->sched_op = SCHED_NONE;
    c->taken_vector = -1;
}

void cpu8086_stop(Cpu8086 *c) { c->stop_requested = true; }

void cpu8086_set_trace(Cpu8086 *c, void (*trace)(void *, const Cpu8086Cycle *), void *ctx) {
    c->trace = trace;
    c->trace_ctx = ctx;
}

void cpu8086_jump(Cpu8086 *c) {
    flush(c);
    c->queue_op = Q_NONE;
}

// Runs one instruction with the host set: used by the run loop and by the
// checker, which runs single instructions from a prepared queue.
void cpu8086_step(Cpu8086 *c, const Cpu8086Host *h) {
    c->host = h;
    execute(c);
}

// Waits until the first byte of the next instruction can be read, and reads
// it, as the start of the next instruction would: what the checker compares
// ends there.
void cpu8086_take_next_byte(Cpu8086 *c, const Cpu8086Host *h) {
    c->host = h;
    q_take(c, Q_FIRST);
    c->ip--;
}

// A hardware interrupt: the two INTA cycles (the vector comes in the
// second), then the interrupt sequence.
void hardware_interrupt(Cpu8086 *c, int vector) {
    eu_bus(c, BUS_INTA, SEG_CS, 0, 0, false, 0);
    idle(c, 1);
    eu_bus(c, BUS_INTA, SEG_CS, 0, 0, false, 0);
    do_interrupt(c, vector, 1);
}

// The vector of a pending interrupt the CPU takes now, or -1 (one a REP
// string instruction acknowledged between its iterations first).
int pending_interrupt(Cpu8086 *c, const Cpu8086Host *h) {
    if (c->taken_vector >= 0) {
        int v = c->taken_vector;
        c->taken_vector = -1;
        return v;
    }
    if (!(c->flags & CPU8086_IF) || !h->intr) return -1;
    if (h->clock) h->clock(h->ctx, c->clocks);
    return h->intr(h->ctx);
}

void cpu8086_run(Cpu8086 *c, const Cpu8086Host *h, uint64_t until) {
    c->host = h;
    c->stop_requested = false;
    c->stop_reason = CPU8086_RUNNING;
    while (c->clocks < until) {
        if (c->halted) {
            // HLT with interrupts off ends the run (the host decides what it
            // means); with them on the CPU idles until one comes.
            if (!(c->flags & CPU8086_IF)) {
                c->stop_reason = CPU8086_HALT;
                return;
            }
            int v = pending_interrupt(c, h);
            if (v < 0) {
                tick(c);
                continue;
            }
            c->halted = false;
            hardware_interrupt(c, v);
            continue;
        }
        if (h->service && c->service_lo <= c->service_hi) {
            uint32_t lin = cpu8086_linear(c->cs, c->ip);
            if (lin >= c->service_lo && lin <= c->service_hi && h->service(h->ctx, lin)) {
                cpu8086_jump(c);
                if (c->stop_requested) { c->stop_reason = CPU8086_STOPPED; return; }
                continue;
            }
        }
        bool trap = c->flags & CPU8086_TF;
        c->int_shadow = false;
        execute(c);
        if (c->stop_requested) { c->stop_reason = CPU8086_STOPPED; return; }
        // After MOV SS, POP SS and STI neither an interrupt nor a trap comes
        // before the next instruction.
        if (c->int_shadow || c->halted) continue;
        if (trap) {
            do_interrupt(c, 1, 2);
            continue;
        }
        int v = pending_interrupt(c, h);
        if (v >= 0) hardware_interrupt(c, v);
    }
}
