// check8086: runs MOO tests (captured from a real 8086) on the CPU model
// and counts those whose final state, and whose every bus cycle, it
// reproduces.
//
//   check8086 [--show N] [--mask HEX] FILE [[--mask HEX] FILE]...
//
// --mask applies to the files after it: the flags the instruction leaves
// undefined are cleared by it before flags are compared (also where the
// flags are on the stack, after a divide error).  --show N prints, on
// standard error, the first N tests of each file that differ, with what
// differs.  One line per file, `NAME: N tests, S exact state, C exact
// cycles`, then the total; a file that cannot be read ends the run with
// one line and status 1.
#include "cpu8086.h"
#include "moo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t FILL = 0x90;   // what the tests' untouched memory holds (NOP)
uint8_t memory[1 << 20];
std::vector<uint32_t> touched;
std::vector<Cpu8086Cycle> trace;
const size_t TRACE_LIMIT = 1 << 20;

// The rig that captured the tests fed the CPU the instruction's bytes
// once; every other code fetch read NOP (0x90), whatever the memory held
// there (an operand, or the instruction's own bytes fetched again after a
// jump).  The code fetches here read the same.
Cpu8086 cpu;
bool flushed;
const int CODE_FETCH = 6;   // the bus status of a code fetch
uint32_t code_lo, code_len;

uint8_t mem_read(void *, uint32_t a) {
    a &= 0xFFFFF;
    if (cpu.bus_op == CODE_FETCH && (flushed || ((a - code_lo) & 0xFFFFF) >= code_len)) return FILL;
    return memory[a];
}
void mem_write(void *, uint32_t a, uint8_t v) {
    touched.push_back(a & 0xFFFFF);
    memory[a & 0xFFFFF] = v;
}
uint8_t io_in(void *, uint16_t) { return 0xFF; }
void io_out(void *, uint16_t, uint8_t) {}
void on_cycle(void *, const Cpu8086Cycle *y) {
    if (y->queue_op == 2) flushed = true;
    if (trace.size() < TRACE_LIMIT) trace.push_back(*y);
}

const char *const REG_NAMES[14] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds", "es", "sp", "bp", "si", "di", "ip", "flags"};

// The register of the tests' order (MOO_AX ... MOO_FLAGS).
uint16_t *reg_of(Cpu8086 *c, int i) {
    uint16_t *const regs[14] = {&c->ax, &c->bx, &c->cx, &c->dx, &c->cs, &c->ss, &c->ds,
                                &c->es, &c->sp, &c->bp, &c->si, &c->di, &c->ip, &c->flags};
    return regs[i];
}

const char *const TS[5] = {"Ti", "T1", "T2", "T3", "T4"};
const char *const BUS[8] = {"INTA", "IOR", "IOW", "MEMR", "MEMW", "HALT", "CODE", "PASV"};
const char QOP[4] = {'-', 'F', 'E', 'S'};

// A cycle in short: its T-state, the bus status at T1, the queue operation.
std::string brief(uint8_t ts, uint8_t bus, uint8_t q) {
    std::string s = ts ? TS[ts] : ".";
    if (ts == 1) s += BUS[bus][0] == 'M' ? (bus == 3 ? "r" : "w") : std::string(1, BUS[bus][0]);
    if (q) s += QOP[q & 3];
    return s;
}

struct Outcome {
    bool state, cycles;
    std::string why;
};

