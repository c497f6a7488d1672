"""storage/history.py: what the host terms take from the invocations
saved before (their digests, read from the store) and from the current
one: which saved invocations count (the same machine, statistic and
programs), the terms each source gives, and the note of a build whose
programs changed beneath the same definition.  The runs are simulated
from seeded generators (support.simulate_runs); no clock is read."""

import copy
import math
import unittest

import numpy

import support
from common import records  # noqa: E402 (support puts tools/ on the path)
from figures import hostterms  # noqa: E402
from figures import stats  # noqa: E402
from storage import history  # noqa: E402
from storage import judging  # noqa: E402
from storage import keep  # noqa: E402
from storage import store  # noqa: E402

K = "benchdbl"


class HostTerms(unittest.TestCase):
    def test_the_history_is_that_of_the_same_programs(self):
        # Saved invocations of builds a and b (their ratio 1.000 +-0.05%),
        # and the current one: only those whose programs are this one's
        # (by their digests) make its history; a build whose programs
        # changed beneath the same definition (a compiler rebuilt, the same
        # command) starts from the prior, and a note names the invocations
        # it is not the program of.  Saved results without digests are
        # never the same.  Within the same programs, a step of a factor of
        # 2 in one invocation moves the term by no more than its share.
        rng = numpy.random.default_rng(11)

        def result(n, b_programs=("b1",), shift=0.0, digests=True):
            builds = []
            for name, programs, figure in (("a", ("a1",), 1.0), ("b", b_programs, 2.0 * math.exp(shift))):
                b = {"name": name, "command": "cc -" + name, "compiler_version": "1", "runs_on": "linux",
                     "runs": [{"index": 1, "started": 0.0, "seconds": 30.0}],
                     "kernels": {K: {"figure": figure * math.exp(rng.normal(0, 0.0005)), "count": 9,
                                     "variance": 0.0}}}
                if digests:
                    b["programs"] = list(programs)
                builds.append(b)
            ratio = builds[1]["kernels"][K]["figure"] / builds[0]["kernels"][K]["figure"]
            return records.Result.from_saved({
                "host": "here", "cpu": "c", "settings": {"stat": "min"}, "date": "d%d" % n, "builds": builds,
                "baseline": {"build": "a", "ratios": {"b": {K: {"ratio": ratio, "variance": 0.0}}}}})
        clean = [dict(history.digest(result(n)), id=str(n)) for n in range(1, 11)]
        changed = [dict(history.digest(result(n, ("b0",))), id=str(n)) for n in range(1, 4)] + clean[3:]
        changed_once = [dict(history.digest(result(1, ("b0",))), id="1")] + clean[1:]
        old = [dict(history.digest(result(n, digests=False)), id=str(n)) for n in range(1, 11)]
        stepped = clean[:5] + [dict(history.digest(result(6, shift=math.log(2))), id="6")] + clean[6:]
        current = result(11)
        cases = [
            ("the same programs", clean, list(map(str, range(1, 11))), []),
            ("b's programs changed after 3", changed, list(map(str, range(4, 11))),
             ["b is not the program of invocations 1 to 3: no history"]),
            ("b's programs changed after 1", changed_once, list(map(str, range(2, 11))),
             ["b is not the program of invocation 1: no history"]),
            ("saved without digests", old, [], []),
        ]
        for name, saved, used, notes in cases:
            with self.subTest(name):
                terms = history.host_terms(saved, history.digest(current))[K]
                self.assertEqual(terms.ratio_source, "saved results" if used else "constants")
                self.assertEqual(history.changed_programs(saved, current), notes)
                if used:
                    self.assertLess(terms.ratio[0], 0.001)
                    pairs = [d["ratios"][K] for d in saved + [history.digest(current)]]
                    self.assertEqual(len([p for p in pairs if p]), len(saved) + 1)
        with self.subTest("a step of 2x inside a series"):
            cells = [history._cells_of(d, "ratios", K) for d in clean + [history.digest(current)]]
            poisoned = [history._cells_of(d, "ratios", K) for d in stepped + [history.digest(current)]]
            before, after = hostterms.between(cells), hostterms.between(poisoned)
            self.assertLess(math.sqrt(after[0]), 1.5 * math.sqrt(before[0]))
            self.assertLess(math.sqrt(after[0]), 0.001)
        # The stopping rule's prior takes the very programs built alone.
        built = [records.Build(name=b.name, runs_on="linux", programs=b.programs) for b in current.builds]
        expected = {"host": "here", "cpu": "c", "stat": "min", "seconds": None}
        self.assertLess(history.ratio_priors(clean, expected, built, "a")[K][0], 0.001)
        self.assertEqual(history.ratio_priors(old, expected, built, "a")[K], stats.RATIO_PRIOR)


    def test_terms_from_the_invocation_and_saved_results(self):
        # Five saved invocations of two builds on this machine, each 1%
        # slower or faster as a whole, and the current one: its own blocks,
        # the comparable saved ones as a prior, the constants without
        # either.  Saved invocations that are not comparable (another
        # length, left out, a fixed count) count for nothing.
        rng = numpy.random.default_rng(4)
        offsets = [0.0] * 8

        def invocation(shift, **settings):
            builds = []
            for name, factor in (("a", 1.0), ("b", 2.0)):
                runs = support.simulate_runs(rng, 400, layouts=8, offsets=offsets, factor=factor * shift)
                for r in runs:
                    r.started *= 10
                b = support.make_build(name, runs=runs, command=name, compiler_version="1", layouts=[None] * 8,
                                       programs=["%s%d" % (name, n) for n in range(8)])
                b.kernels = {k: judging.kernel_stats(b.runs, k, "min", host=0.0) for k in stats.KERNELS}
                builds.append(b.to_saved())
            return records.Result.from_saved({"host": "here", "cpu": "c", "builds": builds,
                                              "settings": dict({"stat": "min"}, **settings),
                                              "date": "2026-01-0%d" % len(settings)})
        saved = [dict(history.digest(invocation(s)), id="r%d.json" % n)
                 for n, s in enumerate([1.0, 1.01, 0.99, 1.0, 1.01])]
        odd = [dict(history.digest(invocation(1.3, runs=50)), id="fixed.json"),
               dict(history.digest(invocation(1.3)), id="left.json", left_out="busy")]
        current = history.digest(invocation(1.0))
        self.assertAlmostEqual(current["seconds"], 39.9, delta=0.2)
        inside = {K: {"figure": (0.0001, 9.0), "ratio": (0.0, 9.0)}}
        cases = [
            ("both", saved + odd, inside, "this invocation and saved results", 5),
            ("the saved results only", saved + odd, None, "saved results", 5),
            ("the invocation only (--history off)", [], inside, "this invocation", 0),
            ("only those not comparable", odd, inside, "this invocation", 0),
            ("neither", odd, None, "constants", 0),
        ]
        for name, digests, own, source, used in cases:
            with self.subTest(name):
                terms = history.host_terms(digests, current, own)[K]
                self.assertEqual((terms.figure_source, terms.invocations), (source, used))
                self.assertEqual(terms.used, ["r%d.json" % n for n in range(used)])
                if source == "constants":
                    self.assertEqual(terms.figure, [stats.HOST, stats.PRIOR_DF])
                    self.assertEqual(history.term({K: terms}, K, "ratio"), stats.RATIO_PRIOR)
                    continue
                found = terms.saved["figure"]
                invocation = stats.invocation_part(None if found is None else (found[0] ** 2, found[1]), stats.HOST)
                if found is not None:
                    # 1% from invocation to invocation beyond what each
                    # accounted for itself.
                    self.assertAlmostEqual(found[0], 0.01, delta=0.006)
                self.assertAlmostEqual(terms.invocation["figure"][0] ** 2, invocation[0])
                whole = stats.joined(None if own is None else own[K]["figure"], invocation)[0]
                self.assertAlmostEqual(terms.figure[0] ** 2, whole)
                if own is None:
                    # None of them had a baseline: no ratios were saved.
                    self.assertEqual(terms.ratio_source, "constants")
                self.assertEqual(history.term({K: terms}, K, "figure"), tuple(terms.figure)
                                 if terms.figure[1] is not None else terms.figure[0])
        self.assertEqual(history.term(None, K, "figure"), stats.PRIOR)
        self.assertEqual(history.term({K: {"figure": ["x", 3]}}, K, "figure"), stats.PRIOR)


