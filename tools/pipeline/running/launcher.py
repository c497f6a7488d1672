"""The process that starts and reaps the pinned Linux runs, one at a time,
started as /usr/bin/python3 -I -S launcher.py [CPU].

tools/compare hands it the runs as JSON lines on its standard input and it
answers with one JSON line per run (see Server.serve).  It imports
nothing beyond a few standard modules, so that starting a child costs what
os.posix_spawn costs and not the copy of a process that holds numpy, scipy
and matplotlib; with CPU it pins itself there, and the runs and the spinner
inherit it.  While a run goes it sleeps in one blocking poll of the run's
pidfd, the time limit as its timeout, so nothing of the tool shares the
pinned CPU with a run.  Each run and the spinner go in a process group of
their own; at the end of its input, on a signal and when tools/compare dies
(the parent-death signal) it ends the run going and the spinner, and exits.

Why, and what it costs: docs/honest-figures.md ("The run loop")."""

import ctypes
import json
import os
import select
import signal
import sys
import time

# How long a run that is ended gets between SIGTERM and SIGKILL.
GRACE = 0.2
PR_SET_PDEATHSIG = 1
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# A child starts in a process group of its own, with no signal blocked and
# with the dispositions Python changed for itself (SIGPIPE and SIGXFSZ
# ignored) back to the default, as subprocess starts its children.  It
# stays in the launcher's session: a session is also a scheduling group
# (autogroup) of its own, and a spinner in another group than the runs
# would get as much of the CPU as they do, idle priority or not.
SPAWN = {"setpgroup": 0, "setsigmask": (), "setsigdef": (signal.SIGPIPE, signal.SIGXFSZ)}


class Ending(BaseException):
    pass


def _end(signum, frame):
    raise Ending()


def die_with_parent(parent):
    """Asks for SIGTERM when the parent dies; if it already has, ends."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        raise Ending()


def end_group(pid, pidfd):
    """Ends a child's process group: SIGTERM, SIGKILL after GRACE seconds
    if the leader is still there, SIGKILL for any member that outlives it;
    then reaps the leader.  Returns what reap does."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        pass
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    poller.poll(GRACE * 1000)
    return reap(pid)


def reap(pid):
    """Ends what is left of a finished child's group (its leader, a zombie,
    still holds the group's number) and reaps the leader.  Returns (its
    wait status, its involuntary context switches: the times the scheduler
    took the CPU from it)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except OSError:
        pass
    _, status, usage = os.wait4(pid, 0)
    return status, usage.ru_nivcsw


class Server:
    """The launcher's own side: it reads the tool's requests, starts and
    reaps the runs and the spinner, and answers (pinning.Launcher is the
    tool's side)."""

    def __init__(self, read_fd, write_fd):
        self.read_fd, self.write_fd = read_fd, write_fd
        self.buffer = b""
        self.envs = {}
        self.child = None      # (pid, pidfd) of the run going
        self.spinner = None
        self.null = os.open(os.devnull, os.O_RDONLY)

    def requests(self):
        """The requests one by one; a complete line already read needs no
        system call."""
        while True:
            while b"\n" not in self.buffer:
                chunk = os.read(self.read_fd, 65536)
                if not chunk:
                    return
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\n", 1)
            yield json.loads(line)

    def answer(self, message):
        data = (json.dumps(message) + "\n").encode()
        while data:
            data = data[os.write(self.write_fd, data):]

    def spin(self, request):
        try:
            pid = os.posix_spawn(request["argv"][0], request["argv"], os.environ,
                                 file_actions=self.files(os.devnull, os.devnull), **SPAWN)
        except OSError as e:
            self.answer({"spinner": None, "error": "the spinner could not be started: %s" % (e.strerror or e)})
            return
        self.spinner = pid
        # (posix_spawn's own scheduler setting knows no SCHED_IDLE.)
        try:
            os.sched_setscheduler(pid, os.SCHED_IDLE, os.sched_param(0))
        except OSError as e:
            self.end_spinner()
            self.answer({"spinner": None, "error": "no idle priority for the spinner: %s" % (e.strerror or e)})
            return
        self.answer({"spinner": time.monotonic()})

    def end_spinner(self):
        if self.spinner:
            try:
                os.killpg(self.spinner, signal.SIGKILL)
            except OSError:
                pass
            os.waitpid(self.spinner, 0)
            self.spinner = None

    def files(self, out, err):
        # New files of the run's own folder (runs.output_paths cleared
        # them): never opened through a symlink.
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
        return [(os.POSIX_SPAWN_DUP2, self.null, 0),
                (os.POSIX_SPAWN_OPEN, 1, out, flags, 0o666),
                (os.POSIX_SPAWN_OPEN, 2, err, flags, 0o666)]

    def run(self, request):
        delay = request.get("not_before", 0) - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        argv, env = request["argv"], self.envs[request["env"]]
        actions = self.files(request["out"], request["err"])
        # A signal that ends the launcher waits until the child is known,
        # so that it is ended too.
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
        try:
            started = time.monotonic()
            try:
                pid = os.posix_spawn(argv[0], argv, env, file_actions=actions, **SPAWN)
            except OSError as e:
                self.answer({"id": request["id"], "started": started, "ended": time.monotonic(),
                             "error": "%s: %s" % (argv[0], e.strerror or e)})
                return
            pidfd = os.pidfd_open(pid)
            self.child = (pid, pidfd)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        timed_out = not poller.poll(max(0.0, request["timeout"]) * 1000)
        ended = time.monotonic()
        status, preempted = end_group(pid, pidfd) if timed_out else reap(pid)
        self.child = None
        os.close(pidfd)
        self.answer({"id": request["id"], "started": started, "ended": ended, "status": status,
                     "timed_out": timed_out, "preempted": preempted})

    def serve(self):
        """Answers each request of its input, one JSON object a line:
            {"op": "env", "key": K, "env": {...}}     an environment, used by key
            {"op": "spin", "argv": [...]}             start the spinner (idle priority)
            {"op": "run", "id": N, "argv": [...], "env": K, "out": PATH, "err": PATH,
             "timeout": SECONDS, "not_before": MONOTONIC}
        with, on its output,
            {"spinner": STARTED} or {"spinner": null, "error": TEXT}
            {"id": N, "started": T, "ended": T, "status": WAITSTATUS, "timed_out": BOOL,
             "preempted": ITS INVOLUNTARY CONTEXT SWITCHES}
            {"id": N, "started": T, "ended": T, "error": TEXT}   it could not be started
        the times time.monotonic()'s, the same clock in every process."""
        for request in self.requests():
            op = request["op"]
            if op == "env":
                self.envs[request["key"]] = request["env"]
            elif op == "spin":
                self.spin(request)
            elif op == "run":
                self.run(request)

    def close(self):
        """Ends the run going and the spinner."""
        if self.child:
            end_group(*self.child)
            self.child = None
        self.end_spinner()


def main(argv):
    parent = os.getppid()
    for sig in ENDING_SIGNALS:
        signal.signal(sig, _end)
    launcher = None
    try:
        die_with_parent(parent)
        if argv:
            os.sched_setaffinity(0, {int(argv[0])})
        launcher = Server(0, 1)
        launcher.serve()
    except (Ending, BrokenPipeError):
        pass
    finally:
        for sig in ENDING_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        if launcher:
            launcher.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
