"""The figures and their intervals (figures/stats.py, the host terms
between invocations of figures/hostterms.py, the changes over time of
figures/changes.py) against synthetic runs: fixed sequences, slow spells,
layouts with speeds of their own, and simulated invocations from a seeded
generator.  No clock is read anywhere.  What the host terms take from the
saved invocations is test_history.py's."""

import dataclasses
import math
import unittest

import numpy
import scipy.stats

import support
from figures import changes  # noqa: E402 (support puts tools/ on the path)
from figures import hostterms  # noqa: E402
from figures import stats  # noqa: E402

K = "benchdbl"


def make(values, kernel=K, layouts=None, indices=None, removed=False, status="ok", spacing=0.01):
    """Run records with the figures values of kernel, taken in rounds 1, 2...
    (or indices), in the layouts given (None: one layout), started spacing
    seconds apart."""
    return [support.make_run({kernel: v}, index=indices[i] if indices else i + 1,
                             layout=layouts[i] if layouts else None, started=spacing * i, status=status,
                             removed=(kernel,) if removed else (), seconds=0.01)
            for i, v in enumerate(values)]


def merge(*sets):
    """One build's runs measuring several kernels: the same rounds, each
    kernel's figure from its own set."""
    out = []
    for group in zip(*sets):
        run = dataclasses.replace(group[0], figures=dict(group[0].figures), removed=dict(group[0].removed))
        for r in group[1:]:
            for k in stats.KERNELS:
                if r.figures[k] is not None:
                    run.figures[k] = r.figures[k]
                    run.removed[k] = r.removed[k]
        out.append(run)
    return out


def steady(n, base=1.0, wobble=0.0001, kernel=K, **kw):
    """n figures within +-wobble of base, in a fixed order of 10 steps."""
    return make([base * (1 + wobble * ((7 * i) % 10 - 4.5) / 4.5) for i in range(n)], kernel=kernel, **kw)


