"""tools/compare: builds zandrel several ways, runs every build several
times and lays the rows side by side.

This module is the command: its command line (parse_args, and HELP, the
help it prints), the packages an invocation needs (needed_packages), the
comparison's stages in order (compare, measure: choosing, building, the
facts, running, the machine code and the instruction counts), and the
result's way out: judging.summarise's record saved in the store (else
kept as JSON), written as the files asked for and printed as the table.

What it does: docs/comparing.md; the flow of one invocation through the
stages: docs/development.md ("One invocation, stage by stage")."""

# The command's help: its first paragraph the description, the rest the epilog.
HELP = """tools/compare: builds zandrel several ways, runs every build several times
and lays the rows side by side.

    tools/compare [options] [BUILD...]
    tools/compare --diff OLD.json NEW.json

A BUILD is a profile name (a description in build/), the path of a
description file, or one quoted ad-hoc build: a compiler and its options,
such as 'clang++ -O2 -march=native'.  Without BUILD it takes every profile
in build/ and every C++ compiler installed (g++, g++-N, clang++, clang++-N
on PATH; --compilers lists them) at -O0, -O2 and -O3 (--levels), each
labelled with its versioned name, as g++-12 -O2.  --compiler NAME takes
only the compilers named, at those levels (with any BUILD given).
--versions 'clang++ -O2' takes that command with every installed version
of its family (clang++-13 ... clang++-22), laid out in version order with
the step between each two consecutive versions (ratio, interval, verdict)
and, where a step shows a difference, the kernel's timed loop of both
versions side by side.  Builds
of the same settings (the same compiler, as resolved on PATH, and
options) are built and run once: g++-12 -O2 is the native profile where
g++ is g++-12.  Each build records its compiler's version line and a
digest of its executable; across invocations a build is what was named
(a profile by its name and settings, a compiler command by its
executable and options: records.definition).

Under the table, a line for each mark it shows, then every build's ratio
to its clock group's baseline with its 95%% interval and verdict (the
native profile, else this machine's g++ -O2; dos-fpemu under DOSBox; a
target's g++ profile under qemu; --baseline BUILD names another), which
the runs aim at, and the same in words, kernel by kernel; then the
notes; --spread adds the spread of each build's runs.

Beside the times, each build's facts are read from the program: the bytes
of machine code of each kernel (from the symbol table, or a DOS build's
map) and the seconds the compiler took; they are saved with the rest,
drawn in the chart and printed as a table with --facts.

The Linux runs go one at a time, pinned to one CPU with an idle-priority
spinner keeping it busy, the builds taking turns; the DOSBox runs follow,
in parallel on the other CPUs (see runs.py).  Every run is checked with
zandrel_output.check: a build whose kernels print anything else than a
correct build is miscompiled, shown as such in its row and never averaged
in.

Each invocation works in a folder of its own, OUT/STAMP (OUT is
out/compare): the builds in builds/NAME, the raw output of each run in
runs/NAME/RUN.out (and .err), kept (compressed, .gz) only for a run that
failed a check and the first run of each build and layout.  Its whole
result is saved in the store, OUT/results.sqlite (--store URL or
$ZANDREL_STORE: sqlite:///PATH or postgresql://...), whatever happens,
before the table is printed; where the store cannot take it (it cannot be
opened, another writer holds it longer than %d s, it lacks a column), as
OUT/results/STAMP.json instead, said in one line (tools/report --import
takes it in later).  No output file may be the store or one of its files.
A store's password is never printed.

Exit status: 0 every build asked for was built and ran correctly; 1 a build
could not be built, crashed, hung or printed wrong results, or a file or the
table could not be written (the rest is still reported and saved); 2 bad
usage, found before anything is built; 3 the store could not take the
result and it was kept as JSON instead, to be imported (3 outranks 1); 70
a fault of the tool itself (the runs done still saved); 128 + N when ended
by signal N (SIGINT, SIGTERM, SIGHUP), after saving the runs done.

The manual's page: docs/comparing.md.
"""

import concurrent.futures
import glob
import os
import platform
import shlex
import shutil
import sys
import time

from choosing import builds
from reports import chart
from common import cli
from common.cli import UsageError
from choosing import compilers
from machinecode import facts
from storage import history
from machinecode import listings
from running import pinning
from common import procs
from common.words import counted
from common import progress as progress_line
from reports import render
from reports import render_series
from reports import render_several
from reports import table
from reports import report_html
from common import pc8086
from running import runs
from storage import export
from storage import files
from storage import judging
from storage import keep
from storage import loader
from storage import series as version_series
from figures import stats
from storage import store
from storage import store_url
from common import targets
from common import terminal

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = "tools/compare"

