"""tools/compare: builds zandrel several ways, runs every build several times
and lays the rows side by side.

    tools/compare [options] [BUILD...]
    tools/compare --diff OLD.json NEW.json

A BUILD is a profile name (a description in build/), the path of a
description file, or one quoted ad-hoc build: a compiler and its options,
such as 'clang++ -O2 -march=native'.  Without BUILD it takes every profile
in build/ and the host's g++ and clang++ at -O0, -O2 and -O3 (g++ -O2
being the native profile).

How the figures are taken (one run of the program is one short sample per
kernel, easily caught in a slow moment of a shared machine):
  - the Linux runs go one at a time, pinned to one CPU, and the runs of all
    builds take turns (round-robin), so that a slow spell of the machine
    falls on several builds' runs instead of all runs of one build;
  - while they go, a spinner at idle scheduling priority keeps that CPU
    busy: it runs only when the benchmark does not, costs the benchmark
    nothing in its own processor time, and keeps the CPU from going idle
    between runs, after which it is often slow for a while;
  - the row shows the median (or with --stat min the minimum) of each
    column over the runs, and the spread of the runs is shown below it.
DOSBox runs take minutes of emulated time; they go in parallel with each
other on the other CPUs, once the Linux runs (seconds) are done, so that
busy emulators do not disturb the timed Linux samples.

Every run is checked with zandrel_output.check: a build whose kernels print
anything else than a correct build is miscompiled, shown as such in its row
and never averaged in.  Builds go to OUT/builds/NAME, the raw output of
every run to OUT/runs/STAMP/NAME/RUN.out (and .err); OUT is out/compare.

Exit status: 0 every build asked for was built and ran correctly; 1 a build
could not be built, crashed, hung or printed wrong results (the others are
still reported and saved); 2 bad usage.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import os
import shlex
import signal
import subprocess
import sys
import time

import compare_report
import zandrel_output

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
TOOL = "tools/compare"

DEFAULT_RUNS = 5
# A slow spell of the machine lasts 0.1 to 1 s, and a native run takes
# milliseconds: runs of one build taken closer together than this fall into
# the same spell.
DEFAULT_GAP = 0.5
# A CPU that has just been idle is often slow for a while: the spinner runs
# this many gaps before the first run.
SPIN_UP = 2
# A native run takes milliseconds; a DOSBox run a few minutes.
DEFAULT_TIMEOUT = {"linux": 120.0, "dosbox": 1200.0}
TICKS_PER_SECOND = {"linux": 1000000.0, "dosbox": 18.2}
# The host builds of the default set, after the profiles: g++ and clang++
# at -O0, -O2 and -O3, less g++ -O2, which is the native profile itself.
HOST_BUILDS = [b for b in ("%s -O%s" % (cc, level) for cc in ("g++", "clang++") for level in "023")
               if b != "g++ -O2"]
# What a profile needs to be run as its platform would: the DOS build with
# emulated floating point is run with NO87 set, so that its emulator works
# in software as on a machine without a coprocessor.
DOS_SETTINGS = {"dos-fpemu": ["NO87=1"]}
LABEL_WIDTH = 22
# The dialect of the program's source: it still has `register`.
DIALECT = "-std=c++98"


class UsageError(Exception):
    """Bad input found before anything was built or run."""


def progress(message):
    print("%s: %s" % (TOOL, message), file=sys.stderr, flush=True)


# ---- Command line -------------------------------------------------------

class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse_args(argv):
    # No abbreviated options: tools/compare installs valgrind when it sees
    # --instructions spelt out.
    p = Parser(prog=TOOL, description=__doc__.split("\n\n")[0], allow_abbrev=False,
               formatter_class=argparse.RawDescriptionHelpFormatter,
               epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("builds", nargs="*", metavar="BUILD")
    p.add_argument("--runs", type=bounded(int, 0), default=DEFAULT_RUNS, metavar="N",
                   help="runs of each build (default %d)" % DEFAULT_RUNS)
    p.add_argument("--stat", choices=("median", "min"), default="median",
                   help="the statistic of the row (default median)")
    p.add_argument("--timeout", type=bounded(float, 0), metavar="SECONDS",
                   help="time limit of one run (default %g s, %g s under DOSBox)"
                   % (DEFAULT_TIMEOUT["linux"], DEFAULT_TIMEOUT["dosbox"]))
    p.add_argument("--json", metavar="FILE", help="write every run's figures and the statistics as JSON")
    p.add_argument("--csv", metavar="FILE", help="write the same as CSV")
    p.add_argument("--chart", metavar="FILE", help="draw a chart, PNG or SVG by the extension")
    p.add_argument("--out", metavar="DIR", default=os.path.join(ROOT, "out", "compare"),
                   help="where builds and raw outputs go (default out/compare)")
    p.add_argument("--profiles", metavar="DIR", default=os.path.join(ROOT, "build"),
                   help="the folder of build descriptions (default build/)")
    p.add_argument("--cpu", type=int, metavar="N",
                   help="the CPU the Linux runs are pinned to (default the last one allowed)")
    p.add_argument("--gap", type=bounded(float, 0, inclusive=True), metavar="SECONDS", default=DEFAULT_GAP,
                   help="least time between two Linux runs of one build; the spinner runs "
                   "%d times as long before the first (default %g s)" % (SPIN_UP, DEFAULT_GAP))
    p.add_argument("--no-spinner", dest="spinner", action="store_false",
                   help="do not keep the pinned CPU busy between runs")
    p.add_argument("--instructions", action="store_true",
                   help="also count each Linux build's instructions per operation under valgrind")
    p.add_argument("--diff", nargs=2, metavar=("OLD", "NEW"),
                   help="compare two saved JSON results instead")
    args = p.parse_args(argv)
    if args.diff and args.builds:
        raise UsageError("--diff takes two JSON files and no BUILD")
    if args.chart and not compare_report.chart_format(args.chart):
        raise UsageError("--chart %s: the file must end in .png or .svg" % args.chart)
    return args


def bounded(kind, low, inclusive=False):
    """An argument type: a number of the kind above low (or at least low)."""
    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a number: %r" % text)
        if not (value >= low if inclusive else value > low):
            raise argparse.ArgumentTypeError("must be %s %g: %r"
                                             % ("at least" if inclusive else "above", low, text))
        return value
    return convert


# ---- Which builds -------------------------------------------------------

def read_description(path):
    """The settings of a build description as tools/build reads them: one
    key and its words a line, # comments."""
    settings = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words:
                settings.setdefault(words[0], []).extend(words[1:])
    return settings


