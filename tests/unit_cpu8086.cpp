// The 8086 model as a host runs it: HLT, interrupts and their shadow, the
// single-step trap, an interrupted REP string instruction, the host's
// services, a stop from a callback and the bus held by the host.  Each case
// is a few instructions in memory, run with cpu8086_run.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu8086.h"

namespace {

struct Machine {
    uint8_t mem[1 << 20];
    int pending = -1;          // the vector INTR asks for, -1 none
    int acks = 0;              // interrupts taken (intr asked with one pending)
    int inta_cycles = 0;       // INTA bus cycles seen on the trace
    uint32_t service_at = 0xFFFFFFFF;
    int services = 0;
    int hold_clocks = 0;       // clocks the host keeps the bus when first asked
    bool stop_on_out = false;
    std::vector<uint8_t> out;
};

Machine *m;

uint8_t rd(void *, uint32_t a) { return m->mem[a]; }
void wr(void *, uint32_t a, uint8_t v) { m->mem[a] = v; }
uint8_t in(void *, uint16_t) { return 0xFF; }
Cpu8086 *running;
void out(void *, uint16_t, uint8_t v) {
    m->out.push_back(v);
    if (m->stop_on_out) cpu8086_stop(running);
}
int intr(void *) {
    if (m->pending < 0) return -1;
    int v = m->pending;
    m->pending = -1;
    m->acks++;
    return v;
}
bool service(void *, uint32_t lin) {
    if (lin != m->service_at) return false;
    m->services++;
    running->ax = 0x1234;
    running->ip = uint16_t(running->ip + 1);   // past the byte the service stands for
    return true;
}
bool hold(void *, uint64_t) {
    if (m->hold_clocks > 0) {
        m->hold_clocks--;
        return true;
    }
    return false;
}
void on_cycle(void *, const Cpu8086Cycle *y) {
    if (y->t_state == 1 && y->bus_status == 0) m->inta_cycles++;
}

class Cpu : public ::testing::Test {
protected:
    Machine machine;
    Cpu8086 cpu;
    Cpu8086Host host{};

    void SetUp() override {
        m = &machine;
        running = &cpu;
        std::memset(machine.mem, 0x90, sizeof machine.mem);
        machine.pending = -1;
        machine.acks = machine.inta_cycles = machine.services = machine.hold_clocks = 0;
        machine.stop_on_out = false;
        machine.out.clear();
        std::memset(&cpu, 0, sizeof cpu);
        cpu8086_reset(&cpu);
        cpu8086_set_trace(&cpu, on_cycle, nullptr);
        cpu.cs = 0x1000;
        cpu.ip = 0x0100;
        cpu.ss = 0x2000;
        cpu.sp = 0x1000;
        cpu8086_jump(&cpu);
        host.mem_read = rd;
        host.mem_write = wr;
        host.io_in = in;
        host.io_out = out;
        host.intr = intr;
        // Interrupt 8's handler at 3000:0000 writes 'I' to a port and returns.
        put_vector(8, 0x3000, 0x0000);
        load(0x30000, {0xB0, 'I', 0xE6, 0x10, 0xCF});   // mov al,'I'; out 10h,al; iret
        // The trap's (vector 1) writes 'T'.
        put_vector(1, 0x3000, 0x0010);
        load(0x30010, {0xB0, 'T', 0xE6, 0x10, 0xCF});
    }
    void put_vector(int v, uint16_t seg, uint16_t off) {
        machine.mem[v * 4] = uint8_t(off);
        machine.mem[v * 4 + 1] = uint8_t(off >> 8);
        machine.mem[v * 4 + 2] = uint8_t(seg);
        machine.mem[v * 4 + 3] = uint8_t(seg >> 8);
    }
    void load(uint32_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) machine.mem[at++] = b;
    }
    uint16_t stack_word(int i) {
        uint32_t a = cpu8086_linear(cpu.ss, uint16_t(cpu.sp + 2 * i));
        return uint16_t(machine.mem[a] | machine.mem[a + 1] << 8);
    }
    std::string written() { return std::string(machine.out.begin(), machine.out.end()); }
};

