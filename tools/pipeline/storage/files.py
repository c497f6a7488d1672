"""Writing the tools' files safely.  Every regular file is written whole
into a temporary file beside it and renamed into place, its mode kept, so
that a reader never sees half a file; a device, a FIFO or /dev/stdout is
written into, never replaced; a symlink of another user's, a block
device, a FIFO that no process reads are never written
(write_atomically).  Before any work an output is checked
(output_problem): where it can be written, and that it is no input of
the tools (kept_input: a description, a page of figures, a time-stamped
saved result), not the store the invocation opens (its database,
journal, WAL or shared memory, whatever name or link leads there:
keep_store) nor another input of the invocation (clashes).

The manual's page: docs/comparing.md ("Checks and failures", "Progress and the files it writes")."""

import errno
import os
import re
from stat import S_ISBLK, S_ISDIR, S_ISLNK, S_ISREG, S_ISSOCK
import tempfile
import time


class Refused(OSError):
    """What is at a path that the tools never write through or over."""

    def __str__(self):
        return self.strerror


def write_atomically(path, data, exclusive=False):
    """Writes bytes to path.  A regular file (or a new one) is written whole
    into a temporary file beside it and renamed into place, its mode (and,
    as root, its owner) kept (with exclusive, never over anything that is
    there: FileExistsError), so that a reader never sees half of it and a
    hard link to it keeps the old data; a symlink of the user's own is
    followed to the file it leads to, which is replaced so, and the link
    kept.  A FIFO, a terminal, a character device, a link of /proc such
    as /dev/stdout, is written into as it is, never replaced: /dev/null
    takes the data, /dev/full says it is full.  Refused (Refused, an
    OSError that says why): a symlink of another user's (planted in a
    shared folder, it would lead the write anywhere), a block device, a
    socket, a FIFO that no process reads."""
    if not exclusive:
        stream = standard_stream(path)
        if stream is not None:
            write_all(stream, data)
            return
        target = replaceable(path)
        if target is None:
            write_into(path, data)
            return
        path = target
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        # The file keeps the user's umask, not the temporary file's 0600.
        os.chmod(tmp, 0o666 & ~current_umask())
        if exclusive:
            os.link(tmp, path)
            os.unlink(tmp)
        else:
            keep_mode(tmp, path)
            os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def keep_mode(tmp, path):
    """Gives the new file tmp the mode of the file path it replaces (and as
    root its owner), or for a new file the mode the umask leaves."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        os.chmod(tmp, 0o666 & ~current_umask())
        return
    if os.geteuid() == 0 and (st.st_uid, st.st_gid) != (0, 0):
        try:
            os.chown(tmp, st.st_uid, st.st_gid)
        except OSError:
            pass
    os.chmod(tmp, st.st_mode & 0o7777)


def own_link(st):
    """Whether a symlink (its lstat) is the user's own (or root's): one that
    nobody else can have planted."""
    return st.st_uid in (os.geteuid(), 0)


def replaceable(path):
    """The path of the regular file that writing path may replace: path
    itself when it is a regular file or there is none, the file a symlink
    of the user's own leads to (through any number of such links) when
    that is a regular file or not there yet; None when what is there must
    be written into instead.  Raises Refused for what may be neither."""
    for _ in range(40):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
                raise Refused(errno.ENOENT, "no such folder %s" % os.path.dirname(os.path.abspath(path)))
            return path
        if S_ISREG(st.st_mode):
            return path
        if S_ISLNK(st.st_mode):
            if not own_link(st):
                raise Refused(errno.EPERM, "a symlink of another user (uid %d), not followed" % st.st_uid)
            target = os.path.join(os.path.dirname(os.path.abspath(path)), os.readlink(path))
            # A link of /proc (/dev/stdout is one) names an open file, not a path.
            if os.path.abspath(target).startswith("/proc/"):
                return None
            path = target
            continue
        if S_ISBLK(st.st_mode):
            raise Refused(errno.EPERM, "a block device, not written")
        if S_ISSOCK(st.st_mode):
            raise Refused(errno.EPERM, "a socket, not a file")
        if S_ISDIR(st.st_mode):
            raise Refused(errno.EISDIR, "a folder, not a file")
        return None
    raise Refused(errno.ELOOP, "too many levels of symbolic links")


def file_key(path):
    """What tells files apart: the device and inode of a file that is there
    (so that a hard link or another spelling is the same file), else the
    path made real."""
    try:
        st = os.stat(path)
        return (st.st_dev, st.st_ino)
    except OSError:
        return os.path.realpath(path)


def output_problem(name, path, kind=None):
    """A line that says why option name cannot write the file path, checked
    before any work starts: its folder missing or not writable, path a
    folder or what write_atomically refuses (a symlink of another user's,
    a block device), or a file that is an input of the tools (see
    kept_input; kind, "json" for --json, the kind of file written); None
    where it can be written."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "%s %s: no such folder %s" % (name, path, folder)
    if os.path.isdir(path):
        return "%s %s: a folder, not a file" % (name, path)
    try:
        target = standard_stream(path) is None and replaceable(path)
    except Refused as e:
        return "%s %s: %s" % (name, path, e)
    except OSError as e:
        return "%s %s: %s" % (name, path, e.strerror or e)
    store = store_file(path)
    if store:
        return "%s %s: %s, never written over" % (name, path, store)
    if target:
        where = os.path.dirname(os.path.abspath(target))
        if not os.access(where, os.W_OK | os.X_OK):
            return "%s %s: the folder %s cannot be written" % (name, path, where)
        kept = kept_input(target, kind)
        if kept:
            return "%s %s: %s, never overwritten" % (name, path, kept)
    return None


