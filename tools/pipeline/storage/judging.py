"""The statistics of a comparison's builds, as a result keeps them: each
kernel's figure and interval from its runs (kernel_stats, a
records.KernelStats, over figures/stats.py) with the invocation's host
terms, the ratio of two builds and its verdict (judge_pair, a
records.Ratio), the baseline's table (a records.Baseline), and the
invocation's records.Result made of its very Build records (summarise).

Why the figures are taken so: docs/honest-figures.md."""

import datetime
import math
import platform

from common import checks
from common import code_keys
from common import records
from common import targets
from common import zandrel_output
from figures import stats
from storage import history
from storage import shape


# Build statuses that only mean "not on this machine": no failure unless the
# user asked for that build by name, and a program built for qemu-user
# whose emulator is missing here none even then: it was built, and the
# reason names the package that runs it.
ABSENT = ("cannot be built here", "cannot be run here")
NOT_RUN_HERE = "cannot be run here"


def kernel_stats(runs, kernel, stat, host=stats.PRIOR, ratio_host=stats.RATIO_PRIOR, clock=None):
    """A build's statistics of one kernel (see stats.summary, host its host
    term): its figure and 95% interval, the median, minimum, maximum and
    spread of its runs, each layout's own figure and how far they lie
    apart, and the host terms it was judged with (host, and ratio_host for
    its ratios to builds of the same invocation; [sd, df], df None where
    known), which every view of it takes again (judge_pair)."""
    out = stats.summary(runs, kernel, stat, host, clock)
    if out["wrong"]:
        out.update(figure=None, low=None, high=None, precision=None, sampling=None)
    apart = stats.layout_spread(runs, kernel, stat) if out["count"] else None
    out["layouts"] = {str(k): v for k, v in apart["figures"].items()} if apart else {}
    out["layout_spread"] = apart["spread"] if apart else None
    out["host"], out["ratio_host"] = history.as_saved(host), history.as_saved(ratio_host)
    return records.KernelStats(**out)


def inside_terms(builds, stat, pairs=(), baseline=None):
    """Per kernel, the host terms the invocation measured itself, pooled
    over its Linux builds (stats.host_part) and over the pairs of them
    whose ratios it judges (stats.ratio_host_part): each against the
    first, the baseline first where there is one; with pairs (a version
    series' steps, [(old name, new name)]) those pairs, and each against
    the baseline only where there is one.  Two versions of one compiler
    move together with the host far more than builds of two compilers do:
    a step's term is measured on steps.  {kernel: {"figure": (variance,
    df) or None, "ratio": ...}}."""
    linux = [b for b in builds if b.runs_on == "linux" and b.runs]
    out = {}
    for k in zandrel_output.KERNELS:
        kept = [b for b in linux if b.kernels[k].count and not b.kernels[k].removed and not b.kernels[k].wrong]
        by_name = {b.name: b for b in kept}
        judged = [(kept[0], b) for b in kept[1:]] if kept and (not pairs or kept[0].name == baseline) else []
        judged += [(by_name[o], by_name[n]) for o, n in pairs if o in by_name and n in by_name]
        out[k] = {"figure": stats.pooled([stats.host_part(b.runs, k, stat) for b in kept]),
                  "ratio": stats.pooled([stats.ratio_host_part(a.runs, b.runs, k, stat) for a, b in judged])}
    return out


def emulated(build):
    """Whether a build's program ran under qemu, for another machine."""
    return build.runs_on == "qemu"


def clock_of(build):
    """Whose time a build's runs measure: this machine's, DOSBox's emulated
    PC's, or one qemu emulator's (qemu-aarch64 for every spelling of its
    target, aarch64-linux-gnu as aarch64-unknown-linux-gnu).  Two builds'
    times compare only when the same clock measured them."""
    if emulated(build):
        t = targets.emulated(build.target)
        return ("qemu", t["qemu"] if t else build.target)
    return (build.runs_on or "linux",)