# A build is one sample of where the linker put its code: the same machine
# code at other addresses calls and returns up to 10% faster or slower.
# Eight layouts of each Linux build average that out.
DEFAULT_LAYOUTS = 8
DEFAULT_BUILD_TIMEOUT = 600.0
# Bounds of the options: a count or a time beyond them is a slip, not a plan.
MAX_RUNS = 100000
MAX_SECONDS = 86400.0
MAX_REPEAT = 100
# The exit status of an invocation whose result the store could not take:
# it is kept as JSON, to be imported.
KEPT_AS_JSON = 3


progress = cli.progress_writer(TOOL, store_url.scrubbed)


# ---- Command line -------------------------------------------------------

def add_folders(p):
    """The options of where an invocation works: --out, --store, --profiles."""
    p.add_argument("--out", metavar="DIR", default=os.path.join(ROOT, "out", "compare"),
                   help="where builds, raw outputs and saved results go (default out/compare)")
    p.add_argument("--store", metavar="URL",
                   help="the store every invocation is saved in and the host terms are read from: "
                   "sqlite:///PATH or postgresql://... (default $%s, else OUT/%s)"
                   % (store.ENVIRONMENT, store.FILE_NAME))
    p.add_argument("--profiles", metavar="DIR", default=os.path.join(ROOT, "build"),
                   help="the folder of build descriptions (default build/)")


