"""The table of builds (reports/table.py), built from records: which
builds get rows and in what order (this machine's clock first, DOSBox's
after), each cell's figure, mark, word and what stands under it (removed
work, a wrong kernel, a crashed or failed build, one run), the ratios'
cells and why a ratio is missing, several results of one machine (a
build's rows, its last/first ratio, the remarks, only the common builds)
and several machines; and the text and the page laying out the same rows
in the same order."""

import re
import unittest

import support
from common import zandrel_output  # noqa: E402 (support puts tools/ on the path)
from figures import stats  # noqa: E402
from reports import render  # noqa: E402
from reports import report_html_table  # noqa: E402
from reports import table  # noqa: E402

KERNELS = zandrel_output.KERNELS
BASE = dict(zip(KERNELS, (0.5, 0.6, 0.7, 2.0, 1.5)))
make_run, make_build, make_result = support.make_run, support.make_build, support.make_result


def runs_of(count=20, factor=1.0, removed=(), wrong=(), status="ok"):
    """Runs (support.make_run) that print BASE times factor, a little apart
    from run to run; the kernels in removed print a figure of removed
    work, those in wrong none; a crashed run prints nothing."""
    figures = [{k: None if status == "crashed" else 1e-09 if k in removed else BASE[k] * factor * (1 + 0.01 * n)
                for k in KERNELS} for n in range(count)]
    problems = ["killed by SIGSEGV"] if status == "crashed" else []
    return [make_run(f, index=n + 1, status=status, removed=removed, wrong=wrong, problems=problems)
            for n, f in enumerate(figures)]


def result(*builds, host="vm", date="2026-12-01T10:00:00+00:00"):
    """A result of the builds (support.make_build), 20 runs asked for."""
    return make_result(list(builds), date=date, host=host, cpu="AMD EPYC", runs=20, stat="median")


def every_kind():
    """A result of one machine: a native build, a DOS one run once (listed
    among the native ones; its clock repeats exactly, so that one run has
    an interval), one with its work removed in a kernel, one wrong in a
    kernel, two run fewer times than asked (once, three times), one that
    crashed and one that was not built."""
    return result(make_build("fast", runs_of()), make_build("dos", runs_of(1), runs_on="dosbox"),
                  make_build("gone", runs_of(removed=("benchreg",))), make_build("bad", runs_of(wrong=("benchsho",))),
                  make_build("once", runs_of(1)), make_build("few", runs_of(3)), make_build("crash", runs_of(1, status="crashed"), status="crashed"),
                  make_build("failed", [], status="build failed", reason="exit status 1"))


def rows_by_name(groups):
    return {rows.name: rows for g in groups for c in g.clocks for rows in c.builds}


class OneResult(unittest.TestCase):
    def setUp(self):
        self.groups = table.of([("r.json", "today", every_kind())]).groups

    def test_builds_by_clock(self):
        group, = self.groups
        self.assertFalse(group.several)
        self.assertEqual(group.remarks, [])
        self.assertEqual([(c.clock, [rows.name for rows in c.builds]) for c in group.clocks],
                         [(("linux",), ["fast", "gone", "bad", "once", "few", "crash", "failed"]), (("dosbox",), ["dos"])])

    def test_cells(self):
        rows = rows_by_name(self.groups)
        # (build, kernel, value, word, mark, under)
        cases = [
            ("fast", "benchreg", 0.5475, None, "", "interval"),
            ("gone", "benchreg", 0, None, table.MARK_REMOVED, "removed"),
            ("gone", "benchsho", 0.657, None, "", "interval"),
            ("few", "benchlng", 0.707, None, "", "range"),
            ("bad", "benchsho", None, "wrong", "", None),
            ("crash", "benchfn", None, "crashed", "", None),
            ("once", "benchdbl", 1.5, None, "", "one run"),
            ("dos", "benchdbl", 1.5, None, "", "interval"),
        ]
        for name, kernel, value, word, mark, under in cases:
            with self.subTest(build=name, kernel=kernel):
                figure_row, = rows[name].figures
                cell = figure_row.cells[KERNELS.index(kernel)]
                self.assertEqual(cell.kernel, kernel)
                if value is None:
                    self.assertIsNone(cell.value)
                else:
                    self.assertAlmostEqual(cell.value, value)
                self.assertEqual((cell.word, cell.mark, cell.under), (word, mark, under))
                self.assertEqual(cell.interval is not None, under == "interval")
                self.assertEqual(cell.extent is not None, under == "range")
        # Fewer runs than asked for: their number is told.
        self.assertEqual([c.count_told for c in rows["few"].figures[0].cells], [True] * 5)
        self.assertFalse(any(c.count_told for c in rows["fast"].figures[0].cells))

    def test_a_build_not_run_has_a_status_row_only(self):
        rows = rows_by_name(self.groups)
        failed = rows["failed"]
        self.assertEqual(failed.figures, [])
        self.assertIsNone(failed.change)
        self.assertEqual([s.text for s in failed.statuses], ["build failed: exit status 1"])
        self.assertEqual(failed.sort, {})
        self.assertEqual(rows["fast"].statuses, [])

    def test_only_measured_figures_sort(self):
        rows = rows_by_name(self.groups)
        self.assertEqual(sorted(rows["fast"].sort), sorted(KERNELS))
        self.assertNotIn("benchreg", rows["gone"].sort)
        self.assertNotIn("benchsho", rows["bad"].sort)
        self.assertEqual(rows["crash"].sort, {})

    def test_text_and_page_lay_out_the_same_rows(self):
        entries = [("r.json", "today", every_kind())]
        lines, _ = render.side_by_side(entries)
        page = report_html_table.figures_table(entries)
        text_rows = [line[:22].strip() for line in lines if not line.startswith("Under ")]
        page_rows = re.findall(r'<tbody class="build" data-build="([^"]*)"', page)
        # The page has a row for the build that was not built; the text
        # tells of it in its notes.
        self.assertEqual(text_rows, [name for name in page_rows if name != "failed"])
        self.assertEqual(["Under DOSBox" in line for line in lines], [False] * 6 + [True, False])
        self.assertLess(page.index("failed"), page.index('class="caption clock"'))
        # Removed work: 0* in the text, a removed cell with its mark on the page.
        self.assertEqual(lines[1][23:32], "       0*")
        self.assertEqual(len(re.findall(r'class="num removed"[^>]*data-build="gone" data-kernel="benchreg"', page)), 1)


