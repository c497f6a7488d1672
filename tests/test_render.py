"""The text views (reports/render.py, render_several.py) of results made
from records: what a build's row says of its runs, the DOS builds under
their own caption, a note for each build at fault, the table of ratios to
a baseline, one build across results whatever its label, and a figure's
or a ratio's slot to the digits its interval supports.  Every byte
of the views, of saved results, is held by test_outputs.py; these cases
show the rules on the smallest fixtures."""

import copy
import unittest

import support
from common import zandrel_output  # noqa: E402 (support puts tools/ on the path)
from reports import render  # noqa: E402
from reports import render_several  # noqa: E402
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402

make_run, make_build, make_result = support.make_run, support.make_build, support.make_result


def row(label, words, end=""):
    """A row of the table: each word in its slot, a mark (* or !) after it."""
    slots = ("%8s%s " % ((w[:-1], w[-1]) if w[-1:] in ("*", "!") else (w, " ")) for w in words)
    return zandrel_output.label_field(label) + "".join(slots) + end


def steady(figure, n=8, **fields):
    """n runs in two layouts within 0.2% of figure."""
    return [make_run(figure * (1 + 0.001 * (i % 3)), index=i + 1, layout=i % 2, **fields) for i in range(n)]


# Runs enough, a second apart, for the blocks of time a verdict needs.
BLOCKS_ENOUGH = 40


def lines_of(results, **kw):
    return render.report(results, **kw).splitlines()


class Slots(unittest.TestCase):
    def test_a_ratio_to_the_digits_its_interval_supports(self):
        cases = [((1.0071, 1.004, 1.010), "   1.007 "),    # +-0.3%
                 ((1.0071, 0.987, 1.027), "    1.01 "),    # +-2%
                 ((1.0071, 1.0066, 1.0076), "  1.0071 "),  # +-0.05%
                 ((0.5, 0.2, 0.8), "     0.5 "),
                 ((1.0, 0.1, 3.0), "       1 "),
                 ((123456.0, 123000.0, 124000.0), "1.23e+05 "),
                 ((1.0071, None, None), "    1.01 "),      # no interval: three digits
                 ((1.0071, 1.0071, 1.0071), "    1.01 ")]
        for (ratio, low, high), slot in cases:
            with self.subTest(ratio=ratio, low=low, high=high):
                self.assertEqual(render.ratio_slot(ratio, low, high), slot)
        self.assertEqual(render.ratio_slot(1.0071, 1.004, 1.010, "!"), "   1.007!")
        self.assertEqual([render.plus_minus_slot(v) for v in (0.0032, 0.012, None)],
                         [" +-0.32% ", "  +-1.2% ", "       - "])


