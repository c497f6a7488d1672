"""tools/check-8086: the 8086 model against the cycles captured from a
real 8086 (the shared suite, where this machine has it), the counts it
prints, and the files it refuses."""

import gzip
import os
import re
import struct
import subprocess
import sys
import unittest

import support

CHECK = os.path.join(support.TOOLS, "check-8086")
SUITE = os.path.normpath(os.path.join(support.ROOT, "..", "shared", "8086-tests"))
LINE = re.compile(r"^(\S+): (\d+) tests, (\d+) exact state, (\d+) exact cycles(?: \((\w+)\))?$")

# What the model reaches on the suite, by opcode group: the share of its
# tests exact in state and in cycles (a file name matched by the pattern).
# A group below the goal of 99.9% is listed as it is, not as it should be.
GROUPS = [
    # (group, file names, exact state at least, exact cycles at least)
    ("ALU operations, register, memory and immediate forms", r"[0-3][0-5]|[0-3][89A-D]", 1.000, 1.000),
    ("PUSH and POP of segment registers", r"0[67E]|1[67EF]", 1.000, 1.000),
    ("decimal and ASCII adjustments", r"27|2F|37|3F|D4|D5", 1.000, 1.000),
    ("INC, DEC, PUSH and POP of registers", r"[45][0-9A-F]", 1.000, 1.000),
    ("conditional jumps (70-7F and their aliases 60-6F)", r"[67][0-9A-F]", 1.000, 1.000),
    ("group 80-83: ALU operations with an immediate", r"8[0-3]", 1.000, 1.000),
    ("TEST, XCHG, MOV, LEA, POP r/m (84-8F)", r"8[4-9A-F]", 1.000, 1.000),
    ("XCHG AX, CBW, CWD, CALL far, PUSHF, POPF, SAHF, LAHF (90-9F)", r"9[0-9A-F]", 1.000, 1.000),
    ("MOV with a direct address, string instructions, TEST AL/AX (A0-AF)", r"A[0-9A-F]", 1.000, 1.000),
    ("MOV register, immediate (B0-BF)", r"B[0-9A-F]", 1.000, 1.000),
    ("returns, LES, LDS, MOV r/m immediate, INT, INTO, IRET (C0-CF)", r"C[0-9A-F]", 1.000, 1.000),
    ("shifts and rotates (D0-D3)", r"D[0-3]", 1.000, 1.000),
    ("SALC, XLAT, ESC (D6-DF)", r"D[6-9A-F]", 1.000, 1.000),
    ("LOOP, JCXZ, IN, OUT, CALL, JMP (E0-EF)", r"E[0-9A-F]", 1.000, 1.000),
    ("CMC, group F6/F7 (TEST, NOT, NEG, MUL, IMUL, DIV, IDIV), flag instructions (F5-FD)", r"F[5-9A-D]", 1.000, 1.000),
    ("group FE/FF: INC, DEC, CALL, JMP, PUSH r/m", r"F[EF]", 1.000, 1.000),
]

# The opcodes whose files are under the goal of 99.9% exact in cycles.
BELOW_GOAL = set()


def run(*args, **kw):
    return subprocess.run(["/usr/bin/python3", CHECK] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, **kw)


def parse(out):
    """{name: (tests, state, cycles, status)} and the total line's three counts."""
    lines = out.splitlines()
    files = {}
    for line in lines[:-1]:
        m = LINE.match(line)
        assert m, "not a file line: %r" % line
        files[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5))
    m = LINE.match(lines[-1])
    assert m and m.group(1) == "total", "no total line: %r" % lines[-1]
    return files, (int(m.group(2)), int(m.group(3)), int(m.group(4)))


# ---- A MOO file made here ---------------------------------------------------

def chunk(kind, payload):
    return kind + struct.pack("<I", len(payload)) + payload


def state(regs, ram, queue):
    mask = 0
    values = b""
    for i in range(14):
        if i in regs:
            mask |= 1 << i
            values += struct.pack("<H", regs[i])
    ram_b = struct.pack("<I", len(ram)) + b"".join(struct.pack("<IB", a, v) for a, v in ram)
    return (chunk(b"REGS", struct.pack("<H", mask) + values) + chunk(b"RAM ", ram_b) +
            chunk(b"QUEU", struct.pack("<I", len(queue)) + bytes(queue)))