simulate = support.simulate_runs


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
        # would hold the fast runs all together.  (The slow runs less than
        # 1 / DISTURBED times the fast: none of these is disturbed.)
        values = [4.5, 4.5, 4.5, 4.5, 1.0] * 5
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
        runs[3].wrong = [K]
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

    def test_the_interval_takes_in_the_positions_not_taken(self):
        # Each run at its layout's speed exactly, the layouts 4% apart at
        # most: the runs give no width, only positions left out can.  Eight
        # layouts are every position once (a census); five of the eight
        # leave three to chance (a finite population); sixteen are both
        # link orders, a factor of two levels whose 2% difference counts
        # as one draw of the order.
        offsets = [1.00, 1.04, 1.01, 1.03, 1.00, 1.02, 1.04, 1.01]
        t4, t1 = scipy.stats.t.ppf(0.975, 4), scipy.stats.t.ppf(0.975, 1)
        five = numpy.log(offsets[:5])
        order = math.log(1.02) / 2
        cases = [("census", 8, offsets, 0.0, "runs"),
                 ("five positions", 5, offsets[:5],
                  math.sinh(t4 * math.sqrt(2 * (3 / 8) * numpy.var(five, ddof=1) / 5)), "positions"),
                 ("both link orders", 16, offsets + [1.02 * v for v in offsets],
                  math.sinh(t1 * math.sqrt(2) * order), "link order")]
        for name, count, speeds, sampling, widest in cases:
            with self.subTest(name):
                runs = make([speeds[i % count] for i in range(50 * count)],
                            layouts=[i % count for i in range(50 * count)])
                s = stats.summary(runs, K, "median", host=0.0)
                self.assertEqual(s["blocks"], [10, count])
                self.assertAlmostEqual(s["sampling"], sampling)
                self.assertAlmostEqual(s["figure"], math.exp(numpy.mean(numpy.log(speeds))))
                self.assertEqual(s["widest"], widest)
        runs = make([offsets[i % 8] for i in range(400)], layouts=[i % 8 for i in range(400)])
        s = stats.summary(runs, K, "median")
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

    def test_no_figure_from_too_few_runs_a_cell(self):
        # Two code layouts at two stack positions (four cells), the cells'
        # floors 1.0, 1.1, 1.2 and 1.3, each run at most 1% above its floor.
        # A disturbed run (a trial charged for no time: 2e-09 beside 1.0)
        # is left out, never the figure; a cell of too few runs makes the
        # build's cells its code layouts, each over its runs at every
        # position.  The figure always lies within its cells' minima.
        floors = {(0, 0): 1.0, (0, 1): 1.1, (1, 0): 1.2, (1, 1): 1.3}

        def runs_of(counts, disturbed=None):
            out, n = [], 0
            for cell, count in counts.items():
                for i in range(count):
                    n += 1
                    value = floors[cell] * (1 + 0.01 * (i % 2))
                    if (cell, i) == disturbed:
                        value = 2e-09
                    out.append(support.make_run({K: value}, index=n, layout=cell[0], stack=cell[1],
                                                started=0.01 * n, seconds=0.01))
            return out

        every = dict.fromkeys(floors, 4)
        cases = [  # the runs, the figure, the cells' level, runs left out
            ("every cell enough", runs_of(every), (1.0 * 1.1 * 1.2 * 1.3) ** 0.25, "cells", 0),
            ("a disturbed run among its cell's", runs_of(every, ((0, 0), 2)), (1.0 * 1.1 * 1.2 * 1.3) ** 0.25,
             "cells", 1),
            ("one cell of one run", runs_of({(0, 0): 4, (0, 1): 4, (1, 0): 4, (1, 1): 1}),
             (1.0 * 1.2) ** 0.5, "code layouts", 0),
            ("a disturbed run alone in its cell", runs_of({(0, 0): 1, (0, 1): 4, (1, 0): 4, (1, 1): 4},
                                                          ((0, 0), 0)), (1.1 * 1.2) ** 0.5, "code layouts", 1),
        ]
        for name, runs, figure, level, left_out in cases:
            with self.subTest(name):
                got = stats.summary(runs, K)
                self.assertAlmostEqual(got["figure"], figure)
                self.assertEqual(stats.cells_held(runs, K)[3], level)
                self.assertEqual(stats.disturbed_count(runs, K), left_out)
                kept = [r for r in runs if r.figures[K] > 1e-3]
                minima = [min(r.figures[K] for r in kept if (r.layout, r.stack) == cell)
                          for cell in floors if any((r.layout, r.stack) == cell for r in kept)]
                self.assertLessEqual(min(minima), got["figure"])
                self.assertLessEqual(got["figure"], max(minima))


class Coverage(unittest.TestCase):
    """Honest intervals, judged both ways: across simulated invocations the
    figure of one falls in the interval of another at least nine times in
    ten, and the intervals are not three times as wide as that needs."""

    def judged(self, invocations):
        """(coverage, the factor on every interval's width that would just
        give 90%)."""
        needs = [abs(math.log(b["figure"] / a["figure"])) / math.log(a["high"] / a["figure"])
                 for i, a in enumerate(invocations) for j, b in enumerate(invocations) if i != j]
        return numpy.mean(numpy.array(needs) <= 1), numpy.quantile(needs, 0.9)

    def test_shared_spells_and_the_same_layouts(self):
        # Without shifts of the whole invocation, the runs' own interval
        # (no host term) must be honest by itself; with them, a host term
        # estimated from other invocations of the same builds.  A build's
        # layouts are the same positions in every invocation.
        rng = numpy.random.default_rng(1)
        offsets = numpy.random.default_rng(11).normal(0.0, 0.01, 8)
        cases = [("one layout", dict(layouts=1)),
                 ("eight layouts", dict(layouts=8, offsets=offsets)),
                 ("busy and quiet minutes", dict(layouts=8, offsets=offsets, host_sd=0.01))]
        for name, kw in cases:
            for stat in ("min", "q05"):
                with self.subTest(name, stat=stat):
                    host = 0.0
                    if kw.get("host_sd"):
                        history = [{b: self.cell(simulate(rng, 400, factor=1 + 0.1 * b, **kw), stat)
                                    for b in range(3)} for _ in range(6)]
                        variance, df = hostterms.between(history)
                        host = (math.sqrt(variance), df)
                        self.assertAlmostEqual(host[0], 0.01, delta=0.006)
                    figures = [stats.summary(simulate(rng, 400, **kw), K, stat, host=host) for _ in range(40)]
                    coverage, needed = self.judged(figures)
                    self.assertGreaterEqual(coverage, 0.9)
                    self.assertGreater(needed, 1 / 3)

    @staticmethod
    def cell(runs, stat):
        e = stats.estimate(runs, K, stat)
        return e.log, e.variance


