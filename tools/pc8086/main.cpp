/* pc8086: runs a DOS program on the model of an 8086 PC and hands back its
 * standard output and its exit status.
 *
 *   pc8086 [--mhz MHZ] [--no-8087] [--set NAME=VALUE]... [--limit SECONDS]
 *          [--log FILE] [--stats] [--count] EXE [ARGS...]
 *   pc8086 --machine [--mhz MHZ] [--no-8087]
 *
 * The machine: an 8086 at 8 MHz (--mhz 4.77 or any clock from 1 to 50
 * MHz) with an 8087 (--no-8087: none), memory without wait states, the
 * PC's 8253 timer at 1.193182 MHz with its tick of 18.2065 Hz through the
 * 8259, DRAM refresh by DMA every 15 us.  The program's standard output
 * (DOS line ends kept) goes to ours, its standard error to ours.  Emulated
 * time, not the host's, is what the program's clock reads: every run of
 * the same program is the same to the clock cycle.
 *
 *   --set NAME=VALUE  a variable of the program's environment (repeatable)
 *   --limit SECONDS   emulated seconds after which the run is stopped
 *                     (default 1800)
 *   --log FILE        every BIOS and DOS service the program asks, a line each
 *   --stats           a last line on standard error: the machine, emulated
 *                     seconds and clock cycles
 *   --count           the same with the instructions executed (the CPU is
 *                     run an instruction at a time: slower, the same clocks)
 *   --calls ADDR,...  with --count, each function's calls at these addresses
 *                     (hexadecimal, in the load image: the map's segment
 *                     times 16 plus its offset), near calls: their number,
 *                     and the instructions and clock cycles from the entry
 *                     to the return, summed, a line each after the last
 *   --no-refresh      no DRAM refresh (a machine no PC was: to see what refresh costs)
 *   --machine         print the machine's name and end
 *
 * Exit status: the program's own (0..255); 2 bad usage or a program that
 * cannot be loaded; 124 the run passed its limit of emulated time; 125 the
 * machine stopped (HLT with interrupts off, executing zeros, a write over
 * the interrupt table, a service or 8087 instruction the model lacks); each
 * with one line on standard error saying which and where.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "pc.h"

#define USAGE "usage: pc8086 [--mhz MHZ] [--no-8087] [--set NAME=VALUE]... [--limit SECONDS] [--log FILE] [--stats] [--count] [--calls ADDR,...] [--no-refresh] EXE [ARGS...]"
#define MAX_ENV 64
#define MAX_IMAGE (640u * 1024u)

static void fail(int status, const char *message, const char *detail)
{
    fprintf(stderr, "pc8086: %s%s\n", message, detail ? detail : "");
    exit(status);
}

/* A number of the command line, or fail. */
static double number(const char *text, const char *option, double low, double high)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !(v >= low && v <= high)) {
        fprintf(stderr, "pc8086: %s takes a number from %g to %g, not '%s'\n", option, low, high, text);
        exit(2);
    }
    return v;
}

/* The DOS command tail for the arguments: each after a blank, quoted when
 * it holds a blank or is empty; what DOS cannot carry is refused. */
static void command_tail(char *tail, size_t size, int argc, char **argv)
{
    size_t n = 0;
    tail[0] = 0;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        bool quote = !*a || strchr(a, ' ');
        for (const char *c = a; *c; c++)
            if (*c < ' ' || *c > '~' || strchr("\"%<>|", *c))
                fail(2, "an argument DOS cannot carry unchanged: ", a);
        int w = snprintf(tail + n, size - n, quote ? " \"%s\"" : " %s", a);
        if (w < 0 || n + (size_t)w >= size)
            fail(2, "the command line is longer than the 126 characters DOS passes", 0);
        n += (size_t)w;
    }
}

/* The program's name on drive C: its own where DOS can hold it. */
static void dos_path(char *path, size_t size, const char *exe)
{
    const char *base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    char name[16];
    size_t len = strlen(base), dot = len;
    for (size_t i = 0; i < len; i++)
        if (base[i] == '.')
            dot = i;
    bool ok = len <= 12 && dot >= 1 && dot <= 8 && len - dot <= 4;
    for (size_t i = 0; ok && i < len; i++) {
        char c = base[i];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 32);
        ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (c == '.' && i == dot);
        name[i] = c;
    }
    if (ok) {
        name[len] = 0;
        snprintf(path, size, "C:\\%s", name);
    } else {
        snprintf(path, size, "C:\\PROGRAM.EXE");
    }
}

