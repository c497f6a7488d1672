/*
 * Swaps the harness's clock pointer and rate for a scripted reader, driven by one shared script
 * and reading count, then puts back the pair saved at start-up.
 */
#include "fake_clock.h"

static std::vector<long> script;
static long cycle, taken;
static long (*real_clock)(void) = readclock;
static double real_rate = tickspersec;

static long scripted(void)
{
    size_t n = script.size();
    long round = taken / (long)n, pos = taken % (long)n;
    taken++;
    if (cycle == 0 && round > 0)
        return script[n - 1];
    // With 6 values and cycle 1000, taken = 8 gives script[2] + 1000.
    return script[pos] + round * cycle;
}

void set_clock(const std::vector<long> &s, long c, double ticks_per_second)
{
    script = s;
    cycle = c;
    taken = 0;
    readclock = scripted;
    tickspersec = ticks_per_second;
}

long readings_taken()
{
    return taken;
}

void restore_clock()
{
    readclock = real_clock;
    tickspersec = real_rate;
    verbose = 1;
}
