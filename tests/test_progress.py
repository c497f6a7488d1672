"""The progress of tools/compare: the live line's contents from a controlled
clock, the line redrawn in place on a terminal (a pseudo-terminal here),
and plain lines, without a carriage return or an escape sequence, when
standard error is a pipe."""

import os
import pty
import re
import select
import subprocess
import unittest
from unittest import mock

import support
from common import progress  # noqa: E402 (support puts tools/ on the path)
from running import runs
from running import durations  # noqa: E402
from common import records  # noqa: E402

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures", "compare")
COMPARE = os.path.join(support.TOOLS, "compare")

try:
    import rich  # noqa: F401  Debian's python3-rich, which tools/compare installs
except ImportError:
    rich = None


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Line(unittest.TestCase):
    def test_seconds(self):
        for seconds, shown in [(0, "0 s"), (7.9, "7 s"), (59, "59 s"), (65, "1:05"), (3599, "59:59"),
                               (3723, "1:02:03"), (-4, "0 s")]:
            self.assertEqual(progress.fmt_seconds(seconds), shown, seconds)

    def test_each_phase(self):
        clock = Clock()
        state = progress.State(clock)
        self.assertEqual(state.line(), "starting | 0 s elapsed")
        state.update(phase="building", builds=12, built=0)
        clock.now += 3
        self.assertEqual(state.line(), "building | 0/12 built | 3 s elapsed")
        state.update(built=12, phase="Linux runs", budget=45.0, budget_started=clock.now, target=0.005)
        clock.now += 10
        state.update(runs=1)
        self.assertEqual(state.line(), "Linux runs | 12/12 built | 1 run | 13 s elapsed | 35 s of 45 s left")
        state.update(runs=240, widest=0.0123)
        self.assertEqual(state.line(), "Linux runs | 12/12 built | 240 runs | 13 s elapsed | 35 s of 45 s left"
                                       " | widest \u00b11.2% (goal \u00b10.5%)")
        clock.now += 50  # the budget overrun by the last cycle of layouts
        self.assertIn("1:03 elapsed | 0 s of 45 s left", state.line())
        state.update(phase="DOSBox runs", budget=None)
        with self.assertRaises(TypeError):
            state.update(no_such_field=1)

    def test_narrow_terminal_drops_the_less_important_fields_first(self):
        clock = Clock()
        state = progress.State(clock)
        state.update(phase="DOSBox runs", builds=4, built=4, runs=897, widest=0.046, target=0.005)
        state.running[("dos-fp87", 1)] = clock.now
        clock.now += 223
        whole = "DOSBox runs | 4/4 built | 897 runs | 3:43 elapsed | widest \u00b14.6% (goal \u00b10.5%) | dos-fp87 3:43"
        # Each line fits its own width; one column less drops the next field.
        lines = [whole,
                 "DOSBox runs | 897 runs | 3:43 elapsed | widest \u00b14.6% (goal \u00b10.5%) | dos-fp87 3:43",
                 "DOSBox runs | 897 runs | widest \u00b14.6% (goal \u00b10.5%) | dos-fp87 3:43",
                 "DOSBox runs | 897 runs | widest \u00b14.6% (goal \u00b10.5%)",
                 "DOSBox runs | widest \u00b14.6% (goal \u00b10.5%)",
                 "widest \u00b14.6% (goal \u00b10.5%)"]
        self.assertEqual(state.line(), whole)
        for wide, narrow in zip(lines, lines[1:] + [lines[-1]]):
            with self.subTest(wide):
                self.assertEqual(state.line(len(wide)), wide)
                self.assertEqual(state.line(len(wide) - 1), narrow)
        # The budget left outlives the time elapsed.
        state.update(phase="Linux runs", budget=45.0, budget_started=clock.now - 20)
        self.assertEqual(state.line(70), "Linux runs | 897 runs | 25 s of 45 s left | widest \u00b14.6% (goal \u00b10.5%)")

    def test_plain_lines_every_few_seconds_then_sparser(self):
        # (length of a phase in seconds, the seconds at which its lines go out)
        def notes(length):
            at, last = [], 0.0
            for tick in range(1, int(length * 10) + 1):
                if runs.time_for_a_note(last, 0.0, tick / 10):
                    last = tick / 10
                    at.append(last)
            return at
        self.assertEqual(notes(20), [5, 10, 15, 20])
        self.assertEqual(notes(45), [5, 10, 15, 20, 25, 31.3, 39.2])  # a default budget of Linux runs
        self.assertEqual(len(notes(180)), 13)      # a DOSBox run
        hour = notes(3600)
        self.assertLess(len(hour), 80)
        self.assertAlmostEqual(max(b - a for a, b in zip(hour, hour[1:])), 60, delta=0.2)

    def test_fixed_runs(self):
        state = progress.State(Clock())
        state.update(phase="Linux runs", builds=2, built=2, total_runs=80, runs=40, target=None)
        self.assertEqual(state.line(), "Linux runs | 2/2 built | 40/80 runs | 0 s elapsed")

    def test_dosbox_runs_each_with_its_time(self):
        clock = Clock()
        with open(os.devnull, "w") as null, progress.shown(stream=null, terminal=False, clock=clock) as display:
            progress.status(phase="DOSBox runs", runs=20)
            progress.running("dos-fp87")
            clock.now += 12
            progress.running("dos-fpemu", 1, 2)
            progress.running("dos-fpemu", 2, 2)
            clock.now += 63
            self.assertEqual(display.state.line(),
                             "DOSBox runs | 20 runs | 1:15 elapsed | dos-fp87 1:15, dos-fpemu (2 runs) 1:03")
            progress.finished("dos-fp87")
            progress.finished("dos-fpemu", 2, 2)
            progress.status(left=47.5)
            self.assertEqual(display.state.line(),
                             "DOSBox runs | 22 runs | 1:15 elapsed | about 47 s left | dos-fpemu 1:03")
        # outside a display the calls do nothing
        progress.status(phase="x")
        progress.running("dos-fp87")
        self.assertFalse(progress.drawn())


