"""tools/explain: why one build is faster than another: the option, or the
compiler pass, that makes the difference.

This module is the command: its command line (parse_args, and HELP, the
help it prints), the pair and the difference to explain (fresh, or from a
stored invocation), the candidates (explaining/candidates.py), each step
built, compared by its code (explaining/code.py) or timed as
tools/compare times its builds, the search over them
(explaining/search.py), and the two comparisons that confirm the answer,
saved in the store.

What it does: docs/explaining.md."""

# The command's help: its first paragraph the description, the rest the epilog.
HELP = """tools/explain: why one build is faster than another: the option, or the
compiler pass, that makes the difference.

    tools/explain [options] A B

A and B are builds as tools/compare names them, of one compiler: a profile
or a quoted compiler and its options, as 'g++ -O2' 'g++ -O3'.  The
difference to explain is B's verdict against A in one kernel (--kernel;
default the one whose ratio lies furthest from 1 among those that differ),
from a fresh comparison of the two or from a stored invocation (--from N).

The candidates are what each side really enables: for g++, the options
whose value differs in `-Q --help=optimizers` and `--help=target` at each
side's options (where those carry no difference, the options written on
the command line); for clang, B's passes in the order it runs them, cut
with -mllvm -opt-bisect-limit=N.  The search is delta debugging over the
options from A toward B, a bisection over clang's passes.  Each step is
built first and its kernel's timed loop compared with both ends': a loop
byte for byte one end's (the addresses aside) takes that end's verdict
without timing; new code is timed against both ends in the same rounds,
with tools/compare's intervals and verdicts, and a step not told apart
from either end is measured again for longer, never guessed.

The answer, the smallest set of options (or the pass, by its number and
name) that carries the difference, is confirmed by two timed comparisons:
A with the set reproduces the difference, B without it removes it (for a
pass: B's passes up to it reproduce it, up to the one before do not).
Both are saved in the store as invocations (the second's notes hold the
explanation, every step taken); tools/report shows them, and --html
writes their page with the kernels' machine code side by side.

Two compilers (or two g++ of two versions or targets) share no options to
search: they are refused in one line.

Exit status: 0 explained and confirmed; 1 nothing to explain (no
difference shown, or an end whose programs cannot run here), no set found
or confirmed, or a search stopped (a step that cannot be built, passes
numbered beyond what -opt-bisect-limit takes) (all the same reported,
saved); 2 bad usage or a pair that cannot be explained, found before
anything is run; 128 + N when ended by signal N.

The manual's page: docs/explaining.md.
"""

import copy
import dataclasses
import math
import os
import sys
import time

import compare
from choosing import builds
from common import cli
from common import procs
from common.cli import UsageError
from common import progress as progress_line
from common import records
from explaining import candidates as candidates_module
from explaining import code
from explaining import search
from figures import stats
from reports import render_series
from reports import render_several
from reports import report_html
from running import pinning
from running import runs
from storage import history
from storage import judging
from storage import loader
from common import zandrel_output
from storage import store_url

ROOT = compare.ROOT
TOOL = "tools/explain"
# Each timed comparison runs until its ratios are known to the precision
# or this budget has gone; one not told apart from either end is measured
# again with LONGER times the budget and a precision LONGER times finer.
DEFAULT_BUDGET = runs.RATIO_SPAN
LONGER = 2
SOURCE = os.path.join(ROOT, "src", "bench.cpp")
# The program's other unit, whose passes the limit cuts too.
OTHER_SOURCE = os.path.join(ROOT, "src", "f3.cpp")
KERNEL_NAMES = dict(zip(zandrel_output.KERNELS, zandrel_output.COLUMNS))
progress = cli.progress_writer(TOOL, store_url.scrubbed)


# ---- Command line -------------------------------------------------------

def parse_args(argv):
    store_url.hide_command_line(argv)
    p = cli.tool_parser(TOOL, HELP)
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("--kernel", metavar="KERNEL",
                   help="the kernel whose difference to explain, as benchdbl or 'auto double' "
                   "(default the one that differs most)")
    p.add_argument("--from", dest="invocation", type=cli.bounded(int, 0, 1 << 62), metavar="N",
                   help="the difference as stored invocation N of the store shows it, in place of a "
                   "fresh comparison")
    add_timing_options(p, "the time of each timed comparison's runs, unless its ratios are known to the "
                       "precision first (default %g s; %d times that for one measured again)"
                       % (DEFAULT_BUDGET, LONGER))
    p.add_argument("--html", metavar="FILE",
                   help="write the confirming comparisons' page, their machine code side by side")
    compare.add_folders(p)
    p.add_argument("--cpu", type=int, metavar="N", help="the CPU the runs are pinned to (as tools/compare's)")
    compare.add_emulate(p)
    args = settled(p.parse_args(argv))
    args.build_timeout = compare.DEFAULT_BUILD_TIMEOUT
    args.builds = [args.a, args.b]
    return args