def parse_args(argv):
    store_url.hide_command_line(argv)
    # No abbreviated options: tools/compare installs valgrind when it sees
    # --instructions spelt out.
    p = cli.tool_parser(TOOL, HELP % store.WAIT)
    p.add_argument("builds", nargs="*", metavar="BUILD")
    p.add_argument("--runs", type=cli.bounded(int, 0, MAX_RUNS), metavar="N",
                   help="runs of each build, a fixed count (default: as many as the precision needs, "
                   "within the budget; DOS builds run once)")
    p.add_argument("--precision", type=cli.bounded(float, 0, 100), metavar="PERCENT",
                   default=100 * runs.DEFAULT_PRECISION,
                   help="take Linux runs until each figure's 95%% interval is within +-PERCENT "
                   "(default %(default)g)")
    p.add_argument("--budget", type=cli.bounded(float, 0, MAX_SECONDS), metavar="SECONDS",
                   default=runs.DEFAULT_BUDGET,
                   help="or until the Linux runs have taken this long (default %g s)" % runs.DEFAULT_BUDGET)
    p.add_argument("--stat", choices=sorted(stats.STATISTICS), default=stats.DEFAULT_STAT,
                   help="the statistic of each layout's runs (default %s: contention only adds time)"
                   % stats.DEFAULT_STAT)
    p.add_argument("--history", choices=("on", "off"), default="on",
                   help="whether the results saved earlier on this machine stand as a prior to the "
                   "host terms this invocation measures itself (default on; off: this invocation alone)")
    p.add_argument("--baseline", metavar="BUILD",
                   help="the build its group's ratios are taken against (each build's figures over its "
                   "own, from runs taken in the same rounds, with intervals and verdicts), in place of the "
                   "group's natural baseline (native, else this machine's g++ -O2)")
    p.add_argument("--timeout", type=cli.bounded(float, 0, MAX_SECONDS), metavar="SECONDS",
                   help="time limit of one run (default %g s, %g s on the 8086 PC model, %g s under DOSBox)"
                   % (runs.DEFAULT_TIMEOUT["linux"], runs.DEFAULT_TIMEOUT["pc8086"], runs.DEFAULT_TIMEOUT["dosbox"]))
    p.add_argument("--dos", choices=builds.DOS_RUNNERS, default=builds.DOS_RUNNERS[0],
                   help="what runs the DOS builds: the 8086 PC model (pc8086, the default: %s, "
                   "exact to the clock cycle) or DOSBox (dosbox)" % pc8086.MACHINE)
    p.add_argument("--build-timeout", type=cli.bounded(float, 0, MAX_SECONDS), metavar="SECONDS",
                   default=DEFAULT_BUILD_TIMEOUT,
                   help="time limit of one build (default %g s)" % DEFAULT_BUILD_TIMEOUT)
    p.add_argument("--json", metavar="FILE", help="write every run's figures and the statistics as JSON")
    p.add_argument("--csv", metavar="FILE", help="write the same as CSV")
    p.add_argument("--chart", metavar="FILE", help="draw a chart, PNG or SVG by the extension")
    p.add_argument("--html", metavar="FILE",
                   help="write the report as one self-contained web page (as tools/report --html does)")
    add_folders(p)
    p.add_argument("--cpu", type=int, metavar="N",
                   help="the CPU the Linux runs are pinned to, waiting while another invocation "
                   "holds it (default the last one allowed that no other invocation holds)")
    p.add_argument("--gap", type=cli.bounded(float, 0, 3600, inclusive=True), metavar="SECONDS",
                   default=runs.DEFAULT_GAP,
                   help="least time between two Linux runs of one build; the spinner runs "
                   "%d times as long before the first (default %g s)" % (runs.SPIN_UP, runs.DEFAULT_GAP))
    p.add_argument("--layouts", type=cli.bounded(int, 0, 100), metavar="N",
                   help="link each Linux build in N layouts of its code and stack and spread its "
                   "runs over them (default %d)" % DEFAULT_LAYOUTS)
    p.add_argument("--no-layouts", action="store_true",
                   help="one layout, the program as built (--layouts 1)")
    p.add_argument("--no-spinner", dest="spinner", action="store_false",
                   help="do not keep the pinned CPU busy between runs")
    p.add_argument("--instructions", action="store_true",
                   help="also count each Linux build's instructions per operation under valgrind "
                   "(under qemu for another machine's), and each DOS build's instructions and clock "
                   "cycles per operation on the 8086 PC model")
    add_emulate(p)
    p.add_argument("--compilers", action="store_true",
                   help="list the C++ compilers found and what the default set takes, and stop")
    p.add_argument("--compiler", action="append", default=[], metavar="NAME",
                   help="build with this compiler (a name on PATH, as g++-11, or a path) at the "
                   "levels; repeatable; the profiles are then left out")
    p.add_argument("--versions", action="append", default=[], metavar="BUILD",
                   help="build this command ('clang++ -O2', 'g++ -O2': a family's driver without a version "
                   "and its options) with every installed version of the family, as one series in version "
                   "order with the steps between consecutive versions; repeatable, beside other builds "
                   "(the profiles are then left out)")
    p.add_argument("--levels", metavar="LEVELS",
                   help="the optimisation levels of the compilers' builds, as 0,2,3 or -O1,-Os "
                   "(default %s)" % ",".join(compilers.DEFAULT_LEVELS))
    p.add_argument("--spread", action="store_true",
                   help="also print the spread of each build's runs and layouts and each figure's interval")
    p.add_argument("--facts", action="store_true",
                   help="also print each build's bytes of machine code per kernel and compile seconds")
    p.add_argument("--repeat", type=cli.bounded(int, 0, MAX_REPEAT), default=1, metavar="N",
                   help="take the whole invocation N times in a row, each saved, as a new machine "
                   "needs to measure how far its figures move from one invocation to the next "
                   "(the intervals' host terms); the exit status is the worst of them")
    p.add_argument("--diff", nargs=2, metavar=("OLD", "NEW"),
                   help="compare two saved JSON results instead")
    args, extra = p.parse_known_args(argv)
    if extra:
        hint = quote_hint(argv, args.builds, extra)
        if hint:
            extra = [word for word in extra if word.startswith("-")]
        raise UsageError(cli.unknown_options(p, extra, hint))
    args.precision /= 100
    take_emulate(args.emulate)
    args.store = store.url_of(args.store)
    try:
        files.keep_store(store.files_of(args.store, args.out))
    except store_url.BadURL as e:
        raise UsageError(str(e))
    if args.repeat > 1 and (args.diff or args.compilers):
        raise UsageError("--repeat takes the invocation again, not --diff or --compilers")
    if args.diff and (args.builds or args.compiler or args.levels or args.versions):
        raise UsageError("--diff takes two JSON files and no BUILD, --compiler, --versions or --levels")
    for text in args.versions:
        if compilers.series_problem(text):
            raise UsageError(compilers.series_problem(text))
    if args.diff and (args.json or args.csv or args.chart or args.html):
        raise UsageError("--diff prints its comparison and writes no --json, --csv, --chart or --html")
    if args.no_layouts and args.layouts is not None:
        raise UsageError("--no-layouts and --layouts %d: give one of them" % args.layouts)
    args.layouts = 1 if args.no_layouts else DEFAULT_LAYOUTS if args.layouts is None else args.layouts
    if args.levels is not None:
        try:
            args.levels = compilers.parse_levels(args.levels)
        except ValueError as e:
            raise UsageError("--levels: %s" % e)
        if (args.builds or args.versions) and not args.compiler:
            raise UsageError("--levels sets the levels of the default set or of --compiler, "
                             "not of a BUILD named or of --versions")
    else:
        args.levels = compilers.DEFAULT_LEVELS
    return args