Outcome run_test(const MooTest &t, uint16_t flag_mask) {
    Outcome out{true, true, ""};
    const MooState &in = t.initial;
    for (auto &e : in.ram) {
        memory[e.first] = e.second;
        touched.push_back(e.first);
    }
    size_t initial_touched = touched.size();
    Cpu8086 *c = &cpu;
    flushed = false;
    code_lo = cpu8086_linear(in.regs[MOO_CS], in.regs[MOO_IP]);
    code_len = uint32_t(t.bytes.size());
    c->trace = nullptr;
    cpu8086_reset(c);
    for (int i = 0; i < 14; i++) *reg_of(c, i) = in.regs[i];
    c->flags = uint16_t((c->flags & 0x0FD5) | 0xF002);
    c->queue_len = int(in.queue.size());
    for (size_t i = 0; i < in.queue.size(); i++) c->queue[i] = in.queue[i];
    c->fetch_ip = uint16_t(c->ip + in.queue.size());
    trace.clear();
    cpu8086_set_trace(c, on_cycle, nullptr);
    Cpu8086Host h{};
    h.mem_read = mem_read;
    h.mem_write = mem_write;
    h.io_in = io_in;
    h.io_out = io_out;
    cpu8086_step(c, &h);
    cpu8086_take_next_byte(c, &h);

    // A divide error puts the flags, undefined ones too, on the stack.
    const MooState &fi = t.final;
    auto final_reg = [&](int i) { return (fi.reg_mask >> i & 1) ? fi.regs[i] : in.regs[i]; };
    bool exception = false;
    for (auto &y : t.cycles)
        if ((y.pins & 1) && y.bus_status == 3 && y.address <= 3) exception = true;
    uint32_t flags_at = exception ? cpu8086_linear(final_reg(MOO_SS), uint16_t(final_reg(MOO_SP) + 4)) : 0xFFFFFFFF;
    auto byte_mask = [&](uint32_t a) -> uint8_t {
        if (a == flags_at) return uint8_t(flag_mask);
        if (a == ((flags_at + 1) & 0xFFFFF)) return uint8_t(flag_mask >> 8);
        return 0xFF;
    };

    char buf[200];
    for (int i = 0; i < 14; i++) {
        uint16_t want = final_reg(i), got = *reg_of(c, i);
        if (i == MOO_FLAGS) {
            want &= flag_mask;
            got &= flag_mask;
        }
        if (want != got) {
            std::snprintf(buf, sizeof buf, " %s %04x (want %04x)", REG_NAMES[i], got, want);
            out.why += buf;
            out.state = false;
        }
    }
    std::vector<uint32_t> listed;
    for (auto &e : fi.ram) {
        uint8_t m = byte_mask(e.first);
        if ((memory[e.first] & m) != (e.second & m)) {
            std::snprintf(buf, sizeof buf, " [%05x] %02x (want %02x)", e.first, memory[e.first], e.second);
            out.why += buf;
            out.state = false;
        }
        listed.push_back(e.first);
    }
    // A write where the captured state shows none.
    for (size_t i = initial_touched; i < touched.size(); i++) {
        uint32_t a = touched[i];
        bool found = false;
        for (uint32_t l : listed) found = found || l == a;
        if (!found) {
            std::snprintf(buf, sizeof buf, " write to [%05x] not captured", a);
            out.why += buf;
            out.state = false;
            break;
        }
    }
    bool queue_same = size_t(c->queue_len) == fi.queue.size();
    for (int i = 0; queue_same && i < c->queue_len; i++) queue_same = c->queue[i] == fi.queue[size_t(i)];
    if (!queue_same) {
        std::snprintf(buf, sizeof buf, " queue %d bytes (want %zu)", c->queue_len, fi.queue.size());
        out.why += buf;
        out.state = false;
    }
    out.cycles = out.state;
    // The bus cycles, one for one.
    bool same = trace.size() == t.cycles.size();
    size_t first_diff = same ? SIZE_MAX : std::min(trace.size(), t.cycles.size());
    uint32_t addr = 0;
    bool word = false;
    for (size_t i = 0; i < std::min(trace.size(), t.cycles.size()); i++) {
        const MooCycle &y = t.cycles[i];
        const Cpu8086Cycle &m = trace[i];
        bool ale = y.pins & 1;
        if (ale) {
            addr = y.address;
            word = !(y.address & 1) && y.bhe == 0;
        }
        bool ok = m.t_state == y.t_state && m.bus_status == y.bus_status && m.ale == ale &&
                  (!ale || m.address == y.address) && m.queue_op == y.queue_op &&
                  ((y.queue_op != 1 && y.queue_op != 3) || m.queue_byte == y.queue_byte);
        if (ok && y.t_state == 3 && (y.mem_status || y.io_status)) {
            uint16_t mask = word ? 0xFFFF : (addr & 1) ? 0xFF00 : 0x00FF;
            if (y.mem_status & 1) {
                // A write: of the flags after a divide error, the defined ones only.
                if (addr == flags_at) mask &= uint16_t(word ? flag_mask : (flag_mask & 0xFF));
                else if (addr == ((flags_at + 1) & 0xFFFFF)) mask &= uint16_t((flag_mask >> 8) << 8);
            }
            ok = (m.data & mask) == (y.data & mask);
        }
        if (!ok) {
            same = false;
            if (i < first_diff) first_diff = i;
        }
    }
    if (!same) {
        out.cycles = false;
        std::string mine, want;
        for (size_t i = 0; i < trace.size() && i < 400; i++) mine += " " + brief(trace[i].t_state, trace[i].bus_status, trace[i].queue_op);
        for (size_t i = 0; i < t.cycles.size() && i < 400; i++)
            want += " " + brief(t.cycles[i].t_state, t.cycles[i].bus_status, t.cycles[i].queue_op);
        std::snprintf(buf, sizeof buf, " cycles: %zu (want %zu), first difference at %zu", trace.size(), t.cycles.size(), first_diff);
        out.why += buf;
        if (first_diff < trace.size() && first_diff < t.cycles.size()) {
            const MooCycle &y = t.cycles[first_diff];
            const Cpu8086Cycle &m = trace[first_diff];
            std::snprintf(buf, sizeof buf, " (model %s %s %05x data %04x q%c%02x; 8086 %s %s %05x data %04x q%c%02x)", TS[m.t_state],
                          BUS[m.bus_status & 7], m.address, m.data, QOP[m.queue_op & 3], m.queue_byte, TS[y.t_state % 5],
                          BUS[y.bus_status & 7], y.address, y.data, QOP[y.queue_op & 3], y.queue_byte);
            out.why += buf;
        }
        std::snprintf(buf, sizeof buf, "\n    model:");
        out.why += buf + mine + "\n    8086: " + want;
    }
    // The memory as it was for the next test.
    for (uint32_t a : touched) memory[a] = FILL;
    touched.clear();
    return out;
}