/* Instructions executed, counted where asked (--count: one instruction a
 * call of the CPU, slower, the same clocks). */
static bool counting;
static uint64_t instructions;

/* Functions whose calls are counted (--calls): their addresses in the
 * load image, and for each the instructions and clock cycles from its
 * entry to the return to its caller, summed over its calls. */
#define MAX_CALLS 16
static struct {
    uint32_t address;           /* linear, once loaded */
    uint64_t calls, instructions, clocks;
    bool active;
    uint32_t return_to;
    uint16_t return_sp;
    uint64_t entry_instructions, entry_clocks;
} counted[MAX_CALLS];
static int counted_count;

static void follow_calls(void)
{
    uint32_t at = pc_linear(pc.cpu.cs, pc.cpu.ip);
    for (int i = 0; i < counted_count; i++) {
        if (counted[i].active && at == counted[i].return_to && pc.cpu.sp == counted[i].return_sp) {
            counted[i].active = false;
            counted[i].calls++;
            counted[i].instructions += instructions - counted[i].entry_instructions;
            counted[i].clocks += pc.cpu.clocks - counted[i].entry_clocks;
        } else if (!counted[i].active && at == counted[i].address) {
            /* A near call: the return offset at SS:SP, in the same CS. */
            counted[i].active = true;
            counted[i].return_to = pc_linear(pc.cpu.cs, pc_rw(pc_linear(pc.cpu.ss, pc.cpu.sp)));
            counted[i].return_sp = (uint16_t)(pc.cpu.sp + 2);
            counted[i].entry_instructions = instructions;
            counted[i].entry_clocks = pc.cpu.clocks;
        }
    }
}

static void run(void)
{
    while (pc.ending == PC_RUNNING) {
        uint64_t before = pc.cpu.clocks;
        if (counted_count)
            follow_calls();
        uint64_t until = counting && before + 1 < pc.limit ? before + 1 : pc.limit;
        cpu8086_run(&pc.cpu, &pc.host, until);
        if (counting && pc.cpu.clocks > before && !pc.cpu.halted)
            instructions++;
        if (pc.ending != PC_RUNNING)
            break;
        if (pc.cpu.clocks >= pc.limit) {
            pc_stop(PC_LIMIT, "the program ran past its limit of %g s of emulated time, at %04X:%04X",
                    (double)pc.limit / pc.cpu_hz, pc.cpu.cs, pc.cpu.ip);
            break;
        }
        if (pc.cpu.stop_reason == CPU8086_HALT) {
            if (!(pc.cpu.flags & CPU8086_IF)) {
                pc_stop(PC_HALTED, "HLT with interrupts off at %04X:%04X: nothing can wake the machine",
                        pc.cpu.cs, (uint16_t)(pc.cpu.ip - 1));
                break;
            }
            /* Halted until the timer's next request. */
            if (pc.cpu.clocks < pc.next_irq0)
                pc.cpu.clocks = pc.next_irq0 < pc.limit ? pc.next_irq0 : pc.limit;
            pc_clock(&pc, pc.cpu.clocks);
        } else if (pc.cpu.clocks == before) {
            /* Neither time nor a stop: a CPU that cannot go on. */
            pc_stop(PC_HALTED, "the CPU made no progress at %04X:%04X", pc.cpu.cs, pc.cpu.ip);
            break;
        }
        pc.cpu.stop_requested = false;
    }
}