def add_timing_options(p, budget_help, budget=DEFAULT_BUDGET):
    """The options of the timed comparisons, which tools/bisect shares:
    --budget, --precision, --layouts, --no-layouts."""
    p.add_argument("--budget", type=cli.bounded(float, 0, compare.MAX_SECONDS), metavar="SECONDS",
                   default=budget, help=budget_help)
    p.add_argument("--precision", type=cli.bounded(float, 0, 100), metavar="PERCENT",
                   default=100 * runs.DEFAULT_PRECISION,
                   help="take runs until each ratio's 95%% interval is within +-PERCENT (default %(default)g)")
    p.add_argument("--layouts", type=cli.bounded(int, 0, 100), metavar="N",
                   help="link each build in N layouts (default %d)" % compare.DEFAULT_LAYOUTS)
    p.add_argument("--no-layouts", action="store_true", help="one layout, the program as built")


def settled(args):
    """The parsed arguments as the timed comparisons take them (tools/bisect's
    too): the precision as a fraction, the store's URL checked, the layouts,
    --kernel by its name, and what tools/compare's runs read of its
    arguments at its defaults; UsageError for a bad one."""
    args.precision /= 100
    compare.take_emulate(args.emulate)
    args.store = compare.store.url_of(args.store)
    try:
        store_url.parse(args.store)
    except store_url.BadURL as e:
        raise UsageError(str(e))
    if args.no_layouts and args.layouts is not None:
        raise UsageError("--no-layouts and --layouts %d: give one of them" % args.layouts)
    args.layouts = 1 if args.no_layouts else compare.DEFAULT_LAYOUTS if args.layouts is None else args.layouts
    if args.kernel is not None:
        args.kernel = kernel_named(args.kernel)
    args.runs, args.stat, args.gap, args.spinner, args.timeout = None, stats.DEFAULT_STAT, runs.DEFAULT_GAP, True, None
    args.history = "on"
    args.json = args.csv = args.chart = None
    return args


def kernel_named(text):
    for kernel, column in KERNEL_NAMES.items():
        if text in (kernel, column) or " ".join(text.split()) == column:
            return kernel
    close = cli.closest(text, list(KERNEL_NAMES) + list(KERNEL_NAMES.values()))
    if close:
        raise UsageError("--kernel %s: no such kernel%s" % (text, cli.closest_phrase(text, close, "kernels")))
    raise UsageError("--kernel %s: not a kernel (%s)" % (
        text, ", ".join("%s (%s)" % (k, c) for k, c in KERNEL_NAMES.items())))


def needed_packages(argv):
    """As tools/compare's, for the two builds (plan.py)."""
    args = parse_args(argv)
    compare.check_outputs(args)
    pair(args)
    return compare.needed_packages(args.builds + ["--out", args.out, "--profiles", args.profiles]
                                   + (["--store", args.store] if args.store else [])
                                   + ["--emulate=%s" % kind for kind in args.emulate]
                                   + (["--html", args.html] if args.html else []))


# ---- The pair -----------------------------------------------------------

@dataclasses.dataclass
class Side:
    """One end as a search sees it: its compiler and options."""
    build: records.Build
    compiler: str
    options: list


def side_of(b):
    """A build's compiler and options, or UsageError for a build whose
    description has more than a compiler and its flags."""
    extra = [k for k in b.settings if k not in ("toolchain", "compiler", "flags", "packages")]
    if extra or b.settings.get("toolchain", ["gnu"]) != ["gnu"] or len(b.settings["compiler"]) != 1:
        raise UsageError("%s: only a compiler and its flags can be searched (it sets %s)"
                         % (b.name, ", ".join(extra) or "another toolchain"))
    # An ad-hoc build's options as written (its description puts the
    # dialect first), so that each step reads as the user would write it.
    options = builds.command_words(b.given)[1:] if b.kind == "adhoc" else list(b.settings.get("flags", []))
    return Side(b, b.settings["compiler"][0], options)