TEST_F(Cpu, HltWithInterruptsOffEndsTheRun) {
    load(0x10100, {0xFA, 0xF4});   // cli; hlt
    cpu8086_run(&cpu, &host, 1000000);
    EXPECT_EQ(cpu.stop_reason, CPU8086_HALT);
    EXPECT_TRUE(cpu.halted);
    EXPECT_EQ(cpu.ip, 0x0102);
    EXPECT_LT(cpu.clocks, 1000u);
}

TEST_F(Cpu, HltWithInterruptsOnWaitsForOne) {
    load(0x10100, {0xFB, 0xF4, 0xB0, 'A', 0xE6, 0x11, 0xFA, 0xF4});   // sti; hlt; mov al,'A'; out 11h,al; cli; hlt
    cpu8086_run(&cpu, &host, 5000);
    EXPECT_EQ(cpu.stop_reason, CPU8086_RUNNING);
    EXPECT_TRUE(cpu.halted);
    EXPECT_GE(cpu.clocks, 5000u);
    machine.pending = 8;
    cpu8086_run(&cpu, &host, cpu.clocks + 1000);
    EXPECT_EQ(written(), "IA");   // the handler, then the instructions after HLT
    EXPECT_EQ(cpu.stop_reason, CPU8086_HALT);   // at the second HLT, with IF clear
}

// Where an interrupt pending from the start is taken: what was written
// before the handler's 'I'.
TEST_F(Cpu, InterruptsAreTakenBetweenInstructionsAsIfAndTheShadowAllow) {
    struct Case {
        const char *what;
        bool if_set;
        std::vector<uint8_t> code;
        const char *written;
    };
    const Case cases[] = {
        {"IF set: after the first instruction", true, {0xE6, 0x10, 0xB0, 'b', 0xE6, 0x10, 0xFA, 0xF4}, "\x90Ib"},
        {"IF clear: never", false, {0xE6, 0x10, 0xB0, 'b', 0xE6, 0x10, 0xFA, 0xF4}, "\x90" "b"},
        {"after STI, one instruction later", false, {0xFB, 0xE6, 0x10, 0xB0, 'b', 0xE6, 0x10, 0xFA, 0xF4}, "\x90Ib"},
        {"after MOV SS, one instruction later", true, {0x8E, 0xD0, 0xE6, 0x10, 0xB0, 'b', 0xE6, 0x10, 0xFA, 0xF4}, "\x90Ib"},
    };
    for (const Case &c : cases) {
        SetUp();
        uint32_t at = 0x10100;
        for (uint8_t b : c.code) machine.mem[at++] = b;
        cpu.ax = 0x2090;   // AL a NOP's byte; MOV SS,AX keeps the stack where it is
        if (c.if_set) cpu.flags |= CPU8086_IF;
        machine.pending = 8;
        cpu8086_run(&cpu, &host, 100000);
        EXPECT_EQ(written(), std::string(c.written)) << c.what;
        EXPECT_EQ(machine.inta_cycles, c.if_set || c.code[0] == 0xFB ? 2 : 0) << c.what;
        EXPECT_EQ(cpu.stop_reason, CPU8086_HALT) << c.what;
    }
}

TEST_F(Cpu, TheHandlerReturnsToTheNextInstructionWithTheFlagsPushed) {
    load(0x10100, {0x90, 0xFA, 0xF4});   // nop; cli; hlt
    cpu.flags |= CPU8086_IF | CPU8086_CF;
    machine.pending = 8;
    host.io_out = [](void *, uint16_t, uint8_t) {
        // In the handler: IP, CS and the flags are on the stack, IF clear.
        EXPECT_FALSE(running->flags & CPU8086_IF);
        uint32_t a = cpu8086_linear(running->ss, running->sp);
        const uint8_t *s = m->mem + a;
        EXPECT_EQ(s[0] | s[1] << 8, 0x0101);                       // after the NOP
        EXPECT_EQ(s[2] | s[3] << 8, 0x1000);
        EXPECT_EQ((s[4] | s[5] << 8) & (CPU8086_IF | CPU8086_CF), CPU8086_IF | CPU8086_CF);
    };
    cpu8086_run(&cpu, &host, 100000);
    EXPECT_EQ(machine.acks, 1);
    EXPECT_EQ(cpu.sp, 0x1000);
    EXPECT_TRUE(cpu.flags & CPU8086_CF);
    EXPECT_EQ(cpu.ip, 0x0103);
}

