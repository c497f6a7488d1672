"""The machines a build's program is made for, and how this machine runs
the ones it is not: under qemu-user, with the target's C library from
Debian's cross packages.

A compiler's target is what it prints for -dumpmachine with the build's
options ("aarch64-linux-gnu"; clang++ --target=riscv64-linux-gnu prints
"riscv64-unknown-linux-gnu").  A target of TARGETS runs under its emulator
with -L at the root of its cross libraries (where its dynamic loader is),
as

    qemu-aarch64 -L /usr/aarch64-linux-gnu PROGRAM ARGS...

x86-64 and i386 programs run here as they are where this machine's kernel
runs them.  Which it runs is found by a probe (probe: a tiny program of
each x86 kind executed once, its answer kept for the process), not from
the processor's name: some kernels refuse 32-bit programs (booted with
ia32_emulation=0, or a sandbox's).  There the i386 programs run under
qemu-i386 (I386) as another machine's do; --emulate i386 (emulate) does
the same on a kernel that runs them.

The manual's page: docs/profiles.md ("Other machines")."""

import errno
import os
import shutil
import struct
import subprocess
import tempfile

from common import procs

# How long a compiler may take to print its target.
DUMPMACHINE_TIMEOUT = 10.0


def target(name, triple, qemu, elf, number, packages):
    return {
        "name": name,                   # as the profiles call it
        "triple": triple,               # Debian's name of the cross toolchain
        "qemu": qemu,                   # the emulator (Debian package qemu-user)
        "root": "/usr/" + triple,       # the cross libraries' root, for -L
        "elf": elf,                     # (ELF class, e_machine) of its programs
        "e_machine": number,            # e_machine as a number
        "gcc": triple + "-gcc",         # the C compiler of its stand-in clock
        "gcc_package": "gcc-" + triple,
        "objdump": triple + "-objdump",
        "packages": packages,           # the cross toolchain's Debian packages
    }


TARGETS = (
    target("aarch64", "aarch64-linux-gnu", "qemu-aarch64", (64, "EM_AARCH64"), 183,
           ("g++-aarch64-linux-gnu",)),
    target("armhf", "arm-linux-gnueabihf", "qemu-arm", (32, "EM_ARM"), 40,
           ("g++-arm-linux-gnueabihf",)),
    target("riscv64", "riscv64-linux-gnu", "qemu-riscv64", (64, "EM_RISCV"), 243,
           ("g++-riscv64-linux-gnu",)),
)
# The i386 programs where this kernel does not run them (or --emulate i386):
# under qemu-i386, with the i686 cross libraries of Debian's i686 cross
# compiler (the profiles' compiler) at /usr/i686-linux-gnu.
I386 = target("i386", "i686-linux-gnu", "qemu-i386", (32, "EM_386"), 3, ("g++-i686-linux-gnu",))
# Every emulator a build's program may run under.
EMULATORS = TARGETS + (I386,)
# The package of every emulator.
QEMU_PACKAGE = "qemu-user"
# The x86 kinds of program, by the processor field of a target triple.
X86_KINDS = {"x86_64": "x86-64", "amd64": "x86-64",
             "i386": "i386", "i486": "i386", "i586": "i386", "i686": "i386"}
# The kinds --emulate takes.
EMULATED_KINDS = ("i386",)
# The line said where this kernel does not run i386 programs (and its
# counterpart for --emulate i386).
I386_REFUSED = ("this kernel does not run 32-bit x86 programs: the linux-i386 builds run under "
                "qemu-i386, on the emulator's clock")
I386_FORCED = "i386 emulated as asked: the linux-i386 builds run under qemu-i386, on the emulator's clock"


def emulated(triple):
    """The EMULATORS entry of a target triple (its emulator, whether or not
    this machine needs it: a saved build that ran under qemu-i386 is told
    by it), None for x86-64 or a target that is not known."""
    if not triple:
        return None
    words = triple.split("-")
    cpu, rest = words[0], words[1:]
    if X86_KINDS.get(cpu) == "i386":
        return I386
    for t in TARGETS:
        want = t["triple"].split("-")
        # A vendor field ("unknown") may stand after the processor.
        if cpu == want[0] and rest[-len(want) + 1:] == want[1:]:
            return t
    return None