def pair(args):
    """(A, B, how): the two sides and the search between them ("options"
    or "passes"); UsageError for a pair that cannot be explained."""
    try:
        chosen = [builds.named_build(text, args.profiles) for text in (args.a, args.b)]
    except builds.DescriptionError as e:
        raise UsageError(str(e))
    a, b = (side_of(x) for x in chosen)
    builds.assign_folders(chosen)
    if a.build.identity == b.build.identity:
        raise UsageError("%s and %s are the same build: there is no difference to explain" % (args.a, args.b))
    paths = [builds.resolved(s.compiler) for s in (a, b)]
    for s, path in zip((a, b), paths):
        if path is None:
            raise UsageError("%s: no compiler %s on PATH" % (s.build.name, s.compiler))
    try:
        families = [candidates_module.family(s.compiler) for s in (a, b)]
    except candidates_module.CandidateError as e:
        raise UsageError(str(e))
    if families[0] != families[1] or families[0] is None:
        raise UsageError("%s and %s are two compilers (%s, %s): they share no options to search"
                         % (a.compiler, b.compiler, families[0] or "unknown", families[1] or "unknown"))
    if families[0] == "clang":
        levels = [candidates_module.levels(s.options)[-1:] or ["-O0"] for s in (a, b)]
        return a, b, "passes" if paths[0] != paths[1] or levels[0] != levels[1] else "options"
    if paths[0] != paths[1]:
        raise UsageError("%s and %s are two g++ compilers (%s, %s), of two versions or targets: an option "
                         "is not the same pass in both, and g++ has no pass limit to cut"
                         % (a.compiler, b.compiler, paths[0], paths[1]))
    return a, b, "options"


# ---- Steps: building, the code, timing ----------------------------------

