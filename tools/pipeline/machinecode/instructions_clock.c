/* A stand-in for the C library's clock(), loaded with LD_PRELOAD into the
 * run of zandrel that tools/pipeline/machinecode/instructions.py counts under valgrind.
 *
 * The harness chooses how many trials a measurement runs by timing them, so
 * on the real clock the number of iterations, and with it the share of
 * each kernel call's fixed cost, changes from run to run.  On this clock
 * every measurement runs the same four trials, at 1, 10, 100 and 1000
 * iterations, and the count is the same in every run.
 *
 * The harness reads the clock ten times a measurement: twice for the
 * granularity (the poll ends at the first change), then before and after
 * each trial.  Every reading advances one tick: the granularity is one tick
 * and each trial lasts one tick, short of the 250 granules that end the
 * search.  The tenth reading, after the trial at 1000 iterations, advances
 * 250 ticks, and the search ends there.  tools/pipeline/machinecode/instructions.py checks the
 * counts the run printed, so a harness that read the clock otherwise is
 * caught, not counted.
 */
#include <time.h>

#define READINGS_PER_MEASUREMENT 10
#define FINAL_TRIAL_TICKS 250

clock_t clock(void)
{
    static clock_t now = 1000;
    static long readings;

    readings++;
    now += readings % READINGS_PER_MEASUREMENT == 0 ? FINAL_TRIAL_TICKS : 1;
    return now;
}
