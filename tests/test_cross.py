"""Builds for other machines (aarch64, armhf, riscv64) with Debian's cross
compilers, run under qemu-user: every output line checked, a miscompile
flagged, instructions counted the same in every invocation (and an x86-64
build's count under qemu equal to valgrind's), listings in the target's
instructions, and the emulated rows kept out of every verdict against a
native build.  Skipped, with the reason, where a cross compiler or qemu is
missing."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import sys
import unittest
from unittest import mock

import support
from running import check  # noqa: E402 (support puts tools/ on the path)
from machinecode import instructions  # noqa: E402
from machinecode import listings  # noqa: E402
from common import records  # noqa: E402
from storage import judging  # noqa: E402
from running import runs  # noqa: E402
from common import targets  # noqa: E402
from common import zandrel_output  # noqa: E402

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures")
COMPARE = os.path.join(support.TOOLS, "compare")
# (profile, target, ELF machine, an instruction of the timed loop of
# benchdbl in the target's own mnemonics, the call of benchfn's tree).
PROFILES = [
    ("linux-aarch64-opt", "aarch64", "EM_AARCH64", r"\bfadd +d\d", r"\bbl +\w+ <f3\(\)>"),
    ("linux-aarch64-opt-clang", "aarch64", "EM_AARCH64", r"\bfadd +d\d", r"\bbl +\w+ <f[0-3]\(\)>"),
    ("linux-armhf-opt", "armhf", "EM_ARM", r"\bvadd\.f64 ", r"\bbl +\w+ <f3\(\)>"),
    ("linux-armhf-opt-clang", "armhf", "EM_ARM", r"\bvadd\.f64 ", r"\bbl +\w+ <f[0-3]\(\)>"),
    ("linux-riscv64-opt", "riscv64", "EM_RISCV", r"\bfadd\.d ", r"\bjal +\w+ <f3\(\)>"),
    ("linux-riscv64-opt-clang", "riscv64", "EM_RISCV", r"\bfadd\.d ", r"\bjalr .*<f[0-3]\(\)>"),
]
TARGETS = {t["name"]: t for t in targets.TARGETS}


def cross_program(profile):
    """The program of a cross profile, built once; skips the test where its
    compiler or its emulator is missing."""
    program = support.program(profile)
    name = [p for p in PROFILES if p[0] == profile][0][1]
    missing = targets.emulator_missing(TARGETS[name])
    if missing:
        raise unittest.SkipTest(missing)
    return program


def each_profile(test, check_one):
    """Calls check_one(program, target name, ELF machine, loop pattern,
    call pattern) for every cross profile, each in a subtest of its own,
    skipped with the reason where it cannot be built or run here."""
    for profile, *rest in PROFILES:
        with test.subTest(profile):
            try:
                program = cross_program(profile)
            except unittest.SkipTest as e:
                test.skipTest(str(e))
            check_one(program, *rest)


def run_emulated(program, name, label="cross"):
    argv = targets.command(TARGETS[name], program, ["1", label])
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)


class Runs(unittest.TestCase):
    def test_each_profile_runs_correctly_under_its_emulator(self):
        from elftools.elf.elffile import ELFFile
        def check_one(program, name, machine, *_):
            with open(program, "rb") as f:
                self.assertEqual(ELFFile(f)["e_machine"], machine)
            done = run_emulated(program, name)
            result = check.judge_output(done.stdout.decode("latin-1"), done.stderr.decode("latin-1"),
                                 done.returncode, False, "cross", 1e6, 300)
            self.assertEqual((result["status"], result["problems"]), ("ok", []))
            self.assertEqual(sorted(result["figures"]), sorted(zandrel_output.KERNELS))
        each_profile(self, check_one)

    def test_a_kernel_that_prints_a_wrong_result_is_flagged(self):
        # f3 sets dummy, which benchfn prints and must be 0: the program of
        # a compiler that miscompiled the call kernel.
        program = support.program(self.wrong_description())
        done = run_emulated(program, "aarch64")
        result = check.judge_output(done.stdout.decode("latin-1"), "", done.returncode, False, "cross", 1e6, 300)
        self.assertEqual(result["status"], "miscompiled")
        self.assertEqual(result["wrong"], ["benchfn"])
        self.assertTrue(any("dummy" in p for p in result["problems"]), result["problems"])

    def wrong_description(self):
        cross_program("linux-aarch64-opt")
        os.makedirs(support.SCRATCH, exist_ok=True)
        path = os.path.join(support.SCRATCH, "aarch64-wrong.profile")
        with open(path, "w") as f:
            f.write("toolchain gnu\ncompiler aarch64-linux-gnu-g++\nflags -std=c++98 -O2\n"
                    "f3-flags -include %s\n" % os.path.join(FIXTURES, "cross", "dummy_set.h"))
        return path

    def test_commands(self):
        t = TARGETS["armhf"]
        self.assertEqual(targets.command(t, "/p/zandrel", ["1", "id"]),
                         ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "/p/zandrel", "1", "id"])
        build = records.Build(name="x", label="x", runs_on="qemu", target="aarch64-unknown-linux-gnu")
        self.assertEqual(runs.command(build, "/p/zandrel"),
                         ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu", "/p/zandrel", "1", "x"])

    def test_targets_by_triple(self):
        cases = [
            ("aarch64-linux-gnu", "aarch64", True),
            ("aarch64-unknown-linux-gnu", "aarch64", True),       # clang's spelling
            ("arm-linux-gnueabihf", "armhf", True),
            ("arm-linux-gnueabi", None, True),                    # soft float: no emulator known here
            ("riscv64-unknown-linux-gnu", "riscv64", True),
            ("x86_64-linux-gnu", None, False),
            ("x86_64-pc-linux-gnu", None, False),
            ("i686-linux-gnu", "i386", False),                   # on a kernel that runs i386 programs
            ("i386-pc-linux-gnu", "i386", False),
            ("", None, False),
            (None, None, False),
        ]
        for triple, name, foreign in cases:
            with self.subTest(triple), mock.patch.dict(targets.probed, {"i386": targets.RUNS}), \
                    mock.patch.object(targets, "forced", set()):
                found = targets.emulated(triple)
                self.assertEqual(found["name"] if found else None, name)
                self.assertEqual(targets.foreign(triple), foreign)

    def test_a_missing_emulator_is_named(self):
        absent = dict(TARGETS["riscv64"], qemu="qemu-riscv64-not-here")
        self.assertEqual(targets.emulator_missing(absent),
                         "qemu-riscv64-not-here is missing (Debian package qemu-user)")
        self.assertEqual(targets.emulator_missing(None), "no emulator is known for its target")


class Counts(unittest.TestCase):
    def test_counts_are_the_same_in_every_invocation(self):
        def check_one(program, *_):
            first = instructions.count(program)
            self.assertEqual(instructions.count(program), first)
            self.assertEqual(list(first), list(zandrel_output.KERNELS))
            for kernel, c in first.items():
                self.assertEqual(c["operations"], 1111 * 1000, kernel)
            # At -O2 the integer loops are gone; the call tree's 1000
            # calls an iteration are all made.
            self.assertGreater(first["benchfn"]["per_op"], 1.0)
            self.assertLess(first["benchreg"]["per_op"], 0.001)
        each_profile(self, check_one)

    def test_x86_counts_under_qemu_equal_valgrinds(self):
        if shutil.which("valgrind") is None or shutil.which("qemu-x86_64") is None:
            self.skipTest("valgrind or qemu-x86_64 is missing")
        for profile in ("native", os.path.join(FIXTURES, "instructions", "native-noopt.profile")):
            with self.subTest(profile):
                program = support.program(profile)
                self.assertEqual(instructions.count(program, counter="qemu"), instructions.count(program))

    def test_i386_position_independent_code_under_qemu(self):
        # 32-bit position-independent code reads its own address with
        # "call NEXT; NEXT: pop %ebx", which valgrind takes for one
        # instruction and qemu (and the processor) executes as two: clang
        # -O0 does so once in every function that calls another, so the
        # counts differ by one for each such call - two for each kernel call
        # (the kernel and itercount) and, in benchfn, 100 an iteration more
        # (f0 once, f1 nine times, f2 ninety times).
        if shutil.which("valgrind") is None or shutil.which("qemu-i386") is None:
            self.skipTest("valgrind or qemu-i386 is missing")
        if not targets.runs_here("i386"):
            # valgrind runs a program only where the kernel would.
            self.skipTest("valgrind runs no i386 program here (it runs only what the kernel does): %s"
                          % targets.emulation_line())
        program = support.program("linux-i386-noopt")
        under_qemu, under_valgrind = instructions.count(program, counter="qemu"), instructions.count(program)
        calls = {k: 4 * 2 + (1111 * 100 if k == "benchfn" else 0) for k in zandrel_output.KERNELS}
        self.assertEqual({k: under_qemu[k]["instructions"] - under_valgrind[k]["instructions"]
                          for k in zandrel_output.KERNELS}, calls)

    def test_call_tree_is_counted_in_full_under_qemu(self):
        # Ten more instructions in f3, called 900 times an iteration: the
        # block counting sees each of them.
        cross_program("linux-aarch64-opt")
        plain = instructions.count(support.program(self.noopt()))
        nops = instructions.count(support.program(self.noopt(), f3=os.path.join(
            FIXTURES, "instructions", "ten_nops_f3.cpp"), tag="-ten-nops"))
        for kernel in zandrel_output.KERNELS:
            extra = 10 * 900 * 1111 if kernel == "benchfn" else 0
            self.assertEqual(nops[kernel]["instructions"] - plain[kernel]["instructions"], extra, kernel)

    def noopt(self):
        os.makedirs(support.SCRATCH, exist_ok=True)
        path = os.path.join(support.SCRATCH, "aarch64-noopt.profile")
        with open(path, "w") as f:
            f.write("toolchain gnu\ncompiler aarch64-linux-gnu-g++\nflags -std=c++98 -O0\n")
        return path

    def test_an_x86_program_labelled_aarch64_fails_in_one_line(self):
        cross_program("linux-aarch64-opt")
        with open(support.program("native"), "rb") as f:
            image = bytearray(f.read())
        image[18:20] = (183).to_bytes(2, "little")
        path = os.path.join(support.SCRATCH, "relabelled", "zandrel")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(image)
        os.chmod(path, 0o755)
        with self.assertRaises(instructions.InstructionsError) as caught:
            instructions.count(path)
        self.assertIn("qemu-aarch64 cannot run", str(caught.exception))
        self.assertNotIn("\n", str(caught.exception))


class Listings(unittest.TestCase):
    def test_listings_are_in_the_targets_instructions(self):
        def check_one(program, _name, _machine, loop, call):
            found = listings.listings(program, "qemu")
            self.assertRegex(found["benchdbl"]["loop"], loop)
            tree = found["benchfn"]["function"] + "".join(
                t for t in found["benchfn"]["calls"].values() if t)
            self.assertRegex(tree, call)
            # No x86 register anywhere.
            self.assertNotRegex(found["benchdbl"]["function"], r"%[re]?[abcd]x|%xmm")
        each_profile(self, check_one)


    def test_a_cross_program_needs_its_own_objdump_alone(self):
        # With only the cross toolchain's objdump on PATH the listing is
        # read; with only the host's, the missing one is named.
        program = cross_program("linux-aarch64-opt")
        tool = TARGETS["aarch64"]["objdump"]
        for present, error in [(tool, None), ("objdump", tool + " is missing")]:
            with self.subTest(present=present), tempfile.TemporaryDirectory(dir=support.SCRATCH) as bin_dir:
                found = shutil.which(present)
                if not found:
                    self.skipTest("%s is not installed" % present)
                os.symlink(found, os.path.join(bin_dir, present))
                with mock.patch.dict(os.environ, {"PATH": bin_dir}):
                    if error is None:
                        self.assertRegex(listings.listings(program, "qemu")["benchdbl"]["loop"], r"\bfadd +d\d")
                    else:
                        with self.assertRaises(listings.ListingError) as caught:
                            listings.listings(program, "qemu")
                        self.assertIn(error, str(caught.exception))


class Comparison(unittest.TestCase):
    """tools/compare on a cross profile, an ad-hoc cross build and the
    native one."""

    @classmethod
    def setUpClass(cls):
        cross_program("linux-aarch64-opt")
        cls.dir = support.scratch_folder("compare")
        cls.json = os.path.join(cls.dir, "r.json")
        cls.done = subprocess.run(
            [COMPARE, "--out", os.path.join(cls.dir, "out"), "--runs", "2", "--no-layouts", "--gap", "0",
             "--instructions", "--baseline", "native", "--json", cls.json,
             "linux-aarch64-opt", "aarch64-linux-gnu-g++ -O1", "native"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
        cls.results = None
        if os.path.exists(cls.json):
            with open(cls.json) as f:
                cls.results = json.load(f)

    def builds(self):
        return {b["name"]: b for b in self.results["builds"]}

    def test_cross_builds_run_under_qemu_and_are_counted(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        found = self.builds()
        for name in ("linux-aarch64-opt", "aarch64-linux-gnu-g++ -O1"):
            b = found[name]
            self.assertEqual((b["runs_on"], b["target"], b["status"]), ("qemu", "aarch64-linux-gnu", "ok"), name)
            self.assertEqual([r["status"] for r in b["runs"]], ["ok", "ok"], name)
            self.assertEqual(len(b["layouts"]), 1, name)
            self.assertEqual(list(b["instructions"]), list(zandrel_output.KERNELS), name)
            self.assertIsNotNone(b["facts"]["sizes"]["benchfn"], name)
            self.assertRegex(b["listings"]["benchdbl"]["loop"], r"\bfadd +d\d")
        self.assertEqual(found["native"]["runs_on"], "linux")

    def test_no_verdict_against_the_native_build(self):
        # The builds for aarch64 are set against their own group's
        # baseline (its g++ profile), never against the native build.
        lines = self.done.stdout.splitlines()
        notes = " ".join(self.done.stdout.split())
        self.assertIn("over those of its group's baseline (native; linux-aarch64-opt under qemu-aarch64), from "
                      "runs taken in the same rounds:", notes)
        self.assertFalse([l for l in lines if l.endswith("/ native")], self.done.stdout)
        rows = [l for l in lines if l.endswith("/ linux-aarch64-opt")]
        self.assertEqual(len(rows), 1, self.done.stdout)
        self.assertNotIn("emulated", rows[0])
        self.assertIn("Emulated under qemu-user (programs for other machines): linux-aarch64-opt, "
                      "aarch64-linux-gnu-g++ -O1.", notes)
        self.assertIn("not of the target", notes)


class Clocks(unittest.TestCase):
    def test_only_builds_timed_by_the_same_clock_get_a_ratio(self):
        # A run of three rounds of figures 1.0 in every kernel, of a build
        # that ran where runs_on and target say.
        def build(runs_on, target=None):
            figures = dict.fromkeys(zandrel_output.KERNELS, 1.0)
            record = [{"index": i, "layout": None, "started": i, "status": "ok", "figures": figures,
                       "removed": dict.fromkeys(zandrel_output.KERNELS, False)} for i in (1, 2, 3)]
            kernels = {k: {"wrong": False, "removed": False, "figure": 1.0} for k in zandrel_output.KERNELS}
            return records.Build.from_saved({"runs_on": runs_on, "target": target, "runs": record, "kernels": kernels})
        native, dos = build("linux", "x86_64-linux-gnu"), build("dosbox")
        arm, arm2, riscv = build("qemu", "aarch64-linux-gnu"), build("qemu", "aarch64-linux-gnu"), \
            build("qemu", "riscv64-linux-gnu")
        # clang++ --target=aarch64-linux-gnu names the vendor: the same emulator.
        clang_arm = build("qemu", "aarch64-unknown-linux-gnu")
        for old, new, emulated in [(native, dos, True), (dos, native, True), (native, arm, True),
                                   (arm, riscv, True), (dos, arm, True), (dos, build("dosbox"), False),
                                   (arm, arm2, False), (arm, clang_arm, False), (clang_arm, riscv, True),
                                   (native, build("linux"), False)]:
            why = judging.judge_pair(old, new, "benchdbl", paired=True).why
            self.assertEqual(why == "emulated", emulated, (old.runs_on, new.runs_on, why))


if __name__ == "__main__":
    support.main()
