"""Every text the tools print, in words and rounded figures: tools/compare's
table, notes, ratios, facts, spread and progress lines, tools/report's text
over one result, several and several machines, with and without a
baseline, and --diff, over results of every kind (Linux, DOS, qemu, a build
that crashed, one whose work was removed, one not built, instruction counts
and their errors, a compiler version not recorded), none of them with a
None, an unrounded float, a name from the code, a range from a figure to
itself or a count and a word that disagree in number."""

import copy
import csv
import json
import os
import re
import shutil
import subprocess
import unittest

import support
from reports import render  # noqa: E402 (support puts tools/ on the path)
from common import records
from storage import export
from storage import export_csv
from storage import judging
from storage import loader

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures", "compare")
COMPARE = os.path.join(support.TOOLS, "compare")
REPORT = os.path.join(support.TOOLS, "report")

# (what is wrong, a pattern that finds it in a line with its paths taken out)
FAULTS = [
    ("a None", re.compile(r"\bNone\b")),
    ("a truth value", re.compile(r"\b(True|False)\b")),
    ("a float with more digits than it supports", re.compile(r"\d\.0*[1-9]\d{4,}")),
    ("a name from the code", re.compile(r"\b[a-z]+_[a-z_]+\b|\b[A-Z]+_[A-Z_]+\b|\.py\b|\{'|\['|Traceback")),
    ("a range from a figure to itself", re.compile(r"(?<![\d.])(\d[\d.]*%?) to \1(?![\d.])")),
    ("a plural count of one", re.compile(r"(?<![\d.,])1 (\w+ )?(runs|builds|invocations|layouts|kernels)\b")),
    ("a singular count of several", re.compile(r"(?<![\d.,])(0|[2-9]|[1-9]\d+) (run|build|invocation|layout)\b(?!-)")),
    # The fixture's removed kernels print 1e-09 and 0.005: the texts say 0*.
    ("removed work as a figure", re.compile(r"\d(\.\d+)?e-(0[5-9]|[1-9]\d)\b|(?<![\d.])0\.005\b")),
]
# A path (it may hold underscores and digits of any kind) and the file
# names of the results, left out of what is checked.
PATH = re.compile(r"\S*/\S*")


def faults(text):
    """[(what, line)] of every fault in text."""
    found = []
    for line in text.splitlines():
        bare = PATH.sub(" ", line)
        found += [(what, line) for what, pattern in FAULTS if pattern.search(bare)]
    return found


def edited(path, change):
    """The saved result at path, changed by change(results) in place."""
    with open(path, encoding="utf-8") as f:
        results = json.load(f)
    change(results)
    return results


def with_other_kinds(results):
    """A result with two qemu builds beside its own (beta's runs, as if run
    for riscv64 from two compilers), the first build's compiler version not recorded, and
    instruction counts on one build (one kernel's work removed) and an
    error in place of them on another."""
    builds = {b["name"]: b for b in results["builds"]}
    qemu = copy.deepcopy(builds["beta"])
    qemu.update(name="linux-riscv64-opt", label="linux-riscv64-opt", runs_on="qemu",
                target="riscv64-linux-gnu", also=[])
    results["builds"].append(qemu)
    # clang++ names the same target with a vendor field: one group still.
    results["builds"].append(dict(copy.deepcopy(qemu), name="linux-riscv64-opt-clang", label="riscv64 clang",
                                  target="riscv64-unknown-linux-gnu"))
    builds["alpha"]["compiler_version"] = None
    builds["beta"]["instructions"] = {k: {"instructions": 1000 * (n + 1), "operations": 1111000,
                                          "per_op": (n + 1) * 1000 / 1111000 if n else 0.000119}
                                      for n, k in enumerate(render.KERNELS)}
    builds["removed"]["instructions_error"] = "valgrind is not installed (apt-get install valgrind)"


