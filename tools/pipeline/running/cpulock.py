"""A lock per CPU (take), so that two invocations of the tool never pin
their runs to the same CPU and time-share it.

The lock of CPU N is an flock on FOLDER/zandrel-cpu-N.lock (FOLDER is
$ZANDREL_LOCKS when set, else /run/lock where it can be written, else the
temporary folder), held by an open file of this process: the kernel drops
it when the process ends, however it ends.  The holder writes its process
id into the file, for the message of an invocation that waits.  FOLDER is
shared by every user, so whatever is there is untrusted: a lock file is
made new (O_EXCL) or opened without following a link, and written only
when it is a regular file of the user's own with no other name; where
anything else was planted at its name, the lock of that CPU is taken in a
folder of the user's own (PRIVATE, made 0700) instead, and the tool says so.

Why: docs/honest-figures.md ("The figures from the outside")."""

import errno
import fcntl
import os
import stat
import tempfile
import time

FOLDERS = ("/run/lock", None)
ENV_FOLDER = "ZANDREL_LOCKS"
# How often an invocation that waits for any of several CPUs looks again.
RETRY = 0.25


class Lock:
    def __init__(self, cpu, fd, where=None):
        self.cpu, self.fd, self.where = cpu, fd, where

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Planted(Exception):
    """Something at a lock file's name that is no lock file."""


def folder():
    if os.environ.get(ENV_FOLDER):
        return os.environ[ENV_FOLDER]
    for f in FOLDERS:
        f = f or tempfile.gettempdir()
        if os.path.isdir(f) and os.access(f, os.W_OK | os.X_OK):
            return f
    return tempfile.gettempdir()


def private_folder():
    """This user's own folder for the locks whose shared name is taken by
    something else: made 0700, and used only when it is a folder (not a
    link) of this user's that nobody else can write.  Raises OSError."""
    where = os.path.join(folder(), "zandrel-locks-%d" % os.geteuid())
    try:
        os.mkdir(where, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(where)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o022:
        raise OSError(errno.EPERM, "%s is not a folder of this user's own" % where)
    return where


def path(cpu, where=None):
    return os.path.join(where or folder(), "zandrel-cpu-%d.lock" % cpu)


def kind(mode):
    for name, test in (("a symlink", stat.S_ISLNK), ("a folder", stat.S_ISDIR), ("a FIFO", stat.S_ISFIFO),
                       ("a device", stat.S_ISCHR), ("a device", stat.S_ISBLK), ("a socket", stat.S_ISSOCK)):
        if test(mode):
            return name
    return "not a regular file"


def _open(cpu, where=None):
    """An open file of cpu's lock file and whether it is this user's own
    (to write the process id into).  Raises Planted for what is no lock
    file, OSError where none can be made."""
    name = path(cpu, where)
    try:
        return os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_NOCTTY, 0o644), True
    except FileExistsError:
        pass
    st = os.lstat(name)
    if not stat.S_ISREG(st.st_mode):
        raise Planted("%s is %s, not a lock file" % (name, kind(st.st_mode)))
    own = st.st_uid == os.geteuid()
    try:
        fd = os.open(name, (os.O_RDWR if own else os.O_RDONLY) | os.O_NOFOLLOW | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
            raise Planted("%s is no longer a regular file" % name)
        raise
    now = os.fstat(fd)
    if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino) or not stat.S_ISREG(now.st_mode) or now.st_nlink != 1:
        os.close(fd)
        raise Planted("%s %s, not a lock file" % (name, "has another name (a hard link)" if now.st_nlink != 1
                                                  else "changed while it was opened"))
    return fd, own


def _try(cpu, block=False, where=None):
    """The lock of cpu, or None when another process holds it."""
    fd, own = _open(cpu, where)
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
    if own:
        try:
            os.ftruncate(fd, 0)
            os.write(fd, b"%d\n" % os.getpid())
        except OSError:
            pass
    return Lock(cpu, fd, where)


def holder(cpu, where=None):
    """The process id written by the holder of cpu's lock, or None."""
    try:
        fd = os.open(path(cpu, where), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return int(os.read(fd, 32).strip() or b"0") or None
    except (OSError, ValueError):
        return None
    finally:
        os.close(fd)


class Locks:
    """Where each CPU's lock is taken: the shared folder, or for a CPU
    whose lock file there is planted, this user's own (said once)."""

    def __init__(self, progress):
        self.progress, self.where = progress, {}

    def attempt(self, cpu, block=False):
        try:
            return _try(cpu, block, self.where.get(cpu))
        except Planted as e:
            if cpu in self.where:
                raise OSError(errno.EPERM, str(e))
            self.where[cpu] = private_folder()
            self.progress("%s: the lock of CPU %d is taken in %s, against this user's other invocations"
                          % (e, cpu, self.where[cpu]))
            return _try(cpu, block, self.where[cpu])

    def holder(self, cpu):
        return holder(cpu, self.where.get(cpu))


def take(candidates, progress):
    """Takes the lock of the first free CPU of candidates; when all are
    held, waits (saying so) until one is free.  Raises OSError when no
    lock file can be made."""
    locks = Locks(progress)
    for cpu in candidates:
        lock = locks.attempt(cpu)
        if lock:
            return lock
    if len(candidates) == 1:
        cpu = candidates[0]
        pid = locks.holder(cpu)
        progress("CPU %d is taken by another invocation%s: waiting for it"
                 % (cpu, " (process %d)" % pid if pid else ""))
        return locks.attempt(cpu, block=True)
    progress("CPUs %s are all taken by other invocations: waiting for one"
             % ",".join(map(str, candidates)))
    while True:
        time.sleep(RETRY)
        for cpu in candidates:
            lock = locks.attempt(cpu)
            if lock:
                return lock
