"""Reads the machine code of a built program with objdump (binutils): one
function at a time, looked up by its source name ("f0", "benchdbl"), as
instructions in AT&T syntax (x86; a program for aarch64, armhf or riscv64
is read by its cross toolchain's objdump, in that machine's syntax), and
what the tests ask of it: its calls and jumps, its SSE and x87
instructions, its stores into the stack frame.

A function's range is its symbol's address and size, so the padding the
assembler puts between functions is not part of it.  What the listings
are for: docs/reports.md ("The page")."""

import collections
import re
import subprocess

from common import targets

Instruction = collections.namedtuple("Instruction", "address mnemonic operands")

# Prefixes objdump prints before the mnemonic.
PREFIXES = {"bnd", "notrack", "lock", "rep", "repz", "repe", "repnz", "repne", "data16", "addr32"}
INSTRUCTION = re.compile(r"\s*([0-9a-f]+):\t(.*)\Z")
# The target of a direct call or jump: "8049ac0 <f3()>"; a target inside a
# function reads "<f2()+0x39>".
TARGET = re.compile(r"[0-9a-f]+ <([^>+]*)(\+0x[0-9a-f]+)?>\Z")
FRAME_OPERAND = re.compile(r"-?(?:0x[0-9a-f]+)?\(%(?:ebp|esp)\)")


# The ELF e_machine of the programs that the host's objdump does not read,
# and the cross binutils' objdump that does.
CROSS_OBJDUMP = {t["e_machine"]: t["objdump"] for t in targets.TARGETS}


def objdump_for(binary):
    """The objdump that reads a binary: its machine's cross objdump (from
    the cross toolchain's binutils), or the host's."""
    try:
        with open(binary, "rb") as f:
            head = f.read(20)
    except OSError:
        return "objdump"
    if head[:4] != b"\x7fELF" or len(head) < 20:
        return "objdump"
    machine = int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")
    return CROSS_OBJDUMP.get(machine, "objdump")


def objdump(*args):
    """Runs the objdump that reads the binary (the last argument)."""
    done = subprocess.run([objdump_for(args[-1])] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("objdump %s: %s" % (" ".join(args), done.stderr.strip()))
    return done.stdout


def architecture(binary):
    """The file format and architecture objdump names: ("elf32-i386", "i386")."""
    text = objdump("-f", binary)
    fmt = re.search(r"file format (\S+)", text).group(1)
    arch = re.search(r"architecture: ([^,\n]+)", text).group(1)
    return fmt, arch


def plain_name(symbol):
    """A demangled symbol without its parameter list and visibility:
    "benchfn(int, char**)" gives "benchfn"."""
    if symbol.startswith(".hidden "):
        symbol = symbol[len(".hidden "):]
    return symbol.split("(")[0]


def symbols(binary):
    """{source name: (address, size)} of the functions defined in a binary."""
    found = {}
    for line in objdump("-t", "-C", binary).splitlines():
        # "08049440 g     F .text\t00000063              benchreg(int, char**)"
        fields = line.split(None, 1)
        if len(fields) < 2 or not re.match(r"[0-9a-f]+\Z", fields[0]):
            continue
        head, _, rest = fields[1].partition("\t")
        flags = head.split()
        if "F" not in flags or "*UND*" in flags or not rest:
            continue
        size, _, name = rest.strip().partition(" ")
        found[plain_name(name.strip())] = (int(fields[0], 16), int(size, 16))
    return found


def function(binary, name):
    """The instructions of one function, in address order.  Raises KeyError
    when the binary defines no function of that name (or it has no code)."""
    address, size = symbols(binary)[name]
    if size == 0:
        raise KeyError(name)
    return parsed(objdump("-d", "-C", "--no-show-raw-insn",
                          "--start-address=%#x" % address,
                          "--stop-address=%#x" % (address + size), binary))


def parsed(text):
    """The instructions of objdump's text (-d --no-show-raw-insn), in its
    order."""
    code = []
    for line in text.splitlines():
        found = INSTRUCTION.match(line)
        if not found:
            continue
        words = found.group(2).split()
        while len(words) > 1 and words[0] in PREFIXES:
            words.pop(0)
        if words:
            code.append(Instruction(int(found.group(1), 16), words[0], " ".join(words[1:])))
    return code


def is_call(ins):
    return ins.mnemonic.startswith("call")


def is_jump(ins):
    return ins.mnemonic.startswith("j")


def target(ins):
    """The function a direct call or jump enters at its start, or None (an
    indirect transfer, or a branch inside a function)."""
    found = TARGET.match(ins.operands)
    if not found or found.group(2):
        return None
    return plain_name(found.group(1))


def transfers(code):
    """[(mnemonic, function)] of every call and jump that enters a function
    at its start (a tail jump reads ("jmp", "f3")), in order."""
    return [(ins.mnemonic, target(ins)) for ins in code
            if (is_call(ins) or is_jump(ins)) and target(ins)]


def x87(code):
    """The x87 instructions (every x87 mnemonic begins with f)."""
    return [ins for ins in code if ins.mnemonic.startswith("f")]


def sse(code):
    """The instructions that use an SSE (or AVX) register."""
    return [ins for ins in code if re.search(r"%[xyz]mm", ins.operands)]


def operands(ins):
    """The operands of an instruction, split at the commas that separate
    them (not those of an address such as "0x20(%eax,%ebx,4)")."""
    return [op.strip() for op in re.findall(r"(?:[^,(]|\([^)]*\))+", ins.operands)]


def frame_operand(ins):
    """The stack-frame memory operand of an instruction ("-0xc(%ebp)",
    "0x18(%esp)"), or None."""
    found = FRAME_OPERAND.search(ins.operands)
    return found.group(0) if found else None


def frame_stores(code):
    """[(instruction, slot)] of the instructions that write a stack-frame
    slot: a mov or x87 store whose destination (the last AT&T operand) is
    in the frame, in address order."""
    stores = []
    for ins in code:
        if not (ins.mnemonic.startswith("mov") or ins.mnemonic.startswith("fst")
                or ins.mnemonic.startswith("fist")):
            continue
        ops = operands(ins)
        # An integer store names a source first; an x87 store only its
        # destination.
        if len(ops) == 2 or (ops and ins.mnemonic.startswith("f")):
            slot = FRAME_OPERAND.fullmatch(ops[-1])
            if slot:
                stores.append((ins, slot.group(0)))
    return stores
