"""The 8086 PC model that runs the DOS builds (tools/pc8086/), and its
runner program, built here from its sources when missing or older than
them.

The model's emulated clock is its own, every run the same to the clock
cycle: its figures are exact, and it runs as fast as the host lets it, not
tied to real time.  The emulator build (dos-fpemu) runs on a PC without
the 8087, so that its floating point is the emulator library's 8086 code;
the others on one with it.

The manual's page: docs/profiles.md (the DOS profiles)."""

import os
import re
import subprocess
import tempfile

from common import zandrel_output

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SOURCE = os.path.join(ROOT, "tools", "pc8086")
SOURCES = ("cpu8086.cpp", "pc.cpp", "fpu8087.cpp", "dos.cpp", "main.cpp")
HEADERS = ("cpu8086.h", "pc.h")
# The machine the model is by default, as the runner names it.
MACHINE = "8086 at 8 MHz with 8087, no wait states"
MACHINE_WITHOUT_8087 = "8086 at 8 MHz without 8087, no wait states"
# The builds run without the coprocessor: their floating point is the
# emulator library's.
WITHOUT_8087 = ("dos-fpemu",)
BUILD_SECONDS = 300


class RunnerError(Exception):
    """The runner cannot be built here."""


def machine(build_name):
    return MACHINE_WITHOUT_8087 if build_name in WITHOUT_8087 else MACHINE


def options(build_name):
    """The runner's options for a build."""
    return ["--no-8087"] if build_name in WITHOUT_8087 else []


def runner_path(out=None):
    return os.environ.get("ZANDREL_PC8086") or os.path.join(out or os.path.join(ROOT, "out"), "pc8086", "pc8086")


def _newest_source():
    return max(os.path.getmtime(os.path.join(SOURCE, name)) for name in SOURCES + HEADERS)


def runner(out=None):
    """The runner's path, built first when it is missing or older than its
    sources (into a temporary file, then moved into place, so that two
    invocations at once never see half a program); RunnerError where it
    cannot be built."""
    path = runner_path(out)
    if os.environ.get("ZANDREL_PC8086"):
        if not os.access(path, os.X_OK):
            raise RunnerError("ZANDREL_PC8086 names %s, which is not a program" % path)
        return path
    try:
        if os.path.getmtime(path) >= _newest_source() and os.access(path, os.X_OK):
            return path
    except OSError:
        pass
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    compiler = os.environ.get("CXX") or "c++"
    fd, temporary = tempfile.mkstemp(prefix=".pc8086-", dir=folder)
    os.close(fd)
    command = [compiler, "-std=c++17", "-O2", "-o", temporary] + [os.path.join(SOURCE, s) for s in SOURCES]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BUILD_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        os.unlink(temporary)
        raise RunnerError("the 8086 PC model could not be built with %s: %s" % (compiler, e))
    if done.returncode != 0:
        os.unlink(temporary)
        last = done.stdout.decode("utf-8", "replace").strip().splitlines()[-1:] or ["no message"]
        raise RunnerError("the 8086 PC model could not be built with %s: %s" % (compiler, last[0]))
    os.chmod(temporary, 0o755)
    os.replace(temporary, path)
    return path


# The runner's line for each function whose calls it counted (--calls).
CALLS_LINE = re.compile(r"^pc8086: calls at ([0-9A-F]{5}): (\d+) calls, (\d+) instructions, (\d+) clock cycles$", re.M)


def count(program, build_name, settings=(), label="count", timeout=600):
    """Each kernel's instructions and clock cycles on the model, from one
    run of the whole program (its own trials, as it times them): the
    instructions executed from the kernel's entry to its return, its two
    lines of printing included, summed over its trials, over the
    operations of all its trials.  {kernel: {"instructions", "clocks",
    "operations", "per_op", "clocks_per_op"}}; raises RunnerError where
    the program cannot be counted."""
    from machinecode import machine_code_dos
    try:
        code = machine_code_dos.Program(program, os.path.splitext(program)[0] + ".map")
        addresses = ["%05X" % (code.functions[k][0] * 16 + code.functions[k][1]) for k in zandrel_output.KERNELS]
    except (OSError, ValueError, KeyError) as e:
        raise RunnerError("%s: its kernels cannot be found in its map: %s" % (program, e))
    command = [runner()] + options(build_name) + [w for s in settings for w in ("--set", s)]
    command += ["--calls", ",".join(addresses), program, "1", label]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise RunnerError("%s: not counted within %g s" % (program, timeout))
    errors = done.stderr.decode("utf-8", "replace")
    if done.returncode != 0:
        raise RunnerError("%s did not run to its end on the model: %s" % (
            program, (errors.strip().splitlines() or ["exit status %d" % done.returncode])[-1]))
    try:
        run = zandrel_output.parse(done.stdout.decode("latin-1"))
    except zandrel_output.OutputError as e:
        raise RunnerError("%s on the model: the output is not a zandrel run: %s" % (program, e))
    found = {m.group(1): (int(m.group(3)), int(m.group(4))) for m in CALLS_LINE.finditer(errors)}
    counts = {}
    for kernel, address, m in zip(zandrel_output.KERNELS, addresses, run["measurements"]):
        if address not in found:
            raise RunnerError("%s: the model counted no calls of %s" % (program, kernel))
        instructions, clocks = found[address]
        operations = 1000 * sum(c for c, _ in m["trials"])
        counts[kernel] = {"instructions": instructions, "clocks": clocks, "operations": operations,
                          "per_op": instructions / operations, "clocks_per_op": clocks / operations}
    return counts
