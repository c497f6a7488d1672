"""Running the builds: where, in which order, and each run's outcome.

How the figures are taken (one run of the program is one short sample per
kernel, easily caught in a slow moment of a shared machine):
  - the Linux runs go one at a time, pinned to one CPU, in rounds: each
    round runs every build once, in turns, so that a slow spell of the
    machine falls on several builds' runs instead of all runs of one build,
    and runs of two builds in one round were taken close together;
  - while they go, a spinner at idle scheduling priority keeps that CPU
    busy: it runs only when the benchmark does not, costs the benchmark
    nothing in its own processor time, and keeps the CPU from going idle
    between runs, after which it is often slow for a while.
DOSBox runs take minutes of emulated time; they go in parallel with each
other on the other CPUs, once the Linux runs (seconds) are done, so that
busy emulators do not disturb the timed Linux samples.  So do the runs of
programs for other machines under qemu: their times are the emulator's,
not the target's, and are never set against a native build's.

Every process goes through procs, so that all of them end with the tool.
"""

import os
import random
import subprocess
import sys
import time

import builds as builds_module
import check
import layouts
import procs
import progress as progress_line
import stats
import targets

# Runs of one build may follow each other at once: the statistics take the
# slow spells of the host into account (stats.py), and more runs in the
# same time make a better figure than waiting.  --gap spaces them out.
DEFAULT_GAP = 0.0
# The time the Linux runs of the default set may take together, unless
# every figure is known to the precision first; and that precision.
DEFAULT_BUDGET = 45.0
DEFAULT_PRECISION = stats.PRECISION
# A CPU that has just been idle is often slow for a while: the spinner runs
# this many gaps before the first run.
SPIN_UP = 2
# A native run takes milliseconds; a DOSBox run a few minutes; a run under
# qemu a few seconds.
DEFAULT_TIMEOUT = {"linux": 120.0, "dosbox": 1200.0, "qemu": 300.0}
# Runs of each build under an emulator unless --runs says otherwise: a DOS
# build's emulated clock does not see the host's load; qemu's runs do, and
# a few of them show the spread of the emulator's times.
EMULATED_RUNS = {"dosbox": 1, "qemu": 3}
# What a profile needs to be run as its platform would: the DOS build with
# emulated floating point is run with NO87 set, so that its emulator works
# in software as on a machine without a coprocessor.
DOS_SETTINGS = {"dos-fpemu": ["NO87=1"]}


# ---- Pinning and the spinner --------------------------------------------

def choose_cpus(wanted):
    """The CPU for the Linux runs and the others, or None and the reason
    when runs cannot be pinned here.  Raises ValueError for a CPU that may
    not be used."""
    if not hasattr(os, "sched_getaffinity"):
        return None, None, "this platform does not let a process choose its CPU"
    allowed = sorted(os.sched_getaffinity(0))
    if wanted is not None:
        if wanted not in allowed:
            raise ValueError("--cpu %d: not one of the CPUs allowed here (%s)"
                             % (wanted, ",".join(map(str, allowed))))
        pinned = wanted
    elif len(allowed) < 2:
        return None, None, "only one CPU is allowed here"
    else:
        pinned = allowed[-1]
    others = [c for c in allowed if c != pinned] or allowed
    return pinned, others, None


def on_cpus(cpus, idle=False):
    """A preexec function that pins the child to cpus (and gives it idle
    scheduling priority)."""
    def setup():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        if idle:
            os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    return setup