timed = support.timed_runs


class Blocks(unittest.TestCase):
    """The host term an invocation measures itself, from its blocks of time."""

    def test_a_figures_term_from_its_blocks(self):
        # Ten blocks of 4 s.  A drift of 2% over the invocation: the blocks'
        # floors (each block's minimum is at its start) lie 0.2% apart; a
        # burst that slows one block in ten by 5%; neither: the runs' own
        # 0.1% above the floor, which the blocks' layouts show and which is
        # no part of the host's.  Too short (blocks of 1 s) or too few runs
        # for four blocks: no term of its own.  A burst in one block is left
        # out (the minimum of all runs does not see it); in two, the other
        # is one block of nine.
        drift = float(numpy.std([math.log(1 + 0.02 * j / 10) for j in range(10)], ddof=1))
        cases = [
            ("none", timed(), 0.0),
            ("drift", timed(drift=0.02), drift),
            ("drift, one layout", timed(layouts=1, drift=0.02), drift),
            ("a burst in one block", timed(burst=(0.5, 0.6, 1.05)), 0.0),
            ("bursts in two", timed(burst=(0.4, 0.6, 1.05)), math.log(1.05) / 3),
            ("too short", timed(seconds=7.0, drift=0.02), None),
            ("too few runs", timed(rounds=8 * 15, drift=0.02), None),
        ]
        for name, runs, sd in cases:
            with self.subTest(name):
                got = stats.host_part(runs, K)
                if sd is None:
                    self.assertIsNone(got)
                    continue
                self.assertAlmostEqual(math.sqrt(got[0]), sd, delta=0.15 * sd + 0.0003)
                self.assertGreater(got[1], 1)

    def test_a_ratios_term_from_its_blocks(self):
        # A drift or a burst that falls on both builds of the rounds cancels
        # in their ratio; one that falls on one build alone is the ratio's.
        a_drift, b_drift = timed(drift=0.02, seed=1), timed(base=1.1, drift=0.02, seed=2)
        a, b_burst = timed(seed=1), timed(base=1.1, burst=(0.4, 0.6, 1.05), seed=2)
        cases = [("shared drift", a_drift, b_drift, 0.0),
                 ("shared burst", timed(burst=(0.5, 0.6, 1.05), seed=1), timed(base=1.1, burst=(0.5, 0.6, 1.05), seed=2), 0.0),
                 ("a burst of one build in two blocks", a, b_burst, math.log(1.05) / 3),
                 ("too short", timed(seconds=5.0, seed=1), timed(seconds=5.0, seed=2), None)]
        for name, runs_a, runs_b, sd in cases:
            with self.subTest(name):
                got = stats.ratio_host_part(runs_a, runs_b, K)
                if sd is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(math.sqrt(got[0]), sd, delta=0.15 * sd + 0.0003)

    def test_the_two_parts_of_the_term(self):
        # The part that moves whole invocations: the constant, a guess of
        # PRIOR_DF degrees of freedom, or pooled with the saved invocations' estimate as PRIOR_DF degrees
        # of freedom at first; the inside term added to it (Satterthwaite).
        # fading as the saved ones' degrees of freedom grow (none left
        # from PRIOR_FADE_DF on).
        prior = stats.PRIOR_DF * (1 - 2.5 / stats.PRIOR_FADE_DF)
        cases = [(None, (0.0004, stats.PRIOR_DF)),
                 ((0.0001, 2.5), ((prior * 0.0004 + 2.5 * 0.0001) / (prior + 2.5), prior + 2.5)),
                 ((0.0001, 20.0), (0.0001, 20.0))]
        for saved, expected in cases:
            with self.subTest(saved=saved):
                got = stats.invocation_part(saved, 0.02)
                self.assertAlmostEqual(got[0], expected[0])
                self.assertEqual(got[1], expected[1])
        self.assertEqual(stats.joined(None, (0.0004, math.inf)), (0.0004, math.inf))
        variance, df = stats.joined((0.0001, 9.0), (0.0004, 4.0))
        self.assertAlmostEqual(variance, 0.0005)
        self.assertAlmostEqual(df, 0.0005 ** 2 / (0.0001 ** 2 / 9 + 0.0004 ** 2 / 4))
        self.assertEqual(stats.pooled([(1.0, 2), (4.0, 6), None]), (3.25, 8))
        self.assertIsNone(stats.pooled([None]))