class Explainer:
    """The state of one explanation: the ends, the builds made, the timed
    comparisons taken and every step's outcome."""

    def __init__(self, args, a, b, folder, db, saved):
        self.args, self.a, self.b, self.folder = args, a, b, folder
        self.db, self.saved = db, saved
        self.made = {}              # step text -> its build (the ends' their own)
        for end in (a, b):
            self.made[self.step_text(end.compiler, end.options)] = end.build
        self.by_code = {}           # loop key -> (outcome, what)
        self.outcomes = {}          # step name -> its outcome
        self.confirmations = []     # (result, line) of each confirming comparison
        self.side_by_side = None    # the text of the loops before and after
        self.last = None            # the last timed step's result and ratios over A and B
        self.caveat = None          # what the answer may not be, where its neighbour was not told
        self.timed_count = 0
        self.kernel = None
        self.difference = None      # B's entry over A (judging.judge_pair)
        self.log = []               # the steps, as lines

    # -- building --

    @staticmethod
    def step_text(compiler, options):
        return builds.command_text([compiler] + list(options))

    def step_build(self, compiler, options):
        text = self.step_text(compiler, options)
        if text not in self.made:
            b = builds.adhoc_build(text, False)
            builds.assign_folders([b])
            self.made[text] = b
        return self.made[text]

    def build(self, wanted):
        todo = [b for b in wanted if b.status is None]
        if not todo:
            return
        builds.build_all(todo, self.folder, self.args.build_timeout, quiet, self.args.layouts)
        compare.read_listings(todo)
        for b in todo:
            if b.status != "ok":
                progress("%s: %s: %s" % (b.name, b.status, b.reason))

    def code_key(self, b):
        """What the kernel runs, compared from step to step: its timed loop
        and the functions of its call tree (benchfn's)."""
        return code.listing_key(b.listings, self.kernel)

    # -- timing --

    def fresh(self, b):
        return dataclasses.replace(b, runs=[], raw_kept_layouts=set(), sampling=None, kernels=None)

    def timed(self, others, why, longer=False):
        """A timed comparison of A, B and others in the same rounds, A the
        baseline: its result (judging.summarise's)."""
        self.timed_count += 1
        chosen = [self.fresh(self.a.build), self.fresh(self.b.build)] + [self.fresh(o) for o in others]
        builds.distinct_names(chosen)
        builds.assign_labels(chosen)
        args = copy.copy(self.args)
        args.budget = self.args.budget * (LONGER if longer else 1)
        args.precision = self.args.precision / (LONGER if longer else 1)
        args.baseline = chosen[0].name
        for b in chosen:
            b.programs = history.program_digests(b)
        args.ratio_hosts = compare.ratio_priors(args, self.saved, chosen)
        progress("timed comparison %d (%s): %s, up to %g s" % (
            self.timed_count, why, ", ".join(b.name for b in chosen), args.budget))
        settings, launcher = pinning.prepare_cpus(args, quiet)
        runs.run_all(chosen, args, settings, launcher,
                     os.path.join(self.folder, "timed-%d" % self.timed_count), quiet)
        settings["history"] = args.history
        return judging.summarise(chosen, settings, [], self.saved, args.baseline)

    def ratios(self, results, other):
        """other's entry over A and over B (judging.judge_pair, paired), in a result
        of timed()."""
        by_name = {e.name: e for e in results.builds}
        a, b = results.builds[0], results.builds[1]
        o = by_name[other]
        terms = results.invocation.host_terms
        host = history.term(terms, self.kernel, "ratio")
        return (judging.judge_pair(a, o, self.kernel, True, self.args.stat, host),
                judging.judge_pair(b, o, self.kernel, True, self.args.stat, host))

    def classify(self, over_a, over_b):
        """A timed step's outcome from its verdicts over A and over B (B's
        over A is the difference, wanted): like A or carrying it (like B)
        only where both ends' verdicts say so in the same direction; None
        (measure it longer) where neither end tells it apart, or where the
        two verdicts contradict each other (the ground moved beneath the
        comparison)."""
        wanted = self.difference.verdict
        back = {stats.FASTER: stats.SLOWER, stats.SLOWER: stats.FASTER}.get(wanted)
        va, vb = (stats.SAME if v in stats.NO_DIFFERENCE else v for v in (over_a.verdict, over_b.verdict))
        if va is None or vb is None:
            return search.UNRESOLVED
        outcomes = {
            # Beyond A's figure by the difference, at B's or past it.
            (wanted, stats.SAME): search.CARRIES, (wanted, wanted): search.CARRIES,
            # At A's figure, and short of B's by the difference.
            (stats.SAME, back): search.LIKE_A,
            (wanted, back): search.BETWEEN,
            # Beyond A, away from B: it takes the difference back and more.
            (back, back): search.PAST_A,
        }
        return outcomes.get((va, vb))

    def judge(self, b, what):
        """A step's outcome: from its code where it is an end's (or an
        earlier step's), else timed against both ends."""
        if b.name in self.outcomes:
            return self.outcomes[b.name]
        self.outcomes[b.name] = outcome = self.judged(b, what)
        return outcome

    def judged(self, b, what):
        if b.status != "ok":
            # Every step after it is built alike: the search ends here.
            self.note(what, b, search.UNRESOLVED, "not built: %s" % b.reason)
            raise SearchStopped("The search stopped: its step %s could not be built (%s)." % (b.name, b.reason))
        key = self.code_key(b)
        for end, outcome in ((self.a, search.LIKE_A), (self.b, search.CARRIES)):
            if key == self.code_key(end.build):
                self.note(what, b, outcome, "the code of %s" % end.build.name)
                return outcome
        if key in self.by_code:
            outcome, earlier = self.by_code[key]
            self.note(what, b, outcome, "the code of %s" % earlier)
            return outcome
        outcome, text = self.timed_outcome(b)
        self.by_code[key] = (outcome, b.name)
        self.note(what, b, outcome, text)
        return outcome

    def timed_outcome(self, b, why="new code"):
        """A step timed against both ends (again for longer where it is told
        apart from neither): (its outcome, the line that says so, the
        result of its last timed comparison, its ratios over A and B)."""
        for longer in (False, True):
            results = self.timed([b], why if not longer else why + ", measured longer", longer)
            over_a, over_b = self.ratios(results, b.name)
            outcome = self.classify(over_a, over_b)
            if outcome is not None:
                break
        text = "timed: %s against %s, %s against %s" % (
            ratio_text(over_a), self.a.build.name, ratio_text(over_b), self.b.build.name)
        self.last = results, over_a, over_b, self.ground(results)
        return outcome or search.UNRESOLVED, text

    def ground(self, results):
        """B's entry over A in a result of timed(): the difference explained,
        measured again in the same rounds as the step."""
        terms = results.invocation.host_terms
        return judging.judge_pair(results.builds[0], results.builds[1], self.kernel, True, self.args.stat,
                                  history.term(terms, self.kernel, "ratio"))

    def note(self, what, b, outcome, how):
        self.log.append("%2d. %s: %s (%s)" % (len(self.log) + 1, what, outcome, how))
        progress("step %d: %s: %s (%s)" % (len(self.log), what, outcome, how))