def add_emulate(p):
    """--emulate KIND: run that kind of x86 program under its emulator, as
    on a kernel that refuses them."""
    p.add_argument("--emulate", action="append", default=[], choices=targets.EMULATED_KINDS, metavar="KIND",
                   help="run the i386 builds under qemu-i386, as on a kernel that does not run 32-bit "
                   "programs (where this one does not, they are run so anyway)")


def take_emulate(kinds):
    """The kinds --emulate names and $ZANDREL_EMULATE's, run under their
    emulator from now on; UsageError for a word of the environment's that
    is no kind."""
    problem = targets.environment_problem()
    if problem:
        raise UsageError(problem)
    targets.emulate(kinds)


def emulation_said(say=None):
    """Says once, at the start (through say, default progress), where i386
    programs run under qemu-i386 and why; the line again (for the notes),
    or None."""
    line = targets.emulation_line()
    if line:
        (say or progress)(line)
    return line


def quote_hint(argv, builds, extra):
    """"; quote the build: 'clang++ -O2'" where options the tool does not
    take follow a BUILD on the command line (a compiler's options given as
    arguments of their own), else ""."""
    def compiler_option(word):
        # -O2, -march=native, --target=...; not a mistyped option of the tool's own (--runz)
        return word in extra and word.startswith("-") and (not word.startswith("--") or "=" in word)
    hints, i = [], 0
    while i < len(argv):
        if not argv[i].startswith("-") and (argv[i] in builds or argv[i] in extra) and i + 1 < len(argv) \
                and compiler_option(argv[i + 1]):
            words = [argv[i]]
            while i + 1 < len(argv) and compiler_option(argv[i + 1]):
                words.append(argv[i + 1])
                i += 1
            hints.append(shlex.quote(" ".join(words)))
        i += 1
    return "; quote the build: %s" % " ".join(hints) if hints else ""


def unusable_compilers(chosen):
    """Refuses an ad-hoc build whose compiler cannot be found or run here
    (the compiler's name, as --compiler does), before anything is made; a
    profile's missing toolchain is a note of the comparison instead."""
    for b in chosen:
        if b.kind != "adhoc" or not b.named:
            continue
        compiler = b.settings["compiler"][0]
        found = shutil.which(compiler)
        if found is None:
            raise UsageError("%s: no compiler %s here (%s)" % (
                b.given, compiler, "no such file" if "/" in compiler else "not on PATH"))
        try:
            # A compiler that takes its time answering is not refused; its
            # process group is ended with it.
            procs.run([found, "--version"], COMPILER_CHECK_TIMEOUT)
        except OSError as e:
            raise UsageError("%s: the compiler %s cannot be run: %s" % (b.given, found, e.strerror or e))


# Seconds a compiler may take to answer --version when it is checked.
COMPILER_CHECK_TIMEOUT = 20


def chosen_texts(args):
    """The builds asked for, as builds.choose takes them, the notes that
    go with them and the version series asked for: the BUILDs named, the
    compilers named at the levels and each --versions series' builds; or,
    without any, the host builds of the default set (every compiler found
    at the levels) to follow the profiles.  A series is its name and its
    versions ({"build": the text that names it, "compiler", "version"})
    in version order."""
    if args.builds and not args.compiler and not args.versions:
        return args.builds, [], [], []
    found = compilers.discover()
    series, texts = [], []
    try:
        host = compilers.host_builds(found, args.levels, args.compiler) if args.compiler or not args.versions \
            else []
        for text in args.versions:
            name, members = compilers.version_series(found, text)
            if any(s["name"] == name for s in series):
                continue
            series.append({"name": name, "versions": [{"build": build, "compiler": c.name, "version": c.version}
                                                      for c, build in members]})
            texts += [build for _, build in members]
    except compilers.CompilerError as e:
        raise UsageError(str(e))
    notes = [n for n in [compilers.missing_note(found)] if n]
    for text in dict.fromkeys(args.versions):
        notes += ["--versions %s: %s left out of the series: %s" % (text, c.name, why)
                  for c, why in compilers.series_left_out(found, text)]
    notes += ["--versions %s: only %s is installed here: a series of one version has no steps"
              % (s["name"], s["versions"][0]["compiler"]) for s in series if len(s["versions"]) == 1]
    if args.compiler or args.versions:
        return args.builds + host + texts, [], notes, series
    return [], host, notes, series


def series_of(chosen, series):
    """The series with each version's build text replaced by the name of
    the build chosen for it (the same build given twice is one)."""
    for s in series:
        for v in s["versions"]:
            b = next(b for b in chosen if v["build"] in [b.given] + b.also)
            v["build"] = b.name
    return series