def profile_build(path, named):
    name = os.path.basename(path)[:-len(".profile")] if path.endswith(".profile") \
        else os.path.basename(path)
    settings = read_description(path)
    return {
        "name": name, "kind": "profile", "description": path, "named": named,
        "natural_label": name,
        "command": " ".join(settings.get("compiler", []) + settings.get("flags", [])),
        "runs_on": " ".join(settings.get("runs-on", ["linux"])),
        "output": " ".join(settings.get("output", ["zandrel"])),
    }


def adhoc_build(text, named):
    """A build from a compiler and its options, given in one argument."""
    try:
        words = shlex.split(text)
    except ValueError as e:
        raise UsageError("%r: %s" % (text, e))
    if not words:
        raise UsageError("an empty build")
    for word in words:
        if "#" in word or any(c.isspace() for c in word):
            raise UsageError("%r: the word %r cannot go into a build description "
                             "(no blanks or # in an option)" % (text, word))
    compiler, options = words[0], words[1:]
    natural = " ".join([os.path.basename(compiler)] + options)
    return {
        "name": natural, "kind": "adhoc", "description": None, "named": named,
        "natural_label": natural, "compiler": compiler, "options": options,
        "command": " ".join(words), "runs_on": "linux", "output": "zandrel",
    }


def profile_paths(folder):
    return sorted(glob.glob(os.path.join(glob.escape(folder), "*.profile")))


def default_builds(folder):
    builds = [profile_build(path, False) for path in profile_paths(folder)]
    builds.sort(key=lambda b: (b["runs_on"] != "linux", b["name"] != "native", b["name"]))
    return builds + [adhoc_build(text, False) for text in HOST_BUILDS]


