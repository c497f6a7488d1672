"""The saved invocations' part in the host terms: which earlier invocations
are comparable with this one, and how far their figures and ratios moved
from one to the next, estimated so that no single one of them can set it.
Pure functions over digest records (history.digest makes them, whatever
store they are read from); stats.py measures the term inside the invocation,
and stats.invocation_part and stats.joined make the whole term of them.

    comparable(records, current) -> [record]
        the records fit to be this invocation's prior (see there).
    between(invocations) -> (variance, degrees of freedom) or None
        the host variance of a unit (a build's log figure, or a pair's log
        ratio) from invocation to invocation, robustly.

A record is a dictionary: host, cpu, stat, seconds (from the first run's
start to the last's end), interrupted (true or false), fixed_runs (the
--runs count, or None), left_out (a reason, where it was left out of the
history), id and date (to name it in the notes), and per kernel its cells
({build key: [log figure, sampling variance]}) and ratios ({pair key:
[log ratio, sampling variance]}); a build's key is its definition (the
compiler, its version, the command, the profile's text, the layouts), not
its label.
"""

import math

import numpy

# The fewest degrees of freedom a term is estimated from.
MIN_HOST_DF = 3
# Invocations are comparable when the runs of one took no more than this
# many times as long as those of the other: a longer invocation takes in
# more of the host's moods, so its figures move less from one to the next.
# With a baseline, one at the default settings takes 20 s (RATIO_SPAN) to
# 45 s (the budget, where the host's part keeps the ratios wide): both are
# to count.
LENGTH_FACTOR = 2.5


def why_not(record, current):
    """Why a record is not comparable with the current invocation's (a few
    words), or None where it is: another host, processor or statistic, left
    out of the history, interrupted, a fixed --runs count, or runs of
    another length (LENGTH_FACTOR; current's seconds a number, or a range
    (low, high) for an invocation yet to run, or None: any) or of an
    unknown one."""
    if not isinstance(record, dict):
        return "not a record"
    for key, what in (("host", "another host"), ("cpu", "another processor"), ("stat", "another statistic")):
        if record.get(key) != current.get(key):
            return what
    if record.get("left_out"):
        return "left out"
    if record.get("interrupted"):
        return "interrupted"
    if record.get("fixed_runs"):
        return "a fixed count of runs"
    seconds, wanted = record.get("seconds"), current.get("seconds")
    if not isinstance(seconds, (int, float)) or not seconds > 0:
        return "no length"
    # The current invocation's length, or for one yet to run the range it
    # may take (low, high).
    low, high = wanted if isinstance(wanted, (list, tuple)) else (wanted, wanted)
    if isinstance(low, (int, float)) and isinstance(high, (int, float)) and low > 0 and not (
            low / LENGTH_FACTOR <= seconds <= high * LENGTH_FACTOR):
        return "another length"
    return None


def comparable(records, current):
    """The records that may stand as a prior for the current invocation's
    host terms: the same host, processor and statistic, not left out, not
    interrupted, not of a fixed --runs count, and of a comparable length
    (why_not).  The builds and pairs themselves are matched by their keys
    (their definitions) in between()."""
    return [r for r in records if why_not(r, current) is None]


# The efficiency of a scale from the median of pairwise differences beside
# a standard deviation, for a normal sample: the fraction of the degrees of
# freedom it has.
PAIRWISE_EFFICIENCY = 0.86
# The median of |x - y| of two normal values is this many times their
# standard deviation: sqrt(2) times the median of a half-normal.
PAIRWISE_MEDIAN = math.sqrt(2) * 0.6744897501960817


def between(invocations):
    """(variance, degrees of freedom) of the host's part of a unit's log
    value from one invocation to the next, from invocations [{unit: (log
    value, sampling variance)}]; None with fewer than MIN_HOST_DF degrees
    of freedom.

    Each unit seen in two or more invocations gives the differences of its
    values between every two of them; the scale is the median of all those
    differences, pooled, over PAIRWISE_MEDIAN (unbiased however few
    invocations a unit was seen in, where a deviation from a unit's own
    median or mean is not), squared, less the median of the sampling
    variances (never below 0), with PAIRWISE_EFFICIENCY of the degrees of
    freedom.  One invocation far off, of ten, moves a tenth of the values
    and a fifth of the differences, and the median by no more than that
    share: a short invocation taken while the machine was busy (its
    figures a third slower) leaves the term near the others', where a mean
    of squares made it ten times as wide."""
    cells = {}
    for inv in invocations:
        for unit, cell in inv.items():
            try:
                x, v = float(cell[0]), float(cell[1])
            except (TypeError, ValueError, IndexError):
                continue
            if math.isfinite(x) and math.isfinite(v) and v >= 0:
                cells.setdefault(unit, []).append((x, v))
    groups = [c for c in cells.values() if len(c) > 1]
    df = sum(len(c) - 1 for c in groups)
    if df < MIN_HOST_DF:
        return None
    differences = numpy.concatenate([
        numpy.abs(numpy.subtract.outer(x, x)[numpy.triu_indices(len(x), 1)])
        for x in (numpy.array([x for x, _ in c]) for c in groups)])
    scale = float(numpy.median(differences)) / PAIRWISE_MEDIAN
    sampled = float(numpy.median([v for c in groups for _, v in c]))
    return max(0.0, scale ** 2 - sampled), PAIRWISE_EFFICIENCY * df
