"""tools/build --layouts: the layouts of a build are the same objects
linked at other addresses.  For native and each Linux i386 profile built
with 16 layouts (both link orders), every kernel and f0 to f3 disassembles the same in every
layout once addresses are set aside, while their addresses differ; the
objects are those a build without layouts makes, and each layout's link is
the build's link command with a padding object added.  Also tools/build's
refusals of --layouts and the layouts.json it writes."""

import glob
import hashlib
import json
import os
import random
import re
import shlex
import subprocess
import types
import unittest

import support
from choosing import layouts  # noqa: E402 (support puts tools/ on the path)
from figures import stats
from running import runs
from machinecode import machine_code
from common import zandrel_output

BUILD = os.path.join(support.TOOLS, "build")
FAKE = os.path.join(support.ROOT, "tests", "fixtures", "compare")
COUNT = 16
PROFILES = ["native"] + sorted(os.path.basename(p)[:-len(".profile")]
                               for p in glob.glob(os.path.join(support.ROOT, "build", "linux-i386-*.profile")))
FUNCTIONS = zandrel_output.KERNELS + ("f0", "f1", "f2", "f3")

# Operands that hold an address: a direct target or objdump's note of a
# rip-relative one ("2900 <tabulate(...)>", "# 4288 <_IO_stdin_used+0x288>"),
# a rip-relative displacement, and any hexadecimal number.
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]*>")
RIP_NOTE = re.compile(r"\s*# ([0-9a-f]+)(?: <[^>]*>)?\Z")
RIP = re.compile(r"-?0x[0-9a-f]+\(%rip\)")
NUMBER = re.compile(r"0x[0-9a-f]+")
IMMEDIATE_TO_REGISTER = re.compile(r"\$(0x[0-9a-f]+),(%\w+)\Z")


class Program:
    """A linked program's functions and sections, and its machine code with
    every address replaced by what lies there."""

    def __init__(self, path):
        self.path = path
        self.functions = machine_code.symbols(path)
        # Absolute addresses in the code only where the program is not
        # position-independent (EXEC_P; a PIE is DYNAMIC).
        self.absolute = "EXEC_P" in machine_code.objdump("-f", path)
        self.sections = []
        for line in machine_code.objdump("-h", path).splitlines():
            found = re.match(r"\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s", line)
            if found and int(found.group(3), 16):
                self.sections.append((found.group(1), int(found.group(3), 16), int(found.group(2), 16)))

    def place(self, address, otherwise=None):
        """What lies at an address: "<function+offset>", "<section+offset>",
        or otherwise outside the program."""
        for name, (start, size) in self.functions.items():
            if start <= address < start + max(size, 1):
                return "<%s+%#x>" % (name, address - start)
        for name, start, size in self.sections:
            if start <= address < start + size:
                return "<%s+%#x>" % (name, address - start)
        return otherwise

    def normalised(self, name):
        """[(offset in the function, mnemonic, operands)] of a function with
        addresses set aside: call and jump targets, rip-relative operands,
        absolute addresses and the program-counter base a position-
        independent i386 function adds to its GOT offset become the places
        they name."""
        code = machine_code.function(self.path, name)
        bases = {}  # register: the address it holds after a PC-reading call
        out = []
        for n, ins in enumerate(code):
            ops = ins.operands
            after = code[n + 1] if n + 1 < len(code) else None
            note = RIP_NOTE.search(ops)
            if note and RIP.search(ops):
                address = int(note.group(1), 16)
                ops = RIP.sub(self.place(address, hex(address)) + "(%rip)", ops[:note.start()])
            found = IMMEDIATE_TO_REGISTER.match(ops)
            if ins.mnemonic.startswith("add") and found and found.group(2) in bases:
                address = bases.pop(found.group(2)) + int(found.group(1), 16)
                ops = "$%s,%s" % (self.place(address, hex(address)), found.group(2))
            if machine_code.is_call(ins) and after:
                callee = machine_code.target(ins) or ""
                reads = TARGET.match(ops) and int(TARGET.match(ops).group(1), 16) == after.address
                if callee.startswith("__x86.get_pc_thunk."):
                    # The thunk returns its return address in the register it names.
                    bases["%e" + callee.rsplit(".", 1)[1]] = after.address
                elif reads and after.mnemonic.startswith("pop"):
                    bases[after.operands] = after.address
            ops = TARGET.sub(lambda m: m.group(0)[len(m.group(1)) + 1:], ops)
            if self.absolute:
                ops = NUMBER.sub(lambda m: self.place(int(m.group(0), 16), m.group(0)), ops)
            out.append((ins.address - code[0].address, ins.mnemonic, ops))
        return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def commands(folder):
    """The commands build.log records, each as its words."""
    with open(os.path.join(folder, "build.log")) as f:
        return [shlex.split(line[2:]) for line in f if line.startswith("+ ")]


