"""Where the tools write their files (files.write_atomically, behind --json,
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
from storage import export  # noqa: E402 (support puts tools/ on the path)
from storage import files  # noqa: E402 (support puts tools/ on the path)
from storage import keep  # noqa: E402 (support puts tools/ on the path)
from storage import loader  # noqa: E402 (support puts tools/ on the path)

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
                files.write_atomically(path, b"new data")
                self.assertEqual(kind(path), after)
                with open(self.path(read), "rb") as f:
                    self.assertEqual(f.read(), b"new data")
        # A FIFO is written into: its reader has the data, the FIFO stays.
        os.mkfifo(self.path("fifo"))
        got = self.reader(self.path("fifo"))
        files.write_atomically(self.path("fifo"), b"through the pipe")
        self.assertEqual(got(), b"through the pipe")
        self.assertEqual(kind(self.path("fifo")), "fifo")
        # Standard output named through /proc (as /dev/stdout is): written
        # into, a pipe or a file the shell appends to, at its place.
        write = ["/usr/bin/python3", "-c", "import sys; sys.path.insert(0, %r); from storage import files; "
                 "files.write_atomically(%r, b'to standard output')" % (support.PIPELINE, link("stdout", "/proc/self/fd/1"))]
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
        files.write_atomically(null, b"gone")
        self.assertEqual(kind(null), "chr")
        for path in (full, self.path("to-full")):
            with self.subTest(path=path):
                with self.assertRaises(OSError) as caught:
                    files.write_atomically(path, b"x" * 100000)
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


class Rules(Writes):
    """What each writer does with what is planted where it writes."""

    def writers(self):
        from reports import chart
        from reports import render_several
        from reports import report_html
        results = loader.load(FIXTURE)
        return [("--json", lambda p: export.write("--json", results, p)),
                ("--csv", lambda p: export.write("--csv", results, p)),
                ("--chart", lambda p: chart.write_chart(results, p)),
                ("--html", lambda p: report_html.write_page(
                    [(FIXTURE, render_several.short_date(results), results)], p))]

    def test_write_rules_of_every_writer(self):
        root = os.geteuid() == 0
        # A FIFO's reader is waited for a while (it may open it later).
        self.addCleanup(setattr, files, "FIFO_WAIT", files.FIFO_WAIT)
        files.FIFO_WAIT = 0.3

        def regular(name, text=b"old", mode=0o644):
            with open(self.path(name), "wb") as f:
                f.write(text)
            os.chmod(self.path(name), mode)
            return self.path(name)

        def foreign_link(name):
            os.symlink(regular(name + ".victim"), self.path(name))
            os.lchown(self.path(name), 65534, 65534)
            return self.path(name)

        def hard_link(name):
            os.link(regular(name + ".other"), self.path(name))
            return self.path(name)

        def block_device(name):
            # A device number no driver answers to: nothing to harm.
            os.mknod(self.path(name), 0o600 | stat.S_IFBLK, os.makedev(240, 77))
            return self.path(name)

        def folder(name):
            os.mkdir(self.path(name))
            return self.path(name)

        def fifo(name):
            os.mkfifo(self.path(name))
            return self.path(name)
        cases = [
            # (what is there, make it, what the write does: None written,
            # else the words of its refusal; then a check of the files)
            ("a file of mode 0600", lambda n: regular(n, mode=0o600), None,
             lambda p: self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600)),
            ("a file with another name", hard_link, None,
             lambda p: self.assertEqual(open(p + ".other", "rb").read(), b"old")),
            ("a symlink of another user", foreign_link, "a symlink of another user",
             lambda p: self.assertEqual(open(p + ".victim", "rb").read(), b"old")),
            ("a block device", block_device, "a block device", lambda p: self.assertEqual(kind(p), "other")),
            ("a folder", folder, "a folder", lambda p: self.assertEqual(os.listdir(p), [])),
            ("a FIFO that no process reads", fifo, "a FIFO that no process reads",
             lambda p: self.assertEqual(kind(p), "fifo")),
        ]
        for writer, write in self.writers():
            for what, make, refusal, check in cases:
                if not root and make in (foreign_link, block_device):
                    continue
                with self.subTest(writer=writer, what=what):
                    name = (writer + "-" + what).replace(" ", "-").lstrip("-") + (".svg" if writer == "--chart" else "")
                    path = make(name)
                    if refusal is None:
                        write(path)
                        self.assertNotEqual(open(path, "rb").read(), b"old")
                    else:
                        with self.assertRaises(OSError) as caught:
                            write(path)
                        self.assertIn(refusal, str(caught.exception))
                        # The tools refuse it before any work, in these words
                        # (a FIFO only when written: its reader may come later).
                        if make is not fifo:
                            self.assertIn(refusal, files.output_problem(writer, path) or "")
                    check(path)
                    self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".tmp")], [])

    def test_saved_result_beside_what_is_planted(self):
        # The JSON a result is saved as where the store cannot take it.
        folder = self.path("results")
        os.mkdir(folder)
        stamp = __import__("time").strftime("%Y%m%d-%H%M")
        # Every name the next result could take, for the next two minutes.
        victim = self.path("victim")
        with open(victim, "wb") as f:
            f.write(b"old")
        for second in range(120):
            name = os.path.join(folder, "%s%02d.json" % (stamp, second % 60) if second < 60 else
                                "%s%02d-2.json" % (stamp, second % 60))
            os.symlink(victim, name)
        path = keep.save_result_file(loader.load(FIXTURE), folder)
        self.assertEqual(kind(path), "reg")
        self.assertEqual(open(victim, "rb").read(), b"old")
        self.assertEqual(files.kept_input(path), "a saved result")


if __name__ == "__main__":
    support.main()
