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
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SOURCE = os.path.join(ROOT, "tools", "pc8086")


def _machine_sources():
    """The PC's sources around the CPU, as CMake builds them too: one a
    line of tools/pc8086/machine-sources."""
    with open(os.path.join(SOURCE, "machine-sources")) as f:
        return tuple(line.strip() for line in f if line.strip())


# The runner: the CPU, the PC around it and the program that runs DOS
# programs on it.
SOURCES = ("cpu8086.cpp",) + _machine_sources() + ("main.cpp",)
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
    return max(os.path.getmtime(os.path.join(SOURCE, name)) for name in SOURCES + HEADERS + ("machine-sources",))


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