std::string short_name(const char *path) {
    std::string s = path;
    size_t slash = s.find_last_of('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    for (const char *ext : {".gz", ".MOO", ".moo"}) {
        size_t n = std::strlen(ext);
        if (s.size() > n && s.compare(s.size() - n, n, ext) == 0) s = s.substr(0, s.size() - n);
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    std::memset(memory, FILL, sizeof memory);
    uint16_t mask = 0xFFFF;
    long show = 0;
    unsigned long total = 0, total_state = 0, total_cycles = 0;
    bool any = false;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--mask") && i + 1 < argc) {
            char *end;
            unsigned long m = std::strtoul(argv[++i], &end, 16);
            if (*end || m > 0xFFFF) {
                std::fprintf(stderr, "check8086: --mask wants a 16-bit hexadecimal value, not '%s'\n", argv[i]);
                return 2;
            }
            mask = uint16_t(m);
            continue;
        }
        if (!std::strcmp(argv[i], "--show") && i + 1 < argc) {
            show = std::atol(argv[++i]);
            continue;
        }
        MooFile f;
        std::string error;
        if (!moo_load(argv[i], &f, &error)) {
            std::fprintf(stderr, "check8086: %s: %s\n", argv[i], error.c_str());
            return 1;
        }
        any = true;
        unsigned long n = 0, ns = 0, nc = 0;
        long shown = 0;
        std::string name = short_name(argv[i]);
        for (size_t k = 0; k < f.tests.size(); k++) {
            Outcome o = run_test(f.tests[k], mask);
            n++;
            ns += o.state;
            nc += o.cycles;
            if (!o.cycles && shown < show) {
                shown++;
                std::fprintf(stderr, "%s #%zu %s:%s\n", name.c_str(), k, f.tests[k].name.c_str(), o.why.c_str());
            }
        }
        std::printf("%s: %lu tests, %lu exact state, %lu exact cycles\n", name.c_str(), n, ns, nc);
        std::fflush(stdout);
        total += n;
        total_state += ns;
        total_cycles += nc;
    }
    if (!any) {
        std::fprintf(stderr, "usage: check8086 [--show N] [--mask HEX] FILE...\n");
        return 2;
    }
    std::printf("total: %lu tests, %lu exact state, %lu exact cycles\n", total, total_state, total_cycles);
    return 0;
}