def named_build(text, folder):
    if any(c.isspace() for c in text.strip()):
        return adhoc_build(text, True)
    if "/" in text or text.endswith(".profile"):
        if not os.path.isfile(text):
            raise UsageError("no build description %s" % text)
        return profile_build(os.path.abspath(text), True)
    path = os.path.join(folder, text + ".profile")
    if not os.path.isfile(path):
        names = " ".join(os.path.basename(p)[:-8] for p in profile_paths(folder))
        raise UsageError("unknown profile %r (profiles: %s; an ad-hoc build is a "
                         "compiler and its options in one argument, as 'g++ -O2')"
                         % (text, names or "none"))
    return profile_build(path, True)


def choose_builds(args):
    if args.builds:
        builds = [named_build(text, args.profiles) for text in args.builds]
    else:
        builds = default_builds(args.profiles)
    unique, seen = [], set()
    for b in builds:
        if b["name"] not in seen:
            seen.add(b["name"])
            unique.append(b)
    if not unique:
        raise UsageError("no build descriptions in %s" % args.profiles)
    assign_labels(unique)
    return unique


def assign_labels(builds):
    """Gives each build a distinct compiler-id that fits the row's 22
    columns: its name, or when longer its first characters and a ~ (and a
    number where two would be the same)."""
    used = set()
    for b in builds:
        natural = b["natural_label"]
        label = natural if len(natural) <= LABEL_WIDTH else natural[:LABEL_WIDTH - 1] + "~"
        n = 2
        while label in used:
            suffix = "~%d" % n
            label = natural[:LABEL_WIDTH - len(suffix)] + suffix
            n += 1
        used.add(label)
        b["label"] = label


# ---- Building -----------------------------------------------------------

def folder_name(build):
    """A file name for a build's folder: the profile's name, or the ad-hoc
    build's words joined by _ (shortened with a digest when long)."""
    if build["kind"] == "profile":
        return build["name"]
    text = "adhoc-" + "_".join(build["name"].split())
    safe = "".join(c if c.isalnum() or c in "+-=.,_" else "_" for c in text)
    if len(safe) > 80 or safe != text:
        safe = safe[:70] + "-" + hashlib.sha1(text.encode()).hexdigest()[:8]
    return safe