def judge_pair(old, new, kernel, paired=False, stat=None, host=None):
    """New build's figure of a kernel over old build's: from the runs of one
    invocation taken in the same rounds (paired: stats.ratio, a confidence
    interval of the ratio), or of two invocations (stats.diff).  Two builds
    of one invocation whose kernel runs the same machine code (same_code)
    have the verdict stats.SAME_CODE; two whose runs are too short for
    blocks of time of their own (too_few_blocks) stats.TOO_FEW_BLOCKS.  The
    entry's ratio, low, high, precision, p, verdict and widest (what
    contributes most to the interval, see stats.Estimate.widest); where
    there is no ratio only why: "wrong", "emulated" (not timed by the same
    clock), "removed" or "n/a"."""
    o, n = old.kernels[kernel], new.kernels[kernel]
    if o.wrong or n.wrong:
        return records.Ratio(why="wrong")
    if clock_of(old) != clock_of(new):
        # An emulator's time is not the target's, nor another emulator's.
        return records.Ratio(why="emulated")
    if o.removed or n.removed:
        return records.Ratio(why="removed")
    if not o.figure or n.figure is None:
        return records.Ratio(why="n/a")
    if host is None:
        host = saved_host(old, new, kernel, paired)
    judged = (stats.ratio if paired else stats.diff)(old.runs, new.runs, kernel,
                                                     stat or stats.DEFAULT_STAT, host,
                                                     (clock(old, kernel), clock(new, kernel)))
    if judged is None:
        return records.Ratio(why="n/a")
    if paired and same_code(old, new, kernel):
        # The ratio and its interval stand as measured; what they show
        # beside 1 is the host's and the addresses', not the code's.
        judged["verdict"] = stats.SAME_CODE
    elif paired and not judged.get("exact") and too_few_blocks(old, new, kernel):
        judged["verdict"] = stats.TOO_FEW_BLOCKS
    return records.Ratio(**{key: judged.get(key) for key in ("ratio", "low", "high", "precision", "p", "verdict",
                                                             "widest", "variance")})


def too_few_blocks(old, new, kernel):
    """Whether the runs of two builds of one invocation taken in the Linux
    rounds (targets.in_rounds: Linux builds, and i386 ones under qemu-i386)
    are too short for blocks of time of their own (stats.ratio_blocks):
    then the host's part of their ratio was never measured, and no verdict
    is given.  A clock that is not this machine's (DOSBox's, the 8086
    model's), or runs not taken in rounds (another machine's under qemu),
    has no such part measured in blocks."""
    if not (targets.in_rounds(old) and targets.in_rounds(new)):
        return False
    return stats.too_few_blocks(old.runs, new.runs, kernel)


def same_code(old, new, kernel):
    """Whether two builds' kernel runs the same machine code, as
    tools/explain compares it (common.code_keys.code_key: the timed loop
    and the functions of its call tree, addresses aside); False where
    either has no loop kept."""
    entries = [(b.listings or {}).get(kernel) if isinstance(b.listings, dict) else None for b in (old, new)]
    if not all(isinstance(e, dict) and e.get("loop") for e in entries):
        return False
    return code_keys.listing_key(old.listings, kernel) == code_keys.listing_key(new.listings, kernel)


# The clocks that repeat exactly: an emulated PC's, whose time the host's
# load never reaches.
DETERMINISTIC = ("pc8086", "dosbox")


def clock(build, kernel):
    """A build's clock in kernel's trials as stats takes it: (whether it
    repeats exactly, DETERMINISTIC; its relative resolution, the largest of
    its runs' in clock_steps, None where they did not record it)."""
    steps = build.clock_steps
    step = steps.get(kernel) if isinstance(steps, dict) else None
    return build.runs_on in DETERMINISTIC, float(step) if checks.positive(step) and step < 1 else None


def saved_host(old, new, kernel, paired):
    """The host term a ratio of two builds is judged with, from the terms
    their figures were made with (kernel_stats): for a paired ratio the
    newer build's ratio term; for two invocations' figures (stats.diff,
    which counts the term twice) the mean of the two variances, with
    Satterthwaite's degrees of freedom."""
    fallback = stats.RATIO_PRIOR if paired else stats.PRIOR
    o, n = old.kernels[kernel], new.kernels[kernel]
    if paired:
        return history.as_term(n.ratio_host, fallback)
    (a, da), (b, db) = (stats.host_term(history.as_term(e.host, fallback)) for e in (o, n))
    variance = (a * a + b * b) / 2
    parts = sum(v * v / d for v, d in ((a * a / 2, da), (b * b / 2, db)) if math.isfinite(d))
    if parts <= 0:
        return math.sqrt(variance)
    return math.sqrt(variance), variance ** 2 / parts


