"""The machine code of each kernel of a built program, as text to keep with
a saved result: the whole function and its timed loop (and for benchfn
the functions of its call tree), so that a reader sees why one build is
faster than another long after the program itself is gone.

A Linux program is read with objdump (machine_code.py; another machine's
with its cross toolchain's objdump), a DOS program with ndisasm and its
linker's map (machine_code_dos.py); each line of a text is one
instruction, its address first.  The timed loop is found by what runs once
per iteration of the trial rather than by the shape of its jumps (see
timed_loop), its blocks placed out of line following it after a line of
their own (OUT_OF_LINE); a loop the compiler removed is None.

The manual's page: docs/reports.md ("The page")."""

import bisect
import collections
import os
import re
import shutil
import subprocess

from machinecode import machine_code
from machinecode import machine_code_dos
from common import targets
from common import zandrel_output

KERNELS = zandrel_output.KERNELS
CALL_TREE = ("f0", "f1", "f2", "f3")
OUT_OF_LINE = "    ... out of line, jumping back into the loop:"

# What loop finding needs of an instruction, whichever disassembler read it.
#   jump: the address a direct jump goes to (None for any other instruction)
#   unconditional: an unconditional jump
#   call: the name of the function a direct call enters ("" for an
#       indirect call or an unknown target; None for no call)
#   ends: the instruction leaves the function (a return)
Step = collections.namedtuple("Step", "address text jump unconditional call ends")


class ListingError(Exception):
    """No listing can be made of this program."""


# ---- Linux programs: objdump ----------------------------------------------

# "8049600 <benchdbl(int, char**)+0x60>": the target of a direct branch
# (the last operand: "bnez a5,e4e <benchfn(int, char**)+0x36>" on RISC-V).
OBJDUMP_TARGET = re.compile(r"([0-9a-f]+) <([^>]*)>")
# ARM's condition codes, as they follow b in a conditional branch (bne, bls).
ARM_CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt",
                  "gt", "le", "al"}
RISCV_BRANCHES = {"beq", "bne", "blt", "bge", "bltu", "bgeu", "beqz", "bnez", "blez", "bgez", "bltz",
                  "bgtz", "bgt", "ble", "bgtu", "bleu"}


def transfer(isa, mnemonic, operands):
    """(jump, unconditional, call, returns) of an instruction of the
    instruction set isa (x86, aarch64, armhf, riscv64): whether it is a jump
    (a branch that is not a call), an unconditional one, a call, and
    whether it leaves the function."""
    m = mnemonic
    if isa == "aarch64":
        return ((m in ("b", "br", "cbz", "cbnz", "tbz", "tbnz") or m.startswith("b.")),
                m in ("b", "br"), m in ("bl", "blr"), m == "ret")
    if isa == "armhf":
        base = m.split(".")[0]         # b.n, bne.w: the encoding's width
        branch = base == "b" or (base[:1] == "b" and base[1:] in ARM_CONDITIONS) or base in ("cbz", "cbnz")
        returns = ((base == "bx" and operands == "lr")
                   or (base.startswith(("pop", "ldm")) and "pc" in operands)
                   or (base == "ldr" and operands.startswith("pc,")))
        return branch, base in ("b", "bal"), base in ("bl", "blx"), returns
    if isa == "riscv64":
        return (m in RISCV_BRANCHES or m in ("j", "jr"), m in ("j", "jr"),
                m in ("jal", "jalr", "call"), m == "ret")
    return m.startswith("j"), m in ("jmp", "jmpl", "jmpq"), m.startswith("call"), m.startswith("ret")


def objdump_steps(code, name, isa="x86"):
    """Steps of machine_code.Instruction objects of the function name; a
    branch within the function shows the target's address alone, as the
    lines show theirs."""
    steps = []
    for ins in code:
        is_jump, unconditional, is_call, returns = transfer(isa, ins.mnemonic, ins.operands)
        found = None
        if is_jump or is_call:
            found = ([m for m in OBJDUMP_TARGET.finditer(ins.operands)] or [None])[-1]
        jump = int(found.group(1), 16) if found and is_jump else None
        call = None
        if is_call:
            call = machine_code.plain_name(found.group(2)) if found and "+" not in found.group(2) else ""
        operands = OBJDUMP_TARGET.sub(lambda m: shortened(m, name), ins.operands)
        text = "%x:  %-6s %s" % (ins.address, ins.mnemonic, operands)
        steps.append(Step(ins.address, text.rstrip(), jump, unconditional, call, returns))
    return steps