# A note of how far the Linux runs have got, as runs.py writes it.
NOTE = re.compile(r"tools/compare: (\d+) Linux runs? (?:of \d+ )?done, round \d+ under way \(.* elapsed\)$")


class PlainNotes(unittest.TestCase):
    def test_a_few_notes_a_phase_never_one_a_run(self):
        # Runs of 10 ms, 1 s and 20 s for ten minutes of a fake clock: the
        # notes go out 5 s apart at first, then a quarter of the phase so
        # far apart, never closer than a run, never more than 60 s apart.
        for each in (0.01, 1.0, 20.0):
            with self.subTest(run_seconds=each):
                started = last = 0.0
                sent, n = [], 0
                while n * each < 600:
                    n += 1
                    now = n * each
                    if runs.time_for_a_note(last, started, now):
                        sent.append(now)
                        last = now
                gaps = [b - a for a, b in zip([started] + sent, sent)]
                self.assertLess(len(sent), 40, sent)
                self.assertLess(len(sent), n, sent)
                self.assertTrue(all(g >= min(runs.NOTE_EVERY, each) for g in gaps), gaps)
                self.assertTrue(all(g <= runs.NOTE_AT_MOST + each for g in gaps), gaps)


@unittest.skipIf(rich is None, "python3-rich is not installed")
class LiveLine(unittest.TestCase):
    """The live line on a pseudo-terminal, drawn at each event of a fake
    clock (no drawing thread): what it holds at each step."""

    def test_redrawn_in_place_with_each_event(self):
        clock = Clock()
        master, slave = pty.openpty()
        try:
            with mock.patch.dict(os.environ, COLUMNS="200"), open(slave, "w", closefd=False) as stream, \
                    progress.shown(stream=stream, terminal=True, clock=clock, refresh_per_second=None):
                self.assertTrue(progress.drawn())
                progress.status(phase="building", builds=3, built=0)
                clock.now += 2
                progress.status(built=3)
                progress.status(phase="Linux runs", budget=8.0, budget_started=clock.now, target=0.005)
                progress.message("tools/compare: alpha: a message above the line")
                for n in range(1, 4):
                    clock.now += 1
                    progress.status(runs=n)
                progress.status(widest=0.0123)
                progress.status(phase="DOSBox runs", budget=None)
                progress.running("dos-fpemu")
                clock.now += 4
                progress.finished("dos-fpemu")
            shown = read_available(master)
        finally:
            os.close(master)
            os.close(slave)
        drawn = [part.split("\n")[-1] for part in re.sub(r"\x1b\[(2K|\?25[lh])", "", shown.replace("\r\n", "\n")).split("\r")
                 if " elapsed" in part]
        for line in ["building | 0/3 built | 0 s elapsed",
                     "building | 3/3 built | 2 s elapsed",
                     "Linux runs | 3/3 built | 2 s elapsed | 8 s of 8 s left",
                     "Linux runs | 3/3 built | 1 run | 3 s elapsed | 7 s of 8 s left",
                     "Linux runs | 3/3 built | 3 runs | 5 s elapsed | 5 s of 8 s left",
                     "Linux runs | 3/3 built | 3 runs | 5 s elapsed | 5 s of 8 s left | widest \u00b11.2% (goal \u00b10.5%)",
                     "DOSBox runs | 3/3 built | 3 runs | 5 s elapsed | widest \u00b11.2% (goal \u00b10.5%) | dos-fpemu 0 s",
                     "DOSBox runs | 3/3 built | 4 runs | 9 s elapsed | widest \u00b11.2% (goal \u00b10.5%)"]:
            self.assertIn(line, drawn)
        # Redrawn in place, the message a whole line above it, and taken
        # away at the end with the cursor shown again.
        self.assertGreaterEqual(shown.count("\r\x1b[2K"), 8, shown)
        self.assertIn("tools/compare: alpha: a message above the line\r\n", shown)
        self.assertIn("\x1b[?25h", shown)
        self.assertFalse(shown.rstrip("\r\n").endswith(" elapsed"), shown[-300:])


