"""A lock per CPU, so that two invocations of the tool never pin their runs
to the same CPU and time-share it.

    lock = cpulock.take([14, 13, 12], progress=print)
    lock.cpu        # the CPU taken
    lock.release()

The lock of CPU N is an flock on FOLDER/zandrel-cpu-N.lock (FOLDER is
/run/lock where it can be written, else the temporary folder), held by an
open file of this process: the kernel drops it when the process ends,
however it ends, so that a crash cannot leave it held.  The holder writes
its process id into the file, for the message of an invocation that waits.
"""

import errno
import fcntl
import os
import tempfile
import time

FOLDERS = ("/run/lock", None)
# How often an invocation that waits for any of several CPUs looks again.
RETRY = 0.25


class Lock:
    def __init__(self, cpu, fd):
        self.cpu, self.fd = cpu, fd

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def folder():
    for f in FOLDERS:
        f = f or tempfile.gettempdir()
        if os.path.isdir(f) and os.access(f, os.W_OK | os.X_OK):
            return f
    return tempfile.gettempdir()


def path(cpu):
    return os.path.join(folder(), "zandrel-cpu-%d.lock" % cpu)


def _open(cpu):
    try:
        return os.open(path(cpu), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o666)
    except PermissionError:
        # Another user's lock file: it can still be locked.
        return os.open(path(cpu), os.O_RDONLY | os.O_NOFOLLOW)


def _try(cpu, block=False):
    """The lock of cpu, or None when another process holds it."""
    fd = _open(cpu)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if block else fcntl.LOCK_NB))
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
    except BaseException:
        os.close(fd)
        raise
    try:
        os.ftruncate(fd, 0)
        os.write(fd, b"%d\n" % os.getpid())
    except OSError:
        pass
    return Lock(cpu, fd)


def holder(cpu):
    """The process id written by the holder of cpu's lock, or None."""
    try:
        with open(path(cpu), "rb") as f:
            return int(f.read().strip() or b"0") or None
    except (OSError, ValueError):
        return None


def take(candidates, progress):
    """Takes the lock of the first free CPU of candidates; when all are
    held, waits (saying so) until one is free.  Raises OSError when no
    lock file can be made."""
    for cpu in candidates:
        lock = _try(cpu)
        if lock:
            return lock
    if len(candidates) == 1:
        cpu = candidates[0]
        pid = holder(cpu)
        progress("CPU %d is taken by another invocation%s: waiting for it"
                 % (cpu, " (process %d)" % pid if pid else ""))
        return _try(cpu, block=True)
    progress("CPUs %s are all taken by other invocations: waiting for one"
             % ",".join(map(str, candidates)))
    while True:
        time.sleep(RETRY)
        for cpu in candidates:
            lock = _try(cpu)
            if lock:
                return lock