def shortened(found, name):
    if machine_code.plain_name(found.group(2).split("+")[0]) == name:
        return found.group(1)
    return found.group(0)


def instruction_set(tool):
    """x86, or the name of the cross target whose objdump is tool."""
    for t in targets.TARGETS:
        if t["objdump"] == tool:
            return t["name"]
    return "x86"


def linux_listings(program):
    tool = machine_code.objdump_for(program)
    if not shutil.which(tool):
        raise ListingError("objdump is missing (Debian package binutils)" if tool == "objdump" else
                           "%s is missing (the binutils of its cross toolchain)" % tool)
    isa = instruction_set(tool)
    try:
        defined = machine_code.symbols(program)
    except (OSError, RuntimeError) as e:
        # objdump's message ends with what is wrong: "file format not recognized".
        raise ListingError("%s cannot read %s: %s" % (tool, program, str(e).rsplit(": ", 1)[-1]))

    def read(name):
        if name not in defined or defined[name][1] == 0:
            return None
        return objdump_steps(machine_code.function(program, name), name, isa)
    return listings_of(read)


# ---- DOS programs: ndisasm and the map -------------------------------------

# ndisasm's direct near jumps: "jmp short 0x1a2", "jnz near 0x3c0",
# "loop 0x1a2".
NDISASM_BRANCH = re.compile(r"(j\w+|loop\w*|jcxz)\s+(?:short\s+|near\s+)?0x([0-9a-f]+)\Z", re.I)


def ndisasm_steps(code, names_at):
    """Steps of machine_code_dos.Instruction objects; names_at maps the
    offsets of the map's functions to their names."""
    steps = []
    for ins in code:
        text = ins.text
        branch = NDISASM_BRANCH.match(text)
        called = ins.call_target()
        steps.append(Step(
            ins.address, "%04x:  %s" % (ins.address, text),
            int(branch.group(2), 16) if branch else None,
            bool(branch) and branch.group(1).lower() == "jmp",
            names_at.get(called, "") if called is not None else ("" if text.startswith("call") else None),
            text.startswith(("ret", "iret"))))
    return steps


def dos_listings(program):
    map_path = os.path.splitext(program)[0] + ".map"
    if not machine_code_dos.have_ndisasm():
        raise ListingError("ndisasm is missing (Debian package nasm)")
    try:
        exe = machine_code_dos.Program(program, map_path)
    except OSError as e:
        raise ListingError("%s cannot be read: %s" % (e.filename or program, e.strerror or e))
    except ValueError as e:
        raise ListingError(str(e))
    names_at = {offset: name for name, (_, offset, _) in exe.functions.items()}

    def read(name):
        if name not in exe.functions:
            return None
        try:
            return ndisasm_steps(exe.disassemble(name), names_at)
        except subprocess.CalledProcessError as e:
            raise ListingError("ndisasm failed on %s of %s: %s" % (name, program, e))
    return listings_of(read)


# ---- Both ------------------------------------------------------------------

def listings(program, runs_on):
    """{kernel: {"function", "loop"[, "calls"]}} of a built program (see the
    module's description); raises ListingError when it cannot be read."""
    if not os.path.isfile(program):
        raise ListingError("no program %s" % program)
    if runs_on in ("pc8086", "dosbox"):
        return dos_listings(program)
    if runs_on not in ("linux", "qemu"):
        raise ListingError("no listing of a program that runs on %s" % runs_on)
    return linux_listings(program)


def listings_of(read):
    """The listings of every kernel, read(name) giving a function's steps
    or None."""
    found = {}
    for kernel in KERNELS:
        steps = read(kernel)
        if steps is None:
            raise ListingError("the program has no function %s" % kernel)
        entry = {"function": text(steps), "loop": loop_text(steps)}
        if kernel == "benchfn":
            entry["calls"] = {}
            for name in CALL_TREE:
                callee = read(name)
                entry["calls"][name] = text(callee) if callee is not None else None
        found[kernel] = entry
    return found


def text(steps):
    return "\n".join(s.text for s in steps) + "\n"


