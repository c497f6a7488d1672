#!/usr/bin/python3
"""Counts the instructions each kernel of a zandrel program executes
(tools/instructions PROGRAM, and tools/compare --instructions through
count).

An x86 program runs once under valgrind's callgrind, a program of another
machine (aarch64, armhf, riscv64) once under its qemu-user emulator, which
logs every block it translates and every execution of one (QemuLog;
--qemu counts an x86 program that way too, to the same instruction).  A
kernel's figure is the instructions executed in the program's own code
while it runs (the kernel, its call tree and itercount; not the C library
nor the PLT), divided by the operations of all its trials.  The count is
the same in every run because the run loads a stand-in for clock()
(instructions_clock.c) with which every measurement runs 1, 10, 100 and
1000 iterations; a statically linked program cannot load it and is refused.

How to read the counts: docs/instructions.md."""

import bisect
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

try:
    from elftools.common.exceptions import ELFError
    from elftools.elf.elffile import ELFFile
except ImportError:
    ELFFile = None

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from running import check  # noqa: E402
from machinecode import facts  # noqa: E402
from common import cli  # noqa: E402
from common import procs  # noqa: E402
from reports import render  # noqa: E402
from common import targets  # noqa: E402
from common import zandrel_output  # noqa: E402

KERNELS = zandrel_output.KERNELS
BANNER = render.INSTRUCTIONS_BANNER
OPERATIONS_PER_ITERATION = 1000
# The trials every measurement runs on the stand-in clock.
TRIAL_COUNTS = [1, 10, 100, 1000]
CLOCK_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "instructions_clock.c")
# The x86 programs, by (ELF class, machine): valgrind runs them here, qemu
# with --qemu (with the host's own libraries).  "gcc" builds the stand-in
# clock for them and comes from "gcc_package": 32-bit programs take Debian's
# i686 cross compiler, which installs beside every other cross compiler (the
# multilib packages do not).
QEMU_TARGETS = {
    (64, "EM_X86_64"): {"name": "x86-64", "qemu": "qemu-x86_64", "root": None,
                        "gcc": "gcc", "gcc_package": "gcc"},
    (32, "EM_386"): {"name": "i386", "qemu": "qemu-i386", "root": None,
                     "gcc": "i686-linux-gnu-gcc", "gcc_package": "gcc-i686-linux-gnu"},
}
# The programs valgrind counts: (compiler, package) of their stand-in clock.
CLOCK_COMPILERS = {machine: (t["gcc"], t["gcc_package"]) for machine, t in QEMU_TARGETS.items()}
# What qemu logs (-d page,in_asm,exec,nochain): where the program's code was
# loaded; each translated block ("IN:", then one line per instruction, an
# x86 instruction's further bytes on lines of bytes alone, then a blank
# line); each execution of a block, its guest address the second field in
# the brackets.
QEMU_LOG = ["-d", "page,in_asm,exec,nochain"]
LOG_START_CODE = re.compile(r"start_code\s+0x([0-9a-fA-F]+)")
LOG_INSTRUCTION = re.compile(r"0x([0-9a-fA-F]+):\s+(.*)")
LOG_BYTES_ONLY = re.compile(r"(?:[0-9a-f]{2}\s*)+\Z")
PF_X = 1
# The compiler-id of the counted run; its row is not read.
RUN_LABEL = "instructions"
FUNCTION_NAME = re.compile(r"(\w+)\(")
# Lines of valgrind's log that say why the program did not run to its end.
LOG_FAILURE = re.compile(r"terminating|unhandled|[Uu]nrecognised|rror|valgrind:")


class InstructionsError(Exception):
    """Nothing could be counted for this program; the message says why in
    one line."""