class LayoutsOfProfiles(unittest.TestCase):
    def check(self, profile):
        folder = support.build(profile, tag="-layouts", options=["--layouts", str(COUNT)])
        plain = support.build(profile)
        found = layouts.read(folder)
        self.assertEqual([l["index"] for l in found], list(range(COUNT)))
        self.assertEqual(found[0]["program"], os.path.join(folder, "zandrel"))
        self.assertEqual([l["padding"] for l in found][:3], [0, 16, 32])
        self.assertEqual(len(set(l["padding"] for l in found)), COUNT)
        self.assertEqual(set(l["order"] for l in found), set(layouts.ORDERS))

        # The objects are those of a build without layouts, byte for byte.
        for obj in ("bench.o", "f3.o"):
            self.assertEqual(digest(os.path.join(folder, obj)), digest(os.path.join(plain, obj)), obj)

        # Each layout's link is the build's own, with its padding object
        # ahead of the two objects in the layout's order; no unit is
        # translated again.
        logged = commands(folder)
        objects = [os.path.join(folder, o) for o in ("bench.o", "f3.o")]
        link = logged[2]
        self.assertEqual(link[-4:], objects + ["-o", found[0]["program"]])
        pads = [os.path.join(os.path.dirname(l["program"]), "padding.o") for l in found[1:]]
        self.assertEqual([c for c in logged if "-c" not in c], [link] + [
            link[:-4] + [pad] + [os.path.join(folder, u + ".o") for u in l["order"].split()] + ["-o", l["program"]]
            for pad, l in zip(pads, found[1:])])
        self.assertEqual([c[-1] for c in logged if "-c" in c], objects + pads)

        programs = [Program(l["program"]) for l in found]
        for name in FUNCTIONS:
            with self.subTest(function=name):
                code = programs[0].normalised(name)
                for k, program in enumerate(programs[1:], 1):
                    self.assertEqual(program.normalised(name), code, "layout %d" % k)
                addresses = [p.functions[name][0] for p in programs]
                self.assertEqual(len(set(addresses)), COUNT, [hex(a) for a in addresses])


for _profile in PROFILES:
    setattr(LayoutsOfProfiles, "test_" + _profile.replace("-", "_"),
            lambda self, profile=_profile: self.check(profile))


