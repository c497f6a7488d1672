// A clock the unit tests drive: each reading of the harness takes the next
// value of a script, and the kernels' output is captured.
#ifndef ZANDREL_FAKE_CLOCK_H
#define ZANDREL_FAKE_CLOCK_H

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The program's seam and globals (src/bench.cpp).
extern long (*readclock)(void);
extern double tickspersec;
extern int verbose;
extern int dummy;
extern unsigned long f3calls;
typedef int (*kernel)(int, char *[]);
void tabulate(kernel bench, char *slot);
int benchreg(int, char *[]);
int benchsho(int, char *[]);
int benchlng(int, char *[]);
int benchfn(int, char *[]);
int benchdbl(int, char *[]);
int zandrel_main(int argc, char *argv[]);

// Readings are taken from `script` in order; once it is used up, the script
// starts again with every value raised by `cycle` (0: the last value
// repeats for ever).
void set_clock(const std::vector<long> &script, long cycle = 0,
               double ticks_per_second = 1000000.0);
// How many readings have been taken since set_clock.
long readings_taken();
// Restores the real clock and rate and verbose = 1.
void restore_clock();

// Runs fn and returns what it wrote to standard output; with err, what it
// wrote to standard error goes there.
template <typename Fn> std::string stdout_of(Fn fn, std::string *err = 0)
{
    testing::internal::CaptureStdout();
    if (err)
        testing::internal::CaptureStderr();
    fn();
    fflush(stdout);
    fflush(stderr);
    if (err)
        *err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

#endif