def check_outputs(args):
    """Refuses, before anything is built, output files that cannot be
    written (files.output_problem: no folder, one that cannot be written,
    what may not be written through), that are inputs of this invocation
    (a description it reads, a result saved in --out) or of the tools
    (files.kept_input), or that would overwrite each other; and an
    unusable --out."""
    outputs = [(name, path) for name, path in (("--json", args.json), ("--csv", args.csv),
                                               ("--chart", args.chart), ("--html", args.html)) if path]
    if args.chart and not chart.chart_format(args.chart):
        raise UsageError("--chart %s: the file must end in .png or .svg" % args.chart)
    for name, path in outputs:
        problem = files.output_problem(name, path, "json" if name == "--json" else None)
        if problem:
            raise UsageError(problem)
    # What this invocation reads, never to be overwritten: the descriptions
    # (those named, and the profiles of the default set) and the results
    # saved in --out, which give the host terms.
    inputs = [("the build description", text) for text in args.builds if os.path.isfile(text)]
    inputs += [("the build description", path) for path in builds.profile_paths(args.profiles)]
    inputs += [("the saved result", path)
               for path in glob.glob(os.path.join(glob.escape(os.path.join(args.out, "results")), "*.json"))]
    clash = files.clashes(outputs, inputs)
    if clash:
        raise UsageError(clash)
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as e:
        raise UsageError("--out %s: cannot be made: %s" % (args.out, e.strerror or e))
    if not os.access(args.out, os.W_OK | os.X_OK):
        raise UsageError("--out %s: cannot be written" % args.out)


def check_profiles(args):
    if not os.path.isdir(args.profiles):
        raise UsageError("--profiles %s: no such folder" % args.profiles)


# ---- What an invocation needs --------------------------------------------

# Always: the statistics (numpy, scipy).  For builds: objdump for their
# listings, pyelftools for their code sizes, each profile's own packages
# (with qemu-user for a profile of another machine's cross toolchain),
# DOSBox and ndisasm (nasm) for a DOS build; valgrind for --instructions;
# matplotlib for a chart or page.
STATISTICS_PACKAGES = ["python3-numpy", "python3-scipy"]
BUILD_PACKAGES = ["binutils", "python3-pyelftools"]
DOS_PACKAGES = ["dosbox", "nasm"]
# The 8086 PC model is built from its C++ sources at its first use.
PC_MODEL_PACKAGES = ["g++", "nasm"]
CHART_PACKAGES = ["python3-matplotlib"]
# The progress line on a terminal (plain lines without it).
PROGRESS_PACKAGES = ["python3-rich"]


def needed_packages(argv):
    """The Debian packages an invocation needs, its arguments checked first
    (UsageError), for tools/pipeline/plan.py: (those the tool needs, those the
    toolchains of its builds come from, which it can do without: such a
    build cannot be built here, and says so)."""
    args = parse_args(argv)
    needs = list(STATISTICS_PACKAGES)
    if args.compilers or args.diff:
        return needs, []
    check_profiles(args)
    needs += BUILD_PACKAGES + PROGRESS_PACKAGES
    if store_url.is_postgresql(args.store):
        needs.append("python3-psycopg")
    if args.chart or args.html:
        needs += CHART_PACKAGES
    if args.instructions:
        needs.append("valgrind")
    try:
        if args.builds:
            chosen = [builds.named_build(text, args.profiles) for text in args.builds]
        else:
            chosen = [] if args.compiler or args.versions else [builds.profile_build(path, False)
                                                for path in builds.profile_paths(args.profiles)]
    except builds.DescriptionError as e:
        raise UsageError(str(e))
    unusable_compilers(chosen)
    check_outputs(args)
    toolchains = []
    cross = {p for t in targets.TARGETS for p in t["packages"]}
    if targets.emulation_line():
        cross.update(targets.I386["packages"])
    for b in chosen:
        toolchains += b.settings.get("packages", [])
        if cross.intersection(b.settings.get("packages", [])):
            toolchains.append(targets.QEMU_PACKAGE)
        if b.runs_on in builds.DOS_RUNNERS:
            needs += DOS_PACKAGES if args.dos == "dosbox" else PC_MODEL_PACKAGES
    return list(dict.fromkeys(needs)), list(dict.fromkeys(toolchains))


def open_the_store(args):
    """The store of --store (or $ZANDREL_STORE, else OUT/results.sqlite);
    None, with the reason in args.store_problem, where it cannot be opened:
    the runs are still taken and the result saved as JSON instead."""
    args.store_problem = None
    try:
        if not args.store:
            os.makedirs(args.out, exist_ok=True)
        return store.open_store(args.store, args.out)
    except store.StoreError as e:
        args.store_problem = str(e)
    except OSError as e:
        args.store_problem = "%s: %s" % (args.out, e.strerror or e)
    progress("%s: the host terms are the constants; the result will be kept as JSON" % args.store_problem)
    return None


