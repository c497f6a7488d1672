"""The code-first bisection of tools/bisect: pure logic, no building or
timing here.

A series is n builds of one compiler, oldest first.  read(i) gives build
i's code: {kernel: its code key (explaining/code.py's code_key)}, or None
where it cannot be built (a failed build, skipped as `git bisect skip`
skips a commit).  Two builds whose keys are equal in every kernel looked
at run the same machine code; between two builds of the same code the
series is taken to hold that code throughout (a change and its undoing
within the range are not seen: they leave nothing to time).

The series falls into runs of identical code: each interval whose ends
differ is halved, each half read, until every change point is a build
next to the one before it (or next to it but for failed builds between
them): about log2 n builds read for each change point.  The middles of
every interval still open are read together (prepare(indices) builds
them at once), so that the reads of two change points overlap.

The manual's page: docs/bisecting.md ("Code first")."""

import dataclasses


@dataclasses.dataclass
class ChangePoint:
    """Where the code changes: first is the first build of the new code,
    before the last build read of the old one; the builds between them,
    if any, failed (skipped), so that the change is at one of them or at
    first.  kernels: those whose code differs between before and first."""
    before: int
    first: int
    kernels: list

    @property
    def skipped(self):
        return list(range(self.before + 1, self.first))


@dataclasses.dataclass
class Bisection:
    """The outcome: the two ends read (the first and last builds that
    could be built), the kernels compared, the change points in order,
    every build read in the order read, and those that failed."""
    ends: tuple
    kernels: list
    points: list
    read: list
    failed: list


class SeriesError(Exception):
    """A series that cannot be bisected (fewer than two builds built)."""


def order_from_middle(low, high):
    """The builds strictly between low and high, the middle first and then
    outward, the earlier of two at the same distance first."""
    middle = (low + high) // 2
    out = []
    for d in range(0, high - low):
        for i in (middle - d, middle + d) if d else (middle,):
            if low < i < high and i not in out:
                out.append(i)
    return out


def bisect(n, read, kernels=None, prepare=None):
    """The change points of a series of n builds (module docstring): a
    Bisection.  kernels: those to compare (default every kernel whose code
    differs between the two ends); SeriesError where fewer than two of the
    builds can be built."""
    if n < 2:
        raise SeriesError("a series of %d build%s: there is nothing to bisect" % (n, "" if n == 1 else "s"))
    known, order = {}, []

    def got(i):
        return known[i]

    def read_all(indices):
        todo = [i for i in dict.fromkeys(indices) if i not in known]
        if prepare and todo:
            prepare(todo)
        for i in todo:
            known[i] = read(i)
            order.append(i)

    # The ends: the first and the last builds that can be built, read from
    # both sides inward, two at a time.
    low, high = 0, n - 1
    while True:
        read_all([low, high])
        if got(low) is None and low < high:
            low += 1
        elif got(high) is None and high > low:
            high -= 1
        else:
            break
        if low >= high:
            break
    if low >= high or got(low) is None or got(high) is None:
        built = [i for i in known if known[i] is not None]
        raise SeriesError("only %d of the %d builds could be built: there is nothing to bisect"
                          % (len(built), n))
    if kernels is None:
        kernels = [k for k in got(low) if got(low).get(k) != got(high).get(k)]
    kernels = list(kernels)

    def key(i):
        return tuple(got(i).get(k) for k in kernels)

    points = []
    # Each open interval: (before, after, the builds between still to try).
    open_ = [(low, high, None)] if kernels and key(low) != key(high) else []
    while open_:
        tries = []
        for a, b, left in open_:
            left = order_from_middle(a, b) if left is None else left
            left = [i for i in left if i not in known or known[i] is not None]
            tries.append((a, b, left))
        read_all([left[0] for _, _, left in tries if left])
        open_ = []
        for a, b, left in tries:
            if not left:
                points.append(ChangePoint(a, b, [k for k in kernels if got(a).get(k) != got(b).get(k)]))
                continue
            m = left[0]
            if got(m) is None:
                open_.append((a, b, left[1:]))
                continue
            for x, y in ((a, m), (m, b)):
                if key(x) != key(y):
                    open_.append((x, y, None))
    points.sort(key=lambda p: p.first)
    failed = [i for i in order if known[i] is None]
    return Bisection((low, high), kernels, points, order, failed)