def of_emulator(qemu):
    """The EMULATORS entry of the qemu-user emulator named (qemu-riscv64),
    None for another name."""
    return next((t for t in EMULATORS if t["qemu"] == qemu), None)


def foreign(triple):
    """Whether a target's programs need an emulator here: another machine's
    (not this one's own processor), or an x86 kind this kernel does not run
    or --emulate asked to emulate."""
    if not triple:
        return False
    cpu = triple.split("-")[0]
    kind = X86_KINDS.get(cpu)
    if kind is None:
        return cpu != os.uname().machine
    return not runs_here(kind)


# ---- Which x86 programs this kernel runs ----------------------------------

# The probe's programs: a static ELF executable of each kind whose whole
# code is the exit system call with status PROBE_STATUS, made here byte by
# byte (no compiler needed).  (ELF class, e_machine, entry code.)
PROBE_STATUS = 42
PROBE_CODE = {
    # mov eax, 1 (exit); mov ebx, 42; int 0x80
    "i386": (1, 3, bytes.fromhex("b801000000bb2a000000cd80")),
    # mov eax, 60 (exit); mov edi, 42; syscall
    "x86-64": (2, 62, bytes.fromhex("b83c000000bf2a0000000f05")),
}
PROBE_BASE = 0x08048000
PROBE_TIMEOUT = 10.0
# The probe's answers: "runs", "refused" (the kernel said it cannot execute
# that format), or "unknown: WHY" (the probe itself could not be run).
RUNS, REFUSED = "runs", "refused"
probed = {}
# The kinds the invocation asked to run under their emulator: --emulate,
# and $ZANDREL_EMULATE (kinds apart by commas) for every tool and test of
# a process tree, so that a whole test suite can run as on a kernel that
# refuses them.
ENVIRONMENT = "ZANDREL_EMULATE"


def environment_words():
    """The words of $ZANDREL_EMULATE, apart by commas."""
    return [w.strip() for w in os.environ.get(ENVIRONMENT, "").split(",") if w.strip()]


def environment_kinds():
    """The kinds $ZANDREL_EMULATE names (a word that is no kind is left
    out: environment_problem names it)."""
    return {w for w in environment_words() if w in EMULATED_KINDS}


def environment_problem():
    """One line on a word of $ZANDREL_EMULATE that is no kind, else None."""
    bad = [w for w in environment_words() if w not in EMULATED_KINDS]
    if bad:
        return "%s=%s: %r is not a kind of program this tool emulates (%s)" % (
            ENVIRONMENT, os.environ[ENVIRONMENT], bad[0], ", ".join(EMULATED_KINDS))
    return None


forced = environment_kinds()


def probe_program(kind):
    """The bytes of the probe's program of an x86 kind."""
    elfclass, machine, code = PROBE_CODE[kind]
    if elfclass == 1:
        header, phdr = 52, 32
        start = PROBE_BASE + header + phdr
        ehdr = struct.pack("<4sBBBB8xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 2, machine, 1, start,
                           header, 0, 0, header, phdr, 1, 0, 0, 0)
        size = header + phdr + len(code)
        ph = struct.pack("<IIIIIIII", 1, 0, PROBE_BASE, PROBE_BASE, size, size, 5, 0x1000)
    else:
        header, phdr = 64, 56
        start = PROBE_BASE + header + phdr
        ehdr = struct.pack("<4sBBBB8xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 2, machine, 1, start,
                           header, 0, 0, header, phdr, 1, 0, 0, 0)
        size = header + phdr + len(code)
        ph = struct.pack("<IIQQQQQQ", 1, 5, 0, PROBE_BASE, PROBE_BASE, size, size, 0x1000)
    return ehdr + ph + code


