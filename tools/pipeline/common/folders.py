"""The tools' own folders.  Inside --out, a build folder or a scratch
folder, every folder the tools make is a real folder and every file they
write a new one: whatever is found on the way (a symlink, planted to lead
the writes elsewhere; a hard link, another name of somebody's file; a file
where a folder belongs) is removed, never written or deleted through.  The
root itself (--out, a build folder given) is the user's, followed as given.
tools/build reaches these through tools/lib.sh's own_paths (main, below).

The manual's page: docs/comparing.md ("Progress and the files it writes")."""

import errno
import os
from stat import S_ISDIR
import sys


class Refused(OSError):
    """What is found where a folder of the tool's own must be made."""

    def __str__(self):
        return self.strerror


def own_folder(root, rel, make=True):
    """The path root/rel with each of rel's folders a real folder below
    root: a symlink or a non-folder found there is removed (the link, never
    what it leads to) and, with make, a folder made in its place; without
    make, a missing one ends the walk (None: nothing there to clear)."""
    path = root
    for part in [p for p in rel.split("/") if p not in ("", ".")]:
        if part == "..":
            raise Refused(errno.EINVAL, "%s: leads out of %s" % (rel, root))
        path = os.path.join(path, part)
        try:
            st = os.lstat(path)
            if S_ISDIR(st.st_mode):
                continue
            os.unlink(path)
        except FileNotFoundError:
            pass
        if not make:
            return None
        try:
            os.mkdir(path)
        except FileExistsError:
            if not S_ISDIR(os.lstat(path).st_mode):
                raise Refused(errno.EEXIST, "%s: made again by another process as it was made" % path)
    return path


def own_file(root, rel):
    """The path root/rel of a file about to be written anew, its folders
    real (own_folder) and whatever non-folder was at it removed, so that
    the write makes a new file and changes no other."""
    return fresh(os.path.join(own_folder(root, os.path.dirname(rel)), os.path.basename(rel)))


def fresh(path):
    """path, in a folder of the tool's own, with whatever non-folder was at
    it (a symlink, a hard link, an earlier file) removed: the write that
    follows makes a new file."""
    try:
        if not S_ISDIR(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass
    return path


def open_new(path, mode="wb", encoding=None):
    """path, in a folder of the tool's own, opened as a new file: whatever
    non-folder was at it removed first (fresh), never opened through a link."""
    fd = os.open(fresh(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_NOCTTY, 0o666)
    return os.fdopen(fd, mode, encoding=encoding)


def main(argv):
    """For the shell tools (tools/build):
        folders.py own ROOT REL...    REL/ made a real folder (own_folder),
                                    REL cleared to be written anew (own_file)
        folders.py clear ROOT REL...  the folders REL made real or gone
                                    (own_folder without make), before their
                                    files are removed
    One line and status 1 where it cannot be done."""
    if len(argv) < 3 or argv[0] not in ("own", "clear"):
        sys.stderr.write("usage: folders.py own|clear ROOT REL...\n")
        return 2
    root = argv[1]
    try:
        for rel in argv[2:]:
            if argv[0] == "clear":
                own_folder(root, rel, make=False)
            elif rel.endswith("/"):
                own_folder(root, rel)
            else:
                own_file(root, rel)
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (getattr(e, "filename", None) or root, e.strerror or e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
