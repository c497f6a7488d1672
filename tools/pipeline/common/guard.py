"""The process that ends what a tool started when the tool itself is
killed (SIGKILL included), started as /usr/bin/python3 -I -S guard.py.

procs.start starts every child of the tool in a session of its own and
tells the guard on its standard input: "+PID" a line, "-PID" once the
child is waited for, "dPATH" for a temporary folder of the tool's (which
the guard removes at the end: tools/dosrun's).  When that input ends,
however the tool ends (the tool alone holds the pipe's other end), the
guard ends every process of each session still listed (SIGTERM, then
after GRACE seconds SIGKILL).  It ignores a terminal's signals: it ends
when its input does.

Why nothing outlives a tool: docs/comparing.md ("Checks and failures")."""

import os
import shutil
import signal
import sys
import time

GRACE = 1.0


def session_members(sid):
    """The process ids whose session is sid (from /proc; the session
    leader itself among them while it lives)."""
    members = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return members
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # After the command's name: state, ppid, pgrp, session.
        if len(fields) > 3 and int(fields[3]) == sid:
            members.append(int(name))
    return members


def end_session(sid, sig):
    """Sends sig to every process of the session sid (and its leader's
    group, which a member outside /proc's view still shares); returns
    whether any was there."""
    found = False
    for pid in session_members(sid):
        try:
            os.kill(pid, sig)
            found = True
        except OSError:
            pass
    try:
        os.killpg(sid, sig)
        found = True
    except OSError:
        pass
    return found


def main():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_IGN)
    sessions, folders = set(), []
    for line in sys.stdin.buffer:
        line = line.rstrip(b"\n")
        if line[:1] == b"d" and line[1:2] == b"/":
            folders.append(os.fsdecode(line[1:]))
            continue
        line = line.strip()
        try:
            pid = int(line[1:])
        except ValueError:
            continue
        if line[:1] == b"+":
            sessions.add(pid)
        elif line[:1] == b"-":
            sessions.discard(pid)
    live = [sid for sid in sessions if end_session(sid, signal.SIGTERM)]
    deadline = time.monotonic() + GRACE
    while live and time.monotonic() < deadline:
        time.sleep(0.05)
        live = [sid for sid in live if session_members(sid)]
    for sid in live:
        end_session(sid, signal.SIGKILL)
    # The tool removes its folders itself unless it was killed outright.
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
