"""The statistics of zandrel's runs: each build's figure per kernel with its
interval, the layouts' own spread, the rule that says when enough runs were
taken, ratios between builds and verdicts on them.  Pure functions over run
records; nothing here runs, prints or reads a file.

A run record is a dictionary as tools/compare saves it:
    index     the round the run was taken in (1-based; runs of several
              builds with the same index were taken close together)
    layout    the index of the layout (link and environment) it ran in, or
              None when the build has one layout only
    started   seconds since the first run of the invocation (optional)
    status    "ok" for a run whose figures count
    figures   {kernel: nanoseconds per operation or None}
    removed   {kernel: whether the figure shows the work was removed}
    wrong     [kernels whose output was wrong] (optional)
Only runs with status "ok" and a figure for the kernel are used.

How the runs are grouped.  Runs of one invocation are not independent: the
host slows the pinned CPU in spells of seconds, and every run in a spell is
slow; and each layout has a speed of its own that no number of runs in it
averages away.  So the runs of a kernel are cut into blocks: the runs of
each layout, in the order they were taken, in SLICES consecutive slices of
time (fewer when a layout has fewer than SLICES * BLOCK_RUNS runs, so that
a block has at least BLOCK_RUNS runs).  Slice k of every layout covers about
the same stretch of the invocation, so the blocks form a table of slices
by layouts.  Each block gives one value, the log of its statistic, and the
uncertainty of the figure comes from the variation of these values between
slices (spells) and between layouts, taken as crossed random effects (a
two-way analysis of variance without replication: the variance of the
grand mean is (MS_slices + MS_layouts - MS_residual) / (slices * layouts),
each component kept at zero or above, with Satterthwaite's degrees of
freedom), never from the runs as if each were independent.

The interval is one that the figure of another invocation should fall in:
the figure times exp(+-t * sqrt(2 * V)), V the variance above on the log
scale, t Student's quantile for LEVEL.  The factor 2 is there because both
invocations vary: a confidence interval for the true value, even a perfect
one, holds another invocation's figure only about 83 times in 100 at the
95% level.  It is never narrower than the step between the two nearest
figures the runs gave (the figures are rounded by the clock's tick).

Statistics (STATISTICS, by name, over an array of figures in the order the
runs were taken): "min", "q05", "q10", "q25" (quantiles, linear
interpolation), "median", and "bmin" (the median of the minima of
consecutive groups of BLOCK_RUNS runs).  DEFAULT_STAT was chosen by
bench/statistics.  The figure of a row is the statistic over all its runs
and layouts pooled; the blocks only give its interval.

Functions (stat is a name in STATISTICS; kernel a name in
zandrel_output.KERNELS):

    usable(runs, kernel) -> [run]
        the runs whose figure of kernel counts, in the order taken.
    summary(runs, kernel, stat=DEFAULT_STAT) -> dict
        figure, low, high (the interval), precision ((high - low) / 2 /
        figure), median, min, max, spread ((max - min) / median), count,
        blocks (slices, layouts), removed, wrong.  Numbers are None where
        there are no figures; low, high and precision are None with fewer
        than two blocks.
    layout_spread(runs, kernel, stat=DEFAULT_STAT) -> dict or None
        figures {layout: the statistic of its runs}, low and high (the
        smallest and largest of them) and spread ((high - low) / the
        pooled figure); None with fewer than two layouts.
    kept_kernels(runs) -> [kernel]
        kernels with figures whose work was not removed: those the
        stopping rule waits for.
    precision_reached(runs, stat=DEFAULT_STAT) -> {kernel: precision or None}
        for the kept kernels.
    sampling_done(runs, target=PRECISION, stat=DEFAULT_STAT) -> bool
        whether every kept kernel has its full SLICES slices of blocks and
        a precision of target or better.
    ratio(runs_a, runs_b, kernel, stat=DEFAULT_STAT) -> dict or None
        build B against baseline A from the runs of the same round (pairs):
        ratio (B's statistic over A's, on the paired runs), low, high,
        precision, pairs, blocks, p (Wilcoxon signed-rank test of the
        blocks' log ratios, over layouts when there are several, else over
        slices) and verdict ("faster", "slower", "no difference shown":
        B faster when the ratio of times is below 1).  None without pairs.
    diff(runs_old, runs_new, kernel, stat=DEFAULT_STAT) -> dict or None
        two builds or invocations whose runs were not taken together: ratio
        (new figure over old), low, high (from both figures' variances),
        precision, p (Mann-Whitney U test of the two sides' block values,
        per layout when both have several, else per slice) and verdict.
        None unless both sides have figures.

A verdict other than "no difference shown" needs both p < ALPHA and an
interval of the ratio that leaves out 1.
"""

import math

import numpy
import scipy.stats

import zandrel_output