def loop_text(steps):
    """The text of the timed loop of a function's steps, its out-of-line
    blocks after it; None when it has no loop."""
    found = timed_loop(steps)
    if found is None:
        return None
    first, last, blocks = found
    lines = [s.text for s in steps[first:last + 1]]
    for start, end in blocks:
        lines += [OUT_OF_LINE] + [s.text for s in steps[start:end + 1]]
    return "\n".join(lines) + "\n"


def timed_loop(steps):
    """(first, last, out-of-line blocks) as indexes into steps: the loop
    whose body runs once per iteration of the trial, as the widest set of
    instructions that can each reach itself again without calling what runs
    once a trial (a strongly connected part of the function's flow of
    control, those calls cut out: see runs_each_iteration).  Its
    instructions up to the function's first return after them are the
    loop's stretch, from the first to the last; those placed after a
    return, which a branch of the loop enters and which jump back into it,
    are its blocks out of line, each ending at an unconditional jump.  None
    when nothing loops."""
    members = widest_cycle(steps)
    if not members:
        return None
    # Pieces of the loop apart from each other by a return between them.
    pieces, current = [], [members[0]]
    for n in members[1:]:
        if any(s.ends for s in steps[current[-1] + 1:n]):
            pieces.append(current)
            current = []
        current.append(n)
    pieces.append(current)
    main = max(pieces, key=len)
    blocks = []
    for piece in pieces:
        if piece is main:
            continue
        start = piece[0]
        for previous, n in zip(piece, piece[1:] + [None]):
            if n is None or n != previous + 1 or steps[previous].unconditional:
                blocks.append((start, previous))
                start = n
    return main[0], main[-1], blocks


def widest_cycle(steps):
    """The indexes, in order, of the largest strongly connected set of steps
    with a cycle through them, the calls of what runs once a trial left out
    (runs_each_iteration); [] where there is none."""
    addresses = [s.address for s in steps]
    allowed = [runs_each_iteration(s) for s in steps]

    def landing(address):
        """The step a jump to address enters: the one at it, or the one it
        falls inside (ndisasm writes "wait" and the x87 instruction after
        it as one line, and a jump may enter after the wait)."""
        if address is None or not steps or not addresses[0] <= address:
            return None
        n = bisect.bisect_right(addresses, address) - 1
        if address != addresses[n] and n + 1 == len(steps):
            return None  # past the function's last instruction
        return n

    def successors(n):
        s = steps[n]
        out = []
        if not s.ends and not s.unconditional and n + 1 < len(steps):
            out.append(n + 1)
        target = landing(s.jump)
        if target is not None:
            out.append(target)
        return [m for m in out if allowed[m]]

    # Tarjan's algorithm, without recursion (a function has thousands of
    # instructions at most, but Python's stack is short).
    order, low, on_stack, stack, best = {}, {}, set(), [], []
    for root in range(len(steps)):
        if root in order or not allowed[root]:
            continue
        work = [(root, iter(successors(root)))]
        order[root] = low[root] = len(order)
        stack.append(root)
        on_stack.add(root)
        while work:
            n, pending = work[-1]
            for m in pending:
                if m not in order:
                    order[m] = low[m] = len(order)
                    stack.append(m)
                    on_stack.add(m)
                    work.append((m, iter(successors(m))))
                    break
                if m in on_stack:
                    low[n] = min(low[n], order[m])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[n])
                if low[n] == order[n]:
                    part = []
                    while True:
                        m = stack.pop()
                        on_stack.discard(m)
                        part.append(m)
                        if m == n:
                            break
                    loops = len(part) > 1 or n in successors(n)
                    if loops and len(part) > len(best):
                        best = sorted(part)
    return best


def runs_each_iteration(step):
    """Whether a step may be part of the timed loop: any but a call of a
    function that runs once a trial (printf, the conversion of the count):
    calls into the call tree, of the compiler's run-time helpers (long
    division on a 16-bit machine, __I4D; an ARM's __aeabi_idivmod), and of
    targets that have no name (a DOS floating-point emulator's entry) may."""
    return (step.call is None or step.call in CALL_TREE or step.call == ""
            or (step.call.startswith("__") and not ONCE_A_TRIAL.search(step.call)))


# The names of what prints or converts, which a run-time helper's name never
# holds (__printf_chk is printf with a check).
ONCE_A_TRIAL = re.compile(r"printf|puts|put[cs]|write|strto|ato[il]|_chk")