# The files of the store this invocation opens: [(its file, what it is)].
_STORE_FILES = []


def keep_store(paths):
    """Makes the files of the store an invocation opens (store.files_of:
    the database, its journal, WAL and shared memory) inputs that no output
    may be (output_problem)."""
    whats = ("the store", "the store's journal", "the store's WAL", "the store's shared memory")
    _STORE_FILES[:] = [(p, "%s %s" % (what, p)) for p, what in zip(paths, whats)]


def store_file(path):
    """What of the store path is (keep_store), by its real path or, for a
    file that is there, by its device and inode (a hard link, a symlink,
    another spelling); None where it is none of its files."""
    keys = {os.path.realpath(path)}
    try:
        st = os.stat(path)
        keys.add((st.st_dev, st.st_ino))
    except OSError:
        pass
    for file, what in _STORE_FILES:
        if keys & {os.path.realpath(file), file_key(file)}:
            return what
    return None


# The name save_result gives a result: a time stamp, -N after one taken.
STAMPED = re.compile(r"^\d{8}-\d{6}(-\d+)?\.json$")


# How a SQLite database, its rollback journal and its WAL begin: a store
# that is not this invocation's is no output either.
SQLITE_HEADERS = (b"SQLite format 3\x00", bytes.fromhex("d9d505f920a163d7"), bytes.fromhex("377f0682"),
                  bytes.fromhex("377f0683"))


# The marker of a page whose blocks tools/readme-tables makes.
PAGE_MARKER = b"<!-- tools/readme-tables"


def kept_input(path, kind=None):
    """What the file at path is, where it is a file the tools read and no
    output may replace: a description (NAME.profile), a page of figures
    (one that holds tools/readme-tables' markers), a SQLite database or
    its journal or WAL (a store), a saved result (except
    for --json, kind "json", over a result of its own, one not
    time-stamped by save_result); None for any other file."""
    if path.endswith(".profile"):
        return "a build description"
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 20)
    except OSError:
        return None
    if PAGE_MARKER in head:
        return "a page of figures"
    if head.startswith(SQLITE_HEADERS):
        return "a SQLite database or its journal (a store of results, whichever it is)"
    if head.lstrip()[:1] in (b"{", b"[") and re.search(rb'"format":\s*"zandrel-compare', head[:4096]):
        if kind != "json" or STAMPED.match(os.path.basename(path)):
            return "a saved result"
    return None


def clashes(outputs, inputs=()):
    """A line that says why the outputs [(option, path)] cannot be written
    as given: one that names an input [(what, path)] or another output;
    None where each is a file of its own."""
    seen = {file_key(path): "the input %s" % path if what is None else "%s %s" % (what, path)
            for what, path in inputs}
    for name, path in outputs:
        key = file_key(path)
        if key in seen:
            return "%s %s names the same file as %s" % (name, path, seen[key])
        seen[key] = "%s %s" % (name, path)
    return None


def standard_stream(path):
    """1 or 2 where path is a link to this process's standard output or
    error (/dev/stdout, /proc/self/fd/1) or to the file it writes to: such
    a path is written through the descriptor itself, where the shell's
    offset and its appending hold; else None."""
    if not os.path.islink(path):
        return None
    try:
        st = os.stat(path)
        for fd in (1, 2):
            own = os.fstat(fd)
            if (own.st_dev, own.st_ino) == (st.st_dev, st.st_ino):
                return fd
    except OSError:
        pass
    return None


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


# How long a FIFO written into may wait for its reader.
FIFO_WAIT = 10.0


def write_into(path, data):
    """Writes bytes into what path names as it is (a device, a FIFO, an open
    file of /proc), created never, replaced never; a FIFO that no process
    opens to read within FIFO_WAIT seconds is refused rather than waited
    for without end."""
    deadline = time.monotonic() + FIFO_WAIT
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            if time.monotonic() >= deadline:
                raise Refused(errno.ENXIO, "a FIFO that no process reads")
            time.sleep(0.05)
    try:
        os.set_blocking(fd, True)
        write_all(fd, data)
    finally:
        os.close(fd)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
