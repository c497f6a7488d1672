#!/usr/bin/python3
"""Counts the instructions each kernel of a zandrel program executes.

    /usr/bin/python3 tools/instructions.py [--label ID] [--timeout SECONDS] PROGRAM

prints a table in the program's own layout, headed as instructions per
operation, with one row for PROGRAM (labelled with the name of its folder
unless --label says otherwise).  The comparison tool imports this module:

    count(program, timeout=...) -> {kernel: {"instructions": int,
                                             "operations": int,
                                             "per_op": float}}
    table(rows)                 -> the table's text for [(label, counts)]
    InstructionsError           one line that says why nothing was counted

The program runs once under valgrind's callgrind, which counts every
instruction it executes.  A kernel's figure is the instructions executed in
the program's own code while that kernel runs, divided by the operations it
ran over all its trials (the sum of the trial counts times 1000):

- Its own code and its call tree are counted: the kernel, f0 to f3 under
  benchfn, and the static helper itercount whether the compiler expanded it
  in line or left it a function of its own, so that builds compare alike.
- The C library is not: printf, strtol and the dynamic linker are other
  objects, and the PLT stubs through which the program calls them are the
  linker's door into the library, not code the compiler emitted (callgrind
  keeps them apart with --skip-plt=no and puts them in no object).
- Only the kernel's own calls are collected (--toggle-collect), and
  callgrind writes a separate part at every reading of the clock
  (--dump-before=clock), so each part holds one trial of one kernel.

The count is exact and the same in every run only if every run executes
the same trials.  The harness chooses them by timing, so the run loads a
stand-in for the C library's clock() (instructions_clock.c, compiled here
for the program's word size) with which every measurement runs 1, 10, 100
and 1000 iterations.  A statically linked program cannot load it and is
refused; so are programs that are not x86 Linux programs (DOS builds).
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    from elftools.common.exceptions import ELFError
    from elftools.elf.elffile import ELFFile
except ImportError:
    ELFFile = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402
import procs  # noqa: E402
import render  # noqa: E402
import zandrel_output  # noqa: E402

KERNELS = zandrel_output.KERNELS
BANNER = render.INSTRUCTIONS_BANNER
OPERATIONS_PER_ITERATION = 1000
# The trials every measurement runs on the stand-in clock.
TRIAL_COUNTS = [1, 10, 100, 1000]
CLOCK_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "instructions_clock.c")
# (ELF class, machine) of the programs valgrind runs here, the C compiler
# that builds the stand-in clock for them and the package it comes from:
# 32-bit programs take Debian's i686 cross compiler, which installs beside
# every other cross compiler (the multilib packages do not).
CLOCK_COMPILERS = {
    (64, "EM_X86_64"): ("gcc", "gcc"),
    (32, "EM_386"): ("i686-linux-gnu-gcc", "gcc-i686-linux-gnu"),
}
# The compiler-id of the counted run; its row is not read.
RUN_LABEL = "instructions"
FUNCTION_NAME = re.compile(r"(\w+)\(")
# Lines of valgrind's log that say why the program did not run to its end.
LOG_FAILURE = re.compile(r"terminating|unhandled|[Uu]nrecognised|rror|valgrind:")


class InstructionsError(Exception):
    """Nothing could be counted for this program; the message says why in
    one line."""


def count(program, timeout=120):
    """Runs program once under callgrind; returns, for each of the five
    kernels, the instructions executed in its own code, the operations it
    ran and their quotient.  Raises InstructionsError when valgrind is
    missing, the program is not one it can run with the stand-in clock, the
    run fails or takes longer than timeout seconds."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        raise InstructionsError("valgrind is not installed (apt-get install valgrind)")
    compiler = clock_compiler(program)
    # callgrind names the program's object by its real path.
    path = os.path.realpath(program)
    with tempfile.TemporaryDirectory(prefix="zandrel-instructions-") as tmp:
        clock = build_clock(compiler, tmp)
        output, parts = run_callgrind(valgrind, program, clock, tmp, timeout)
    trials = trial_counts(program, output)
    instructions = kernel_instructions(program, parts, path, trials)
    counts = {}
    for kernel in KERNELS:
        operations = sum(trials[kernel]) * OPERATIONS_PER_ITERATION
        counts[kernel] = {
            "instructions": instructions[kernel],
            "operations": operations,
            "per_op": instructions[kernel] / operations,
        }
    return counts