def ratio_priors(args, saved, built):
    """What moves whole invocations' ratios, as far as the comparable
    results saved here tell (invocations of a length this one may take:
    with a baseline, RATIO_SPAN to the budget, and of the very programs
    built, their digests set): the stopping rule joins it to what the runs
    so far measure, and takes no runs that cannot narrow it."""
    expected = {"host": platform.node(), "cpu": judging.cpu_model(), "stat": args.stat,
                "seconds": None if args.runs else (min(args.budget, runs.RATIO_SPAN), args.budget)}
    return history.ratio_priors(saved, expected, built, args.baseline)


def read_history(db, args):
    """The digests of the results saved earlier on this machine (history.read);
    none, with one line, where the store cannot give them."""
    if db is None or args.history == "off":
        return []
    try:
        return history.read(db, platform.node(), judging.cpu_model(), args.stat)
    except store.StoreError as e:
        progress("%s: the host terms are the constants" % e)
        return []


def invocation_folder(out):
    """Makes this invocation's own folder, OUT/STAMP (with -2, -3, ... after
    a stamp already taken): two invocations at once never share a build or
    a run."""
    base = os.path.join(out, time.strftime("%Y%m%d-%H%M%S"))
    folder, n = base, 2
    while True:
        try:
            os.makedirs(folder)
            return folder
        except FileExistsError:
            folder, n = "%s-%d" % (base, n), n + 1


# ---- Instruction counts -------------------------------------------------

def count_instructions(chosen, args):
    """Counts each built Linux build's instructions per operation, once,
    under valgrind, or under qemu for another machine's program
    (tools/pipeline/machinecode/instructions.py); a build that cannot be counted keeps the
    reason in instructions_error."""
    from machinecode import counts_pc8086, instructions
    # The DOS builds are counted on the model all at once, each on a CPU.
    modelled = [b for b in chosen if b.program and b.runs_on == "pc8086"]
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(modelled)))
    counting = {b.name: pool.submit(counts_pc8086.count, b.program, b.name, runs.DOS_SETTINGS.get(b.name, []),
                                    timeout=runs.time_limit(args, b.runs_on)) for b in modelled}
    pool.shutdown(wait=False)
    for b in chosen:
        if not b.program:
            continue
        if b.runs_on == "pc8086":
            progress("counting the instructions and clock cycles of %s on the 8086 PC model" % b.name)
            try:
                b.instructions = counting[b.name].result()
            except pc8086.RunnerError as e:
                b.instructions_error = str(e)
                progress("%s: no instruction count: %s" % (b.name, e))
            continue
        if b.runs_on not in ("linux", "qemu"):
            b.instructions_error = "no instruction count for a %s build" % b.runs_on
            continue
        progress("counting the instructions of %s under %s"
                 % (b.name, "qemu" if b.runs_on == "qemu" else "valgrind"))
        try:
            b.instructions = instructions.count(b.program, timeout=runs.time_limit(args, b.runs_on))
        except instructions.InstructionsError as e:
            b.instructions_error = str(e)
            progress("%s: no instruction count: %s" % (b.name, e))


# ---- Facts --------------------------------------------------------------

def read_facts(chosen):
    """Reads each built program's facts (code sizes, compile seconds).  A
    program whose sizes cannot be read is no fault of the build: the
    reason is kept in the facts and shown by --facts."""
    for b in chosen:
        if b.program:
            b.facts = facts.read(b.program, os.path.join(b.folder, "build.log"))


# ---- Machine code ---------------------------------------------------------

def read_listings(chosen):
    """Keeps the machine code of each built build's kernels with its result
    (listings.py), so that the result shows it wherever it is read; a build
    whose code cannot be read keeps the reason in listings_error, which the
    page shows in its place (no fault of the build: nothing is said here)."""
    for b in chosen:
        if not b.program:
            continue
        try:
            b.listings = listings.listings(b.program, b.runs_on)
        except listings.ListingError as e:
            b.listings_error = str(e)


# ---- Main ---------------------------------------------------------------

