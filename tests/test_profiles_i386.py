"""The four Linux i386 profiles: each binary's machine code shows the
translation its profile claims, all 900 calls of f3 per iteration are made
at run time, and each program prints what the native build prints apart
from the figures, the clock values and the number of trials."""

import collections
import os
import unittest

import support
from machinecode import machine_code  # noqa: E402 (support puts tools/ on the path)
from common import targets
from common import zandrel_output

TREE = ("f0", "f1", "f2", "f3")
# Calls and jumps into the call tree, per function, when nothing of it is
# expanded in line.
WHOLE_TREE = {
    "benchfn": {"f0": 1},
    "f0": {"f1": 9},
    "f1": {"f2": 10},
    "f2": {"f3": 10},
}
# f2 expanded in line into f1 and f0 into benchfn; f0 and f2 keep their own
# copies, which nothing in the tree calls any more.
INLINED_TREE = {
    "benchfn": {"f1": 9},
    "f0": {"f1": 9},
    "f1": {"f3": 100},
    "f2": {"f3": 10},
}
# The order in which the working variables are stored by one pass of the
# ten statements and the step of the inner counter: a, b, j (and m, which
# is not in the frame).
INTEGER_PASS = "ababababaj"
DOUBLE_PASS = "abaabababaj"
KERNEL_PASSES = {"benchreg": INTEGER_PASS, "benchsho": INTEGER_PASS,
                 "benchlng": INTEGER_PASS, "benchdbl": DOUBLE_PASS}
# x87 loads and stores of a double in memory.
DOUBLE_MEMORY = ("fldl", "fstl", "fstpl")
X87_ARITHMETIC = ("fadd", "fsub", "fmul", "fdiv", "fchs")
LABEL = "i386 check"


def pass_in_order(stores, pattern):
    """The first run of consecutive frame stores [(instruction, slot)] that
    has the pattern, each letter standing for one slot and different letters
    for different slots; None when there is none."""
    for start in range(len(stores) - len(pattern) + 1):
        window = stores[start:start + len(pattern)]
        slots = [slot for _, slot in window]
        letters = {}
        for letter, slot in zip(pattern, slots):
            letters.setdefault(letter, slot)
        if [letters[letter] for letter in pattern] == slots and \
                len(set(letters.values())) == len(letters):
            return window
    return None


def reads_before_each_store(code, window):
    """Whether each store of the window after the first comes after a read
    of the frame made since the store before it: each statement takes its
    operands from memory, not from a register the last one left."""
    addresses = [ins.address for ins, _ in window]
    for before, store in zip(addresses, addresses[1:]):
        between = [ins for ins in code if before < ins.address < store]
        if not any(machine_code.frame_operand(ins) for ins in between):
            return False
    return True


def shape(run):
    """What a parsed run prints apart from the figures, the clock values and
    the number of trials."""
    return {
        "warning": run["warning"],
        "results": [(m["kernel"], sorted(set(line for _, line in m["trials"])))
                    for m in run["measurements"]],
        "headers": (run["header1"], run["header2"]),
        "label": run["label"],
        "slot widths": [len(m["slot"]) for m in run["measurements"]],
    }


@unittest.skipIf(support.SANITIZE, "the i386 profiles are built without sanitizers; "
                 "the default configuration checks them")
