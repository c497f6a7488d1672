"""tools/pipeline/stats.py against synthetic runs: fixed sequences, slow spells,
layouts with speeds of their own, and simulated invocations from a seeded
generator.  No clock is read anywhere."""

import math
import unittest

import numpy

import support
import stats  # noqa: E402 (support puts tools/ on the path)

K = "benchdbl"


def make(values, kernel=K, layouts=None, indices=None, removed=False, status="ok"):
    """Run records with the figures values of kernel, taken in rounds 1, 2...
    (or indices), in the layouts given (None: one layout)."""
    runs = []
    for i, v in enumerate(values):
        figures = dict.fromkeys(stats.KERNELS)
        figures[kernel] = v
        runs.append({"index": indices[i] if indices else i + 1,
                     "layout": layouts[i] if layouts else None,
                     "started": 0.01 * i, "status": status, "figures": figures,
                     "removed": dict(dict.fromkeys(stats.KERNELS, False), **{kernel: removed})})
    return runs


def merge(*sets):
    """One build's runs measuring several kernels: the same rounds, each
    kernel's figure from its own set."""
    out = []
    for group in zip(*sets):
        run = dict(group[0], figures=dict(group[0]["figures"]), removed=dict(group[0]["removed"]))
        for r in group[1:]:
            for k in stats.KERNELS:
                if r["figures"][k] is not None:
                    run["figures"][k] = r["figures"][k]
                    run["removed"][k] = r["removed"][k]
        out.append(run)
    return out


def steady(n, base=1.0, wobble=0.0001, kernel=K, **kw):
    """n figures within +-wobble of base, in a fixed order of 10 steps."""
    return make([base * (1 + wobble * ((7 * i) % 10 - 4.5) / 4.5) for i in range(n)], kernel=kernel, **kw)