def read_available(fd):
    """What a pseudo-terminal's master side holds now."""
    out = b""
    while select.select([fd], [], [], 0.5)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return out.decode()


class EmulatedRuns(support.Scratch):
    def test_qemu_first_and_the_time_left_from_earlier_runs(self):
        def build(name, runs_on, program):
            path = os.path.join(self.dir, program)
            with open(path, "w") as f:
                f.write(program)
            return records.Build(name=name, runs_on=runs_on, program=path)
        dos, arm, dos2 = build("dos-fp87", "dosbox", "a.exe"), build("arm", "qemu", "b"), build("d2", "dosbox", "c.exe")
        order = runs.emulated_order([dos, arm, dos2], lambda b: 3 if b.runs_on == "qemu" else 1)
        self.assertEqual([(b.name, i) for b, i in order],
                         [("arm", 1), ("arm", 2), ("arm", 3), ("dos-fp87", 1), ("d2", 1)])

        def seconds(b):
            return {"dos-fp87": 50.0, "arm": 1.0, "d2": 56.0}.get(b.name)
        # (running: (build, seconds gone), pending, capacity, seconds left)
        cases = [([(dos, 10)], [], 1, 40.0),                     # the rest of the longest running
                 ([(dos, 10), (dos2, 20)], [], 1, 40.0),
                 ([(arm, 0.5)], [arm, arm], 1, 2.5),             # one CPU: the qemu runs one after another
                 ([(arm, 0.5)], [arm, arm], 4, 1.0),
                 ([(arm, 0.5)], [dos], 1, 50.0),
                 ([(dos, 0)], [build("new", "dosbox", "n.exe")], 1, None)]  # never ran: not known
        for running, pending, capacity, left in cases:
            with self.subTest(running=running, pending=pending, capacity=capacity):
                now = 1000.0
                found = durations.left([(seconds(b), now - gone, runs.emulated_cost(b)) for b, gone in running],
                                       [(seconds(b), runs.emulated_cost(b)) for b in pending], capacity, now)
                self.assertEqual(found if left is None else round(found, 3), left)
        known = {runs.run_key(b, [b.program]): seconds(b) for b in (dos, arm, dos2)}
        self.assertEqual(len(known), 3)
        # Kept for the next invocation; a damaged file is no time known.
        durations.write(self.dir, known)
        self.assertEqual(durations.read(self.dir), known)
        with open(os.path.join(self.dir, durations.FILE_NAME), "w") as f:
            f.write("{not json")
        self.assertEqual(durations.read(self.dir), {})
        self.assertEqual(durations.read(os.path.join(self.dir, "missing")), {})


