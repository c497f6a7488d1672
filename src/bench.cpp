/* zandrel: a micro-benchmark for compilers.
 *
 * The same source is built by the compiler under test with the options
 * under test.  It times five kernels - integer expressions on register int,
 * auto short and auto long variables, a call-and-return tree and double
 * expressions - and prints one row of nanoseconds per operation, labelled
 * with the compiler-id given on the command line:
 *
 *     zandrel 1 'compiler-id'
 *
 * The code is plain procedural C++ that a 16-bit DOS compiler translates as
 * well as a current g++ or clang++ (in a dialect that still has `register`):
 * standard C headers only, no classes, no allocation.  The empty leaf f3 of
 * the call tree is in f3.cpp, translated apart from this unit.
 */

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ==== Platform layer ====================================================
 * Everything that differs between platforms is here: what the clock counts
 * and how many of its ticks make a second.  The compiler's predefined macros
 * choose the branch; nothing needs to be defined on the command line.
 */
#if defined(__WATCOMC__) && defined(__DOS__) && defined(_M_I86)

#include <i86.h>

/* 16-bit DOS: the PC timer ticks since the program started, from the BIOS
 * tick count at 0040:006C that the timer interrupt advances about 18.2065
 * times a second.  The figure uses the customary round rate of 18.2. */
#define TICKS_PER_SECOND 18.2

/* Ticks in a day: the BIOS restarts its count from 0 at midnight. */
#define TICKS_PER_DAY 0x1800B0UL

static long platformclock(void)
{
    static int started;
    static unsigned long start, last, days;
    unsigned long volatile __far *bios =
        (unsigned long volatile __far *)MK_FP(0x40, 0x6C);
    unsigned long now;

    /* The count is read as two 16-bit halves; read again until two readings
     * agree, so that a tick between the halves cannot tear it. */
    do
        now = *bios;
    while (now != *bios);
    if (!started) {
        start = last = now;
        started = 1;
    }
    if (now < last)
        days += TICKS_PER_DAY;
    last = now;
    return (long)(now + days - start);
}

#else

/* Elsewhere: the processor time used by the program, from the C library's
 * clock(); CLOCKS_PER_SEC is 1000000 on Linux. */
#define TICKS_PER_SECOND ((double)CLOCKS_PER_SEC)

static long platformclock(void)
{
    return (long)clock();
}

#endif
/* ==== End of the platform layer ======================================== */

/* The clock the harness reads and its rate.  The program never changes
 * them; the unit tests point them at a clock they drive themselves. */
long (*readclock)(void) = platformclock;
double tickspersec = TICKS_PER_SECOND;

/* Polls of the clock after which the granularity measurement gives up.  A
 * working clock steps within a second at most (the DOS timer every 55 ms),
 * and no poll takes less than a few nanoseconds, so no working clock needs
 * this many; a clock that never advances is reported instead of waited for. */
#define MAXPOLLS 100000000L

/* The last iteration count of the trial search: ten times more does not fit
 * in a signed 32-bit count.  If this trial is still shorter than the
 * threshold, it becomes the final trial all the same. */
#define MAXCOUNT 1000000000L

/* The text a result slot holds when its figure cannot be shown in 9
 * characters (a negative figure, from a clock that went backwards, or one
 * beyond the range of the format). */
#define UNSHOWN "     n/a "

int verbose = 1;
int dummy = 0;

void f3(void);

typedef int (*kernel)(int, char *[]);

/* The iteration count in a kernel's argument text, as atol reads it.
 * strtol is used because it has a defined result for texts beyond the
 * range of long; the count stays below LONG_MAX so that the last step of a
 * kernel's loop counter cannot overflow. */
static long itercount(const char *text)
{
    long n = strtol(text, 0, 10);
    return n < LONG_MAX ? n : LONG_MAX - 1;
}

/* ---- Timing harness ----------------------------------------------------
 * Measures the clock's granularity, runs the kernel at iteration counts 1,
 * 10, 100, ... until one trial lasts at least 250 granules, writes the time
 * of one operation in nanoseconds into the 10-character slot and prints a
 * six-line trace.
 */