def measure(chosen, args, folder, settings, launcher):
    with progress_line.shown():
        started = time.monotonic()
        builds.build_all(chosen, folder, args.build_timeout, progress, args.layouts)
        read_facts(chosen)
        ready = [b for b in chosen if b.status == "ok"]
        for b in ready:
            b.programs = history.program_digests(b)
        if getattr(args, "natural_baseline", False):
            # The Linux group's baseline as the ratios take it (table.baselines).
            base = table.baselines(ready).get(("linux",))
            args.baseline = base.name if base else None
        if getattr(args, "ratio_priors", None):
            # Only the history of the very programs built counts.
            args.ratio_hosts = args.ratio_priors(ready)
        progress("%d of %s built (%s)" % (len(ready), counted(len(chosen), "build"),
                                          progress_line.fmt_seconds(time.monotonic() - started)))
        runs.run_all(ready, args, settings, launcher, os.path.join(folder, "runs"), progress)
        # After the runs, so that reading the code disturbs none of them.
        progress_line.status(phase="reading the machine code")
        read_listings(chosen)
        if args.instructions:
            progress_line.status(phase="counting instructions")
            count_instructions(chosen, args)


def save_in_store(results, args, db, say=None):
    """Saves the result in the store (db), else, whatever kept the store
    from taking it (it could not be opened, locked, written; a text it
    could not take), as JSON in OUT/results, to be imported later
    (tools/report --import); one line either way.  (where it is: a
    number, a path, or None where it could be saved nowhere; the status
    it gives: 0, KEPT_AS_JSON or 1).  The line goes to say (default progress)."""
    say = say or progress
    try:
        if db is None:
            raise store.StoreError(args.store_problem)
        number = keep.save_result(results, db)
        say("saved the result as invocation %d in %s" % (number, db.name))
        return "invocation %d" % number, 0
    except Exception as e:  # whatever it is, the result is kept
        why = str(e) if isinstance(e, (store.StoreError, OSError)) else "%s: %s" % (type(e).__name__, e)
    folder = os.path.join(args.out, "results")
    try:
        path = keep.save_result_file(results, folder)
    except OSError as e:
        say("could not save the result in the store (%s), nor in %s: %s" % (why, folder, e.strerror or e))
        return None, 1
    say("could not save the result in the store (%s): kept it as %s instead (tools/report --import "
        "takes it in)" % (why, path))
    return path, KEPT_AS_JSON


def save_files(results, args, db):
    """Saves the result (records.Result; save_in_store) and writes the
    files asked for; returns the status of the saving (0, KEPT_AS_JSON, 1)
    and whether every file was written."""
    saved, status = save_in_store(results, args, db)
    saved = saved or "this invocation"
    good = True

    def write_html(results, path):
        report_html.write_page([(saved, render_several.short_date(results), results)], path, baseline=args.baseline)
    for writer, path in ((lambda r, p: export.write("--json", r, p), args.json),
                         (lambda r, p: export.write("--csv", r, p), args.csv),
                         (chart.write_chart, args.chart), (write_html, args.html)):
        if path:
            try:
                writer(results, path)
                progress("wrote %s" % path)
            except Exception as e:  # whatever it is, the other files are still written
                progress("could not write %s: %s" % (path, e))
                good = False
    return status, good


def print_table(text):
    """Prints the table; returns the reason when standard output is gone
    (closed, full, a pipe closed early), else None."""
    try:
        if sys.stdout is None:
            raise OSError("standard output is closed")
        sys.stdout.write(terminal.report(text))
        sys.stdout.flush()
        return None
    except (OSError, ValueError) as e:
        # Nothing more may go there, not even at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
        except OSError:
            pass
        sys.stdout = open(os.devnull, "w")
        return getattr(e, "strerror", None) or str(e)