def clock_compiler(program):
    """The C compiler (and its package) that builds a stand-in clock this
    program can load; refuses programs that cannot load one."""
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
    if kind not in CLOCK_COMPILERS:
        raise InstructionsError("%s is a %d-bit %s program; instructions are counted for x86 Linux programs only"
                                % (program, kind[0], kind[1]))
    if not dynamic:
        raise InstructionsError("%s is statically linked: its clock() cannot be replaced, so its trials "
                                "and its count would change from run to run" % program)
    if not imports_clock:
        raise InstructionsError("%s does not take clock() from the C library; it is not a zandrel program" % program)
    return CLOCK_COMPILERS[kind]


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
    standard output and the parts callgrind wrote."""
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
    if not lines and os.path.exists(log):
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


def trial_counts(program, output):
    """The iteration counts of each kernel's trials, as the run printed
    them; they must be those of the stand-in clock."""
    try:
        run = zandrel_output.parse(output)
    except zandrel_output.OutputError as e:
        raise InstructionsError("%s under valgrind: the output is not a zandrel run: %s" % (program, e))
    trials = {}
    for m in run["measurements"]:
        counts = [c for c, _ in m["trials"]]
        if counts != TRIAL_COUNTS:
            raise InstructionsError("%s under valgrind: %s ran %s iterations, not %s: the stand-in clock "
                                    "did not take hold" % (program, m["kernel"], counts, TRIAL_COUNTS))
        trials[m["kernel"]] = counts
    return trials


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
    for kernel in KERNELS:
        if calls[kernel] != len(trials[kernel]):
            raise InstructionsError("%s: %d of the %d calls of %s were seen: the program has no function of "
                                    "that name (stripped of its symbols, or the kernel expanded in line into "
                                    "the harness)" % (program, calls[kernel], len(trials[kernel]), kernel))
    return totals


def kernel_of(function):
    """The kernel a function of the program is, or None (callgrind names
    them as demangled, "benchreg(int, char**)", a clone with a suffix)."""
    found = FUNCTION_NAME.match(function)
    return found.group(1) if found and found.group(1) in KERNELS else None


def work_removed(per_op):
    """Whether a figure is too small for a kernel that did its work."""
    return check.instructions_removed(per_op)


def result_row(label, counts):
    """One row of the table: the label cut to 22 characters and five slots;
    counts is what count() returned, or None for a build without a count."""
    return render.row(label, [render.figure_slot(counts[k]["per_op"] if counts else None)
                                      for k in KERNELS])


def table(rows):
    """The table for [(label, counts)]: the banner, an empty line, the two
    header lines and one row each, as the program lays out its own."""
    lines = render.header(BANNER) + [result_row(label, counts) for label, counts in rows]
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="tools/instructions.py",
        description="Counts the instructions per operation of each kernel of a zandrel program under valgrind.",
        epilog="The manual's page: docs/instructions.md.")
    parser.add_argument("--label", help="the row's label (default: the name of the program's folder)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds the run may take (default 120)")
    parser.add_argument("program", help="the zandrel program to count")
    args = parser.parse_args(argv)
    label = args.label
    if label is None:
        label = os.path.basename(os.path.dirname(os.path.abspath(args.program)))
    print("tools/instructions.py: counting %s under valgrind" % args.program, file=sys.stderr)
    try:
        counts = count(args.program, timeout=args.timeout)
    except InstructionsError as e:
        print("tools/instructions.py: %s" % e, file=sys.stderr)
        return 1
    sys.stdout.write(table([(label, counts)]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
