// The timing harness, driven through a scripted clock and a kernel that
// records how it was called.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fake_clock.h"

namespace {

struct Call {
    int argc;
    std::string arg0, arg1;
    bool closed;
};
std::vector<Call> calls;

int recording_kernel(int argc, char *argv[])
{
    Call c = {argc, argv[0], argv[1], argv[2] == 0};
    calls.push_back(c);
    printf("kernel %s\n", argv[1]);
    return 12345;
}

class Harness : public testing::Test {
  protected:
    char results[50];
    void SetUp() override
    {
        calls.clear();
        memset(results, '#', sizeof results);
    }
    void TearDown() override { restore_clock(); }
    // Runs tabulate into slot 1 and returns what it printed.
    std::string measure(std::string *err = 0)
    {
        return stdout_of([this] { tabulate(recording_kernel, results + 10); }, err);
    }
    std::string slot() { return std::string(results + 10); }
    // The slot's text is terminated within its 10 characters and nothing
    // around it was touched.
    void expect_slot_only_written()
    {
        EXPECT_EQ(strlen(results + 10), 9u);
        for (int k = 0; k < 10; k++)
            EXPECT_EQ(results[k], '#') << k;
        for (int k = 20; k < 50; k++)
            EXPECT_EQ(results[k], '#') << k;
    }
};

// Readings of a granularity poll of step `resolution`, then one pair
// (before, after) per trial.
std::vector<long> script_of(long resolution, std::vector<std::pair<long, long> > trials)
{
    std::vector<long> s;
    s.push_back(0);
    s.push_back(resolution);
    for (size_t k = 0; k < trials.size(); k++) {
        s.push_back(trials[k].first);
        s.push_back(trials[k].second);
    }
    return s;
}

TEST_F(Harness, LinuxWorkedExample)
{
    set_clock(script_of(10000, {{0, 1}, {0, 1}, {0, 1}, {20000, 2560000}}));
    EXPECT_EQ(measure(),
              "kernel 1\n"
              "kernel 10\n"
              "kernel 100\n"
              "kernel 1000\n"
              "resolution=       10000\n"
              "after     =     2560000\n"
              "before    =       20000\n"
              "diff      =     2540000\n"
              "nanosec   =        2540\n"
              "s         =2.54e+03 \n");
    EXPECT_EQ(slot(), "2.54e+03 ");
    expect_slot_only_written();
    EXPECT_EQ(readings_taken(), 10);
}

TEST_F(Harness, DosRateWorkedExample)
{
    set_clock(script_of(1, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {5, 262}}), 0, 18.2);
    std::string out = measure();
    EXPECT_NE(out.find("kernel 100000\nresolution=           1\n"
                       "after     =         262\n"
                       "before    =           5\n"
                       "diff      =         257\n"
                       "nanosec   =   141.20879\n"
                       "s         =     141 \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(slot(), "     141 ");
}

TEST_F(Harness, CallsTheKernelAsTheContractSays)
{
    set_clock(script_of(3, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 750}}));
    measure();
    const char *expected[] = {"1", "10", "100", "1000", "10000", "100000"};
    ASSERT_EQ(calls.size(), 6u);
    for (size_t k = 0; k < calls.size(); k++) {
        EXPECT_EQ(calls[k].argc, 2);
        EXPECT_EQ(calls[k].arg0, "x");
        EXPECT_EQ(calls[k].arg1, expected[k]);
        EXPECT_TRUE(calls[k].closed);
    }
}

TEST_F(Harness, StopTestAtTheThresholdBoundary)
{
    // Resolution 1: 249 ticks start another trial, 250 end the search, and
    // the divisor is the count of the trial that ran (10), not the next one.
    set_clock(script_of(1, {{0, 249}, {1000, 1250}, {0, 99999}}));
    std::string out = measure();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(out.find("diff      =         250\nnanosec   =          25\n"), std::string::npos) << out;
    EXPECT_EQ(slot(), "      25 ");
}

TEST_F(Harness, FirstTrialLongEnough)
{
    set_clock(script_of(1, {{7, 1007}}));
    measure();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg1, "1");
    EXPECT_EQ(slot(), "   1e+03 ");
}