class Verdicts(unittest.TestCase):
    def test_a_verdict_only_where_there_is_an_interval(self):
        # The verdict row says what the interval beside it shows; a ratio
        # with no interval (too few runs) has no verdict, never "no diff".
        cases = ((0.89, 0.91, "faster", "faster"), (0.9, 1.1, "no difference shown", "no diff"),
                 (None, None, "no difference shown", "too few"))
        for low, high, verdict, shown in cases:
            with self.subTest(low=low, high=high):
                judged = {k: records.Ratio(ratio=0.9, low=low, high=high, verdict=verdict) for k in render.KERNELS}
                verdicts = render.change_rows(None, None, "/ base", judged=judged)[2]
                self.assertEqual(verdicts.count(shown), 5, verdicts)
                for other in {"faster", "no diff", "too few"} - {shown}:
                    self.assertNotIn(other, verdicts)
                # The CSV's verdict row the same way.
                self.assertEqual(export_csv.ratio_cell(judged["benchdbl"], "verdict"),
                                 verdict if low is not None else "too few runs")


class Texts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(support.SCRATCH, "texts")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.env = dict(os.environ, PATH=os.pathsep.join([FIXTURES, os.environ["PATH"]]),
                       ZANDREL_DOSRUN=os.path.join(FIXTURES, "fake-dosrun"))
        cls.texts = {}
        builds = ["alpha", "beta", "dos-fpemu", os.path.join(FIXTURES, "broken", "removed.profile"),
                  os.path.join(FIXTURES, "broken", "crash.profile"), "nopackage"]
        # Fixed runs, then sampled ones with a baseline.
        for name, how in [("old", ["--runs", "3"]), ("new", ["--budget", "1", "--baseline", "alpha", "--spread"])]:
            done = cls.run_tool([COMPARE, "--out", os.path.join(cls.dir, "out"), "--gap", "0", "--dos", "dosbox", "--facts",
                                 "--layouts", "2", "--profiles", os.path.join(FIXTURES, "build"),
                                 "--json", cls.path(name + ".json")] + how + builds)
            cls.texts["tools/compare " + " ".join(how)] = done.stdout
            cls.texts["tools/compare %s, its progress" % " ".join(how)] = done.stderr
        old = edited(cls.path("old.json"), with_other_kinds)
        new = edited(cls.path("new.json"), with_other_kinds)
        for b in new["builds"]:  # the compiler upgraded between the two
            b["compiler_version"] = "zandrel-fakecc 1.1"
        other = copy.deepcopy(new)
        other.update(host="other-vm", cpu="another processor", date="2026-12-26T09:30:00+00:00")
        for name, results in [("old-kinds", old), ("new-kinds", new), ("other-machine", other)]:
            with open(cls.path(name + ".json"), "w", encoding="utf-8") as f:
                json.dump(results, f)
        several = [cls.path(n + ".json") for n in ("old-kinds", "new-kinds", "other-machine")]
        # One compiler under two names (g++ and g++-12 being one program):
        # the older result calls beta otherwise.
        def one_compiler(name, date):
            def change(r):
                r["date"] = date
                for b in r["builds"]:
                    if b["name"] == "beta":
                        b.update(name=name, label=name, kind="adhoc", compiler_path="/usr/bin/g++-12",
                                 command=name)
            return edited(cls.path("old-kinds.json"), change)
        for file_name, name, date in (("renamed-old", "g++ -O2", "2026-12-20T09:00:00+00:00"),
                                      ("renamed-new", "g++-12 -O2", "2026-12-21T09:00:00+00:00")):
            with open(cls.path(file_name + ".json"), "w", encoding="utf-8") as f:
                json.dump(one_compiler(name, date), f)
        for what, argv in [
                ("tools/report, one result", [REPORT, cls.path("new-kinds.json")]),
                ("tools/report, several results and machines", [REPORT] + several),
                ("tools/report --baseline", [REPORT, "--baseline", "alpha"] + several),
                ("tools/report --baseline of a DOS build", [REPORT, "--baseline", "dos-fpemu"] + several),
                ("tools/report, a build named otherwise before", [REPORT, cls.path("renamed-old.json"),
                                                                  cls.path("renamed-new.json")]),
                ("tools/compare --diff", [COMPARE, "--diff", several[0], several[1]]),
                ("tools/compare --compilers", [COMPARE, "--compilers"])]:
            cls.texts[what] = cls.run_tool(argv).stdout
        # tools/compare's own table over a result with every kind of build.
        cls.texts["tools/compare's table, every kind"] = render.report(
            loader.load(cls.path("new-kinds.json")), show_facts=True, baseline="alpha", spread=True)
        cls.texts["tools/compare's table, a qemu baseline"] = render.report(
            loader.load(cls.path("new-kinds.json")), baseline="linux-riscv64-opt")
        # A baseline whose work was removed in four kernels.
        cls.texts["tools/compare's table, a baseline with removed work"] = render.report(
            loader.load(cls.path("new-kinds.json")), baseline="removed", spread=True)
        cls.texts["tools/report --baseline with removed work"] = cls.run_tool(
            [REPORT, "--baseline", "removed"] + several).stdout
        with open(cls.path("new-kinds.json"), encoding="utf-8") as f:
            saved = json.load(f)
        saved["baseline"] = judging.baseline_table(loader.load(cls.path("new-kinds.json")).builds, "removed",
                                                "min").to_saved()
        export.write("--csv", records.Result.from_saved(saved), cls.path("new-kinds.csv"))

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def run_tool(cls, argv):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=cls.env, timeout=600, universal_newlines=True)
        if done.returncode not in (0, 1) or "Traceback" in done.stderr:
            raise AssertionError("%s: status %d: %s" % (argv, done.returncode, done.stderr))
        return done

    def test_no_text_shows_the_code_or_unrounded_figures(self):
        for what, text in self.texts.items():
            with self.subTest(what):
                self.assertTrue(text.strip(), what)
                self.assertEqual(faults(text), [])

    def test_every_kind_is_in_the_texts(self):
        table = self.texts["tools/compare's table, every kind"]
        for words in ["Under DOSBox", "Under qemu-riscv64", "crashed", "        0* ",
                      "nopackage: cannot be built here", "zandrel-fakecc 1.1", "per operation:",
                      "valgrind is not installed", "Bytes of machine code", "/ alpha"]:
            self.assertIn(words, table)
        self.assertIn("compiler zandrel-fakecc 1.1 in ", self.texts["tools/report, several results and machines"])
        self.assertIn("was of a version not recorded", self.texts["tools/report, several results and machines"])
        self.assertIn("other-vm (another processor):", self.texts["tools/report --baseline"])
        self.assertIn("new/old", self.texts["tools/compare --diff"])

    def test_removed_work_reads_as_its_mark(self):
        # The table, the spread and the CSV's statistics say 0*, whatever
        # the runs printed; a ratio to a baseline whose work was removed
        # says so, never that the other build's was.
        table = self.texts["tools/compare's table, a baseline with removed work"]
        spread = table[table.index("The spread of the runs"):]
        self.assertIn("               removed        0*        0*        0*        2         0* min", spread)
        for what in ("tools/compare's table, a baseline with removed work",
                     "tools/report --baseline with removed work"):
            with self.subTest(what):
                text = self.texts[what]
                ratios = text[text.index("over th"):]
                beta = next(line for line in ratios.splitlines() if line.strip().startswith("beta "))
                self.assertEqual(beta.split()[1:5], ["no", "ratio", "no", "ratio"])
                self.assertNotIn("removed", beta[:68])
                self.assertIn("no ratio: removed's work removed in register int, auto short, auto long and auto "
                              "double", " ".join(ratios.split()))
        with open(self.path("new-kinds.csv"), encoding="utf-8", newline="") as f:
            rows = {(row[0], row[3]): row[5:10] for row in csv.reader(f) if row[4] in ("", "removed")}
        for what, cells in [("figure", ["0*", "0*", "0*", "2.0", "0*"]), ("min", ["0*", "0*", "0*", "2.0", "0*"]),
                            ("low", ["", "", "", None, ""]), ("spread", ["", "", "", "0.0", ""])]:
            with self.subTest(csv=what):
                got = rows[("removed", what)]
                self.assertEqual([c if want is not None else None for c, want in zip(got, cells)], cells)
        for what, cells in [("ratio", ["baseline's work removed"] * 3 + [None, "baseline's work removed"]),
                            ("ratio_verdict", ["baseline's work removed"] * 3 + [None, "baseline's work removed"])]:
            with self.subTest(csv=what):
                got = rows[("beta", what)]
                self.assertEqual([c if want is not None else None for c, want in zip(got, cells)], cells)

    def test_the_rows_grouped_by_clock(self):
        # Native rows, then the DOS rows under their line, then each qemu
        # target's: in the table and in the ratios, each group's against its
        # own baseline (the DOS build, alone under its clock, against none).
        text = self.texts["tools/compare's table, every kind"]
        blocks = [b for b in text.split("\n\n") if "Under qemu" in b and "\n" + render.zandrel_output.HEADER2 in b]
        self.assertEqual(len(blocks), 2, text)
        for block, shown_as in zip(blocks, (["alpha", "beta", "removed", "crash", "Under DOSBox", "dos-fpemu",
                                             "Under qemu-riscv64", "linux-riscv64-opt", "riscv64 clang"],
                                            ["beta", "removed", "crash", "Under qemu-riscv64", "riscv64 clang"])):
            lines = block.splitlines()
            start = lines.index(render.zandrel_output.HEADER2) + 1
            shown = [line.split(",")[0] if line.startswith("Under") else line[:22].strip()
                     for line in lines[start:] if not line.startswith(" " * 22)]
            self.assertEqual(shown[:len(shown_as)], shown_as)

    def test_one_order_and_one_name_in_every_section(self):
        # Each section lists the builds in the table's order, the ratios
        # right under the table; a build is called by one name in the rows
        # and the notes, whatever an older result called it.
        def sections(text):
            """[(title, [row labels])] of each block with the program's header."""
            found, lines = [], text.splitlines()
            for n, line in enumerate(lines):
                if line == render.zandrel_output.HEADER2:
                    labels = []
                    for later in lines[n + 1:]:
                        if not later.strip():
                            break
                        if not later.startswith(("Under ", " " * 22)):
                            labels.append(later[:22].strip())
                    first = n - 3   # the title's first line: after the blank line before it
                    while first > 0 and lines[first - 1].strip():
                        first -= 1
                    found.append((lines[first], labels))
            return found
        for what in ("tools/compare's table, every kind", "tools/compare --budget 1 --baseline alpha --spread"):
            with self.subTest(what):
                (_, table), *others = sections(self.texts[what])
                self.assertTrue(others[0][0].startswith("Each build's figures over those of"), others[0][0])
                self.assertIn("The spread of the runs", [title[:22] for title, _ in others[1:]])
                self.assertGreater(len(others), 2, self.texts[what])
                for title, labels in others:
                    self.assertEqual([l for l in table if l in labels], labels, title)
        (_, table), *_ = sections(self.texts["tools/report, a build named otherwise before"])
        self.assertIn("g++-12 -O2", table)
        self.assertNotIn("g++ -O2", table)

    def test_one_target_one_clock_however_spelt(self):
        # The clang++ build's triple has a vendor field: still qemu-riscv64's
        # clock, so it gets ratios to the g++ build's, not "emulated".
        text = self.texts["tools/compare's table, a qemu baseline"]
        ratios = text[text.index("Each build's figures over those of"):]
        self.assertIn("linux-riscv64-opt under qemu-riscv64", " ".join(ratios[:300].split()))
        row = next(line for line in ratios.splitlines() if line.startswith("         riscv64 clang"))
        self.assertNotIn("emulated", row)
        self.assertTrue(row.endswith("/ linux-riscv64-opt"), row)
        # This machine's builds against their own group's baseline.
        self.assertTrue(next(line for line in ratios.splitlines() if line.strip().startswith("beta "))
                        .endswith("/ alpha"))

    def test_the_checks_find_each_fault(self):
        for line in ["was None", "precision benchfn 0.014136287406808267", "ratios_to alpha",
                     "stats.py's RATIO_HOST", "a figure 12 to 12%", "waiting for 1 emulated runs",
                     "3 run of each build", "{'a': 1}", "   1e-09*", "2.414e-09", "0.005 "]:
            self.assertTrue(faults(line), line)
        for line in ["1 run, 2 runs, 0.000119*, 1.23e+03, +-0.35%, 12 to 14%", "out/compare/x_y.json",
                     "g++ (Debian 12.2.0-14+deb12u1) 12.2.0", "3:43 elapsed | 22 s of 45 s left"]:
            self.assertEqual(faults(line), [], line)


if __name__ == "__main__":
    support.main()