def write_adhoc_description(build, folder):
    """Writes the build description of an ad-hoc build for tools/build; the
    program's dialect comes first unless the options choose one."""
    flags = list(build["options"])
    if not any(o.startswith(("-std=", "--std")) for o in flags):
        flags.insert(0, DIALECT)
    path = os.path.join(folder, folder_name(build) + ".profile")
    text = ("# Ad-hoc build %s, written by tools/compare.\n"
            "toolchain  gnu\ncompiler   %s\n" % (build["command"], build["compiler"]))
    if flags:
        text += "flags      %s\n" % " ".join(flags)
    os.makedirs(folder, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    build["description"] = path
    build["command"] = " ".join([build["compiler"]] + flags)


def build_one(build, out):
    """Builds one build with tools/build; sets its program, or its status
    and reason."""
    folder = os.path.join(out, "builds", folder_name(build))
    started = time.monotonic()
    done = subprocess.run([os.path.join(TOOLS, "build"), "--out", folder, build["description"]],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, errors="replace")
    build["build_seconds"] = round(time.monotonic() - started, 3)
    build["folder"] = folder
    build["compiler_version"] = compiler_version(os.path.join(folder, "build.log"))
    if done.returncode == 0:
        program = os.path.join(folder, build["output"])
        if os.path.isfile(program):
            build["program"] = program
            return
        done.returncode, done.stderr = 1, "tools/build left no %s\n" % program
    lines = [l.strip() for l in done.stderr.splitlines() if l.strip()]
    if done.returncode == 77:
        reason = lines[-1] if lines else "its toolchain is missing"
        build["status"] = "cannot be built here"
        build["reason"] = reason.split("cannot be built here: ", 1)[-1]
    else:
        build["status"] = "build failed"
        build["reason"] = build_error(lines) + " (log: %s)" % os.path.join(folder, "build.log")


def build_error(lines):
    """The line of tools/build's messages that says best what went wrong:
    the compiler's first error, or else the last line."""
    for line in lines:
        text = line.lstrip("| ").strip()
        if "error" in text.lower() and not text.startswith("tools/build:"):
            return text
    return lines[-1] if lines else "tools/build failed"


def compiler_version(log):
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("compiler: "):
                    return line[len("compiler: "):].strip()
    except OSError:
        pass
    return None


def dos_runner():
    return os.environ.get("ZANDREL_DOSRUN") or os.path.join(TOOLS, "dosrun")


def build_all(builds, out):
    """Builds every build that can be run here, in parallel."""
    todo = []
    for b in builds:
        b.update(status="ok", reason=None, program=None, runs=[], instructions=None)
        if b["runs_on"] not in TICKS_PER_SECOND:
            b["status"], b["reason"] = "cannot be run here", "unknown runs-on %r" % b["runs_on"]
        elif b["runs_on"] == "dosbox" and not os.access(dos_runner(), os.X_OK):
            b["status"], b["reason"] = "cannot be run here", "%s is missing" % dos_runner()
        else:
            todo.append(b)
    for b in todo:
        if b["kind"] == "adhoc":
            write_adhoc_description(b, os.path.join(out, "descriptions"))
    progress("building %d builds into %s" % (len(todo), os.path.join(out, "builds")))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        list(pool.map(lambda b: build_one(b, out), todo))
    for b in builds:
        if b["status"] != "ok":
            report_problem(b, "%s: %s" % (b["status"], b["reason"]))


def report_problem(build, message):
    progress("%s: %s" % (build["name"], message))


# ---- Pinning and the spinner --------------------------------------------

def choose_cpus(wanted):
    """The CPU for the Linux runs and the others, or None and the reason
    when runs cannot be pinned here."""
    if not hasattr(os, "sched_getaffinity"):
        return None, None, "this platform does not let a process choose its CPU"
    allowed = sorted(os.sched_getaffinity(0))
    if wanted is not None:
        if wanted not in allowed:
            raise UsageError("--cpu %d: not one of the CPUs allowed here (%s)"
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
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                   preexec_fn=on_cpus({cpu}, idle=True),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as e:
        return None, "the spinner could not be started: %s" % e
    spinner.started = time.monotonic()
    return spinner, None


def stop(process):
    """Ends a process this tool started, with its process group when it
    leads one."""
    if process.poll() is None:
        try:
            if os.getpgid(process.pid) == process.pid:
                os.killpg(process.pid, signal.SIGKILL)
            else:
                process.kill()
        except OSError:
            pass
    process.wait()


# ---- Running ------------------------------------------------------------

def command(build):
    args = [build["program"], "1", build["label"]]
    if build["runs_on"] == "dosbox":
        settings = []
        for setting in DOS_SETTINGS.get(build["name"], []):
            settings += ["--set", setting]
        return [dos_runner()] + settings + args
    return args


class Run:
    """One run of one build: its process, its files and, once done, its
    outcome."""

    def __init__(self, build, index, folder, timeout, cpus):
        self.build, self.index, self.timeout = build, index, timeout
        base = os.path.join(folder, folder_name(build), "%d" % index)
        os.makedirs(os.path.dirname(base), exist_ok=True)
        self.out_path, self.err_path = base + ".out", base + ".err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(command(build), stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err,
                                        preexec_fn=on_cpus(cpus), start_new_session=True)
        self.timed_out = False

    def overdue(self):
        return time.monotonic() - self.started > self.timeout

    def wait(self):
        try:
            self.process.wait(timeout=max(0.0, self.timeout - (time.monotonic() - self.started)))
        except subprocess.TimeoutExpired:
            self.kill()
        return self.finish()

    def kill(self):
        self.timed_out = True
        stop(self.process)

    def finish(self):
        seconds = time.monotonic() - self.started
        self.out.close()
        self.err.close()
        with open(self.out_path, "rb") as f:
            text = f.read().decode("latin-1")
        with open(self.err_path, "rb") as f:
            error = f.read().decode("latin-1")
        result = judge(text, error, self.process.returncode, self.timed_out, self.build, self.timeout)
        result.update(index=self.index, seconds=round(seconds, 3),
                      output=self.out_path, errors=self.err_path)
        self.build["runs"].append(result)
        return result


def signal_name(number):
    """SIGSEGV and the like; a real-time signal has no name of its own."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def judge(text, error, returncode, timed_out, build, timeout):
    """The outcome of one run: its status, the problems found, and each
    kernel's figure where the run measured it correctly."""
    result = {"status": "ok", "problems": [], "figures": dict.fromkeys(zandrel_output.KERNELS),
              "removed": dict.fromkeys(zandrel_output.KERNELS, False), "exit": returncode}
    last_error = error.strip().splitlines()[-1:] or [""]
    if timed_out:
        result["status"], result["problems"] = "timed out", ["no result after %g s" % timeout]
        return result
    if returncode != 0:
        result["status"] = "crashed"
        how = ("killed by %s" % signal_name(-returncode) if returncode < 0
               else "exit status %d" % returncode)
        result["problems"] = [how + (": " + last_error[0] if last_error[0] else "")]
        return result
    try:
        run = zandrel_output.parse(text)
    except zandrel_output.OutputError as e:
        result["status"], result["problems"] = "miscompiled", ["malformed output: %s" % e]
        result["wrong"] = list(zandrel_output.KERNELS)
        return result
    problems = zandrel_output.check(run, build["label"], TICKS_PER_SECOND[build["runs_on"]])
    if problems:
        result["status"], result["problems"] = "miscompiled", problems
    whole_run = [p for p in problems if not p.startswith(tuple(k + ":" for k in zandrel_output.KERNELS))]
    for m in run["measurements"]:
        k = m["kernel"]
        if whole_run or any(p.startswith(k + ":") for p in problems):
            result.setdefault("wrong", []).append(k)
            continue
        if m["slot"] != zandrel_output.UNSHOWN:
            result["figures"][k] = m["nanosec"]
            result["removed"][k] = compare_report.work_removed(m)
    return result


def schedule(builds, runs):
    """The order of the runs: round-robin over the builds, so that no build's
    runs come in a row."""
    return [(b, i) for i in range(1, runs + 1) for b in builds]


def prepare_cpus(args):
    """Chooses the CPU of the Linux runs and starts the spinner on it, before
    the builds so that it has run a while when the runs begin.  Returns the
    settings of the runs and the spinner (or None)."""
    pinned, others, unpinned = choose_cpus(args.cpu)
    settings = {"runs": args.runs, "stat": args.stat, "order": "round-robin", "gap": args.gap,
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


def run_all(builds, args, settings, spinner):
    """Runs every built build --runs times: the Linux runs one at a time on
    the pinned CPU, then the DOSBox runs in parallel on the others."""
    ready = [b for b in builds if b["status"] == "ok"]
    settings["raw_outputs"] = folder = runs_folder(args.out)
    linux = schedule([b for b in ready if b["runs_on"] == "linux"], args.runs)
    dos = schedule([b for b in ready if b["runs_on"] == "dosbox"], args.runs)
    pinned = settings["pinned_cpu"]
    progress("%d runs, raw outputs in %s%s" % (
        len(linux) + len(dos), settings["raw_outputs"],
        "; Linux runs on CPU %d%s" % (pinned, " with an idle-priority spinner" if spinner else "")
        if pinned is not None else ""))
    if spinner and not linux:
        stop(spinner)
        spinner = None
    take_turns(linux, dos, args, folder, pinned, settings["other_cpus"], spinner)


def time_limit(args, runs_on):
    """The time limit of one run of a build that runs on runs_on."""
    return args.timeout or DEFAULT_TIMEOUT[runs_on]


def take_turns(linux, dos, args, folder, pinned, others, spinner):
    started = time.monotonic()
    # DOSBox runs, one CPU each, on the CPUs the Linux runs leave free.  They
    # start when the Linux runs are over: a dozen emulators busy on the other
    # CPUs slow the pinned one too (shared caches, the host's scheduling),
    # while the emulated clock is not disturbed by anything on the host.
    slots = len(others) if others else max(1, (os.cpu_count() or 2) - 1)
    running = []
    last_note = time.monotonic()

    def failed(build):
        return any(r["status"] != "ok" for r in build["runs"])

    last_start = {}
    if spinner:
        time.sleep(max(0.0, spinner.started + SPIN_UP * args.gap - time.monotonic()))
    try:
        while linux or dos or running:
            while dos and not linux and len(running) < slots:
                b, i = dos.pop(0)
                if not failed(b):
                    running.append(Run(b, i, folder, time_limit(args, "dosbox"), others))
                    progress("run %d/%d of %s started under DOSBox" % (i, args.runs, b["name"]))
            for r in [r for r in running if r.process.poll() is not None or r.overdue()]:
                if r.process.poll() is None:
                    r.kill()
                running.remove(r)
                done = r.finish()
                note_run(r.build, done, args.runs, started)
            if linux:
                b, i = linux.pop(0)
                if not failed(b):
                    if b["name"] in last_start:
                        time.sleep(max(0.0, last_start[b["name"]] + args.gap - time.monotonic()))
                    last_start[b["name"]] = time.monotonic()
                    run = Run(b, i, folder, time_limit(args, "linux"), {pinned} if pinned is not None else None)
                    note_run(b, run.wait(), args.runs, started)
                if not linux and spinner:
                    stop(spinner)
            elif running:
                time.sleep(0.2)
                if time.monotonic() - last_note >= 30:
                    last_note = time.monotonic()
                    progress("waiting for %d DOSBox runs (%.0f s elapsed)" % (len(running), last_note - started))
    except KeyboardInterrupt:
        for r in running:
            stop(r.process)
            r.out.close()
            r.err.close()
        raise


def note_run(build, result, runs, started):
    text = "run %d/%d of %s: %s, %.2f s (%.0f s elapsed)" % (
        result["index"], runs, build["name"], result["status"], result["seconds"],
        time.monotonic() - started)
    progress(text)
    if result["status"] != "ok":
        report_problem(build, "run %d %s: %s (output: %s)" % (
            result["index"], result["status"], result["problems"][0], result["output"]))


def runs_folder(out):
    """Makes the folder of this invocation's raw outputs, OUT/runs/STAMP
    (with -2, -3, ... after a stamp already taken), and returns it."""
    base = os.path.join(out, "runs", time.strftime("%Y%m%d-%H%M%S"))
    folder, n = base, 2
    while os.path.exists(folder):
        folder, n = "%s-%d" % (base, n), n + 1
    os.makedirs(folder)
    return folder


# ---- Instruction counts -------------------------------------------------

def count_instructions(builds, args):
    """Counts each built Linux build's instructions per operation, once,
    under valgrind (tools/instructions.py); a build that cannot be counted
    keeps the reason in instructions_error."""
    import instructions
    for b in builds:
        if not b.get("program"):
            continue
        if b["runs_on"] != "linux":
            b["instructions_error"] = "no instruction count for a %s build" % b["runs_on"]
            continue
        progress("counting the instructions of %s under valgrind" % b["name"])
        try:
            b["instructions"] = instructions.count(b["program"], timeout=time_limit(args, "linux"))
        except instructions.InstructionsError as e:
            b["instructions_error"] = str(e)
            report_problem(b, "no instruction count: %s" % e)


# ---- Main ---------------------------------------------------------------

def compare(args):
    builds = choose_builds(args)
    for path in (args.json, args.csv, args.chart):
        if path and not os.path.isdir(os.path.dirname(os.path.abspath(path))):
            raise UsageError("%s: no such folder" % os.path.dirname(path))
    os.makedirs(args.out, exist_ok=True)
    settings, spinner = prepare_cpus(args)
    interrupted = False
    try:
        build_all(builds, args.out)
        run_all(builds, args, settings, spinner)
        if args.instructions:
            count_instructions(builds, args)
    except KeyboardInterrupt:
        progress("interrupted: reporting the runs done so far")
        interrupted, settings["interrupted"] = True, True
    finally:
        if spinner:
            stop(spinner)
    results = compare_report.summarise(builds, settings)
    sys.stdout.write(compare_report.report(results))
    sys.stdout.flush()
    status = 0 if compare_report.all_good(results) else 1
    for writer, path in ((compare_report.write_json, args.json), (compare_report.write_csv, args.csv),
                         (compare_report.write_chart, args.chart)):
        if path:
            try:
                writer(results, path)
                progress("wrote %s" % path)
            except (OSError, compare_report.ChartError) as e:
                progress("could not write %s: %s" % (path, e))
                status = 1
    return 130 if interrupted else status


def main(argv):
    try:
        args = parse_args(argv)
        if args.diff:
            sys.stdout.write(compare_report.diff(*args.diff))
            return 0
        return compare(args)
    except UsageError as e:
        progress("%s (see %s --help)" % (e, TOOL))
        return 2
    except compare_report.ReportError as e:
        progress(str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
