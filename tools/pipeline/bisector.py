"""tools/bisect: the first of a compiler's builds that changed a kernel,
found by its machine code first and timed only where the code changed.

This module is the command: its command line (parse_args, and HELP, the
help it prints), the series (bisecting/lineup.py), each build read as
tools/explain reads a step (its kernels' code keys, explaining/code.py),
the bisection over the code (bisecting/coderuns.py), the one timed
comparison of the change points, each against the build before it, and
the answer, saved in the store with that comparison.

What it does: docs/bisecting.md."""

# The command's help: its first paragraph the description, the rest the epilog.
HELP = """tools/bisect: the first of a compiler's builds that changed a kernel, found
by its machine code first and timed only where the code changed.

    tools/bisect [options] COMPILER COMPILER...      (oldest first)
    tools/bisect [options] --from-file LIST
    tools/bisect [options] --versions 'clang++ -O2'
    tools/bisect [options] --git DIR --good C1 --bad C2 --build 'SCRIPT {commit} {prefix}'
                 --compiler '{prefix}/bin/g++ -O2'

The series is an ordered list of builds of one compiler: compiler
executables (oldest first) with --options once, a file that lists them (a
path a line), the installed versions of a family in version order (as
tools/compare --versions lays them out), or the commits of a git range from
--good to --bad (along --bad's first parents), each commit's compiler built
once by the user's script into a cache folder of its own, OUT/cache, kept
between invocations (the script is run in DIR as SCRIPT COMMIT PREFIX with
{commit} and {prefix} put in, and installs the compiler under PREFIX, a
temporary folder renamed into place when it succeeds; a commit whose build
fails is skipped and named, as git bisect skips it).

Each build read is built as tools/compare builds it and its kernels' machine
code compared as tools/explain compares it (the addresses aside, a
PC-relative operand by its symbol, benchfn's call tree): the series falls
into runs of identical code, found by bisection over the code alone, about
log2 n builds read for each point where a kernel's code changes.  Then only
those change points are timed, each build against the one before it, in
one comparison, the runs in the same rounds, with tools/compare's intervals
and verdicts: the kernel of --kernel, or every kernel whose code differs
between the two ends.  A change point whose interval came out wider than
the precision with no difference shown is timed again, in a second
comparison of twice the budget.

The answer, for each such kernel: the first build where its figure changed,
with its ratio to the build before (interval, verdict) and the two loops
side by side; the change points whose code changed with no difference shown
listed as such; where the ends' difference is spread over several change
points, each one's share.  Every build read and the timed comparison are
listed; the comparison is saved in the store as an invocation, its notes
holding the answer (tools/report shows it, --html writes its page).

--step judges one step of a git bisect run loop of the user's own: the
series is two builds, the good one and the one to judge (with --git, --good
and --bad, default HEAD).  Exit status 0 no difference (the same code, or
no difference shown), 1 a difference shown, 125 cannot tell (a build
failed, a kernel without a ratio); a usage error exits 128, which ends git
bisect run's loop.

Refused before anything is built (exit status 2, one line): fewer than two
builds, builds of two compiler families (a g++ and a clang++, as their
drivers name themselves), a template without {commit} or {prefix}, a range
whose good is not an ancestor of bad.

Exit status: 0 answered; 1 a build of a change point could not be timed, a
kernel's change points had no ratio, or a file or the store could not be
written (all the same reported); 2 bad usage, found before anything is
built; 128 + N when ended by signal N.

The manual's page: docs/bisecting.md.
"""

import copy
import dataclasses
import math
import os
import shlex
import sys
import time

import compare
import explain
from bisecting import coderuns
from bisecting import lineup
from choosing import builds
from common import cli
from common import procs
from common import progress as progress_line
from common import zandrel_output
from common.cli import UsageError
from common.words import counted
from explaining import code
from figures import stats
from reports import render_several
from reports import report_html
from running import pinning
from running import runs
from storage import history
from storage import judging
from storage import series as version_series
from storage import store_url

