"""tools/pipeline/machinecode/listings.py: the timed loop found in made-up machine code of the
shapes compilers emit, in objdump's and ndisasm's syntax; the listings of
real Linux builds; and the programs it cannot read."""

import os
import struct
import unittest

import support
from machinecode import listings  # noqa: E402 (support puts tools/ on the path)
from machinecode import machine_code
from machinecode import machine_code_dos

NAME = "benchreg"


def objdump_code(lines):
    """machine_code.Instructions from "address mnemonic operands" lines, a
    branch within the function written as objdump writes it."""
    code = []
    for line in lines:
        address, mnemonic, operands = (line.split(None, 2) + [""])[:3]
        if mnemonic.startswith("j") and operands:
            operands = "%s <benchreg(int, char**)+0x%x>" % (operands, int(operands, 16) - 0x100)
        code.append(machine_code.Instruction(int(address, 16), mnemonic, operands))
    return code


def loop_addresses(text):
    """The addresses of a loop's lines, "|" for the line before each block
    out of line."""
    if text is None:
        return None
    return ["|" if line == listings.OUT_OF_LINE else line.split(":")[0] for line in text.splitlines()]


# (what, instructions, the addresses of the loop's lines or None)
CASES = [
    ("nested loops: the outer one, inner loop and all",
     ["100 call 200 <itercount(char const*)>", "105 mov $0x1,%ecx", "108 mov $0x28,%eax",
      "10b dec %eax", "10c jne 10b", "10e inc %ecx", "10f cmp %ecx,%esi", "111 jge 108",
      "113 call 300 <printf@plt>", "118 ret"],
     ["108", "10b", "10c", "10e", "10f", "111"]),
    ("a loop that calls into the call tree",
     ["100 mov $0x1,%ebx", "105 call 400 <f0()>", "10a inc %ebx", "10b cmp %ebx,%esi", "10d jge 105",
      "10f ret"],
     ["105", "10a", "10b", "10d"]),
    ("a block after the return that jumps back past a printf call is no loop",
     ["100 js 120", "102 call 300 <printf@plt>", "107 mov %ebx,0x4(%esp)", "10b call 300 <printf@plt>",
      "110 ret", "120 call 300 <printf@plt>", "125 jmp 107"],
     None),
    ("no backward jump: the compiler removed the loop",
     ["100 test %esi,%esi", "102 cmovg %eax,%ebx", "105 call 300 <printf@plt>", "10a ret"],
     None),
    ("blocks out of line that jump back into the loop follow it",
     ["100 fld1", "102 fucomi %st(1),%st", "104 jne 130", "106 fld1", "108 fadd %st(1),%st",
      "10a jp 138", "10c dec %eax", "10d jne 100", "10f call 300 <printf@plt>", "114 ret",
      "130 fldz", "132 jmp 106", "138 fldz", "13a jmp 10c"],
     ["100", "102", "104", "106", "108", "10a", "10c", "10d", "|", "130", "132", "|", "138", "13a"]),
    ("a rotated outer loop: its test ahead of the inner loop, entered from the inner loop's test",
     ["100 mov $0x1,%ecx", "105 jmp 10c", "107 inc %ecx", "108 cmp %ecx,%esi", "10a je 130",
      "10c mov $0x1,%edx", "111 jmp 118", "113 inc %edx", "114 cmp $0x28,%edx", "116 jg 107",
      "118 add %edx,%eax", "11a jmp 113", "130 call 300 <printf@plt>", "135 ret"],
     ["107", "108", "10a", "10c", "111", "113", "114", "116", "118", "11a"]),
    ("a branch out of the loop to the function's end is no block of it",
     ["100 dec %eax", "101 je 120", "103 jne 100", "105 ret", "120 call 300 <printf@plt>", "125 jmp 105"],
     ["100", "101", "103"]),
]


class TimedLoop(unittest.TestCase):
    def test_loops_of_each_shape(self):
        for what, lines, expected in CASES:
            with self.subTest(what):
                steps = listings.objdump_steps(objdump_code(lines), NAME)
                self.assertEqual(loop_addresses(listings.loop_text(steps)), expected)

    def test_a_rotated_outer_loop_is_the_timed_loop(self):
        # clang++ -O2 for riscv64 puts the outer loop's test (16e2) ahead of
        # the inner loop and enters it from the inner loop's end (16f4):
        # the widest backward jump is the inner loop's, the timed loop both.
        with open(os.path.join(support.ROOT, "tests", "fixtures", "listings", "riscv64-clang-benchdbl.objdump")) as f:
            code = machine_code.parsed(f.read())
        steps = listings.objdump_steps(code, "benchdbl", "riscv64")
        addresses = loop_addresses(listings.loop_text(steps))
        self.assertEqual((addresses[0], addresses[-1], "|" in addresses), ("16e2", "1748", False))
        self.assertEqual(len(addresses), len([s for s in steps if 0x16e2 <= s.address <= 0x1748]))

    def test_branches_within_the_function_show_the_address(self):
        steps = listings.objdump_steps(objdump_code(["100 jne 100", "102 call 400 <f0()>"]), NAME)
        self.assertEqual([s.text for s in steps], ["100:  jne    100", "102:  call   400 <f0()>"])

    def test_ndisasm_branches_calls_and_returns(self):
        code = [machine_code_dos.Instruction(a, c, t) for a, c, t in [
            (0x10, "B90500", "mov cx,0x5"), (0x13, "E82A00", "call 0x40"), (0x16, "49", "dec cx"),
            (0x17, "75FA", "jnz 0x13"), (0x19, "EBF5", "jmp short 0x10"), (0x1B, "E83000", "call 0x4e"),
            (0x1E, "C3", "ret")]]
        steps = listings.ndisasm_steps(code, {0x40: "f0", 0x4E: "printf_"})
        self.assertEqual([(s.jump, s.unconditional, s.call, s.ends) for s in steps], [
            (None, False, None, False), (None, False, "f0", False), (None, False, None, False),
            (0x13, False, None, False), (0x10, True, None, False), (None, False, "printf_", False),
            (None, False, None, True)])
        self.assertEqual(loop_addresses(listings.loop_text(steps)), ["0010", "0013", "0016", "0017", "0019"])

    def test_a_dos_loop_through_a_helper_and_into_a_wait(self):
        # Open Watcom's 16-bit long division is a call of __I4D in the
        # loop, and the jump into the loop enters its "wait fld" line after
        # the wait, as dos-fp87's benchlng and benchdbl do: the loop is
        # the whole of it, the printf call after it no part.
        code = [machine_code_dos.Instruction(a, c, t) for a, c, t in [
            (0x10, "EB05", "jmp short 0x17"), (0x12, "83C101", "add cx,byte +0x1"),
            (0x15, "EB01", "jmp short 0x18"), (0x17, "9BD9E8", "wait fld1"), (0x1A, "E82300", "call 0x40"),
            (0x1D, "83F928", "cmp cx,byte +0x28"), (0x20, "76F0", "jna 0x12"), (0x22, "E82900", "call 0x4e"),
            (0x25, "C3", "ret")]]
        steps = listings.ndisasm_steps(code, {0x40: "__I4D", 0x4E: "printf_"})
        self.assertEqual(loop_addresses(listings.loop_text(steps)), ["0012", "0015", "0017", "001a", "001d", "0020"])


