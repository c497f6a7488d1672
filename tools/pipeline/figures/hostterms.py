"""The saved invocations' part in the host terms: which earlier invocations
are comparable with this one (comparable), and how far their figures and
ratios moved from one to the next, estimated so that no single one of
them can set it (between).  Pure functions over digest records
(history.digest makes them); stats.py measures the term inside the
invocation and puts the whole term together.

A digest record is a dictionary: host, cpu, stat, seconds (first run's
start to last run's end), interrupted, fixed_runs (the --runs count, or
None), left_out (a reason, or None), id and date, programs ({a build's
definition: its programs' key}), and per kernel its cells ({build key:
[log figure, sampling variance]}) and ratios ({pair key: [log ratio,
sampling variance]}); a build's key is the digest of the executables it
ran (history.programs_key): the same command may have built other programs.

Why: docs/honest-figures.md ("How wide the intervals are")."""

import math

from common import lazy

# Imported at its first use: a command line is checked without it.
numpy = lazy.module("numpy")

# The fewest degrees of freedom a term is estimated from: four successive
# differences (SUCCESSIVE_EFFICIENCY), five invocations of the same
# programs.
MIN_HOST_DF = 2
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


# The successive differences of a unit's values are taken as far as they
# are ordinary: one whose square is beyond SKIP_QUANTILE of its
# distribution (chi-square of one degree of freedom, its scale from the
# median of them all) is a step, not the host's variation, and left out;
# the mean of the others is made unbiased by SKIP_FACTOR (the mean of a
# chi-square of one degree of freedom below that bound).  Written out, as
# scipy gives them (chi2.ppf(0.99, 1) / chi2.ppf(0.5, 1), and
# chi2.cdf(chi2.ppf(0.99, 1), 3) / 0.99), so that reading the tools'
# arguments needs no scipy (tests/test_install.py).
SKIP_QUANTILE = 0.99
SKIP_BOUND = 14.584228177477337
SKIP_FACTOR = 0.9247558993726854
# The degrees of freedom of that estimate for each successive difference,
# as simulated for normal values (0.64 of 3 differences to 0.51 of 30;
# the differences of one series are correlated, -0.5 between neighbours).
SUCCESSIVE_EFFICIENCY = 0.55


def between(invocations):
    """(variance, degrees of freedom) of the host's part of a unit's log
    value from one invocation to the next, from invocations [{unit: (log
    value, sampling variance)}] in the order taken; None with fewer than
    MIN_HOST_DF degrees of freedom.

    A unit (a program, or a pair of programs, by their digests: history.py)
    seen in invocations i and j, one after the other among those that have
    it, gives the difference of its values there; (difference squared
    less the two sampling variances) / 2 is an estimate of the variance.
    Differences beyond SKIP_BOUND times the median of their squares are
    left out (SKIP_QUANTILE): a step of any size (a program that changed
    beneath the same digest cannot, but a spell of a busy machine that
    slowed one invocation by a third can) is one or two differences, left
    out, and moves the estimate by no more than their share, where a
    difference of every two invocations, the step between them, poisons
    half of all.  The estimate is the mean of the others (SKIP_FACTOR),
    never below 0, with SUCCESSIVE_EFFICIENCY degrees of freedom for each
    difference; the differences of several units of one invocation to the
    next move together (the same host's mood), so they count as one."""
    series = {}
    for n, inv in enumerate(invocations):
        for unit, cell in inv.items():
            try:
                x, v = float(cell[0]), float(cell[1])
            except (TypeError, ValueError, IndexError):
                continue
            if math.isfinite(x) and math.isfinite(v) and v >= 0:
                series.setdefault(unit, []).append((n, x, v))
    squares, sampled, steps = [], [], set()
    for seen in series.values():
        for (i, x, v), (j, y, w) in zip(seen, seen[1:]):
            squares.append((y - x) ** 2 / 2)
            sampled.append((v + w) / 2)
            steps.add((i, j))
    if not squares:
        return None
    squares, sampled = numpy.array(squares), numpy.array(sampled)
    keep = squares <= SKIP_BOUND * float(numpy.median(squares))
    df = SUCCESSIVE_EFFICIENCY * min(len(steps), int(keep.sum()))
    if df < MIN_HOST_DF:
        return None
    scale = float(squares[keep].mean()) / SKIP_FACTOR
    return max(0.0, scale - float(sampled[keep].mean())), df
