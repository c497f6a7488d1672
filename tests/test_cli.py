"""The real program, run as a process: command line, exit status, standard
error, and the whole standard output checked for structure."""

import os
import subprocess
import unittest

import support
from common import zandrel_output

USAGE = b"usage: zandrel 1 'compiler-id'\n"


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zandrel = support.program()

    def zandrel_run(self, *args, **kw):
        return support.run([self.zandrel] + list(args), **kw)

    def parsed(self, done, label):
        self.assertEqual(done.returncode, 0, done.stderr)
        run = zandrel_output.parse(done.stdout.decode("latin-1"))
        self.assertEqual(zandrel_output.check(run, label), [])
        return run

    def test_usage(self):
        for args in ([], ["1"], [""]):
            done = self.zandrel_run(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertEqual(done.stderr, USAGE, args)
            self.assertEqual(done.stdout, b"", args)

    def test_normal_run(self):
        done = self.zandrel_run("1", "gcc")
        run = self.parsed(done, "gcc")
        self.assertFalse(run["warning"])
        self.assertEqual([m["kernel"] for m in run["measurements"]], list(zandrel_output.KERNELS))
        # The table closes the output: banner, empty line, headers, row.
        lines = done.stdout.decode().split("\n")
        self.assertEqual(lines[-6:-2], [zandrel_output.BANNER, "", zandrel_output.HEADER1,
                                        zandrel_output.HEADER2])
        self.assertEqual(lines[-1], "")
        self.assertTrue(lines[-2].startswith(" " * 19 + "gcc "))

    def test_warning_comes_first_and_changes_nothing_else(self):
        for arg in ("2", "", " 1", "one"):
            run = self.parsed(self.zandrel_run(arg, "gcc"), "gcc")
            self.assertTrue(run["warning"], arg)
        for arg in ("1", "1abc", "10"):
            run = self.parsed(self.zandrel_run(arg, "gcc"), "gcc")
            self.assertFalse(run["warning"], arg)

    def test_compiler_ids(self):
        cases = [
            b"x" * 22,
            b"y" * 40,
            b"",
            b"gcc -O2 -fomit-frame-pointer",
            "gcc \u00e9t\u00e9 \u4e2d".encode(),
        ]
        for cid in cases:
            done = self.zandrel_run(b"1", cid, b"extra", b"args")
            self.assertEqual(done.returncode, 0)
            row = done.stdout.split(b"\n")[-2]
            self.assertEqual(len(row), 73, cid)
            self.assertEqual(row[:23], b"%22.22s " % cid[:22].rjust(22), cid)

    def test_lost_output_is_a_failure(self):
        with open("/dev/full", "wb") as full:
            done = self.zandrel_run("1", "gcc", stdout=full)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"could not be written", done.stderr)
        self.assertEqual(done.stderr.count(b"\n"), done.stderr.count(b"zandrel:"))
        # standard output closed altogether
        done = support.run(["sh", "-c", 'exec "$0" 1 gcc >&-', self.zandrel])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"could not be written", done.stderr)


if __name__ == "__main__":
    support.main()
