"""The statistics of zandrel's runs: each build's figure per kernel with its
interval, the layouts' own spread, the rule that says when enough runs were
taken, ratios between builds and verdicts on them.  Pure functions over run
records; nothing here runs, prints or reads a file.

A run record is a dictionary as tools/compare saves it:
    index     the round the run was taken in (1-based; runs of several
              builds with the same index were taken close together)
    layout    the index of the layout (link and environment) it ran in, or
              None when the build has one layout only
    started   seconds since the first run of the invocation (optional; it
              only orders runs of one round)
    status    "ok" for a run whose figures count ("miscompiled": those of
              its kernels that were not wrong)
    figures   {kernel: nanoseconds per operation or None}
    removed   {kernel: whether the figure shows the work was removed}
    wrong     [kernels whose output was wrong] (optional)
Only runs with a figure for the kernel are used.

The figure.  STATISTICS names the statistics of a set of figures: "min",
"q05", "q10", "q25" (quantiles, linear interpolation), "median", and
"bmin" (the median of the minima of consecutive groups of BLOCK_RUNS runs).
The figure of a build is the statistic of each layout's runs, and over
layouts their geometric mean: each layout is one draw of the addresses the
linker might have given the code, and no number of runs in one averages its
own speed away.  With one layout it is simply the statistic of the runs.
DEFAULT_STAT is "min", chosen by bench/statistics: contention only ever
adds time, so the fastest run is the one least disturbed, and of all the
statistics the minimum repeated best across invocations, 1.3 to 1.8% (CV
over 28 invocations of 600 rounds) where the 5% quantile gave 2.2 to 2.6%,
the 10% quantile 2.6 to 3.0% and the median 5.7 to 14%.

Blocks.  Runs of one invocation are not independent: the host slows the
pinned CPU in spells of seconds, and every run in a spell is slow.  So the
runs of each layout, in the order taken, are cut into SLICES consecutive
slices of time (fewer when a layout has fewer than SLICES * BLOCK_RUNS
runs, so that a block keeps at least BLOCK_RUNS runs); slice k of every
layout covers about the same stretch of the invocation.  A block is the
runs of one layout in one slice.  The variance of the figure's logarithm is
taken from two parts, never from the runs as if each were independent:
    time     the slices' values (each the mean over layouts of the log
             statistic of its blocks), their scale taken robustly (1.4826
             times the median absolute deviation, so that the few slices a
             spell fills do not blow it up), squared, over the number of
             slices, with 37% of their degrees of freedom (the efficiency
             of that scale);
    layouts  the variance of the layouts' log figures over the layouts.
Student's t takes the degrees of freedom of the two by Satterthwaite.
The slices' scale divided by their number assumes that runs cannot be
faster than the code (a floor, as on a real machine): for the minimum
under noise that goes both ways it would be too narrow.

HOST.  A busy minute of the host slows every run of an invocation, the
fastest ones too, by up to 5%: nothing within the invocation shows it.  On
the machine bench/statistics was run on, the minimum of 600 rounds repeated
within 0.03 to 0.4% (CV) over the 20 quiet invocations of 28, but within
1.3 to 1.8% over all 28; for the interval to hold another invocation's
figure nine times in ten it needed a further relative standard deviation
of 1.4 to 2.0% per invocation (2.0 to 2.5% after only 120 rounds).  HOST
is that term for a build's figure, and for figures of two invocations
(diff); RATIO_HOST the much smaller one for a ratio of runs taken
together, for a busy minute slows both sides (0.2 to 0.5% were needed).
The terms are known, not estimated: they cost no degrees of freedom.
Callers may pass their own (host=...).

The interval is one that the figure of another invocation should fall in:
    figure * exp(+-t * sqrt(2 * (V + host^2)))
the factor 2 because both invocations vary (a perfect confidence interval
for the true value holds another invocation's figure only about 83 times
in 100 at 95%).  It is never narrower than the step between the two
nearest figures the runs gave: the figures are rounded to the clock's tick.
precision is half its width over the figure; sampling the same without the
host term, which is all that more runs can make smaller: the stopping rule
looks at sampling.

Functions (stat a name in STATISTICS, kernel a name in zandrel_output.KERNELS):

    usable(runs, kernel) -> [run]
        the runs whose figure of kernel counts, in the order taken.
    summary(runs, kernel, stat=DEFAULT_STAT, host=HOST) -> dict
        figure, low, high (the interval), precision, sampling, median, min,
        max, spread ((max - min) / median), count, blocks ([slices,
        layouts]), removed, wrong.  Numbers are None without figures; low,
        high, precision and sampling are None with one block only (one
        layout with too few runs for two slices).
    estimate(runs, kernel, stat=DEFAULT_STAT) -> Estimate or None
    ratio_estimate(runs_a, runs_b, kernel, stat=DEFAULT_STAT) -> Estimate or None
        what summary and ratio are made of: an Estimate has log (the log
        figure), variance (None with one block), step, shape and
        half_width(host, repeat=True) (on the log scale); a ratio's also
        pairs.  bench/statistics uses them to try other host terms.
    pairs(runs_a, runs_b, kernel) -> [(run_a, run_b)]
        the usable runs of the two builds taken in the same round.
    layout_spread(runs, kernel, stat=DEFAULT_STAT) -> dict or None
        figures {layout: the statistic of its runs}, low and high (the
        smallest and largest of them) and spread ((high - low) / the
        build's figure); None with fewer than two layouts.
    kept_kernels(runs) -> [kernel]
        kernels with figures whose work was not removed: those the
        stopping rule waits for.
    precision_reached(runs, stat=DEFAULT_STAT) -> {kernel: sampling or None}
        for the kept kernels.
    sampling_done(runs, target=PRECISION, stat=DEFAULT_STAT) -> bool
        whether every kept kernel has MIN_LAYOUT_RUNS runs in each layout
        and a sampling precision of target or better.
    ratio(runs_a, runs_b, kernel, stat=DEFAULT_STAT, host=RATIO_HOST) -> dict or None
        build B against baseline A from the runs of the same round (pairs):
        ratio (B's figure over A's, each over its own layouts, from the
        paired runs), low, high, precision, sampling, pairs, blocks, p and
        verdict.  The slices of time go over the pairs (BLOCK_RUNS pairs
        at least in each), a slice's value the log ratio of B's and A's
        statistic in it, so that a slow spell falls on both sides; the
        variance adds each side's layout part (two builds' layouts are not
        the same addresses whatever their numbers, and needn't come in the
        same order).  p is the Wilcoxon signed-rank test of the slices'
        log ratios.  None without pairs.
    diff(runs_old, runs_new, kernel, stat=DEFAULT_STAT, host=HOST) -> dict or None
        two builds or invocations whose runs were not taken together: ratio
        (new figure over old), low, high (a 95% interval of the ratio from
        both figures' variances and twice host^2), precision, sampling, p
        (Mann-Whitney U test of the two sides' layout figures, or slices'
        values for a side with one layout) and verdict.  None unless both
        sides have figures.

A verdict is FASTER or SLOWER (B or new against A or old, by the ratio of
times: below 1 is faster) when the rank test gives p < ALPHA and the
interval leaves out 1; else SAME, "no difference shown".  The rank test
speaks for the runs (paired in time, or not), the interval for the layouts
and the host as well: another link of the same code passes the first and
fails the second.  A rank test over too few units cannot reach p < 0.05:
ratio needs six slices (30 pairs), diff four layouts or slices a side.
"""

