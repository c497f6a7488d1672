"""Judging one run of a build: from what the program printed and how it
ended (judge_output), or from why it could not start (could_not_start),
the run's outcome: its status ("ok", "miscompiled": anything a correct
build would not print, see zandrel_output.check; "crashed", "timed out",
"could not start"), its problems, each kernel's figure where the kernel
was measured correctly, the kernels whose work the compiler removed
(work_removed, instructions_removed), the wrong ones, its exit status and,
for a run that printed its measurements, the clock's steps by kernel.

What a run must print, and why a figure is refused: docs/comparing.md
("Checks and failures")."""

import signal

from common import zandrel_output

KERNELS = zandrel_output.KERNELS
# A figure under this many nanoseconds per operation is not a speed: it is a
# twentieth of a cycle of a 5 GHz processor, and no processor finishes
# twenty of these operations (each one depends on the one before) in a
# cycle.  The compiler removed the work.
WORK_REMOVED_NS = 0.01
# A kernel that does its work executes about one instruction an operation
# or more (0.8 at the least seen, for the double chain at -O2; an optimised
# call tree about two a call).  One whose loop the compiler removed executes
# only its fixed code, some tens of instructions a call, about 0.0002 an
# operation over the four trials of a counting run.  The bound lies far
# from both.
INSTRUCTIONS_REMOVED_BELOW = 0.01


def work_removed(m):
    """Whether a kernel's measurement shows that its work was removed: the
    trial search ran out at the last count with the trial still shorter
    than 250 clock steps, or the figure is below WORK_REMOVED_NS."""
    short = m["trials"][-1][0] >= zandrel_output.MAXCOUNT and zandrel_output.short_final_trial(m)
    return short or m["nanosec"] < WORK_REMOVED_NS


def instructions_removed(per_op):
    return per_op is not None and per_op < INSTRUCTIONS_REMOVED_BELOW


def signal_name(number):
    """SIGSEGV and the like; a real-time signal has no name of its own."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def outcome(status="ok", problems=(), returncode=None):
    return {"status": status, "problems": list(problems), "figures": dict.fromkeys(KERNELS),
            "removed": dict.fromkeys(KERNELS, False), "wrong": [], "exit": returncode}


def could_not_start(reason):
    return outcome("could not start", [reason])


def judge_output(text, error, returncode, timed_out, label, ticks_per_second, timeout):
    """The outcome of one run that ended (or was ended after timeout
    seconds): its status, the problems found, and each kernel's figure
    where the run measured it correctly."""
    if timed_out:
        return outcome("timed out", ["no result after %g s" % timeout], returncode)
    if returncode != 0:
        last_error = (error.strip().splitlines()[-1:] or [""])[0]
        how = ("killed by %s" % signal_name(-returncode) if returncode < 0
               else "exit status %d" % returncode)
        return outcome("crashed", [how + (": " + last_error if last_error else "")], returncode)
    try:
        run = zandrel_output.parse(text)
    except zandrel_output.OutputError as e:
        result = outcome("miscompiled", ["malformed output: %s" % e], returncode)
        result["wrong"] = list(KERNELS)
        return result
    problems = zandrel_output.check(run, label, ticks_per_second)
    result = outcome("miscompiled" if problems else "ok", problems, returncode)
    # Each figure's clock resolution: one tick of its trial, relative.
    result["steps"] = {}
    of_kernel = {k: [p for p in problems if p.startswith(k + ":")] for k in KERNELS}
    whole_run = len(problems) > sum(len(p) for p in of_kernel.values())
    for m in run["measurements"]:
        k = m["kernel"]
        if whole_run or of_kernel[k]:
            result["wrong"].append(k)
        elif m["slot"] != zandrel_output.UNSHOWN:
            result["figures"][k] = m["nanosec"]
            result["removed"][k] = work_removed(m)
            if m["diff"] > 0:
                result["steps"][k] = m["resolution"] / m["diff"]
    return result
