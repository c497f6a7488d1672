// The 8086 CPU model (see cpu8086.h).
#include "cpu8086.h"
#include <cstring>

void cpu8086_reset(Cpu8086 *c) {
    void (*trace)(void *, const Cpu8086Cycle *) = c->trace;
    void *trace_ctx = c->trace_ctx;
    std::memset(c, 0, sizeof *c);
    c->trace = trace;
    c->trace_ctx = trace_ctx;
    c->cs = 0xFFFF;
    c->service_lo = 1;
    c->service_hi = 0;
    c->bus_op = 7;
}
void cpu8086_run(Cpu8086 *, const Cpu8086Host *, uint64_t) {}
void cpu8086_stop(Cpu8086 *c) { c->stop_requested = true; }
void cpu8086_set_trace(Cpu8086 *c, void (*trace)(void *, const Cpu8086Cycle *), void *ctx) {
    c->trace = trace;
    c->trace_ctx = ctx;
}
void cpu8086_jump(Cpu8086 *c) {
    c->queue_len = 0;
    c->fetch_ip = c->ip;
}
