"""The searches of tools/explain over a judge of steps: pure logic, no
building or timing here.

A step is A with some of the candidates (options toward B), or B with
clang's passes cut at some number.  judge(step) says whether the step's
kernel is like B (CARRIES: the difference is there), like A (LIKE_A),
unlike either end (BETWEEN: a part of the difference), beyond A on the
side away from B (PAST_A: the difference the other way over both ends)
or not told apart from either even measured longer (UNRESOLVED); only
CARRIES counts as
carrying it, and each step is judged once.  The searches are delta
debugging over the options (ddmin: the smallest set that, added to A,
still carries the difference, each of it needed), a bisection over the
passes (bisect), and what each candidate of a set does alone (parts).

The manual's page: docs/explaining.md ("The search", "The answer")."""

CARRIES, LIKE_A, BETWEEN, PAST_A, UNRESOLVED = "carries", "like A", "between", "past A", "unresolved"


class Judged:
    """The judge's outcomes so far, each step judged once, in order."""

    def __init__(self, judge):
        self.judge, self.steps = judge, []
        self.known = {}

    def __call__(self, key):
        if key not in self.known:
            self.known[key] = self.judge(key)
            self.steps.append((key, self.known[key]))
        return self.known[key]


def split(items, n):
    """items cut into n runs of nearly equal length, in order."""
    out, start = [], 0
    for k in range(n):
        end = start + (len(items) - start) // (n - k)
        out.append(items[start:end])
        start = end
    return [p for p in out if p]


def ddmin(candidates, judge, prepare=None):
    judged = Judged(lambda subset: judge(list(subset)))
    current, n = list(candidates), 2
    while len(current) >= 2:
        chunks = split(current, n)
        trials = [tuple(c) for c in chunks]
        if n > 2:
            trials += [tuple(x for x in current if x not in c) for c in chunks]
        if prepare:
            prepare([list(t) for t in trials if t not in judged.known])
        found = next((k for k, t in enumerate(trials) if judged(t) == CARRIES), None)
        if found is None:
            if n >= len(current):
                break
            n = min(len(current), 2 * n)
            continue
        # A chunk carries it: go on within it, halved; a complement: one
        # chunk fewer.
        n = 2 if found < len(chunks) else max(n - 1, 2)
        current = list(trials[found])
    return current, [(list(k), v) for k, v in judged.steps]


def bisect(low, high, judge, prepare=None):
    judged = Judged(judge)
    while high - low > 1:
        middle = (low + high) // 2
        if prepare and middle not in judged.known:
            # The steps the next two rounds may take, built together.
            prepare([n for n in (middle, (low + middle) // 2, (middle + high) // 2)
                     if low < n < high and n not in judged.known])
        if judged(middle) == CARRIES:
            high = middle
        else:
            low = middle
    return high, judged.steps


def parts(found, judge):
    return [(c, judge([c])) for c in found]
