"""Each kernel's instructions and clock cycles per operation on the 8086 PC
model (tools/compare --instructions for a DOS build that runs there): the
program run whole, once, an instruction a step, the model's runner counting
each kernel's calls (--calls) at the addresses the linker's map gives.

How to read the counts: docs/comparing.md (--instructions) and
docs/profiles.md (The 8086 PC model)."""

import os
import re
import subprocess

from common import pc8086
from common import procs
from common import zandrel_output
from machinecode import machine_code_dos

# The runner's line for each function whose calls it counted (--calls).
CALLS_LINE = re.compile(r"^pc8086: calls at ([0-9A-F]{5}): (\d+) calls, (\d+) instructions, (\d+) clock cycles$", re.M)


def count(program, build_name, settings=(), label="count", timeout=600):
    """Each kernel's instructions and clock cycles on the model, from one
    run of the whole program (its own trials, as it times them): the
    instructions executed from the kernel's entry to its return, its two
    lines of printing included, summed over its trials, over the
    operations of all its trials.  {kernel: {"instructions", "clocks",
    "operations", "per_op", "clocks_per_op"}}; raises pc8086.RunnerError where
    the program cannot be counted."""
    try:
        code = machine_code_dos.Program(program, os.path.splitext(program)[0] + ".map")
        addresses = ["%05X" % (code.functions[k][0] * 16 + code.functions[k][1]) for k in zandrel_output.KERNELS]
    except (OSError, ValueError, KeyError) as e:
        raise pc8086.RunnerError("%s: its kernels cannot be found in its map: %s" % (program, e))
    command = [pc8086.runner()] + pc8086.options(build_name) + [w for s in settings for w in ("--set", s)]
    command += ["--calls", ",".join(addresses), program, "1", label]
    # In a process group of its own, ended with the tool on every way out.
    try:
        process = procs.start(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise pc8086.RunnerError("the 8086 PC model cannot be started: %s" % (e.strerror or e))
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise pc8086.RunnerError("%s: not counted within %g s" % (program, timeout))
    finally:
        procs.end(process, grace=0.2)
    errors = stderr.decode("utf-8", "replace")
    if process.returncode != 0:
        raise pc8086.RunnerError("%s did not run to its end on the model: %s" % (
            program, (errors.strip().splitlines() or ["exit status %d" % process.returncode])[-1]))
    try:
        run = zandrel_output.parse(stdout.decode("latin-1"))
    except zandrel_output.OutputError as e:
        raise pc8086.RunnerError("%s on the model: the output is not a zandrel run: %s" % (program, e))
    found = {m.group(1): (int(m.group(3)), int(m.group(4))) for m in CALLS_LINE.finditer(errors)}
    counts = {}
    for kernel, address, m in zip(zandrel_output.KERNELS, addresses, run["measurements"]):
        if address not in found:
            raise pc8086.RunnerError("%s: the model counted no calls of %s" % (program, kernel))
        instructions, clocks = found[address]
        operations = 1000 * sum(c for c, _ in m["trials"])
        counts[kernel] = {"instructions": instructions, "clocks": clocks, "operations": operations,
                          "per_op": instructions / operations, "clocks_per_op": clocks / operations}
    return counts