class RealBuilds(unittest.TestCase):
    def test_linux_builds(self):
        for profile in ("linux-i386-noopt", "linux-i386-opt-inline"):
            with self.subTest(profile):
                found = listings.listings(support.program(profile), "linux")
                self.assertEqual(sorted(found), sorted(listings.KERNELS))
                for kernel, entry in found.items():
                    loop = entry["loop"]
                    if loop is None:
                        self.assertNotEqual(profile, "linux-i386-noopt", kernel)
                        continue
                    lines = loop.split(listings.OUT_OF_LINE)[0].splitlines()
                    body = entry["function"].splitlines()
                    # The loop is a stretch of the function, from the target
                    # of its last instruction, a jump back, to that jump.
                    start = body.index(lines[0])
                    self.assertEqual(body[start:start + len(lines)], lines, kernel)
                    self.assertEqual(lines[-1].split()[-1], lines[0].split(":")[0], kernel)
                self.assertEqual(sorted(found["benchfn"]["calls"]), ["f0", "f1", "f2", "f3"])
                if profile == "linux-i386-noopt":
                    self.assertIn("<f0()>", found["benchfn"]["loop"])
                    self.assertTrue(all(found["benchfn"]["calls"].values()))
                else:
                    # f2 expanded in line into f1, which benchfn calls.
                    self.assertIn("<f1()>", found["benchfn"]["loop"])
                    self.assertNotIn("<f2()>", found["benchfn"]["calls"]["f1"])

    def test_a_dos_program_read_by_its_map(self):
        if not machine_code_dos.have_ndisasm():
            self.skipTest("ndisasm is missing (Debian package nasm)")
        folder = support.scratch_folder("listings-dos")
        # benchreg: mov cx,5 / dec cx / jnz back / ret; every other function a
        # lone ret; a last symbol ends the last function.
        code = bytes.fromhex("B90500" "49" "75FD" "C3") + b"\xC3" * 8
        names = ["int near benchreg( int, char ** )", "int near benchsho( int, char ** )",
                 "int near benchlng( int, char ** )", "int near benchfn( int, char ** )",
                 "int near benchdbl( int, char ** )", "void near f0()", "void near f1()",
                 "void near f2()", "void near f3()", "_end"]
        offsets = [0, 7, 8, 9, 10, 11, 12, 13, 14, 15]
        header = b"MZ" + struct.pack("<HHHH", 0, 1, 0, 2) + bytes(22)
        with open(os.path.join(folder, "zandrel.exe"), "wb") as f:
            f.write(header + code)
        with open(os.path.join(folder, "zandrel.map"), "w") as f:
            f.write("|   Memory Map   |\n\n" + "".join("0000:%04x  %s\n" % (o, n) for o, n in zip(offsets, names)))
        found = listings.listings(os.path.join(folder, "zandrel.exe"), "dosbox")
        self.assertEqual(found["benchreg"]["loop"], "0003:  dec cx\n0004:  jnz 0x3\n")
        self.assertIsNone(found["benchsho"]["loop"])
        self.assertEqual(found["benchfn"]["calls"]["f3"], "000e:  ret\n")

    def test_programs_that_cannot_be_read(self):
        folder = support.scratch_folder("listings-bad")
        text = os.path.join(folder, "zandrel")
        with open(text, "w") as f:
            f.write("not a program\n")
        cases = [
            (os.path.join(folder, "missing"), "linux", "no program"),
            (text, "linux", "objdump cannot read"),
            (text, "dosbox", "cannot be read" if machine_code_dos.have_ndisasm() else "ndisasm is missing"),
            (text, "vms", "no listing of a program that runs on vms"),
        ]
        for program, runs_on, message in cases:
            with self.subTest(runs_on=runs_on, program=program):
                with self.assertRaises(listings.ListingError) as caught:
                    listings.listings(program, runs_on)
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    support.main()