ROOT = compare.ROOT
TOOL = "tools/bisect"
DEFAULT_BUDGET = runs.RATIO_SPAN
DEFAULT_OPTIONS = "-O2"
KERNEL_NAMES = explain.KERNEL_NAMES
# git bisect run's statuses: good, bad, cannot tell; and the one that ends its loop.
STEP_GOOD, STEP_BAD, STEP_SKIP, STEP_ABORT = 0, 1, 125, 128
progress = cli.progress_writer(TOOL, store_url.scrubbed)


# ---- Command line -------------------------------------------------------

def parse_args(argv):
    store_url.hide_command_line(argv)
    p = cli.tool_parser(TOOL, HELP)
    p.add_argument("compilers", nargs="*", metavar="COMPILER")
    p.add_argument("--options", metavar="OPTIONS", default=DEFAULT_OPTIONS,
                   help="the options of every compiler of the series, as one argument (default %s)"
                   % DEFAULT_OPTIONS)
    p.add_argument("--from-file", metavar="LIST", help="the compilers of the series, a path a line, oldest first")
    p.add_argument("--versions", metavar="BUILD",
                   help="the installed versions of a family in version order, as 'clang++ -O2'")
    p.add_argument("--git", metavar="DIR", help="a git repository whose commits from --good to --bad are the series")
    p.add_argument("--good", metavar="COMMIT", help="the first commit of the range")
    p.add_argument("--bad", metavar="COMMIT", help="the last commit of the range (with --step, default HEAD)")
    p.add_argument("--build", metavar="TEMPLATE",
                   help="the command that builds a commit's compiler: 'SCRIPT {commit} {prefix}'")
    p.add_argument("--compiler", metavar="TEMPLATE",
                   help="the compiler a build installs and its options: '{prefix}/bin/g++ -O2'")
    p.add_argument("--step", action="store_true",
                   help="judge one step of a git bisect run loop: exit 0 no difference, 1 a difference, "
                   "125 cannot tell")
    p.add_argument("--kernel", metavar="KERNEL",
                   help="the kernel to follow, as benchfn or 'call+ret' (default every kernel whose code "
                   "differs between the ends)")
    explain.add_timing_options(p, "the time of the timed comparison's runs, unless its ratios are known to the "
                               "precision first (default %g s)" % DEFAULT_BUDGET, DEFAULT_BUDGET)
    p.add_argument("--build-timeout", type=cli.bounded(float, 0, compare.MAX_SECONDS), metavar="SECONDS",
                   default=compare.DEFAULT_BUILD_TIMEOUT,
                   help="time limit of one build of the program, and of one compiler's build "
                   "(default %g s)" % compare.DEFAULT_BUILD_TIMEOUT)
    p.add_argument("--html", metavar="FILE", help="write the timed comparison's page, its machine code side by side")
    compare.add_folders(p)
    p.set_defaults(out=os.path.join(ROOT, "out", "bisect"))
    p.add_argument("--cpu", type=int, metavar="N", help="the CPU the runs are pinned to (as tools/compare's)")
    compare.add_emulate(p)
    args = explain.settled(p.parse_args(argv))
    given = [name for name, there in (("COMPILER", args.compilers), ("--from-file", args.from_file),
                                      ("--versions", args.versions), ("--git", args.git)) if there]
    if len(given) != 1:
        raise UsageError("give the series one way: compilers, --from-file, --versions or --git"
                         + (" (given: %s)" % ", ".join(given) if given else ""))
    git_only = [name for name, there in (("--good", args.good), ("--bad", args.bad), ("--build", args.build),
                                         ("--compiler", args.compiler)) if there is not None]
    if args.git is None and git_only:
        raise UsageError("%s: only with --git" % ", ".join(git_only))
    if args.git is not None:
        if args.bad is None and args.step:
            args.bad = "HEAD"
        missing = [name for name, there in (("--good", args.good), ("--bad", args.bad), ("--build", args.build),
                                            ("--compiler", args.compiler)) if there is None]
        if missing:
            raise UsageError("--git needs %s" % ", ".join(missing))
    try:
        args.option_words = shlex.split(args.options)
    except ValueError as e:
        raise UsageError("--options %r: %s" % (args.options, e))
    args.builds = list(args.compilers)
    return args