int main(int argc, char **argv)
{
    double mhz = 8.0, limit = 1800.0;
    bool fpu = true, machine = false, stats = false, no_refresh = false;
    const char *env[MAX_ENV + 2];
    int env_count = 0;
    const char *log_path = 0;
    env[env_count++] = "PATH=C:\\";
    env[env_count++] = "COMSPEC=C:\\COMMAND.COM";
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        const char *o = argv[i];
        if (!strcmp(o, "--")) {
            i++;
            break;
        }
        if (!strcmp(o, "--help") || !strcmp(o, "-h")) {
            puts(USAGE);
            return 0;
        }
        if (!strcmp(o, "--no-8087")) { fpu = false; continue; }
        if (!strcmp(o, "--machine")) { machine = true; continue; }
        if (!strcmp(o, "--stats")) { stats = true; continue; }
        if (!strcmp(o, "--count")) { stats = counting = true; continue; }
        if (!strcmp(o, "--no-refresh")) { no_refresh = true; continue; }
        if (i + 1 >= argc)
            fail(2, USAGE, 0);
        const char *v = argv[++i];
        if (!strcmp(o, "--mhz"))
            mhz = number(v, o, 1, 50);
        else if (!strcmp(o, "--limit"))
            limit = number(v, o, 0.001, 1e6);
        else if (!strcmp(o, "--log"))
            log_path = v;
        else if (!strcmp(o, "--calls")) {
            stats = counting = true;
            for (const char *c = v; *c;) {
                char *end;
                unsigned long a = strtoul(c, &end, 16);
                if (end == c || a >= MAX_IMAGE || counted_count >= MAX_CALLS || (*end && *end != ','))
                    fail(2, "--calls takes up to 16 hexadecimal addresses in the load image, with commas, not ", v);
                counted[counted_count++].address = (uint32_t)a;
                c = *end ? end + 1 : end;
            }
        }
        else if (!strcmp(o, "--set")) {
            const char *eq = strchr(v, '=');
            bool ok = eq && eq != v;
            for (const char *c = v; ok && c < eq; c++)
                ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_';
            for (const char *c = v; ok && *c; c++)
                ok = *c >= ' ' && *c <= '~';
            if (!ok)
                fail(2, "--set takes NAME=VALUE in printable ASCII, a name of letters, digits and _, not ", v);
            if (env_count >= MAX_ENV)
                fail(2, "too many --set", 0);
            /* DOS keeps names in capitals. */
            static char names[MAX_ENV][128];
            snprintf(names[env_count], sizeof names[0], "%s", v);
            for (char *c = names[env_count]; *c && *c != '='; c++)
                if (*c >= 'a' && *c <= 'z')
                    *c = (char)(*c - 32);
            env[env_count] = names[env_count];
            env_count++;
        } else
            fail(2, USAGE, 0);
    }
    pc_reset((uint32_t)(mhz * 1e6 + 0.5), fpu);
    if (no_refresh)
        pc.next_refresh = ~(uint64_t)0;
    if (machine) {
        char name[80];
        puts(pc_machine_name(name, sizeof name));
        return 0;
    }
    if (i >= argc)
        fail(2, USAGE, 0);
    const char *exe = argv[i++];
    char tail[200], path[32];
    command_tail(tail, sizeof tail, argc - i, argv + i);
    if (strlen(tail) > 126)
        fail(2, "the command line is longer than the 126 characters DOS passes", 0);
    dos_path(path, sizeof path, exe);

    static uint8_t image[MAX_IMAGE + 1];
    FILE *f = fopen(exe, "rb");
    if (!f)
        fail(2, "cannot read the program: ", exe);
    size_t size = fread(image, 1, sizeof image, f);
    bool bad = ferror(f);
    fclose(f);
    if (bad)
        fail(2, "cannot read the program: ", exe);
    if (size > MAX_IMAGE)
        fail(2, "the program is larger than the machine's 640 KiB: ", exe);
    if (log_path) {
        pc.log = fopen(log_path, "w");
        if (!pc.log)
            fail(2, "cannot write the log: ", log_path);
    }
    pc.limit = (uint64_t)(limit * pc.cpu_hz);
    const char *error = dos_load(image, size, path, tail, env, env_count);
    if (error) {
        fprintf(stderr, "pc8086: %s: %s\n", exe, error);
        return 2;
    }
    for (int k = 0; k < counted_count; k++)
        counted[k].address += (uint32_t)(PSP_SEG + 0x10) << 4;
    run();
    fflush(pc.out);
    if (pc.log)
        fclose(pc.log);
    if (stats) {
        char name[80];
        char counted[40] = "";
        if (counting)
            snprintf(counted, sizeof counted, ", %llu instructions", (unsigned long long)instructions);
        fprintf(stderr, "pc8086: %s: %.6f s emulated, %llu clock cycles%s, %llu refresh cycles\n",
                pc_machine_name(name, sizeof name), (double)pc.cpu.clocks / pc.cpu_hz,
                (unsigned long long)pc.cpu.clocks, counted, (unsigned long long)pc.refresh_cycles);
    }
    for (int k = 0; k < counted_count; k++)
        fprintf(stderr, "pc8086: calls at %05X: %llu calls, %llu instructions, %llu clock cycles\n",
                (unsigned)(counted[k].address - ((uint32_t)(PSP_SEG + 0x10) << 4)),
                (unsigned long long)counted[k].calls, (unsigned long long)counted[k].instructions,
                (unsigned long long)counted[k].clocks);
    if (ferror(pc.out))
        fail(125, "the program's output could not be written", 0);
    if (pc.ending == PC_EXITED)
        return pc.status;
    fprintf(stderr, "pc8086: %s\n", pc.why);
    return pc.ending == PC_LIMIT ? 124 : 125;
}