class SearchStopped(Exception):
    """What ends a search before its answer, in one line: a step that
    cannot be built, passes that cannot be cut at."""


def cannot_run(found):
    """A line for each end (of found, A's and B's builds timed or stored)
    whose programs did not run as they should here: what it is, never a
    difference of none."""
    lines = []
    for b in found:
        if b.status == "ok":
            continue
        bad = next((r for r in b.runs if r.status != "ok"), None)
        why = "; ".join(bad.problems[:2]) if bad and bad.problems else b.reason or ""
        lines.append("%s cannot run here: %s%s" % (b.name, b.status, ": " + why if why else ""))
    return lines


def quiet(message):
    """The progress of builds and runs inside a step, where it is no news."""
    if "failed" in message or "cannot" in message or "could not" in message:
        progress(message)


def ratio_text(entry):
    if entry is None:
        return "no ratio (not timed)"
    if entry.ratio is None:
        return "no ratio (%s)" % (entry.why or "n/a")
    interval = ""
    if entry.precision is not None:
        interval = " (+-%.2g%%)" % (100 * entry.precision)
    return "%.4g%s %s" % (entry.ratio, interval, entry.verdict)


# ---- The difference -------------------------------------------------------

def stored_pair(args, db, a, b):
    """The builds of A and B in stored invocation --from N; UsageError
    where it cannot be read or lacks one of them."""
    if db is None:
        raise UsageError("--from %d: no store to read (%s)" % (args.invocation, args.store_problem))
    try:
        stored = db.result(args.invocation)
    except (compare.store.StoreError, loader.ReportError) as e:
        raise UsageError(str(e))
    found = []
    for side in (a, b):
        named = [x for x in stored.builds if side.build.name in (x.name, x.given, x.command)
                 or x.identity == side.build.identity]
        if not named:
            raise UsageError("--from %d: no build %s in it (%s)" % (
                args.invocation, side.build.name, ", ".join(x.name for x in stored.builds)))
        found.append(named[0])
    return found


def the_difference(ex, args):
    """{kernel: B's entry over A} of the kernels whose verdict is a
    difference, from a fresh timed comparison or a stored invocation."""
    if args.invocation is not None:
        found = stored_pair(args, ex.db, ex.a, ex.b)
        source = "invocation %d" % args.invocation
        entries = {k: judging.judge_pair(found[0], found[1], k, True, args.stat) for k in zandrel_output.KERNELS}
    else:
        results = ex.timed([], "the difference to explain")
        entries = {k: judging.judge_pair(results.builds[0], results.builds[1], k, True, args.stat,
                                         history.term(results.invocation.host_terms, k, "ratio"))
                   for k in zandrel_output.KERNELS}
        source = "a fresh comparison"
    unrun = cannot_run(found if args.invocation is not None else results.builds[:2])
    if unrun:
        raise SearchStopped("Nothing to explain from %s: %s." % (source, "; ".join(unrun)))
    # The same code in both (stats.SAME_CODE) has no difference to explain.
    differing = {k: e for k, e in entries.items() if e.verdict in (stats.FASTER, stats.SLOWER)}
    return entries, differing, source


# ---- The searches ---------------------------------------------------------