def simulate(rng, rounds, layouts=1, layout_sd=0.0, factor=1.0, offsets=None, host_sd=0.0):
    """One invocation of a build on a host that only ever adds time: each
    run is slower than the code's own speed by a random 0.3% on average;
    slow spells start at random and last about 30 rounds, and in a spell
    four runs in five are 30 to 100% slower.  Each layout adds a fixed
    offset (drawn here with layout_sd unless given); the rounds go through
    the layouts in cycles, each in a shuffled order of the build's own.
    With host_sd, the whole invocation is slower or faster by that much (a
    busy or quiet minute of the host)."""
    if offsets is None:
        offsets = rng.normal(0.0, layout_sd, layouts)
    factor *= math.exp(rng.normal(0.0, host_sd))
    order = [j for _ in range(rounds // layouts + 1) for j in rng.permutation(layouts)][:rounds]
    values, spell = [], False
    for i in range(rounds):
        spell = rng.random() < (0.97 if spell else 0.01)
        v = factor * math.exp(offsets[order[i]]) * (1 + rng.exponential(0.003))
        if spell and rng.random() < 0.8:
            v *= 1.3 + 0.7 * rng.random()
        values.append(v)
    return make(values, layouts=[int(j) for j in order] if layouts > 1 else None)


class Figure(unittest.TestCase):
    def test_each_statistic_of_a_fixed_sequence(self):
        # 1.00 to 1.49 in a scrambled order: the quantiles interpolate
        # between the sorted figures.
        values = [1.0 + 0.01 * ((17 * i) % 50) for i in range(50)]
        runs = make(values)
        for stat, expected in [("min", 1.0), ("median", 1.245), ("q10", 1.049),
                               ("q25", 1.1225), ("q05", 1.0245)]:
            with self.subTest(stat=stat):
                s = stats.summary(runs, K, stat)
                self.assertAlmostEqual(s["figure"], expected)
                self.assertLess(s["low"], s["figure"])
                self.assertGreater(s["high"], s["figure"])
        s = stats.summary(runs, K, "median")
        self.assertEqual((s["min"], s["max"], s["count"], s["blocks"]), (1.0, 1.49, 50, [10, 1]))
        self.assertAlmostEqual(s["spread"], 0.49 / 1.245)

    def test_block_minima_follow_the_order_taken(self):
        # Rounds in groups of five, one fast run in each: minima 1 to 5, their
        # median 3.  The list comes in another order, in which the groups
        # would hold the fast runs all together.
        values = [10.0, 10.0, 10.0, 10.0, 1.0] * 5
        values[4::5] = [1.0, 2.0, 3.0, 4.0, 5.0]
        runs = make(values)
        shuffled = [runs[i] for j in range(5) for i in range(j, 25, 5)]
        self.assertAlmostEqual(stats.summary(shuffled, K, "bmin")["figure"], 3.0)

    def test_runs_that_do_not_count(self):
        runs = steady(12) + make([9.0], status="crashed") + make([None, None])
        s = stats.summary(runs, K, "min")
        self.assertEqual(s["count"], 12)
        self.assertLess(s["max"], 1.001)
        cases = [
            ("no figures", make([None] * 4), dict(figure=None, low=None, count=0, blocks=None)),
            ("one block", steady(4), dict(count=4, blocks=[1, 1], low=None, precision=None)),
        ]
        for name, runs, expected in cases:
            with self.subTest(name):
                s = stats.summary(runs, K)
                self.assertEqual({key: s[key] for key in expected}, expected)

    def test_removed_and_wrong_marks(self):
        runs = make([1e-9, 2e-9] * 10, removed=True)
        runs[3]["wrong"] = [K]
        s = stats.summary(runs, K)
        self.assertTrue(s["removed"])
        self.assertTrue(s["wrong"])
        self.assertFalse(stats.summary(steady(20), K)["removed"])
        # removed work printed as 0 in one run and 1e-09 in the next: an
        # interval of no use, but one that can still be written down
        s = stats.summary(make([0.0, 1e-9] * 10, layouts=[0, 1] * 10, removed=True), K)
        self.assertTrue(math.isfinite(s["high"]) and s["low"] >= 0)
        # and a zero in one layout makes the geometric mean zero, not 1e-154,
        # while equal figures, whose exp(log()) can come out an ulp lower,
        # stay what they are
        self.assertAlmostEqual(stats.summary(make([0.0602] * 20, layouts=[0, 1] * 10), K)["figure"], 0.0602)
        self.assertEqual(s["figure"], 0.0)
        self.assertEqual(stats.summary(make([0.0, 1e-9] * 10, layouts=[0, 0, 1, 1] * 5, removed=True), K)
                         ["figure"], 0.0)

    def test_a_slow_spell_moves_the_median_but_not_a_low_statistic(self):
        # 100 rounds; from round 21 to 80, nine runs in ten are twice as slow.
        values = [1.0 + 0.001 * (i % 7) for i in range(100)]
        for i in range(20, 80):
            if i % 10:
                values[i] *= 2.0
        runs = make(values)
        self.assertGreater(stats.summary(runs, K, "median")["figure"], 1.9)
        for stat in ("min", "q05", "q10", "bmin"):
            with self.subTest(stat=stat):
                self.assertLess(stats.summary(runs, K, stat)["figure"], 1.007)
        # Every slice kept a fast run: the minimum is known as well as
        # without the spell.
        self.assertLess(stats.summary(runs, K, "min")["sampling"], 0.01)

    def test_the_interval_takes_in_the_layouts(self):
        # Eight layouts 4% apart at most, each run at its layout's speed
        # exactly: the runs alone would give no width.
        offsets = [1.00, 1.04, 1.01, 1.03, 1.00, 1.02, 1.04, 1.01]
        runs = make([offsets[i % 8] for i in range(400)], layouts=[i % 8 for i in range(400)])
        s = stats.summary(runs, K, "median")
        self.assertEqual(s["blocks"], [10, 8])
        self.assertGreater(s["sampling"], 0.01)
        spread = stats.layout_spread(runs, K, "median")
        self.assertEqual(spread["figures"], dict(enumerate(offsets)))
        self.assertEqual((spread["low"], spread["high"]), (1.0, 1.04))
        self.assertAlmostEqual(spread["spread"], 0.04 / s["figure"])
        self.assertIsNone(stats.layout_spread(steady(50), K))

    def test_a_layout_with_few_runs_limits_the_slices(self):
        runs = make([1.0] * 100 + [1.0] * 12, layouts=[0] * 100 + [1] * 12)
        self.assertEqual(stats.summary(runs, K)["blocks"], [2, 2])

    def test_figures_rounded_to_a_step_are_known_no_better_than_the_step(self):
        runs = make([0.0812, 0.0813] * 100)
        s = stats.summary(runs, K, "min")
        self.assertAlmostEqual(s["figure"], 0.0812)
        self.assertAlmostEqual(s["sampling"], 0.0001 / 0.0812)
        self.assertGreater(s["precision"], s["sampling"])


class Coverage(unittest.TestCase):
    """Honest intervals: across simulated invocations the figure of one falls
    in the interval of another at least nine times in ten."""

    def coverage(self, invocations):
        hits = total = 0
        for i, a in enumerate(invocations):
            for j, b in enumerate(invocations):
                if i != j:
                    hits += a["low"] <= b["figure"] <= a["high"]
                    total += 1
        return hits / total

    def test_shared_spells_and_fresh_layouts(self):
        # Without shifts of the whole invocation, the runs' own interval
        # (no host term) must be honest by itself; with them, the host term.
        rng = numpy.random.default_rng(1)
        cases = [("one layout", dict(layouts=1), 0.0),
                 ("eight layouts drawn anew each time", dict(layouts=8, layout_sd=0.01), 0.0),
                 ("busy and quiet minutes", dict(layouts=8, layout_sd=0.005, host_sd=0.01), stats.HOST)]
        for name, kw, host in cases:
            for stat in ("min", "q05"):
                with self.subTest(name, stat=stat):
                    figures = [stats.summary(simulate(rng, 400, **kw), K, stat, host=host) for _ in range(40)]
                    self.assertGreaterEqual(self.coverage(figures), 0.9)
                    # And not by intervals too wide to be of use.
                    self.assertLess(numpy.median([f["precision"] for f in figures]), 0.08)


class Stopping(unittest.TestCase):
    def test_the_rule(self):
        full = stats.SLICES * stats.BLOCK_RUNS
        # One layout has an interval from two slices of time on; several
        # from their spread, once each has the fewest runs the rule takes.
        two_slices, fewest = 2 * stats.BLOCK_RUNS, stats.MIN_LAYOUT_RUNS
        alternating = [i % 2 for i in range(2 * fewest)]
        noisy = make([1.0 + 0.2 * ((7 * i) % 10) / 9 for i in range(full)])
        cases = [
            ("steady, full blocks", steady(full), True),
            ("steady, one layout, two slices", steady(two_slices), True),
            ("steady, one layout, one run short of two slices", steady(two_slices - 1), False),
            ("steady, two layouts, the fewest runs in each", steady(2 * fewest, layouts=alternating), True),
            ("steady, two layouts, one run short in one", steady(2 * fewest - 1, layouts=alternating[:-1]), False),
            ("steady, two layouts, all runs in one but one",
             steady(2 * fewest, layouts=[0] * (2 * fewest - 1) + [1]), False),
            ("noisy", noisy, False),
            ("noisy kernel whose work was removed",
             merge(steady(full), make([1e-9 * (1 + i % 3) for i in range(full)], kernel="benchreg", removed=True)),
             True),
            ("a steady and a noisy kernel",
             merge(steady(full), make([1.0 + 0.2 * (i % 5) for i in range(full)], kernel="benchfn")), False),
            ("no figure of a kernel", merge(steady(full), make([None] * full, kernel="benchfn")), True),
        ]
        for name, runs, done in cases:
            with self.subTest(name):
                self.assertIs(stats.sampling_done(runs), done)

    def test_precision_reached_per_kept_kernel(self):
        full = stats.SLICES * stats.BLOCK_RUNS
        runs = merge(steady(full), make([1e-9] * full, kernel="benchreg", removed=True),
                     make([2.0 + 0.2 * (i % 5) for i in range(full)], kernel="benchfn"))
        reached = stats.precision_reached(runs)
        self.assertEqual(sorted(reached), ["benchdbl", "benchfn"])
        self.assertLessEqual(reached["benchdbl"], stats.PRECISION)
        self.assertGreater(reached["benchfn"], stats.PRECISION)
        self.assertTrue(stats.sampling_done(runs, target=reached["benchfn"]))
        self.assertEqual(stats.kept_kernels(runs), ["benchfn", "benchdbl"])


class Ratio(unittest.TestCase):
    def test_pairs_are_taken_by_round(self):
        # A slow spell over rounds 20 to 39 falls on both builds; B takes
        # twice as long in every round.  B has no run in round 7, and A's
        # runs come in another order.
        base = [1.0 + (0.8 if 20 <= i < 40 else 0.0) + 0.0001 * (i % 3) for i in range(100)]
        a = make(base)[::-1]
        b = [r for r in make([2 * v for v in base]) if r["index"] != 7]
        r = stats.ratio(a, b, K, "median")
        self.assertEqual(r["pairs"], 99)
        self.assertAlmostEqual(r["ratio"], 2.0)
        self.assertLess(r["sampling"], 0.001)
        self.assertEqual(r["verdict"], stats.SLOWER)
        self.assertEqual(stats.ratio(b, a, K, "median")["verdict"], stats.FASTER)
        self.assertIsNone(stats.ratio(a, make([1.0] * 5, indices=list(range(101, 106))), K))

    def test_verdicts(self):
        rng = numpy.random.default_rng(7)
        same = dict(layouts=8, layout_sd=0.01)
        cases = [
            # The same build twice, or the same objects at another padding
            # (other layouts): no difference shown.
            ("same build, same layouts", 400, dict(layouts=1), dict(layouts=1), stats.SAME, stats.SAME),
            ("same objects, other layouts", 400, same, same, stats.SAME, stats.SAME),
            # A factor of 5 (unoptimised against optimised) is found either
            # way, even from 60 rounds over eight layouts.
            ("five times as slow", 400, same, dict(same, factor=5.0), stats.SLOWER, stats.SLOWER),
            ("five times as fast", 400, dict(same, factor=5.0), same, stats.FASTER, stats.FASTER),
            ("five times as slow, 60 rounds", 60, same, dict(same, factor=5.0), stats.SLOWER, stats.SLOWER),
            # 3% is shown by runs taken together, not by two invocations
            # apart, which a busy minute of the host can make 5% apart.
            ("3% slower over eight layouts", 400, dict(layouts=8, layout_sd=0.003),
             dict(layouts=8, layout_sd=0.003, factor=1.03), stats.SLOWER, stats.SAME),
        ]
        for name, rounds, kw_a, kw_b, paired_verdict, apart_verdict in cases:
            with self.subTest(name):
                a, b = simulate(rng, rounds, **kw_a), simulate(rng, rounds, **kw_b)
                paired, apart = stats.ratio(a, b, K), stats.diff(a, b, K)
                self.assertEqual(paired["verdict"], paired_verdict, paired)
                self.assertEqual(apart["verdict"], apart_verdict, apart)
                for r, verdict in ((paired, paired_verdict), (apart, apart_verdict)):
                    self.assertLess(r["low"], r["ratio"])
                    self.assertGreater(r["high"], r["ratio"])
                    if verdict != stats.SAME:
                        self.assertLess(r["p"], stats.ALPHA)

    def test_other_layouts_of_the_same_code_are_no_difference(self):
        # Each layout of A and of B at one speed (to 0.01%), 3% apart;
        # B's layouts are A's in another order, but its fastest one faster
        # still, which makes B 2% faster over its layouts.  Every slice of
        # time shows that (so the paired rank test over slices does), but
        # the layouts are spread far wider: the interval, which takes them
        # in, holds 1, and the unpaired test over layouts shows nothing.
        offsets_a = [1.00, 1.03, 1.06, 1.09, 1.12, 1.15, 1.18, 1.21]
        offsets_b = [1.21, 1.18, 1.15, 1.12, 1.09, 1.06, 1.03, 0.85]
        layouts = [i % 8 for i in range(400)]
        jitter = [1 + 1e-5 * (i % 7) for i in range(400)]
        a = make([offsets_a[j] * e for j, e in zip(layouts, jitter)], layouts=layouts)
        b = make([offsets_b[j] * e for j, e in zip(layouts, jitter)], layouts=layouts)
        paired, apart = stats.ratio(a, b, K), stats.diff(a, b, K)
        self.assertLess(paired["p"], stats.ALPHA)
        self.assertGreater(apart["p"], 0.5)
        for r in (paired, apart):
            self.assertLess(r["low"], 1)
            self.assertGreater(r["high"], 1)
            self.assertEqual(r["verdict"], stats.SAME)

    def test_two_invocations_of_the_same_build_do_not_differ(self):
        rng = numpy.random.default_rng(3)
        offsets = rng.normal(0.0, 0.01, 8)
        # No host term: the rank test over layouts alone keeps them together.
        verdicts = [stats.diff(simulate(rng, 300, layouts=8, offsets=offsets),
                               simulate(rng, 300, layouts=8, offsets=offsets), K, host=0.0)["verdict"]
                    for _ in range(20)]
        self.assertGreaterEqual(verdicts.count(stats.SAME), 18)

    def test_a_result_against_itself(self):
        runs = simulate(numpy.random.default_rng(5), 200, layouts=8, layout_sd=0.01)
        d = stats.diff(runs, runs, K)
        self.assertEqual((d["ratio"], d["p"], d["verdict"]), (1.0, 1.0, stats.SAME))
        self.assertIsNone(stats.diff(runs, make([None] * 3), K))


support.main()
