"""Every process the tools start, and ending them all.

Each child (a build, a run, the spinner, a DOSBox runner) is started by
start() in a process group and session of its own, so that it and
whatever it starts can be ended together, and is kept in one registry
until it is waited for.  end_all() ends every group still registered; the
tool calls it on every way out, signals included (install_handlers turns
SIGTERM and SIGHUP into Interrupted, so that the tool saves what it has),
and once stopping() has been called no new process starts (Stopping).
Should the tool be killed outright, the guard process (guard.py), started
with the first child, ends every session still registered.

Why nothing outlives a tool: docs/comparing.md ("Checks and failures")."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import threading

from common import guard
import time

_lock = threading.Lock()
_children = set()
_stopping = False


class Stopping(Exception):
    """The tool is ending: no new process is started."""


class Interrupted(BaseException):
    """A signal asked the tool to end (SIGINT, SIGTERM, SIGHUP)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
        self.name = signal.Signals(signum).name


GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guard.py")
_guard = None


def _tell_guard(line):
    """Tells the guard of a child started or waited for (under _lock); the
    guard is started with the first child."""
    global _guard
    if _guard is None:
        try:
            _guard = subprocess.Popen([sys.executable, "-I", "-S", GUARD], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            _guard = False
    if _guard:
        try:
            _guard.stdin.write(line.encode() + b"\n")
            _guard.stdin.flush()
        except OSError:
            pass


def start(argv, **kw):
    """subprocess.Popen in a new session (its own process group), kept in
    the registry and told to the guard.  Raises OSError when the program
    cannot be started."""
    with _lock:
        if _stopping:
            raise Stopping()
        process = subprocess.Popen(argv, start_new_session=True, **kw)
        _children.add(process)
        _tell_guard("+%d" % process.pid)
    return process


def forget(process):
    with _lock:
        if process in _children:
            _children.discard(process)
            _tell_guard("-%d" % process.pid)


def end(process, grace=1.0):
    """Ends a child's whole process group: SIGTERM, then SIGKILL after
    grace seconds if any of it is still there (so that a runner can remove
    its temporary files first); waits for the child."""
    if process.poll() is None:
        _signal_group(process, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        # Members of the group may outlive its leader.
        _signal_group(process, signal.SIGKILL)
    else:
        # The leader is gone (ended, or killed by another hand): what it
        # started in its session may not be (its number is not given to
        # another process while any process of its session lives).
        guard.end_session(process.pid, signal.SIGKILL)
    process.wait()
    forget(process)


def _signal_group(process, sig):
    """Signals a child's process group and every other process of its
    session."""
    guard.end_session(process.pid, sig)


def wait(process, timeout):
    """Waits for a child at most timeout seconds (None: no limit); ends its
    group when the time is up.  Returns whether it finished by itself."""
    try:
        process.wait(timeout=timeout)
        finished = True
    except subprocess.TimeoutExpired:
        finished = False
    end(process, grace=0.2)
    return finished


def run(argv, timeout, **kw):
    """Runs a command to its end or its time limit; returns (returncode,
    stdout, stderr, timed_out) with the outputs as text."""
    process = start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, errors="replace", **kw)
    timed_out = False
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        end(process, grace=0.2)
    if timed_out:
        out, err = process.communicate()
    return process.returncode, out, err, timed_out


def is_stopping():
    """Whether the tool is ending (and has ended or is ending its children)."""
    return _stopping


def stopping():
    """From now on no process is started."""
    global _stopping
    with _lock:
        _stopping = True


def end_all():
    """Ends every registered child's process group."""
    stopping()
    with _lock:
        children = list(_children)
    deadline = time.monotonic() + 1.0
    for process in children:
        _signal_group(process, signal.SIGTERM)
    for process in children:
        try:
            process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for process in children:
        end(process, grace=0.0)


def completed(futures, poll=0.2):
    """The futures as they complete, as concurrent.futures.as_completed
    gives them, but waiting at most poll seconds at a time: the kernel may
    hand a signal to any thread, and its handler runs in the main thread
    only once that thread is back in the interpreter, which a wait without
    a time limit would hold up until a future completes (a compiler that
    hangs: its whole time limit)."""
    pending = set(futures)
    while pending:
        done, pending = concurrent.futures.wait(pending, timeout=poll,
                                                return_when=concurrent.futures.FIRST_COMPLETED)
        yield from done


def _raise(signum, frame):
    raise Interrupted(signum)


def install_handlers():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _raise)


def ignore_signals():
    """While the tool saves and reports after a signal, further signals do
    not cut that short."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
