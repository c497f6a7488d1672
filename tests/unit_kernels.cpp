// The five kernels, called as the harness calls them and with texts outside
// its contract.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_clock.h"

namespace {

std::string run_kernel(kernel k, const char *text, int argc = 2)
{
    static char arg0[] = "x";
    static char arg1[64];
    char *argv[3] = {arg0, arg1, 0};
    snprintf(arg1, sizeof arg1, "%s", text);
    std::string out = stdout_of([&] { k(argc, argv); });
    EXPECT_STREQ(arg1, text) << "the kernel changed its argument";
    return out;
}

std::string lines(const char *count, const char *result)
{
    return std::string("executing ") + count + " iterations\n" + result + "\n";
}

struct Case {
    const char *text;
    const char *count;   // as the "executing" line shows it
    const char *result;  // the second line
};

// The integer kernels: counts the harness uses, then texts outside its
// contract.  A first character below '0' runs no pass (it would index m
// below 0); the result line then shows the first character's value.
const Case integer_cases[] = {
    {"1", "1", "a=0"},          {"10", "10", "a=0"},      {"100", "100", "a=0"},
    {"1000", "1000", "a=0"},    {"7", "7", "a=0"},        {"1abc", "1", "a=0"},
    {"0", "0", "a=0"},          {"x", "0", "a=72"},       {" 7", "0", "a=-16"},
    {"-5", "0", "a=-3"},        {"", "0", "a=-48"},       {"\xe9", "0", "a=-71"},
    {"+3", "0", "a=-5"},
};

const Case double_cases[] = {
    {"1", "1", "a=0"},       {"10", "10", "a=0"},    {"100", "100", "a=0"},
    {"0", "0", "a=0"},       {"-1", "-1", "a=-3"},   {"-5", "-5", "a=-3"},
    {"x", "0", "a=72"},      {"", "0", "a=-48"},     {" 7", "7", "a=0"},
    {"\xe9", "0", "a=-71"},
};

struct Named {
    const char *name;
    kernel k;
};
const Named integer_kernels[] = {{"benchreg", benchreg}, {"benchsho", benchsho}, {"benchlng", benchlng}};

TEST(Kernels, IntegerKernelLines)
{
    for (const Named &n : integer_kernels)
        for (const Case &c : integer_cases)
            EXPECT_EQ(run_kernel(n.k, c.text), lines(c.count, c.result)) << n.name << " '" << c.text << "'";
}

TEST(Kernels, DoubleKernelLines)
{
    for (const Case &c : double_cases)
        EXPECT_EQ(run_kernel(benchdbl, c.text), lines(c.count, c.result)) << "'" << c.text << "'";
}

TEST(Kernels, ArgumentCountHasNoEffect)
{
    kernel all[] = {benchreg, benchsho, benchlng, benchfn, benchdbl};
    for (kernel k : all) {
        std::string two = run_kernel(k, "10");
        EXPECT_EQ(run_kernel(k, "10", 0), two);
        EXPECT_EQ(run_kernel(k, "10", 5), two);
    }
}

// ---- The integer kernels' arrays m --------------------------------------
// They are statics of their functions, with no name the tests can link to;
// their addresses come from the test program's own symbol table, shifted by
// where the program was loaded (measured at `dummy`).

unsigned long symbol_value(const std::string &nm_output, const std::string &name)
{
    size_t at = nm_output.find(" " + name + "\n");
    if (at == std::string::npos)
        return 0;
    size_t start = nm_output.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return strtoul(nm_output.c_str() + start, 0, 16);
}

void *local_static(const char *mangled)
{
    static std::string symbols;
    if (symbols.empty()) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return 0;
        self[n] = 0;
        std::string cmd = std::string("nm --defined-only '") + self + "'";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return 0;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            symbols.append(buf, got);
        pclose(p);
    }
    unsigned long at = symbol_value(symbols, mangled), base = symbol_value(symbols, "dummy");
    if (!at || !base)
        return 0;
    return (char *)&dummy - base + at;
}

template <typename T> void check_array(const char *mangled, kernel k, const char *name)
{
    T *m = (T *)local_static(mangled);
    ASSERT_TRUE(m) << "no symbol " << mangled << " for " << name;
    // A count of 0 leaves m as it was.
    for (int i = 0; i < 10; i++)
        m[i] = (T)(77 - i);
    run_kernel(k, "0");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(m[i], (T)(77 - i)) << name << " m[" << i << "]";
    // A count of 1 or more leaves 0 to 9, whatever m held before, and
    // prints the same lines.
    const char *counts[] = {"1", "10", "100"};
    for (const char *count : counts) {
        for (int i = 0; i < 10; i++)
            m[i] = (T)(-i * 3);
        EXPECT_EQ(run_kernel(k, count), lines(count, "a=0")) << name;
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(m[i], (T)i) << name << " m[" << i << "] after " << count;
    }
}

TEST(Kernels, IntegerArraysHoldZeroToNine)
{
    check_array<int>("_ZZ8benchregiPPcE1m", benchreg, "benchreg");
    check_array<short>("_ZZ8benchshoiPPcE1m", benchsho, "benchsho");
    check_array<long>("_ZZ8benchlngiPPcE1m", benchlng, "benchlng");
}

// ---- The call tree -------------------------------------------------------

TEST(Kernels, CallTreeMakes900CallsOfF3PerIteration)
{
    const struct {
        const char *text, *count;
        unsigned long calls;
    } cases[] = {
        {"1", "1", 900}, {"10", "10", 9000}, {"100", "100", 90000}, {"0", "0", 0},
        {"x", "0", 0},   {"-5", "-5", 0},    {" 7", "7", 6300},
    };
    for (auto &c : cases) {
        f3calls = 0;
        EXPECT_EQ(run_kernel(benchfn, c.text), lines(c.count, "dummy=0")) << c.text;
        EXPECT_EQ(f3calls, c.calls) << c.text;
    }
}

}  // namespace
