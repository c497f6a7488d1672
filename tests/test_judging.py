"""storage/judging.py, the summary of an invocation: the host terms it
takes from its own blocks of time, the statistics and the ratios to the
baseline made with them, and the same intervals judged again from a
saved copy (--diff and tools/report judge saved results anew).  The runs
are on a controlled clock (support.timed_runs); no clock is read."""

import math

import support
from figures import stats  # noqa: E402 (support puts tools/ on the path)
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402

K = "benchdbl"


def drifting():
    """Two builds over 40 s whose figures drift by 5% (an inside term
    beside the constant), b 1.1 times as slow, a the baseline."""
    return support.make_result([support.make_build("a", runs=support.timed_runs(drift=0.05, seed=1)),
                                support.make_build("b", runs=support.timed_runs(base=1.1, drift=0.05, seed=2))],
                               baseline="a")


class Terms(support.Scratch):
    GROUP = "judging"

    def test_a_saved_result_is_judged_with_the_terms_it_was_made_with(self):
        made = drifting()
        terms = made.invocation.host_terms[K]
        self.assertEqual((terms.figure_source, terms.ratio_source), ("this invocation", "this invocation"))
        self.assertGreater(terms.figure[0], stats.HOST * 1.2)
        loaded = loader.load(self.write("r.json", made.to_saved()))
        for old, new in zip(made.builds, loaded.builds):
            for key in ("low", "high", "host", "ratio_host"):
                self.assertEqual(getattr(new.kernels[K], key), getattr(old.kernels[K], key), key)
        # The ratio judged again from the saved runs and terms: the interval
        # saved with the result.
        entry = made.invocation.baseline.ratios["b"][K]
        base, other = loaded.builds
        again = judging.judge_pair(base, other, K, True, "min")
        self.assertEqual((again.low, again.high, again.verdict), (entry.low, entry.high, entry.verdict))
        # --diff of the result and itself: both sides' saved figure terms,
        # not the constants.
        diffed = judging.judge_pair(base, base, K, False, "min")
        constants = stats.diff(base.runs, base.runs, K, "min", stats.HOST)
        self.assertGreater(diffed.precision, constants["precision"] * 1.2)

    def test_two_exact_figures_lie_within_both_clocks_steps(self):
        # Two DOS builds run once each (their clock repeats exactly) whose
        # clocks tick at 1% and 2% of their figures: the ratio's interval
        # is the two steps added, each figure up to a tick off.
        old, new = support.make_result([
            support.make_build("a", figures=[1.0], runs_on="dosbox", clock_steps={K: 0.01}),
            support.make_build("b", figures=[2.0], runs_on="dosbox", clock_steps={K: 0.02})]).builds
        for paired in (True, False):
            with self.subTest(paired=paired):
                judged = judging.judge_pair(old, new, K, paired, "min")
                self.assertAlmostEqual(judged.ratio, 2.0)
                self.assertAlmostEqual(judged.high / judged.ratio, math.exp(0.03))
                self.assertAlmostEqual(judged.ratio / judged.low, math.exp(0.03))

    def test_the_same_code_has_no_difference_to_show(self):
        # b's runs 1.1 times as slow as a's: a difference the interval
        # shows.  Where the two kernels run the same machine code (their
        # loops and call trees the same but for addresses) the ratio stands
        # and its verdict is "the same code"; otherwise the interval's.
        loop = "15d8:  addsd  %xmm2,%xmm0\n15dc:  sub    $0x1,%eax\n15df:  jne    15d8\n"
        moved = loop.replace("15d", "25d")
        calls = {"f0": "10:  ret\n"}
        dos = "04eb:  inc word [bp-0x8]\n04ee:  cmp word [bp-0x8],byte +0x28\n04f2:  jnz short 0x4eb\n04f4:  jmp 0x4eb\n"
        dos_moved = dos.replace("04e", "04f").replace("0x4eb", "0x4fb").replace("04f2", "0502").replace("04f4", "0504")
        cases = [  # a's listing of K, b's, paired, the verdict
            ("the same loop at other addresses", {"loop": loop}, {"loop": moved}, True, stats.SAME_CODE),
            ("another register", {"loop": loop}, {"loop": loop.replace("xmm2", "xmm3")}, True, stats.SLOWER),
            ("the same loop calling other code", {"loop": loop, "calls": calls},
             {"loop": moved, "calls": {"f0": "10:  nop\n11:  ret\n"}}, True, stats.SLOWER),
            ("the same loop and callees", {"loop": loop, "calls": calls},
             {"loop": moved, "calls": dict(calls)}, True, stats.SAME_CODE),
            # A DOS build's loop as ndisasm writes it: "0x" before a
            # target, "short" before a near one.
            ("a DOS loop at other addresses", {"loop": dos}, {"loop": dos_moved}, True, stats.SAME_CODE),
            ("a DOS loop jumping elsewhere", {"loop": dos}, {"loop": dos.replace("jnz short 0x4eb", "jnz 0x4ed")},
             True, stats.SLOWER),
            ("no machine code kept of one", {"loop": loop}, None, True, stats.SLOWER),
            ("the work removed in both", {"loop": None}, {"loop": None}, True, stats.SLOWER),
            # Two invocations' figures (--diff, the rows over time) are
            # judged by their intervals: another time, another machine.
            ("the same code in two invocations", {"loop": loop}, {"loop": moved}, False, stats.SLOWER),
        ]
        for name, first, second, paired, verdict in cases:
            with self.subTest(name):
                builds = [support.make_build(n, runs=support.timed_runs(base=base, seed=seed),
                                             listings=None if entry is None else {K: entry})
                          for n, base, seed, entry in (("a", 1.0, 1, first), ("b", 1.1, 2, second))]
                made = support.make_result(builds, baseline="a")
                old, new = made.builds
                judged = judging.judge_pair(old, new, K, paired, "min")
                self.assertEqual(judged.verdict, verdict)
                self.assertGreater(judged.ratio, 1.05)
                if paired:
                    self.assertEqual(made.invocation.baseline.ratios["b"][K].verdict, verdict)

    def test_runs_too_short_for_blocks_of_time_have_no_verdict(self):
        # b's runs 1.1 times as slow as a's, 400 rounds: over 40 s they hold
        # blocks of time enough and the interval's verdict stands; over 2 s
        # they hold fewer than stats.MIN_HOST_BLOCKS, the host's part is not
        # measured and the verdict is "too few blocks".
        # The i386 builds run under qemu-i386 in the same rounds are held
        # to the same rule; another machine's, timed after the rounds, not.
        where = {"linux": dict(runs_on="linux"), "i386": dict(runs_on="qemu", target="i686-linux-gnu"),
                 "aarch64": dict(runs_on="qemu", target="aarch64-linux-gnu")}
        for seconds, machine, verdict in ((40.0, "linux", stats.SLOWER), (2.0, "linux", stats.TOO_FEW_BLOCKS),
                                          (2.0, "i386", stats.TOO_FEW_BLOCKS), (2.0, "aarch64", None)):
            with self.subTest(seconds=seconds, machine=machine):
                made = support.make_result(
                    [support.make_build(n, runs=support.timed_runs(seconds=seconds, base=base, seed=seed),
                                        **where[machine])
                     for n, base, seed in (("a", 1.0, 1), ("b", 1.1, 2))], baseline="a")
                old, new = made.builds
                self.assertEqual(stats.too_few_blocks(old.runs, new.runs, K), seconds < 10)
                judged = judging.judge_pair(old, new, K, True, "min")
                if verdict is None:
                    self.assertNotEqual(judged.verdict, stats.TOO_FEW_BLOCKS)
                else:
                    self.assertEqual(judged.verdict, verdict)
                self.assertGreater(judged.ratio, 1.05)


if __name__ == "__main__":
    support.main()