def series_of(args):
    """The series asked for ([lineup.Entry]); UsageError for one that
    cannot be bisected, before anything is built."""
    try:
        if args.git is not None:
            lineup.check_templates(args.build, args.compiler)
            series = lineup.commits(args.git, args.good, args.bad)
            if args.step:
                series = [series[0], series[-1]]
        else:
            if args.compilers:
                series = lineup.executables(args.compilers, args.option_words)
            elif args.from_file:
                series = lineup.from_file(args.from_file, args.option_words)
            else:
                series = lineup.versions(args.versions)
            lineup.check_series(series)
            lineup.families(series)
        if args.step and len(series) != 2:
            raise lineup.LineupError("--step judges one build against the good one: give two, not %d"
                                     % len(series))
        for e in series:
            if e.text is not None:
                builds.adhoc_build(e.text, False)
    except (lineup.LineupError, builds.DescriptionError) as e:
        raise UsageError(str(e))
    return series


def needed_packages(argv):
    """The Debian packages of this invocation (plan.py), its arguments and
    its series checked first."""
    args = parse_args(argv)
    compare.check_outputs(args)
    series_of(args)
    needs = compare.STATISTICS_PACKAGES + compare.BUILD_PACKAGES + compare.PROGRESS_PACKAGES
    if store_url.is_postgresql(args.store):
        needs = needs + ["python3-psycopg"]
    if args.html:
        needs = needs + compare.CHART_PACKAGES
    return needs, []


def usage_status(argv):
    """The exit status of a usage error (plan.py): git bisect run's status
    that ends its loop under --step, where 2 would mark the commit bad."""
    return STEP_ABORT if "--step" in argv else 2


# ---- Reading the builds --------------------------------------------------

class Reader:
    """Each build of the series built once (a commit's compiler first, by
    its cache) and its kernels' code read."""

    def __init__(self, args, series, folder):
        self.args, self.series, self.folder = args, series, folder
        self.cache = lineup.GitCache(args.out, args.git, args.build, args.compiler, args.build_timeout,
                                     progress) if args.git is not None else None
        self.made = {}          # index -> its records.Build (or None: its compiler could not be built)
        self.reasons = {}       # index -> why it could not be built

    def build_of(self, i):
        entry = self.series[i]
        if self.cache is not None and entry.text is None:
            why = self.cache.ensure(entry)
            if why:
                self.reasons[i] = "its compiler: " + why
                return None
        try:
            b = builds.adhoc_build(entry.text, False)
        except builds.DescriptionError as e:
            # A cache folder whose path the build's words cannot hold.
            self.reasons[i] = str(e)
            return None
        if entry.commit:
            b.name = "%s %s" % (entry.commit[:10], b.name)
        elif self.args.versions is None:
            b.name = entry.text
        builds.assign_folders([b])
        return b

    def prepare(self, indices):
        todo = []
        for i in indices:
            if i not in self.made:
                self.made[i] = self.build_of(i)
                if self.made[i] is not None:
                    todo.append(self.made[i])
        if todo:
            builds.build_all(todo, self.folder, self.args.build_timeout, explain.quiet, self.args.layouts)
            compare.read_listings(todo)
        for i in indices:
            b = self.made[i]
            if b is not None and b.status != "ok" and i not in self.reasons:
                self.reasons[i] = "%s: %s" % (b.status, b.reason)
            elif b is not None and b.status == "ok" and not b.listings:
                self.reasons[i] = "its machine code cannot be read: %s" % (b.listings_error or "no listing")

    def read(self, i):
        """{kernel: code key} of build i, or None where it cannot be built."""
        self.prepare([i])
        if i in self.reasons:
            progress("build %d (%s): skipped: %s" % (i, self.series[i].label, self.reasons[i]))
            return None
        b = self.made[i]
        return {k: code.listing_key(b.listings, k) for k in zandrel_output.KERNELS}


