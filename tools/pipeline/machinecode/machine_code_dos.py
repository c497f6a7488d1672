"""Reads the machine code of a 16-bit DOS build: the functions named in the
linker's map, cut out of the .exe's load image and disassembled with
ndisasm -b16 (Debian's nasm package).

The map lists every public symbol as segment:offset within the load image
in program order; a function runs from its address to the next symbol's
address.  Open Watcom's map shows C++ names with their signatures, e.g.
"void __near f3()"; a C name carries a trailing underscore ("main_").

The DOS builds: docs/profiles.md ("The DOS profiles")."""

import re
import shutil
import struct
import subprocess

SYMBOL = re.compile(r"^([0-9a-f]{4}):([0-9a-f]{4})[*+]? +(.*\S)\s*$", re.M)
# The emulator's fix-up values (FIDRQQ and the like): constants the linker
# adds to the code, listed as if they were addresses in the code segment.
FIXUP_VALUE = re.compile(r"F[IJ][A-Z]RQQ\Z")
# A C++ name: the identifier before the parameter list.
FUNCTION_NAME = re.compile(r"(\w+)\(")
# One line of ndisasm's output: address, bytes, instruction.
LISTING = re.compile(r"^([0-9A-F]{8})  ([0-9A-F]+) +(.*)$")
# Prefixes that may stand before a coprocessor escape: wait and the
# segment overrides.
PREFIXES = ("9B", "26", "2E", "36", "3E")
# Opcodes the 8086 does not have: the two-byte opcodes (0F), the 80186's
# pusha, popa, bound, push and imul with an immediate, ins, outs (60-6F,
# among them the 80386's 66 and 67, which make an operand or address 32
# bits wide), shifts by an immediate count (C0, C1), enter and leave.
NOT_8086 = frozenset([0x0F, 0xC0, 0xC1, 0xC8, 0xC9] + list(range(0x60, 0x70)))
# The emulator's interrupts: 34h-3Bh stand for the escapes D8-DF, 3Ch for
# an escape with a segment override, 3Dh for a lone wait.
EMULATOR_INTERRUPTS = range(0x34, 0x3E)


class Instruction:
    def __init__(self, address, code, text):
        self.address = address
        self.code = code        # the bytes, as upper-case hex
        self.text = text        # ndisasm's text, e.g. "call 0xe9d"

    def opcode(self):
        """The first byte after any wait and segment prefixes."""
        code = self.code
        while len(code) > 2 and code[:2] in PREFIXES:
            code = code[2:]
        return int(code[:2], 16)

    def is_8086(self):
        return self.opcode() not in NOT_8086

    def is_x87(self):
        return 0xD8 <= self.opcode() <= 0xDF

    def emulator_interrupt(self):
        """The number of an emulator interrupt (int 34h-3Dh), else None.
        ndisasm shows a wait before it as part of it ("wait int 0x39")."""
        code = self.code[2:] if self.code[:2] == "9B" else self.code
        if len(code) == 4 and code[:2] == "CD" and int(code[2:], 16) in EMULATOR_INTERRUPTS:
            return int(code[2:], 16)
        return None

    def interrupt_address(self):
        return self.address + (1 if self.code[:2] == "9B" else 0)

    def call_target(self):
        """The address a near call (E8 rel16) goes to, else None."""
        if self.code[:2] != "E8" or len(self.code) != 6:
            return None
        rel = struct.unpack("<h", bytes.fromhex(self.code[2:]))[0]
        return (self.address + 3 + rel) & 0xFFFF

    def operation(self):
        """The instruction without its wait prefix, for comparing x87 code."""
        return self.text[5:] if self.text.startswith("wait ") else self.text


def have_ndisasm():
    return shutil.which("ndisasm") is not None


def map_symbols(map_text):
    """[(segment, offset, text)] of the symbols in a map's memory map."""
    return [(int(found.group(1), 16), int(found.group(2), 16), found.group(3))
            for found in SYMBOL.finditer(map_text.split("|   Memory Map   |", 1)[-1])]


def functions(map_text):
    """{name: (segment, offset, end offset)} of the code symbols in a map."""
    symbols = [s for s in map_symbols(map_text) if not FIXUP_VALUE.match(s[2])]
    code_segment = min(s for s, _, _ in symbols)
    addresses = sorted(o for s, o, _ in symbols if s == code_segment)
    table = {}
    for segment, offset, text in symbols:
        if segment != code_segment:
            continue
        name = FUNCTION_NAME.search(text)
        name = name.group(1) if name else text.split()[0]
        later = [a for a in addresses if a > offset]
        table[name] = (segment, offset, later[0] if later else offset)
    return table


class Program:
    """A DOS .exe with its map."""

    def __init__(self, exe_path, map_path):
        with open(exe_path, "rb") as f:
            self.image = f.read()
        with open(map_path) as f:
            self.map_text = f.read()
        if self.image[:2] != b"MZ":
            raise ValueError("%s is not a DOS executable" % exe_path)
        header_paragraphs = struct.unpack("<H", self.image[8:10])[0]
        self.load_start = header_paragraphs * 16
        self.functions = functions(self.map_text)

    def address(self, name):
        return self.functions[name][1]

    def code(self, name):
        segment, offset, end = self.functions[name]
        start = self.load_start + segment * 16 + offset
        return self.image[start:start + end - offset]

    def disassemble(self, name, code=None):
        """The instructions of a function (of code in its place, if given)."""
        code = self.code(name) if code is None else code
        done = subprocess.run(["ndisasm", "-b16", "-o", str(self.address(name)), "-"],
                              input=code, stdout=subprocess.PIPE, check=True)
        listing = []
        for line in done.stdout.decode("ascii").splitlines():
            found = LISTING.match(line)
            if found:
                listing.append(Instruction(int(found.group(1), 16), found.group(2), found.group(3)))
        return listing

    def fixup_value(self, symbol):
        """The value the map gives an emulator fix-up symbol, or None."""
        values = [offset for _, offset, text in map_symbols(self.map_text) if text == symbol]
        return values[0] if values else None

    def libraries(self):
        """The libraries the linker took code from, as the map lists them."""
        section = self.map_text.split("|   Libraries Used   |", 1)[-1]
        return re.findall(r"^(\S+\.lib)$", section.split("Linker Statistics", 1)[0], re.M)

    def without_emulator(self, name):
        """The instructions of a function with the emulator's interrupts
        turned back into the coprocessor instructions they stand for: the
        linker's fix-ups made CD 34..CD 3B out of wait and escape (9B D8..9B
        DF), and CD 3D out of nop and wait (90 9B).  Each interrupt is undone
        in turn, since the bytes after it decode rightly only then.  Returns
        (instructions, the interrupt numbers found in order)."""
        code = bytearray(self.code(name))
        found = []
        start = self.address(name)
        while True:
            listing = self.disassemble(name, bytes(code))
            pending = [i for i in listing if i.emulator_interrupt() not in (None, 0x3C)]
            if not pending:
                return listing, found
            first = pending[0]
            number = first.emulator_interrupt()
            found.append(number)
            at = first.interrupt_address() - start
            code[at:at + 2] = bytes([0x9B, 0xD8 + number - 0x34]) if number < 0x3C else b"\x90\x9b"
