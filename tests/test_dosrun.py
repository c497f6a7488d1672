"""tools/dosrun: what reaches the DOS program (its command line, its
variables), what comes back (standard output, errorlevel), and what it
refuses or stops.  The DOS programs are a few instructions each, assembled
with nasm into headerless programs, which DOS loads as .COM images."""

import os
import pty
import shutil
import signal
import subprocess
import time
import unittest

import support

DOSRUN = os.path.join(support.TOOLS, "dosrun")

# Writes the command tail DOS handed over (PSP 80h: length, then text).
ECHO_TAIL = """
    mov ah, 40h
    mov bx, 1
    xor ch, ch
    mov cl, [80h]
    mov dx, 81h
    int 21h
    mov ax, 4C00h
    int 21h
"""
# Writes the first 256 bytes of its environment block.
ECHO_ENVIRONMENT = """
    mov ah, 40h
    mov bx, 1
    mov cx, 256
    mov ds, [2Ch]
    xor dx, dx
    int 21h
    mov ax, 4C00h
    int 21h
"""
# Ends with the errorlevel given in the byte at 'level'.
EXIT_WITH = """
    mov ah, 4Ch
    mov al, [level]
    int 21h
level: db %d
"""
HANG = """
    jmp $
"""


class DosRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = support.scratch_folder("dosrun")

    def program(self, name, source):
        """A DOS program assembled from source, in the test's folder."""
        if shutil.which("nasm") is None:
            self.skipTest("nasm is not installed (apt-get install nasm)")
        asm = os.path.join(self.folder, name + ".asm")
        exe = os.path.join(self.folder, name + ".EXE")
        with open(asm, "w") as f:
            f.write("org 100h\n" + source)
        subprocess.run(["nasm", "-f", "bin", "-o", exe, asm], check=True)
        return exe

    def dosrun(self, *args):
        if shutil.which("dosbox") is None:
            self.skipTest("DOSBox is not installed (apt-get install dosbox)")
        return support.run([DOSRUN] + list(args), timeout=120)

    def test_refused_before_anything_runs(self):
        exe = self.program("TAIL", ECHO_TAIL)
        cases = [
            [exe, 'say "hi"'], [exe, "50%"], [exe, "a>b"], [exe, "a<b"], [exe, "a|b"],
            [exe, "tab\there"], [exe, "caf\u00e9"], [exe, "x" * 126], [exe, "x" * 61, "y" * 64],
            ["--set", "NO87", exe], ["--set", "A B=1", exe], ["--set", "A=50%", exe],
            ["--timeout", "0", exe], ["--timeout", "soon", exe], ["--bogus", exe], [],
            [os.path.join(self.folder, "NONE.EXE")],
        ]
        for args in cases:
            done = support.run([DOSRUN] + args)
            self.assertEqual(done.returncode, 2, args)
            self.assertEqual(done.stdout, b"", args)
            self.assertEqual(done.stderr.count(b"\n"), 1, (args, done.stderr))
            self.assertTrue(done.stderr.startswith(b"tools/dosrun: "), args)

    def test_command_line_reaches_the_program_unchanged(self):
        exe = self.program("TAIL", ECHO_TAIL)
        cases = [
            ([], b""),
            (["1", "gcc -O0 x"], b' 1 "gcc -O0 x"'),
            ([""], b' ""'),
            (["it's", "a,b;c=d", "&^!()", "/x", "*?"], b" it's a,b;c=d &^!() /x *?"),
            (["x" * 125], b" " + b"x" * 125),
        ]
        for args, tail in cases:
            done = self.dosrun(exe, *args)
            self.assertEqual((done.returncode, done.stdout), (0, tail), args)

    def test_variables_are_set(self):
        exe = self.program("ENV", ECHO_ENVIRONMENT)
        done = self.dosrun("--set", "NO87=1", "--set", "label=a b", exe)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"\0NO87=1\0", done.stdout)
        self.assertIn(b"\0LABEL=a b\0", done.stdout)

    def test_errorlevel_is_the_exit_status(self):
        for level in (0, 1, 127, 254, 255):
            done = self.dosrun(self.program("LEVEL%d" % level, EXIT_WITH % level))
            self.assertEqual(done.returncode, level, done.stderr)
            self.assertEqual(done.stdout, b"")

    def test_without_dosbox(self):
        exe = self.program("TAIL", ECHO_TAIL)
        done = support.run([DOSRUN, exe], env=dict(os.environ, PATH="/nonexistent"))
        self.assertEqual((done.returncode, done.stdout), (77, b""))
        self.assertEqual(done.stderr, b"tools/dosrun: DOSBox is not installed (apt-get install dosbox)\n")

    def test_hung_program_is_killed(self):
        done = self.dosrun("--timeout", "3", self.program("HANG", HANG))
        self.assertEqual(done.returncode, 124)
        self.assertIn(b"killed", done.stderr)

    def on_terminal(self, term, *args):
        """What tools/dosrun writes to a pseudo-terminal as its standard
        error, 72 columns wide, with TERM set to term; its exit status."""
        if shutil.which("dosbox") is None:
            self.skipTest("DOSBox is not installed (apt-get install dosbox)")
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen([DOSRUN] + list(args), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=slave,
                                       env=dict(os.environ, TERM=term, COLUMNS="72"))
            os.close(slave)
            slave = None
            shown = support.read_all(master, process)
            return shown.decode(), process.wait(timeout=60)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)

    def test_progress_on_a_terminal(self):
        exe = self.program("LEVEL3", EXIT_WITH % 3)
        # (TERM, what each line drawn starts with, how it ends)
        for term, start, end in [("xterm", "\r\x1b[2K", "\r\x1b[2K"), ("dumb", "", "\n")]:
            with self.subTest(term):
                shown, status = self.on_terminal(term, "--timeout", "500", exe, "a b")
                self.assertEqual(status, 3, shown)
                self.assertTrue(shown.startswith(start + "tools/dosrun: "), shown)
                self.assertTrue(shown.endswith(end), shown)
                drawn = [part for part in shown.replace("\x1b[2K", "").replace("\r\n", "\n")
                         .replace("\r", "\n").splitlines() if part]
                self.assertTrue(drawn, shown)
                for line in drawn:
                    self.assertLessEqual(len(line), 72, line)
                    self.assertRegex(line, r" \| 8:\d\d of 8:20 left\Z")
                self.assertIn("/LEVEL3.EXE a b under DOSBox | ", drawn[0])


    def test_a_signal_ends_dosbox_and_removes_the_folder(self):
        # SIGKILL too: no handler runs then, and the guard the runner
        # started removes the folder once the runner is gone.
        exe = self.program("HANG", HANG)
        if shutil.which("dosbox") is None:
            self.skipTest("DOSBox is not installed (apt-get install dosbox)")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(sig.name):
                tmp = support.scratch_folder("dosrun-signal", sig.name)
                runner = subprocess.Popen([DOSRUN, "--timeout", "60", exe], env=dict(os.environ, TMPDIR=tmp),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 60
                while not dosbox_of(runner.pid):
                    self.assertLess(time.monotonic(), deadline, "DOSBox never started")
                    time.sleep(0.05)
                dosbox = dosbox_of(runner.pid)
                runner.send_signal(sig)
                runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, -sig)
                # What ends with the runner ends on its own time, not the test's.
                deadline = time.monotonic() + 30
                while (os.listdir(tmp) or any(os.path.exists("/proc/%d" % pid) for pid in dosbox)) \
                        and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual([pid for pid in dosbox if os.path.exists("/proc/%d" % pid)], [])


def dosbox_of(pid):
    """The DOSBox processes the runner pid started."""
    found = []
    for child in children(pid):
        try:
            with open("/proc/%d/comm" % child) as f:
                if f.read().strip() == "dosbox":
                    found.append(child)
        except OSError:
            pass
    return found


def children(pid):
    """The process ids whose parent is pid."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


if __name__ == "__main__":
    support.main()