void tabulate(kernel bench, char *slot)
{
    static char arg0[] = "x";
    static char arg1[24];   /* the text of any long, a 64-bit one included */
    static char *arga[3] = { arg0, arg1, 0 };
    double before, after, resolution, nanosec;
    long count, finalcount, polls;
    char text[32];

    /* Granularity: poll until the reading changes.  A reading below the
     * first one (a count that wrapped) starts the step afresh. */
    before = (double)readclock();
    polls = 0;
    do {
        after = (double)readclock();
        if (after < before)
            before = after;
        if (++polls > MAXPOLLS) {
            fprintf(stderr, "zandrel: the clock did not advance in %ld "
                    "readings; nothing can be timed\n", MAXPOLLS);
            exit(3);
        }
    } while (after == before);
    resolution = after - before;

    /* Trial search: the stop test looks at the trial just run only. */
    count = 1;
    for (;;) {
        finalcount = count;
        sprintf(arg1, "%ld", finalcount);
        before = (double)readclock();
        bench(2, arga);
        after = (double)readclock();
        if (after - before >= 250.0 * resolution)
            break;
        if (finalcount >= MAXCOUNT) {
            fprintf(stderr, "zandrel: warning: %ld iterations lasted %.0f "
                    "ticks, less than 250 granules of %.0f; the figure is "
                    "below what the clock resolves\n",
                    finalcount, after - before, resolution);
            break;
        }
        count = finalcount * 10;
    }

    /* Nanoseconds per operation: seconds of the final trial, times 10^6,
     * per iteration of 1000 operations, in this order. */
    nanosec = (after - before) * 1000000.0 / tickspersec / finalcount;

    /* A slot holds 9 characters and the terminator; a text that would not
     * fit is never written into it. */
    sprintf(text, "%8.3g ", nanosec);
    if (nanosec >= 0.0 && nanosec < 1e100 && strlen(text) == 9) {
        strcpy(slot, text);
    } else {
        strcpy(slot, UNSHOWN);
        fprintf(stderr, "zandrel: warning: the figure %g cannot be shown; "
                "the clock went backwards or is out of range\n", nanosec);
    }

    if (verbose) {
        printf("resolution=%12.8g\n", resolution);
        printf("after     =%12.8g\n", after);
        printf("before    =%12.8g\n", before);
        printf("diff      =%12.8g\n", after - before);
        printf("nanosec   =%12.8g\n", nanosec);
        printf("s         =%s\n", slot);
    }
}

/* ---- Integer expression kernels ----------------------------------------
 * One algorithm written out three times: register int, auto short, auto
 * long.  Each outer iteration is 40 passes of ten statements, 25 operations
 * a pass with the loop control, 1000 operations in all.  Every pass ends
 * with a = 0 and b = j, so a call with a count of 1 or more prints "a=0"
 * and leaves m holding 0 to 9.
 *
 * The harness always passes a count that begins with a digit.  A first
 * character below '0' (a blank, a sign) would make the first pass store
 * below m[0], so such a text runs no pass; the guard stands before the
 * loops, never inside them.
 */
int benchreg(int, char *argv[])
{
    register int a, b, j;
    long i, n;
    static int m[10];

    n = itercount(argv[1]);
    b = (signed char)argv[1][0] - 48;
    if (b < 0)
        n = 0;
    printf("executing %ld iterations\n", n);
    a = b;
    for (i = 1; i <= n; i++)
        for (j = 1; j <= 40; j++) {
            a = a + b + j;
            b = a >> 1;
            a = b % 10;
            m[a] = a;
            b = m[a] - b - j;
            a = (b == j);
            b = a | j;
            a = !b;
            b = a + j;
            a = (b > j);
        }
    printf("a=%d\n", a);
    return 0;
}

int benchsho(int, char *argv[])
{
    short a, b, j;
    long i, n;
    static short m[10];

    n = itercount(argv[1]);
    b = (signed char)argv[1][0] - 48;
    if (b < 0)
        n = 0;
    printf("executing %ld iterations\n", n);
    a = b;
    for (i = 1; i <= n; i++)
        for (j = 1; j <= 40; j++) {
            a = a + b + j;
            b = a >> 1;
            a = b % 10;
            m[a] = a;
            b = m[a] - b - j;
            a = (b == j);
            b = a | j;
            a = !b;
            b = a + j;
            a = (b > j);
        }
    printf("a=%d\n", a);
    return 0;
}