def start_spinner(cpu):
    """Starts a busy loop at idle priority on the CPU; returns the process
    and None, or None and why there is none."""
    if not hasattr(os, "SCHED_IDLE"):
        return None, "this platform has no idle scheduling priority"
    try:
        spinner = procs.start([sys.executable, "-c", "while True: pass"],
                              preexec_fn=on_cpus({cpu}, idle=True),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as e:
        return None, "the spinner could not be started: %s" % e
    spinner.started = time.monotonic()
    return spinner, None


def prepare_cpus(args, progress):
    """Chooses the CPU of the Linux runs and starts the spinner on it, before
    the builds so that it has run a while when the runs begin.  Returns the
    settings of the runs and the spinner (or None)."""
    pinned, others, unpinned = choose_cpus(args.cpu)
    settings = {"runs": args.runs, "stat": args.stat, "order": "round-robin", "gap": args.gap,
                "layouts": args.layouts, "precision": None if args.runs else args.precision,
                "budget": None if args.runs else args.budget,
                "pinned_cpu": pinned, "other_cpus": others, "not_pinned": unpinned,
                "spinner": False, "no_spinner": None}
    spinner = None
    if unpinned:
        progress("runs not pinned: %s" % unpinned)
    elif not args.spinner:
        settings["no_spinner"] = "--no-spinner"
    else:
        spinner, settings["no_spinner"] = start_spinner(pinned)
        settings["spinner"] = spinner is not None
        if spinner is None:
            progress("no spinner: %s" % settings["no_spinner"])
    return settings, spinner


# ---- One run --------------------------------------------------------------

def layout_of(build, index):
    """The layout of a build's run in round index: the rounds go through
    the layouts in cycles, each cycle in a shuffled order of its own (the
    same in every invocation), so that layouts and slow spells do not fall
    in step."""
    count = len(build.get("layouts") or [None])
    cycle, place = divmod(index - 1, count)
    order = list(range(count))
    random.Random("%s/%d" % (build["identity"], cycle)).shuffle(order)
    return order[place]


def command(build, program):
    args = [program, "1", build["label"]]
    if build["runs_on"] == "dosbox":
        settings = []
        for setting in DOS_SETTINGS.get(build["name"], []):
            settings += ["--set", setting]
        return [builds_module.dos_runner()] + settings + args
    if build["runs_on"] == "qemu":
        return targets.command(targets.emulated(build["target"]), program, args[1:])
    return args


class Run:
    """One run of one build: its process, its files and, once done, its
    outcome (appended to the build's runs)."""

    def __init__(self, build, index, folder, timeout, cpus, clock_zero):
        self.build, self.index, self.timeout = build, index, timeout
        self.layout, program, env = 0, build["program"], None
        if build.get("layouts") and build["runs_on"] == "linux":
            self.layout = layout_of(build, index)
            program = build["layouts"][self.layout]["program"]
            env = layouts.environment(self.layout, os.environ)
        base = os.path.join(folder, build["folder_name"], "%d" % index)
        os.makedirs(os.path.dirname(base), exist_ok=True)
        self.out_path, self.err_path = base + ".out", base + ".err"
        self.started = time.monotonic()
        self.offset = self.started - clock_zero
        self.timed_out = False
        self.process = None
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            try:
                self.process = procs.start(command(build, program), stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=err, preexec_fn=on_cpus(cpus), env=env)
            except OSError as e:
                self.failure = "%s: %s" % (program, e.strerror or e)
            except subprocess.SubprocessError as e:
                # The pinning in the child failed.
                self.failure = str(e)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def overdue(self):
        return time.monotonic() - self.started > self.timeout

    def wait(self):
        if self.process is not None:
            remaining = max(0.0, self.timeout - (time.monotonic() - self.started))
            self.timed_out = not procs.wait(self.process, remaining)
        return self.finish()

    def kill(self):
        self.timed_out = True
        procs.end(self.process, grace=0.2)

    def finish(self):
        seconds = time.monotonic() - self.started
        if self.process is None:
            result = check.could_not_start(self.failure)
        else:
            procs.end(self.process, grace=0.2)
            text, error = (read_text(p) for p in (self.out_path, self.err_path))
            result = check.judge(text, error, self.process.returncode, self.timed_out,
                                 self.build["label"],
                                 builds_module.TICKS_PER_SECOND[self.build["runs_on"]], self.timeout)
        result.update(index=self.index, layout=self.layout, started=round(self.offset, 3),
                      seconds=round(seconds, 3),
                      output=self.out_path, errors=self.err_path)
        self.build["runs"].append(result)
        return result


def read_text(path):
    """A run's output as parse() reads it, one character a byte; what
    vanished reads as nothing."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


# ---- The order of the runs --------------------------------------------------

def rounds(builds, runs):
    """The runs in rounds, one (build, index) at a time: round i runs every
    build once, so that no build's runs come in a row.  Made as it goes, so
    that a large count costs nothing up front."""
    for i in range(1, runs + 1):
        for b in builds:
            yield b, i


def sampled_rounds(builds, precision, budget, stat, clock=time.monotonic):
    """Rounds as rounds() makes them, for as long as they are needed: until
    every build's kept columns are known to precision (stats.sampling_done)
    or budget seconds have gone.  The rule is looked at after each cycle of
    the builds' layouts, and each build's sampling record says where it
    ended: runs, the precision reached per kernel, whether the budget ran
    out."""
    started = clock()
    cycle = max([len(b.get("layouts") or [None]) for b in builds] or [1])
    i = 0
    while True:
        i += 1
        for b in builds:
            yield b, i
        if i % cycle:
            continue
        live = [b for b in builds if not failed(b)]
        out_of_time = clock() - started >= budget
        done = {b["name"]: stats.sampling_done(b["runs"], precision, stat) for b in builds}
        if progress_line.drawn():
            progress_line.status(widest=widest_interval(live, stat))
        if not live or out_of_time or all(done[b["name"]] for b in live):
            for b in builds:
                b["sampling"] = {"runs": len(b["runs"]), "target": precision, "budget": budget,
                                 "budget_spent": out_of_time and not done[b["name"]],
                                 "precision": stats.precision_reached(b["runs"], stat)}
            return


def widest_interval(builds, stat):
    """The widest runs' own part of an interval among the builds' kept
    columns so far (None before there is one), as the live line shows it."""
    found = [p for b in builds for p in stats.precision_reached(b["runs"], stat).values() if p is not None]
    return max(found) if found else None


def time_limit(args, runs_on):
    """The time limit of one run of a build that runs on runs_on."""
    return args.timeout or DEFAULT_TIMEOUT[runs_on]


def failed(build):
    return any(r["status"] != "ok" for r in build["runs"])


def run_all(ready, args, settings, spinner, folder, progress):
    """Runs every built build --runs times: the Linux runs one at a time on
    the pinned CPU, then the DOSBox runs in parallel on the others.  The
    raw outputs go to folder/NAME/RUN.out and .err."""
    settings["raw_outputs"] = folder
    linux = [b for b in ready if b["runs_on"] == "linux"]
    emulated = [b for b in ready if b["runs_on"] in EMULATED_RUNS]
    pinned = settings["pinned_cpu"]
    if args.runs:
        order, count = rounds(linux, args.runs), "%d runs of each build" % args.runs
    else:
        order = sampled_rounds(linux, args.precision, args.budget, args.stat)
        count = ("Linux runs until every figure is known to +-%g%% or %g s have gone"
                 % (100 * args.precision, args.budget))
    progress("%s, raw outputs in %s%s" % (
        count, folder, "; Linux runs on CPU %d%s" % (pinned, " with an idle-priority spinner" if spinner else "")
        if pinned is not None and linux else ""))
    started = time.monotonic()
    progress_line.status(phase="Linux runs", total_runs=len(linux) * args.runs if args.runs else None,
                         budget=None if args.runs else args.budget, budget_started=started,
                         target=None if args.runs else args.precision)
    try:
        if linux:
            run_linux(order, args, folder, pinned, spinner, started, progress)
    finally:
        if spinner:
            procs.end(spinner, grace=0.0)
    if emulated:
        order = [(b, i) for b in emulated for i in range(1, (args.runs or EMULATED_RUNS[b["runs_on"]]) + 1)]
        order.sort(key=lambda run: run[1])
        progress_line.status(phase="DOSBox runs" if all(b["runs_on"] == "dosbox" for b in emulated)
                             else "emulated runs", budget=None,
                             total_runs=len(linux) * args.runs + len(order) if args.runs else None)
        run_emulated(order, args, folder, settings["other_cpus"], started, progress)


def run_linux(order, args, folder, pinned, spinner, started, progress):
    """The Linux runs, one at a time on the pinned CPU, at least --gap
    seconds apart for each build."""
    if spinner:
        time.sleep(max(0.0, spinner.started + SPIN_UP * args.gap - time.monotonic()))
    last_start = {}
    cpus = {pinned} if pinned is not None else None
    count, last_note = 0, time.monotonic()
    for b, i in order:
        if failed(b):
            continue
        if b["name"] in last_start:
            time.sleep(max(0.0, last_start[b["name"]] + args.gap - time.monotonic()))
        last_start[b["name"]] = time.monotonic()
        run = Run(b, i, folder, time_limit(args, "linux"), cpus, started)
        result = run.wait()
        count += 1
        progress_line.status(runs=count)
        if args.runs and args.runs <= 10:
            note_run(b, result, args.runs, started, progress)
        elif result["status"] != "ok":
            note_problem(b, result, progress)
        if time.monotonic() - last_note >= 5 and not progress_line.drawn():
            last_note = time.monotonic()
            progress("%d Linux runs, round %d (%.0f s elapsed)" % (count, i, last_note - started))


def run_emulated(order, args, folder, others, started, progress):
    """The DOSBox and qemu runs, in parallel, one CPU each, on the CPUs the
    Linux runs leave free.  They start when the Linux runs are over: a
    dozen emulators busy on the other CPUs slow the pinned one too (shared
    caches, the host's scheduling), while the emulated clock is not
    disturbed by anything on the host."""
    slots = len(others) if others else max(1, (os.cpu_count() or 2) - 1)
    running = []
    last_note = time.monotonic()
    pending = list(order)
    try:
        while pending or running:
            while pending and len(running) < slots:
                b, i = pending.pop(0)
                if not failed(b):
                    running.append(Run(b, i, folder, time_limit(args, b["runs_on"]), others, started))
                    progress_line.running(b["name"], i, emulated_runs(args, b))
                    progress("run %d/%d of %s started under %s" % (i, emulated_runs(args, b), b["name"],
                                                                 emulator_name(b)))
            for r in [r for r in running if not r.running() or r.overdue()]:
                if r.running():
                    r.kill()
                running.remove(r)
                progress_line.finished(r.build["name"], r.index, emulated_runs(args, r.build))
                note_run(r.build, r.finish(), emulated_runs(args, r.build), started, progress)
            if running:
                time.sleep(0.2)
                if time.monotonic() - last_note >= 30 and not progress_line.drawn():
                    last_note = time.monotonic()
                    progress("waiting for %d emulated runs (%.0f s elapsed)" % (len(running), last_note - started))
    finally:
        for r in running:
            if r.process is not None:
                procs.end(r.process, grace=1.0)


def emulated_runs(args, build):
    return args.runs or EMULATED_RUNS[build["runs_on"]]


def emulator_name(build):
    if build["runs_on"] == "qemu":
        return targets.emulated(build["target"])["qemu"]
    return "DOSBox"


def note_run(build, result, runs, started, progress):
    progress("run %d/%d of %s: %s, %.2f s (%.0f s elapsed)" % (
        result["index"], runs, build["name"], result["status"], result["seconds"],
        time.monotonic() - started))
    if result["status"] != "ok":
        note_problem(build, result, progress)


def note_problem(build, result, progress):
    progress("%s: run %d %s: %s (output: %s)" % (
        build["name"], result["index"], result["status"], result["problems"][0], result["output"]))