class Table(unittest.TestCase):
    def test_a_rows_slots_say_what_its_runs_did(self):
        five = lambda word: [word] * 5  # noqa: E731
        cases = [
            ("ok", steady(1.0), five("1")),
            ("slower", steady(2.5), five("2.5")),
            ("crashed", [make_run(None, status="crashed", problems=["killed by SIGSEGV"])], five("crashed")),
            ("timed out", [make_run(None, status="timed out", problems=["no result after 10 s"])], five("timeout")),
            ("one kernel wrong", [make_run(1.0, status="miscompiled", wrong=["benchreg"], problems=["benchreg"])],
             ["wrong"] + five("1")[1:]),
            ("work removed", steady(1.0, removed=("benchreg", "benchdbl")), ["0*", "1", "1", "1", "0*"]),
            ("one kernel measured", [make_run({"benchfn": 2.0})] * 3, ["n/a", "n/a", "n/a", "2", "n/a"]),
        ]
        for name, runs, words in cases:
            with self.subTest(name):
                lines = lines_of(make_result([make_build("b", runs=runs)]))
                self.assertEqual(lines[4], row("b", words))

    def test_dos_builds_under_their_own_caption(self):
        # Given first, the DOS build still comes after the Linux ones, under
        # the caption of its clock; the spread follows the table's order.
        results = make_result([make_build("dos", runs=steady(5.0), runs_on="dosbox"),
                               make_build("alpha", runs=steady(1.0)), make_build("beta", runs=steady(2.0))])
        lines = lines_of(results, spread=True)
        self.assertEqual(lines[4:8], [row("alpha", ["1"] * 5), row("beta", ["2"] * 5),
                                      "Under DOSBox, on the emulated PC's clock (DOS builds):",
                                      row("dos", ["5"] * 5)])
        spread = [line.split()[0] for line in lines if line.endswith("  min")]
        self.assertEqual(spread, ["alpha", "beta", "dos"])
        # The spread only where it is asked for.
        self.assertFalse([line for line in lines_of(results) if line.endswith("  min")])

    def test_each_build_at_fault_has_one_note(self):
        results = make_result([
            make_build("alpha", runs=steady(1.0)),
            make_build("crash", runs=[make_run(None, status="crashed", problems=["killed by SIGSEGV"])]),
            make_build("nobuild", status="build failed", reason="no compiler"),
            make_build("notrun", status="cannot be run here", reason="no DOS runner")])
        text = render.report(results)
        for note in ("crash: run 1 crashed: killed by SIGSEGV", "nobuild: build failed: no compiler",
                     "notrun: cannot be run here: no DOS runner"):
            self.assertEqual(text.splitlines().count(note), 1, note)
        self.assertNotIn("alpha:", text)
        # Builds without runs have no row and no spread.
        labels = tuple(zandrel_output.label_field(name) for name in ("nobuild", "notrun"))
        self.assertFalse([line for line in text.splitlines() if line.startswith(labels)])


class Baseline(unittest.TestCase):
    def test_ratios_to_the_baseline(self):
        results = make_result([make_build("alpha", runs=steady(1.0, n=40)), make_build("slow", runs=steady(2.0, n=40)),
                               make_build("same", runs=steady(1.0, n=40)),
                               make_build("gone", runs=steady(1.0, n=40, removed=("benchreg",))),
                               make_build("dos", runs=steady(1.0, n=40), runs_on="dosbox")], baseline="alpha")
        lines = lines_of(results, baseline="alpha")
        top = lines.index("Each build's figures over those of alpha, from runs taken in the same rounds:")
        table = lines[top + 4:]
        # The baseline has no row of its own; each build a ratio row, its
        # interval and its verdict; the DOS build's ratio is not a speed.
        # (40 runs a build, a second apart: blocks of time enough for a
        # verdict.)
        self.assertNotIn("alpha", [line.split()[0] for line in table[:16] if line.strip()])
        self.assertEqual(table[0], row("slow", ["2.00!"] * 5, "/ alpha"))
        self.assertEqual(table[2], row("", ["slower"] * 5, "verdict"))
        self.assertEqual(table[3], row("same", ["1.000"] * 5, "/ alpha"))
        self.assertEqual(table[5], row("", ["no diff"] * 5, "verdict"))
        self.assertEqual(table[6], row("gone", ["removed"] + ["1.000"] * 4, "/ alpha"))
        # The DOS build, alone under its clock, is set against no other.
        self.assertEqual(table[9], "")
        self.assertFalse([line for line in table if line.startswith(zandrel_output.label_field("dos"))])


