/* A counting stand-in for src/f3.cpp.  Linked with a build's bench unit, it
 * counts the calls of f3 that the program makes at run time; the tests read
 * f3calls directly, or the line "f3 calls=N" that it prints when a whole
 * program built with it exits.  Plain C headers only, so that every profile's
 * compiler (the 16-bit DOS one included) translates it. */

#include <stdio.h>
#include <stdlib.h>

unsigned long f3calls = 0;

void f3(void)
{
    f3calls++;
}

static void report(void)
{
    printf("f3 calls=%lu\n", f3calls);
}

/* Registered when the program starts, before main runs. */
static int registered = atexit(report);
