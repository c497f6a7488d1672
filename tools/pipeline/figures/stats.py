"""The statistics of zandrel's runs: each build's figure per kernel with its
interval, the layouts' own spread, the stopping rule (when enough runs were
taken), the ratios between builds and their verdicts.  Pure functions over
run records (records.Run); nothing here runs, prints or reads a file.

A figure is the statistic (STATISTICS; DEFAULT_STAT, the minimum) of each
cell's runs (a code layout at one stack position), over each code layout's
stack positions and then over the code layouts their geometric mean.  Its
interval comes from blocks of time (SLICES slices of each cell's runs), the
positions the layouts leave out, the link orders and the host term (HOST,
RATIO_HOST the priors that the saved invocations update, hostterms.py),
never from the runs as if each were independent.  A verdict (FASTER,
SLOWER, SAME) is that of the interval shown beside it; an exact clock
(DOSBox, or EXACT_RUNS runs of one figure) gives an exact figure.

Why the figures are taken so, and how well they repeat: docs/honest-figures.md."""

import math
import warnings

from choosing import layouts as layout_design
from common import lazy
from common import zandrel_output

# Imported at their first use: a command line is checked without them.
numpy = lazy.module("numpy")
scipy = lazy.module("scipy", "scipy.stats")


def load():
    """Imports numpy and scipy now (lazy.load), once a command line is good."""
    lazy.load(numpy, scipy)

KERNELS = zandrel_output.KERNELS
LEVEL = 0.95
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
# next that no block of its runs shows (see above), and of a paired ratio:
# the priors of the invocation part.
HOST = 0.02
RATIO_HOST = 0.002
# Those priors are guesses measured on one machine at one time, never
# known exactly: each stands with PRIOR_DF degrees of freedom, as a
# standard deviation from five invocations would (docs/honest-figures.md).
PRIOR_DF = 4.0
PRIOR = (HOST, PRIOR_DF)
RATIO_PRIOR = (RATIO_HOST, PRIOR_DF)
# A scale from the median absolute deviation is as sure as a standard
# deviation from this fraction of the values (its efficiency for a normal
# sample): it has that fraction of the degrees of freedom.
MAD_EFFICIENCY = 0.37
SAME, FASTER, SLOWER = "no difference shown", "faster", "slower"
# The verdict of two builds of one invocation whose kernel runs the same
# machine code (judging.same_code): no difference to show, whatever the
# runs gave.
SAME_CODE = "the same code"
NO_DIFFERENCE = (SAME, SAME_CODE)
# The verdict of a ratio whose runs are too short for blocks of time of
# their own (ratio_blocks): what the host did in it is not measured, so no
# verdict is given at all.
TOO_FEW_BLOCKS = "too few blocks"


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


def statistic_of(results):
    """The statistic a result's figures were taken with (--stat)."""
    return results.invocation.stat or DEFAULT_STAT


def usable(runs, kernel):
    # A miscompiled run's other kernels were measured correctly: only its
    # wrong ones have no figure.  A run that crashed or timed out has none;
    # nor does a disturbed one (undisturbed).
    return undisturbed(sorted((r for r in runs if r.status in ("ok", "miscompiled")
                               and r.figures.get(kernel) is not None and kernel not in (r.wrong or ())),
                              key=lambda r: (r.index, r.started or 0.0)), kernel)


# A run whose figure is below this fraction of its cell's median (of the
# build's, where the cell has fewer than DISTURBED_PEERS runs) is disturbed:
# on a busy machine a trial's processor time is charged in whole scheduler
# ticks, and a trial charged for none prints a figure a thousand times too
# small (2e-09 beside 900), which the minimum would take as the figure.
# Contention only ever adds time, and a slow spell less than doubles it, so
# no undisturbed run lies that far below the median.
DISTURBED = 0.2
DISTURBED_PEERS = 3


def undisturbed(runs, kernel):
    """The runs (in their order) less the disturbed ones (DISTURBED); the
    runs of a kernel whose work was removed (figures of 0 beside 1e-09) as
    they are."""
    if any(r.removed and r.removed.get(kernel) for r in runs) or len(runs) < 2:
        return runs
    cells = {}
    for r in runs:
        cells.setdefault(_layout(r), []).append(r.figures[kernel])
    whole = float(numpy.median([r.figures[kernel] for r in runs]))
    medians = {k: float(numpy.median(v)) if len(v) >= DISTURBED_PEERS else whole for k, v in cells.items()}
    return [r for r in runs if not r.figures[kernel] < DISTURBED * medians[_layout(r)]]


def disturbed_count(runs, kernel):
    """How many of a build's runs of kernel were left out as disturbed."""
    kept = [r for r in runs if r.status in ("ok", "miscompiled")
            and r.figures.get(kernel) is not None and kernel not in (r.wrong or ())]
    return len(kept) - len(undisturbed(kept, kernel))