def run_probe(program):
    """Executes a probe's program (its bytes) once: RUNS, REFUSED or
    "unknown: WHY"."""
    try:
        folder = tempfile.mkdtemp(prefix="zandrel-probe-")
    except OSError as e:
        return "unknown: no folder for the probe (%s)" % (e.strerror or e)
    path = os.path.join(folder, "probe")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o700)
        with os.fdopen(fd, "wb") as f:
            f.write(program)
        done = subprocess.run([path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=PROBE_TIMEOUT)
    except OSError as e:
        if e.errno == errno.ENOEXEC:
            return REFUSED
        return "unknown: %s" % (e.strerror or e)
    except subprocess.TimeoutExpired:
        return "unknown: the probe did not end within %g s" % PROBE_TIMEOUT
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if done.returncode == PROBE_STATUS:
        return RUNS
    # A kernel that loads the format but does not run it as this machine
    # would (a signal, another status) does not run it either.
    return REFUSED


def probe(kind):
    """This kernel's answer for programs of an x86 kind ("x86-64", "i386"),
    found once in a process and kept."""
    if kind not in probed:
        probed[kind] = run_probe(probe_program(kind))
    return probed[kind]


def runs_here(kind):
    """Whether programs of an x86 kind run here as they are: the kernel runs
    them (a probe that could not tell counts as running) and --emulate did
    not ask otherwise."""
    return kind not in forced and probe(kind) != REFUSED


def emulate(kinds):
    """Runs the programs of these x86 kinds under their emulator from now
    on, whatever the kernel runs (--emulate)."""
    forced.update(kinds)


def emulation_line():
    """The line that says i386 programs run under qemu-i386, and why; None
    where they run here as they are."""
    if "i386" in forced:
        return I386_FORCED
    if probe("i386") == REFUSED:
        return I386_REFUSED
    return None


def program_kind(path):
    """The x86 kind of an ELF program ("x86-64", "i386"), None for another
    or a file that cannot be read as one."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    machine = struct.unpack("<H", head[18:20])[0]
    return {(1, 3): "i386", (2, 62): "x86-64"}.get((head[4], machine))


def in_rounds(build):
    """Whether a build's runs are taken in the Linux rounds, one at a time
    on the pinned CPU, timed by this machine's clock: a Linux build's, and
    an i386 build's run under qemu-i386 (where this kernel does not run
    i386 programs), so that the i386 profiles, whose differences are what
    they are for, get ratios and verdicts among themselves."""
    return build.runs_on == "linux" or (build.runs_on == "qemu" and emulated(build.target) is I386)


def needs_i386_emulator(program):
    """Whether a program is an i386 one that runs under qemu-i386 here:
    where the kernel does not run it, or --emulate i386 asked so."""
    return program_kind(program) == "i386" and not runs_here("i386")


def run_command(program, args=()):
    """The argv that runs a Linux program of this machine's kinds as the
    run loop runs it here (for the tests, which run programs themselves):
    as it is, or an i386 program under qemu-i386 (needs_i386_emulator)."""
    if needs_i386_emulator(program):
        return command(I386, program, args)
    return [program] + list(args)


def target_of(compiler, flags, timeout=DUMPMACHINE_TIMEOUT):
    """What the compiler prints for -dumpmachine with the options, or None
    when it does not answer so (not a g++-like driver, or none there)."""
    if not shutil.which(compiler):
        return None
    try:
        code, out, _, timed_out = procs.run([compiler] + list(flags) + ["-dumpmachine"], timeout)
    except (OSError, procs.Stopping):
        return None
    lines = out.split()
    if code != 0 or timed_out or len(lines) != 1 or "-" not in lines[0]:
        return None
    return lines[0]


def by_elf(elfclass, machine):
    for t in TARGETS:
        if t["elf"] == (elfclass, machine):
            return t
    return None


def emulator_missing(t):
    """Why programs of target t cannot be run here, or None."""
    if t is None:
        return "no emulator is known for its target"
    if not shutil.which(t["qemu"]):
        return "%s is missing (Debian package %s)" % (t["qemu"], QEMU_PACKAGE)
    if t.get("root") and not os.path.isdir(t["root"]):
        return "%s is missing (the cross libraries of %s)" % (t["root"], " ".join(t["packages"]))
    return None


def command(t, program, args, settings=()):
    """The argv that runs program under t's emulator; settings are extra
    options of qemu (as -E LD_PRELOAD=... or -d ...)."""
    root = ["-L", t["root"]] if t.get("root") else []
    return [t["qemu"]] + root + list(settings) + [program] + list(args)