TEST_F(Cpu, AnInterruptedRepStringInstructionRestartsAtItsPrefix) {
    // cs rep movsb from DS:SI to ES:DI, 100 bytes; an interrupt comes in
    // the middle.  The handler sees IP at the first prefix; the whole copy
    // ends done.
    load(0x10100, {0x2E, 0xF3, 0xA4, 0xFA, 0xF4});
    for (int i = 0; i < 100; i++) machine.mem[0x10200 + i] = uint8_t(i + 1);
    cpu.si = 0x0200;
    cpu.di = 0x0000;
    cpu.es = 0x4000;
    cpu.cx = 100;
    cpu.flags |= CPU8086_IF;
    // The interrupt asked for some iterations in.
    host.clock = [](void *, uint64_t now) {
        if (now > 300 && m->acks == 0) m->pending = 8;
    };
    host.io_out = [](void *, uint16_t, uint8_t) {
        uint32_t a = cpu8086_linear(running->ss, running->sp);
        EXPECT_EQ(m->mem[a] | m->mem[a + 1] << 8, 0x0100);   // the CS: prefix
        EXPECT_GT(running->cx, 0);
        EXPECT_LT(running->cx, 100);
        m->out.push_back('I');
    };
    cpu8086_run(&cpu, &host, 1000000);
    EXPECT_EQ(written(), "I");
    EXPECT_EQ(cpu.cx, 0);
    EXPECT_EQ(cpu.di, 100);
    for (int i = 0; i < 100; i++) ASSERT_EQ(machine.mem[0x40000 + i], i + 1) << i;
}

TEST_F(Cpu, TheTrapFlagTrapsAfterEachInstruction) {
    // pushf; pop ax; or ah,1; push ax; popf (TF on); nop; nop: the trap
    // comes after the first NOP (the instruction after POPF), and its
    // handler's IRET restores TF, so again after the second.
    load(0x10100, {0x9C, 0x58, 0x80, 0xCC, 0x01, 0x50, 0x9D, 0x90, 0x90, 0xFA, 0xF4});
    cpu8086_run(&cpu, &host, 100000);
    EXPECT_GE(written().size(), 2u);
    EXPECT_EQ(written().substr(0, 2), "TT");
}

TEST_F(Cpu, AServiceOfTheHostReplacesTheInstructionsAtItsAddress) {
    load(0x10100, {0x90, 0xF4, 0xE6, 0x10, 0xFA, 0xF4});   // the HLT at 0101 is the service's
    cpu.service_lo = 0x10101;
    cpu.service_hi = 0x10101;
    machine.service_at = 0x10101;
    host.service = service;
    cpu.ax = 0;
    cpu8086_run(&cpu, &host, 100000);
    EXPECT_EQ(machine.services, 1);
    EXPECT_EQ(written(), "\x34");   // AL as the service left it
    EXPECT_EQ(cpu.ip, 0x0106);
}

TEST_F(Cpu, AStopAskedInACallbackEndsTheRunAfterTheInstruction) {
    load(0x10100, {0xE6, 0x10, 0xE6, 0x10, 0xFA, 0xF4});
    machine.stop_on_out = true;
    cpu8086_run(&cpu, &host, 100000);
    EXPECT_EQ(cpu.stop_reason, CPU8086_STOPPED);
    EXPECT_EQ(cpu.ip, 0x0102);
    EXPECT_EQ(machine.out.size(), 1u);
}

TEST_F(Cpu, TheBusHeldByTheHostDelaysTheCyclesByAsManyClocks) {
    load(0x10100, {0xB8, 0x34, 0x12, 0xA3, 0x00, 0x05, 0xFA, 0xF4});   // mov ax,1234h; mov [500h],ax
    Cpu8086 free_cpu = cpu;
    cpu8086_run(&cpu, &host, 100000);
    uint64_t free_clocks = cpu.clocks;
    EXPECT_EQ(machine.mem[0x500], 0x34);
    cpu = free_cpu;
    machine.mem[0x500] = 0x90;
    machine.hold_clocks = 7;
    host.bus_request = hold;
    cpu8086_run(&cpu, &host, 100000);
    EXPECT_EQ(machine.mem[0x500], 0x34);
    EXPECT_EQ(cpu.clocks, free_clocks + 7);
}

} // namespace