class WellFormed(unittest.TestCase):
    def test_a_digest_read_back_is_taken_only_in_its_shape(self):
        good = {"cells": {K: {"a": [0.1, 0.01]}}, "ratios": {K: {"b": [0, 1]}}}
        cases = [
            ("as digest gives it", good, True),
            ("no ratios", {"cells": good["cells"]}, False),
            ("a kernel's entries not a table", dict(good, cells={K: [0.1, 0.01]}), False),
            ("a cell of one number", dict(good, ratios={K: {"b": [0.1]}}), False),
            ("a cell not a list", dict(good, ratios={K: {"b": 0.1}}), False),
            ("a text in a cell", dict(good, cells={K: {"a": ["0.1", 0.01]}}), False),
            ("a truth value in a cell", dict(good, cells={K: {"a": [True, 0.01]}}), False),
            ("an infinite variance", dict(good, cells={K: {"a": [0.1, math.inf]}}), False),
            ("not a number", dict(good, ratios={K: {"b": [math.nan, 1]}}), False),
            ("not a table", [good], False),
        ]
        for why, digest, taken in cases:
            with self.subTest(why):
                self.assertEqual(history.well_formed(digest), taken)


class Read(support.Scratch):
    GROUP = "history"

    def test_saved_results_read_once(self):
        # Results of this machine and of another in a store: the digests of
        # this machine's with its statistic, oldest first, each named by
        # its number; one result saved twice is one; one left out is not
        # read, nor a digest of another shape (the store is not trusted).
        runs = support.simulate_runs(numpy.random.default_rng(6), 200, layouts=8, offsets=[0.0] * 8)
        db = store.open_store(None, self.dir)
        numbers, expected = [], []

        def taken(host, day):
            return support.make_result([support.make_build("a", runs=copy.deepcopy(runs))], host=host, cpu="c",
                                       date="2026-01-0%dT10:00:00+00:00" % day)
        for n, host in enumerate(("here", "there", "here", "here")):
            saved = taken(host, n + 1)
            numbers.append(keep.save_result(saved, db))
            if host == "here":
                expected.append(dict(history.digest(saved), id=str(numbers[-1])))
        self.assertEqual(keep.save_result(taken("here", 1), db), numbers[0])
        self.assertEqual(history.read(db, "here", "c", "min"), expected)
        self.assertEqual(history.read(db, "here", "c", "q05"), [])
        self.assertTrue(db.leave_out(numbers[2], "a busy night"))
        self.assertEqual(len(history.read(db, "here", "c", "min")), 2)
        with db.transaction():
            db.execute("UPDATE invocations SET digest = ? WHERE id = ?", ('{"cells": [1]}', numbers[0]))
            db.execute("UPDATE invocations SET digest = ? WHERE id = ?", ("[", numbers[3]))
        self.assertEqual(history.read(db, "here", "c", "min"), [])
        db.close()


if __name__ == "__main__":
    support.main()
