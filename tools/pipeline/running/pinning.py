"""Where the Linux runs go: the CPU they are pinned to (choose_cpus), its
lock against other invocations (cpulock), and the launcher process
(launcher.py) that starts and reaps them and the spinner on that CPU
(prepare_cpus, Launcher).

Why: docs/honest-figures.md ("The figures from the outside", "The run loop")."""

import json
import os
import signal
import subprocess
import sys

from running import cpulock
from common import procs

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launcher.py")


def choose_cpus(wanted):
    """The CPU for the Linux runs and the others, or None and the reason
    when runs cannot be pinned here.  Raises ValueError for a CPU that may
    not be used."""
    if not hasattr(os, "sched_getaffinity"):
        return None, None, "this platform does not let a process choose its CPU"
    allowed = sorted(os.sched_getaffinity(0))
    if wanted is not None:
        if wanted not in allowed:
            raise ValueError("--cpu %d: not one of the CPUs allowed here (%s)"
                             % (wanted, ",".join(map(str, allowed))))
        pinned = wanted
    elif len(allowed) < 2:
        return None, None, "only one CPU is allowed here"
    else:
        pinned = allowed[-1]
    others = [c for c in allowed if c != pinned] or allowed
    return pinned, others, None


def on_cpus(cpus):
    """A preexec function that pins the child to cpus."""
    def setup():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
    return setup


def take_cpu(pinned, others, wanted, progress):
    """Takes the lock of the CPU for the Linux runs (cpulock): the one
    chosen, or when another invocation holds it the next free one; with
    --cpu, waits for that one.  Returns the lock (None where no lock could
    be made), the CPU and the others."""
    allowed = sorted(set(others) | {pinned}, reverse=True)
    candidates = [pinned] if wanted is not None else [pinned] + [c for c in allowed if c != pinned]
    try:
        lock = cpulock.take(candidates, progress=progress)
    except OSError as e:
        progress("runs on CPU %d without a lock against other invocations: %s" % (pinned, e.strerror or e))
        return None, pinned, others
    if lock.cpu != pinned:
        progress("CPU %d is taken by another invocation: this one pins its runs to CPU %d" % (pinned, lock.cpu))
    return lock, lock.cpu, [c for c in sorted(allowed) if c != lock.cpu] or [lock.cpu]


def prepare_cpus(args, progress):
    """Chooses the CPU of the Linux runs, takes its lock, starts the
    launcher and the spinner on it, before the builds so that the spinner
    has run a while when the runs begin.  Returns the settings of the runs
    and the launcher."""
    pinned, others, unpinned = choose_cpus(args.cpu)
    lock = None
    if not unpinned:
        lock, pinned, others = take_cpu(pinned, others, args.cpu, progress)
    settings = {"runs": args.runs, "stat": args.stat, "order": "round-robin", "gap": args.gap,
                "layouts": args.layouts, "precision": None if args.runs else args.precision,
                "budget": None if args.runs else args.budget,
                "pinned_cpu": pinned, "other_cpus": others, "not_pinned": unpinned,
                "spinner": False, "no_spinner": None}
    launcher = Launcher(pinned, others, lock)
    if unpinned:
        progress("runs not pinned: %s" % unpinned)
    elif not args.spinner:
        settings["no_spinner"] = "--no-spinner"
    elif not hasattr(os, "SCHED_IDLE"):
        settings["no_spinner"] = "this platform has no idle scheduling priority"
    else:
        settings["no_spinner"] = launcher.spin(spinner(launcher.process.pid))
        settings["spinner"] = settings["no_spinner"] is None
        if not settings["spinner"]:
            progress("no spinner: %s" % settings["no_spinner"])
    return settings, launcher


# The spinner: a busy loop that ends when its parent, the launcher, does
# (the parent-death signal, or the launcher gone before it was asked for).
SPINNER = ("import ctypes, os, signal\n"
           "ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)\n"
           "if os.getppid() != %d: raise SystemExit\n"
           "while True: pass")


def spinner(parent):
    """The spinner's command, for the launcher parent (its process id)."""
    return [sys.executable, "-I", "-S", "-c", SPINNER % parent]


class Launcher:
    """The launcher process (launcher.py) as the tool sees it: a small
    process pinned to the CPU of the Linux runs that starts and reaps them,
    and the spinner, at the tool's request.  It also holds the CPU's lock
    (for as long as the launcher is there) and the pinning of the tool's
    own process."""

    def __init__(self, cpu, others, lock):
        self.cpu, self.others, self.lock = cpu, others, lock
        self.spinner_started = None
        self.envs = set()
        try:
            self.process = procs.start([sys.executable, "-I", "-S", LAUNCHER] + ([] if cpu is None else [str(cpu)]),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        except BaseException:
            self.release()
            raise

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def receive(self):
        """The launcher's next answer (blocking); None when it has ended
        (or ended in the middle of a line)."""
        line = self.process.stdout.readline()
        try:
            return json.loads(line) if line.endswith(b"\n") else None
        except ValueError:
            return None

    def spin(self, argv):
        """Starts the spinner; returns None, or why there is none."""
        self.send({"op": "spin", "argv": argv})
        answer = self.receive() or {"error": "the launcher ended"}
        self.spinner_started = answer.get("spinner")
        return answer.get("error")

    def run(self, job, not_before):
        key = job.env_key
        if key not in self.envs:
            self.send({"op": "env", "key": key, "env": job.env})
            self.envs.add(key)
        self.send({"op": "run", "id": job.id, "argv": job.argv, "env": key, "out": job.out_path,
                   "err": job.err_path, "timeout": job.timeout, "not_before": not_before})

    def close(self, stop=False):
        """Ends the launcher (at once with stop, else once the runs asked
        for are done) and with it the spinner; returns the answers not
        yet read."""
        if self.process.stdin.closed:
            return []
        if stop:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except OSError:
                pass
        try:
            self.process.stdin.close()
        except OSError:
            pass
        answers = []
        try:
            while True:
                answer = self.receive()
                if answer is None:
                    break
                answers.append(answer)
        finally:
            procs.end(self.process, grace=1.0)
            self.release()
        return answers

    def release(self):
        if self.lock:
            self.lock.release()
            self.lock = None