def compare(args):
    check_profiles(args)
    texts, host, compiler_notes, series = chosen_texts(args)
    try:
        chosen, notes = builds.choose(texts, args.profiles, host)
    except builds.DescriptionError as e:
        raise UsageError(str(e))
    unusable_compilers(chosen)
    builds.run_dos_on(chosen, args.dos)
    check_outputs(args)
    series = series_of(chosen, series)
    # The steps of each series decide when the runs have done, as the
    # ratios to a baseline do.
    args.series_pairs = [(a["build"], b["build"]) for s in series for a, b in zip(s["versions"], s["versions"][1:])]
    notes += compiler_notes
    if args.baseline:
        # Any name of a build will do, those of the same build given twice too.
        named = [b for b in chosen if args.baseline in [b.name, b.label, b.given] + b.also]
        if not named:
            raise UsageError("--baseline %s: not one of the builds (%s)"
                             % (args.baseline, ", ".join(b.name for b in chosen)))
        args.baseline = named[0].name
    try:
        pinning.choose_cpus(args.cpu)
    except ValueError as e:
        raise UsageError(str(e))
    db = open_the_store(args)
    saved = read_history(db, args)
    # Without --baseline (nor a version series, whose steps decide), the
    # ratios the runs aim at are those to this machine's natural baseline
    # (table.natural_baseline), chosen once the builds are built.
    args.natural_baseline = not args.baseline and not args.series_pairs
    if args.baseline or args.series_pairs or args.natural_baseline:
        args.ratio_priors = lambda built: ratio_priors(args, saved, built)
    emulation = emulation_said()
    folder = invocation_folder(args.out)
    progress("working in %s" % folder)
    stopped, failure, settings = None, None, None
    try:
        settings, launcher = pinning.prepare_cpus(args, progress)
        measure(chosen, args, folder, settings, launcher)
    except procs.Interrupted as e:
        stopped = e
    except Exception as e:  # a fault of the tool itself: still save the runs
        failure = "%s: %s" % (type(e).__name__, e)
    finally:
        procs.ignore_signals()
        procs.end_all()
    if settings is None:
        settings = {"runs": args.runs, "stat": args.stat, "pinned_cpu": None, "not_pinned": "not started",
                    "spinner": False, "no_spinner": None}
    for b in chosen:
        if b.status is None:
            # Stopped before its building began.
            b.status, b.reason = "not built", "the tool stopped first"
    settings["history"] = args.history
    if stopped:
        settings["interrupted"] = stopped.name
        progress("stopped by %s: saving and reporting the runs done so far" % stopped.name)
    if failure:
        settings["failure"] = failure
        progress("internal error (%s): saving and reporting the runs done so far" % failure)
    if emulation and any(b.runs_on == "qemu" and targets.emulated(b.target) is targets.I386 for b in chosen):
        notes.append(emulation)
    results = judging.summarise(chosen, settings, notes, saved, args.baseline, args.series_pairs)
    if series:
        results.invocation.series = version_series.steps(results.builds, series, settings["stat"],
                                                         results.invocation.host_terms)
    kept, files_written = save_files(results, args, db)
    if db is not None:
        db.close()
    gone = print_table(render.report(results, show_facts=args.facts, baseline=args.baseline,
                                     sections=render_series.series_lines(results), spread=args.spread))
    if gone:
        progress("the table could not be written to standard output (%s); the result is saved" % gone)
    if stopped:
        return 128 + stopped.signum
    if failure:
        return 70
    if kept:
        return kept
    return 0 if judging.all_good(results) and files_written and not gone else 1


def repeat(argv, count):
    """The invocation without --repeat, count times in a row, each in a
    process of its own; the worst exit status of them (at once that of one
    ended by a signal)."""
    # Every --repeat goes (argparse takes the last of several): one left
    # behind would have each child repeat the invocation in turn.
    argv, given = [], iter(argv)
    for a in given:
        if a == "--repeat":
            next(given, None)
        elif not a.startswith("--repeat="):
            argv.append(a)
    worst = 0
    for n in range(1, count + 1):
        progress("invocation %d of %d" % (n, count))
        child = procs.start([sys.executable, os.path.abspath(__file__)] + argv)
        child.wait()
        procs.forget(child)
        status = child.returncode if child.returncode >= 0 else 128 - child.returncode
        if status >= 128:
            return status
        worst = max(worst, status)
    return worst


def main(argv):
    return handled(lambda: invoked(argv), progress, TOOL)


def handled(body, progress, tool):
    """body's exit status, with a usage error (2), a saved result that
    cannot be read (1), a signal (128 + N) and a fault of the tool itself
    (70) each said in one line, never a traceback."""
    procs.install_handlers()
    try:
        return body()
    except UsageError as e:
        progress("%s (see %s --help)" % (e, tool))
        return 2
    except loader.ReportError as e:
        progress(str(e))
        return 1
    except procs.Interrupted as e:
        procs.end_all()
        progress("stopped by %s" % e.name)
        return 128 + e.signum
    except Exception as e:  # a fault of the tool itself: one line, no traceback
        procs.end_all()
        progress("internal error: %s: %s" % (type(e).__name__, e))
        return 70


def invoked(argv):
    """The invocation of the arguments: a listing, a --diff, a --repeat or a comparison."""
    args = parse_args(argv)
    stats.load()
    if args.compilers:
        gone = print_table(compilers.listing(compilers.discover(), args.levels))
        return 1 if gone else 0
    if args.diff:
        text, refused = render_several.diff(*args.diff)
        for line in refused:
            progress(line)
        gone = print_table(text)
        if gone:
            progress("the comparison could not be written to standard output (%s)" % gone)
            return 1
        return 1 if refused else 0
    if args.repeat > 1:
        return repeat(argv, args.repeat)
    return compare(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