def record(**kw):
    """A digest record of a comparable invocation, with kw changed."""
    d = {"host": "here", "cpu": "c", "stat": "min", "seconds": 40.0, "interrupted": False,
         "fixed_runs": None, "left_out": None}
    d.update(kw)
    return d


class HostTerms(unittest.TestCase):
    def test_comparable_invocations(self):
        current = record()
        cases = [
            ("the same", record(), None),
            ("another host", record(host="there"), "another host"),
            ("another processor", record(cpu="d"), "another processor"),
            ("another statistic", record(stat="q05"), "another statistic"),
            ("left out", record(left_out="a busy machine"), "left out"),
            ("interrupted", record(interrupted=True), "interrupted"),
            ("a fixed count of runs", record(fixed_runs=50), "a fixed count of runs"),
            ("2.5 times as short", record(seconds=16.0), None),
            ("shorter still", record(seconds=15.9), "another length"),
            ("2.5 times as long", record(seconds=100.0), None),
            ("longer still", record(seconds=101.0), "another length"),
            ("a length unknown", record(seconds=None), "no length"),
            ("not a record", ["x"], "not a record"),
        ]
        for name, r, why in cases:
            with self.subTest(name):
                self.assertEqual(hostterms.why_not(r, current), why)
        self.assertEqual(hostterms.comparable([c[1] for c in cases], current), [cases[0][1], cases[7][1], cases[9][1]])
        # An invocation yet to run, of a length unknown: any length will do;
        # of one within a range: within a factor of 2.5 of it.
        self.assertIsNone(hostterms.why_not(record(seconds=3.0), record(seconds=None)))
        for seconds, why in ((8.0, None), (7.9, "another length"), (112.5, None), (113.0, "another length")):
            self.assertEqual(hostterms.why_not(record(seconds=seconds), record(seconds=(20.0, 45.0))), why)

    def test_between_invocations(self):
        # Log figures of three builds in thirty invocations: each
        # invocation shifted by +-1% as a whole, or each figure its own; the
        # sampling variance is the runs' share of it.  Too few invocations
        # or units seen in too few of them: no term (the three builds of
        # two invocations are one step of the host, not three).
        rng = numpy.random.default_rng(5)
        shifts = rng.normal(0.0, 0.01, 30)

        def table(sd_own=0.0, variance=0.0, builds=3, invocations=30):
            return [{b: (0.1 * b + shifts[i] + rng.normal(0.0, sd_own) if sd_own else 0.1 * b + shifts[i], variance)
                     for b in range(builds)} for i in range(invocations)]
        cases = [
            ("the invocations shifted", table(), 0.01, 0.005),
            ("a part the runs' own", table(variance=0.00005), math.sqrt(max(0.0, 0.0001 - 0.00005)), 0.005),
            ("all of it the runs' own", table(variance=0.01), 0.0, 0.0),
            ("too few invocations", table(builds=1, invocations=3), None, None),
            ("builds seen in two invocations", table(invocations=2), None, None),
            ("builds seen once", [{"b%d" % i: (0.1 * i, 0.0)} for i in range(9)], None, None),
        ]
        # Its constants, written out, are those of SKIP_QUANTILE.
        bound = scipy.stats.chi2.ppf(hostterms.SKIP_QUANTILE, 1)
        self.assertAlmostEqual(hostterms.SKIP_BOUND, bound / scipy.stats.chi2.ppf(0.5, 1))
        self.assertAlmostEqual(hostterms.SKIP_FACTOR, scipy.stats.chi2.cdf(bound, 3) / hostterms.SKIP_QUANTILE)
        for name, invocations, sd, delta in cases:
            with self.subTest(name):
                got = hostterms.between(invocations)
                if sd is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(math.sqrt(got[0]), sd, delta=delta)

    def test_one_poisoned_invocation_among_ten(self):
        # Nine invocations whose figures repeat within 0.1% and ratios
        # within 0.05%, and one short one taken while the machine was busy:
        # its figures 36% slower, its ratio 3% off.  The term is about the
        # nine's: the tenth moves it by no more than one of them would.
        rng = numpy.random.default_rng(9)
        figures = [{b: (0.1 * b + rng.normal(0.0, 0.001), 0.0) for b in range(2)} for _ in range(9)]
        ratios = [{("a", "b"): (rng.normal(0.0, 0.0005), 0.0)} for _ in range(9)]
        poisoned_figures = figures + [{b: (0.1 * b + math.log(1.36), 0.0) for b in range(2)}]
        poisoned_ratios = ratios + [{("a", "b"): (0.03, 0.0)}]
        for name, clean, poisoned in (("figures", figures, poisoned_figures), ("ratios", ratios, poisoned_ratios)):
            with self.subTest(name):
                before, after = hostterms.between(clean), hostterms.between(poisoned)
                one_more = hostterms.between(clean + clean[:1])
                self.assertLess(math.sqrt(after[0]), 1.5 * math.sqrt(before[0]))
                self.assertLess(abs(after[0] - before[0]), 2 * abs(one_more[0] - before[0]) + before[0] / 2)

    def test_an_estimated_term_widens_by_its_degrees_of_freedom(self):
        runs = simulate(numpy.random.default_rng(2), 400, layouts=8, offsets=[0.0] * 8)
        known = stats.summary(runs, K, host=0.01)["precision"]
        self.assertEqual(stats.summary(runs, K, host=(0.01, math.inf))["precision"], known)
        self.assertGreater(stats.summary(runs, K, host=(0.01, 3))["precision"], known)

    def test_no_interval_narrower_than_either_of_its_parts(self):
        # A runs' part of few degrees of freedom beside a prior of many:
        # Satterthwaite's degrees of freedom of the sum exceed the runs'
        # own, and Student's t of them alone would print an interval
        # narrower than the runs show.  Each whole interval holds both
        # parts' own intervals, whatever the combination.
        def alone(variance, df, repeat):
            t = scipy.stats.t.ppf(1 - (1 - stats.LEVEL) / 2, df)
            return t * math.sqrt(variance * (2 if repeat else 1))

        cases = [  # runs' sd, its degrees of freedom, the host's sd and its
            (0.013, 1, stats.RATIO_HOST, stats.PRIOR_DF),
            (0.013, 3, stats.RATIO_HOST, stats.PRIOR_DF),
            (0.013, 30, stats.RATIO_HOST, stats.PRIOR_DF),
            (0.001, 1, stats.HOST, stats.PRIOR_DF),
            (0.001, 3, stats.HOST, stats.PRIOR_DF),
            (0.001, 30, stats.HOST, stats.PRIOR_DF),
            (0.004, 1, 0.004, 2.0),
            (0.004, 30, 0.004, math.inf),
        ]
        for sd, df, host, host_df in cases:
            for repeat in (False, True):
                with self.subTest(runs=(sd, df), host=(host, host_df), repeat=repeat):
                    est = stats.Estimate(0.0, [("runs", sd * sd, df)], 0.0, [10, 8], [0.0])
                    whole = est.half_width(host, repeat, host_df=host_df)
                    self.assertGreaterEqual(whole, alone(sd * sd, df, repeat) * (1 - 1e-12))
                    self.assertGreaterEqual(whole, alone(host * host, host_df, repeat) * (1 - 1e-12))
                    # What the notes give as the runs' own part is no
                    # wider than the whole printed beside it.
                    self.assertLessEqual(est.half_width(0.0, repeat), whole)
        # The prior stands as a guess: a host term from the constants alone
        # is wider than the same term known exactly.
        runs = simulate(numpy.random.default_rng(3), 400, layouts=8, offsets=[0.0] * 8)
        self.assertGreater(stats.summary(runs, K)["precision"], stats.summary(runs, K, host=stats.HOST)["precision"])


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


    def test_ratios_wait_for_every_layouts_slices(self):
        # Steady figures in eight layouts: a figure is known once each
        # layout has its fewest runs; a ratio once each has its slices.
        fewest, full = 8 * stats.MIN_LAYOUT_RUNS, 8 * stats.SLICES * stats.BLOCK_RUNS
        for rounds, figure, ratio in ((fewest - 1, False, False), (fewest, True, False),
                                      (full - 1, True, False), (full, True, True)):
            with self.subTest(rounds=rounds):
                layouts = [i % 8 for i in range(rounds)]
                a, b = steady(rounds, layouts=layouts), steady(rounds, base=2.0, layouts=layouts)
                self.assertIs(stats.sampling_done(b), figure)
                self.assertIs(stats.ratio_sampling_done(a, b), ratio)

    def test_ratios_stop_once_the_whole_interval_is_narrow(self):
        # A ratio known to +-r from its runs, asked for to within 1.5 r: done
        # without a host term or with a small one; not with one that makes
        # the whole interval wider than that, however small r is beside it
        # (RATIO_HOST where none is given).  The runs are too short for
        # blocks of their own.
        rng = numpy.random.default_rng(8)
        a = simulate(rng, 400, layouts=8, offsets=[0.0] * 8)
        b = simulate(rng, 400, layouts=8, offsets=[0.0] * 8, factor=1.1)
        r = stats.ratio_sampling(a, b)[K]
        z = scipy.stats.norm.ppf(0.975)
        for host, done in ((0.0, True), (r / z, True), ((r / z, 5), True), (1.5 * r / z, False), (10 * r / z, False)):
            with self.subTest(host=host):
                self.assertIs(stats.ratio_sampling_done(a, b, 1.5 * r, hosts={K: host}), done)
        self.assertIs(stats.ratio_sampling_done(a, b, 1.5 * r), bool(math.hypot(r, stats.RATIO_HOST * z) <= 1.5 * r))
        self.assertIs(stats.ratio_sampling_done(a, b, 0.5 * r), False)