def baseline_table(builds, name, stat, terms=None):
    """Each build's ratios to the baseline build named (see judge_pair, paired),
    with the host terms of the ratios (history.host_terms; None: the
    constants): records.Baseline, None when the baseline has no runs."""
    base = next((b for b in builds if b.name == name), None)
    if base is None or not base.runs:
        return None
    return records.Baseline(build=name, ratios={
        b.name: {k: judge_pair(base, b, k, True, stat, history.term(terms, k, "ratio")) for k in zandrel_output.KERNELS}
        for b in builds if b is not base and b.runs})


def build_status(build):
    """A build's status as a result saves it: its own, or else that of its
    first failed run, "not run" where it has none."""
    if build.status != "ok":
        return build.status
    if not build.runs:
        return "not run"
    for r in build.runs:
        if r.status != "ok":
            return r.status
    return "ok"


def summarise(builds, settings, notes=(), saved=(), baseline=None, pairs=()):
    """The result of an invocation (records.Result, of these very builds):
    its builds with their runs in order, their statuses and statistics,
    the host terms from the results saved earlier on this machine (saved:
    their digests, see history.read) and this invocation (the ratios' from
    the pairs it judges: to the baseline, and pairs, a version series'
    steps), and with baseline (a build's name) the table of ratios to it."""
    stat = settings["stat"]
    inv = records.Invocation(
        format=shape.FORMAT, date=datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        host=platform.node(), cpu=cpu_model(), settings=settings, notes=list(notes),
        kernels=list(zandrel_output.KERNELS), columns=list(zandrel_output.COLUMNS), compilers=compilers_used(builds),
        order=records.Result.ORDER)
    result = records.Result(inv, list(builds))
    for b in result.builds:
        b.runs.sort(key=lambda r: r.index)
        b.status = build_status(b)
    # The sampling variances do not depend on the host term: the terms come
    # from them (the invocation's own blocks, the ratios to the baseline and
    # the saved results), then the intervals.  The first table of ratios
    # (with the constants) counts only against saved invocations: without
    # any, the table is made once, with the terms.
    judge_builds(result, stat, baseline if saved else None)
    ordered = sorted(result.builds, key=lambda b: b.name != baseline)
    inside = inside_terms(ordered, stat, pairs, baseline)
    inv.host_terms = history.host_terms(saved, history.digest(result, inside), inside)
    inv.notes += history.changed_programs(saved, result)
    judge_builds(result, stat, baseline, inv.host_terms)
    return result


def judge_builds(result, stat, baseline=None, terms=None):
    """Each build's statistics of each kernel (kernel_stats) and with
    baseline the table of ratios to it, with the host terms (None: none,
    for the sampling variances alone, the ratios' with the constants)."""
    for b in result.builds:
        b.kernels = {k: kernel_stats(b.runs, k, stat, host=0.0, clock=clock(b, k)) if terms is None else
                     kernel_stats(b.runs, k, stat, history.term(terms, k, "figure"), history.term(terms, k, "ratio"),
                                  clock(b, k))
                     for k in zandrel_output.KERNELS}
    if baseline:
        result.invocation.baseline = baseline_table(result.builds, baseline, stat, terms)


def compilers_used(builds):
    """{compiler command: its version line} of the builds built."""
    used = {}
    for b in builds:
        if b.compiler and b.compiler_version:
            used.setdefault(b.compiler, b.compiler_version)
    return used


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or None


def all_good(results):
    return all((b.status == "ok" and not counting_failed(b)) or (b.status in ABSENT and not b.named)
               or (b.status == NOT_RUN_HERE and b.runs_on == "qemu") for b in results.builds)


def counting_failed(build):
    return bool(build.instructions_error) and build.runs_on in ("linux", "qemu")
