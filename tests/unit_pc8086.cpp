// The PC around the 8086 model on its own: the timer's tick and its rate,
// the interrupt controller, refresh's hold on the bus, the 8087's stack
// and timing, and the loader of DOS programs on small images made here.
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "pc.h"

#define BDA 0x400u

namespace {

// T-states of the k-th timer edge after reset, worked out here apart from
// the model: k periods of 65536 input clocks at 1193182 Hz.
uint64_t edge(uint64_t k, uint64_t hz)
{
    uint64_t num = k * 65536 * hz;
    return num / 1193182 + (num % 1193182 != 0);
}

TEST(Pc8086Timer, RaisesIrq0AtEachPeriodAndNotBefore)
{
    for (uint32_t hz : {8000000u, 4772727u}) {
        pc_reset(hz, true);
        for (uint64_t k : {1ull, 2ull, 1000ull}) {
            pc_clock(&pc, edge(k - 1, hz));
            pc.irr = 0;
            pc_clock(&pc, edge(k, hz) - 1);
            EXPECT_EQ(0, pc.irr & 1) << hz << " Hz, edge " << k;
            pc_clock(&pc, edge(k, hz));
            EXPECT_EQ(1, pc.irr & 1) << hz << " Hz, edge " << k;
        }
    }
}

TEST(Pc8086Timer, TicksAt18Point2065HzWhateverTheCpuClock)
{
    // 100 emulated seconds hold 1820 whole periods (18.2065 Hz).
    for (uint32_t hz : {8000000u, 4772727u, 10000000u}) {
        pc_reset(hz, true);
        pc_clock(&pc, 100ull * hz);
        EXPECT_EQ(1820u, pc.irq0_count) << hz;
    }
}

TEST(Pc8086Timer, ReprogrammedCountChangesThePeriod)
{
    pc_reset(8000000, true);
    // Mode 2, count 1193 (a period of 1 ms), written at T-state 0.
    pc_io_out(&pc, 0x43, 0x34);
    pc_io_out(&pc, 0x40, 1193 & 0xFF);
    pc_io_out(&pc, 0x40, 1193 >> 8);
    pc_clock(&pc, 8000000);
    EXPECT_EQ(1193182u / 1193, pc.irq0_count);
}

TEST(Pc8086Pic, AcknowledgesOnceUntilEndOfInterruptAndHonoursTheMask)
{
    pc_reset(8000000, true);
    EXPECT_EQ(-1, pc_intr(&pc));             // nothing requested
    pc.irr = 1;
    EXPECT_EQ(8, pc_intr(&pc));              // IRQ 0 is vector 8
    EXPECT_EQ(-1, pc_intr(&pc));             // acknowledged: not again
    pc.irr = 1;                               // the next tick, still in service
    EXPECT_EQ(-1, pc_intr(&pc));
    pc_io_out(&pc, 0x20, 0x20);               // end of interrupt
    EXPECT_EQ(8, pc_intr(&pc));
    pc_io_out(&pc, 0x20, 0x20);
    pc_io_out(&pc, 0x21, 0x01);               // masked
    pc.irr = 1;
    EXPECT_EQ(-1, pc_intr(&pc));
    pc_io_out(&pc, 0x21, 0x00);
    EXPECT_EQ(8, pc_intr(&pc));               // the request waited
}

// Clocks the host held the bus from a BIU that asks for a cycle every
// `every` T-states (4: never idle) over `span` T-states.
uint64_t held(uint64_t every, uint64_t span)
{
    uint64_t now = 0, clocks = 0;
    while (now < span) {
        if (pc_bus_request(&pc, now)) {
            clocks++;
            now++;
        } else {
            now += every;
        }
    }
    return clocks;
}

TEST(Pc8086Refresh, TakesTheBusFourClocksEveryEighteenTimerClocksWhenBusy)
{
    pc_reset(8000000, true);
    uint64_t span = 8000000;                  // one emulated second
    uint64_t requests = 1193182 / 18;
    uint64_t h = held(4, span);
    EXPECT_GE(h, 4 * (requests - 1));
    EXPECT_LE(h, 4 * (requests + 1));
}

TEST(Pc8086Refresh, WaitsForTheCycleInProgressAndCostsNothingInIdleTime)
{
    // The first refresh request, 18 timer clocks after reset: T-state 121
    // at 8 MHz.  A CPU cycle granted at `granted` runs 4 T-states; the
    // refresh takes the 4 after the later of its request and that cycle.
    struct { const char *what; uint64_t granted, asks; bool held; } cases[] = {
        {"idle bus: done before the CPU asks", 100, 130, false},
        {"idle bus: the CPU asks during it", 100, 122, true},
        {"idle bus: the CPU asks as it ends", 100, 125, false},
        {"after a cycle in progress", 119, 123, true},
        {"after a cycle in progress, its last clock", 119, 126, true},
        {"after a cycle in progress, once over", 119, 127, false},
    };
    for (auto &c : cases) {
        pc_reset(8000000, true);
        ASSERT_EQ(121u, pc.next_refresh);
        ASSERT_FALSE(pc_bus_request(&pc, c.granted));
        EXPECT_EQ(c.held, pc_bus_request(&pc, c.asks)) << c.what;
    }
}

TEST(Pc8086Fpu, ReversedRegisterFormsAndBusyTime)
{
    pc_reset(8000000, true);
    fpu_reset();
    // FLD1; FLDZ... as the ESC the CPU hands on: D9 E8 (FLD1), D9 E8,
    // D8 C0 (FADD ST,ST(0)): ST = 2, ST(1) = 1.
    fpu_esc(0, 0xD9, 0xE8, false, 0);
    fpu_esc(100, 0xD9, 0xE8, false, 0);
    fpu_esc(200, 0xD8, 0xC0, false, 0);
    EXPECT_TRUE(fpu_busy(200 + 84));
    EXPECT_FALSE(fpu_busy(200 + 85));         // FADD's typical 85 clocks
    struct { uint8_t op, modrm; long double st1; } cases[] = {
        {0xDC, 0xE9, 1.0L - 2.0L},            // FSUB ST(1),ST: ST(1) - ST
        {0xDC, 0xE1, 2.0L - 1.0L},            // FSUBR ST(1),ST: ST - ST(1)
        {0xDC, 0xF9, 1.0L / 2.0L},            // FDIV ST(1),ST
        {0xDC, 0xF1, 2.0L / 1.0L},            // FDIVR ST(1),ST
    };
    for (auto &c : cases) {
        int t = pc.fpu.top;
        pc.fpu.st[(t + 1) & 7] = 1.0L;
        pc.fpu.tag[(t + 1) & 7] = 0;
        fpu_esc(1000, c.op, c.modrm, false, 0);
        EXPECT_EQ(c.st1, pc.fpu.st[(t + 1) & 7]) << std::hex << int(c.modrm);
    }
}

TEST(Pc8086Fpu, WithoutACoprocessorEscDoesNothing)
{
    pc_reset(8000000, false);
    // The run time's test for an 8087: FNINIT; FNSTCW leaves the word as
    // it was when none answers.
    pc_ww(0x2000, 0x5A5A);
    fpu_esc(0, 0xDB, 0xE3, false, 0);
    fpu_esc(10, 0xD9, 0x3E, true, 0x2000);
    EXPECT_EQ(0x5A5A, pc_rw(0x2000));
    EXPECT_FALSE(fpu_busy(11));
}

// A small MZ executable: a header of 2 paragraphs, then `code`, with the
// relocations given (offsets in the image's segment 0).
std::vector<uint8_t> mz(const std::vector<uint8_t> &code, const std::vector<uint16_t> &relocs,
                        uint16_t cs = 0, uint16_t ip = 0, uint16_t ss = 0x10, uint16_t sp = 0x100)
{
    std::vector<uint8_t> f(32, 0);
    f.insert(f.end(), code.begin(), code.end());
    auto put = [&](size_t at, uint16_t v) { f[at] = (uint8_t)v; f[at + 1] = (uint8_t)(v >> 8); };
    f[0] = 'M';
    f[1] = 'Z';
    put(2, (uint16_t)(f.size() % 512));
    put(4, (uint16_t)((f.size() + 511) / 512));
    put(6, (uint16_t)relocs.size());
    put(8, 2);
    put(10, 0x10);
    put(12, 0xFFFF);
    put(14, ss);
    put(16, sp);
    put(20, ip);
    put(22, cs);
    put(24, 28);
    if (!relocs.empty()) {
        // The table goes at the end of the file.
        put(24, (uint16_t)f.size());
        for (uint16_t r : relocs) {
            size_t at = f.size();
            f.resize(at + 4);
            put(at, r);
            put(at + 2, 0);
        }
        put(2, (uint16_t)(f.size() % 512));
        put(4, (uint16_t)((f.size() + 511) / 512));
    }
    return f;
}

const char *load(const std::vector<uint8_t> &f, const char *tail = " 1 x")
{
    pc_reset(8000000, true);
    const char *env[] = {"PATH=C:\\", "NO87=1"};
    return dos_load(f.data(), f.size(), "C:\\ZANDREL.EXE", tail, env, 2);
}

TEST(Pc8086Loader, PlacesTheImageRelocatesAndSetsTheRegisters)
{
    std::vector<uint8_t> code = {0x90, 0x90, 0x34, 0x12, 0x90};
    ASSERT_EQ(nullptr, load(mz(code, {2}, 0x0000, 0x0001, 0x0020, 0x0200)));
    uint16_t base = PSP_SEG + 0x10;
    EXPECT_EQ(base, pc.cpu.cs);
    EXPECT_EQ(1, pc.cpu.ip);
    EXPECT_EQ(base + 0x20, pc.cpu.ss);
    EXPECT_EQ(0x200, pc.cpu.sp);
    EXPECT_EQ(PSP_SEG, pc.cpu.ds);
    EXPECT_EQ(PSP_SEG, pc.cpu.es);
    uint32_t image = (uint32_t)base << 4;
    EXPECT_EQ(0x1234 + base, pc_rw(image + 2));      // the relocated word
    EXPECT_EQ(0x90, pc_rb(image + 4));
}

TEST(Pc8086Loader, ProgramSegmentPrefixAndEnvironment)
{
    ASSERT_EQ(nullptr, load(mz({0x90}, {}), " 1 \"a b\""));
    uint32_t psp = (uint32_t)PSP_SEG << 4;
    EXPECT_EQ(0x20CD, pc_rw(psp));
    EXPECT_EQ(MEMORY_TOP_SEG, pc_rw(psp + 2));
    EXPECT_EQ(ENV_SEG, pc_rw(psp + 0x2C));
    EXPECT_EQ(8, pc_rb(psp + 0x80));
    EXPECT_EQ(std::string(" 1 \"a b\"\r"), std::string((const char *)pc.mem + psp + 0x81, 9));
    const char *env = (const char *)pc.mem + ((uint32_t)ENV_SEG << 4);
    std::string all(env, 40);
    EXPECT_EQ(std::string("PATH=C:\\\0NO87=1\0\0\x01\0C:\\ZANDREL.EXE\0", 33), all.substr(0, 33));
    // Every vector leads to the model: nothing left at 0000:0000.
    EXPECT_EQ(SERVICE_SEG, pc_rw(4 * 0x21 + 2));
}

TEST(Pc8086Loader, RefusesBrokenImages)
{
    std::vector<uint8_t> good = mz({0x90, 0x90}, {0});
    struct Case { const char *what; std::vector<uint8_t> file; const char *says; };
    std::vector<uint8_t> short_header(good.begin(), good.begin() + 20);
    std::vector<uint8_t> cut = good;
    cut.resize(33);                              // the header promises more
    std::vector<uint8_t> table = good;
    table[24] = 0xF0;                            // relocations past the end
    std::vector<uint8_t> huge = good;
    huge[10] = 0xFF;                             // minimum allocation of ~1 MiB
    huge[11] = 0xFF;
    std::vector<uint8_t> pages = good;
    pages[2] = 0xFF;                             // last page of 0x2FF bytes
    pages[3] = 0x02;
    Case cases[] = {
        {"a header cut short", short_header, "cut short"},
        {"a file shorter than its header says", cut, "do not fit"},
        {"relocations outside the file", table, "outside the file"},
        {"more memory than the machine has", huge, "KiB of memory"},
        {"a last page longer than a page", pages, "do not fit"},
    };
    for (auto &c : cases) {
        const char *error = load(c.file);
        ASSERT_NE(nullptr, error) << c.what;
        EXPECT_NE(nullptr, strstr(error, c.says)) << c.what << ": " << error;
    }
}

// A service asked as the CPU asks it: INT n has pushed the flags, CS and
// IP (a return to 0110:0202, past an INT at 0200) on a stack at 0110:FFF0.
uint16_t service(uint8_t vector, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0)
{
    pc.cpu.ax = ax, pc.cpu.bx = bx, pc.cpu.cx = cx, pc.cpu.dx = dx;
    pc.cpu.ss = 0x0110, pc.cpu.sp = 0xFFF0;
    uint32_t stack = pc_linear(0x0110, 0xFFF0);
    pc_ww(stack, 0x0202);
    pc_ww(stack + 2, 0x0110);
    pc_ww(stack + 4, 0xF202);
    pc.cpu.cs = SERVICE_SEG, pc.cpu.ip = (uint16_t)(4 * vector);
    EXPECT_TRUE(dos_service(&pc, SERVICE_BASE + 4u * vector));
    EXPECT_EQ(SERVICE_RETURN, pc.cpu.ip);       // on to the IRET
    return pc_rw(stack + 4);                     // the flags the IRET restores
}

TEST(Pc8086Services, AnswerInRegistersAndTheCallersCarry)
{
    ASSERT_EQ(nullptr, load(mz({0x90}, {})));
    uint16_t flags = service(0x21, 0x3000);                 // DOS version
    EXPECT_EQ(0x0005, pc.cpu.ax);
    EXPECT_EQ(0, flags & CPU8086_CF);
    flags = service(0x21, 0x4A00, 0xFFFF);                  // more memory than there is
    EXPECT_TRUE(flags & CPU8086_CF);
    EXPECT_EQ(8, pc.cpu.ax);
    EXPECT_EQ(MEMORY_TOP_SEG - PSP_SEG, pc.cpu.bx);         // the most there is
    pc.cpu.es = PSP_SEG;
    flags = service(0x21, 0x4A00, 0x1000);                  // shrunk to 64 KiB
    EXPECT_EQ(0, flags & CPU8086_CF);
    flags = service(0x21, 0x4800, 0x0100);                  // 4 KiB, past the program
    EXPECT_EQ(0, flags & CPU8086_CF);
    EXPECT_EQ(PSP_SEG + 0x1000, pc.cpu.ax);
    pc.cpu.ds = 0x1234;
    service(0x21, 0x2560, 0, 0, 0x5678);                    // set vector 60h
    service(0x21, 0x3560);
    EXPECT_EQ(0x1234, pc.cpu.es);
    EXPECT_EQ(0x5678, pc.cpu.bx);
    service(0x21, 0x4400, 1);                               // standard output: a file
    EXPECT_EQ(0x0002, pc.cpu.dx);
    pc_ww(BDA + 0x6C, 0x5678), pc_ww(BDA + 0x6E, 0x0012);
    service(0x1A, 0x0000);                                  // the tick count
    EXPECT_EQ(0x0012, pc.cpu.cx);
    EXPECT_EQ(0x5678, pc.cpu.dx);
}

TEST(Pc8086Services, WriteToStandardOutputAndStopWhereAServiceIsMissing)
{
    ASSERT_EQ(nullptr, load(mz({0x90}, {})));
    FILE *out = tmpfile();
    ASSERT_NE(nullptr, out);
    pc.out = out;
    memcpy(pc.mem + pc_linear(0x0110, 0x0300), "hi\r\n", 4);
    pc.cpu.ds = 0x0110;
    service(0x21, 0x4000, 1, 4, 0x0300);
    EXPECT_EQ(4, pc.cpu.ax);
    rewind(out);
    char text[8] = {0};
    EXPECT_EQ(4u, fread(text, 1, sizeof text, out));
    EXPECT_STREQ("hi\r\n", text);
    fclose(out);
    pc.out = stdout;
    EXPECT_EQ(PC_RUNNING, pc.ending);
    service(0x21, 0x9900);
    EXPECT_EQ(PC_NO_SERVICE, pc.ending);
    EXPECT_STREQ("INT 21h function 99h (AX=9900) is not provided by the model, called at 0110:0200", pc.why);
    service(0x21, 0x4C07);                                  // a stop already said stays
    EXPECT_EQ(PC_NO_SERVICE, pc.ending);
}

TEST(Pc8086Machine, NamesItsClockAndCoprocessor)
{
    struct { uint32_t hz; bool fpu; const char *name; } cases[] = {
        {8000000, true, "8086 at 8 MHz with 8087, no wait states"},
        {4772727, true, "8086 at 4.77 MHz with 8087, no wait states"},
        {8000000, false, "8086 at 8 MHz without 8087, no wait states"},
    };
    for (auto &c : cases) {
        pc_reset(c.hz, c.fpu);
        char name[80];
        EXPECT_STREQ(c.name, pc_machine_name(name, sizeof name));
    }
}

}  // namespace