# ---- Timing the change points ------------------------------------------------

def timed(args, pairs, saved, folder, steps):
    """A timed comparison of pairs of builds (a change point's first build
    and the build before it), the runs in the same rounds into folder,
    each pair's ratios judged as a version series' steps (steps: each
    pair's number and its two builds' labels); judging.summarise's
    result."""
    # Each comparison's own records of the builds: the runs of one are not
    # another's.
    chosen = [dataclasses.replace(b, runs=[], raw_kept_layouts=set(), sampling=None, kernels=None)
              for b in {id(b): b for pair in pairs for b in pair}.values()]
    builds.assign_labels(chosen)
    args = copy.copy(args)
    args.baseline = None
    args.series_pairs = [(a.name, b.name) for a, b in pairs]
    for b in chosen:
        b.programs = history.program_digests(b)
    args.ratio_hosts = compare.ratio_priors(args, saved, chosen)
    progress("timed comparison: %s, up to %g s" % (", ".join(b.name for b in chosen), args.budget))
    settings, launcher = pinning.prepare_cpus(args, explain.quiet)
    runs.run_all(chosen, args, settings, launcher, folder, explain.quiet)
    settings["history"] = args.history
    results = judging.summarise(chosen, settings, [], saved, None, args.series_pairs)
    asked = [{"name": "%s: change point %d" % (TOOL, n), "versions": [
        {"build": b.name, "compiler": b.compiler, "version": label} for b, label in zip(pair, labels)]}
        for pair, (n, labels) in zip(pairs, steps)]
    results.invocation.series = version_series.steps(results.builds, asked, settings["stat"],
                                                     results.invocation.host_terms)
    return results


def shown(entry):
    return entry is not None and entry.verdict in (stats.FASTER, stats.SLOWER)


def untold(entry, precision):
    """No verdict for want of time: no difference shown by an interval
    wider than the precision, or runs too short for blocks of time of
    their own (no verdict at all); a longer comparison may tell."""
    if entry is None or entry.ratio is None:
        return False
    return entry.verdict == stats.TOO_FEW_BLOCKS or (
        entry.verdict == stats.SAME and entry.precision is not None and entry.precision > precision)


def step_ratios(args, results, pair, kernels):
    """{kernel: the Ratio of pair's second build over its first} in a timed
    comparison (None for a kernel of a build that did not run)."""
    by_name = {b.name: b for b in results.builds}
    old, new = by_name[pair[0].name], by_name[pair[1].name]
    terms = results.invocation.host_terms
    return {k: judging.judge_pair(old, new, k, True, args.stat, history.term(terms, k, "ratio"))
            if old.runs and new.runs else None for k in kernels}


def timed_steps(args, bis, reader, saved, folder):
    """([the result of each timed comparison], {change point: its
    step_ratios}): every change point timed in one comparison; those with
    a kernel whose interval came out wider than the precision with no
    difference shown timed again in a second, LONGER times the budget."""
    pairs = [(reader.made[p.before], reader.made[p.first]) for p in bis.points]
    results, steps, todo = [], {}, list(range(len(pairs)))
    for n in (1, 2):
        if not todo:
            break
        one = copy.copy(args)
        one.budget = args.budget * (explain.LONGER if n > 1 else 1)
        results.append(timed(one, [pairs[i] for i in todo], saved, os.path.join(folder, "timed-%d" % n),
                             [(i + 1, [reader.series[p].label for p in (bis.points[i].before, bis.points[i].first)])
                              for i in todo]))
        for i in todo:
            steps[i] = step_ratios(args, results[-1], pairs[i], bis.points[i].kernels)
        todo = [i for i in todo if any(untold(steps[i][k], args.precision) for k in bis.points[i].kernels)]
    return results, steps


# ---- The answer ------------------------------------------------------------