class Ratio(unittest.TestCase):
    def test_pairs_are_taken_by_round(self):
        # A slow spell over rounds 20 to 39 falls on both builds; B takes
        # twice as long in every round.  B has no run in round 7, and A's
        # runs come in another order.
        base = [1.0 + (0.8 if 20 <= i < 40 else 0.0) + 0.0001 * (i % 3) for i in range(100)]
        a = make(base)[::-1]
        b = [r for r in make([2 * v for v in base]) if r.index != 7]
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

    def test_the_verdict_is_that_of_the_interval_shown(self):
        # Four slices of runs (20 a build) are too few for the signed-rank
        # test ever to reject (p >= 1/8): an interval that leaves out 1 still
        # says slower.  A clock that repeats exactly (DOSBox's, one run a
        # build) gives exact figures, one tick apart at most: 2.7% apart is
        # a difference, a tie or a tick is none.  The figures of two
        # invocations (diff) follow the same rule.
        dos, tick = (True, 0.0004), (True, None)
        cases = [
            ("an interval leaving out 1, 4 slices", steady(20), steady(20, base=1.2), None, stats.SLOWER),
            ("an interval holding 1", steady(400), steady(400, base=1.00001, wobble=0.001), None, stats.SAME),
            ("an exact clock, 2.7% apart", make([1.0]), make([0.973]), (dos, dos), stats.FASTER),
            ("an exact clock, a tie", make([1.0]), make([1.0]), (dos, dos), stats.SAME),
            ("an exact clock, within a tick", make([1.0]), make([1.0005]), (dos, dos), stats.SAME),
            ("an exact clock, its tick unknown", make([1.0]), make([1.005]), (tick, tick), stats.SAME),
            ("runs that repeat, on any clock", make([1.0] * 3), make([1.01] * 3), None, stats.SLOWER),
        ]
        for name, a, b, clocks, verdict in cases:
            with self.subTest(name):
                for judged in (stats.ratio(a, b, K, clocks=clocks), stats.diff(a, b, K, clocks=clocks)):
                    self.assertEqual(judged["verdict"], verdict, judged)
                    inside = judged["low"] <= 1 <= judged["high"]
                    self.assertEqual(inside, verdict == stats.SAME, judged)
                if clocks or name.startswith("runs that repeat"):
                    step = stats._step_of(clocks[0]) if clocks else stats.EXACT_STEP
                    # Exact: the ratio of the two figures, two ticks wide.
                    self.assertAlmostEqual(judged["ratio"], b[0].figures[K] / a[0].figures[K])
                    self.assertAlmostEqual(math.log(judged["high"] / judged["ratio"]), 2 * step)
                    s = stats.summary(a, K, clock=clocks[0] if clocks else None)
                    self.assertAlmostEqual(math.log(s["high"] / s["figure"]), step)
        # One run of a clock not known to repeat has no interval.
        self.assertIsNone(stats.summary(make([1.0]), K)["low"])

    def test_the_same_code_at_other_positions(self):
        # Each layout of A and of B at one speed (to 0.01%), 3% apart: the
        # eight layouts are every position modulo 128 once.  The same code
        # further on takes the same positions in another order (a rotation)
        # and has the same figure.  Where one position of B is faster
        # still, B is 2% faster over all positions: the ratio of runs
        # taken together shows it, while the unpaired test over layouts
        # and the host's share of two invocations apart leave it open.
        offsets_a = [1.00, 1.03, 1.06, 1.09, 1.12, 1.15, 1.18, 1.21]
        layouts = [i % 8 for i in range(400)]
        jitter = [1 + 1e-5 * (i % 7) for i in range(400)]
        cases = [("rotated", offsets_a[3:] + offsets_a[:3], stats.SAME),
                 ("one position faster", [1.21, 1.18, 1.15, 1.12, 1.09, 1.06, 1.03, 0.85], stats.FASTER)]
        a = make([offsets_a[j] * e for j, e in zip(layouts, jitter)], layouts=layouts)
        for name, offsets_b, paired_verdict in cases:
            with self.subTest(name):
                b = make([offsets_b[j] * e for j, e in zip(layouts, jitter)], layouts=layouts)
                paired, apart = stats.ratio(a, b, K), stats.diff(a, b, K)
                self.assertEqual(paired["verdict"], paired_verdict, paired)
                self.assertGreater(apart["p"], 0.5)
                self.assertEqual(apart["verdict"], stats.SAME)
                self.assertLess(apart["low"], 1)
                self.assertGreater(apart["high"], 1)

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


