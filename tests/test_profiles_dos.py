"""The two 16-bit DOS profiles, dos-fpemu and dos-fp87: built with Open
Watcom v2, run under DOSBox through tools/dosrun, and checked in their
machine code against the linker's map.

A whole run takes minutes of emulated time (each of the five final trials
spans at least 250 timer ticks, 13.7 s; a whole run about three minutes),
so the long runs all start at once, in parallel, when the module is set up,
and the other tests run meanwhile."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import support
from common import zandrel_output
from running import dos_kernels  # noqa: E402
from machinecode import machine_code_dos  # noqa: E402 (support puts tools/ on the path)

PROFILES = ("dos-fpemu", "dos-fp87")
LABEL = "gcc -O0 x"
DOS_TICKS_PER_SECOND = 18.2
DOSRUN = os.path.join(support.TOOLS, "dosrun")
COUNTING_F3 = os.path.join(support.ROOT, "tests", "f3_counting.cpp")
# An f3 unit whose start-up code takes the run across midnight.
MIDNIGHT_F3 = os.path.join(support.ROOT, "tests", "f3_midnight.cpp")
# The lines these f3 units print after the program's own output.
F3_CALLS = re.compile(rb"f3 calls=(\d+)\r\n\Z")
MIDNIGHT_RESTARTS = re.compile(rb"midnight restarts=(\d+)\r\n\Z")
# The whole runs: (name, profile, f3 source or None, variables for the run).
WHOLE_RUNS = (
    ("dos-fpemu", "dos-fpemu", None, ()),
    ("dos-fp87", "dos-fp87", None, ()),
    ("dos-fpemu NO87", "dos-fpemu", None, ("NO87=1",)),
    ("dos-fp87 counting f3", "dos-fp87", COUNTING_F3, ()),
    ("dos-fp87 across midnight", "dos-fp87", MIDNIGHT_F3, ()),
)
# A build's kernels run apart (tools/build's kernels/KERNEL/zandrel.exe),
# each in a DOSBox of its own, as tools/compare runs them: the whole run
# they stand for.
APART = "dos-fpemu NO87"
# Five times what a whole run takes.
RUN_TIMEOUT = 900

_whole_runs = {}


def setUpModule():
    """Builds what the whole runs run, and starts them in the background
    where DOSBox is installed."""
    if support.SANITIZE:
        raise unittest.SkipTest("the DOS builds have no sanitizers; they are tested in the default configuration")
    exes = {(profile, f3): os.path.join(build(profile, f3), "zandrel.exe")
            for _, profile, f3, _ in WHOLE_RUNS}
    if shutil.which("dosbox") is None:
        return
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(WHOLE_RUNS) + len(zandrel_output.KERNELS) + 1)
    for name, profile, f3, variables in WHOLE_RUNS:
        _whole_runs[name] = pool.submit(dosrun, exes[profile, f3], ["1", LABEL], variables)
        if name == APART:
            for k, program in zip(zandrel_output.KERNELS, dos_kernels.programs(exes[profile, f3])):
                _whole_runs[name, k] = pool.submit(dosrun, program, ["1", LABEL], variables)
    # tools/compare's own run of the build, its kernels apart.
    out = os.path.join(support.SCRATCH, "dos-compare")
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ)
    env.pop("ZANDREL_STORE", None)
    _whole_runs["tools/compare"] = pool.submit(
        support.run, [os.path.join(support.TOOLS, "compare"), "--out", out, "--runs", "1", "--history", "off", "--dos", "dosbox",
                      APART.split()[0]], timeout=RUN_TIMEOUT, env=env, stdin=subprocess.DEVNULL)
    pool.shutdown(wait=False)


def build(profile, f3=None):
    """The build folder of a DOS profile, with another f3 unit if given;
    skips the tests where Open Watcom is missing."""
    tag = "-" + os.path.splitext(os.path.basename(f3))[0] if f3 else ""
    return support.build(profile, f3=f3, tag=tag)


def require_dosbox():
    if shutil.which("dosbox") is None:
        raise unittest.SkipTest("DOSBox is not installed (apt-get install dosbox)")


def dosrun(exe, args, variables=(), timeout=RUN_TIMEOUT):
    command = [DOSRUN, "--timeout", str(timeout)]
    for setting in variables:
        command += ["--set", setting]
    return support.run(command + [exe] + list(args), timeout=timeout + 60)


def whole_run(name):
    """The finished process of one of WHOLE_RUNS."""
    require_dosbox()
    return _whole_runs[name].result()


def programs():
    """{profile: machine_code_dos.Program} of both builds."""
    if not machine_code_dos.have_ndisasm():
        raise unittest.SkipTest("ndisasm is not installed (apt-get install nasm)")
    found = {}
    for profile in PROFILES:
        out = build(profile)
        found[profile] = machine_code_dos.Program(os.path.join(out, "zandrel.exe"),
                                                  os.path.join(out, "zandrel.map"))
    return found


class Build(unittest.TestCase):
    def test_builds_without_warnings_in_the_small_model(self):
        for profile in PROFILES:
            out = build(profile)
            # The program and the kernels alone that tools/compare runs.
            for log in ("build.log", os.path.join("kernels", "build.log")):
                with open(os.path.join(out, log)) as f:
                    self.assertNotRegex(f.read(), r"(?i)warning!|error!", (profile, log))
        for profile, program in programs().items():
            self.assertIn("creating a DOS executable", program.map_text, profile)
            self.assertIn("_small_code_", program.functions, profile)
            # small-model C, C++ and maths libraries; the emulator or its stub
            libraries = sorted(os.path.basename(path) for path in program.libraries())
            emulator = "emu87.lib" if profile == "dos-fpemu" else "noemu87.lib"
            self.assertEqual(libraries, sorted(["clibs.lib", "plibs.lib", "math87s.lib", emulator]), profile)

    def test_watcom_set_is_the_only_place_looked_at(self):
        os.makedirs(support.SCRATCH, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=support.SCRATCH) as empty:
            out = os.path.join(empty, "out")
            done = support.run([os.path.join(support.TOOLS, "build"), "--out", out, "dos-fp87"],
                               env=dict(os.environ, WATCOM=empty))
            self.assertEqual(done.returncode, 77, done.stderr)
            self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)
            self.assertIn(b"Open Watcom v2 not found", done.stderr)
            self.assertFalse(os.path.exists(out))


class Runs(unittest.TestCase):
    def test_usage_error(self):
        require_dosbox()
        for profile in PROFILES:
            exe = os.path.join(build(profile), "zandrel.exe")
            for args in ([], ["1"], [""]):
                done = dosrun(exe, args, timeout=120)
                self.assertEqual(done.returncode, 2, (profile, args, done.stderr))
                self.assertEqual(done.stdout, b"", (profile, args))

    def checked(self, name, output):
        """Checks one whole run's output as the Linux end-to-end test does,
        with the DOS clock's rate; returns the parsed run."""
        self.assertTrue(output.endswith(b"\r\n"), name)
        self.assertEqual(output.count(b"\n"), output.count(b"\r\n"), name + ": a line ends without CR")
        self.assertEqual(output.count(b"\r"), output.count(b"\r\n"), name + ": a CR stands alone")
        run = zandrel_output.parse(output.decode("latin-1"))
        self.assertEqual(zandrel_output.check(run, LABEL, ticks_per_second=DOS_TICKS_PER_SECOND), [], name)
        self.assertFalse(run["warning"], name)
        previous_after = 0.0
        for m in run["measurements"]:
            # The clock counts whole timer ticks from 0 at the start, one at
            # a time, and never goes back from one measurement to the next.
            self.assertEqual(m["resolution"], 1.0, (name, m["kernel"]))
            for key in ("before", "after"):
                self.assertEqual(m[key], int(m[key]), (name, m["kernel"], key))
            self.assertGreaterEqual(m["before"], previous_after, (name, m["kernel"]))
            previous_after = m["after"]
        # Relative to the start: the first final trial begins after the
        # shorter trials before it, far sooner than its own length, which an
        # absolute count of the day's ticks would not show.
        first = run["measurements"][0]
        self.assertLess(first["before"], first["diff"], name)
        return run

    def checked_with_last_line(self, name, last_line):
        """Checks a whole run whose f3 unit prints one more line at the end;
        returns the parsed run and the number that line gives."""
        done = whole_run(name)
        self.assertEqual(done.returncode, 0, (name, done.stderr))
        found = last_line.search(done.stdout)
        self.assertIsNotNone(found, (name, done.stdout[-200:]))
        return self.checked(name, done.stdout[:found.start()]), int(found.group(1))

    def test_whole_runs(self):
        for name in ("dos-fpemu", "dos-fp87", "dos-fpemu NO87"):
            done = whole_run(name)
            self.assertEqual(done.returncode, 0, (name, done.stderr))
            self.checked(name, done.stdout)

    def test_kernels_apart_give_the_whole_runs_figures(self):
        # The emulated clock counts emulated instructions: each kernel in a
        # program of its own times as it does in the whole program.  Only
        # the clock readings differ, ticks since each program started.
        done = whole_run(APART)
        apart = [whole_run((APART, k)) for k in zandrel_output.KERNELS]
        for piece in apart:
            self.assertEqual((piece.returncode, piece.stderr), (0, b""))
        together = dos_kernels.whole([p.stdout.decode("latin-1") for p in apart], LABEL)
        self.assertEqual(together.encode("latin-1").count(b"\r\n"), together.count("\n"))
        one, joined = (zandrel_output.parse(text) for text in (done.stdout.decode("latin-1"), together))
        self.assertEqual(zandrel_output.check(joined, LABEL, ticks_per_second=DOS_TICKS_PER_SECOND), [])
        self.assertEqual(joined["row"], one["row"])
        for m, n in zip(joined["measurements"], one["measurements"]):
            for key in ("before", "after"):
                m.pop(key), n.pop(key)
            self.assertEqual(m, n)
        # tools/compare runs the build so, and its row has the same figures.
        compared = whole_run("tools/compare")
        self.assertEqual(compared.returncode, 0, compared.stderr[-2000:])
        field = zandrel_output.label_field(APART.split()[0])
        row = next(line for line in compared.stdout.decode().splitlines() if line.startswith(field))
        self.assertEqual(row[len(field):].rstrip(), one["row"][len(field):].rstrip())

    def test_run_across_midnight(self):
        _, restarts = self.checked_with_last_line("dos-fp87 across midnight", MIDNIGHT_RESTARTS)
        self.assertEqual(restarts, 1)

    def test_f3_calls_counted_at_run_time(self):
        run, calls = self.checked_with_last_line("dos-fp87 counting f3", F3_CALLS)
        benchfn = run["measurements"][zandrel_output.KERNELS.index("benchfn")]
        self.assertEqual(calls, 900 * sum(count for count, _ in benchfn["trials"]))


class MachineCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = programs()

    def test_16_bit_code_for_the_8086(self):
        bench_functions = ("tabulate", "benchreg", "benchsho", "benchlng", "f0", "f1", "f2",
                           "benchfn", "benchdbl", "main_", "f3")
        for profile, program in self.programs.items():
            for name in bench_functions:
                not_8086 = [i.text for i in program.without_emulator(name)[0] if not i.is_8086()]
                self.assertEqual(not_8086, [], (profile, name))
            # A long is two words: the loop counter steps with add and adc.
            texts = [i.text for i in program.disassemble("benchfn")]
            step = [k for k, t in enumerate(texts) if re.match(r"add word \[bp-0x\w+\],byte \+0x1\Z", t)]
            self.assertEqual(len(step), 1, (profile, texts))
            self.assertRegex(texts[step[0] + 1], r"adc word \[bp-0x\w+\],byte \+0x0\Z", profile)

    def test_coprocessor_instructions_in_benchdbl_of_dos_fp87(self):
        program = self.programs["dos-fp87"]
        code = program.disassemble("benchdbl")
        self.assertGreater(sum(i.is_x87() for i in code), 20)
        # each after a wait (9B), as the 8087 needs
        self.assertEqual([i.text for i in code if i.is_x87() and not i.code.startswith("9B")], [])
        self.assertEqual([i.text for i in code if i.emulator_interrupt() is not None], [])
        # The compiler's fix-ups are there, but add nothing to the code.
        self.assertEqual([program.fixup_value(s) for s in ("FIDRQQ", "FIWRQQ")], [0, 0])

    def test_emulator_interrupts_in_benchdbl_of_dos_fpemu(self):
        emulated, coprocessor = self.programs["dos-fpemu"], self.programs["dos-fp87"]
        # The linker's fix-ups turn the coprocessor instructions into
        # emulator interrupts: 9B D8 + FIDRQQ = CD 34, 90 9B + FIWRQQ = CD 3D.
        # (words in little-endian order, sums modulo 2^16)
        self.assertEqual([emulated.fixup_value(s) for s in ("FIDRQQ", "FIWRQQ")],
                         [(0x34CD - 0xD89B) & 0xFFFF, (0x3DCD - 0x9B90) & 0xFFFF])
        # With each emulator interrupt turned back into the instruction it
        # stands for, the code is fp87's; and each of its coprocessor
        # instructions was such an interrupt, none a real one.
        restored, interrupts = emulated.without_emulator("benchdbl")
        x87 = [i.operation() for i in restored if i.is_x87()]
        self.assertEqual(x87, [i.operation() for i in coprocessor.disassemble("benchdbl") if i.is_x87()])
        self.assertEqual(len([n for n in interrupts if n < 0x3C]), len(x87))

    def test_900_real_calls_of_f3_per_iteration(self):
        for profile, program in self.programs.items():
            calls = {}
            for caller in ("f0", "f1", "f2", "benchfn"):
                code = program.disassemble(caller)
                targets = [i.call_target() for i in code]
                for callee in ("f0", "f1", "f2", "f3"):
                    address = program.address(callee)
                    calls[caller, callee] = targets.count(address)
                    # no call made as a jump
                    self.assertFalse([i.text for i in code if i.text.startswith("jmp") and
                                      i.text.endswith(hex(address))], (profile, caller, callee))
            self.assertEqual({k: v for k, v in calls.items() if v}, {
                ("benchfn", "f0"): 1, ("f0", "f1"): 9, ("f1", "f2"): 10, ("f2", "f3"): 10,
            }, profile)

    def test_benchreg_translated_as_benchsho(self):
        # At -od the compiler puts no variable in a register, register ones
        # included: a, b and j of benchreg live in the stack frame at the
        # same places as benchsho's, and the two kernels are the same code
        # but for the addresses of code, strings and the array m.
        def shape(program, name):
            return [re.sub(r"0x[0-9a-f]{3,}", "ADDRESS", i.text) for i in program.disassemble(name)]

        for profile, program in self.programs.items():
            self.assertEqual(shape(program, "benchreg"), shape(program, "benchsho"), profile)


if __name__ == "__main__":
    support.main()