def option_search(ex, how_note):
    """The options: those g++ reports, else those written; (found, all
    candidates, outcome of each part alone or None, kind)."""
    a, b = ex.a, ex.b
    lists = []
    if candidates_module.family(a.compiler) == "gcc":
        try:
            flags_a = candidates_module.reported(a.compiler, a.options)
            flags_b = candidates_module.reported(b.compiler, b.options)
            both = candidates_module.differing(flags_a, flags_b)
            toward_b, toward_a = [o for o, _ in both], {o: back for o, back in both}
            if toward_b:
                lists.append(("options %s reports differing (-Q --help=optimizers, --help=target)"
                              % a.compiler, toward_b, toward_a))
        except candidates_module.CandidateError as e:
            how_note.append("no reported options: %s" % e)
    written = candidates_module.written(a.options, b.options)
    if written:
        lists.append(("options written on B's command line and not on A's", written, None))
    for kind, cands, toward_a in lists:
        how_note.append("%d, the %s: %s" % (len(cands), kind, " ".join(cands)))
        progress(how_note[-1])

        def step(subset):
            return ex.step_build(a.compiler, a.options + list(subset))

        def judge(subset):
            return ex.judge(step(subset), "%s + %s" % (a.build.name, " ".join(subset))
                            if len(subset) < len(cands) else "%s + all %d" % (a.build.name, len(cands)))

        def prepare(subsets):
            ex.build([step(s) for s in subsets])
        prepare([cands])
        if judge(cands) != search.CARRIES:
            how_note.append("A with all of them does not carry the difference")
            continue
        found, _ = search.ddmin(cands, judge, prepare)
        alone = None
        if len(found) > 1:
            prepare([[c] for c in found])
            alone = search.parts(found, judge)
        return found, cands, alone, toward_a, kind
    return None, None, None, None, None


def pass_search(ex, how_note):
    """clang's passes: the first of B's that carries it; (number, passes).
    SearchStopped where the passes cannot be cut at (numbered beyond what
    the option takes)."""
    b = ex.b
    try:
        listed = candidates_module.passes(b.compiler, b.options, SOURCE)
    except candidates_module.CandidateError as e:
        if "beyond what" in str(e):
            raise SearchStopped(str(e))
        how_note.append(str(e))
        return None, None
    total = listed[-1][0]
    how_note.append("%d, the passes %s runs on src/bench.cpp, cut with -mllvm -opt-bisect-limit=N"
                    % (total, b.build.name))
    progress(how_note[-1])

    def step(n):
        return ex.step_build(b.compiler, b.options + ["-mllvm", "-opt-bisect-limit=%d" % n])

    def judge(n):
        return ex.judge(step(n), "%s up to pass %d" % (b.build.name, n))

    def prepare(numbers):
        ex.build([step(n) for n in numbers])
    # None of B's passes is taken not to carry the difference: the second
    # confirming comparison, of the passes before the one found, times it
    # where the answer is the first pass.
    first, steps = search.bisect(0, total, judge, prepare)
    ex.caveat = None
    if dict(steps).get(first - 1) == search.UNRESOLVED:
        ex.caveat = ("  (the step of the pass before it was told apart from neither end: a step that cannot "
                     "be told counts as not carrying the difference, so that this may be a later pass than "
                     "the one that makes it)")
    return first, listed


# ---- The report ---------------------------------------------------------------

def opened(args):
    """(the store, the digests of the results it holds) once --cpu is
    checked (UsageError): what a timed comparison's host terms read."""
    try:
        pinning.choose_cpus(args.cpu)
    except ValueError as e:
        raise UsageError(str(e))
    db = compare.open_the_store(args)
    return db, compare.read_history(db, args)


def explain(args):
    compare.check_outputs(args)
    a, b, how = pair(args)
    db, saved = opened(args)
    if args.invocation is not None:
        stored_pair(args, db, a, b)
    folder = compare.invocation_folder(args.out)
    progress("working in %s" % folder)
    compare.emulation_said(progress)
    started = time.monotonic()
    ex = Explainer(args, a, b, folder, db, saved)
    ex.kernel = args.kernel or zandrel_output.KERNELS[0]
    lines = []
    status = 1
    try:
        with progress_line.shown():
            ex.build([a.build, b.build])
            for s in (a, b):
                if s.build.status != "ok":
                    raise UsageError("%s cannot be built: %s" % (s.build.name, s.build.reason))
            try:
                entries, differing, source = the_difference(ex, args)
            except SearchStopped as e:
                lines += ["Explaining %s against %s" % (b.build.name, a.build.name), str(e)]
                return finish(ex, lines, started, 1)
            if args.kernel is None and differing:
                ex.kernel = max(differing, key=lambda k: abs(math.log(differing[k].ratio)))
            if args.kernel is None and not differing:
                lines.append("Explaining %s against %s" % (b.build.name, a.build.name))
                lines.append("No difference shown in any kernel, from %s: nothing to explain (%s)." % (
                    source, "; ".join("%s %s" % (KERNEL_NAMES[k], ratio_text(e)) for k, e in entries.items())))
                return finish(ex, lines, started, 1)
            lines.append("Explaining %s against %s, %s (%s)" % (
                b.build.name, a.build.name, KERNEL_NAMES[ex.kernel], ex.kernel))
            lines.append("The difference, from %s: %s" % (source, ratio_text(entries[ex.kernel])))
            others = [k for k in differing if k != ex.kernel]
            if others:
                lines.append("Other kernels that differ: %s (--kernel names one)" % ", ".join(
                    "%s %s" % (KERNEL_NAMES[k], ratio_text(differing[k])) for k in others))
            if ex.kernel not in differing:
                lines.append("No difference shown in %s: nothing to explain." % KERNEL_NAMES[ex.kernel])
                return finish(ex, lines, started, 1)
            ex.difference = entries[ex.kernel]
            try:
                status = (explain_passes if how == "passes" else explain_options)(ex, lines)
            except SearchStopped as e:
                lines += [str(e), "Steps taken:"] + ["  " + s for s in ex.log]
                status = 1
    finally:
        procs.end_all()
    return finish(ex, lines, started, status)