def nop_test(final_ax=None):
    """A NOP at an even address with a full queue: three clocks, no bus
    cycle, the opcode read in the first (as the 8086 runs it)."""
    cs, ip = 0x1000, 0x0100
    regs = {i: 0 for i in range(14)}
    regs.update({4: cs, 12: ip, 13: 0xF002})
    code = [(cs * 16 + ip + i, 0x90) for i in range(6)]
    final_regs = {12: ip + 1}
    if final_ax is not None:
        final_regs[0] = final_ax
    cycles = [(0, 0, 4, 0, 0, 0, 0, 7, 0, 1, 0x90)] + [(0, 0, 4, 0, 0, 0, 0, 7, 0, 0, 0)] * 2
    cyc = struct.pack("<I", len(cycles)) + b"".join(struct.pack("<BIBBBBHBBBB", *c) for c in cycles)
    name = b"nop"
    return chunk(b"TEST", struct.pack("<I", 0) + chunk(b"NAME", struct.pack("<I", len(name)) + name) +
                 chunk(b"BYTS", struct.pack("<IB", 1, 0x90)) + chunk(b"INIT", state(regs, code, [0x90] * 6)) +
                 chunk(b"FINA", state(final_regs, code, [0x90] * 4)) + chunk(b"CYCL", cyc))


def moo(tests):
    return chunk(b"MOO ", struct.pack("<II", 1, len(tests)) + b"8086") + b"".join(tests)


class Check8086(support.Scratch):
    GROUP = "check8086"

    def test_counts_exact_state_and_cycles_apart(self):
        # The second test claims AX changed: its state (and so its cycles)
        # are not those the model makes.
        path = self.write("made.MOO.gz", gzip.compress(moo([nop_test(), nop_test(final_ax=0x1234)])))
        done = run(path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "made: 2 tests, 1 exact state, 1 exact cycles\n"
                                      "total: 2 tests, 1 exact state, 1 exact cycles\n")
        shown = run("--show", "5", path)
        self.assertIn("made #1 nop: ax 0000 (want 1234)", shown.stderr)

    def test_bad_input_one_line_and_status(self):
        good = gzip.compress(moo([nop_test()]))
        cases = [
            # (file name, its bytes or None for missing, status, words of the one line)
            ("missing.MOO.gz", None, 1, "no such file"),
            ("cut.MOO.gz", good[:len(good) - 9], 1, "truncated"),
            ("text.MOO.gz", b"not a test file\n", 1, "not a MOO file"),
            ("short.MOO.gz", gzip.compress(moo([nop_test()])[:-7]), 1, "runs past the end"),
        ]
        for name, content, status, words in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name)
                if content is not None:
                    self.write(name, content)
                done = run(self.write("ok.MOO.gz", good), path)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        for args in (["--show"], ["--show", "x", "f"], ["--fast", "f"], []):
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


class Suite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(SUITE):
            raise unittest.SkipTest("the captured 8086 tests are not here (%s)" % SUITE)
        names = sorted(f for f in os.listdir(SUITE) if f.endswith(".MOO.gz"))
        done = run(*[os.path.join(SUITE, f) for f in names])
        assert done.returncode == 0, done.stderr
        cls.files, cls.total = parse(done.stdout)

    def test_total_is_the_sum_of_the_files(self):
        sums = tuple(sum(v[i] for v in self.files.values()) for i in range(3))
        self.assertEqual(self.total, sums)
        for name, (n, s, c, _) in self.files.items():
            self.assertLessEqual(c, s, name)   # exact cycles are counted among exact states
            self.assertLessEqual(s, n, name)

    def test_groups_reach_what_they_claim(self):
        for group, pattern, state_share, cycles_share in GROUPS:
            with self.subTest(group):
                names = [n for n in self.files if re.fullmatch("(?:%s)(?:\\.[0-7])?" % pattern, n)]
                self.assertTrue(names, "no file of the group")
                n = sum(self.files[x][0] for x in names)
                s = sum(self.files[x][1] for x in names)
                c = sum(self.files[x][2] for x in names)
                self.assertGreaterEqual(s / n, state_share, "%s: %d of %d exact in state" % (group, s, n))
                self.assertGreaterEqual(c / n, cycles_share, "%s: %d of %d exact in cycles" % (group, c, n))

    def test_only_the_listed_opcodes_are_under_the_goal(self):
        under = {name for name, (n, s, c, _) in self.files.items() if c < 0.999 * n}
        self.assertLessEqual(under, BELOW_GOAL)

    def test_undocumented_forms_are_marked(self):
        self.assertEqual(self.files["D6"][3], "undocumented")
        self.assertEqual(self.files["D0.6"][3], "undocumented")
        self.assertIsNone(self.files["00"][3])


if __name__ == "__main__":
    support.main()