int benchlng(int, char *argv[])
{
    long a, b, j;
    long i, n;
    static long m[10];

    n = itercount(argv[1]);
    b = (signed char)argv[1][0] - 48;
    if (b < 0)
        n = 0;
    printf("executing %ld iterations\n", n);
    a = b;
    for (i = 1; i <= n; i++)
        for (j = 1; j <= 40; j++) {
            a = a + b + j;
            b = a >> 1;
            a = b % 10;
            m[a] = a;
            b = m[a] - b - j;
            a = (b == j);
            b = a | j;
            a = !b;
            b = a + j;
            a = (b > j);
        }
    printf("a=%ld\n", a);
    return 0;
}

/* ---- Call-and-return kernel --------------------------------------------
 * Each iteration calls f0 once: f0 calls f1 nine times, f1 calls f2 ten
 * times, f2 calls f3 ten times, 1 + 9 + 90 + 900 = 1000 calls and returns.
 * What the compiler makes of the straight-line calls (expansion in line,
 * jumps in place of a last call) is part of what the figure measures.
 */
void f2(void)
{
    f3(); f3(); f3(); f3(); f3(); f3(); f3(); f3(); f3(); f3();
}

void f1(void)
{
    f2(); f2(); f2(); f2(); f2(); f2(); f2(); f2(); f2(); f2();
}

void f0(void)
{
    f1(); f1(); f1(); f1(); f1(); f1(); f1(); f1(); f1();
}

int benchfn(int, char *argv[])
{
    long i, n;

    n = itercount(argv[1]);
    printf("executing %ld iterations\n", n);
    for (i = 1; i <= n; i++)
        f0();
    printf("dummy=%d\n", dummy);
    return 0;
}

/* ---- Floating-point expression kernel ----------------------------------
 * Ten statements on automatic doubles, 40 passes an iteration counted by a
 * double, 1000 operations in all.  The statements stand as written, without
 * simplification by hand: statement 5 negates what statement 4 has just
 * negated, statement 2 multiplies by 2.0.  Every pass ends with a = 0.0.
 */
int benchdbl(int, char *argv[])
{
    long i, n;
    double a, b, j;

    n = itercount(argv[1]);
    printf("executing %ld iterations\n", n);
    b = (double)((signed char)argv[1][0] - 48);
    a = b;
    for (i = 1; i <= n; i++)
        for (j = 1.0; j <= 40.0; j = j + 1.0) {
            a = a + b + j;
            b = a * 2.0;
            a = b / 10.0;
            a = -a;
            b = -a - b - j;
            a = (b == j) ? 1.0 : 0.0;
            b = a + j;
            a = (b == 0.0) ? 1.0 : 0.0;
            b = a + j;
            a = (b > j) ? 1.0 : 0.0;
        }
    printf("a=%d\n", (int)a);
    return 0;
}

/* ---- Driver ------------------------------------------------------------ */
int main(int argc, char *argv[])
{
    char results[50];
    int k;

    if (argc <= 2) {
        fprintf(stderr, "usage: zandrel 1 'compiler-id'\n");
        exit(2);
    }
    if (argv[1][0] != '1')
        printf("argv[1] must be   1   !\n");

    tabulate(benchreg, results + 0);
    tabulate(benchsho, results + 10);
    tabulate(benchlng, results + 20);
    tabulate(benchfn, results + 30);
    tabulate(benchdbl, results + 40);

    printf("Quorvane benchmark results, in nanoseconds:\n\n");
    printf("%20.20s  %9s %9s %9s %9s %9s\n",
           "", "register", "auto", "auto", "function", "auto");
    printf("%20.20s  %9s %9s %9s %9s %9s\n",
           "", "int", "short", "long", "call+ret", "double");
    printf("%22.22s ", argv[2]);
    for (k = 0; k < 5; k++)
        printf("%9.9s ", results + 10 * k);
    printf("\n");

    /* A table that could not be written is a failed run, not a result. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "zandrel: the results could not be written to "
                "standard output\n");
        return 1;
    }
    return 0;
}