import math

import numpy
import scipy.stats

import zandrel_output

KERNELS = zandrel_output.KERNELS
LEVEL = 0.95
ALPHA = 0.05
# Slices of time per layout.
SLICES = 10
# The fewest runs of one layout in a block.
BLOCK_RUNS = 5
# The stopping rule's precision: half the interval's width over the figure.
PRECISION = 0.005
# The fewest runs of each layout the stopping rule takes: one block.  More
# are taken only as far as the precision asked for needs them.
MIN_LAYOUT_RUNS = BLOCK_RUNS
# The relative standard deviation of a figure from one invocation to the
# next that its own runs do not show (see above), and of a paired ratio.
HOST = 0.02
RATIO_HOST = 0.006
# A scale from the median absolute deviation is as sure as a standard
# deviation from this fraction of the values (its efficiency for a normal
# sample): it has that fraction of the degrees of freedom.
MAD_EFFICIENCY = 0.37
SAME, FASTER, SLOWER = "no difference shown", "faster", "slower"


def _quantile(q):
    return lambda x: float(numpy.quantile(x, q))


def _block_minima(x):
    groups = [x[i:i + BLOCK_RUNS] for i in range(0, len(x) - BLOCK_RUNS + 1, BLOCK_RUNS)] or [x]
    return float(numpy.median([numpy.min(g) for g in groups]))