def explain_options(ex, lines):
    a, b = ex.a, ex.b
    how = []
    found, cands, alone, toward_a, kind = option_search(ex, how)
    lines += ["Candidates: " + h for h in how]
    if found is None:
        lines.append("No set of these options carries the difference.")
        lines += ["Steps taken:"] + ["  " + s for s in ex.log]
        return 1
    lines.append("The answer: %s (%d of %d candidates, the %s)" % (" ".join(found), len(found), len(cands), kind))
    if alone:
        lines.append("The difference is spread over %d options that interact: each alone does not carry it:"
                     % len(found))
        lines += ["  %s alone: %s" % (c, outcome) for c, outcome in alone]
    with_set = ex.step_build(a.compiler, a.options + found)
    if toward_a and all(c in toward_a for c in found):
        without = ex.step_build(b.compiler, b.options + [toward_a[c] for c in found])
    else:
        without = ex.step_build(b.compiler, [o for o in b.options if o not in found])
    ex.build([with_set, without])
    lines += ["Steps taken:"] + ["  " + s for s in ex.log]
    return confirm(ex, lines, with_set, without, "A with it reproduces it", "B without it removes it",
                   a.build, with_set, (search.LIKE_A, search.PAST_A))


def explain_passes(ex, lines):
    b = ex.b
    how = []
    first, listed = pass_search(ex, how)
    lines += ["Candidates: " + h for h in how]
    if first is None:
        lines += ["No pass of %s carries the difference." % b.build.name, "Steps taken:"] + ["  " + s for s in ex.log]
        return 1
    number, name, on = next(p for p in listed if p[0] == first)
    lines.append("The answer: pass %d of %d, %s on %s" % (number, listed[-1][0], name, on))
    if ex.caveat:
        lines.append(ex.caveat)
    try:
        other = candidates_module.passes(b.compiler, b.options, OTHER_SOURCE)
    except candidates_module.CandidateError:
        other = []
    if other and first <= other[-1][0]:
        _, name, on = next(p for p in other if p[0] == first)
        lines.append("  (the limit cuts src/f3.cpp's passes too: its pass %d of %d is %s on %s)"
                     % (first, other[-1][0], name, on))
    upto = ex.step_build(b.compiler, b.options + ["-mllvm", "-opt-bisect-limit=%d" % first])
    before = ex.step_build(b.compiler, b.options + ["-mllvm", "-opt-bisect-limit=%d" % (first - 1)])
    ex.build([upto, before])
    lines += ["Steps taken:"] + ["  " + s for s in ex.log]
    return confirm(ex, lines, upto, before, "B's passes up to it reproduce it",
                   "B's passes up to the one before do not", before, upto, (search.LIKE_A, search.BETWEEN, search.PAST_A))


# What a confirming comparison that went otherwise says: (whether it is the
# one that should reproduce the difference, its outcome) -> the line.
NOT_CONFIRMED = {
    (True, search.LIKE_A): "it does not reproduce the difference this time: the search's step that did was "
                           "a chance, or the machine moved",
    (True, search.BETWEEN): "it reproduces a part of the difference only",
    (True, search.PAST_A): "it goes the other way, past A: the difference reversed",
    (True, search.UNRESOLVED): "it was told apart from neither end, even measured longer",
    (False, search.CARRIES): "the rest of B's options (or passes) carry the difference too, without it",
    (False, search.BETWEEN): "the rest of B's options (or passes) carry a part of the difference without it",
    (False, search.UNRESOLVED): "it was told apart from neither end, even measured longer",
}


