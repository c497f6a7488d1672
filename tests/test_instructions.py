"""Instruction counts under valgrind: the same in every run, attributed to the
kernel whose code executed them, divided by the operations of the fixed
trials, and refused in one line for programs that cannot be counted."""

import os
import shutil
import subprocess
import sys
import unittest
from unittest import mock

import support
from machinecode import instructions
from running import check
from common import zandrel_output

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "instructions")
# Every measurement runs 1, 10, 100 and 1000 iterations of 1000 operations.
OPERATIONS = 1111 * 1000
INTEGER_KERNELS = ("benchreg", "benchsho", "benchlng")


def fixture(name):
    return os.path.join(FIXTURES, name)


_counts = {}


def counted(profile, f3=None, tag=""):
    """count() of a build, once per build for the whole file."""
    path = support.program(profile, f3, tag)
    if path not in _counts:
        _counts[path] = instructions.count(path)
    return _counts[path]


class UnderValgrind(support.Scratch):
    GROUP = "instructions"

    def setUp(self):
        super().setUp()
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")


class Counts(UnderValgrind):
    # (unoptimised, optimised): 64-bit non-PIE and PIE; 32-bit, where
    # linux-i386-noopt is PIE and linux-i386-opt is not.
    PAIRS = [
        (fixture("native-noopt.profile"), "native"),
        ("linux-i386-noopt", "linux-i386-opt"),
    ]

    def test_two_runs_count_alike(self):
        path = support.program("native")
        self.assertEqual(instructions.count(path), instructions.count(path))

    def test_unoptimised_executes_more_for_every_kernel(self):
        for noopt, opt in self.PAIRS:
            with self.subTest(noopt=noopt):
                slow, fast = counted(noopt), counted(opt)
                for kernel in zandrel_output.KERNELS:
                    self.assertGreater(slow[kernel]["per_op"], fast[kernel]["per_op"], kernel)

    def test_figures_are_instructions_over_the_fixed_trials(self):
        for profile in [p for pair in self.PAIRS for p in pair]:
            counts = counted(profile)
            self.assertEqual(list(counts), list(zandrel_output.KERNELS), profile)
            for kernel, c in counts.items():
                self.assertEqual(c["operations"], OPERATIONS, (profile, kernel))
                self.assertIsInstance(c["instructions"], int)
                self.assertEqual(c["per_op"], c["instructions"] / OPERATIONS, (profile, kernel))

    def test_removed_work_counts_near_zero(self):
        # g++ -O2 removes the integer loops, whose result does not depend on
        # them; at -O0 every loop stays.
        for noopt, opt in self.PAIRS:
            for profile, removed in ((noopt, ()), (opt, INTEGER_KERNELS)):
                for kernel, c in counted(profile).items():
                    self.assertEqual(check.instructions_removed(c["per_op"]), kernel in removed,
                                     (profile, kernel, c["per_op"]))
                    if kernel in removed:
                        self.assertLess(c["per_op"], 0.001, (profile, kernel))

    def test_call_tree_is_counted_in_full(self):
        # Ten more instructions in f3, called 900 times an iteration.
        plain = counted(fixture("native-noopt.profile"))
        nops = counted(fixture("native-noopt.profile"), f3=fixture("ten_nops_f3.cpp"), tag="-ten-nops")
        for kernel in zandrel_output.KERNELS:
            extra = 10 * 900 * 1111 if kernel == "benchfn" else 0
            self.assertEqual(nops[kernel]["instructions"] - plain[kernel]["instructions"], extra, kernel)
        self.assertAlmostEqual(nops["benchfn"]["per_op"] - plain["benchfn"]["per_op"], 9.0, places=9)