def default_set(*extra):
    """Builds as the default set has them, each with its figure of every
    kernel: this machine's native profile (which is g++-12 -O2), clang++
    and g++ -O3, the two DOS profiles and a target's two profiles."""
    def build(name, figure, command, **fields):
        return make_build(name, runs=steady(figure, BLOCKS_ENOUGH), command=command, **fields)
    return [build("native", 1.0, "g++ -std=c++98 -O2", kind="profile", also=["g++-12 -O2"]),
            build("clang++-14 -O2", 1.0, "clang++-14 -std=c++98 -O2"),
            build("g++-12 -O3", 2.0, "g++-12 -std=c++98 -O3"),
            build("dos-fp87", 5.0, "wpp -ms -0 -od -fpi87", kind="profile", runs_on="dosbox"),
            build("dos-fpemu", 10.0, "wpp -ms -0 -od -fpi", kind="profile", runs_on="dosbox"),
            build("linux-aarch64-opt-clang", 6.0, "clang++ --target=aarch64-linux-gnu -O2", kind="profile",
                  runs_on="qemu", target="aarch64-linux-gnu"),
            build("linux-aarch64-opt", 3.0, "aarch64-linux-gnu-g++ -O2", kind="profile", runs_on="qemu",
                  target="aarch64-linux-gnu")] + list(extra)