def count(program, timeout=120, counter=None):
    """Runs program once under callgrind (an x86 program) or its qemu
    emulator (another machine's, an x86 kind this kernel does not run
    (targets.runs_here), or any with counter="qemu"); returns, for
    each of the five kernels, the instructions executed in its own code,
    the operations it ran and their quotient.  Raises InstructionsError
    when the counter is missing, the program is not one it can run with the
    stand-in clock, the run fails or takes longer than timeout seconds."""
    machine = program_machine(program)
    emulator = None
    if counter is None and machine in QEMU_TARGETS and not targets.runs_here(QEMU_TARGETS[machine]["name"]):
        # valgrind runs a program only where the kernel does: there the
        # count is qemu's, the same to the instruction.
        counter = "qemu"
    if counter == "qemu" or machine not in CLOCK_COMPILERS:
        emulator = QEMU_TARGETS.get(machine) or targets.by_elf(*machine)
        if emulator is None:
            raise InstructionsError("%s is a %d-bit %s program; instructions are counted for x86 Linux "
                                    "programs and, under qemu, for %s programs"
                                    % (program, machine[0], machine[1],
                                       ", ".join(t["name"] for t in targets.TARGETS)))
    with tempfile.TemporaryDirectory(prefix="zandrel-instructions-") as tmp:
        if emulator is None:
            valgrind = shutil.which("valgrind")
            if not valgrind:
                raise InstructionsError("valgrind is not installed (apt-get install valgrind)")
            clock = build_clock(CLOCK_COMPILERS[machine], tmp)
            output, parts = run_callgrind(valgrind, program, clock, tmp, timeout)
            trials = trial_counts(program, output, "valgrind")
            instructions = kernel_instructions(program, parts, os.path.realpath(program), trials)
        else:
            missing = targets.emulator_missing(emulator)
            if missing:
                raise InstructionsError("%s cannot be counted: %s" % (program, missing))
            clock = build_clock((emulator["gcc"], emulator["gcc_package"]), tmp)
            output, instructions, calls = run_qemu(emulator, program, clock, tmp, timeout)
            trials = trial_counts(program, output, emulator["qemu"])
            check_calls(program, calls, trials)
    counts = {}
    for kernel in KERNELS:
        operations = sum(trials[kernel]) * OPERATIONS_PER_ITERATION
        counts[kernel] = {
            "instructions": instructions[kernel],
            "operations": operations,
            "per_op": instructions[kernel] / operations,
        }
    return counts


def program_machine(program):
    """(ELF class, machine) of a zandrel program; refuses a program that
    cannot load the stand-in clock."""
    if ELFFile is None:
        raise InstructionsError("python3-pyelftools is not installed (apt-get install python3-pyelftools)")
    try:
        with open(program, "rb") as f:
            if f.read(4) != b"\x7fELF":
                raise InstructionsError("%s is not a Linux program (no ELF header): instructions are counted "
                                        "for Linux builds only, not for DOS builds" % program)
            f.seek(0)
            elf = ELFFile(f)
            kind = (elf.elfclass, elf["e_machine"])
            dynamic = any(s["p_type"] == "PT_INTERP" for s in elf.iter_segments())
            imports_clock = "clock" in undefined_symbols(elf)
    except OSError as e:
        raise InstructionsError("%s: %s" % (program, e.strerror))
    except ELFError as e:
        raise InstructionsError("%s is a damaged ELF file: %s" % (program, e))
    if not dynamic:
        raise InstructionsError("%s is statically linked: its clock() cannot be replaced, so its trials "
                                "and its count would change from run to run" % program)
    if not imports_clock:
        raise InstructionsError("%s does not take clock() from the C library; it is not a zandrel program" % program)
    return kind


def undefined_symbols(elf):
    """The names the program takes from shared libraries."""
    dynsym = elf.get_section_by_name(".dynsym")
    if dynsym is None:
        return set()
    return {s.name for s in dynsym.iter_symbols() if s["st_shndx"] == "SHN_UNDEF"}


def build_clock(compiler, folder):
    """Compiles the stand-in clock into folder with compiler, a (command,
    package) pair; returns the library's path."""
    command, package = compiler
    library = os.path.join(folder, "clock.so")
    cmd = [command, "-O2", "-shared", "-fPIC", CLOCK_SOURCE, "-o", library]
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError as e:
        raise InstructionsError("cannot compile the stand-in clock: %s: %s (apt-get install %s)"
                                % (command, e.strerror, package))
    if done.returncode != 0:
        first = (done.stdout.strip().splitlines() or ["no message"])[0]
        raise InstructionsError("cannot compile the stand-in clock with %s: %s" % (command, first))
    return library