class Changes(unittest.TestCase):
    def test_cases(self):
        def series(values, half=0.003):
            return [(v, v * (1 - half), v * (1 + half)) for v in values]
        wobble = [1 + 0.001 * ((n * 7) % 5 - 2) for n in range(40)]
        cases = [
            # (what, points, the indexes of the steps found)
            ("flat", series(wobble), []),
            ("too short to cut", series([1, 1, 1.1]), []),
            ("a 1% step two invocations before the end", series(wobble[:30] + [w * 1.01 for w in wobble[30:32]]),
             [30]),
            ("a 1% step in the middle", series(wobble[:20] + [w * 1.01 for w in wobble[20:]]), [20]),
            ("two steps", series(wobble[:10] + [w * 0.98 for w in wobble[10:25]] + wobble[25:]), [10, 25]),
            ("one odd invocation is no step", series(wobble[:15] + [1.03] + wobble[16:]), []),
            ("the last invocation alone is no step", series(wobble[:20] + [1.05]), []),
            ("points without a figure passed over", series(wobble[:10]) + [(None, None, None)]
             + series([w * 1.02 for w in wobble[:10]]), [11]),
            ("intervals too narrow for the scatter", series([1 + 0.01 * ((n * 7) % 5 - 2) for n in range(40)],
                                                            half=0.0005), []),
        ]
        for what, points, expected in cases:
            with self.subTest(what):
                self.assertEqual([s.index for s in changes.steps(points)], expected)
        step, = changes.steps(series(wobble[:20] + [w * 1.01 for w in wobble[20:]]))
        self.assertAlmostEqual(step.size, 1.01, delta=0.001)
        self.assertLess(step.low, 1.01)
        self.assertGreater(step.high, 1.01)


support.main()
