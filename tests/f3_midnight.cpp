/* A stand-in for src/f3.cpp for the DOS profiles that takes the program
 * across midnight.  When the program starts, before main runs, it sets the
 * BIOS tick count to a little before the day's last tick, and it hooks the
 * user timer interrupt (1Ch, which the BIOS calls after each count) to
 * restart the count from 0 at midnight and set the midnight flag, as a PC's
 * BIOS does (DOSBox 0.74 counts on past the end of the day).  A run built
 * with it crosses midnight during its first measurement; when the program
 * exits it prints the line "midnight restarts=N", the times it restarted
 * the count, so that a run shows that it did cross midnight. */

#include <dos.h>
#include <i86.h>
#include <stdio.h>
#include <stdlib.h>

#define TICKS_PER_DAY 0x1800B0UL
/* Ticks between the start and midnight: inside benchreg's trials. */
#define BEFORE_MIDNIGHT 200UL

static unsigned long volatile __far *biostime =
    (unsigned long volatile __far *)MK_FP(0x40, 0x6C);
static unsigned char volatile __far *midnightflag =
    (unsigned char volatile __far *)MK_FP(0x40, 0x70);
static void (__interrupt __far *usertimer)(void);
static unsigned volatile restarts;

static void __interrupt __far restartatmidnight(void)
{
    if (*biostime >= TICKS_PER_DAY) {
        *biostime = 0;
        *midnightflag = 1;
        restarts++;
    }
    _chain_intr(usertimer);
}

static void unhook(void)
{
    _dos_setvect(0x1C, usertimer);
    printf("midnight restarts=%u\n", restarts);
}

static int hook(void)
{
    _disable();
    *biostime = TICKS_PER_DAY - BEFORE_MIDNIGHT;
    _enable();
    usertimer = _dos_getvect(0x1C);
    _dos_setvect(0x1C, restartatmidnight);
    atexit(unhook);
    return 1;
}

static int hooked = hook();

void f3(void)
{
}