class Refusals(UnderValgrind):
    def scratch_file(self, name, data=None, copy=None):
        # A folder for each file: a test makes several of one name.
        folder = os.path.join(self.dir, str(len(os.listdir(self.dir))))
        os.makedirs(folder)
        path = os.path.join(folder, name)
        if copy:
            shutil.copy(copy, path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        os.chmod(path, 0o755)
        return path

    def other_machine(self, machine=8):
        """The native build relabelled as a program of another machine
        (e_machine, the half-word at offset 18: EM_MIPS, for which no
        emulator is known, or EM_AARCH64, whose emulator cannot run x86
        code)."""
        with open(support.program("native"), "rb") as f:
            image = bytearray(f.read())
        image[18:20] = machine.to_bytes(2, "little")
        return self.scratch_file("zandrel", bytes(image))

    def stripped(self):
        path = self.scratch_file("zandrel", copy=support.program(fixture("native-noopt.profile")))
        subprocess.run(["strip", path], check=True)
        return path

    def test_programs_that_cannot_be_counted(self):
        cases = [
            ("missing", lambda: "/nonexistent/zandrel", {}, "No such file"),
            ("DOS program", lambda: self.scratch_file("zandrel.exe", b"MZ" + bytes(510)), {},
             "not a Linux program"),
            ("damaged ELF", lambda: self.scratch_file("zandrel", b"\x7fELF\x02\x01\x01" + bytes(20)), {},
             "damaged ELF"),
            ("no emulator known", self.other_machine, {}, "64-bit EM_MIPS program"),
            ("statically linked", lambda: support.program(fixture("native-static.profile")), {}, "statically linked"),
            ("no clock", lambda: "/bin/true", {}, "does not take clock()"),
            ("valgrind cannot run it", lambda: support.program(os.path.join(support.ROOT, "tests",
                                                                    "native-sanitize.profile")),
             {}, "valgrind cannot run"),
            ("not zandrel's output", lambda: support.program(fixture("native-noopt.profile"),
                                                     f3=fixture("printing_f3.cpp"), tag="-printing"),
             {}, "not a zandrel run"),
            ("stripped", self.stripped, {}, "no function of that name"),
            ("over its time limit", lambda: support.program("native"), {"timeout": 0.01}, "did not finish"),
        ]
        for what, path, options, message in cases:
            with self.subTest(what):
                with self.assertRaises(instructions.InstructionsError) as caught:
                    instructions.count(path(), **options)
                text = str(caught.exception)
                self.assertIn(message, text)
                self.assertNotIn("\n", text)

    def test_valgrind_missing(self):
        # Built before PATH is emptied: tools/build needs it.
        path = support.program("native")
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        with mock.patch.dict(os.environ, {"PATH": empty}):
            with self.assertRaisesRegex(instructions.InstructionsError, "valgrind is not installed"):
                instructions.count(path)


class CommandLine(UnderValgrind):
    TOOL = os.path.join(support.TOOLS, "instructions")

    def test_table_of_one_program(self):
        path = support.program(fixture("native-noopt.profile"))
        done = support.run([self.TOOL, "--label", "g++ -O0", path])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().split("\n")
        self.assertEqual(lines[:4], [instructions.BANNER, "", zandrel_output.HEADER1, zandrel_output.HEADER2])
        self.assertEqual(lines[4:], [instructions.result_row("g++ -O0", counted(fixture("native-noopt.profile"))), ""])

    def test_failure_is_one_line(self):
        done = support.run([self.TOOL, "/bin/true"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertRegex(done.stderr.decode().splitlines()[-1], r"^tools/instructions: .*clock")


class InputsThatCannotBeRead(support.Scratch):
    """tools/instructions on a program it cannot read, or bad usage: one
    line, and no work started (no "counting" line)."""
    GROUP = "instructions"
    TOOL = os.path.join(support.TOOLS, "instructions")

    def test_one_line_each(self):
        loop = os.path.join(self.dir, "loop")
        os.symlink(loop, loop)
        text = os.path.join(self.dir, "text")
        with open(text, "w") as f:
            f.write("not a program\n")
        cases = [
            # (arguments, status, what the line says)
            ([os.path.join(self.dir, "missing")], 1, "No such file"),
            ([loop], 1, "Too many levels of symbolic links"),
            ([self.dir], 1, "Is a directory"),
            ([text], 1, "not a Linux program"),
            ([], 2, "required: program"),
            (["--timeout", "soon", text], 2, "invalid float value"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = support.run([self.TOOL] + args)
                self.assertEqual((done.returncode, done.stdout), (status, b""))
                line, = done.stderr.decode().splitlines()
                self.assertTrue(line.startswith("tools/instructions: "), line)
                self.assertIn(message, line)


class Table(unittest.TestCase):
    def test_rows_in_the_program_layout(self):
        figures = [0.000119, 2.41, 6.0, 10.284219, 1234.5]
        counts = {k: {"per_op": f} for k, f in zip(zandrel_output.KERNELS, figures)}
        self.assertEqual(instructions.table([("native", counts), ("x" * 30, None)]).split("\n"), [
            "Quorvane benchmark results, in instructions per operation:",
            "",
            zandrel_output.HEADER1,
            zandrel_output.HEADER2,
            "                native 0.000119*     2.41         6      10.3  1.23e+03  ",
            "xxxxxxxxxxxxxxxxxxxxxx      n/a       n/a       n/a       n/a       n/a  ",
            "",
            "* work removed: under 0.01 instructions per operation; not the kernel's work,",
            "    the compiler removed it.",
            "",
        ])

    def test_valgrind_and_qemu_side_by_side(self):
        def counts(extra):
            return {k: {"per_op": 2.5 + n, "instructions": 1000 * n + extra.get(k, 0)}
                    for n, k in enumerate(zandrel_output.KERNELS)}

        def fake_count(program, timeout=120, counter=None):
            if counter != "qemu":
                return counts({})
            if program == "no-qemu":
                raise instructions.InstructionsError("qemu-x86_64 is missing (Debian package qemu-user)")
            return counts({"benchfn": 3, "benchdbl": -1})
        with mock.patch.object(instructions, "count", fake_count):
            both = instructions.side_by_side("p", "native", 10).split("\n")
            one = instructions.side_by_side("no-qemu", "native", 10).split("\n")
        self.assertEqual(both[4:], [
            "                native      2.5       3.5       4.5       5.5       6.5  valgrind",
            "                            2.5       3.5       4.5       5.5       6.5  qemu",
            "                           same      same      same        +3        -1  qemu - valgrind, instructions",
            ""])
        self.assertEqual(one[5:], [
            "                            n/a       n/a       n/a       n/a       n/a  qemu",
            "                              -         -         -         -         -  qemu - valgrind, instructions",
            "", "qemu: qemu-x86_64 is missing (Debian package qemu-user)", ""])


if __name__ == "__main__":
    support.main()
