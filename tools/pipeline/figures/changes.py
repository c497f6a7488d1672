"""Changes over time: the steps in one build's figures (or its ratios to a
baseline) over a machine's saved invocations, each an estimate with its
95% interval, oldest first.

The series is cut where the weighted means of the two sides differ by more
than THRESHOLD standard errors, the largest such cut first and then within
each side again (binary segmentation), no side shorter than MIN_SIDE
invocations and the MIN_SIDE invocations on each side of a cut on their
side's level: a step shows within MIN_SIDE invocations of its start, and
one odd invocation alone makes none.  Each point's variance is at least
the series' own scatter from one invocation to the next, measured
robustly from the median of the successive differences.

Why, and how well it finds them: docs/reports.md ("Changes over time")."""

import dataclasses
import math
import statistics

Z95 = 1.959963984540054
# How many standard errors apart the two sides' means must be: no false
# alarm in thousands of invocations of an unchanged build whose
# intervals are right (bench/changes measures it).
THRESHOLD = 4.0
MIN_SIDE = 2
CONFIRM = 2.0


@dataclasses.dataclass
class Step:
    """A change: index is the first point after it, size the ratio of the
    mean after to the mean before with its 95% interval (low, high), z how
    many standard errors that is."""
    index: int
    size: float
    low: float
    high: float
    z: float


def log_points(points):
    """[(log value, variance)] of points (value, low, high); a point without
    a finite positive value and interval is None."""
    out = []
    for value, low, high in points:
        try:
            if not (value > 0 and low > 0 and high > 0 and math.isfinite(value) and math.isfinite(high)):
                out.append(None)
                continue
        except TypeError:
            out.append(None)
            continue
        se = max((math.log(high) - math.log(low)) / (2 * Z95), 0.0)
        out.append((math.log(value), se * se))
    return out


def scatter(xs):
    """The variance of one point about its neighbours, from the median of
    the absolute successive differences (a difference of two points has
    twice a point's variance; 0.6745 turns a median absolute value into a
    standard deviation)."""
    if len(xs) < 3:
        return 0.0
    diffs = [abs(b - a) for a, b in zip(xs, xs[1:])]
    sd = statistics.median(diffs) / 0.6745 / math.sqrt(2)
    return sd * sd


def mean(part):
    weights = [1 / v for _, v in part]
    total = sum(weights)
    return sum(w * x for w, (x, _) in zip(weights, part)) / total, 1 / total


def confirmed(part, cut, left, vl, right, vr):
    """Whether the MIN_SIDE points on each side of a cut each lie on their
    side's level: at least CONFIRM standard errors from the other side's
    mean, towards their own.  One odd invocation, whose mean with its
    neighbour moves far, is then no step."""
    sign = 1 if right > left else -1
    after = all(sign * (x - left) >= CONFIRM * math.sqrt(v + vl) for x, v in part[cut:cut + MIN_SIDE])
    before = all(sign * (right - x) >= CONFIRM * math.sqrt(v + vr) for x, v in part[cut - MIN_SIDE:cut])
    return after and before


def best_cut(part):
    """(z, cut, difference, its variance) of the largest cut of part that
    its neighbouring points confirm, or None."""
    best = None
    for cut in range(MIN_SIDE, len(part) - MIN_SIDE + 1):
        (left, vl), (right, vr) = mean(part[:cut]), mean(part[cut:])
        z = abs(right - left) / math.sqrt(vl + vr)
        if (best is None or z > best[0]) and confirmed(part, cut, left, vl, right, vr):
            best = (z, cut, right - left, vl + vr)
    return best


def steps(points, threshold=THRESHOLD):
    """The steps of a series of points (value, low, high), oldest first
    (see the module's text); points that cannot be read are passed over."""
    logged = log_points(points)
    kept = [(n, p) for n, p in enumerate(logged) if p is not None]
    if len(kept) < 2 * MIN_SIDE:
        return []
    floor = scatter([x for _, (x, _) in kept])
    series = [(x, max(v, floor, 1e-12)) for _, (x, v) in kept]
    found = []

    def split(start, end):
        if end - start < 2 * MIN_SIDE:
            return
        best = best_cut(series[start:end])
        if best is None or best[0] < threshold:
            return
        z, cut, diff, var = best
        if z < threshold:
            return
        half = Z95 * math.sqrt(var)
        found.append(Step(kept[start + cut][0], math.exp(diff), math.exp(diff - half), math.exp(diff + half), z))
        split(start, start + cut)
        split(start + cut, end)
    split(0, len(series))
    return sorted(found, key=lambda s: s.index)