def _layout(run):
    """The cell a run was taken in: its code layout, and where the run
    had a stack position of its own (layouts.cells) the pair (layout,
    stack); None for a build of one layout saved without one."""
    return run.layout if run.stack is None else (run.layout, run.stack)


def _code_layout(key):
    """The code layout of a cell (_layout)."""
    return key[0] if isinstance(key, tuple) else key


def _by_code_layout(keys, logs):
    """The cells' log figures averaged over the stack positions of each
    code layout: (the code layouts in order, their mean log figures).  A
    cell is a code layout at one stack position, and the crossing puts
    every code layout at every position, so that each code layout's figure
    is over the same stack positions whatever its addresses."""
    found = {}
    for key, value in zip(keys, logs):
        found.setdefault(_code_layout(key), []).append(value)
    order = sorted(found, key=_sort_key)
    return order, [float(numpy.mean(found[k])) for k in order]


# The fewest runs a cell's minimum is taken from: where some cell (a code
# layout at one stack position) of a build has fewer, the build's figures
# are taken over its code layouts' runs at every position together, and
# where a code layout has fewer still, over all its runs as one.
MIN_CELL_RUNS = 3


def _code_cell(run):
    return _code_layout(_layout(run))


def _whole(run):
    return None


def cell_key(*sides, stat=DEFAULT_STAT):
    """How the runs of one or more builds (sides: their usable runs) are
    grouped into cells for their figures: by code layout and stack
    position (_layout) where every cell of every side holds MIN_CELL_RUNS
    runs, else by code layout where those do, else all runs together.  A
    ratio groups both sides alike.  The median of a cell means something
    from one run: it takes the cells as they are."""
    if stat == "median":
        return _layout
    for key in (_layout, _code_cell):
        if all(min(len(g) for _, g in _groups(side, key)) >= MIN_CELL_RUNS for side in sides if side) \
                and (key is not _layout or all(_crossed(side) for side in sides if side)):
            return key
    return _whole


def _crossed(runs):
    """Whether every code layout of these runs has runs at the same stack
    positions (a cell of none left out: its code layout's figure would be
    over other positions than the others')."""
    positions = {}
    for r in runs:
        positions.setdefault(r.layout, set()).add(r.stack)
    return len({frozenset(p) for p in positions.values()}) <= 1


CELL_LEVELS = {_layout: "cells", _code_cell: "code layouts", _whole: "all runs"}


def cells_held(runs, kernel, stat=DEFAULT_STAT):
    """(the fewest and the most runs a cell held, the cells, how they are
    grouped: CELL_LEVELS) of a build's figure of kernel, its cells as
    cell_key groups them; None without runs."""
    kept = usable(runs, kernel)
    if not kept:
        return None
    key = cell_key(kept, stat=stat)
    sizes = [len(g) for _, g in _groups(kept, key)]
    return min(sizes), max(sizes), len(sizes), CELL_LEVELS[key]


def _groups(items, key):
    """Items (in the order taken) grouped by key(item), the keys in sorted
    order (None first): a list of (key, items)."""
    groups = {}
    for item in items:
        groups.setdefault(key(item), []).append(item)
    return sorted(groups.items(), key=lambda kv: _sort_key(kv[0]))


def _sort_key(key):
    """A key of _groups (a number, None, or a tuple of them: a cell) as
    one that sorts with any other: None first."""
    parts = key if isinstance(key, tuple) else (key,)
    return tuple((p is not None, 0 if p is None else p) for p in parts)


