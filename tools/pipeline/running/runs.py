"""Running the builds: where, in which order, and each run's outcome.

The Linux runs go one at a time, pinned to one CPU (pinning.py: its lock,
the launcher that starts and reaps them, an idle-priority spinner keeping
the CPU busy), in rounds: each round runs every build once, in turns, so
that a slow spell of the machine falls on several builds alike, and the
tool judges each run on the other CPUs while the next one goes.  They go
until the stopping rule is met or the budget spent (run_all), and how they
sampled each build is kept with it.  The runs under qemu (programs for
other machines) and then the DOSBox runs (each kernel of a DOS build in a
DOSBox of its own, dos_kernels) follow, in parallel on the other CPUs, so
that busy emulators do not disturb the timed Linux samples.  Every process
goes through procs, so that all of them end with the tool.

Why the figures are taken so: docs/honest-figures.md ("The figures from the outside")."""

import collections
import itertools
import gzip
import math
import os
import functools
import random
import re
import shutil
import subprocess
import time

from choosing import builds as builds_module
from running import check
from choosing import layouts
from running import pinning
from common import folders
from common import procs
from common import progress as progress_line
from common import records
from common.words import counted
from figures import stats
from common import targets
from common import zandrel_output
from running import dos_kernels
from common import pc8086
from running import load
from running import durations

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
DEFAULT_TIMEOUT = {"linux": 120.0, "pc8086": 600.0, "dosbox": 1200.0, "qemu": 300.0}
# Runs of each build under an emulator unless --runs says otherwise: a DOS
# build's emulated clock does not see the host's load; qemu's runs do, and
# a few of them show the spread of the emulator's times.
EMULATED_RUNS = {"pc8086": 1, "dosbox": 1, "qemu": 3}
# The progress line's phase while the emulated runs of these runners go on.
PHASES = {("dosbox",): "DOSBox runs", ("pc8086",): "runs on the 8086 PC model"}
# What a profile needs to be run as its platform would: the DOS build with
# emulated floating point is run with NO87 set, so that its emulator works
# in software as on a machine without a coprocessor.
DOS_SETTINGS = {"dos-fpemu": ["NO87=1"]}


def cell_of(build, index):
    """The (code layout, stack position) of a build's run in round index
    (layouts.cells): the rounds go through the crossing of the build's
    layouts with the stack positions in cycles, each cycle every cell once
    in a shuffled order of its own (the same in every invocation), so that
    cells and slow spells do not fall in step.  (0, None) for a build of
    one layout."""
    cells = layouts.cells(len(build.layouts or [None]))
    cycle, place = divmod(index - 1, len(cells))
    return cells[cycle_order(build.name, len(cells), cycle)[place]]


@functools.lru_cache(maxsize=256)
def cycle_order(name, count, cycle):
    """The shuffled order of a build's count cells in one cycle, made once
    a cycle rather than before every run.  Seeded by the build's name, not
    its identity: the identity holds the compiler's path, and the order
    should not hang on where it is installed.  (A name is text from
    outside: its bytes, whatever they are.)"""
    order = list(range(count))
    random.Random(("%s/%d" % (name, cycle)).encode("utf-8", "surrogateescape")).shuffle(order)
    return tuple(order)


def cycle_length(build):
    """How many runs of a build one cycle of its cells takes."""
    return len(layouts.cells(len(build.layouts or [None])))


def command(build, program):
    args = [program, "1", build.label]
    if build.runs_on == "pc8086":
        settings = pc8086.options(build.name)
        for setting in DOS_SETTINGS.get(build.name, []):
            settings += ["--set", setting]
        return [pc8086.runner()] + settings + args
    if build.runs_on == "dosbox":
        settings = []
        for setting in DOS_SETTINGS.get(build.name, []):
            settings += ["--set", setting]
        return [builds_module.dos_runner()] + settings + args
    if build.runs_on == "qemu":
        argv = targets.command(targets.emulated(build.target), program, args[1:])
        if in_rounds(build):
            # The launcher of the pinned runs executes a path, not a name on PATH.
            argv[0] = program_path(argv[0])
        return argv
    return args


