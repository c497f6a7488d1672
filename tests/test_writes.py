"""Where the tools write their files (save.write_atomically, behind --json,
--csv, --chart and --html): a regular file, or a new one, is replaced whole;
whatever else is there, a device, a FIFO, a symlink, an open file of
/proc, is written into and never replaced.  The devices are nodes made
here in a scratch folder (as root), never the machine's own."""

import os
import shutil
import stat
import subprocess
import threading
import unittest

import support
import save  # noqa: E402 (support puts tools/ on the path)

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
NULL, FULL = os.makedev(1, 3), os.makedev(1, 7)


def kind(path):
    """What a path is, without following a link."""
    mode = os.lstat(path).st_mode
    for name in ("LNK", "REG", "CHR", "FIFO"):
        if getattr(stat, "S_IS" + name)(mode):
            return name.lower()
    return "other"


class Writes(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(support.SCRATCH, "writes", self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def device(self, name, number):
        try:
            os.mknod(self.path(name), 0o666 | stat.S_IFCHR, number)
        except PermissionError:
            self.skipTest("a device node cannot be made here (not root)")
        return self.path(name)

    def reader(self, fifo):
        """Reads a FIFO in a thread; returns a function that gives what it read."""
        got = []

        def read():
            with open(fifo, "rb") as f:
                got.append(f.read())
        thread = threading.Thread(target=read, daemon=True)
        thread.start()

        def result():
            thread.join(30)
            return got[0] if got else None
        return result

    def test_what_is_there_decides(self):
        def regular(name, text):
            with open(self.path(name), "w") as f:
                f.write(text)
            return self.path(name)

        def link(name, target):
            os.symlink(target, self.path(name))
            return self.path(name)
        cases = [
            # (name, make the target: its path, the path whose content is then read, its kind after)
            ("a new file", lambda: self.path("new"), "new", "reg"),
            ("a regular file", lambda: regular("old", "old"), "old", "reg"),
            ("a symlink to a file", lambda: link("link", regular("target", "old")), "target", "lnk"),
            ("a symlink to no file yet", lambda: link("dangling", self.path("later")), "later", "lnk"),
            ("a chain of symlinks", lambda: link("chain", link("inner", regular("end", "old"))), "end", "lnk"),
        ]
        for name, make, read, after in cases:
            with self.subTest(name):
                path = make()
                save.write_atomically(path, b"new data")
                self.assertEqual(kind(path), after)
                with open(self.path(read), "rb") as f:
                    self.assertEqual(f.read(), b"new data")
        # A FIFO is written into: its reader has the data, the FIFO stays.
        os.mkfifo(self.path("fifo"))
        got = self.reader(self.path("fifo"))
        save.write_atomically(self.path("fifo"), b"through the pipe")
        self.assertEqual(got(), b"through the pipe")
        self.assertEqual(kind(self.path("fifo")), "fifo")
        # Standard output named through /proc (as /dev/stdout is): written
        # into, a pipe or a file the shell appends to, at its place.
        write = ["/usr/bin/python3", "-c", "import sys; sys.path.insert(0, %r); import save; "
                 "save.write_atomically(%r, b'to standard output')" % (support.PIPELINE, link("stdout", "/proc/self/fd/1"))]
        done = subprocess.run(write, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"to standard output", b""))
        self.assertEqual(kind(self.path("stdout")), "lnk")
        log = regular("log", "before\n")
        inode = os.stat(log).st_ino
        with open(log, "ab") as appended:
            self.assertEqual(subprocess.run(write, stdout=appended).returncode, 0)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"before\nto standard output")
        self.assertEqual(os.stat(log).st_ino, inode)

    def test_devices_written_into(self):
        null, full = self.device("null", NULL), self.device("full", FULL)
        os.symlink(full, self.path("to-full"))
        save.write_atomically(null, b"gone")
        self.assertEqual(kind(null), "chr")
        for path in (full, self.path("to-full")):
            with self.subTest(path=path):
                with self.assertRaises(OSError) as caught:
                    save.write_atomically(path, b"x" * 100000)
                self.assertEqual(caught.exception.strerror, os.strerror(28))
        self.assertEqual((kind(full), kind(self.path("to-full"))), ("chr", "lnk"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["full", "null", "to-full"])

    def test_report_page_into_a_device_or_a_pipe(self):
        full = self.device("full", FULL)
        done = subprocess.run([os.path.join(support.TOOLS, "report"), "--html", full, FIXTURE],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(),
                         ["tools/report: could not write %s: No space left on device" % full])
        self.assertEqual(kind(full), "chr")
        os.mkfifo(self.path("fifo"))
        got = self.reader(self.path("fifo"))
        done = subprocess.run([os.path.join(support.TOOLS, "report"), "--html", self.path("fifo"), FIXTURE],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(got().startswith(b"<!DOCTYPE html>"))
        self.assertEqual(kind(self.path("fifo")), "fifo")


if __name__ == "__main__":
    support.main()