class Ratios(unittest.TestCase):
    def test_why_a_ratio_is_missing(self):
        r = every_kind()
        b = {x.name: x for x in r.builds}
        once = result(make_build("one", runs_of(1)), make_build("two", runs_of(1, factor=1.5))).builds
        # (old, new, kernel, why, whose)
        cases = [
            (b["fast"], b["dos"], "benchfn", "emulated", None),
            (b["fast"], b["gone"], "benchreg", "removed", None),
            (b["gone"], b["fast"], "benchreg", "no ratio", "gone"),
            (b["fast"], b["bad"], "benchsho", "wrong", None),
            (b["fast"], b["crash"], "benchfn", "n/a", None),
            (once[0], once[1], "benchfn", None, None),
        ]
        for old, new, kernel, why, whose in cases:
            with self.subTest(old=old.name, new=new.name):
                cell = table.change(old, new, paired=True, stat="median")[KERNELS.index(kernel)]
                self.assertEqual((cell.why, cell.whose), (why, whose))
                self.assertEqual(cell.ratio is None, why is not None)
        # One run each: a ratio with no interval, and so no verdict shown.
        cell = table.change(once[0], once[1], paired=True, stat="median")[0]
        self.assertAlmostEqual(cell.ratio, 1.5)
        self.assertIsNone(cell.low)
        self.assertEqual(render.ratio_rows([cell] * 5, "/ one")[2], render.row("", [" too few "] * 5) + "verdict")


class SeveralResults(unittest.TestCase):
    def setUp(self):
        old = result(make_build("a", runs_of()), make_build("b", runs_of()))
        new = result(make_build("a", runs_of(factor=0.8)), make_build("c", [], status="build failed"),
                     date="2026-12-02T10:00:00+00:00")
        elsewhere = result(make_build("a", runs_of()), host="other")
        self.entries = [("old.json", "12-01", old), ("new.json", "12-02", new), ("there.json", "12-01", elsewhere)]

    def test_by_machine_a_build_s_rows_and_its_change(self):
        here, there = table.of(self.entries).groups
        self.assertEqual((here.caption, there.caption), ("vm (AMD EPYC)", "other (AMD EPYC)"))
        self.assertEqual((here.several, there.several), (True, False))
        rows = rows_by_name([here])
        # The latest result's builds first, then those only older ones have.
        self.assertEqual(list(rows), ["a", "c", "b"])
        self.assertEqual([(f.source, f.word) for f in rows["a"].figures], [("old.json", "12-01"), ("new.json", "12-02")])
        self.assertEqual([c.verdict for c in rows["a"].change], [stats.FASTER] * 5)
        self.assertTrue(all(c.ratio < 1 and c.shown for c in rows["a"].change))
        self.assertEqual(rows["b"].change, None)
        self.assertEqual([s.source for s in rows["c"].statuses], ["new.json"])
        self.assertEqual(here.remarks, ["c: only in new.json", "b: only in old.json"])
        # A single result's rows carry no word.
        there_a, = rows_by_name([there])["a"].figures
        self.assertEqual(there_a.word, "")

    def test_common_only(self):
        rows = rows_by_name(table.of(self.entries[:2], common_only=True).groups)
        self.assertEqual([len(rows[n].figures) for n in ("a", "b", "c")], [2, 0, 0])

    def test_across_machines(self):
        group, = table.of(self.entries, across_machines=True).groups
        self.assertEqual(group.caption, "")
        self.assertEqual(len(rows_by_name([group])["a"].figures), 3)


if __name__ == "__main__":
    support.main()