class Profile:
    """The checks every i386 profile shares; a subclass names the profile
    and what its translation claims."""
    profile = None
    tree = WHOLE_TREE
    ending = "call"            # how f0, f1 and f2 end: "call" then ret, or "jmp"
    in_frame = False           # the kernels' working variables in the frame
    no_inlining = True         # no call expanded in line anywhere

    def setUp(self):
        self.binary = support.program(self.profile)

    def code(self, name):
        return machine_code.function(self.binary, name)

    def calls(self, name):
        return collections.Counter(t for _, t in machine_code.transfers(self.code(name)))

    def test_i386_with_x87_arithmetic(self):
        self.assertEqual(machine_code.architecture(self.binary), ("elf32-i386", "i386"))
        code = self.code("benchdbl")
        self.assertEqual(machine_code.sse(code), [])
        arithmetic = [i for i in machine_code.x87(code) if i.mnemonic.startswith(X87_ARITHMETIC)]
        self.assertGreaterEqual(len(arithmetic), 5, "benchdbl has no x87 arithmetic")
        in_memory = [i for i in machine_code.x87(code) if i.mnemonic in DOUBLE_MEMORY]
        if self.in_frame:
            # every statement's result stored as a double (see the frame test)
            self.assertTrue(in_memory)
        else:
            # the working values stay in x87 registers at extended precision
            self.assertEqual(in_memory, [])

    def test_call_tree(self):
        for name, expected in self.tree.items():
            calls = self.calls(name)
            self.assertEqual(dict((t, calls[t]) for t in TREE if calls[t]), expected, name)
        for name in ("f0", "f1", "f2"):
            code = self.code(name)
            last_callee = machine_code.transfers(code)[-1][1]
            if self.ending == "jmp":
                self.assertEqual(code[-1].mnemonic, "jmp", name)
                self.assertEqual(machine_code.target(code[-1]), last_callee, name)
            else:
                self.assertEqual(code[-1].mnemonic, "ret", name)
                calls = [k for k, ins in enumerate(code) if machine_code.is_call(ins)]
                after = code[calls[-1] + 1:-1]
                self.assertFalse([i for i in after if machine_code.is_jump(i)], name)
                self.assertEqual(machine_code.target(code[calls[-1]]), last_callee, name)
        if self.no_inlining:
            # nor is any other call expanded: the static helper of the
            # kernels and the harness stay calls
            for kernel in zandrel_output.KERNELS:
                self.assertEqual(self.calls(kernel)["itercount"], 1, kernel)
            self.assertEqual(self.calls("main")["tabulate"], 5)

    def test_working_variables_in_the_frame(self):
        for kernel, pattern in KERNEL_PASSES.items():
            code = self.code(kernel)
            stores = machine_code.frame_stores(code)
            window = pass_in_order(stores, pattern)
            slots = [slot for _, slot in stores]
            if self.in_frame:
                self.assertTrue(window, "%s stores %s" % (kernel, slots))
                self.assertTrue(reads_before_each_store(code, window), kernel)
            else:
                self.assertIsNone(window, "%s stores %s" % (kernel, slots))

    def test_every_f3_call_made_at_run_time(self):
        counting = support.program(self.profile, f3=os.path.join(support.ROOT, "tests", "f3_counting.cpp"),
                                   tag="-counting")
        done = support.run(targets.run_command(counting, ["1", LABEL]))
        self.assertEqual(done.returncode, 0, done.stderr)
        text, last = done.stdout.decode().rstrip("\n").rsplit("\n", 1)
        self.assertTrue(last.startswith("f3 calls="), last)
        run = zandrel_output.parse(text + "\n")
        self.assertEqual(zandrel_output.check(run, LABEL), [])
        iterations = sum(count for count, _ in run["measurements"][3]["trials"])
        self.assertEqual(int(last[len("f3 calls="):]), 900 * iterations)

    def test_prints_what_the_native_build_prints(self):
        runs = []
        for binary in (support.program("native"), self.binary):
            done = support.run(targets.run_command(binary, ["1", LABEL]))
            self.assertEqual(done.returncode, 0, done.stderr)
            run = zandrel_output.parse(done.stdout.decode())
            self.assertEqual(zandrel_output.check(run, LABEL), [], binary)
            runs.append(shape(run))
        self.assertEqual(runs[1], runs[0])


class Unoptimised(Profile, unittest.TestCase):
    profile = "linux-i386-noopt"
    in_frame = True


class Optimised(Profile, unittest.TestCase):
    profile = "linux-i386-opt"


class OptimisedTailCalls(Profile, unittest.TestCase):
    profile = "linux-i386-opt-tailcalls"
    ending = "jmp"


class OptimisedInlining(Profile, unittest.TestCase):
    profile = "linux-i386-opt-inline"
    ending = "jmp"
    tree = INLINED_TREE
    no_inlining = False


if __name__ == "__main__":
    support.main()