class NaturalBaselines(unittest.TestCase):
    def test_each_group_against_its_baseline_and_in_words(self):
        # Without --baseline each clock group is set against its natural
        # baseline; --baseline wins in its own group.  The words name the
        # fastest, those not told apart from it, and the rest slowest last.
        adhoc = [make_build("clang++ -O2", runs=steady(1.0, BLOCKS_ENOUGH), command="clang++ -O2"),
                 make_build("g++ -O3", runs=steady(2.0, BLOCKS_ENOUGH), command="g++ -O3"),
                 make_build("g++ -O2", runs=steady(4.0, BLOCKS_ENOUGH), command="g++ -O2")]
        cases = [
            ("the default set", default_set(), None,
             "native (g++-12 -O2); dos-fpemu under DOSBox; linux-aarch64-opt under qemu-aarch64",
             {"clang++-14 -O2": "native", "g++-12 -O3": "native", "dos-fp87": "dos-fpemu",
              "linux-aarch64-opt-clang": "linux-aarch64-opt"},
             [r"register int, auto short, auto long, function call\+ret and auto double: fastest native "
              r"\(g\+\+-12 -O2\) and clang\+\+-14 -O2, not told apart; g\+\+-12 -O3 2\.0+ \+-\S+% slower",
              r"Under DOSBox, on the emulated PC's clock \(DOS builds\):",
              r"register int, .* and auto double: fastest dos-fp87; dos-fpemu 2\.0+ \+-\S+% slower",
              r"Under qemu-aarch64, on the emulator's clock \(builds for aarch64\):",
              r"register int, .* and auto double: fastest linux-aarch64-opt; linux-aarch64-opt-clang 2\.0+ "
              r"\+-\S+% slower"]),
            ("--baseline wins in its group", default_set(), "clang++-14 -O2",
             "clang++-14 -O2; dos-fpemu under DOSBox; linux-aarch64-opt under qemu-aarch64",
             {"native": "clang++-14 -O2", "g++-12 -O3": "clang++-14 -O2", "dos-fp87": "dos-fpemu"}, None),
            ("compiler commands alone: this machine's g++ -O2", adhoc, None, "g++ -O2",
             {"clang++ -O2": "g++ -O2", "g++ -O3": "g++ -O2"},
             [r".*: fastest clang\+\+ -O2; g\+\+ -O3 2\.0+ \+-\S+% slower; g\+\+ -O2 4\.0+ \+-\S+% slower"]),
            ("work removed by some", [make_build("a", runs=steady(1.0, BLOCKS_ENOUGH, removed=("benchreg",))),
                                      make_build("b", runs=steady(1.0, BLOCKS_ENOUGH))], None, "a", {"b": "a"},
             [r"register int: fastest b; work removed \(0\*\) by a",
              r"auto short, auto long, function call\+ret and auto double: fastest a and b, not told apart"]),
        ]
        for name, builds, given, title, against, words in cases:
            with self.subTest(name):
                results = make_result(builds, baseline=given and builds[1].name)
                text = render.report(results, baseline=given)
                joined = text.replace("\n    ", " ")
                self.assertIn("over those of %s, from runs" % title if ";" not in title else
                              "over those of its group's baseline (%s), from runs" % title, joined)
                lines = text.splitlines()
                for b, base in against.items():
                    self.assertEqual(len([line for line in lines if line.startswith(zandrel_output.label_field(b))
                                          and line.endswith("/ " + base)]), 1, (b, text))
                if words:
                    said = joined.split("over the fastest:\n", 1)[1].split("\n\n", 1)[0].splitlines()
                    self.assertEqual(len(said), len(words), said)
                    for line, pattern in zip(said, words):
                        self.assertRegex(line, "^%s$" % pattern)

    def test_the_marks_of_the_table_explained_right_under_it(self):
        results = make_result([
            make_build("alpha", runs=steady(1.0, removed=("benchreg",))),
            make_build("bad", runs=[make_run(1.0, status="miscompiled", wrong=["benchfn"], problems=["benchfn"])]),
            make_build("crash", runs=[make_run(None, status="crashed", problems=["killed by SIGSEGV"])]),
            make_build("part", runs=[make_run({"benchfn": 2.0})] * 3)])
        lines = lines_of(results)
        end = lines.index("", 4)
        legend = " ".join(lines[8:end])
        for start in ("0* work removed", "wrong: that kernel printed", "crashed: the build's runs died",
                      "n/a: no figure from the runs: part ran but printed none for that kernel"):
            self.assertEqual(legend.count(start), 1, (start, lines[8:end]))
        self.assertLess(legend.index("0*"), legend.index("wrong:"))
        self.assertNotIn("timeout:", legend)
        # Said once: not again among the notes.
        self.assertEqual(sum(line.startswith("0* work removed") for line in lines), 1)

    def test_the_same_code_shows_its_ratio_and_no_difference(self):
        # Twice as slow by its runs, but the same machine code in the
        # double column: its ratio unmarked, the verdict "same code"; the
        # other columns, whose code differs, judged by their intervals.
        loop = "15d8:  addsd  %xmm2,%xmm0\n15df:  jne    15d8\n"
        other = dict.fromkeys(zandrel_output.KERNELS[:-1], {"loop": "10:  nop\n11:  jne    10\n"})
        listings = [dict(other, benchdbl={"loop": loop}), dict(other, benchdbl={"loop": loop.replace("15d", "25d")})]
        for kernel in zandrel_output.KERNELS[:-1]:
            listings[1][kernel] = {"loop": "10:  pause\n11:  jne    10\n"}
        results = make_result([make_build("alpha", runs=steady(1.0, n=40), listings=listings[0]),
                               make_build("slow", runs=steady(2.0, n=40), listings=listings[1])], baseline="alpha")
        lines = lines_of(results, baseline="alpha")
        top = lines.index("Each build's figures over those of alpha, from runs taken in the same rounds:")
        table = lines[top + 4:]
        self.assertEqual(table[0], row("slow", ["2.00!"] * 4 + ["2.00"], "/ alpha"))
        self.assertEqual(table[2], row("", ["slower"] * 4, "") + "same code verdict")


    def test_too_few_blocks_for_a_verdict(self):
        # The same ratio of 2 from runs a second apart: 40 rounds give each
        # layout blocks of time of its own, 8 rounds too few (a block holds
        # BLOCK_RUNS runs of every layout and lasts HOST_BLOCK_SECONDS at
        # least): its ratio and interval stand, its verdict is "too few",
        # and the notes say how many blocks of how many, and how long to run.
        cases = [(40, "slower", None), (8, "too few", "slow's ratios to alpha: too few blocks for a verdict: 1 of 4")]
        for rounds, verdict, note in cases:
            with self.subTest(rounds=rounds):
                results = make_result([make_build("alpha", runs=steady(1.0, n=rounds)),
                                       make_build("slow", runs=steady(2.0, n=rounds))], baseline="alpha")
                lines = lines_of(results, baseline="alpha")
                top = lines.index("Each build's figures over those of alpha, from runs taken in the same rounds:")
                self.assertEqual(lines[top + 6], row("", [verdict] * 5, "verdict"))
                text = render.report(results, baseline="alpha")
                if note is None:
                    self.assertNotIn("too few blocks for a verdict", text)
                    continue
                flat = " ".join(text.split())
                self.assertIn(note + "; run longer with --budget ", flat)
                budget = int(flat.split(note + "; run longer with --budget ")[1].split()[0])
                # At this pace (one round a second, two layouts) four blocks
                # of five runs each take 40 rounds.
                self.assertGreaterEqual(budget, 40)
                self.assertLessEqual(budget, 60)


