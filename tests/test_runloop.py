"""The run loop of tools/compare: the order of the sampled rounds under a
controlled clock (when the budget and the stopping rule end them), what
starts and waits for the runs (a small process pinned beside them, asleep
while they go), and the lock that keeps two invocations off one CPU."""

import os
import signal
import subprocess
import time
import unittest

import support
from choosing import layouts as layout_design  # noqa: E402 (support puts tools/ on the path)
from common import records  # noqa: E402
from running import load  # noqa: E402
from running import runs  # noqa: E402
from figures import stats  # noqa: E402
from test_compare import GOOD, BROKEN, Tool, saved
from test_compare_faults import Processes


class Clock:
    """A clock that moves only when told to."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def build(name, layouts=1):
    return records.Build(name=name, layouts=[{}] * layouts if layouts > 1 else None)


def take(order, builds, clock, figure, seconds=0.01):
    """Drives an order as the run loop does: each run handed out takes
    seconds on the clock and is judged at once, with figure(build, round)
    for every kernel.  Returns what the order gave: (name, round) a run,
    "settle" a look."""
    given = []
    for item in order:
        if item is runs.SETTLE:
            given.append("settle")
            continue
        b, i = item
        clock.now += seconds
        value = figure(b, i)
        layout, stack = runs.cell_of(b, i)
        b.runs.append(records.Run(index=i, layout=layout, stack=stack, status="ok", started=clock.now,
                                  figures=dict.fromkeys(stats.KERNELS, value),
                                  removed=dict.fromkeys(stats.KERNELS, False)))
        given.append((b.name, i))
    return given


def looks(given):
    """The rounds after which the order looked at the stopping rule."""
    out, last = [], 0
    for item in given:
        if item == "settle":
            out.append(last)
        else:
            last = item[1]
    return out


class SampledRounds(unittest.TestCase):
    def test_the_budget_ends_the_runs_within_one_run(self):
        # Never the precision: every run a figure of its own.
        # (Steps of a power of two: the clock's sums are exact.)
        cases = [("3 builds, 100 layouts: mid-round", 3, 100, 1.0, 1 / 64),
                 ("2 builds, 8 layouts", 2, 8, 0.5, 1 / 256),
                 ("one build, no layouts", 1, 1, 0.25, 1 / 32)]
        for name, count, layouts, budget, seconds in cases:
            with self.subTest(name):
                clock = Clock()
                builds = [build("b%d" % n, layouts) for n in range(count)]
                given = take(runs.sampled_rounds(builds, 0.0001, budget, "min", clock), builds, clock,
                             lambda b, i: 1.0 + 0.37 * (i % 7), seconds)
                taken = [g for g in given if g != "settle"]
                # Handed out while the clock was under the budget, not one more.
                self.assertEqual(len(taken), budget / seconds)
                self.assertEqual(given[-1], "settle")
                # In rounds, the builds in turns.
                self.assertEqual(taken, [("b%d" % (n % count), n // count + 1) for n in range(len(taken))])
                self.assertEqual([b.sampling.budget_spent for b in builds], [True] * count)
                self.assertEqual([b.sampling.runs for b in builds], [len(b.runs) for b in builds])

    def test_the_rule_is_looked_at_less_often_as_the_runs_grow(self):
        for count in (1, 8):
            with self.subTest(layouts=count):
                # A cycle: every layout at every stack position once.
                layouts = len(layout_design.cells(count))
                clock = Clock()
                builds = [build("a", count), build("b", count)]
                given = take(runs.sampled_rounds(builds, 0.0001, 20000 / 1024, "min", clock), builds, clock,
                             lambda b, i: 1.0 + 0.37 * (i % 7), 1 / 1024)
                seen = looks(given)[:-1]
                self.assertEqual(seen[0], layouts)
                for before, after in zip(seen, seen[1:]):
                    self.assertEqual(after % layouts, 0, seen)
                    self.assertGreaterEqual(after - before, max(layouts, runs.CHECK_SPACING * before), seen)
                    self.assertLess(after - before, layouts + runs.CHECK_SPACING * before, seen)
                # 10000 rounds, and the rule looked at a few dozen times.
                self.assertEqual(len(builds[0].runs), 10000)
                self.assertLess(len(seen), 100)

    def test_the_precision_ends_the_runs_at_the_first_look_that_holds(self):
        # Steady figures: the rule holds once each layout has the fewest
        # runs it takes at each stack position.
        fewest = stats.MIN_LAYOUT_RUNS
        for count in (2, 8):
            with self.subTest(layouts=count):
                layouts = len(layout_design.cells(count))
                clock = Clock()
                builds = [build("a", count), build("b", count)]
                given = take(runs.sampled_rounds(builds, 0.5, 45.0, "min", clock), builds, clock,
                             lambda b, i: 2.0 if b.name == "a" else 3.0)
                self.assertEqual([len(b.runs) for b in builds], [fewest * layouts] * 2)
                self.assertEqual(looks(given)[-2:], [fewest * layouts] * 2)
                self.assertEqual([b.sampling.budget_spent for b in builds], [False, False])

    def test_the_time_goes_to_the_builds_still_wide(self):
        # Figures that come out of a table, not a program, and a clock that
        # counts the runs: "steady" is known after its first two slices,
        # "noisy" (its floor rising by 0.1% a round) not within the budget;
        # with "steady" as the baseline, "twin" (steady's figures exactly)
        # once the ratio has its slices, "noisy" not, so the baseline runs
        # on beside it; as the steps of a series (pairs), "twin" runs on
        # beside "noisy" after "steady" has stopped.  The rule looks every
        # CHECK_SPACING of the rounds.
        budget = 400

        def figure(name, i):
            return {"steady": 1.0, "twin": 1.0, "noisy": 1.0 + 0.001 * i}[name] * (1 + 1e-4 * (i % 3))

        def taken(names, baseline=None, seconds_a_run=1.0, pairs=()):
            builds = [records.Build(name=n) for n in names]

            def clock():
                return seconds_a_run * sum(len(b.runs) for b in builds)
            for step in runs.sampled_rounds(builds, stats.PRECISION, budget, "min", clock=clock,
                                            baseline=baseline, pairs=pairs):
                if step is not runs.SETTLE:
                    b, i = step
                    b.runs.append(support.make_run({"benchdbl": figure(b.name, i)}, index=i, started=clock(),
                                                   seconds=0.01))
            return {b.name: len(b.runs) for b in builds}, {b.name: b.sampling for b in builds}
        early, ratio = 2 * stats.BLOCK_RUNS, stats.SLICES * stats.BLOCK_RUNS
        cases = [
            ("each on its own", ["steady", "noisy"], None, {"steady": early}, {"noisy"}),
            ("ratios to a baseline", ["steady", "twin", "noisy"], "steady", {"twin": ratio}, {"steady", "noisy"}),
            ("every ratio known", ["steady", "twin"], "steady", {"steady": ratio, "twin": ratio}, set()),
            ("the steps of a series", ["steady", "twin", "noisy"], None, {"steady": ratio}, {"twin", "noisy"},
             [("steady", "twin"), ("twin", "noisy")]),
        ]
        for name, names, baseline, stopped, budget_spent, *pairs in cases:
            pairs = pairs[0] if pairs else ()
            with self.subTest(name):
                counts, sampling = taken(names, baseline, pairs=pairs)
                for n, fewest in stopped.items():
                    self.assertGreaterEqual(counts[n], fewest)
                    self.assertLessEqual(counts[n], fewest * (1 + runs.CHECK_SPACING) + 1)
                stopped = {n: counts[n] for n in stopped}
                # The budget went to the others, all of it.
                self.assertEqual(sum(counts.values()), budget if budget_spent else sum(stopped.values()))
                self.assertEqual({n for n in names if sampling[n].budget_spent}, budget_spent)
                self.assertEqual({n: sampling[n].ratios_to for n in names},
                                 {n: baseline if baseline and n != baseline else dict((b, a) for a, b in pairs).get(n)
                                  for n in names})
        # Runs of 10 ms: the ratios are known after a second, but taken on
        # for RATIO_SPAN seconds, so that slices are long enough to show
        # the host's spells.
        counts, _ = taken(["steady", "twin"], "steady", seconds_a_run=0.01)
        span = runs.RATIO_SPAN / 0.01 / 2
        self.assertGreaterEqual(counts["twin"], span)
        self.assertLessEqual(counts["twin"], span * (1 + runs.CHECK_SPACING) + 1)

    def test_too_few_blocks_for_a_verdict_extend_the_runs_to_the_ceiling(self):
        # Two builds, a baseline, runs of 0.25 s on the clock (a round of
        # both 0.5 s).  A verdict takes MIN_HOST_BLOCKS blocks of time of
        # BLOCK_RUNS runs and HOST_BLOCK_SECONDS each: 20 rounds, 10 s.
        # Short of them when the budget is spent, the runs go on for
        # blocks, up to the ceiling; steady figures stop once they have
        # them, noisy ones (never precise) run to the ceiling.
        def steady(b, i):
            return 2.0 if b.name == "a" else 3.0

        def noisy(b, i):
            return (2.0 if b.name == "a" else 3.0) * (1 + 0.01 * (i % 5))

        cases = [  # budget, figures, the rounds at the end (low, high), extended
            ("long enough", 30.0, noisy, (60, 60), None),
            ("too short, to the ceiling", 4.0, noisy, (16, 16), runs.extension(4.0)),
            ("too short, until the blocks", 6.0, steady, (20, 20 * (1 + runs.CHECK_SPACING) + 1), runs.extension(6.0)),
        ]
        for name, budget, figure, (low, high), extended in cases:
            with self.subTest(name):
                clock = Clock()
                builds = [build("a"), build("b")]
                take(runs.sampled_rounds(builds, 0.001, budget, "min", clock, baseline="a"), builds, clock,
                     figure, 0.25)
                self.assertEqual(len(builds[0].runs), len(builds[1].runs))
                self.assertGreaterEqual(len(builds[1].runs), low)
                self.assertLessEqual(len(builds[1].runs), high)
                self.assertEqual([b.sampling.extended for b in builds], [extended] * 2)
                if extended is None:
                    self.assertEqual([b.sampling.seconds for b in builds], [None] * 2)
                    continue
                self.assertLessEqual(builds[0].sampling.seconds, budget + extended)
                self.assertGreater(builds[0].sampling.seconds, budget)


class LoadSeen(support.Scratch):
    GROUP = "runloop"

    def test_what_else_the_machine_did(self):
        # Two readings of /proc/stat 100 ticks apart on three CPUs, the
        # runs pinned to CPU 2: the others busy 50 and 100 of their 100
        # ticks (1.5 CPUs), the pinned one 10 of its 100 stolen.
        before = "cpu  0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\ncpu2 0 0 0 0 0 0 0 0\nintr 5\n"
        after = ("cpu  0 0 0 0 0 0 0 0\ncpu0 40 0 10 50 0 0 0 0\ncpu1 90 0 10 0 0 0 0 0\n"
                 "cpu2 80 0 5 5 0 0 0 10\n")
        readings = [stats_of(self.write(name, text.encode())) for name, text in (("a", before), ("b", after))]
        got = load.seen(*readings, pinned=2, preempted=30, runs=10)
        self.assertEqual(got["cpus"], 3)
        self.assertAlmostEqual(got["other_busy"], 1.5)
        self.assertAlmostEqual(got["pinned_steal"], 0.1)
        self.assertAlmostEqual(got["pinned_busy"], 0.85)
        self.assertAlmostEqual(got["preempted"], 3.0)
        # Nothing to read (another system): nothing said, nothing failed.
        missing = os.path.join(self.dir, "no-such-file")
        self.assertEqual(load.cpu_times(missing), {})
        self.assertIsNone(load.seen({}, {}, pinned=0))


def stats_of(path):
    return load.cpu_times(path)


class Launcher(Tool):
    def test_runs_started_by_a_small_pinned_process_asleep_while_they_go(self):
        with open(self.path("watch.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -fake=watch\n")
        done = self.compare("--runs", "3", "--layouts", "2", self.path("watch.profile"),
                            os.path.join(GOOD, "alpha.profile"), "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        logged = self.logged()
        self.assertEqual([e["label"] for e in logged], ["watch", "alpha"] * 3)
        watched = [e["watched"] for e in logged if e["label"] == "watch"]
        self.assertEqual(len(watched), 3)
        self.assertTrue(any(a.endswith("/launcher.py") for a in watched[0]["starter"]["argv"]), watched[0])
        for entry, w in zip([e for e in logged if e["label"] == "watch"], watched):
            # One process starts every run, without numpy (the tool has it);
            # neither it nor the tool woke while the run went.
            self.assertFalse(w["starter"]["numpy"])
            self.assertTrue(w["tool"]["numpy"])
            self.assertEqual((w["starter"]["wakeups"], w["tool"]["wakeups"]), (0, 0))
            if len(os.sched_getaffinity(0)) > 1:
                self.assertEqual(w["starter"]["cpus"], entry["cpus"])
                self.assertEqual(len(entry["cpus"]), 1)
                self.assertNotIn(entry["cpus"][0], w["tool"]["cpus"])
        self.assertEqual(len({tuple(w["starter"]["argv"]) for w in watched}), 1)
        results = saved(self.path("r.json"))
        self.assertEqual([r["status"] for b in results["builds"] for r in b["runs"]], ["ok"] * 6)


class CpuLock(Processes):
    def setUp(self):
        super().setUp()
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("one CPU allowed here: no second one to take")

    def hang(self, *args, out):
        """Starts an invocation whose one run hangs until --timeout; returns
        it and the CPU it pinned the run to, once the run has started."""
        tool = self.start("--runs", "1", "--timeout", "60", "--profiles", BROKEN, "hang", *args, out=out)
        self.wait_for_run("hang", tool)
        cpus, = [e["cpus"] for e in self.logged() if e["label"] == "hang"]
        self.assertEqual(len(cpus), 1)
        return tool, cpus[0]

    def end(self, tool, sig=signal.SIGTERM):
        os.kill(tool.pid, sig)
        tool.communicate(timeout=60)

    def cpus_of(self, label):
        return {c for e in self.logged() if e["label"] == label for c in e["cpus"]}

    def test_a_later_invocation_takes_another_cpu(self):
        first, cpu = self.hang(out="out-1")
        try:
            done = subprocess.run([os.path.join(support.TOOLS, "compare"), "--out", self.path("out-2"),
                                   "--runs", "2", os.path.join(GOOD, "alpha.profile")],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env(),
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            other, = self.cpus_of("alpha")
            self.assertNotEqual(other, cpu)
            # (Its first choice, the last CPU, may have been free again:
            # other tests take CPUs too.)
            if other != max(os.sched_getaffinity(0)):
                self.assertRegex(done.stderr, r"CPU \d+ is taken by another invocation: this one pins its runs to CPU %d\n"
                                 % other)
            self.assertIsNone(first.poll())
        finally:
            self.end(first)
        self.assertNothingLeft()

    def test_with_cpu_named_a_later_invocation_waits_and_says_so(self):
        first, cpu = self.hang(out="out-1")
        try:
            with open(self.path("second.err"), "w") as err:
                second = subprocess.Popen([os.path.join(support.TOOLS, "compare"), "--out", self.path("out-2"),
                                           "--runs", "1", "--cpu", str(cpu), os.path.join(GOOD, "alpha.profile")],
                                          stdout=subprocess.DEVNULL, stderr=err, env=self.env(),
                                          start_new_session=True)
            deadline = time.monotonic() + 60
            while "waiting for it" not in support_read(self.path("second.err")):
                self.assertIsNone(second.poll(), support_read(self.path("second.err")))
                self.assertLess(time.monotonic(), deadline, "the second invocation never said it waits")
                time.sleep(0.05)
            self.assertIn("CPU %d is taken by another invocation (process %d): waiting for it" % (cpu, first.pid),
                          support_read(self.path("second.err")))
            time.sleep(0.5)
            self.assertNotIn("alpha", [e["label"] for e in self.logged()])
        finally:
            self.end(first)
        self.assertEqual(second.wait(timeout=120), 0, support_read(self.path("second.err")))
        self.assertEqual(self.cpus_of("alpha"), {cpu})
        self.assertNothingLeft()

    def test_a_crash_leaves_no_lock_held(self):
        first, cpu = self.hang("--cpu", str(min(os.sched_getaffinity(0))), out="out-1")
        self.end(first, signal.SIGKILL)
        done = subprocess.run([os.path.join(support.TOOLS, "compare"), "--out", self.path("out-2"),
                               "--runs", "1", "--cpu", str(cpu), os.path.join(GOOD, "alpha.profile")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env(), timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("waiting", done.stderr)
        self.assertEqual(self.cpus_of("alpha"), {cpu})
        # The killed invocation's launcher ended its run and itself.
        self.assertNothingLeft()


def support_read(path):
    with open(path) as f:
        return f.read()


if __name__ == "__main__":
    support.main()
