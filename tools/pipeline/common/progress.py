"""What a comparison is doing, on standard error.

On a terminal, one line redrawn in place (Debian's python3-rich) shows
where the comparison stands: the phase, the builds built, the runs taken,
the time elapsed and left, the widest interval so far (what the stopping
rule watches) and the emulated builds still running.  Messages (a build
that failed, a file written) are printed above it as whole lines.  Where
standard error is no terminal, TERM=dumb or rich is missing, there is no
such line: messages go out as plain lines and the tools add one every
few seconds (drawn() tells them which).  The tools call message, status,
running and finished whether or not a line is shown; outside
`with shown(...)` status and the others do nothing.

The manual's page: docs/comparing.md ("Progress and the files it writes")."""

import contextlib
import os
import sys
import threading
import time

_current = None


def fmt_seconds(seconds):
    """Elapsed time as a terminal line shows it: 7 s, 1:05, 1:02:03."""
    seconds = int(max(0, seconds))
    if seconds < 60:
        return "%d s" % seconds
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return "%d:%02d" % (minutes, seconds)
    return "%d:%02d:%02d" % (minutes // 60, minutes % 60, seconds)


class State:
    """Where a comparison stands; line() is what the terminal shows.
    Fed from the tool's main thread, read by the drawing thread."""

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.started = clock()
        self.lock = threading.Lock()
        self.phase = "starting"
        self.builds = self.built = None
        self.runs = 0
        self.total_runs = None          # with --runs: the runs asked for
        self.budget = None              # seconds of Linux runs, from budget_started
        self.budget_started = None
        self.widest = self.target = None
        self.running = {}               # (name, index): when that run started
        self.left = None                # seconds left of the emulated runs, as last reckoned

    def update(self, **fields):
        with self.lock:
            for key, value in fields.items():
                if not hasattr(self, key) or key in ("clock", "lock", "running"):
                    raise TypeError("no progress field %r" % key)
                setattr(self, key, value)

    def parts(self):
        """The line's fields in their order, each (rank, text): the lower
        its rank, the sooner a narrow terminal drops it.  The widest
        interval and its goal, which the line exists to show, are never
        dropped."""
        now = self.clock()
        with self.lock:
            parts = [(6, self.phase)]
            if self.builds is not None:
                parts.append((1, "%d/%d built" % (self.built or 0, self.builds)))
            if self.total_runs:
                parts.append((4, "%d/%d runs" % (self.runs, self.total_runs)))
            elif self.runs:
                parts.append((4, "%d run%s" % (self.runs, "" if self.runs == 1 else "s")))
            parts.append((2, "%s elapsed" % fmt_seconds(now - self.started)))
            if self.budget is not None and self.budget_started is not None:
                left = self.budget - (now - self.budget_started)
                parts.append((5, "%s of %s left" % (fmt_seconds(left), fmt_seconds(self.budget))))
            if self.left is not None and self.running:
                parts.append((5, "about %s left" % fmt_seconds(self.left)))
            if self.widest is not None:
                widest = "widest \u00b1%.2g%%" % (100 * self.widest)
                if self.target is not None:
                    widest += " (goal \u00b1%.2g%%)" % (100 * self.target)
                parts.append((KEPT, widest))
            if self.running:
                # One entry a build, its longest-running run's time.
                builds = {}
                for (name, _), began in self.running.items():
                    first, count = builds.get(name, (began, 0))
                    builds[name] = (min(first, began), count + 1)
                parts.append((3, ", ".join("%s%s %s" % (name, " (%d runs)" % count if count > 1 else "",
                                                        fmt_seconds(now - began))
                                           for name, (began, count) in sorted(builds.items()))))
            return parts

    def line(self, width=None):
        """The line; within width columns, the fields of lowest rank
        dropped first until it fits (the widest interval always kept)."""
        parts = self.parts()
        ranks = sorted({rank for rank, _ in parts if rank != KEPT})
        while True:
            text = " | ".join(t for _, t in parts)
            if width is None or len(text) <= width or not ranks:
                return text
            lowest = ranks.pop(0)
            parts = [(rank, t) for rank, t in parts if rank != lowest]


# The rank of the field a narrow terminal never drops.
KEPT = 99


class Display:
    """The messages, and on a terminal the live line.  terminal=None asks
    the stream whether it is one."""

    def __init__(self, stream=None, terminal=None, clock=time.monotonic, refresh_per_second=4):
        self.stream = stream if stream is not None else sys.stderr
        self.state = State(clock)
        if terminal is None:
            try:
                terminal = self.stream.isatty()
            except (AttributeError, ValueError, OSError):
                terminal = False
            # A terminal that cannot move its cursor (TERM=dumb, an editor's
            # shell) shows no live line: the plain lines, as in a log.
            if os.environ.get("TERM", "dumb") in ("dumb", "unknown", ""):
                terminal = False
        self.live = None
        self.on_change = False
        if terminal:
            try:
                from rich.console import Console
                from rich.live import Live
                from rich.text import Text
            except ImportError:  # python3-rich missing: plain lines
                return
            self._text = Text
            console = Console(file=self.stream, force_terminal=True, highlight=False, markup=False,
                              emoji=False)
            # refresh_per_second None: no drawing thread, the line redrawn
            # at each change of where the comparison stands (redraw), so
            # that what is drawn follows the events alone.
            self.live = Live(console=console, auto_refresh=refresh_per_second is not None,
                             refresh_per_second=refresh_per_second or 4,
                             transient=True, redirect_stdout=False, redirect_stderr=False,
                             get_renderable=self._renderable)
            self.on_change = refresh_per_second is None

    def _renderable(self):
        width = self.live.console.width if self.live is not None else None
        return self._text(self.state.line(width), no_wrap=True, overflow="ellipsis")

    def start(self):
        if self.live is not None:
            self.live.start()

    def stop(self):
        if self.live is not None:
            self.live.stop()
            self.live = None

    def redraw(self):
        """Draws the line again where it follows the events (on_change)."""
        if self.live is not None and self.on_change:
            self.live.refresh()

    def message(self, text):
        if self.live is not None:
            self.live.console.print(self._text(text), soft_wrap=True)
        else:
            print(text, file=self.stream, flush=True)


def message(text):
    """One line on standard error, above the live line if one is shown; a
    standard error that is gone is no reason to stop."""
    try:
        if _current is not None:
            _current.message(text)
        else:
            print(text, file=sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        pass


def status(**fields):
    """Sets fields of the live line (State's attributes)."""
    if _current is not None:
        _current.state.update(**fields)
        _current.redraw()


def running(name, index=1, runs=1):
    """Run index (of runs) of the build name has started under an emulator:
    the line shows its build and time until it is finished."""
    if _current is not None:
        with _current.state.lock:
            _current.state.running[(name, index)] = _current.state.clock()
        _current.redraw()


def finished(name, index=1, runs=1):
    """An emulated run is over: one more run taken."""
    if _current is not None:
        with _current.state.lock:
            _current.state.running.pop((name, index), None)
            _current.state.runs += 1
        _current.redraw()


def drawn():
    """Whether a live line is on the screen (so that lines that only say
    how far the work has got can be left out)."""
    return _current is not None and _current.live is not None


@contextlib.contextmanager
def shown(stream=None, terminal=None, clock=time.monotonic, refresh_per_second=4):
    """Within it, message and status go to one display; on a terminal the
    live line is drawn (refresh_per_second times a second, or with None at
    each change), and taken away on the way out, however it is left."""
    global _current
    display = Display(stream, terminal, clock, refresh_per_second)
    try:
        display.start()
    except (OSError, ValueError):
        display.live = None
    previous, _current = _current, display
    try:
        yield display
    finally:
        _current = previous
        try:
            display.stop()
        except (OSError, ValueError):
            pass