class FilesReadBack(support.Scratch):
    """The files the tools read back from their own folders and store, as
    whoever can write there may leave them: each read as nothing known,
    with one line where there is a line to say, never an error that ends
    the invocation; the durations written anew at the next save."""

    DEEP = "[" * 100000 + "]" * 100000
    CASES = [
        # (what the file holds, the reason said)
        ('{"k": Infinity}', "Infinity"),
        ('{"k": -Infinity}', "-Infinity"),
        ('{"k": NaN}', "NaN"),
        ('{"k": 1e999}', "beyond any finite number"),
        ('{"k": -1.5}', "no number of seconds"),
        ('{"k": true}', "no number of seconds"),
        ('{"k": %s}' % DEEP, "nested deeper"),
        ('[1.5]', "not an object"),
        ('"x" ' + " " * (1 << 22), "larger than"),
        (b'{"k": "\xff"}', "not UTF-8"),
    ]

    def test_durations(self):
        for text, why in self.CASES:
            with self.subTest(why=why):
                path = os.path.join(self.dir, durations.FILE_NAME)
                with open(path, "wb") as f:
                    f.write(text if isinstance(text, bytes) else text.encode())
                said = []
                self.assertEqual(durations.read(self.dir, said.append), {})
                self.assertEqual(len(said), 1, said)
                self.assertIn(why, said[0])
                durations.write(self.dir, {"k": 2.0})
                self.assertEqual(durations.read(self.dir, said.append), {"k": 2.0})

    def test_layouts_and_digests(self):
        from choosing import layouts
        from storage import keep, store
        with open(os.path.join(self.dir, "layouts.json"), "w") as f:
            f.write(self.DEEP)
        with self.assertRaisesRegex(layouts.LayoutError, "nested deeper"):
            layouts.read(self.dir)
        db = store.open_store(None, self.dir)
        try:
            results = support.make_result([support.make_build("alpha", figures=(10.0, 11.0))])
            keep.save_result(results, db)
            for text in ('{"cells": {}, "ratios": {}, "x": %s}' % self.DEEP, '{"cells": {"k": Infinity}}'):
                db.execute("UPDATE invocations SET digest = ?", (text,))
                self.assertEqual(db.digests(results.invocation.host, results.invocation.cpu,
                                            results.invocation.stat, 10), [None])
        finally:
            db.close()