class Options(support.Scratch):
    """--layouts on the command line and in the build folder, with the fake
    compiler of the comparison tool's tests (no real compiler runs)."""

    GROUP = "options"

    def setUp(self):
        super().setUp()
        self.env = dict(os.environ, PATH=FAKE + os.pathsep + os.environ["PATH"])

    def build(self, *args):
        return subprocess.run([BUILD] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=self.env)

    def description(self, name, text):
        path = os.path.join(self.dir, name + ".profile")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_refusals(self):
        fake = self.description("fake", "toolchain gnu\ncompiler zandrel-fakecc\n")
        watcom = self.description("watcom", "toolchain watcom\ncompiler wpp\nlinker wlink\n")
        dosbox = os.path.join(FAKE, "build", "dos-fpemu.profile")
        cases = [
            # (arguments, what the message says)
            (["--layouts", "x", fake], "--layouts takes a number from 1 to 100, not 'x'"),
            (["--layouts", "0", fake], "--layouts takes a number from 1 to 100, not '0'"),
            (["--layouts", "101", fake], "not '101'"),
            (["--layouts", "-3", fake], "not '-3'"),
            (["--layouts"], "usage: tools/build"),
            (["--layouts", "2", watcom], "watcom: takes no layouts (--layouts 2): DOSBox models no caches"),
            (["--layouts", "8", dosbox], "dos-fpemu: takes no layouts"),
        ]
        for n, (args, message) in enumerate(cases):
            out = os.path.join(self.dir, "out%d" % n)
            done = self.build("--out", out, *args)
            self.assertEqual(done.returncode, 2, (args, done.stderr))
            self.assertIn(message, done.stderr, args)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertFalse(os.path.exists(out), args)
        self.assertIn("--layouts N", self.build("--help").stderr)

    def test_layouts_json_follows_the_last_build(self):
        out = os.path.join(self.dir, "out")
        fake = self.description("fake", "toolchain gnu\ncompiler zandrel-fakecc\nflags -O2\n")
        self.assertEqual(self.build("--out", out, "--layouts", "3", fake).returncode, 0)
        with open(os.path.join(out, "layouts.json")) as f:
            self.assertEqual(json.load(f), [
                {"index": 0, "padding": 0, "order": "bench f3", "program": "zandrel"},
                {"index": 1, "padding": 16, "order": "bench f3", "program": "layouts/1/zandrel"},
                {"index": 2, "padding": 32, "order": "bench f3", "program": "layouts/2/zandrel"}])
        with open(os.path.join(out, "layouts", "1", "zandrel")) as f:
            self.assertIn("# linked from: padding.o ../../bench.o ../../f3.o\n", f.read())
        # From the ninth layout on, the other link order, 128 bytes further on.
        self.assertEqual(self.build("--out", out, "--layouts", "10", fake).returncode, 0)
        self.assertEqual([(l["padding"], l["order"]) for l in layouts.read(out)][7:], [
            (112, "bench f3"), (128, "f3 bench"), (144, "f3 bench")])
        with open(os.path.join(out, "layouts", "9", "zandrel")) as f:
            self.assertIn("# linked from: padding.o ../../f3.o ../../bench.o\n", f.read())
        # Built again without layouts: the old ones are gone, not listed.
        self.assertEqual(self.build("--out", out, fake).returncode, 0)
        self.assertEqual([l["program"] for l in layouts.read(out)], [os.path.join(out, "zandrel")])
        self.assertFalse(os.path.exists(os.path.join(out, "layouts")))
        # A DOS build has its program alone.
        dos = os.path.join(self.dir, "dos")
        self.assertEqual(self.build("--out", dos, os.path.join(FAKE, "build", "dos-fpemu.profile")).returncode, 0)
        self.assertEqual([(l["index"], l["program"]) for l in layouts.read(dos)],
                         [(0, os.path.join(dos, "zandrel.exe"))])


class Reading(support.Scratch):
    """tools/pipeline/choosing/layouts.py: the refusals of a layouts.json it cannot use."""
    GROUP = "reading"

    def test_refusals(self):
        folder = self.dir
        open(os.path.join(folder, "zandrel"), "w").close()
        good = {"index": 0, "padding": 0, "order": "bench f3", "program": "zandrel"}
        cases = [
            # (layouts.json's text, what the message says)
            (None, "cannot read it"),
            ("[{", "not JSON"),
            ("[]", "not a list of layouts"),
            ([dict(good, index=1)], "layout 0: has the index 1"),
            ([dict(good, index=True)], "has the index True"),
            ([dict(good, padding=-8)], "padding -8 is not a number of bytes"),
            ([dict(good, order="f3")], "order 'f3' is none of bench f3, f3 bench"),
            ([dict(good, program="/bin/true")], "program '/bin/true' is not a path inside"),
            ([good, dict(good, index=1, program="layouts/1/zandrel")], "layout 1: no program"),
            ([dict(good, env=0)], "wants exactly index, padding, order and program"),
        ]
        path = os.path.join(folder, "layouts.json")
        for text, message in cases:
            if os.path.exists(path):
                os.remove(path)
            if text is not None:
                with open(path, "w") as f:
                    f.write(text if isinstance(text, str) else json.dumps(text))
            with self.assertRaises(layouts.LayoutError, msg=text) as caught:
                layouts.read(folder)
            self.assertIn(message, str(caught.exception))
            self.assertIn(path, str(caught.exception))