def _slice_count(n):
    """How many slices n items in the order taken are cut into: SLICES,
    fewer where that would leave fewer than BLOCK_RUNS in one, at least one."""
    return max(1, min(SLICES, n // BLOCK_RUNS))


def _cut(items, k):
    """items cut into k consecutive slices of (nearly) equal length."""
    return [items[i * len(items) // k:(i + 1) * len(items) // k] for i in range(k)]


def _log(figure):
    # A figure of 0 has no logarithm: it counts as the smallest positive one.
    return math.log(max(figure, 1e-300))


def _log_stat(f, values):
    return _log(f(numpy.asarray(values, dtype=float)))


def _step(groups, figure):
    """The smallest step between two distinct figures of one group (the
    runs of a layout: two layouts' figures differ by more than the clock's
    tick), relative to figure."""
    steps = [numpy.diff(numpy.unique(numpy.asarray(g, dtype=float))) for g in groups]
    steps = [float(d.min()) for d in steps if len(d)]
    if not steps or figure <= 0:
        return 0.0
    return min(steps) / figure


# How the variance of a statistic of k slices' runs together falls with k:
# as 1 / k for a quantile (a mean of the slices' would do as well), faster
# for the minimum of runs that are never faster than the code (the minimum
# of k times the runs lies up to k times closer to the floor, 1 / k^2).
# On simulated floors with slow spells (tests/test_stats.py) 1 / k made
# the minimum's interval four times as wide as another invocation needs,
# 1 / k^2 held it only 90 to 95 times in 100; 1 / k^1.75 held it 93 to
# 99 times at about twice the width needed.
TIME_POWER = {"min": 1.75}


def _time_part(slices, stat=DEFAULT_STAT):
    """The variance part of the statistic of all slices' runs: the scale of
    the slices' values taken robustly, over their number (squared for the
    minimum: TIME_POWER), with the degrees of freedom of that scale.  None
    with one slice."""
    if len(slices) < 2:
        return None
    scale = float(scipy.stats.median_abs_deviation(slices, scale="normal"))
    return ("runs", scale ** 2 / len(slices) ** TIME_POWER.get(stat, 1),
            MAD_EFFICIENCY * (len(slices) - 1))


def _over_layouts(keys, logs):
    """The log figure over the layouts (keys: their cells, _layout, None
    for a build of one layout; logs: each one's log figure) and the
    variance parts of what it does not cover [(variance, degrees of
    freedom)].  The cells of a code layout are averaged over its stack
    positions first (_by_code_layout): the crossing makes the stack
    positions a census, as the code positions of eight layouts are.

    The layouts are not drawn at random: each group of eight puts the code
    at every multiple of 16 bytes modulo 128 once (layouts.position).  So
    the layouts of one link order are averaged by position (the mean over
    the positions it has, each position's layouts averaged first), and the
    positions it lacks are the only part of the figure left to chance: a
    finite population's (1 - n / POSITIONS) * s^2 / n, nothing at all for a
    full census.  s^2 is the positions' variance, pooled over the orders
    that have two or more.  The link order, where both were taken, is a
    factor of two levels: the figure is the mean of the two orders', and
    their difference a random effect (variance d^2 / 4, one degree of
    freedom), for the functions' order is not the only one their code
    could be linked in."""
    keys, logs = _by_code_layout(keys, logs)
    if len(keys) < 2 or None in keys:
        return float(numpy.mean(logs)), []
    by_order = {}
    for key, value in zip(keys, logs):
        order, place = layout_design.position(key)
        by_order.setdefault(order, {}).setdefault(place, []).append(value)
    orders = [numpy.array([numpy.mean(v) for _, v in sorted(places.items())])
              for _, places in sorted(by_order.items())]
    means = numpy.array([o.mean() for o in orders])
    spread = [o for o in orders if len(o) > 1]
    parts = []
    short = [len(o) for o in orders if len(o) < layout_design.POSITIONS]
    if short and spread:
        df = sum(len(o) - 1 for o in spread)
        pooled = sum(float(numpy.var(o, ddof=1)) * (len(o) - 1) for o in spread) / df
        variance = sum((1 - n / layout_design.POSITIONS) * pooled / n for n in short) / len(orders) ** 2
        parts.append(("positions", variance, df))
    if len(orders) == 2:
        parts.append(("link order", float(means[1] - means[0]) ** 2 / 4, 1))
    return float(means.mean()), parts


def _satterthwaite(parts):
    """(variance, degrees of freedom) of the sum of variance parts
    [(variance, degrees of freedom)]: the degrees of freedom by
    Satterthwaite, a part known exactly (an infinite one) costing none."""
    variance = sum(v for v, _ in parts)
    sampled = sum(v * v / d for v, d in parts if math.isfinite(d) and d > 0)
    return variance, (variance * variance / sampled if sampled > 0 else math.inf)


def _t_width(parts):
    """Student's t times the standard deviation of the sum of variance
    parts [(variance, degrees of freedom)], the degrees of freedom by
    Satterthwaite (an infinite one costs none); 0 for no parts."""
    variance, df = _satterthwaite(parts)
    if variance <= 0:
        return 0.0
    return float(scipy.stats.t.ppf(1 - (1 - LEVEL) / 2, max(df, 1))) * math.sqrt(variance)


class Estimate:
    """A figure's logarithm (log); the variance of its sampling (variance,
    None where no part could be taken) made of named parts [(what,
    variance, degrees of freedom)], "runs" (the slices of time),
    "positions" and "link order" (the layouts, see _over_layouts); the
    smallest step of the figures it came from relative to the figure
    (step); the shape of its table of blocks ([slices, layouts]); the units
    of its rank test (units)."""

    def __init__(self, log, parts, step, shape, units):
        self.log, self.step, self.shape = log, step, shape
        self.parts = [p for p in parts if p is not None]
        self.variance = sum(v for _, v, _ in self.parts) if self.parts else None
        self.units = numpy.asarray(units, dtype=float)

    def half_width(self, host, repeat=True, other=None, host_df=math.inf):
        """Half the interval's width on the log scale with a host term of
        that relative standard deviation (estimated with host_df degrees of
        freedom; a known one costs none), and with the parts of another
        estimate for a ratio of two (then step is the larger of the two)."""
        parts = self.parts + (other.parts if other else [])
        runs = [(v, df) for _, v, df in parts]
        host_part = [(host ** 2, host_df if host_df > 0 else math.inf)] if host > 0 else []
        # The whole interval is never narrower than either part's own: the
        # degrees of freedom Satterthwaite gives the sum can exceed those of
        # its widest part (a part of one degree of freedom beside a prior of
        # many), and Student's t of them would then narrow the interval
        # below what the runs alone show.
        widths = [_t_width(runs + host_part), _t_width(runs), _t_width(host_part)]
        step = max(self.step, other.step) if other else self.step
        return max(max(widths) * math.sqrt(2 if repeat else 1), math.asinh(step))

    def widest(self, host=0.0, other=None):
        """What contributes most to the variance: "runs", "positions",
        "link order" or "host" (host's share with that term)."""
        shares = {}
        for what, v, _ in self.parts + (other.parts if other else []):
            shares[what] = shares.get(what, 0.0) + v
        shares["host"] = host ** 2
        return max(shares, key=shares.get)


def _log_figures(f, groups, kernel):
    return numpy.array([_log_stat(f, [r.figures[kernel] for r in g]) for g in groups])


def _table(f, groups, kernel, k):
    """The log statistics of the blocks, slices x layouts: each layout's
    runs (in the order taken) cut into k slices."""
    return numpy.array([_log_figures(f, [g[i * len(g) // k:(i + 1) * len(g) // k] for i in range(k)], kernel)
                        for g in groups]).T


def estimate(runs, kernel, stat=DEFAULT_STAT):
    kept = usable(runs, kernel)
    grouped = _groups(kept, cell_key(kept, stat=stat))
    if not grouped:
        return None
    keys, groups = [k for k, _ in grouped], [g for _, g in grouped]
    f = STATISTICS[stat]
    layouts = _log_figures(f, groups, kernel)
    log, layout_parts = _over_layouts(keys, layouts)
    # blocks: slices x layouts; a slice's value is the mean over layouts.
    blocks = _table(f, groups, kernel, _slice_count(min(len(g) for g in groups)))
    slices = blocks.mean(axis=1)
    if len(slices) < 2 and len(groups) > 1:
        slices = _mixed_slices(f, usable(runs, kernel), kernel)
    # The rank test's units: the code layouts' figures (each over its stack
    # positions), or the slices' for one layout.
    _, units = _by_code_layout(keys, layouts)
    return Estimate(log, [_time_part(slices, stat)] + layout_parts,
                    _step([[r.figures[kernel] for r in g] for g in groups], math.exp(log)),
                    list(blocks.shape), units if len(units) > 1 else slices)


def _mixed_slices(f, runs, kernel):
    """Where the layouts have too few runs each for two slices of their own:
    all runs in the order taken cut into slices, each slice's value the
    statistic of its runs whatever their layouts (which only adds to the
    slices' variation)."""
    return _log_figures(f, _cut(runs, _slice_count(len(runs))), kernel)


def pairs(runs_a, runs_b, kernel):
    """[(run of A, run of B)] of the rounds in which both have a figure of
    kernel, in B's order taken."""
    first = {r.index: r for r in usable(runs_a, kernel)}
    return [(first[r.index], r) for r in usable(runs_b, kernel) if r.index in first]


def ratio_estimate(runs_a, runs_b, kernel, stat=DEFAULT_STAT):
    paired = pairs(runs_a, runs_b, kernel)
    if not paired:
        return None
    f = STATISTICS[stat]
    key = cell_key([p[0] for p in paired], [p[1] for p in paired], stat=stat)
    sides = [_groups([p[side] for p in paired], key) for side in (0, 1)]
    # Each side over its own layouts (the two builds' layouts are not the
    # same code at the same addresses, whatever their numbers).
    over = [_over_layouts([k for k, _ in side], _log_figures(f, [g for _, g in side], kernel)) for side in sides]
    log = over[1][0] - over[0][0]
    # The slices of time: each side's layouts cut into the same number of
    # slices, a slice's value B's mean over its layouts less A's; the runs
    # of a round were taken together, so slice k of both covers the same
    # stretch of time and a slow spell falls on both sides.
    k = min(_slice_count(min(len(g) for _, g in side)) for side in sides)
    if k > 1 or max(len(side) for side in sides) == 1:
        slices = [_table(f, [g for _, g in side], kernel, k).mean(axis=1) for side in sides]
    else:
        # The shape keeps the layouts' own single slice: the stopping rule
        # waits for slices of every layout.
        slices = [_mixed_slices(f, [p[side] for p in paired], kernel) for side in (0, 1)]
    units = slices[1] - slices[0]
    est = Estimate(log, [_time_part(units, stat)] + over[0][1] + over[1][1],
                   max(_step([[r.figures[kernel] for r in g] for _, g in side], math.exp(o[0]))
                       for side, o in zip(sides, over)),
                   [k, max(len(side) for side in sides)], units)
    est.pairs = len(paired)
    return est


# ---- The host's part, measured inside the invocation ----------------------
#
# The slices of time are also the blocks of a random effect: the log
# statistic of each layout's runs in each slice is a cell of a table of
# blocks x layouts (one layout: each slice's runs in two halves), and the
# host's spells, which slow every layout of a block alike, are the blocks'
# effect; what the runs inside a block show is the layouts' disagreement
# within it (the residual of blocks + layouts).  The effect's variance,
# the variance of the blocks' means (the farthest one left out, so that one
# burst of load in one block, which the minimum of all runs does not see,
# does not make it; a robust scale of so few would leave the term with a
# degree of freedom or two) less the residual mean square over the
# layouts, never below 0, is the inside
# term: how far a figure (or a ratio, from the blocks' log ratios) moves
# with the host's mood from one stretch of seconds to the next, taken
# whole, since such a mood may last as long as another invocation.  A
# block must be HOST_BLOCK_SECONDS long at least to hold a spell, and there
# must be MIN_HOST_BLOCKS of them: a shorter invocation has no term of its
# own.
#
# What no block of an invocation shows is the part of the host that moves
# whole invocations: the vCPU's place on the host, the neighbours of the
# hour.  On this project's machine (bench/calibration, 10 invocations from
# an empty --out, 2026-12-25) the inside terms alone left the ratios'
# intervals holding another invocation's ratio half the time (83% for a
# perfect one): the native/-mtune=znver3 pair's ratio repeated within
# 0.1 to 0.13% (its intervals +-0.13%), the -O3 pair's within 0.2%, the
# call column's within up to 0.4%.  So the interval adds an invocation
# part: HOST and RATIO_HOST, which stand as a prior of PRIOR_DF degrees of
# freedom that the comparable saved invocations update (invocation_part).
HOST_BLOCK_SECONDS = 2.0
MIN_HOST_BLOCKS = 4
# The saved invocations' degrees of freedom at which the prior has no
# weight left: about ten invocations of the same programs
# (hostterms.SUCCESSIVE_EFFICIENCY).
PRIOR_FADE_DF = 5.0


def _span(runs):
    """Seconds from the first run's start to the last's, None where a run
    has no start."""
    started = [r.started for r in runs]
    if not started or any(not isinstance(t, (int, float)) for t in started):
        return None
    return float(max(started) - min(started))


def _block_count(groups):
    """How many blocks of time these groups (each a code layout's runs in
    the order taken) allow: as many slices as they allow, no shorter than
    HOST_BLOCK_SECONDS; 0 where a run has no start."""
    k = _slice_count(min(len(g) for g in groups))
    if len(groups) == 1:
        # Two halves of each block: at least two runs in each.
        k = max(1, min(k, len(groups[0]) // 4))
    span = _span([r for g in groups for r in g])
    if span is None:
        return 0
    return min(k, int(span // HOST_BLOCK_SECONDS))


def _host_blocks(groups):
    """How many blocks of time the host term takes of these groups
    (_block_count); None with fewer than MIN_HOST_BLOCKS."""
    k = _block_count(groups)
    return k if k >= MIN_HOST_BLOCKS else None


def _host_groups(runs, kernel):
    """A build's usable runs grouped by code layout, in the order taken:
    the columns of the blocks' table.  A block of time covers every stack
    position of each code layout once it holds a cycle of the cells, so
    the host's mood is read over code layouts, each with its runs of all
    positions (a cell alone holds a few runs of a block at most)."""
    return [g for _, g in _groups(runs, lambda r: _code_layout(_layout(r)))]


def ratio_blocks(runs_a, runs_b, kernel):
    """The blocks of time B's ratio to A has (ratio_host_part takes them
    where there are MIN_HOST_BLOCKS or more), and the seconds of runs that
    would give MIN_HOST_BLOCKS at this pace (None where no run has a
    start): (blocks, seconds)."""
    paired = pairs(runs_a, runs_b, kernel)
    if not paired:
        return 0, None
    sides = [_host_groups([p[side] for p in paired], kernel) for side in (0, 1)]
    found = min(_block_count(groups) for groups in sides)
    span = _span([p[1] for p in paired])
    if span is None:
        return found, None
    fewest = min(min(len(g) for g in groups) for groups in sides)
    runs_needed = MIN_HOST_BLOCKS * BLOCK_RUNS
    seconds = max(span * runs_needed / max(fewest, 1), MIN_HOST_BLOCKS * HOST_BLOCK_SECONDS)
    return found, seconds


def too_few_blocks(runs_a, runs_b, kernel):
    """Whether B's ratio to A has fewer than MIN_HOST_BLOCKS blocks of time
    (ratio_blocks): then ratio_host_part measures nothing of the host, and
    a verdict waits for more runs (the run loop) or is not given
    (TOO_FEW_BLOCKS)."""
    return ratio_blocks(runs_a, runs_b, kernel)[0] < MIN_HOST_BLOCKS


def _block_table(f, groups, kernel, k):
    """The cells of the blocks: k x layouts, or k x 2 (each block's runs in
    halves) for one layout."""
    if len(groups) > 1:
        return _table(f, groups, kernel, k)
    halves = [half for block in _cut(groups[0], k) for half in _cut(block, 2)]
    return _log_figures(f, halves, kernel).reshape(k, 2)


def _within(table):
    """The residual mean square of blocks + layouts over the layouts (the
    runs' part of a block's mean) and its degrees of freedom."""
    k, n = table.shape
    residual = table - table.mean(axis=1, keepdims=True) - table.mean(axis=0, keepdims=True) + table.mean()
    df = (k - 1) * (n - 1)
    return float((residual ** 2).sum()) / df / n, df


def _block_effect(means, within):
    """(variance, degrees of freedom) of the blocks' effect from the blocks'
    means and the runs' parts of them [(variance, df)], with the blocks'
    degrees of freedom: Satterthwaite's for a difference hands an effect
    near 0 (the blocks' spread nearly all the runs') a fraction of one, and
    Student's t of that widened a ratio's whole interval fivefold for a
    part that adds almost nothing to it.  With six blocks or more, the one
    farthest from their median is left out: a burst of load in one block
    slows the runs in it, but not the minimum of all the runs, nor a
    quantile of them much."""
    means = numpy.asarray(means, dtype=float)
    if len(means) >= 6:
        means = numpy.delete(means, numpy.argmax(numpy.abs(means - numpy.median(means))))
    k = len(means)
    between = float(numpy.var(means, ddof=1))
    runs_part = sum(v for v, _ in within)
    return max(0.0, between - runs_part), float(k - 1)


def host_part(runs, kernel, stat=DEFAULT_STAT):
    """(variance, degrees of freedom) of the host's part of a build's log
    figure, from the blocks of its own invocation (see above); None where
    the invocation is too short for it."""
    groups = _host_groups(usable(runs, kernel), kernel)
    k = _host_blocks(groups) if groups else None
    if k is None:
        return None
    table = _block_table(STATISTICS[stat], groups, kernel, k)
    return _block_effect(table.mean(axis=1), [_within(table)])


def ratio_host_part(runs_a, runs_b, kernel, stat=DEFAULT_STAT):
    """(variance, degrees of freedom) of the host's part of B's log ratio to
    A, from the blocks' log ratios (the paired runs of both cut into the
    same blocks); None where the invocation is too short for it."""
    paired = pairs(runs_a, runs_b, kernel)
    if not paired:
        return None
    sides = [_host_groups([p[side] for p in paired], kernel) for side in (0, 1)]
    ks = [_host_blocks(groups) for groups in sides]
    if None in ks:
        return None
    k = min(ks)
    f = STATISTICS[stat]
    tables = [_block_table(f, groups, kernel, k) for groups in sides]
    return _block_effect(tables[1].mean(axis=1) - tables[0].mean(axis=1), [_within(t) for t in tables])


def pooled(parts):
    """One (variance, degrees of freedom) of several estimates of it
    [(variance, df)], weighted by their degrees of freedom; None of none."""
    parts = [p for p in parts if p is not None and p[1] > 0]
    if not parts:
        return None
    df = sum(d for _, d in parts)
    return sum(v * d for v, d in parts) / df, df


def invocation_part(saved, constant):
    """(variance, degrees of freedom) of the part of the host no block of
    an invocation shows: the constant (HOST or RATIO_HOST, a prior of
    PRIOR_DF degrees of freedom) where the
    saved invocations give nothing (saved None), else pooled with their
    estimate (saved: (variance, df), hostterms.between), the constant
    counting as PRIOR_DF degrees of freedom less PRIOR_DF for every
    PRIOR_FADE_DF the saved ones have (none from there on): what the
    machine shows takes over from the prior as soon as a few invocations
    of the same programs show it, each of them by no more than its
    share."""
    if saved is None:
        return constant ** 2, PRIOR_DF
    weight = PRIOR_DF * max(0.0, 1.0 - saved[1] / PRIOR_FADE_DF)
    return pooled([(constant ** 2, weight) if weight > 0 else None, saved])


def joined(inside, invocation):
    """The whole host variance of an invocation's figure or ratio: the
    inside term (its blocks', or None) and the invocation part added, the
    degrees of freedom by Satterthwaite ((variance, df))."""
    return _satterthwaite([p for p in (inside, invocation) if p is not None])


MAX_LOG_HALF_WIDTH = 700.0


def host_term(host):
    """(relative standard deviation, degrees of freedom) of a host term
    given as a number (known: infinite degrees of freedom) or as that pair
    (estimated, as hostterms.host_terms gives it)."""
    if isinstance(host, (tuple, list)):
        return float(host[0]), float(host[1])
    return float(host), math.inf


def _interval(out, figure, est, host, repeat=True, other=None):
    """Sets low, high, precision, sampling and widest in out."""
    sd, df = host_term(host)
    # Figures of removed work (0 beside 1e-09) can make the log variance
    # astronomically wide; past a factor of e^700 exp() itself overflows.
    h = min(est.half_width(sd, repeat, other, df), MAX_LOG_HALF_WIDTH)
    out["low"], out["high"] = figure * math.exp(-h), figure * math.exp(h)
    out["precision"] = math.sinh(h)
    out["sampling"] = math.sinh(min(est.half_width(0.0, repeat, other), MAX_LOG_HALF_WIDTH))
    out["widest"] = est.widest(sd, other)


def _removed(runs, kernel):
    return any(r.removed.get(kernel) for r in runs if r.removed)


# A deterministic clock (an emulated PC's under DOSBox, in its one layout)
# gives the same figure run after run: nothing varies to sample, and the
# figure is exact to the clock's resolution, one tick of the trial's.
# Where the runs did not record their steps, the coarsest the harness
# allows stands for them: a trial of 250 ticks at the least.
EXACT_STEP = 1 / 250
# Runs of a clock not known to repeat that are taken for an exact clock's:
# this many or more, every one the same figure.
EXACT_RUNS = 3


def exact(runs, kernel, clock=None):
    """Whether a build's figures of kernel are exact: its clock repeats
    exactly (clock: (deterministic, step), DOSBox's) and every run gave the
    same figure, one run too; or EXACT_RUNS runs or more, every one the
    same figure, whatever the clock."""
    kept = usable(runs, kernel)
    same = len({r.figures[kernel] for r in kept}) == 1
    return same and (len(kept) >= EXACT_RUNS or bool(clock and clock[0]))


def _exact_log(runs, kernel):
    return _log(usable(runs, kernel)[0].figures[kernel])


def _exact_interval(out, figure, step):
    """low, high, precision and sampling of an exact figure (or ratio of
    two) whose clock's resolution is step (relative)."""
    out["low"], out["high"] = figure * math.exp(-step), figure * math.exp(step)
    out["precision"] = out["sampling"] = math.sinh(step)
    out["widest"], out["variance"], out["exact"] = "clock", 0.0, True


def _step_of(clock):
    """The relative resolution of a clock (deterministic, step): its step,
    EXACT_STEP where it is unknown."""
    return EXACT_STEP if not clock or clock[1] is None else float(clock[1])


def summary(runs, kernel, stat=DEFAULT_STAT, host=PRIOR, clock=None):
    values = numpy.array([r.figures[kernel] for r in usable(runs, kernel)])
    out = {"figure": None, "low": None, "high": None, "precision": None, "sampling": None,
           "median": None, "min": None, "max": None, "spread": None, "count": len(values),
           "blocks": None, "variance": None, "widest": None, "removed": _removed(runs, kernel),
           "wrong": any(kernel in (r.wrong or ()) for r in runs)}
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
               max=float(values.max()), blocks=est.shape, variance=est.variance)
    if out["median"] > 0:
        out["spread"] = (out["max"] - out["min"]) / out["median"]
    if exact(runs, kernel, clock) and figure > 0:
        _exact_interval(out, figure, _step_of(clock))
    elif est.variance is not None:
        _interval(out, figure, est, host)
    return out


def back_to_back(runs, kernel):
    """The median relative difference of a build's runs of kernel taken one
    after the other (in the order taken), None with fewer than two: how
    far the machine moved a run from the next."""
    values = [r.figures[kernel] for r in usable(runs, kernel)]
    steps = [abs(_log(b) - _log(a)) for a, b in zip(values, values[1:]) if a > 0 and b > 0]
    return math.expm1(float(numpy.median(steps))) if steps else None


def layout_spread(runs, kernel, stat=DEFAULT_STAT):
    f = STATISTICS[stat]
    cells = {}
    kept = usable(runs, kernel)
    for key, g in _groups(kept, cell_key(kept, stat=stat)):
        cells.setdefault(_code_layout(key), []).append(f(numpy.array([r.figures[kernel] for r in g])))
    if len(cells) < 2:
        return None
    # Each code layout's figure over its stack positions (a cell's own
    # where it has one).
    figures = {k: v[0] if len(v) == 1 else math.exp(numpy.mean([_log(x) for x in v])) for k, v in cells.items()}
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
        if _fewest_layout_runs(runs, k) < MIN_LAYOUT_RUNS or s["sampling"] is None or s["sampling"] > target:
            return False
    return True


def ratio_sampling(runs_a, runs_b, stat=DEFAULT_STAT):
    """{kernel: the sampling precision of B's ratio to A (the half-width of
    its confidence interval without the host term, over the ratio), None
    without one} for the kernels kept in both."""
    return {k: _ratio_sampling(est) for k, est in _ratio_estimates(runs_a, runs_b, stat).items()}


def _ratio_estimates(runs_a, runs_b, stat):
    """{kernel: ratio_estimate of B to A} for the kernels kept in both."""
    kept_b = kept_kernels(runs_b)
    return {k: ratio_estimate(runs_a, runs_b, k, stat) for k in kept_kernels(runs_a) if k in kept_b}


def _ratio_sampling(est):
    return None if est is None or est.variance is None else math.sinh(
        min(est.half_width(0.0, repeat=False), MAX_LOG_HALF_WIDTH))


def _fewest_layout_runs(runs, kernel):
    return min(len(g) for _, g in _groups(usable(runs, kernel), _layout))


def ratio_sampling_done(runs_a, runs_b, target=PRECISION, stat=DEFAULT_STAT, hosts=None):
    """Whether B's ratio to A is known well enough in every kernel kept in
    both, from SLICES slices of every layout of either (fewer runs than
    that left the ratio's interval too narrow on a busy machine: another
    invocation's ratio in it half the time, not 83%): its sampling
    precision within target and, with the host term of the ratio, the
    whole interval too.  The host term is the one the runs so far measure
    (ratio_host_part) joined to the invocation part (hosts: {kernel: its
    sd or (sd, df) as invocation_part makes it from the saved results};
    RATIO_PRIOR where none is given).  Where the host's part alone is wider the budget
    decides: on a shared machine a longer invocation takes in more of the
    host's moods, and its ratios move less from one invocation to the next
    (measured: bench/calibration)."""
    z = scipy.stats.norm.ppf(1 - (1 - LEVEL) / 2)
    for k, est in _ratio_estimates(runs_a, runs_b, stat).items():
        reached = _ratio_sampling(est)
        if reached is None or reached > target or est.shape[0] < SLICES:
            return False
        given = (hosts or {}).get(k)
        sd, df = host_term(RATIO_PRIOR if given is None else given)
        host = z * math.sqrt(joined(ratio_host_part(runs_a, runs_b, k, stat), (sd * sd, df))[0])
        if math.hypot(reached, host) > target:
            return False
    return True


def _verdict(out):
    """The verdict of the very interval shown: FASTER where it lies below
    1, SLOWER above, SAME where it holds 1 (or there is none)."""
    if out["low"] is None or out["high"] is None or out["low"] <= 1 <= out["high"]:
        return SAME
    return FASTER if out["high"] < 1 else SLOWER


def _p_value(test, *samples):
    """A rank test's p-value, 1 where the samples cannot show anything
    (all alike, or too few)."""
    try:
        with warnings.catch_warnings():
            # Ties and small samples: the test says so, and its p-value
            # stands as computed.
            warnings.simplefilter("ignore")
            p = test(*samples).pvalue
    except ValueError:
        return 1.0
    return 1.0 if math.isnan(p) else float(p)


def _both_exact(runs_a, runs_b, kernel, clocks):
    """The ratio of two exact figures (B's over A's) and its relative
    resolution, the two clocks' steps added (each figure may lie up to a
    tick off), or None unless both figures are exact (clocks: A's and B's
    (deterministic, step), as exact takes them)."""
    clocks = clocks or (None, None)
    if not (exact(runs_a, kernel, clocks[0]) and exact(runs_b, kernel, clocks[1])):
        return None
    a, b = _exact_log(runs_a, kernel), _exact_log(runs_b, kernel)
    return math.exp(b - a), sum(_step_of(c) for c in clocks)


def ratio(runs_a, runs_b, kernel, stat=DEFAULT_STAT, host=RATIO_PRIOR, clocks=None):
    est = ratio_estimate(runs_a, runs_b, kernel, stat)
    if est is None:
        return None
    figure = math.exp(est.log)
    out = {"ratio": figure, "low": None, "high": None, "precision": None, "sampling": None,
           "pairs": est.pairs, "blocks": est.shape, "p": None, "verdict": SAME, "widest": None,
           "variance": est.variance}
    both = _both_exact(runs_a, runs_b, kernel, clocks)
    if both:
        out["ratio"] = both[0]
        _exact_interval(out, both[0], both[1])
        out["verdict"] = _verdict(out)
    elif est.variance is not None:
        # A confidence interval of the ratio itself: this invocation's
        # sampling and the host's variation of a ratio, each once.
        _interval(out, figure, est, host, repeat=False)
        out["p"] = _p_value(scipy.stats.wilcoxon, est.units)
        out["verdict"] = _verdict(out)
    return out


def diff(runs_old, runs_new, kernel, stat=DEFAULT_STAT, host=PRIOR, clocks=None):
    old, new = estimate(runs_old, kernel, stat), estimate(runs_new, kernel, stat)
    if old is None or new is None:
        return None
    figure = math.exp(new.log - old.log)
    out = {"ratio": figure, "low": None, "high": None, "precision": None, "sampling": None,
           "p": None, "verdict": SAME, "widest": None}
    both = _both_exact(runs_old, runs_new, kernel, clocks)
    if both:
        out["ratio"] = both[0]
        _exact_interval(out, both[0], both[1])
        out["verdict"] = _verdict(out)
    elif old.variance is not None and new.variance is not None:
        # A confidence interval of the ratio; each side had a host of its
        # own, so the host term counts twice.
        sd, df = host_term(host)
        _interval(out, figure, new, (sd * math.sqrt(2), df), repeat=False, other=old)
        out["p"] = _p_value(scipy.stats.mannwhitneyu, new.units, old.units)
        out["verdict"] = _verdict(out)
    return out