def run_callgrind(valgrind, program, clock, folder, timeout):
    """Runs the program under callgrind with the stand-in clock; returns its
    standard output and the parts callgrind wrote.  Only the kernels' own
    calls are collected (--toggle-collect), a part written at every reading
    of the clock (--dump-before=clock), so each part holds one trial of one
    kernel; the PLT stubs, the linker's door into the C library and not code
    the compiler emitted, are kept apart in no object (--skip-plt=no)."""
    profile = os.path.join(folder, "callgrind.out")
    log = os.path.join(folder, "valgrind.log")
    cmd = [valgrind, "--tool=callgrind", "--log-file=" + log, "--callgrind-out-file=" + profile,
           "--collect-atstart=no", "--dump-before=clock", "--combine-dumps=yes",
           "--skip-plt=no", "--compress-strings=no", "--compress-pos=no", "--dump-line=no"]
    cmd += ["--toggle-collect=%s(*)" % kernel for kernel in KERNELS]
    cmd += [os.path.realpath(program), "1", RUN_LABEL]
    env = dict(os.environ, LD_PRELOAD=clock)
    # In a process group of its own, ended with the tool on every way out.
    try:
        process = procs.start(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
    except OSError as e:
        raise InstructionsError("valgrind cannot be started: %s" % (e.strerror or e))
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise InstructionsError("%s did not finish under valgrind within %g s" % (program, timeout))
    finally:
        procs.end(process, grace=0.2)
    if process.returncode != 0 or not os.path.exists(profile):
        status = ("exit status %d" % process.returncode if process.returncode >= 0
                  else "killed by signal %d" % -process.returncode)
        raise InstructionsError("valgrind cannot run %s (%s): %s" % (program, status, complaint(stderr, log)))
    return stdout.decode("latin-1"), read_parts(profile)


def complaint(stderr, log):
    """What went wrong, in one line: the last line of the program's standard
    error (where valgrind also says why it could not start the program),
    else the first line of valgrind's log that reports a failure."""
    lines = message_lines(stderr.decode("latin-1").splitlines())
    if not lines and log and os.path.exists(log):
        with open(log, encoding="latin-1") as f:
            lines = [line for line in message_lines(f.read().splitlines()) if LOG_FAILURE.search(line)][:1]
    return lines[-1] if lines else "no message"


def message_lines(lines):
    """The lines that say something, without the "==PID==" that valgrind
    (and ASan) put before them."""
    lines = [re.sub(r"^==\d+== ?", "", line).strip() for line in lines]
    return [line for line in lines if line]


def read_parts(profile):
    """The self cost in instructions of every function of every part of a
    callgrind profile: a list of {(object, function): instructions}."""
    parts = []
    part = collections.Counter()
    obj = fn = None
    column = 1
    inclusive = False
    with open(profile, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("part:"):
                part = collections.Counter()
                parts.append(part)
                obj = fn = None
            elif line.startswith("positions:"):
                column = len(line.split()) - 1
            elif line.startswith("ob="):
                obj = line[3:]
            elif line.startswith("fn="):
                fn = line[3:]
            elif line.startswith("calls="):
                # The cost line after a call is the callee's inclusive cost,
                # already counted where the callee's own code is.
                inclusive = True
            elif line[:1].isdigit():
                fields = line.split()
                if inclusive:
                    inclusive = False
                elif len(fields) > column:
                    part[(obj, fn)] += int(fields[column])
    return parts


def trial_counts(program, output, counter):
    """The iteration counts of each kernel's trials, as the run printed
    them; they must be those of the stand-in clock."""
    try:
        run = zandrel_output.parse(output)
    except zandrel_output.OutputError as e:
        raise InstructionsError("%s under %s: the output is not a zandrel run: %s" % (program, counter, e))
    trials = {}
    for m in run["measurements"]:
        counts = [c for c, _ in m["trials"]]
        if counts != TRIAL_COUNTS:
            raise InstructionsError("%s under %s: %s ran %s iterations, not %s: the stand-in clock "
                                    "did not take hold" % (program, counter, m["kernel"], counts, TRIAL_COUNTS))
        trials[m["kernel"]] = counts
    return trials


def check_calls(program, calls, trials):
    """Every trial of every kernel called its function once."""
    for kernel in KERNELS:
        if calls[kernel] != len(trials[kernel]):
            raise InstructionsError("%s: %d of the %d calls of %s were seen: the program has no function of "
                                    "that name (stripped of its symbols, or the kernel expanded in line into "
                                    "the harness)" % (program, calls[kernel], len(trials[kernel]), kernel))


def kernel_instructions(program, parts, path, trials):
    """The instructions executed in the program's own code during each
    kernel's trials.  Every part that holds any belongs to exactly one
    kernel call, the one whose function is among them."""
    totals = dict.fromkeys(KERNELS, 0)
    calls = collections.Counter()
    for part in parts:
        own = {fn: n for (obj, fn), n in part.items() if obj == path and n}
        if not own:
            continue
        kernels = {kernel_of(fn) for fn in own} - {None}
        if len(kernels) != 1:
            raise InstructionsError("%s: one trial's instructions belong to %s; expected one kernel"
                                    % (program, " and ".join(sorted(kernels)) or "no kernel"))
        kernel = kernels.pop()
        totals[kernel] += sum(own.values())
        calls[kernel] += 1
    check_calls(program, calls, trials)
    return totals


# ---- Under qemu ------------------------------------------------------------
#
# qemu-user translates the program's code a block at a time (a block ends at
# a branch) and, with -d exec,nochain, logs every execution of a block
# before it runs; -d in_asm logs each block's instructions when it is
# translated.  A block's instructions times its executions is the count;
# the blocks are told apart by their guest address, the last translation
# at an address being the one that runs.  A kernel's share is every block
# of the program's own functions (its .text; the PLT and the libraries are
# not counted, as under callgrind) from the block at the kernel's entry up
# to the next block of the function that called it (tabulate, or main where
# it was expanded in line): the kernel's call tree, itercount and the parts
# split off its functions included.

def own_functions(program):
    """[(start, end, name)] of the program's functions as linked (ARM's
    Thumb bit cleared), sorted, and the address of its first code."""
    with open(program, "rb") as f:
        elf = ELFFile(f)
        thumb = elf["e_machine"] == "EM_ARM"
        # qemu logs the address of the lowest segment of code as start_code.
        lowest = min(s["p_vaddr"] for s in elf.iter_segments()
                     if s["p_type"] == "PT_LOAD" and s["p_flags"] & PF_X)
        table = elf.get_section_by_name(".symtab")
        if table is None:
            raise InstructionsError("%s has no symbol table (stripped?): its kernels cannot be told apart"
                                    % program)
        functions = set()
        for sym in table.iter_symbols():
            if sym["st_info"]["type"] == "STT_FUNC" and sym["st_shndx"] != "SHN_UNDEF" and sym["st_size"]:
                start = sym["st_value"] & ~1 if thumb else sym["st_value"]
                functions.add((start, start + sym["st_size"], sym.name))
    return sorted(functions), lowest


class QemuLog:
    """Reads qemu's log as it comes, counting the program's instructions per
    kernel."""

    def __init__(self, functions, lowest):
        self.functions, self.lowest = functions, lowest
        self.starts = [f[0] for f in functions]
        self.entries = {}
        for start, _, name in functions:
            if facts.source_name(name) in KERNELS and "." not in name:
                self.entries[start] = facts.source_name(name)
        self.bias = None
        self.sizes = {}        # guest address: the instructions of its block
        self.where = {}        # address as logged: (function, kernel entered, address) or None
        self.totals = dict.fromkeys(KERNELS, 0)
        self.calls = collections.Counter()
        self.failure = None

    def function_at(self, address):
        """(name, kernel whose entry this is or None) of the program's
        function holding a guest address, or None."""
        if self.bias is None:
            return None
        linked = address - self.bias
        n = bisect.bisect_right(self.starts, linked) - 1
        if n < 0 or linked >= self.functions[n][1]:
            return None
        return self.functions[n][2], self.entries.get(linked)

    def read(self, stream):
        """Reads the log to its end."""
        block = size = None
        inside = caller = last = None
        sizes, where, totals, calls = self.sizes, self.where, self.totals, self.calls
        for line in stream:
            if line.startswith("Trace "):
                pc = line[line.index("[") + 1:].split("/", 2)[1]
                found = where.get(pc, False)
                if found is False:
                    address = int(pc, 16)
                    found = where[pc] = self.function_at(address)
                    if found is not None and address not in sizes:
                        raise InstructionsError("qemu ran the block at %#x without logging its code" % address)
                    if found is not None:
                        where[pc] = found = found + (address,)
                if found is None:
                    continue
                function, entry, address = found
                if inside is None:
                    if entry is not None:
                        inside, caller = entry, last
                        calls[entry] += 1
                        totals[entry] += sizes[address]
                elif function == caller:
                    inside = None
                else:
                    totals[inside] += sizes[address]
                last = function
            elif block is not None:
                instruction = LOG_INSTRUCTION.match(line)
                if instruction:
                    if block is True:
                        block = int(instruction.group(1), 16)
                    if not LOG_BYTES_ONLY.match(instruction.group(2)):
                        size += 1
                elif not line.strip():
                    if block is not True:
                        # A new translation at an address runs from now on.
                        sizes[block] = size
                    block = None
            elif line.startswith("IN:"):
                block, size = True, 0
            elif self.bias is None and line.startswith("start_code"):
                self.bias = int(LOG_START_CODE.match(line).group(1), 16) - self.lowest
        return self


def run_qemu(emulator, program, clock, folder, timeout):
    """Runs the program under its emulator with the stand-in clock, reading
    the log through a pipe as it is written (it runs to gigabytes for an
    unoptimised build); returns the program's standard output, each
    kernel's instructions and its calls."""
    functions, lowest = own_functions(program)
    log_path = os.path.join(folder, "qemu.log")
    os.mkfifo(log_path)
    out_path, err_path = os.path.join(folder, "stdout"), os.path.join(folder, "stderr")
    settings = ["-E", "LD_PRELOAD=" + clock, "-D", log_path] + QEMU_LOG
    cmd = targets.command(emulator, os.path.realpath(program), ["1", RUN_LABEL], settings)
    log = QemuLog(functions, lowest)

    def read():
        try:
            with open(log_path, encoding="latin-1") as stream:
                log.read(stream)
                # Whatever follows a failure, the emulator is not held up.
                for _ in stream:
                    pass
        except InstructionsError as e:
            log.failure = str(e)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = procs.start(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
    except OSError as e:
        release(log_path, reader)
        raise InstructionsError("%s cannot be started: %s" % (emulator["qemu"], e.strerror or e))
    finished = procs.wait(process, timeout)
    # A run that ended before it opened its log leaves the reader waiting.
    release(log_path, reader)
    with open(out_path, "rb") as f:
        stdout = f.read().decode("latin-1")
    with open(err_path, "rb") as f:
        stderr = f.read()
    if not finished:
        raise InstructionsError("%s did not finish under %s within %g s" % (program, emulator["qemu"], timeout))
    if process.returncode != 0:
        status = ("exit status %d" % process.returncode if process.returncode >= 0
                  else "killed by signal %d" % -process.returncode)
        raise InstructionsError("%s cannot run %s (%s): %s"
                                % (emulator["qemu"], program, status, complaint(stderr, None)))
    if log.failure:
        raise InstructionsError("%s under %s: %s" % (program, emulator["qemu"], log.failure))
    if log.bias is None:
        raise InstructionsError("%s under %s: the log does not say where the program was loaded"
                                % (program, emulator["qemu"]))
    return stdout, log.totals, log.calls


def release(fifo, reader):
    """Lets a reader blocked in opening the fifo go on (to the end of the
    log, there being no writer left), and waits for it."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass
    reader.join()


def kernel_of(function):
    """The kernel a function of the program is, or None (callgrind names
    them as demangled, "benchreg(int, char**)", a clone with a suffix)."""
    found = FUNCTION_NAME.match(function)
    return found.group(1) if found and found.group(1) in KERNELS else None


def result_row(label, counts, word=""):
    """One row of the table: the label cut to 22 characters and five slots,
    marked * where the count shows the work removed, and a word after it;
    counts is what count() returned, or None for a build without a count."""
    slots = []
    for k in KERNELS:
        per_op = counts[k]["per_op"] if counts else None
        slots.append(render.figure_slot(per_op, render.MARK_REMOVED if check.instructions_removed(per_op) else " "))
    return render.row(label, slots, word)


def difference_row(first, second, word):
    """The instructions second counted beyond first (a signed count), or
    "same", for each kernel."""
    slots = []
    for k in KERNELS:
        if not first or not second:
            slots.append(render.text_slot("-"))
            continue
        more = second[k]["instructions"] - first[k]["instructions"]
        slots.append(render.text_slot("same" if more == 0 else "%+d" % more))
    return render.row("", slots, word)


REMOVED_NOTE = ("%s work removed: under %g instructions per operation; not the kernel's work, the compiler "
                "removed it." % (render.MARK_REMOVED, check.INSTRUCTIONS_REMOVED_BELOW))


def table(rows):
    """The table for [(label, counts)] or [(label, counts, word)]: the
    banner, an empty line, the two header lines and one row each, as the
    program lays out its own; a note under it where work was removed."""
    lines = render.header(BANNER) + [result_row(*r) for r in rows]
    if any(counts and any(check.instructions_removed(counts[k]["per_op"]) for k in KERNELS) for _, counts, *_ in rows):
        lines += [""] + render.wrapped([REMOVED_NOTE])
    return "\n".join(lines) + "\n"


def side_by_side(program, label, timeout):
    """The text of --qemu: the counts under valgrind and under qemu, and the
    instructions qemu counted beyond valgrind, for an x86 program; a
    counter that failed has its reason under the table.  Raises
    InstructionsError when neither counted."""
    found, why = {}, []
    for counter, word in ((None, "valgrind"), ("qemu", "qemu")):
        try:
            found[word] = count(program, timeout=timeout, counter=counter)
        except InstructionsError as e:
            why.append("%s: %s" % (word, e))
    if not found:
        raise InstructionsError("; ".join(why))
    rows = [(label, found.get("valgrind"), "valgrind"), ("", found.get("qemu"), "qemu")]
    text = table(rows).rstrip("\n").split("\n")
    at = len(render.header(BANNER)) + 2
    text.insert(at, difference_row(found.get("valgrind"), found.get("qemu"), "qemu - valgrind, instructions"))
    return "\n".join(text + ([""] + why if why else [])) + "\n"


# The end of tools/instructions --help.
EXIT_STATUS = ("Exit status: 0 counted; 1 the program could not be counted (not a Linux program, "
               "missing or unreadable, statically linked, its run failed or took too long: one line "
               "says why); 2 bad usage.")


def main(argv=None):
    parser = cli.Parser(
        prog="tools/instructions", allow_abbrev=False,
        description="Counts the instructions per operation of each kernel of a zandrel program under "
        "valgrind (x86) or qemu (aarch64, armhf, riscv64).",
        epilog=EXIT_STATUS + " The manual's page: docs/instructions.md.")
    parser.add_argument("--label", help="the row's label (default: the name of the program's folder)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds the run may take (default 120)")
    parser.add_argument("--qemu", action="store_true",
                        help="count an x86 program under qemu too (as the other machines' programs are), "
                        "the counts of valgrind and qemu side by side")
    parser.add_argument("program", help="the zandrel program to count")
    try:
        args = parser.parse_args(argv)
    except cli.UsageError as e:
        print("tools/instructions: %s (see tools/instructions --help)" % e, file=sys.stderr)
        return 2
    label = args.label
    if label is None:
        label = os.path.basename(os.path.dirname(os.path.abspath(args.program)))
        if len(label) > 22:  # cut as the comparison cuts a long label
            label = label[:21] + "~"
    try:
        # A program that cannot be read is its one line, before any work.
        program_machine(args.program)
        print("tools/instructions: counting %s" % args.program, file=sys.stderr)
        if args.qemu and x86(args.program):
            text = side_by_side(args.program, label, args.timeout)
        else:
            text = table([(label, count(args.program, timeout=args.timeout,
                                        counter="qemu" if args.qemu else None))])
    except InstructionsError as e:
        print("tools/instructions: %s" % e, file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0


def x86(program):
    """Whether valgrind can count the program too (an x86 Linux program)."""
    try:
        return program_machine(program) in CLOCK_COMPILERS
    except InstructionsError:
        return False


if __name__ == "__main__":
    sys.exit(main())