TEST_F(Harness, OnlyTheLastTrialCounts)
{
    // The trials before add up to far more than the threshold; each of them
    // alone is short.
    set_clock(script_of(10, {{0, 2499}, {0, 2499}, {0, 2499}, {0, 2500}}));
    measure();
    EXPECT_EQ(calls.size(), 4u);
}

TEST_F(Harness, SlotTexts)
{
    // One trial of 1000 ticks; the rate is chosen so that the figure
    // (1000 x 10^6 / rate) is the wanted one.
    struct {
        double figure;
        const char *text;
    } cases[] = {
        {0.0123, "  0.0123 "}, {0.000123, "0.000123 "}, {0.00001234, "1.23e-05 "},
        {12.3, "    12.3 "},   {123, "     123 "},      {1234.5, "1.23e+03 "},
        {1e99, "   1e+99 "},   {2e-99, "   2e-99 "},
        // Figures that 9 characters cannot show: negative (a rate of the
        // wrong sign stands for a clock that ran backwards), too large, too
        // small, infinite.
        {-12.3, "     n/a "},  {-1234.5, "     n/a "},      {1.23e100, "     n/a "},
        {1.23e-100, "     n/a "}, {HUGE_VAL, "     n/a "},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        set_clock(script_of(1, {{0, 1000}}), 0, 1000.0 * 1000000.0 / cases[k].figure);
        std::string err;
        memset(results, '#', sizeof results);
        measure(&err);
        EXPECT_EQ(slot(), cases[k].text) << cases[k].figure;
        expect_slot_only_written();
        EXPECT_EQ(err.empty(), strcmp(cases[k].text, "     n/a ") != 0) << err;
    }
    // 999.5, exactly: three significant digits reach 10^3.
    set_clock(script_of(1, {{0, 1999}}), 0, 2000000.0);
    measure();
    EXPECT_EQ(slot(), "   1e+03 ");
}

TEST_F(Harness, VerboseZeroPrintsNoTrace)
{
    verbose = 0;
    set_clock(script_of(1, {{0, 10}, {0, 2540}}));
    EXPECT_EQ(measure(), "kernel 1\nkernel 10\n");
    EXPECT_EQ(slot(), "     254 ");
}

TEST_F(Harness, SearchStopsAtTheLargestCount)
{
    // Every trial lasts no tick at all, as when the compiler removed the
    // kernel's loop: the search ends at 10^9 instead of overflowing.
    std::vector<std::pair<long, long> > trials(10, std::make_pair(5L, 5L));
    std::vector<long> s = script_of(1, trials);
    s.push_back(-1);  // a reading past the tenth trial would show here
    set_clock(s);
    std::string err;
    std::string out = measure(&err);
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls.back().arg1, "1000000000");
    EXPECT_EQ(slot(), "       0 ");
    EXPECT_NE(out.find("diff      =           0\nnanosec   =           0\n"), std::string::npos) << out;
    EXPECT_NE(err.find("1000000000 iterations"), std::string::npos) << err;
}

TEST_F(Harness, ReadingsThatGoBackwards)
{
    // During the granularity poll: the step is measured afresh from the
    // lower reading.  During a trial: a negative time is short, and the
    // search goes on.
    set_clock({100, 50, 50, 60, 500, 0, 0, 2500});
    std::string out = measure();
    EXPECT_NE(out.find("resolution=          10\n"), std::string::npos) << out;
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(slot(), "     250 ");
}

TEST_F(Harness, NegativeFigureAtTheLargestCount)
{
    std::vector<std::pair<long, long> > trials(10, std::make_pair(5000L, 4000L));
    set_clock(script_of(1, trials));
    std::string err;
    std::string out = measure(&err);
    EXPECT_EQ(slot(), "     n/a ");
    expect_slot_only_written();
    EXPECT_NE(out.find("s         =     n/a \n"), std::string::npos) << out;
    EXPECT_NE(err.find("cannot be shown"), std::string::npos) << err;
}

long frozen_clock(void)
{
    return 42;
}

TEST(HarnessDeathTest, ClockThatNeverAdvances)
{
    EXPECT_EXIT(
        {
            readclock = frozen_clock;
            char slot[10];
            tabulate(recording_kernel, slot);
        },
        testing::ExitedWithCode(3), "zandrel: the clock did not advance in 100000000 readings");
}

}  // namespace