def confirm(ex, lines, reproducing, removing, says_1, says_2, left, right, removed):
    """The two confirming timed comparisons, each saved; the loops before
    and after side by side."""
    good = True
    saved_as = []
    for build, says, wanted in ((reproducing, says_1, (search.CARRIES,)),
                                (removing, says_2, removed)):
        outcome, _ = ex.timed_outcome(build, "confirming: " + says)
        results, over_a, over_b, ground = ex.last
        # The difference itself, measured again beside the step: where its
        # direction does not hold, the step's verdicts have no ground.
        held = ground.verdict == ex.difference.verdict
        ok = outcome in wanted and held
        good = good and ok
        lines.append("Confirmed%s: %s: %s: %s over %s, %s over %s" % (
            "" if ok else " NOT", says, build.name, ratio_text(over_a), ex.a.build.name,
            ratio_text(over_b), ex.b.build.name))
        saved_as.append((results, lines[-1]))
        if not held:
            lines.append("  the difference itself did not hold in this comparison: %s %s over %s; "
                         "no confirmation stands on it, and none more was tried" % (
                             ex.b.build.name, ratio_text(ground), ex.a.build.name))
            break
        if not ok:
            lines.append("  " + NOT_CONFIRMED[build is reproducing, outcome])
    lines.append("The timed loop of %s:" % KERNEL_NAMES[ex.kernel])
    ex.side_by_side = kernel_loops(*[(b.listings or {}).get(ex.kernel) if b.status == "ok" else None
                                     for b in (left, right)], (left.name, right.name))
    lines.append(ex.side_by_side)
    ex.confirmations = saved_as
    return 0 if good else 1


def kernel_loops(left, right, names):
    """A kernel's timed loop in two builds side by side (left and right:
    the listings' entries of the kernel, {"loop", "calls"}, or None),
    marked line by line as --versions marks them (| changed, < and > only
    on one side, addresses aside); then each function of its call tree
    (benchfn's) that differs: the same loop may call other code."""
    left, right = left or {}, right or {}
    texts = render_series.marked_texts(left.get("loop"), right.get("loop"), names, "(no loop: the work was removed)")
    calls = [left.get("calls") or {}, right.get("calls") or {}]
    for name in sorted(set(calls[0]) | set(calls[1])):
        if code.loop_key(calls[0].get(name)) != code.loop_key(calls[1].get(name)):
            texts += ["The function %s it calls:" % name] + render_series.marked_texts(
                calls[0].get(name), calls[1].get(name), names, "(none: expanded in line)")
    return "\n".join(texts)


def finish(ex, lines, started, status):
    elapsed = time.monotonic() - started
    lines.append("Timed comparisons: %d; %s in all." % (ex.timed_count, progress_line.fmt_seconds(elapsed)))
    pages = []
    for n, (results, line) in enumerate(ex.confirmations, 1):
        results.invocation.notes = list(results.invocation.notes) + ["tools/explain: " + line]
        if n == len(ex.confirmations):
            # The explanation but the loops side by side, which the page
            # shows as the machine code of the builds.
            results.invocation.notes += ["tools/explain: " + l for l in lines if l is not ex.side_by_side]
        where, saving = compare.save_in_store(results, ex.args, ex.db, progress)
        status = max(status, 1 if saving else 0)
        if where is not None:
            pages.append((where, results))
    if pages:
        lines.append("Saved: %s (tools/report --list lists what the store holds)." % ", ".join(n for n, _ in pages))
        if ex.args.html:
            try:
                shown = [(n, render_several.short_date(r), r) for n, r in pages]
                report_html.write_page(shown, ex.args.html, baseline=pages[-1][1].builds[0].name)
                lines.append("Wrote %s." % ex.args.html)
            except Exception as e:  # the text is still printed
                progress("could not write %s: %s" % (ex.args.html, e))
                status = 1
    if ex.db is not None:
        ex.db.close()
    gone = compare.print_table("\n".join(lines) + "\n")
    if gone:
        progress("the explanation could not be written to standard output (%s)" % gone)
        status = 1
    return status


def main(argv):
    def body():
        args = parse_args(argv)
        stats.load()
        return explain(args)
    return compare.handled(body, progress, TOOL)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
