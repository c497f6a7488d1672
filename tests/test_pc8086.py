"""The 8086 PC model's runner (tools/pc8086, built by CMake, named by
ZANDREL_PC8086): tiny programs written here byte by byte that end one way
each, cleanly and with one line saying how and where; and the two DOS
profiles run on it, their output set against DOSBox's."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import unittest

import support
from common import zandrel_output

RUNNER = os.environ.get("ZANDREL_PC8086") or os.path.join(support.ROOT, "out", "cmake", "pc8086")
DOSRUN = os.path.join(support.TOOLS, "dosrun")
LABEL = "gcc -O0 x"
# A program that never ends is stopped after this much emulated time.
SHORT_LIMIT = "0.05"
# Host seconds after which a run counts as hung: far above the longest
# run here (a DOS profile's whole run, some seconds of host time).
HUNG = 600


def require_runner():
    if not os.access(RUNNER, os.X_OK):
        raise unittest.SkipTest("the 8086 PC model's runner %s is not built (cmake --build)" % RUNNER)


def run(args, timeout=60):
    return subprocess.run([RUNNER] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def program(*parts):
    """A plain program image (loaded at offset 100h of the PSP's segment)
    from bytes and texts."""
    return b"".join(p.encode("latin-1") if isinstance(p, str) else bytes(p) for p in parts)


EXIT_0 = [0xB8, 0x00, 0x4C, 0xCD, 0x21]          # mov ax,4C00h; int 21h
# (what, image, runner options, exit status, standard output, the
# standard error line as a pattern)
ENDINGS = (
    ("exit with a status", program([0xB8, 0x07, 0x4C, 0xCD, 0x21]), [], 7, b"", None),
    ("text through INT 21h 09h",
     program([0xB4, 0x09, 0xBA, 0x0C, 0x01, 0xCD, 0x21], EXIT_0, "hi\r\n$"), [], 0, b"hi\r\n", None),
    ("a loop past its limit", program([0xEB, 0xFE]), ["--limit", SHORT_LIMIT], 124, b"",
     r"the program ran past its limit of 0\.05 s of emulated time, at 0100:0100"),
    ("HLT with interrupts off", program([0xFA, 0xF4]), [], 125, b"",
     r"HLT with interrupts off at 0100:0101: nothing can wake the machine"),
    # STI; HLT; the tick count's low byte as the status: the first timer
    # interrupt ends the HLT.
    ("HLT waits for the timer", program([0xFB, 0xF4, 0xB4, 0x00, 0xCD, 0x1A, 0x88, 0xD0, 0xB4, 0x4C, 0xCD, 0x21]),
     [], 1, b"", None),
    ("a jump into zeros", program([0xE9, 0xFD, 0x7E]), [], 125, b"",
     r"executing zeros at 0100:8[0-9A-F]{3}: a jump into memory the program never wrote"),
    # xor ax,ax; mov ds,ax; mov word [84h],0: over INT 21h's vector
    ("a write over the interrupt table",
     program([0x31, 0xC0, 0x8E, 0xD8, 0xC7, 0x06, 0x84, 0x00, 0x00, 0x00], EXIT_0), [], 125, b"",
     r"wrote over the interrupt table \(vector 21h\) at 0100:01[0-9A-F]{2}"),
    ("a DOS function the model lacks", program([0xB4, 0x99, 0xCD, 0x21]), [], 125, b"",
     r"INT 21h function 99h \(AX=99[0-9A-F]{2}\) is not provided by the model, called at 0100:0102"),
    ("an interrupt nothing handles", program([0xCD, 0x60]), [], 125, b"",
     r"interrupt 60h has no handler in the model, raised at 0100:0100"),
    # xor cx,cx; div cx
    ("a divide error", program([0x31, 0xC9, 0xF7, 0xF1]), [], 125, b"",
     r"interrupt 00h has no handler in the model, raised at 0100:0102"),
    # fwait; fbstp [200h]
    ("an 8087 instruction the model lacks", program([0x9B, 0xDF, 0x36, 0x00, 0x02], EXIT_0), [], 125, b"",
     r"8087 instruction DF 36 not provided by the model at 0100:01[0-9A-F]{2}"),
    ("no 8087: an ESC does nothing", program([0x9B, 0xDF, 0x36, 0x00, 0x02], EXIT_0), ["--no-8087"], 0, b"", None),
    ("an MZ header cut short", program("MZ", [0] * 10), [], 2, b"", r".*: the MZ header is cut short"),
)


class Endings(support.Scratch):
    def test_each_ending_is_one_line_that_says_which_and_where(self):
        require_runner()
        for what, image, options, status, output, line in ENDINGS:
            with self.subTest(what):
                path = os.path.join(self.dir, "prog.com")
                with open(path, "wb") as f:
                    f.write(image)
                done = run(options + [path])
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, output)
                if line is None:
                    self.assertEqual(done.stderr, b"")
                else:
                    self.assertRegex(done.stderr.decode(), r"\Apc8086: %s\n\Z" % line)

    def test_the_bios_tick_count_advances_at_18_2065_hz_at_every_clock(self):
        # STI; HLT until INT 1Ah gives a count of 18; exit.  The 18th timer
        # edge comes 18 x 65536 input clocks of 1.193182 MHz after reset
        # whatever the CPU's clock, and the program ends a handler and a
        # service after it: well within a millisecond of emulated time.
        require_runner()
        path = os.path.join(self.dir, "ticks.com")
        with open(path, "wb") as f:
            f.write(bytes.fromhex("fbf4b400cd1a83fa1272f6b8004ccd21"))
        edge = 18 * 65536 / 1193182
        for mhz in ("8", "4.77", "10"):
            with self.subTest(mhz=mhz):
                done = run(["--mhz", mhz, "--stats", path])
                self.assertEqual(done.returncode, 0, done.stderr)
                seconds = float(re.search(rb"([0-9.]+) s emulated", done.stderr).group(1))
                self.assertGreaterEqual(seconds, edge)
                self.assertLess(seconds, edge + 0.001)

    def test_bad_usage(self):
        require_runner()
        missing = os.path.join(self.dir, "missing.exe")
        cases = (
            ([], r"usage: pc8086 "),
            ([missing], r"cannot read the program: " + re.escape(missing)),
            (["--mhz", "0.5", missing], r"--mhz takes a number from 1 to 50, not '0\.5'"),
            (["--set", "A B=1", missing], r"--set takes NAME=VALUE"),
            ([missing, 'a"b'], r"an argument DOS cannot carry unchanged: a\"b"),
        )
        for args, line in cases:
            with self.subTest(args):
                done = run(args)
                self.assertEqual(done.returncode, 2)
                self.assertRegex(done.stderr.decode(), r"\Apc8086: %s[^\n]*\n\Z" % line)


# The numbers the clock makes in a run's output: the trace's readings, the
# figures, and the counts of the trials, which follow from how fast the
# machine runs; the kernels' own results stay.
CLOCK_LINE = re.compile(r"^(resolution|after     |before    |diff      |nanosec   |s         )=.*$", re.M)


def without_clock(text):
    """A run's output with what the clock decides taken out: the trace's
    values, the figures of the row, and how many trials each kernel took
    (its executing lines go, and its result lines, the same in every
    trial, stand once)."""
    lines = CLOCK_LINE.sub(r"\1=", text.replace("\r\n", "\n")).split("\n")
    field = zandrel_output.label_field(LABEL)
    kept = []
    for line in lines:
        if line.startswith("executing "):
            continue
        if line.startswith(field):
            line = field
        if not kept or kept[-1] != line:
            kept.append(line)
    return "\n".join(kept)


RUNS = (("dos-fp87", [], ()), ("dos-fpemu", ["--no-8087"], ("NO87=1",)))
_dosbox_runs = {}


def setUpModule():
    """Starts the DOSBox runs the model's are set against, in the
    background: each takes minutes."""
    if support.SANITIZE or shutil.which("dosbox") is None or not os.access(RUNNER, os.X_OK):
        return
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(RUNS))
    for profile, _, variables in RUNS:
        try:
            exe = os.path.join(support.build(profile), "zandrel.exe")
        except unittest.SkipTest:
            return
        command = [DOSRUN] + [w for v in variables for w in ("--set", v)] + [exe, "1", LABEL]
        _dosbox_runs[profile] = pool.submit(subprocess.run, command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1500)
    pool.shutdown(wait=False)


class Profiles(support.Scratch):
    """One run of each DOS profile on the model, its output checked as
    DOSBox's is and set against DOSBox's run of the same program."""

    def test_runs_on_the_model_as_under_dosbox_but_for_the_clock(self):
        require_runner()
        if support.SANITIZE:
            self.skipTest("the DOS builds have no sanitizers; they are tested in the default configuration")
        for profile, options, variables in RUNS:
            with self.subTest(profile):
                exe = os.path.join(support.build(profile), "zandrel.exe")
                settings = [w for v in variables for w in ("--set", v)]
                done = run(options + settings + [exe, "1", LABEL], timeout=HUNG)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                text = done.stdout.decode("latin-1")
                parsed = zandrel_output.parse(text)
                self.assertEqual(zandrel_output.check(parsed, LABEL, ticks_per_second=18.2), [])
                for m in parsed["measurements"]:
                    self.assertEqual(m["resolution"], 1.0, m["kernel"])
                # The same program gives the same output to the byte.
                again = run(options + settings + [exe, "1", LABEL], timeout=HUNG)
                self.assertEqual(again.stdout, done.stdout)
                if profile not in _dosbox_runs:
                    print("SKIPPED: %s against DOSBox: DOSBox is not installed (apt-get install dosbox)" % profile)
                    continue
                dosbox = _dosbox_runs[profile].result()
                self.assertEqual(dosbox.returncode, 0, dosbox.stderr)
                self.assertEqual(without_clock(text), without_clock(dosbox.stdout.decode("latin-1")))


class Midnight(support.Scratch):
    def test_a_run_across_midnight_times_as_any_other(self):
        # The f3 unit of tests/f3_midnight.cpp sets the BIOS count 200
        # ticks before midnight.  The model's BIOS wraps the count to 0
        # itself and raises the midnight flag, as a PC's does (the unit's
        # own hook then finds nothing to restart); the program's clock adds
        # the day back, and every figure is as in a run without midnight.
        require_runner()
        if support.SANITIZE:
            self.skipTest("the DOS builds have no sanitizers; they are tested in the default configuration")
        plain = run([os.path.join(support.build("dos-fp87"), "zandrel.exe"), "1", LABEL], timeout=HUNG)
        midnight_f3 = os.path.join(support.ROOT, "tests", "f3_midnight.cpp")
        exe = os.path.join(support.build("dos-fp87", f3=midnight_f3, tag="-midnight"), "zandrel.exe")
        done = run([exe, "1", LABEL], timeout=HUNG)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        text = done.stdout.decode("latin-1")
        self.assertTrue(text.endswith("midnight restarts=0\r\n"), text[-200:])
        parsed = zandrel_output.parse(text[:text.rindex("midnight restarts")])
        self.assertEqual(zandrel_output.check(parsed, LABEL, ticks_per_second=18.2), [])
        # The same kernels, the f3 unit's code aside: the code's addresses
        # and the timer's phase move a figure by a tick or so, a midnight
        # miscounted by a day's 1573040 ticks.
        without = zandrel_output.parse(plain.stdout.decode("latin-1"))
        for m, n in zip(parsed["measurements"], without["measurements"]):
            self.assertAlmostEqual(m["nanosec"] / n["nanosec"], 1.0, delta=0.02, msg=m["kernel"])


class Compare(support.Scratch):
    def test_compare_runs_the_dos_builds_on_the_model_by_default(self):
        # tools/compare's row of dos-fpemu is the figures of the program's
        # own run on the model without the 8087, under a heading that names
        # the machine; --instructions adds the clock cycles an operation
        # takes, which at 8 MHz are the figures' nanoseconds.
        require_runner()
        if support.SANITIZE:
            self.skipTest("the DOS builds have no sanitizers; they are tested in the default configuration")
        exe = os.path.join(support.build("dos-fpemu"), "zandrel.exe")
        env = dict(os.environ)
        env.pop("ZANDREL_STORE", None)
        done = support.run([os.path.join(support.TOOLS, "compare"), "--out", os.path.join(self.dir, "out"),
                            "--runs", "1", "--history", "off", "--instructions", "dos-fpemu"],
                           timeout=HUNG, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        lines = done.stdout.decode().splitlines()
        self.assertIn("On the 8086 PC model's clock, 8086 at 8 MHz with 8087, no wait states "
                      "(DOS builds; dos-fpemu without the 8087):", lines)
        alone = run(["--no-8087", "--set", "NO87=1", exe, "1", "dos-fpemu"], timeout=HUNG)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        row = alone.stdout.decode("latin-1").splitlines()[-1]
        self.assertEqual([l for l in lines if l.startswith(row[:22])][0].rstrip(), row.rstrip())
        clocks_table = lines.index("Quorvane benchmark results, in clock cycles of the 8086 PC model per operation:")
        clocks = [float(v) for v in lines[clocks_table + 4][22:].split()]
        figures = [float(v) for v in row[22:].split()]
        for kernel, c, ns in zip(zandrel_output.KERNELS, clocks, figures):
            self.assertAlmostEqual(c / 8e6 * 1e9 / ns, 1.0, delta=0.05, msg=kernel)


if __name__ == "__main__":
    support.main()
