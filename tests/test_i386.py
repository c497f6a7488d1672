"""i386 programs on a kernel that may not run them: the probe that tells
which x86 programs this kernel runs, how each answer (runs, refuses, and
the emulator missing as well) decides how an i386 build runs, and one real
comparison of the i386 profiles under qemu-i386, forced by --emulate i386
as a kernel that refuses them forces it."""

import json
import os
import platform
import subprocess
import unittest
from unittest import mock

import support
from choosing import builds  # noqa: E402 (support puts tools/ on the path)
from common import records  # noqa: E402
from common import targets  # noqa: E402
from running import runs  # noqa: E402
from common import zandrel_output  # noqa: E402

COMPARE = os.path.join(support.TOOLS, "compare")
QEMU_MISSING = "qemu-i386 is missing (Debian package qemu-user)"


class Probe(unittest.TestCase):
    def test_the_kernels_answers(self):
        i386 = targets.probe_program("i386")
        other = bytearray(i386)
        other[18:20] = (40).to_bytes(2, "little")       # the same program, labelled ARM
        cases = [
            # (what the probe executes, the answer), whatever this kernel is
            (bytes(other), targets.REFUSED),             # a format it cannot execute: ENOEXEC
            (b"\x7fELF" + bytes(60), targets.REFUSED),   # no program at all
            (b"#!/bin/sh\nexit 3\n", targets.REFUSED),   # it runs, but not as the probe would
        ]
        if platform.machine() == "x86_64":
            cases.append((targets.probe_program("x86-64"), targets.RUNS))
        for program, answer in cases:
            with self.subTest(program=program[:20]):
                self.assertEqual(targets.run_probe(program), answer)

    def test_the_answer_is_kept_for_the_process(self):
        with mock.patch.dict(targets.probed, clear=True), mock.patch.object(targets, "forced", set()), \
                mock.patch.object(targets, "run_probe", return_value=targets.REFUSED) as probe:
            self.assertFalse(targets.runs_here("i386"))
            self.assertFalse(targets.runs_here("i386"))
            self.assertEqual(probe.call_count, 1)

    def test_program_kinds(self):
        folder = support.scratch_folder("i386-kinds")
        cases = [(targets.probe_program("i386"), "i386"), (targets.probe_program("x86-64"), "x86-64"),
                 (b"\x7fELF\x01\x01\x01" + bytes(11) + (40).to_bytes(2, "little"), None), (b"MZ", None)]
        for n, (data, kind) in enumerate(cases):
            path = os.path.join(folder, "p%d" % n)
            with open(path, "wb") as f:
                f.write(data)
            self.assertEqual(targets.program_kind(path), kind, data[:20])
        self.assertIsNone(targets.program_kind(os.path.join(folder, "missing")))


class HowAnI386BuildRuns(support.Scratch):
    """builds.emulate and runs.command for each answer of the probe."""

    def i386_build(self, target="i686-linux-gnu"):
        path = os.path.join(self.dir, "zandrel")
        with open(path, "wb") as f:
            f.write(targets.probe_program("i386"))
        layouts = [{"index": i, "program": path} for i in range(8)]
        return records.Build(name="linux-i386-opt", label="linux-i386-opt", runs_on="linux", target=target,
                             program=path, layouts=layouts, status="ok")

    def test_each_answer(self):
        cases = [
            # (probe's answer, --emulate, emulator missing,
            #  runs_on, layouts, status, reason, the start line)
            (targets.RUNS, False, False, "linux", 8, "ok", None, None),
            (targets.RUNS, False, True, "linux", 8, "ok", None, None),
            (targets.RUNS, True, False, "qemu", 1, "ok", None, targets.I386_FORCED),
            ("unknown: no folder for the probe", False, False, "linux", 8, "ok", None, None),
            (targets.REFUSED, False, False, "qemu", 1, "ok", None, targets.I386_REFUSED),
            (targets.REFUSED, False, True, "qemu", 1, "cannot be run here",
             "i686-linux-gnu program: " + QEMU_MISSING, targets.I386_REFUSED),
        ]
        for answer, forced, missing, runs_on, count, status, reason, line in cases:
            with self.subTest(answer=answer, forced=forced, missing=missing):
                which = (lambda name: None if name == "qemu-i386" else "/usr/bin/" + name) if missing \
                    else (lambda name: "/usr/bin/" + name)
                with mock.patch.dict(targets.probed, {"i386": answer, "x86-64": targets.RUNS}, clear=True), \
                        mock.patch.object(targets, "forced", {"i386"} if forced else set()), \
                        mock.patch.object(targets.shutil, "which", which), \
                        mock.patch.object(targets.os.path, "isdir", lambda path: True):
                    runs.program_path.cache_clear()
                    b = self.i386_build()
                    builds.emulate(b)
                    self.assertEqual((b.runs_on, len(b.layouts), b.status, b.reason),
                                     (runs_on, count, status, reason))
                    self.assertEqual(targets.emulation_line(), line)
                    if status == "ok":
                        argv = runs.command(b, b.program)
                        expected = [b.program, "1", b.label]
                        if runs_on == "qemu":
                            expected = ["/usr/bin/qemu-i386", "-L", "/usr/i686-linux-gnu"] + expected
                        self.assertEqual(argv, expected)
                        self.assertEqual(targets.run_command(b.program, ["1"])[0],
                                         "qemu-i386" if runs_on == "qemu" else b.program)

    def test_only_i386_builds_join_the_linux_rounds(self):
        # Another machine's build runs under its qemu after the rounds, as
        # before; an i386 one under qemu-i386 in them.
        cases = [("linux", "x86_64-linux-gnu", True), ("qemu", "i686-linux-gnu", True),
                 ("qemu", "aarch64-linux-gnu", False), ("dosbox", None, False), ("pc8086", None, False)]
        for runs_on, target, rounds in cases:
            with self.subTest(runs_on=runs_on, target=target):
                b = records.Build(name="b", label="b", runs_on=runs_on, target=target)
                self.assertEqual(runs.in_rounds(b), rounds)

    def test_an_i386_program_whatever_its_compiler_said(self):
        # g++ -m32 prints x86_64-linux-gnu for -dumpmachine; its program is
        # still an i386 one, timed on qemu-i386's clock.
        with mock.patch.dict(targets.probed, {"i386": targets.REFUSED}, clear=True):
            b = self.i386_build(target="x86_64-linux-gnu")
            builds.emulate(b)
            self.assertEqual((b.runs_on, b.target), ("qemu", "i686-linux-gnu"))

    def test_the_environment_names_kinds(self):
        cases = [("i386", {"i386"}, None), ("", set(), None), (" i386 ,", {"i386"}, None),
                 ("x86", set(), "ZANDREL_EMULATE=x86: 'x86' is not a kind of program this tool emulates (i386)")]
        for value, kinds, problem in cases:
            with self.subTest(value=value), mock.patch.dict(os.environ, {targets.ENVIRONMENT: value}):
                self.assertEqual(targets.environment_kinds(), kinds)
                self.assertEqual(targets.environment_problem(), problem)


