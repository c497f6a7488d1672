"""The host terms of one machine, estimated from several invocations'
figures of the same builds (tools/pipeline/history.py gathers them from the
saved results): what a busy minute of the host does to a figure, and to a
ratio of two builds' figures, that no invocation's own runs show.  Pure
functions; see stats.py for how the intervals use them.

    host_terms(invocations, ratios=()) -> {"figure": (sd, df) or None, "ratio": ...}
        the host terms from several invocations' figures of the same
        builds (see there).
"""

import math

import numpy
import scipy.stats

from stats import MAD_EFFICIENCY

# The fewest degrees of freedom a host term is estimated from; with fewer
# saved invocations the constants stats.HOST and stats.RATIO_HOST stand in.
MIN_HOST_DF = 3


def _one_way(invocations, robust=False):
    """(host variance, degrees of freedom) from invocations [{unit: (log
    value, sampling variance)}]: the variance pooled within the units seen
    in two or more, less their mean sampling variance (never below 0);
    None with fewer than MIN_HOST_DF degrees of freedom.  robust: the
    variance from the median absolute deviation of the values from their
    unit's mean (each scaled by sqrt(n / (n - 1)) for the mean it is taken
    from), with MAD_EFFICIENCY of the degrees of freedom."""
    cells = {}
    for inv in invocations:
        for unit, (x, v) in inv.items():
            if x is not None and v is not None and math.isfinite(x):
                cells.setdefault(unit, []).append((x, v))
    groups = [c for c in cells.values() if len(c) > 1]
    df = sum(len(c) - 1 for c in groups)
    if df < MIN_HOST_DF:
        return None
    sampled = float(numpy.mean([v for c in groups for _, v in c]))
    if robust:
        deviations = numpy.concatenate([
            (numpy.array([x for x, _ in c]) - numpy.mean([x for x, _ in c])) * math.sqrt(len(c) / (len(c) - 1))
            for c in groups])
        scale = float(scipy.stats.median_abs_deviation(deviations, scale="normal"))
        return max(0.0, scale ** 2 - sampled), MAD_EFFICIENCY * df
    ss = sum(float(numpy.var([x for x, _ in c])) * len(c) for c in groups)
    return max(0.0, ss / df - sampled), df


def host_terms(invocations, ratios=()):
    """The host terms of one kernel on one machine, estimated from several
    invocations' figures of the same builds: invocations is a list of
    {build: (log figure, its sampling variance)}, one for each invocation.
    Returns {"figure": (relative standard deviation, degrees of freedom) or
    None, "ratio": the same or None}, None where there are fewer than
    MIN_HOST_DF degrees of freedom.  ratios, where given, are the
    invocations' ratios of the same pairs of builds, [{pair: (log ratio,
    its sampling variance)}]: the ratio's term is then taken from them as
    the figure's from the figures but robustly (a pair's ratio repeated
    within 0.1% over most invocations of 45 s, and 1 to 2% off in the few
    that a burst of load on the host caught: the mean of squares let two
    such in 27 make the term, and the intervals, half as wide again as the
    rest needed), and only without enough of them from the figures'
    two-way fit below (which takes the figures' sampling variance, larger
    than a paired ratio's, and so comes out too small).

    figure: the builds' log figures vary from invocation to invocation by
    their sampling and by the host; the variance pooled within builds less
    the mean sampling variance is the host's (never below 0).
    ratio: what a busy minute does to every build of an invocation alike
    cancels in a ratio.  The log figures are fitted as build + invocation
    (least squares, alternating means); the residual variance less the
    sampling variance is what falls on one build of an invocation and not
    the others, and a ratio has it twice."""
    cells = {}
    for i, inv in enumerate(invocations):
        for build, (x, v) in inv.items():
            if x is not None and v is not None and math.isfinite(x):
                cells.setdefault(build, []).append((i, x, v))
    groups = {b: c for b, c in cells.items() if len(c) > 1}
    out = {"figure": None, "ratio": None}
    figure = _one_way(invocations)
    if figure:
        out["figure"] = (math.sqrt(figure[0]), figure[1])
    paired = _one_way(ratios, robust=True)
    if paired:
        out["ratio"] = (math.sqrt(paired[0]), paired[1])
        return out
    # The two-way fit over the invocations that have two or more of them.
    per_invocation = {}
    for b, c in groups.items():
        for i, _, _ in c:
            per_invocation[i] = per_invocation.get(i, 0) + 1
    table = [(b, i, x, v) for b, c in groups.items() for i, x, v in c if per_invocation[i] > 1]
    names, rounds = {b for b, _, _, _ in table}, {i for _, i, _, _ in table}
    df = len(table) - len(names) - len(rounds) + 1
    if df >= MIN_HOST_DF:
        build_mean = dict.fromkeys(names, 0.0)
        shift = dict.fromkeys(rounds, 0.0)
        for _ in range(50):
            for b in names:
                build_mean[b] = float(numpy.mean([x - shift[i] for n, i, x, _ in table if n == b]))
            for i in rounds:
                shift[i] = float(numpy.mean([x - build_mean[b] for b, n, x, _ in table if n == i]))
        rss = sum((x - build_mean[b] - shift[i]) ** 2 for b, i, x, _ in table)
        sampled = float(numpy.mean([v for _, _, _, v in table]))
        out["ratio"] = (math.sqrt(2 * max(0.0, rss / df - sampled)), df)
    return out