def program_of(build, index):
    """The code layout and stack position of a build's run in round index
    (cell_of), its program and its environment (None: the tool's own)."""
    if build.layouts and build.runs_on == "linux":
        layout, stack = cell_of(build, index)
        return layout, stack, build.layouts[layout]["program"], layouts.environment(stack, os.environ)
    return 0, None, build.program, None


def output_paths(build, index, folder):
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folders.own_folder(folder, build.folder_name), "%d" % index)
    return folders.fresh(base + ".out"), folders.fresh(base + ".err")


def judged(build, returncode, timed_out, out_path, err_path, timeout):
    text, error = (read_text(p) for p in (out_path, err_path))
    return check.judge_output(text, error, returncode, timed_out, build.label,
                       builds_module.TICKS_PER_SECOND[build.runs_on], timeout)


def record(run, result, offset, seconds):
    """Appends a run's outcome (check's) to its build's runs as its record
    (records.Run), its raw output kept or not (keep_raw)."""
    output, errors = keep_raw(run.build, run.layout, result, run.out_path, run.err_path)
    result = dict(result)
    steps = result.pop("steps", None) or {}
    if steps:
        known = run.build.clock_steps or {}
        run.build.clock_steps = {k: max(v, known.get(k, 0.0)) for k, v in {**known, **steps}.items()}
    done = records.Run(index=run.index, layout=run.layout, stack=run.stack, started=round(offset, 3),
                       seconds=round(seconds, 3),
                       output=output, errors=errors, **result)
    run.build.runs.append(done)
    return done


def keep_raw(build, layout, result, out_path, err_path):
    """The paths of a judged run's raw output and errors, or None for each
    that is not kept: only a run that failed a check (wrong, crashed, timed
    out, odd output) and the first run of each build and layout keep them,
    compressed (PATH.gz); the others' outputs said all there is, their
    figures, and are removed."""
    first = build.raw_kept_layouts
    failed = result["status"] != "ok" or result["wrong"] or result["problems"]
    if not failed and layout in first:
        for path in (out_path, err_path):
            try:
                os.unlink(path)
            except OSError:
                pass
        return None, None
    first.add(layout)
    return compressed(out_path), compressed(err_path)