KERNELS = zandrel_output.KERNELS
LEVEL = 0.95
ALPHA = 0.05
# Slices of time per layout: a slice of a minute's sampling lasts seconds,
# as long as the host's slow spells, so that neighbouring slices share few.
SLICES = 10
# The fewest runs of one layout in a block.
BLOCK_RUNS = 5
# The precision the stopping rule waits for: half the interval's width
# over the figure.
PRECISION = 0.005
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
DEFAULT_STAT = "q10"


def _order(run):
    return (run["index"], run.get("started") or 0.0)


def usable(runs, kernel):
    return sorted((r for r in runs if r.get("status") == "ok" and r["figures"].get(kernel) is not None),
                  key=_order)


def _layout(run):
    return run.get("layout")


def _by_layout(items, key):
    """Groups items (in the order taken) by key(item), keys in sorted order
    (None first)."""
    groups = {}
    for item in items:
        groups.setdefault(key(item), []).append(item)
    return [groups[k] for k in sorted(groups, key=lambda k: (k is not None, k))], \
        sorted(groups, key=lambda k: (k is not None, k))


def _slices(groups):
    """Cuts every group into the same number of consecutive slices: SLICES,
    fewer where the smallest group has fewer than SLICES * BLOCK_RUNS items,
    at least one.  Returns a list (per group) of lists of slices."""
    k = max(1, min(SLICES, min(len(g) for g in groups) // BLOCK_RUNS))
    return [[list(part) for part in _split(g, k)] for g in groups]


def _split(items, k):
    n = len(items)
    return [items[i * n // k:(i + 1) * n // k] for i in range(k)]


def _variance(y):
    """The variance of the mean of a slices x layouts table of values, with
    its degrees of freedom: crossed random effects of slice and layout.
    None when the table has one cell."""
    y = numpy.asarray(y, dtype=float)
    k, m = y.shape
    if k * m < 2:
        return None
    if k == 1 or m == 1:
        v = y.reshape(-1).var(ddof=1) / (k * m)
        return v, k * m - 1
    grand = y.mean()
    rows, cols = y.mean(axis=1), y.mean(axis=0)
    ms_t = m * ((rows - grand) ** 2).sum() / (k - 1)
    ms_l = k * ((cols - grand) ** 2).sum() / (m - 1)
    df_e = (k - 1) * (m - 1)
    ms_e = ((y - rows[:, None] - cols[None, :] + grand) ** 2).sum() / df_e
    a, b = max(ms_t, ms_e), max(ms_l, ms_e)
    total = a + b - ms_e
    if total <= 0:
        return 0.0, k * m - 1
    df = total ** 2 / (a ** 2 / (k - 1) + b ** 2 / (m - 1) + ms_e ** 2 / df_e)
    return total / (k * m), df


def _half_width(v, df, repeat=True):
    """Half the interval's width on the log scale."""
    t = scipy.stats.t.ppf(1 - (1 - LEVEL) / 2, max(df, 1))
    return t * math.sqrt((2 if repeat else 1) * v)


def _step(values, figure):
    """The smallest step between two distinct figures, relative to figure."""
    distinct = numpy.unique(values)
    if len(distinct) < 2 or figure <= 0:
        return 0.0
    return float(numpy.diff(distinct).min()) / figure


def _interval(figure, h, step):
    h = max(h, math.log1p(step))
    low, high = figure * math.exp(-h), figure * math.exp(h)
    return low, high, (high - low) / 2 / figure


def _blocks(runs, kernel, stat):
    """The slices x layouts table of the log statistic of each block."""
    groups, _ = _by_layout(usable(runs, kernel), _layout)
    if not groups:
        return None
    cut = _slices(groups)
    f = STATISTICS[stat]
    table = [[math.log(max(f(numpy.array([r["figures"][kernel] for r in part])), 1e-300))
              for part in layout] for layout in cut]
    return numpy.array(table).T


def summary(runs, kernel, stat=DEFAULT_STAT):
    good = usable(runs, kernel)
    values = numpy.array([r["figures"][kernel] for r in good])
    out = {"figure": None, "low": None, "high": None, "precision": None, "median": None,
           "min": None, "max": None, "spread": None, "count": len(good), "blocks": None,
           "removed": any(r["removed"].get(kernel) for r in runs if r.get("removed")),
           "wrong": any(kernel in (r.get("wrong") or ()) for r in runs)}
    if not len(values):
        return out
    figure = STATISTICS[stat](values)
    out.update(figure=figure, median=float(numpy.median(values)), min=float(values.min()),
               max=float(values.max()))
    if out["median"] > 0:
        out["spread"] = (out["max"] - out["min"]) / out["median"]
    table = _blocks(runs, kernel, stat)
    out["blocks"] = list(table.shape)
    estimate = _variance(table)
    if estimate is not None and figure > 0:
        out["low"], out["high"], out["precision"] = _interval(
            figure, _half_width(*estimate), _step(values, figure))
    return out


def layout_spread(runs, kernel, stat=DEFAULT_STAT):
    groups, keys = _by_layout(usable(runs, kernel), _layout)
    if len(groups) < 2:
        return None
    f = STATISTICS[stat]
    figures = {k: f(numpy.array([r["figures"][kernel] for r in g])) for k, g in zip(keys, groups)}
    pooled = f(numpy.array([r["figures"][kernel] for g in groups for r in g]))
    low, high = min(figures.values()), max(figures.values())
    return {"figures": figures, "low": low, "high": high,
            "spread": (high - low) / pooled if pooled > 0 else None}


def kept_kernels(runs):
    return [k for k in KERNELS
            if usable(runs, k) and not any(r["removed"].get(k) for r in runs if r.get("removed"))]


def precision_reached(runs, stat=DEFAULT_STAT):
    return {k: summary(runs, k, stat)["precision"] for k in kept_kernels(runs)}


def sampling_done(runs, target=PRECISION, stat=DEFAULT_STAT):
    for k in kept_kernels(runs):
        s = summary(runs, k, stat)
        if s["blocks"][0] < SLICES or s["precision"] is None or s["precision"] > target:
            return False
    return True


def _verdict(ratio, low, high, p):
    if p is None or p >= ALPHA or low <= 1 <= high:
        return SAME
    return FASTER if ratio < 1 else SLOWER


def _p_value(test, *samples):
    """A rank test's p-value, 1 where the samples cannot show anything
    (all equal, or too few)."""
    try:
        p = test(*samples).pvalue
    except ValueError:
        return 1.0
    return 1.0 if math.isnan(p) else float(p)


def ratio(runs_a, runs_b, kernel, stat=DEFAULT_STAT):
    first = {r["index"]: r for r in usable(runs_a, kernel)}
    pairs = [(first[r["index"]], r) for r in usable(runs_b, kernel) if r["index"] in first]
    if not pairs:
        return None
    f = STATISTICS[stat]

    def values(items, side):
        return numpy.array([p[side]["figures"][kernel] for p in items])

    a, b = f(values(pairs, 0)), f(values(pairs, 1))
    if a <= 0 or b <= 0:
        return None
    figure = b / a
    groups, _ = _by_layout(pairs, lambda p: (_layout(p[0]), _layout(p[1])))
    cut = _slices(groups)
    table = numpy.array([[math.log(max(f(values(part, 1)), 1e-300) / max(f(values(part, 0)), 1e-300))
                          for part in layout] for layout in cut]).T
    out = {"ratio": figure, "low": None, "high": None, "precision": None, "pairs": len(pairs),
           "blocks": list(table.shape), "p": None, "verdict": SAME}
    estimate = _variance(table)
    if estimate is None:
        return out
    step = max(_step(values(pairs, 0), a), _step(values(pairs, 1), b))
    out["low"], out["high"], out["precision"] = _interval(figure, _half_width(*estimate), step)
    # The test's units: layouts (each the mean over its slices) when there
    # are several, for the layouts are what a padding changes; else slices.
    units = table.mean(axis=0) if table.shape[1] > 1 else table[:, 0]
    out["p"] = _p_value(scipy.stats.wilcoxon, units)
    out["verdict"] = _verdict(figure, out["low"], out["high"], out["p"])
    return out


def diff(runs_old, runs_new, kernel, stat=DEFAULT_STAT):
    old, new = summary(runs_old, kernel, stat), summary(runs_new, kernel, stat)
    if not old["figure"] or not new["figure"]:
        return None
    figure = new["figure"] / old["figure"]
    out = {"ratio": figure, "low": None, "high": None, "precision": None, "p": None, "verdict": SAME}
    tables = [_blocks(runs_old, kernel, stat), _blocks(runs_new, kernel, stat)]
    estimates = [_variance(t) for t in tables]
    if None in estimates:
        return out
    (v_o, df_o), (v_n, df_n) = estimates
    v = v_o + v_n
    df = v ** 2 / (v_o ** 2 / df_o + v_n ** 2 / df_n) if v > 0 else df_o + df_n
    step = max(_step([r["figures"][kernel] for r in usable(runs_old, kernel)], old["figure"]),
               _step([r["figures"][kernel] for r in usable(runs_new, kernel)], new["figure"]))
    out["low"], out["high"], out["precision"] = _interval(figure, _half_width(v, df, repeat=False), step)
    if all(t.shape[1] > 1 for t in tables):
        units = [t.mean(axis=0) for t in tables]
    else:
        units = [t.reshape(-1) for t in tables]
    out["p"] = _p_value(scipy.stats.mannwhitneyu, units[1], units[0])
    out["verdict"] = _verdict(figure, out["low"], out["high"], out["p"])
    return out