STATISTICS = {
    "min": lambda x: float(numpy.min(x)),
    "q05": _quantile(0.05),
    "q10": _quantile(0.10),
    "q25": _quantile(0.25),
    "median": lambda x: float(numpy.median(x)),
    "bmin": _block_minima,
}
DEFAULT_STAT = "min"


def usable(runs, kernel):
    # A miscompiled run's other kernels were measured correctly: only its
    # wrong ones have no figure.  A run that crashed or timed out has none.
    return sorted((r for r in runs if r.get("status") in ("ok", "miscompiled")
                   and r["figures"].get(kernel) is not None and kernel not in (r.get("wrong") or ())),
                  key=lambda r: (r["index"], r.get("started") or 0.0))


def _layout(run):
    return run.get("layout")


def _groups(items, key):
    """Items (in the order taken) grouped by key(item), the keys in sorted
    order (None first): a list of (key, items)."""
    groups = {}
    for item in items:
        groups.setdefault(key(item), []).append(item)
    return sorted(groups.items(), key=lambda kv: (kv[0] is not None, kv[0]))


def _slice_count(n):
    """How many slices n items in the order taken are cut into: SLICES,
    fewer where that would leave fewer than BLOCK_RUNS in one, at least one."""
    return max(1, min(SLICES, n // BLOCK_RUNS))


def _cut(items, k):
    """items cut into k consecutive slices of (nearly) equal length."""
    return [items[i * len(items) // k:(i + 1) * len(items) // k] for i in range(k)]


def _slices(groups):
    """Cuts every group into the same number of consecutive slices (as many
    as the smallest group allows): per group, its list of slices."""
    k = _slice_count(min(len(g) for g in groups))
    return [_cut(g, k) for g in groups]


def _log(figure):
    # A figure of 0 has no logarithm: it counts as the smallest positive one.
    return math.log(max(figure, 1e-300))


def _log_stat(f, values):
    return _log(f(numpy.asarray(values, dtype=float)))


def _step(values, figure):
    """The smallest step between two distinct figures, relative to figure."""
    distinct = numpy.unique(numpy.asarray(values, dtype=float))
    if len(distinct) < 2 or figure <= 0:
        return 0.0
    return float(numpy.diff(distinct).min()) / figure


def _time_part(slices):
    """The variance part of the mean of the slices' values: their scale
    taken robustly, over their number, with the degrees of freedom of that
    scale.  None with one slice."""
    if len(slices) < 2:
        return None
    scale = float(scipy.stats.median_abs_deviation(slices, scale="normal"))
    return scale ** 2 / len(slices), MAD_EFFICIENCY * (len(slices) - 1)


def _layout_part(layouts):
    """The variance part of the mean of the layouts' log figures.  None with
    one layout."""
    if len(layouts) < 2:
        return None
    return float(numpy.var(layouts, ddof=1)) / len(layouts), len(layouts) - 1


class Estimate:
    """A figure's logarithm (log); the variance of its sampling (variance,
    None where no part could be taken) made of parts [(variance, degrees of
    freedom)]; the smallest step of the figures it came from relative to
    the figure (step); the shape of its table of blocks ([slices,
    layouts]); the units of its rank test (units)."""

    def __init__(self, log, parts, step, shape, units):
        self.log, self.step, self.shape = log, step, shape
        self.parts = [p for p in parts if p is not None]
        self.variance = sum(v for v, _ in self.parts) if self.parts else None
        self.units = numpy.asarray(units, dtype=float)

    def half_width(self, host, repeat=True, other=None):
        """Half the interval's width on the log scale with a host term of
        that relative standard deviation (known, so it costs no degrees of
        freedom), and with the parts of another estimate for a ratio of
        two (then step is the larger of the two)."""
        parts = self.parts + (other.parts if other else [])
        variance = sum(v for v, _ in parts) + host ** 2
        sampled = sum(v ** 2 / df for v, df in parts)
        df = variance ** 2 / sampled if sampled > 0 else math.inf
        t = scipy.stats.t.ppf(1 - (1 - LEVEL) / 2, max(df, 1))
        step = max(self.step, other.step) if other else self.step
        return max(t * math.sqrt((2 if repeat else 1) * variance), math.asinh(step))


def _log_figures(f, groups, kernel):
    return numpy.array([_log_stat(f, [r["figures"][kernel] for r in g]) for g in groups])


def estimate(runs, kernel, stat=DEFAULT_STAT):
    groups = [g for _, g in _groups(usable(runs, kernel), _layout)]
    if not groups:
        return None
    f = STATISTICS[stat]
    layouts = _log_figures(f, groups, kernel)
    # blocks: slices x layouts; a slice's value is the mean over layouts.
    blocks = numpy.array([_log_figures(f, cut, kernel) for cut in _slices(groups)]).T
    slices = blocks.mean(axis=1)
    log = float(layouts.mean())
    return Estimate(log, [_time_part(slices), _layout_part(layouts)],
                    _step([r["figures"][kernel] for g in groups for r in g], math.exp(log)),
                    list(blocks.shape), layouts if len(layouts) > 1 else slices)


def pairs(runs_a, runs_b, kernel):
    """[(run of A, run of B)] of the rounds in which both have a figure of
    kernel, in B's order taken."""
    first = {r["index"]: r for r in usable(runs_a, kernel)}
    return [(first[r["index"]], r) for r in usable(runs_b, kernel) if r["index"] in first]


def ratio_estimate(runs_a, runs_b, kernel, stat=DEFAULT_STAT):
    paired = pairs(runs_a, runs_b, kernel)
    if not paired:
        return None
    f = STATISTICS[stat]
    sides = [[p[side] for p in paired] for side in (0, 1)]
    # Each side over its own layouts (the two builds' layouts are not the
    # same code at the same addresses, whatever their numbers).
    layouts = [_log_figures(f, [g for _, g in _groups(side, _layout)], kernel) for side in sides]
    log = float(layouts[1].mean() - layouts[0].mean())
    # The slices of time go over the pairs in the order taken, at least
    # BLOCK_RUNS pairs each; a slice's value is the log ratio of the
    # statistics of its runs of B and of A.  A slice mixes layouts: that
    # only adds to its variation.
    count = max(len(layouts[0]), len(layouts[1]))
    k = _slice_count(len(paired))
    slices = numpy.array([_log_stat(f, [b["figures"][kernel] for _, b in part])
                          - _log_stat(f, [a["figures"][kernel] for a, _ in part]) for part in _cut(paired, k)])
    values = [[r["figures"][kernel] for r in side] for side in sides]
    est = Estimate(log, [_time_part(slices), _layout_part(layouts[0]), _layout_part(layouts[1])],
                   max(_step(v, f(numpy.asarray(v))) for v in values), [k, count], slices)
    est.pairs = len(paired)
    return est


MAX_LOG_HALF_WIDTH = 700.0


def _interval(out, figure, est, host, repeat=True, other=None):
    """Sets low, high, precision and sampling in out."""
    # Figures of removed work (0 beside 1e-09) can make the log variance
    # astronomically wide; past a factor of e^700 exp() itself overflows.
    h = min(est.half_width(host, repeat, other), MAX_LOG_HALF_WIDTH)
    out["low"], out["high"] = figure * math.exp(-h), figure * math.exp(h)
    out["precision"] = math.sinh(h)
    out["sampling"] = math.sinh(min(est.half_width(0.0, repeat, other), MAX_LOG_HALF_WIDTH))


def _removed(runs, kernel):
    return any(r["removed"].get(kernel) for r in runs if r.get("removed"))


def summary(runs, kernel, stat=DEFAULT_STAT, host=HOST):
    values = numpy.array([r["figures"][kernel] for r in usable(runs, kernel)])
    out = {"figure": None, "low": None, "high": None, "precision": None, "sampling": None,
           "median": None, "min": None, "max": None, "spread": None, "count": len(values),
           "blocks": None, "removed": _removed(runs, kernel),
           "wrong": any(kernel in (r.get("wrong") or ()) for r in runs)}
    if not len(values):
        return out
    est = estimate(runs, kernel, stat)
    figure = math.exp(est.log)
    positive = values[values > 0]
    if not len(positive) or figure < positive.min() * (1 - 1e-9):
        # A mean of the runs' figures below the smallest of them has a
        # figure of 0 (removed work, counted as 1e-300 in the logarithms)
        # in it: a geometric mean with a zero in it is zero.
        figure = 0.0
    out.update(figure=figure, median=float(numpy.median(values)), min=float(values.min()),
               max=float(values.max()), blocks=est.shape)
    if out["median"] > 0:
        out["spread"] = (out["max"] - out["min"]) / out["median"]
    if est.variance is not None:
        _interval(out, figure, est, host)
    return out


def layout_spread(runs, kernel, stat=DEFAULT_STAT):
    groups = _groups(usable(runs, kernel), _layout)
    if len(groups) < 2:
        return None
    f = STATISTICS[stat]
    figures = {k: f(numpy.array([r["figures"][kernel] for r in g])) for k, g in groups}
    figure = math.exp(numpy.mean([_log(v) for v in figures.values()]))
    low, high = min(figures.values()), max(figures.values())
    return {"figures": figures, "low": low, "high": high,
            "spread": (high - low) / figure if figure > 0 else None}


def kept_kernels(runs):
    return [k for k in KERNELS if usable(runs, k) and not _removed(runs, k)]


def precision_reached(runs, stat=DEFAULT_STAT):
    return {k: summary(runs, k, stat)["sampling"] for k in kept_kernels(runs)}


def sampling_done(runs, target=PRECISION, stat=DEFAULT_STAT):
    for k in kept_kernels(runs):
        s = summary(runs, k, stat)
        fewest = min(len(g) for _, g in _groups(usable(runs, k), _layout))
        if fewest < MIN_LAYOUT_RUNS or s["sampling"] is None or s["sampling"] > target:
            return False
    return True


def _verdict(out):
    if out["p"] is None or out["p"] >= ALPHA or out["low"] <= 1 <= out["high"]:
        return SAME
    return FASTER if out["ratio"] < 1 else SLOWER


def _p_value(test, *samples):
    """A rank test's p-value, 1 where the samples cannot show anything
    (all alike, or too few)."""
    try:
        p = test(*samples).pvalue
    except ValueError:
        return 1.0
    return 1.0 if math.isnan(p) else float(p)


def ratio(runs_a, runs_b, kernel, stat=DEFAULT_STAT, host=RATIO_HOST):
    est = ratio_estimate(runs_a, runs_b, kernel, stat)
    if est is None:
        return None
    figure = math.exp(est.log)
    out = {"ratio": figure, "low": None, "high": None, "precision": None, "sampling": None,
           "pairs": est.pairs, "blocks": est.shape, "p": None, "verdict": SAME}
    if est.variance is not None:
        _interval(out, figure, est, host)
        out["p"] = _p_value(scipy.stats.wilcoxon, est.units)
        out["verdict"] = _verdict(out)
    return out


def diff(runs_old, runs_new, kernel, stat=DEFAULT_STAT, host=HOST):
    old, new = estimate(runs_old, kernel, stat), estimate(runs_new, kernel, stat)
    if old is None or new is None:
        return None
    figure = math.exp(new.log - old.log)
    out = {"ratio": figure, "low": None, "high": None, "precision": None, "sampling": None,
           "p": None, "verdict": SAME}
    if old.variance is not None and new.variance is not None:
        # A confidence interval of the ratio; each side had a host of its
        # own, so the host term counts twice.
        _interval(out, figure, new, host * math.sqrt(2), repeat=False, other=old)
        out["p"] = _p_value(scipy.stats.mannwhitneyu, new.units, old.units)
        out["verdict"] = _verdict(out)
    return out