def compressed(path):
    """Compresses a raw output file into PATH.gz (the original removed);
    the path it is then at (the original where it cannot be compressed)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        with open(path + ".gz", "xb") as f:
            f.write(gzip.compress(data, 6, mtime=0))
        os.unlink(path)
        return path + ".gz"
    except OSError:
        return path


class EmulatedRun:
    """One emulated run (DOSBox, qemu) of one build: its processes (one;
    a DOS build's five kernels apart, dos_kernels), its files and, once
    done, its outcome (appended to the build's runs)."""

    def __init__(self, build, index, folder, timeout, cpus, clock_zero):
        self.build, self.index, self.timeout = build, index, timeout
        self.layout, self.stack, program, env = program_of(build, index)
        self.out_path, self.err_path = output_paths(build, index, folder)
        # A runner's temporary files (dosrun's folder) go in the
        # invocation's own folder, removed after the runs: what a runner
        # killed outright leaves never lands in the machine's TMPDIR.
        tmp = temporary_folder(folder)
        if tmp:
            env = dict(os.environ if env is None else env, TMPDIR=tmp)
        self.started = time.monotonic()
        self.offset = self.started - clock_zero
        self.timed_out = False
        self.processes, self.failure = [], None
        self.pieces = pieces(build, program, self.out_path, self.err_path)
        for program, out_path, err_path in self.pieces:
            with folders.open_new(out_path) as out, folders.open_new(err_path) as err:
                try:
                    self.processes.append(procs.start(
                        command(build, program), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                        preexec_fn=pinning.on_cpus(cpus), env=env))
                except OSError as e:
                    self.failure = "%s: %s" % (program, e.strerror or e)
                except subprocess.SubprocessError as e:
                    # The pinning in the child failed.
                    self.failure = str(e)
            if self.failure:
                break

    def cost(self):
        return emulated_cost(self.build, len(self.pieces))

    def running(self):
        return not self.failure and any(p.poll() is None for p in self.processes)

    def overdue(self):
        return time.monotonic() - self.started > self.timeout

    def kill(self):
        self.timed_out = True
        self.end(0.2)

    def end(self, grace):
        for p in self.processes:
            procs.end(p, grace=grace)

    def finish(self):
        seconds = time.monotonic() - self.started
        self.end(0.2)
        if len(self.pieces) > 1:
            put_together(self.build, self.pieces, self.out_path, self.err_path)
        if self.failure:
            result = check.could_not_start(self.failure)
        else:
            codes = [p.returncode for p in self.processes]
            result = judged(self.build, next((c for c in codes if c), 0), self.timed_out, self.out_path,
                            self.err_path, self.timeout)
        return record(self, result, self.offset, seconds)


def pieces(build, program, out_path, err_path):
    """[(program, output path, errors path)] of one emulated run: a DOS
    build's kernels apart where tools/build made them (run_programs), each
    with files of its own beside the run's (RUN.out.KERNEL); else the
    program itself, into the run's files."""
    programs = run_programs(build)
    if len(programs) == 1:
        return [(program, out_path, err_path)]
    return [(k, "%s.%s" % (out_path, name), "%s.%s" % (err_path, name))
            for k, name in zip(programs, dos_kernels.KERNELS)]


def put_together(build, pieces, out_path, err_path):
    """Writes the whole program's output made from the kernels' outputs
    (dos_kernels.whole) to out_path, their errors one after the other to
    err_path, and removes the kernels' files.  Outputs that do not fit
    together are written one after the other, for the check to report."""
    texts = [read_text(out) for _, out, _ in pieces]
    errors = [read_text(err) for _, _, err in pieces]
    try:
        whole = dos_kernels.whole(texts, build.label)
    except zandrel_output.OutputError:
        whole = "".join(texts)
    for path, text in ((out_path, whole), (err_path, "".join(errors))):
        with folders.open_new(path) as f:
            f.write(text.encode("latin-1"))
    for _, out, err in pieces:
        for path in (out, err):
            try:
                os.unlink(path)
            except OSError:
                pass


# The Linux runs' involuntary context switches (the launcher's answers),
# and how many runs answered them: what load.seen reports.
PREEMPTED = {"switches": 0, "runs": 0}


class Job:
    """One Linux run, handed to the launcher: its files and, once the
    launcher has answered, its outcome."""

    def __init__(self, number, build, index, folder, timeout):
        self.id, self.build, self.index, self.timeout = number, build, index, timeout
        self.layout, self.stack, program, env = program_of(build, index)
        self.env = dict(os.environ) if env is None else env
        # The launcher keeps each environment once: the tool's own, or that
        # of a stack position.
        self.env_key = "tool" if env is None else "stack %s" % self.stack
        self.argv = command(build, program)
        self.out_path, self.err_path = output_paths(build, index, folder)
        self.answer, self.recorded = None, False

    def finish(self, clock_zero):
        a = self.answer
        if isinstance(a.get("preempted"), int):
            PREEMPTED["switches"] += a["preempted"]
            PREEMPTED["runs"] += 1
        if "error" in a:
            result = check.could_not_start(a["error"])
        else:
            result = judged(self.build, os.waitstatus_to_exitcode(a["status"]), a["timed_out"],
                            self.out_path, self.err_path, self.timeout)
        result = record(self, result, a["started"] - clock_zero, a["ended"] - a["started"])
        self.recorded = True
        return result


# The most of a run's output read back: the program prints a few
# kilobytes; what runs on beyond this is cut there, and the check says
# the output is not the program's.
OUTPUT_LIMIT = 1 << 24


def read_text(path):
    """A run's output as parse() reads it, one character a byte, its first
    OUTPUT_LIMIT bytes; what vanished reads as nothing."""
    try:
        with open(path, "rb") as f:
            return f.read(OUTPUT_LIMIT).decode("latin-1")
    except OSError:
        return ""


# ---- The order of the runs --------------------------------------------------

# The stopping rule is looked at again once the rounds have grown by this
# fraction (and at least a cycle of the cells, code layout x stack position).
CHECK_SPACING = 0.1
# With a baseline, the least time the runs take (or the budget if less):
# the host slows the pinned CPU in spells of seconds, which slices of a
# fraction of a second each cannot show.  Ratios from invocations of 3 to 8
# s moved from one to the next by twice their intervals; from 45 s they
# repeated within them.
RATIO_SPAN = 20.0
# Yielded by an order of runs: every run handed out is to be judged before
# the order goes on.
SETTLE = None


def next_look(i, cycle):
    """The round of the stopping rule's next look after a look at round i
    (the first look is at round cycle): CHECK_SPACING of the rounds so far
    on, rounded up to whole cycles of the cells, at least one cycle."""
    return i + cycle * max(1, math.ceil(i * CHECK_SPACING / cycle))


def rounds(builds, runs):
    """The runs in rounds, one (build, index) at a time: round i runs every
    build once, so that no build's runs come in a row.  Made as it goes, so
    that a large count costs nothing up front."""
    for i in range(1, runs + 1):
        for b in builds:
            yield b, i


def sampled_rounds(builds, precision, budget, stat, clock=time.monotonic, baseline=None, hosts=None, pairs=()):
    """Rounds as rounds() makes them, for as long as they are needed: until
    every build's kept columns are known to precision (stats.sampling_done;
    with a baseline, each build's ratios to it: stats.ratio_sampling_done
    with the priors of the ratios' host terms, hosts; the same of the
    ratios of pairs, [(old name, new name)], as a version series' steps)
    or budget seconds have gone.  The budget is looked at before each run,
    so that it is overrun by the runs under way only; the precision at the
    end of a cycle of the builds' cells (cycle_length), after every cycle at
    first and then every CHECK_SPACING of the rounds so far (rounded up to
    cycles),
    so that the rule, which looks at every run again, costs the runs little
    time however many there are.  Before each look every run handed out is
    judged (SETTLE).  A build known well enough takes no further runs, so
    that the time goes to those whose intervals are still wide (the
    baseline runs while any other does).  Each build's sampling record says
    where it ended: runs, the precision reached per kernel (of its ratios
    with a baseline), whether the budget ran out."""
    started = clock()
    cycle = max([cycle_length(b) for b in builds] or [1])
    base = next((b for b in builds if b.name == baseline), None)
    done = dict.fromkeys((b.name for b in builds), False)
    # The ratios that decide: each build's to the baseline, and the pairs';
    # a build in none of them is judged by its own figures.
    by_name = {b.name: b for b in builds}
    ratios = [(base, b) for b in builds if b is not base] if base is not None else []
    ratios += [(by_name[o], by_name[n]) for o, n in pairs if o in by_name and n in by_name]
    ratio_done = {}
    before = {n: by_name[o] for o, n in pairs if o in by_name and n in by_name}

    def ratio_sampled(old, new):
        if clock() - started < min(budget, RATIO_SPAN):
            return False
        return stats.ratio_sampling_done(old.runs, new.runs, precision, stat, hosts)

    def reached(b):
        old = base if base is not None and b is not base else before.get(b.name)
        if old is None:
            return stats.precision_reached(b.runs, stat)
        return stats.ratio_sampling(old.runs, b.runs, stat)

    def look():
        live = [b for b in builds if not failed(b)]
        for old, new in ratios:
            if not ratio_done.get((old.name, new.name)) and not failed(old) and not failed(new):
                ratio_done[(old.name, new.name)] = ratio_sampled(old, new)
        for b in live:
            if done[b.name]:
                continue
            mine = [(o, n) for o, n in ratios if b in (o, n) and not failed(o) and not failed(n)]
            done[b.name] = all(ratio_done[(o.name, n.name)] for o, n in mine) if mine \
                else stats.sampling_done(b.runs, precision, stat)
        return all(done[b.name] for b in live)
    def short_of_blocks():
        """The builds of the deciding ratios whose runs are too short for
        blocks of time of their own (stats.ratio_blocks) in a kept kernel."""
        short = set()
        for old, new in ratios:
            if failed(old) or failed(new):
                continue
            kept = set(stats.kept_kernels(new.runs))
            if any(stats.too_few_blocks(old.runs, new.runs, k) for k in stats.kept_kernels(old.runs) if k in kept):
                short.update((old.name, new.name))
        return short
    limit, extended, settled = budget, None, False
    i, check_at, out_of_time = 0, cycle, False
    while True:
        i += 1
        for b in builds:
            if done[b.name]:
                continue
            if clock() - started >= limit:
                out_of_time = True
                break
            yield b, i
        if out_of_time:
            if extended is not None or not ratios:
                break
            yield SETTLE
            short = short_of_blocks()
            if not short:
                settled = True
                break
            # The budget spent, but the ratios' runs too short for blocks
            # of time of their own, which a verdict takes: the builds of
            # those ratios run on, up to the ceiling, however precise.
            extended = extension(budget)
            limit, out_of_time = budget + extended, False
            for b in builds:
                done[b.name] = b.name not in short
            continue
        if i < check_at:
            continue
        check_at = next_look(i, cycle)
        yield SETTLE
        if progress_line.drawn():
            progress_line.status(widest=widest_interval([b for b in builds if not failed(b)], stat))
        if extended is not None:
            # Beyond the budget for blocks of time alone: done once they
            # are there, however precise.
            if not short_of_blocks():
                break
        elif look():
            # Known well enough, but a verdict takes blocks of time too:
            # the builds of ratios short of them run on.
            short = short_of_blocks()
            if not short:
                break
            for b in builds:
                done[b.name] = b.name not in short
    if not settled:
        yield SETTLE
    spent = out_of_time or extended is not None
    if spent:
        look()
    seconds = clock() - started
    for b in builds:
        b.sampling = records.Sampling(runs=len(b.runs), target=precision, budget=budget,
                                      budget_spent=spent and not done[b.name], precision=reached(b),
                                      ratios_to=base.name if base is not None and b is not base
                                      else before[b.name].name if b.name in before else None,
                                      seconds=seconds if extended is not None else None, extended=extended)


# Where the budget is spent before the ratios' runs hold blocks of time
# enough for a verdict (stats.MIN_HOST_BLOCKS), their builds run on for up
# to this fraction of the budget more, and no longer than EXTENSION_MOST
# seconds: the ceiling (the notes say how long the runs went and why).
EXTENSION = 1.0
EXTENSION_MOST = 120.0


def extension(budget):
    """The seconds the runs may go on beyond the budget for blocks of time."""
    return min(budget * EXTENSION, EXTENSION_MOST)


def widest_interval(builds, stat):
    """The widest runs' own part of an interval among the builds' kept
    columns so far (None before there is one), as the live line shows it."""
    found = [p for b in builds for p in stats.precision_reached(b.runs, stat).values() if p is not None]
    return max(found) if found else None


def time_limit(args, runs_on):
    """The time limit of one run of a build that runs on runs_on."""
    return args.timeout or DEFAULT_TIMEOUT[runs_on]


def failed(build):
    return any(r.status != "ok" for r in build.runs)


@functools.lru_cache(maxsize=16)
def program_path(name):
    """Where a program named on PATH is, looked up once an invocation rather
    than before every run."""
    return shutil.which(name) or name


# Whether a build's runs are taken in the Linux rounds (targets.in_rounds).
in_rounds = targets.in_rounds


def run_all(ready, args, settings, launcher, folder, progress):
    """Runs every built build --runs times: the Linux runs one at a time on
    the pinned CPU (through the launcher), then the DOSBox runs in parallel
    on the others.  The raw outputs go to folder/NAME/RUN.out and .err."""
    settings["raw_outputs"] = folder
    linux = [b for b in ready if in_rounds(b)]
    emulated = [b for b in ready if b.runs_on in EMULATED_RUNS and not in_rounds(b)]
    pinned = settings["pinned_cpu"]
    if args.runs:
        order, count = rounds(linux, args.runs), "%d run%s of each build" % (args.runs, "" if args.runs == 1 else "s")
    elif linux:
        order = sampled_rounds(linux, args.precision, args.budget, args.stat,
                               baseline=getattr(args, "baseline", None), hosts=getattr(args, "ratio_hosts", None),
                               pairs=getattr(args, "series_pairs", None) or ())
        count = ("Linux runs until every figure is known to +-%g%% or %g s have gone"
                 % (100 * args.precision, args.budget))
    else:
        order, count = [], "one run of each build"
    progress("%s, raw outputs in %s%s" % (
        count, folder, "; Linux runs on CPU %d%s" % (
            pinned, " with an idle-priority spinner" if settings["spinner"] else "")
        if pinned is not None and linux else ""))
    started = time.monotonic()
    before = load.cpu_times() if linux else {}
    PREEMPTED.update(switches=0, runs=0)
    progress_line.status(phase="Linux runs", total_runs=len(linux) * args.runs if args.runs else None,
                         budget=None if args.runs else args.budget, budget_started=started,
                         target=None if args.runs else args.precision)
    try:
        if linux:
            run_linux(order, args, folder, launcher, started, progress,
                      len(linux) * args.runs if args.runs else None)
    finally:
        launcher.close()
    if linux:
        settings["load"] = load.seen(before, load.cpu_times(), pinned, PREEMPTED["switches"], PREEMPTED["runs"])
    if emulated:
        order = emulated_order(emulated, lambda b: emulated_runs(args, b))
        progress_line.status(phase=PHASES.get(tuple(sorted({b.runs_on for b in emulated})), "emulated runs"), budget=None,
                             total_runs=len(linux) * args.runs + len(order) if args.runs else None)
        run_emulated(order, args, folder, settings["other_cpus"], started, progress, settings["pinned_cpu"])


class LinuxRuns:
    """The Linux runs handed to the launcher and not yet judged, in the
    order given (the launcher takes them in that order): while one runs on
    the pinned CPU the tool judges the one before and hands over the next,
    on the other CPUs."""

    def __init__(self, launcher, args, folder, clock_zero, progress):
        self.launcher, self.args, self.folder = launcher, args, folder
        self.clock_zero, self.progress = clock_zero, progress
        self.pending = collections.deque()
        self.last_start = {}
        self.numbers = itertools.count(1)
        self.count, self.last_note = 0, time.monotonic()
        self.total = None               # with --runs: the runs asked for

    def submit(self, build, index):
        job = Job(next(self.numbers), build, index, self.folder, time_limit(self.args, "linux"))
        last = self.last_start.get(build.name)
        self.launcher.run(job, last + self.args.gap if last is not None and self.args.gap else 0)
        self.pending.append(job)

    def settle(self, build=None):
        """Waits until no run of build (of any build: None) is pending."""
        while any(build is None or job.build is build for job in self.pending):
            answer = self.launcher.receive()
            if answer is None:
                raise RuntimeError("the launcher of the runs ended before its runs did")
            self.take(answer)

    def take(self, answer):
        job = self.pending[0]
        if answer.get("id") != job.id:
            raise RuntimeError("the launcher answered for run %r, not %d" % (answer.get("id"), job.id))
        job.answer = answer
        result = job.finish(self.clock_zero)
        self.pending.popleft()
        self.last_start[job.build.name] = answer["started"]
        self.count += 1
        progress_line.status(runs=self.count)
        if result.status != "ok":
            note_problem(job.build, result, self.progress)
        if time_for_a_note(self.last_note, self.clock_zero) and not progress_line.drawn():
            self.last_note = time.monotonic()
            self.progress("%s%s done, round %d under way (%s elapsed)"
                          % (counted(self.count, "Linux run"),
                             " of %d" % self.total if self.total else "", job.index,
                             progress_line.fmt_seconds(self.last_note - self.clock_zero)))

    def salvage(self):
        """After a signal or a fault: ends the launcher at once and keeps
        every run that had ended by then."""
        for job in self.pending:
            if job.answer and not job.recorded:
                job.finish(self.clock_zero)
        answers = {a.get("id"): a for a in self.launcher.close(stop=True)}
        for job in self.pending:
            if not job.recorded and job.id in answers:
                job.answer = answers[job.id]
                job.finish(self.clock_zero)
        self.pending.clear()


def run_linux(order, args, folder, launcher, started, progress, total=None):
    """The Linux runs, one at a time on the pinned CPU, at least --gap
    seconds apart for each build.  A build's next run is handed over only
    once its last one is judged, so that a build that failed runs no more;
    the tool's own process keeps off the pinned CPU meanwhile."""
    if launcher.spinner_started is not None:
        time.sleep(max(0.0, launcher.spinner_started + SPIN_UP * args.gap - time.monotonic()))
    runs = LinuxRuns(launcher, args, folder, started, progress)
    runs.total = total
    own = keep_off(launcher.cpu, launcher.others)
    try:
        for item in order:
            if item is SETTLE:
                runs.settle()
                continue
            b, i = item
            runs.settle(b)
            if not failed(b):
                runs.submit(b, i)
        runs.settle()
        if runs.count:
            progress("%s done (%s elapsed)" % (counted(runs.count, "Linux run"),
                                               progress_line.fmt_seconds(time.monotonic() - started)))
    except BaseException:
        runs.salvage()
        raise
    finally:
        if own is not None:
            os.sched_setaffinity(0, own)


def keep_off(cpu, others):
    """Moves the tool's own thread off the pinned CPU; returns the CPUs it
    had, or None where it stays."""
    if cpu is None or not others or cpu in others:
        return None
    own = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, others)
    except OSError:
        return None
    return own


def temporary_folder(folder):
    """folder/tmp, made, for the emulated runs' temporary files; None where
    its path has characters DOSBox cannot mount (dosrun then uses the
    machine's TMPDIR)."""
    tmp = os.path.join(os.path.abspath(folder), "tmp")
    if not re.match(r"[A-Za-z0-9/._+-]+\Z", tmp):
        return None
    os.makedirs(os.path.dirname(tmp), exist_ok=True)
    return folders.own_folder(os.path.dirname(tmp), "tmp")


# The share of a CPU that one emulator's process takes: a qemu run keeps
# one busy; a DOSBox at a fixed cycle count keeps to the emulated PC's pace
# and sleeps the rest of the time (a fifth of a core measured here).
EMULATOR_LOAD = {"qemu": 1.0, "pc8086": 1.0, "dosbox": 0.25}
# The runners whose clock is their own, which no load on the host reaches:
# their runs start all at once, once no qemu run (whose times are the
# host's) is left beside them, on every CPU the Linux runs have left,
# the pinned one included.
OWN_CLOCK = ("pc8086",)


def emulated_cost(build, processes=1):
    """The CPUs that a run of build with that many processes takes."""
    return EMULATOR_LOAD.get(build.runs_on, 1.0) * processes


def emulated_order(builds, runs):
    """The emulated runs [(build, index)]: the qemu runs first, in rounds
    (a second each, and their times are the emulator's on this host, which
    busy DOSBoxes beside them would slow), then the DOSBox runs, whose
    emulated clock no load on the host changes."""
    order = [(b, i) for b in builds for i in range(1, runs(b) + 1)]
    order.sort(key=lambda run: (run[0].runs_on in builds_module.DOS_RUNNERS, run[1]))
    return order


def run_emulated(order, args, folder, others, started, progress, pinned=None):
    """The DOSBox and qemu runs, in parallel on the CPUs the Linux runs
    leave free: as many at once as those CPUs take (EMULATOR_LOAD; one
    at least), in order.  They start when the Linux runs are over: a
    dozen emulators busy on the other CPUs slow the pinned one too (shared
    caches, the host's scheduling), while the emulated clock is not
    disturbed by anything on the host.  The time left is reckoned from the
    seconds the same programs took before (durations).  Without a live
    line, a line says when each build's runs are over, and every few
    seconds how many runs are done, which are running and the time left."""
    capacity = len(others) if others else max(1, (os.cpu_count() or 2) - 1)
    all_cpus = list(others or []) + ([pinned] if pinned is not None and others and pinned not in others else [])

    def may_start(b):
        if b.runs_on in OWN_CLOCK:
            return not any(r.build.runs_on not in OWN_CLOCK for r in running)
        return not running or sum(r.cost() for r in running) + plan(b)[1] <= capacity
    known = durations.read(getattr(args, "out", None), progress)
    running = []
    last_note = phase_started = time.monotonic()
    pending = list(order)
    left = collections.Counter(b.name for b, _ in order)
    done, ended = 0, set()
    # Each build's key in durations and the CPUs one of its runs takes,
    # reckoned once: the loop below comes round every 0.2 s while the
    # emulated runs are timed, and a key stats and hashes the programs.
    plans = {}

    def plan(b):
        if b.name not in plans:
            programs = run_programs(b)
            plans[b.name] = (run_key(b, programs), emulated_cost(b, len(programs)))
        return plans[b.name]

    try:
        while pending or running:
            while pending and may_start(pending[0][0]):
                b, i = pending.pop(0)
                if failed(b):
                    left[b.name] -= 1
                    continue
                cpus = all_cpus if b.runs_on in OWN_CLOCK and all_cpus else others
                running.append(EmulatedRun(b, i, folder, time_limit(args, b.runs_on), cpus, started))
                progress_line.running(b.name, i, emulated_runs(args, b))
            for r in [r for r in running if not r.running() or r.overdue()]:
                if r.running():
                    r.kill()
                running.remove(r)
                progress_line.finished(r.build.name, r.index, emulated_runs(args, r.build))
                result = r.finish()
                done += 1
                left[r.build.name] -= 1
                if result.status == "ok":
                    known[plan(r.build)[0]] = result.seconds
                else:
                    note_problem(r.build, result, progress)
                if (not left[r.build.name] or failed(r.build)) and r.build.name not in ended:
                    ended.add(r.build.name)
                    note_build_done(r.build, started, progress)
            remaining = durations.left(
                [(known.get(plan(r.build)[0]), r.started, r.cost()) for r in running],
                [(known.get(plan(b)[0]), plan(b)[1]) for b, _ in pending], capacity)
            progress_line.status(left=remaining)
            if running:
                time.sleep(0.2)
                if time_for_a_note(last_note, phase_started) and not progress_line.drawn():
                    last_note = time.monotonic()
                    progress("%d of %s done, %s (%s elapsed%s)" % (
                        done, counted(len(order), "emulated run"),
                        "running: " + ", ".join(sorted({r.build.name for r in running})),
                        progress_line.fmt_seconds(last_note - started),
                        ", about %s left" % progress_line.fmt_seconds(remaining) if remaining is not None else ""))
    finally:
        for r in running:
            r.end(1.0)
        shutil.rmtree(os.path.join(os.path.abspath(folder), "tmp"), ignore_errors=True)
        durations.write(getattr(args, "out", None), known)


def run_programs(build):
    """The programs a run of build runs: under DOSBox a DOS build's five
    kernels apart (where tools/build made them), else the program.  On the
    8086 PC model the program runs whole: the model keeps no real time, so
    nothing is gained apart, and its figures depend on where the code lies
    (the prefetch queue, odd addresses), which the program alone shows as
    it is."""
    return (dos_kernels.programs(build.program) if build.runs_on == "dosbox" else None) or [build.program]


def run_key(build, programs):
    """What durations knows a run of build made of programs by."""
    return durations.key(build.runs_on, DOS_SETTINGS.get(build.name, []), programs)


# Seconds between two lines that say how far the runs have got, where no
# live line shows it: NOTE_EVERY at first, then a quarter of the phase's
# time so far, at most NOTE_AT_MOST, so that a long phase gets a few lines
# more, not hundreds.
NOTE_EVERY = 5
NOTE_AT_MOST = 60


def time_for_a_note(last, phase_started, now=None):
    """Whether a line of how far the runs have got is due, the last one
    having gone out at last in a phase begun at phase_started."""
    now = time.monotonic() if now is None else now
    return now - last >= min(NOTE_AT_MOST, max(NOTE_EVERY, (last - phase_started) / 4))


def run_seconds(seconds):
    """A run's duration: "0.31 s", "4.2 s", "2:57"."""
    return "%.2g s" % seconds if seconds < 10 else progress_line.fmt_seconds(seconds)


def note_build_done(build, started, progress):
    """A line once a build's emulated runs are over (or it failed): how many
    ran, under what, the seconds of its slowest run."""
    ok = [r for r in build.runs if r.status == "ok"]
    failed_runs = len(build.runs) - len(ok)
    longest = run_seconds(max([r.seconds for r in build.runs] or [0]))
    progress("%s: %s under %s done%s, %s (%s elapsed)" % (
        build.name, counted(len(ok), "run"), emulator_name(build),
        ", %d failed" % failed_runs if failed_runs else "",
        "in " + longest if len(build.runs) == 1 else "the longest " + longest,
        progress_line.fmt_seconds(time.monotonic() - started)))


def emulated_runs(args, build):
    return args.runs or EMULATED_RUNS[build.runs_on]


def emulator_name(build):
    if build.runs_on == "qemu":
        return targets.emulated(build.target)["qemu"]
    if build.runs_on == "pc8086":
        return "the 8086 PC model"
    return "DOSBox"


def note_problem(build, result, progress):
    progress("%s: run %d %s: %s (output: %s)" % (
        build.name, result.index, result.status, result.problems[0], result.output))
