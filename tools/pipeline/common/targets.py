"""The machines a build's program is made for, and how this machine runs
the ones it is not: under qemu-user, with the target's C library from
Debian's cross packages.

A compiler's target is what it prints for -dumpmachine with the build's
options ("aarch64-linux-gnu"; clang++ --target=riscv64-linux-gnu prints
"riscv64-unknown-linux-gnu").  x86-64 and i386 programs run here as they
are; a target of TARGETS runs under its emulator with -L at the root of
its cross libraries (where its dynamic loader is), as

    qemu-aarch64 -L /usr/aarch64-linux-gnu PROGRAM ARGS...

The manual's page: docs/profiles.md ("Other machines")."""

import os
import shutil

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
# The package of every emulator.
QEMU_PACKAGE = "qemu-user"
# The processors whose programs this machine runs itself.
HOST_CPUS = ("x86_64", "i386", "i486", "i586", "i686")


def emulated(triple):
    """The TARGETS entry of a target triple, None for one that runs here
    (x86-64, i386) or that is not known."""
    if not triple:
        return None
    words = triple.split("-")
    cpu, rest = words[0], words[1:]
    for t in TARGETS:
        want = t["triple"].split("-")
        # A vendor field ("unknown") may stand after the processor.
        if cpu == want[0] and rest[-len(want) + 1:] == want[1:]:
            return t
    return None


def of_emulator(qemu):
    """The TARGETS entry of the qemu-user emulator named (qemu-riscv64),
    None for another name."""
    return next((t for t in TARGETS if t["qemu"] == qemu), None)


def foreign(triple):
    """Whether a target triple is another machine than this one's kinds."""
    return bool(triple) and triple.split("-")[0] not in HOST_CPUS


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