class Tool(support.Scratch):
    """tools/compare on the fake builds of test_compare (a fake compiler,
    a fake DOS runner)."""

    # One layout: the stopping rule looks after every round (with layouts,
    # after each cycle of them at every stack position), so that the live
    # line shows the widest interval within the budget: a budget long enough
    # for the rule's first look on a busy or a 2-CPU machine.
    ARGS = ["--budget", "8", "--layouts", "1", "--profiles", os.path.join(FIXTURES, "build"), "alpha", "beta",
            "dos-fpemu"]

    def setUp(self):
        super().setUp()
        self.env = dict(os.environ, PATH=os.pathsep.join([FIXTURES, os.environ["PATH"]]),
                        ZANDREL_DOSRUN=os.path.join(FIXTURES, "fake-dosrun"), TERM="xterm", COLUMNS="250")
        self.env.pop("NO_COLOR", None)
        self.command = [COMPARE, "--out", os.path.join(self.dir, "out"), "--gap", "0", "--dos", "dosbox"] + self.ARGS

    def test_plain_lines_when_standard_error_is_not_a_terminal(self):
        # A few lines a phase, never one a run: 12 runs of each of 3 builds.
        at = self.command.index("--budget")
        command = self.command[:at] + ["--runs", "12"] + self.command[at + 2:]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"\r", done.stderr)
        self.assertNotIn(b"\x1b", done.stderr)
        lines = done.stderr.decode().splitlines()
        self.assertTrue(all(l.startswith("tools/compare: ") for l in lines), lines)
        self.assertIn("tools/compare: building 3 builds into ", done.stderr.decode())
        self.assertIn("tools/compare: 3 of 3 builds built (", done.stderr.decode())
        self.assertIn("tools/compare: 24 Linux runs done (", done.stderr.decode())
        self.assertRegex(done.stderr.decode(), r"tools/compare: dos-fpemu: 12 runs under DOSBox done, the longest "
                                               r"[0-9.]+ s \(\d+ s elapsed\)\n")
        # Beside the lines of each phase, only the notes of how far the
        # runs have got, which go out by the clock (PlainNotes), each
        # further on than the one before.
        notes = [l for l in lines if NOTE.match(l)]
        done_so_far = [int(NOTE.match(l).group(1)) for l in notes]
        self.assertEqual(done_so_far, sorted(set(done_so_far)), notes)

    def dumb_terminal(self, command):
        """What command writes to a pseudo-terminal as its standard error,
        with TERM=dumb, and its exit status."""
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=slave, env=dict(self.env, TERM="dumb"))
            os.close(slave)
            slave = None
            shown = support.read_all(master, process).decode()
            return shown, process.wait(timeout=60)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)

    def test_plain_lines_on_a_dumb_terminal(self):
        shown, status = self.dumb_terminal(self.command)
        self.assertEqual(status, 0, shown)
        self.assertNotIn("\x1b", shown)
        self.assertNotIn("\r\x1b", shown)
        self.assertIn("tools/compare: building 3 builds into ", shown)
        self.assertIn("Linux runs done (", shown)

    @unittest.skipIf(rich is None, "python3-rich is not installed")
    def test_one_line_redrawn_on_a_terminal(self):
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=slave, env=self.env)
            os.close(slave)
            slave = None
            shown = support.read_all(master, process).decode()
            table = process.stdout.read().decode()
            process.stdout.close()
            self.assertEqual(process.wait(timeout=60), 0, shown)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        # The table on standard output is untouched by the line.
        self.assertNotIn("\x1b", table)
        self.assertIn("dos-fpemu", table)
        # The line is redrawn in place: carriage returns and line erasures,
        # not a new line a time.
        self.assertGreater(shown.count("\r\x1b[2K"), 3, shown)
        drawn = [part for part in shown.replace("\r\n", "\n").replace("\x1b[2K", "").split("\r")
                 if " elapsed" in part]
        # The Linux runs take the whole 8-s budget: the line is drawn in
        # that phase, what it holds then checked on a fake clock (LiveLine).
        linux = [d for d in drawn if d.startswith("Linux runs | 3/3 built | ")]
        self.assertTrue(linux, drawn)
        self.assertRegex(linux[-1], r"\| \d+ runs? \| \d+ s elapsed \| \d+ s of 8 s left")
        # The messages are whole lines above it, as without a terminal.
        self.assertIn("tools/compare: dos-fpemu: 1 run under DOSBox done, in ", shown)
        self.assertIn("tools/compare: saved the result as ", shown)
        # Taken away at the end: the cursor shown again, the line erased.
        self.assertIn("\x1b[?25h", shown)
        self.assertFalse(shown.rstrip("\r\n").endswith(" elapsed"), shown[-300:])

    def test_which_terminals_get_the_live_line(self):
        # A terminal that cannot redraw a line gets no live line, and so
        # the plain lines that say how far the runs are (they are left out
        # only while a live line is drawn).
        master, slave = pty.openpty()
        saved = os.environ.get("TERM")
        try:
            with open(slave, "w", closefd=False) as stream:
                for term, live in (("dumb", False), ("unknown", False), ("", False), ("xterm", rich is not None)):
                    with self.subTest(TERM=term):
                        os.environ["TERM"] = term
                        with progress.shown(stream=stream):
                            self.assertEqual(progress.drawn(), live)
        finally:
            os.close(master)
            os.close(slave)
            if saved is None:
                os.environ.pop("TERM", None)
            else:
                os.environ["TERM"] = saved


if __name__ == "__main__":
    support.main()