@unittest.skipIf(support.SANITIZE, "the i386 profiles are built without sanitizers; "
                 "the default configuration runs them")
class UnderQemu(unittest.TestCase):
    """tools/compare --emulate i386 on two i386 profiles and native."""

    @classmethod
    def setUpClass(cls):
        missing = targets.emulator_missing(targets.I386)
        if missing:
            raise unittest.SkipTest(missing)
        cls.dir = support.scratch_folder("i386-under-qemu")
        cls.json = os.path.join(cls.dir, "r.json")
        # --emulate alone, whatever this test's own environment asks.
        env = {k: v for k, v in os.environ.items() if k != targets.ENVIRONMENT}
        cls.done = subprocess.run(
            [COMPARE, "--emulate", "i386", "--out", os.path.join(cls.dir, "out"), "--runs", "3", "--gap", "0",
             "--layouts", "2", "--baseline", "linux-i386-opt", "--json", cls.json,
             "linux-i386-noopt", "linux-i386-opt", "native"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900, env=env)
        if cls.done.returncode == 0 and "cannot be built here" in cls.done.stdout:
            raise unittest.SkipTest("the i386 toolchain is missing")

    def test_the_i386_builds_in_a_group_of_their_own(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        with open(self.json) as f:
            found = {b["name"]: b for b in json.load(f)["builds"]}
        for name in ("linux-i386-noopt", "linux-i386-opt"):
            b = found[name]
            self.assertEqual((b["runs_on"], b["status"]), ("qemu", "ok"), name)
            self.assertIs(targets.emulated(b["target"]), targets.I386, b["target"])
            self.assertEqual([r["status"] for r in b["runs"]], ["ok"] * 3, name)
            self.assertEqual(len(b["layouts"]), 1, name)
        self.assertEqual((found["native"]["runs_on"], len(found["native"]["layouts"])), ("linux", 2))
        lines = self.done.stdout.splitlines()
        caption = "Under qemu-i386, on the emulator's clock (builds for i386):"
        at = lines.index(caption)
        self.assertTrue(lines[at - 1].startswith(zandrel_output.label_field("native")), lines[at - 1])
        noopt = lines[at + 1].split()
        self.assertEqual(noopt[0], "linux-i386-noopt")
        self.assertTrue(all(f != "n/a" for f in noopt[1:6]), noopt)

    def test_ratios_among_themselves_never_against_native(self):
        joined = self.done.stdout.replace("\n    ", " ")
        self.assertIn("Each build's figures over those of linux-i386-opt under qemu-i386, from runs taken in "
                      "the same rounds:", joined)
        lines = self.done.stdout.splitlines()
        rows = {l.split()[0]: columns(l) for l in lines if l.endswith("/ linux-i386-opt")}
        # native is alone in its group: no ratio, and none to an i386 build.
        self.assertEqual(sorted(rows), ["linux-i386-noopt"])
        # The call tree's ratio of noopt to opt, with an interval and a verdict.
        self.assertRegex(rows["linux-i386-noopt"][3], r"^[0-9.]+!?$")

    def test_said_once_at_the_start_and_in_the_notes(self):
        self.assertEqual(self.done.stderr.count(targets.I386_FORCED), 1, self.done.stderr)
        # At the start: before the invocation's folder is named.
        first = [l for l in self.done.stderr.splitlines() if targets.I386_FORCED in l or "working in" in l]
        self.assertIn(targets.I386_FORCED, first[0])
        self.assertIn(targets.I386_FORCED, " ".join(self.done.stdout.split()))


def columns(line):
    """The five kernels' cells of a table's row."""
    width = len(zandrel_output.label_field(""))
    return [line[width + 10 * i:width + 10 * (i + 1)].strip() for i in range(5)]


if __name__ == "__main__":
    support.main()