def name_of(series, i):
    return "build %d (%s)" % (i, series[i].label)


def describe(args, series):
    if args.git is not None:
        return "commits %s..%s of %s (%s)" % (series[0].commit[:10], series[-1].commit[:10], args.git,
                                              args.compiler)
    if args.versions is not None:
        return "the versions of %s" % args.versions
    return "%s at %s" % ("the compilers of %s" % args.from_file if args.from_file else "the compilers given",
                        args.options)


def read_lines(series, bis, reader):
    """Every build read, in order, with its run of code (or why it was skipped)."""
    lines = ["Builds read: %d of %d%s:" % (len(bis.read), len(series),
                                           ", %d skipped" % len(bis.failed) if bis.failed else "")]
    for i in sorted(bis.read):
        if i in bis.failed:
            lines.append("  %s: skipped: %s" % (name_of(series, i), reader.reasons.get(i, "not built")))
        else:
            run = sum(1 for p in bis.points if p.first <= i) + 1
            lines.append("  %s: code %d" % (name_of(series, i), run))
    return lines


def kernel_lines(series, bis, reader, kernel, steps):
    """The answer for one kernel (steps: {point index: its Ratio}); and
    whether it is told (False where a change point had no ratio)."""
    lines = ["%s (%s):" % (KERNEL_NAMES[kernel], kernel)]
    mine = [(n, p) for n, p in enumerate(bis.points) if kernel in p.kernels]
    told = True
    if not mine:
        lines.append("  the same code at both ends")
        return lines, told
    changed = [(n, p) for n, p in mine if shown(steps.get(n))]
    logs = {n: math.log(steps[n].ratio) for n, _ in mine if steps.get(n) is not None and steps[n].ratio}
    whole = sum(logs.values())
    if changed:
        n, p = changed[0]
        lines.append("  first changed at %s: %s against %s" % (
            name_of(series, p.first), explain.ratio_text(steps[n]), name_of(series, p.before)))
        if p.skipped:
            lines.append("    (builds %s between them could not be built: the change is at one of them or at %d)"
                         % (", ".join(str(i) for i in p.skipped), p.first))
        before, first = reader.made[p.before], reader.made[p.first]
        lines.append(explain.kernel_loops(before.listings.get(kernel), first.listings.get(kernel),
                                              (before.name, first.name)))
    else:
        lines.append("  no change point shows a difference")
    for n, p in mine:
        step = steps.get(n)
        if step is None or step.ratio is None:
            told = False
            said = "code changed, cannot tell: %s" % explain.ratio_text(step)
        elif step.verdict == stats.TOO_FEW_BLOCKS:
            # Runs too short to be judged: neither a difference nor none.
            told = False
            said = "code changed, cannot tell: %s" % explain.ratio_text(step)
        elif shown(step):
            said = "code changed: %s" % explain.ratio_text(step)
            if len(logs) > 1 and whole:
                said += ", %.0f%% of the ends' ratio %.4g (the product of the steps)" % (
                    100 * logs[n] / whole, math.exp(whole))
        else:
            said = "code changed, no difference shown (%s)" % explain.ratio_text(step)
        lines.append("  %s over %s: %s" % (name_of(series, p.first), name_of(series, p.before), said))
    return lines, told


def answer(args, series, bis, reader, results, steps):
    """The answer's lines and whether every kernel is told."""
    lines = ["Bisecting %s: %s" % (describe(args, series), counted(len(series), "build"))]
    names = ", ".join("%s (%s)" % (KERNEL_NAMES[k], k) for k in bis.kernels)
    lines.append("Kernels compared: %s" % (names or "none: the code of every kernel is the same at both ends"))
    lines += read_lines(series, bis, reader)
    lines.append("Change points of the code: %d%s" % (len(bis.points), ":" if bis.points else ""))
    for p in bis.points:
        lines.append("  %s over %s: %s" % (name_of(series, p.first), name_of(series, p.before),
                                           ", ".join(p.kernels)))
    good = True
    said = ["%s, each change point against the build before it" % counted(len(r.builds), "build")
            for r in results[:1]]
    said += ["%s measured again for %g s, intervals wider than the precision or too few blocks" % (
        counted(len(r.builds), "build"), args.budget * explain.LONGER) for r in results[1:]]
    lines.append("Timed comparisons: %d%s" % (len(results), " (%s)" % "; ".join(said) if results else ""))
    for k in bis.kernels:
        more, told = kernel_lines(series, bis, reader, k, {n: s.get(k) for n, s in steps.items()})
        lines += more
        good = good and told
    return lines, good


