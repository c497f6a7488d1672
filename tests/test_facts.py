"""The facts tools/pipeline/machinecode/facts.py reads from a built program: each kernel's code
size from an ELF symbol table (a program of functions of known sizes made
from fixtures/facts/kernels.s, and the native build against nm's own
reading of it) or from a DOS linker's map (fixtures/facts/zandrel.map),
and the seconds of the build's commands from build.log."""

import os
import re
import shutil
import unittest

import support
from machinecode import facts  # noqa: E402 (support puts tools/ on the path)

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures", "facts")


def have_pyelftools():
    try:
        import elftools  # noqa: F401
        return True
    except ImportError:
        return False


class Names(unittest.TestCase):
    def test_source_names(self):
        for symbol, name in (("_Z8benchregiPPc", "benchreg"), ("_Z2f0v", "f0"), ("_ZL2f1v", "f1"),
                             ("_Z2f2v.part.0", "f2"), ("_Z2f2v.cold", "f2"), ("benchdbl", "benchdbl"),
                             ("_Z9benchregxv", "benchregx"), ("_ZN3foo8benchshoEv", "_ZN3foo8benchshoEv"),
                             ("_Z99f0v", "_Z99f0v"), ("_Z", "_Z")):
            self.assertEqual(facts.source_name(symbol), name, symbol)


@unittest.skipUnless(have_pyelftools(), "pyelftools missing (Debian package python3-pyelftools)")
class Elf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = support.scratch_folder("elf")
        cls.program = os.path.join(cls.dir, "kernels")
        if not shutil.which("gcc"):
            raise unittest.SkipTest("gcc missing")
        for extra, out in (([], cls.program), (["-s"], cls.program + "-stripped")):
            support.run(["gcc", "-nostdlib", "-static"] + extra + ["-o", out,
                         os.path.join(FIXTURES, "kernels.s")]).check_returncode()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_sizes_from_the_symbol_table(self):
        got = facts.read(self.program, log=os.path.join(FIXTURES, "build.log"))
        # benchfn with f0 (its alias counted once), f1 of internal linkage
        # and f2 with its split-off part; benchlng not there
        self.assertEqual(got["sizes"], {"benchreg": 100, "benchsho": 110, "benchlng": None,
                                        "benchfn": 200 + 30 + 20 + 15, "benchdbl": 300})
        self.assertEqual(got["functions"], {"benchreg": 100, "benchsho": 110, "benchlng": None,
                                            "benchfn": 200, "f0": 30, "f1": 20, "f2": 15, "benchdbl": 300})
        self.assertEqual(got["compile_seconds"], 1.67)

    def test_programs_without_sizes(self):
        text = os.path.join(self.dir, "not-a-program")
        with open(text, "w") as f:
            f.write("#!/bin/sh\n")
        elf_header_only = os.path.join(self.dir, "truncated")
        with open(self.program, "rb") as f, open(elf_header_only, "wb") as g:
            g.write(f.read(20))
        log = os.path.join(FIXTURES, "build.log")
        for path, message in ((self.program + "-stripped", "has no symbol table"),
                              (text, "neither an ELF nor a DOS program"),
                              (elf_header_only, "is not an ELF program"),
                              (os.path.join(self.dir, "missing"), "No such file")):
            got = facts.read(path, log)
            self.assertEqual((got["sizes"], got["functions"], got["compile_seconds"]), (None, None, 1.67), path)
            self.assertIn(message, got["error"], path)

    def test_native_build_as_nm_reads_it(self):
        program = support.program()
        done = support.run(["nm", "--defined-only", "-S", "-C", program])
        self.assertEqual(done.returncode, 0, done.stderr)
        expected, seen = {}, set()
        for line in done.stdout.decode().splitlines():
            # address, size, type, demangled name: "f2() [clone .part.0]"
            found = re.match(r"([0-9a-f]+) ([0-9a-f]+) [tTwW] (\w+)\(", line)
            if found and found.group(3) in facts.FUNCTIONS and found.group(1, 3) not in seen:
                seen.add(found.group(1, 3))
                expected[found.group(3)] = expected.get(found.group(3), 0) + int(found.group(2), 16)
        # every kernel's function is external: each has code of its own
        self.assertEqual(sorted(expected), sorted(facts.FUNCTIONS))
        got = facts.read(program)
        self.assertEqual({f: n for f, n in got["functions"].items() if n is not None}, expected)
        for kernel in ("benchreg", "benchsho", "benchlng", "benchdbl"):
            self.assertGreater(got["sizes"][kernel], 0, kernel)


class Dos(support.Scratch):
    GROUP = "dos"

    def test_sizes_from_the_map(self):
        folder = self.dir
        program = os.path.join(folder, "zandrel.exe")
        with open(program, "wb") as f:
            f.write(b"MZ" + bytes(62))
        for name in ("zandrel.map", "build.log"):
            shutil.copy(os.path.join(FIXTURES, name), folder)
        got = facts.read(program)
        # each function up to the next symbol; the emulator's fix-up value
        # within benchfn is no symbol of the code
        self.assertEqual(got["functions"], {"benchreg": 0x80, "benchsho": 0x80, "benchlng": 0xa0,
                                            "benchfn": 0x50, "f0": 0x28, "f1": 0x28, "f2": 0x20,
                                            "benchdbl": 0x142})
        self.assertEqual(got["sizes"], {"benchreg": 0x80, "benchsho": 0x80, "benchlng": 0xa0,
                                        "benchfn": 0x50 + 0x28 + 0x28 + 0x20, "benchdbl": 0x142})
        self.assertEqual(got["compile_seconds"], 1.67)
        os.unlink(os.path.join(folder, "zandrel.map"))
        self.assertIn("zandrel.map", facts.read(program)["error"])


class BuildLog(unittest.TestCase):
    def test_seconds_of_each_command(self):
        out = support.build("native")
        log = os.path.join(out, "build.log")
        with open(log) as f:
            lines = f.read().splitlines()
        # every command line followed, after its output, by its seconds
        kinds = [l[0] if l.startswith("+ ") else "s" for l in lines if l.startswith(("+ ", "seconds: "))]
        self.assertEqual("".join(kinds), "+s+s+s")
        seconds = [l for l in lines if l.startswith("seconds: ")]
        for line in seconds:
            self.assertRegex(line, r"\Aseconds: \d+\.\d{3}\Z")
        self.assertEqual(facts.compile_seconds(log),
                         round(sum(float(l.split()[1]) for l in seconds), 3))
        self.assertIsNone(facts.compile_seconds(os.path.join(out, "no-such-log")))


support.main()