class SeveralResults(unittest.TestCase):
    def test_one_build_across_results_whatever_its_label(self):
        # The same compiler command labelled anew a week later: one build,
        # its rows side by side with their dates and the ratio of the last
        # figures to the first.
        old = make_result([make_build("alpha", runs=steady(1.0), command="g++ -O2")])
        new = make_result([make_build("gcc", runs=steady(0.5), command="g++ -O2")], date="2026-12-27T10:00:00+00:00")
        entries = render_several.matched([("old.json", "2026-12-20 10:00", old), ("new.json", "2026-12-27 10:00", new)])
        lines = render_several.several_report(entries).splitlines()
        top = lines.index(zandrel_output.HEADER2)
        self.assertEqual(lines[top + 1:top + 4], [row("gcc", ["1"] * 5, "2026-12-20 10:00"),
                                                  row("", ["0.5"] * 5, "2026-12-27 10:00"),
                                                  row("", ["0.50!"] * 5, "last/first")])
        self.assertEqual(lines[top + 5], row("", ["faster"] * 5, "verdict"))
        self.assertNotIn("alpha", "\n".join(lines))


class Intervals(support.Scratch):
    GROUP = "render"

    def test_every_view_shows_the_interval_the_result_was_made_with(self):
        # A result of two builds over 40 s with a baseline, whose figures
        # drift by 5% (an inside term beside the constant), saved and read
        # back: the ratio's interval in tools/compare's table, tools/report's
        # text and --diff's are those it was made with.
        K = "benchdbl"
        made = make_result([make_build("a", runs=support.timed_runs(drift=0.05, seed=1)),
                            make_build("b", runs=support.timed_runs(base=1.1, drift=0.05, seed=2))], baseline="a")
        path = self.write("r.json", made.to_saved())
        loaded = loader.load(path)
        entry = made.invocation.baseline.ratios["b"][K]
        half = render.plus_minus_slot((entry.high - entry.low) / 2 / entry.ratio).strip()
        compared = render.report(made, baseline="a")
        lines = compared.splitlines()
        ratio = [n for n, line in enumerate(lines) if line.endswith("/ a")]
        self.assertEqual(len(ratio), 1, compared)
        self.assertTrue(lines[ratio[0] + 1].endswith(half + "  95% interval"), lines[ratio[0] + 1])
        reported = render_several.several_report([(path, "r", loaded)], baseline="a")
        self.assertIn(half, reported)
        # And the same verdicts, taken again from the runs with the terms
        # saved (each the verdict of its interval).
        self.assertEqual([line for line in compared.splitlines() if line.endswith("verdict")],
                         [line for line in reported.splitlines() if line.endswith("verdict")])
        base = loaded.builds[0]
        diffed = judging.judge_pair(base, base, K, False, "min")
        text, _ = render_several.diff(path, path)
        self.assertIn(render.plus_minus_slot((diffed.high - diffed.low) / 2 / diffed.ratio).strip(), text)
        # Where the host terms came from, and a result left out of the
        # later ones' history says so.
        self.assertIn("measured in this invocation's blocks of time", render.host_notes(made)[0])
        left = copy.deepcopy(made)
        left.invocation.left_out = "a busy machine"
        self.assertEqual(render.host_notes(left)[0],
                         "This result is left out of the history of later invocations' host terms: a busy machine.")


if __name__ == "__main__":
    support.main()