class Crossing(unittest.TestCase):
    """Every code layout meets every stack position: the crossing's cells,
    the order of the runs through them, the environment of each, and what
    that does to a figure."""

    def test_stack_positions(self):
        sizes = [layouts.stack_env(s) for s in range(layouts.STACKS)]
        self.assertEqual(sizes[0], 0)
        # Every multiple of 16 modulo 128 once, within a page.
        self.assertEqual(sorted(s % 128 for s in sizes), list(range(0, 128, 16)))
        self.assertTrue(all(0 <= s < 4096 for s in sizes))
        base = {"HOME": "/h", layouts.ENV_VARIABLE: "inherited"}
        for stack, padding in ((None, None), (0, None), (3, "x" * sizes[3])):
            env = layouts.environment(stack, base)
            self.assertEqual(env.get(layouts.ENV_VARIABLE), padding, stack)
            self.assertEqual(env["HOME"], "/h")
        self.assertEqual(base[layouts.ENV_VARIABLE], "inherited")

    def test_each_cycle_covers_every_cell_once(self):
        for count in (1, 2, 8, 16):
            cells = layouts.cells(count)
            if count == 1:
                # The program as built, in the tool's own environment.
                self.assertEqual(cells, [(0, None)])
            else:
                self.assertEqual(len(set(cells)), count * layouts.STACKS)
                for layout in range(count):
                    self.assertEqual(sorted(s for l, s in cells if l == layout), list(range(layouts.STACKS)))
            build = types.SimpleNamespace(name="b%d" % count, runs_on="linux",
                                          layouts=[{"program": "p%d" % k} for k in range(count)])
            orders = []
            for cycle in range(3):
                taken = [runs.cell_of(build, cycle * len(cells) + i) for i in range(1, len(cells) + 1)]
                self.assertEqual(sorted(taken, key=repr), sorted(cells, key=repr), (count, cycle))
                orders.append(taken)
                for i, (layout, stack) in enumerate(taken, cycle * len(cells) + 1):
                    self.assertEqual(runs.program_of(build, i)[:3], (layout, stack, "p%d" % layout))
            if count > 1:
                # Each cycle in an order of its own.
                self.assertNotEqual(orders[0], orders[1])

    def test_the_same_code_elsewhere_has_the_same_figure(self):
        """Runs whose figure depends on the code's position and the stack's
        (both modulo 128) in any way: a twin whose code lies 48 bytes
        further on and whose stack 16 bytes further on meets the same
        combinations in the crossing, so its figure is the original's; with
        the stack tied to the code layout it is not."""
        rng = random.Random(7)
        speed = [[1 + rng.random() / 10 for _ in range(8)] for _ in range(8)]

        def runs_of(code_shift, stack_shift, tied):
            made = []
            for n, (layout, stack) in enumerate(layouts.cells(8) * 5, 1):
                if tied and stack:
                    continue
                at = (layout * 5 if tied else stack) + stack_shift
                figures = dict.fromkeys(zandrel_output.KERNELS)
                figures["benchfn"] = speed[(layout + code_shift) % 8][at % 8]
                made.append({"index": n, "layout": layout, "stack": None if tied else stack,
                             "started": n / 100, "status": "ok", "figures": figures,
                             "removed": dict.fromkeys(zandrel_output.KERNELS, False)})
            return made

        for tied in (False, True):
            original = stats.summary(runs_of(0, 0, tied), "benchfn")["figure"]
            twin = stats.summary(runs_of(3, 1, tied), "benchfn")["figure"]
            if tied:
                self.assertGreater(abs(twin / original - 1), 1e-3)
            else:
                self.assertAlmostEqual(twin / original, 1, places=12)


if __name__ == "__main__":
    support.main()