# ---- Main ---------------------------------------------------------------

def bisect(args):
    compare.check_outputs(args)
    series = series_of(args)
    db, saved = explain.opened(args)
    folder = compare.invocation_folder(args.out)
    progress("working in %s" % folder)
    compare.emulation_said(progress)
    started = time.monotonic()
    reader = Reader(args, series, folder)
    results, steps = [], {}
    try:
        with progress_line.shown():
            try:
                bis = coderuns.bisect(len(series), reader.read, [args.kernel] if args.kernel else None,
                                      reader.prepare)
            except coderuns.SeriesError as e:
                if args.step:
                    progress("cannot tell: %s" % e)
                    return STEP_SKIP
                progress(str(e))
                return 1
            if bis.points:
                results, steps = timed_steps(args, bis, reader, saved, folder)
    finally:
        procs.end_all()
    lines, good = answer(args, series, bis, reader, results, steps)
    if reader.cache is not None:
        lines.append("Compilers built: %d (the others from %s)" % (reader.cache.built, reader.cache.root))
    status = 0 if good else 1
    if args.step:
        status = step_status(bis, steps)
    return finish(args, db, results, lines, status, started)


def step_status(bis, steps):
    """--step: 0 the same code or no difference shown, 1 a difference
    shown in a kernel compared, 125 a kernel without a ratio or without a
    verdict (runs too short for blocks of time: no answer either way)."""
    if not bis.points:
        return STEP_GOOD
    entries = list(steps[0].values())
    if any(shown(e) for e in entries):
        return STEP_BAD
    if any(e is None or e.ratio is None or e.verdict == stats.TOO_FEW_BLOCKS for e in entries):
        return STEP_SKIP
    return STEP_GOOD


def finish(args, db, results, lines, status, started):
    """Saves each timed comparison in the store (the last one's notes
    holding the answer), writes --html of them, prints the answer; the
    exit status (--step's kept as it is)."""
    def worse(status):
        return status if args.step else max(status, 1)
    pages = []
    for n, r in enumerate(results, 1):
        if n == len(results):
            r.invocation.notes = list(r.invocation.notes) + ["%s: %s" % (TOOL, l) for l in lines if "\n" not in l]
        else:
            r.invocation.notes = list(r.invocation.notes) + ["%s: timed comparison %d of %d" % (TOOL, n, len(results))]
        where, saving = compare.save_in_store(r, args, db, progress)
        status = worse(status) if saving else status
        if where is not None:
            pages.append((where, render_several.short_date(r), r))
    if pages:
        lines.append("Saved: %s (tools/report --list lists what the store holds)." % ", ".join(p[0] for p in pages))
        if args.html:
            try:
                report_html.write_page(pages, args.html)
                lines.append("Wrote %s." % args.html)
            except Exception as e:  # the text is still printed
                progress("could not write %s: %s" % (args.html, e))
                status = worse(status)
    if db is not None:
        db.close()
    lines.append("Done in %s." % progress_line.fmt_seconds(time.monotonic() - started))
    gone = compare.print_table("\n".join(lines) + "\n")
    if gone:
        progress("the answer could not be written to standard output (%s)" % gone)
        status = worse(status)
    return status


def main(argv):
    status = compare.handled(lambda: bisect(parse_args(argv)), progress, TOOL)
    if "--step" in argv and status in (2, 70):
        # A usage error or a fault of the tool is no verdict on the commit.
        return STEP_ABORT
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
