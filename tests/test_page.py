"""The report page and its charts: over results of every kind (native,
DOS, qemu with a long name, removed work, a failed build, a baseline,
several machines, one machine over time) the page's words hold no Python
value or name and no unrounded figure; the charts draw without a warning,
with the ratios to the baseline and no whiskers on exact counts, and
their time axis reads at any spacing; and in Debian's headless chromium
the page's script sorts and filters the table and sets two builds' code
side by side (the DOM read back after each), the page reads with scripts
off, and at 1400 and 800 px (the history page too) nothing is cut at the
edge or scrolls, no word of a table breaks and no two texts of a chart
overlap; the history page drawn as the main page.

The results are made from fixtures/report/two-builds.json (see
test_report.py)."""

import copy
import datetime
import html
import json
import os
import re
import warnings

import support
from reports import chart  # noqa: E402 (support puts tools/ on the path)
from reports import report_html  # noqa: E402
from reports import render_several  # noqa: E402
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402
from common import records  # noqa: E402
from common import zandrel_output  # noqa: E402

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
NOOPT, OPT = "linux-i386-noopt", "linux-i386-opt"
QEMU, DOS, FAILED = "linux-aarch64-opt-clang", "dos-fp87", "linux-riscv64-opt"
UTC = datetime.timezone.utc


def fixture():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)


def every_kind():
    """The fixture's two builds, a qemu build with a name longer than the
    program's label, a DOS build run once and a build that failed."""
    results = fixture()
    noopt, opt = results["builds"]
    qemu = copy.deepcopy(opt)
    qemu.update(name=QEMU, label=QEMU[:21] + "~", runs_on="qemu", target="aarch64-unknown-linux-gnu")
    for r in qemu["runs"]:
        r["figures"] = {k: v * 20 for k, v in r["figures"].items()}
    # The same code as the optimised build's at other addresses.
    for listing in qemu["listings"].values():
        listing["loop"] = listing["loop"] and re.sub(r"\b[0-9a-f]{6,}\b", lambda m: "%x" % (int(m.group(), 16) + 0x1000),
                                                     listing["loop"])
    dos = copy.deepcopy(noopt)
    dos.update(name=DOS, label=DOS, runs_on="dosbox", layouts=[])
    dos["runs"] = dos["runs"][:1]
    dos["runs"][0]["figures"] = {k: v * 300 for k, v in dos["runs"][0]["figures"].items()}
    failed = copy.deepcopy(noopt)
    failed.update(name=FAILED, label=FAILED, status="build failed", reason="exit status 1", runs=[], listings=None,
                  listings_error="not built")
    results["builds"] += [qemu, dos, failed]
    for b in results["builds"]:
        ran = [records.Run.from_saved(r) for r in b["runs"]]
        b["kernels"] = {k: judging.kernel_stats(ran, k, results["settings"]["stat"]).to_saved() for k in zandrel_output.KERNELS}
    return results


def later(results, date, factor=0.8):
    """results taken again on date, benchfn of the unoptimised build
    faster."""
    results = copy.deepcopy(results)
    results["date"] = date
    for r in results["builds"][0]["runs"]:
        r["figures"]["benchfn"] *= factor
    return results


def a_history(days=8, removed=("benchreg",)):
    """One build's history over days invocations a day apart: benchfn half
    as slow again from the fifth on, where the compiler changed too; the
    work of the kernels removed removed; and its ratios to a baseline."""
    invocations, ratios = {}, {}
    for n in range(1, days + 1):
        kernels = {k: (v, v * 0.99, v * 1.01) for k, v in
                   zip(zandrel_output.KERNELS, (1.0, 1.2, 1.1, 2.0 * (1.5 if n >= 5 else 1), 0.3)) if k not in removed}
        invocations[n] = {"date": "2026-12-%02dT10:00:00+00:00" % n, "left_out": None, "kernels": kernels,
                          "removed": set(removed)}
        ratios[n] = {k: (f / 2, lo / 2, hi / 2) for k, (f, lo, hi) in kernels.items()}
    which = dict.fromkeys(invocations, "g++")
    compilers = {n: ("g++ 12", "a" * 64) if n < 5 else ("g++ 13", "b" * 64) for n in invocations}
    return [render_several.History("vm", "AMD EPYC", list(invocations), invocations, ratios, which, compilers)]


def history_page(histories):
    from figures import changes
    from reports import report_html_history
    text = render_several.history_report(histories, NOOPT, OPT, changes.steps)
    links = {n: "history-invocations/invocation-%d.html" % n for n in histories[0].order}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return text, report_html_history.page(histories, NOOPT, OPT, text, links)


class Scratch(support.Scratch):
    GROUP = "page"

    def entries(self, *results):
        """(path, word, results) as tools/report loads them, oldest first."""
        out = []
        for n, r in enumerate(results):
            path = self.write("r%d.json" % n, r)
            loaded = loader.load(path)
            out.append((path, render_several.short_date(loaded), loaded))
        return sorted(out, key=lambda entry: render_several.moment(entry[2]))

    def page(self, entries, baseline=NOOPT):
        """The page written, with every warning an error."""
        path = os.path.join(self.dir, "page.html")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            report_html.write_page(entries, path, baseline=baseline)
        with open(path, encoding="utf-8") as f:
            return path, f.read()


def words_of(page):
    """What a reader of the page reads: its text without the script, the
    styles, the charts' SVG and the tags."""
    text = re.sub(r"<(script|style|svg)\b.*?</\1>", "", page, flags=re.S)
    return html.unescape(re.sub(r"<[^>]*>", " ", text))


class Intervals(Scratch):
    def test_the_ratio_shows_the_interval_the_result_was_made_with(self):
        # A result whose figures drift by 5% (an inside host term beside the
        # constant), saved and read back: the page's ratio to the baseline
        # shows the bounds it was made with, to its own digits.
        made = support.make_result([support.make_build("a", runs=support.timed_runs(drift=0.05, seed=1)),
                                    support.make_build("b", runs=support.timed_runs(base=1.1, drift=0.05, seed=2))],
                                   baseline="a")
        entry = made.invocation.baseline.ratios["b"]["benchdbl"]
        _, page = self.page(self.entries(made.to_saved()), baseline="a")
        shown = re.findall(r'class="range">(?:<span class="nw">)?([0-9.]+) – ([0-9.]+)<', page)
        self.assertTrue(shown, page)
        self.assertTrue(any(all(abs(float(got) - want) <= 0.6 * 10 ** -len(got.split(".")[-1])
                                for got, want in zip(bounds, (entry.low, entry.high)))
                            for bounds in shown), (shown, entry))


# A figure of more digits than any view prints: five significant digits
# or more after the point (0.00698 is three).
LONG_FIGURE = r"(?<![\d.])(?:0\.0*[1-9]\d{4,}|[1-9]\d*\.\d{5,})"


class Words(Scratch):
    def test_no_python_values_names_or_long_figures(self):
        base = every_kind()
        base["builds"][0]["sampling"] = {"runs": 12, "target": 0.005, "budget": 45.0, "budget_spent": True,
                                         "precision": {k: 0.014136287406808267 for k in zandrel_output.KERNELS},
                                         "ratios_to": None}
        base["settings"].update(gap=0.0, precision=0.005, budget=45.0)
        other = copy.deepcopy(base)
        other.update(host="laptop", cpu="Test CPU 3000")
        reordered = later(base, "2026-12-29T10:00:00+00:00")
        reordered["builds"].reverse()
        cases = [("every kind, one result", [base]),
                 ("over time and on two machines", [base, later(base, "2026-12-29T10:00:00+00:00"), other]),
                 # The newer result's builds in another order: the table's
                 # order (the newest result's) in every section.
                 ("builds in another order later", [base, reordered])]
        for name, results in cases:
            with self.subTest(name):
                _, page = self.page(self.entries(*results))
                # The results' paths are the test's own.
                words = words_of(page).replace(self.dir, "RESULTS")
                for pattern in (r"\bNone\b", r"\bTrue\b", r"\bFalse\b", LONG_FIGURE, r"[{}\[\]]",
                                r"\b[a-z]+_[a-z_]+\b", r"\bbench(reg|sho|lng|fn|dbl) \d"):
                    self.assertIsNone(re.search(pattern, words), (pattern, re.findall(".{40}" + pattern + ".{20}",
                                                                                       words)[:3]))
                # Every build by its whole name, the emulators named where
                # their builds' rows begin.
                for build in (NOOPT, OPT, QEMU, DOS, FAILED):
                    self.assertIn(build, words)
                # The tables by whole names (the text beside them keeps the
                # program's cut label).
                self.assertIn('<td class="label"><span class="nw">%s</span></td>' % QEMU, page)
                self.assertNotIn('<td class="label">%s~</td>' % QEMU[:21], page)
                self.assertIn("under DOSBox: the emulated PC's clock", words)
                self.assertIn("under qemu-aarch64: the emulator's time on this machine", words)
                self.assertIn("pause between two runs of a build none", " ".join(words.split()))
                self.assertIn("12 runs, its figures within register int ±1.4%", " ".join(words.split()))
                # Every section lists the builds in the table's order.
                bare = re.sub(r"<(script|style|svg)\b.*?</\1>", "", page, flags=re.S)
                orders = [list(dict.fromkeys(re.findall(r'data-build="([^"]*)"', part)))
                          for part in re.split(r"<section\b", bare)]
                table = max(orders, key=len)
                for order in orders:
                    self.assertEqual([b for b in table if b in order], order)

    def test_over_time_only_with_data(self):
        one, other = fixture(), fixture()
        other["date"] = "2026-12-29T10:00:00+00:00"
        for b in other["builds"]:
            b["name"] = b["label"] = b["name"] + "-again"
        _, page = self.page(self.entries(one, other), baseline=None)
        self.assertNotIn('class="over-time"><svg', page.replace("\n", ""))
        self.assertIn("no build has figures from two of them with a date, so there is nothing to draw over time",
                      words_of(page))
        # Results minutes apart: a time axis of clock times.
        _, page = self.page(self.entries(one, later(one, "2026-12-22T19:01:00+00:00")), baseline=None)
        self.assertIn('<figure class="over-time">', page)
        self.assertIn("18:56", page)


class History(Scratch):
    def test_the_history_page(self):
        # Drawn as the main page: its styles, a chart of the figures and one
        # of the ratios, dates on the time axis, units, the change and the
        # new compiler marked with their size and date, removed work 0*,
        # each invocation linked to its report.
        histories = a_history()
        text, page = history_page(histories)
        self.assertIn(report_html.STYLE, page)
        self.assertEqual(page.count("<svg"), 2)
        svg = " ".join(re.findall(r"<svg\b.*?</svg>", page, re.S))
        for words in (r">Dec \d<", ">2026<", "nanoseconds per operation, on log axes",
                      "over %s, on log axes" % OPT, ">×1.5<", ">12-05<", ">compiler<",
                      ">work removed<"):
            self.assertRegex(svg, words)
        words = " ".join(words_of(page).split())
        self.assertIn("function call+ret: ×1.5 (1.4", words)
        self.assertIn("from 2026-12-05 10:00 (invocation 5); with a change of the compiler: g++ 13", words)
        self.assertIn("the compiler changed: g++ 13, digest bbbbbbbbbbbb (from here)", words)
        self.assertEqual(len(re.findall(r'<a href="history-invocations/invocation-\d\.html">', page)), 2 * 8)
        self.assertEqual(words.count("0 * work removed"), 8)
        self.assertNotRegex(words, r"\d\.\d{5,}|\bNone\b|e-\d\d")
        self.assertIn("         0*", text)
        # Every interval whole on its axis.
        import matplotlib.pyplot as plt
        points = {k: [(datetime.datetime(2026, 12, n, tzinfo=UTC), v, v / 3, v * 3) for n, v in ((1, 1.0), (2, 1.1))]
                  for k in zandrel_output.KERNELS}
        fig = plt.figure(figsize=(chart.WIDTH_INCHES, chart.HISTORY_INCHES), layout="constrained")
        chart.history(fig, "t", points, {})
        for ax in fig.axes:
            low, high = ax.get_ylim()
            self.assertTrue(low < 1 / 3 and high > 3.3, ax.get_ylim())
        plt.close(fig)

    def test_the_marks_words_apart(self):
        # A change and a new compiler a few invocations apart, their words
        # facing each other or on one side: never one over the other.
        import matplotlib.pyplot as plt

        def day(n):
            return datetime.datetime(2026, 12, n, 10, tzinfo=UTC)
        points = {k: [(day(n), 1.0, 0.99, 1.01) for n in range(1, 8)] for k in zandrel_output.KERNELS}
        for change, compiler in ((3, 5), (2, 4), (4, 5), (5, 5), (3, 6)):
            with self.subTest(change=change, compiler=compiler):
                marks = {"benchfn": [(day(change), "×1.04\n12-%02d" % change, "change")],
                         None: [(day(compiler), "compiler\n12-%02d" % compiler, "compiler")]}
                fig = plt.figure(figsize=(chart.WIDTH_INCHES, chart.HISTORY_INCHES), layout="constrained")
                chart.history(fig, "t", points, marks)
                fig.canvas.draw()
                renderer = fig.canvas.get_renderer()
                for ax in fig.axes:
                    boxes = [t.get_window_extent(renderer) for t in ax.texts
                             if t.get_color() in chart.MARK_COLOURS.values()]
                    self.assertFalse([1 for n, a in enumerate(boxes) for b in boxes[n + 1:] if a.overlaps(b)])
                plt.close(fig)


class Charts(Scratch):
    def test_time_ticks_at_any_spacing(self):
        def at(*fields):
            return datetime.datetime(*fields, tzinfo=UTC)
        cases = [
            # (start, end, labels)
            (at(2026, 12, 22, 10, 0, 0), at(2026, 12, 22, 10, 0, 20), ["10:00:00\nDec 22", "10:00:05", "10:00:10",
                                                                         "10:00:15", "10:00:20"]),
            (at(2026, 12, 22, 9, 58), at(2026, 12, 22, 10, 9), ["10:00\nDec 22", "10:05"]),
            (at(2026, 12, 22, 20), at(2026, 12, 23, 5), ["20:00\nDec 22", "22:00", "00:00\nDec 23", "02:00",
                                                         "04:00"]),
            (at(2026, 12, 20), at(2027, 1, 3), ["Dec 20\n2026", "Dec 27", "Jan 3\n2027"]),
            (at(2026, 2, 1), at(2026, 11, 30), ["Mar\n2026", "May", "Jul", "Sep", "Nov"]),
            (at(1999, 6, 1), at(2026, 12, 22), ["2000", "2010", "2020"]),
            (at(1, 1, 1), at(9999, 12, 31, 23, 59), ["2000", "4000", "6000", "8000"]),
        ]
        for start, end, labels in cases:
            with self.subTest(start=start, end=end):
                ticks, shown = chart.time_ticks(start, end)
                self.assertEqual(shown, labels)
                self.assertTrue(all(start <= t <= end for t in ticks))

    def test_charts_draw_what_they_say(self):
        kinds = every_kind()
        # Saved with --baseline, as tools/compare saves it.
        kinds["baseline"] = judging.baseline_table(records.Result.from_saved(kinds).builds, NOOPT, kinds["settings"]["stat"]).to_saved()
        results = loader.load(self.write("kinds.json", kinds))
        panels = chart.chart_panels(results)
        self.assertEqual([p["kind"] for p in panels], ["time", "ratio", "bytes"])
        time, ratio, sizes = panels
        # The builds by clock: this machine's, DOSBox's, qemu's.
        self.assertEqual([r["build"] for r in time["rows"]], [NOOPT, OPT, DOS, QEMU])
        self.assertEqual(len({r["group"] for r in time["rows"]}), 3)
        # The forest plot: the builds with a ratio to the baseline, a
        # removed kernel said in words; none timed by another clock.
        row, = ratio["rows"]
        self.assertEqual(row["build"], OPT)
        self.assertEqual(row["why"][:3], ["work removed"] * 3)
        self.assertTrue(row["low"][3] < row["value"][3] < row["high"][3])
        # Code sizes are exact: no whiskers.
        self.assertTrue(all(v is None for r in sizes["rows"] for v in r["low"] + r["high"]))
        # Whose work was removed, said of the right build.
        for base, build, why in [(NOOPT, OPT, "work removed"), (OPT, NOOPT, OPT + "'s work removed: no ratio")]:
            with self.subTest(baseline=base):
                row = next(r for r in chart.chart_panels(results, base)[1]["rows"] if r["build"] == build)
                self.assertEqual(row["why"][:3], [why] * 3)
        # Each clock's builds on axes of their own: DOSBox's times (300
        # times the native ones) never on this machine's axes.
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=chart.figure_size([time]), layout="constrained")
        chart.draw(fig, [time])
        self.assertEqual(len(fig.axes), 3 * len(zandrel_output.KERNELS))
        for ax in fig.axes:
            xs = [x for c in ax.containers for x in c.lines[0].get_xdata()]
            self.assertLess(max(xs or [1]) / min(xs or [1]), 100, ax.get_title())
        plt.close(fig)
        # Several results: every result's builds, each from the newest it
        # ran in, its date under its name where that is older.
        newer = later(fixture(), "2026-12-29T10:00:00+00:00")
        (_, members, builds), = render_several.grouped(self.entries(kinds, newer))
        picks = chart.chart_panels(None, None, chart.picked_from(members, builds))[0]["rows"]
        self.assertEqual([r["build"] for r in picks], [NOOPT, OPT, DOS, QEMU])
        self.assertEqual([r["label"].split("\n")[1:] for r in picks], [[], [], ["2026-12-22 18:54"],
                                                                        ["2026-12-22 18:54"]])
        # Drawn without a warning, in both formats, for a chart and a page.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for name in ("chart.png", "chart.svg"):
                chart.write_chart(results, os.path.join(self.dir, name))
        with open(os.path.join(self.dir, "chart.svg"), encoding="utf-8") as f:
            svg = f.read()
        self.assertIn(QEMU + " (qemu)", svg)
        self.assertIn("ratio to linux-i386-noopt", svg)
        # A result whose date the charts cannot place, beside good ones
        # (made after loading: the loader may refuse such a date itself).
        entries = self.entries(fixture(), fixture(), later(fixture(), "2026-12-29T10:00:00+00:00"))
        entries[1][2].invocation.date = "not a date"
        _, page = self.page(entries)
        self.assertIn("1 result has no date to place it by and is left out", words_of(page))


# ---- In a browser -------------------------------------------------------------

def tbodies(dom, table_class="figures sortable"):
    """The tbodies of the first table of that class in a DOM: (class,
    data-build or the caption's text)."""
    table = re.search(r'<table class="%s">(.*?)</table>' % table_class, dom, re.S).group(1)
    return [(cls, build or html.unescape(re.sub(r"<[^>]*>", "", inner)))
            for cls, build, inner in re.findall(r'<tbody class="([^"]*)"(?: data-build="([^"]*)")?[^>]*>(.*?)</tbody>',
                                                table, re.S)]


# What the page's layout is at a width, added to a copy of the page: every
# element that reaches past the window's right edge, and every one but a
# listing's pre (code lines do not wrap) that scrolls sideways; every word
# of a table's cell broken over two lines; every two texts of a chart
# that overlap (tick labels, names, titles, marks; the lines of one text
# are matplotlib's to space).
LAYOUT_PROBE = """<script>
(function () {
  var out = [], width = document.documentElement.clientWidth;
  document.querySelectorAll("body *").forEach(function (el) {
    var box = el.getBoundingClientRect(), style = getComputedStyle(el);
    if (box.width && box.right > width + 0.5) out.push("past the edge: " + el.tagName + "." + el.className);
    if (el.tagName !== "PRE" && style.overflowX !== "visible" && el.scrollWidth > el.clientWidth + 1)
      out.push("scrolls: " + el.tagName + "." + el.className);
  });
  document.querySelectorAll("table.figures td, table.figures th, table.ratios td, table.ratios th").forEach(
    function (cell) {
      var walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT), node, word, range = document.createRange();
      while ((node = walk.nextNode())) {
        // A word, an interval or "work removed": each on one line.
        var re = /\S+ \u2013 \S+|work removed|\S+/g;
        while ((word = re.exec(node.data))) {
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          var tops = {};
          Array.prototype.forEach.call(range.getClientRects(), function (r) {
            if (r.width) tops[Math.round(r.top)] = 1;
          });
          if (Object.keys(tops).length > 1) out.push("a word broken: " + word[0]);
        }
      }
    });
  document.querySelectorAll("svg").forEach(function (svg, n) {
    var boxes = [];
    svg.querySelectorAll("text").forEach(function (t) {
      var b = t.getBoundingClientRect();
      if (b.width && b.height && t.textContent.trim()) boxes.push([t.textContent.trim(), b, t.parentNode]);
    });
    boxes.forEach(function (a, i) {
      boxes.slice(i + 1).forEach(function (b) {
        if (a[2] === b[2]) return;  // the lines of one label
        var x = Math.min(a[1].right, b[1].right) - Math.max(a[1].left, b[1].left);
        var y = Math.min(a[1].bottom, b[1].bottom) - Math.max(a[1].top, b[1].top);
        if (x > 0.5 && y > 0.5) out.push("chart " + n + ": " + JSON.stringify(a[0]) + " over " + JSON.stringify(b[0]));
      });
    });
  });
  var pre = document.createElement("pre");
  pre.id = "layout";
  pre.textContent = JSON.stringify({width: width, faults: out});
  document.body.appendChild(pre);
})();
</script>"""


class Browser(Scratch):
    @classmethod
    def setUpClass(cls):
        cls.chromium = support.chromium()

    def test_sort_filter_code_and_layout(self):
        base = every_kind()
        other = copy.deepcopy(base)
        other.update(host="laptop", cpu="Test CPU 3000", date="2026-12-20T09:00:00+00:00")
        entries = self.entries(base, later(base, "2026-12-29T10:00:00+00:00", 0.5), other)
        path, page = self.page(entries)
        # Self-contained: one inline script, nothing fetched from anywhere.
        self.assertEqual(page.count("<script"), 1)
        outside = re.search(r"<link|<img|<iframe|\bsrc=|url\((?!#)|@import|\w+://",
                            re.sub(r"<svg\b.*?</svg>", "", page, flags=re.S))
        self.assertIsNone(outside, outside and page[outside.start() - 80:outside.end() + 80])
        url = "file://" + os.path.abspath(path)

        def dom(query="", *args):
            out, err = support.browse(self.chromium, url + query, self.dir, "--dump-dom", *args)
            self.assertNotIn("Uncaught", err)
            self.assertNotRegex(out, r"ERR_[A-Z_]+|neterror")
            return out

        # Scripts off (the page as written, which chromium cannot dump
        # without its script): every table in the page's order, all the code.
        order = tbodies(page)
        self.assertEqual(order[:4], [("caption machine", "laptop (Test CPU 3000)"), ("build", NOOPT),
                                     ("build", OPT), ("build", FAILED)])
        self.assertEqual(order[4:8], [("caption clock", "under DOSBox: the emulated PC's clock"), ("build", DOS),
                                      ("caption clock", "under qemu-aarch64: the emulator's time on this machine"),
                                      ("build", QEMU)])
        self.assertNotIn('class="controls"', page)
        self.assertEqual(len(re.findall(r'<div class="listing" data-kernel', page)), 5 * 4)

        # Sorted by benchfn, fastest first: within each machine and clock,
        # by the latest figure; the failed build, with no figure, last.
        by_fn = dom("?sort=benchfn")
        self.assertIn('aria-sort="ascending"', by_fn)
        self.assertEqual(tbodies(by_fn)[:4], [("caption machine", "laptop (Test CPU 3000)"), ("build", OPT),
                                              ("build", NOOPT), ("build", FAILED)])
        self.assertEqual([c for c, _ in tbodies(by_fn)], [c for c, _ in order])
        self.assertEqual(tbodies(by_fn)[8:11], [("caption machine", "vm (AMD EPYC)"), ("build", NOOPT),
                                                ("build", OPT)])
        self.assertEqual(tbodies(dom("?sort=benchfn&desc=1"))[:4], [
            ("caption machine", "laptop (Test CPU 3000)"), ("build", NOOPT), ("build", OPT), ("build", FAILED)])

        # Filtered by a part of a name: the other builds hidden, and the
        # captions with nothing left under them.
        filtered = dom("?filter=aarch64")
        shown = re.findall(r'<tbody class="(build|caption [a-z]+)"(?: data-build="([^"]*)")?', filtered)
        hidden = re.findall(r'<tbody class="(build|caption [a-z]+) hidden"(?: data-build="([^"]*)")?', filtered)
        self.assertTrue(shown and all(b == QEMU for c, b in shown if c == "build"), shown)
        self.assertIn(("caption clock", ""), hidden)
        self.assertIn("1 of 5 builds", filtered)

        # Two builds' code side by side, their differing lines marked.
        columns = re.findall(r'data-column="(\d+)" data-who="([^"]*)"', page)
        number = {who: n for n, who in columns}
        pair = dom("?a=%s&b=%s" % (number[NOOPT], number[OPT]))
        cards = re.findall(r'<div class="listing( hidden)?" data-kernel="benchfn" data-column="(\d+)"', pair)
        self.assertEqual([n for hidden, n in cards if not hidden], [number[NOOPT], number[OPT]])
        self.assertIn("ln differs", pair)
        self.assertRegex(pair, r"\d+ lines of the two loops differ \(marked\)")
        # The same instructions at other addresses are the same.
        same = dom("?a=%s&b=%s" % (number[OPT], number[QEMU]))
        self.assertIn("the two loops are the same instructions", same)
        self.assertNotIn("ln differs", re.search(r'id="code-benchfn">(.*?)<h3', same, re.S).group(1))
        # An address naming a property every object has is no build's: the
        # first two builds side by side, as with no choice at all.
        odd = dom("?a=constructor&b=toString")
        cards = re.findall(r'<div class="listing( hidden)?" data-kernel="benchfn" data-column="(\d+)"', odd)
        self.assertEqual([n for hidden, n in cards if not hidden], list(dict.fromkeys(n for n, _ in columns))[:2])

        # Nothing cut at the edge, nothing scrolling sideways, at 1400 and
        # 800 px, with the page's script and without it (the probe alone);
        # the screenshots' right edge blank.
        without = re.sub(r"<script>.*?</script>", "", page, flags=re.S)
        # The history's cells whole at 800 px too: three kernels' work
        # removed, intervals of three digits.
        wide = a_history(removed=("benchreg", "benchsho", "benchlng"))
        for ratios in wide[0].ratios.values():
            ratios.update({k: (f * 0.9973, low * 0.9931, high * 0.9989) for k, (f, low, high) in ratios.items()})
        _, history = history_page(wide)
        for width in (1400, 800):
            for script, text in (("with its script", page), ("without", without), ("the history page", history)):
                with self.subTest(width=width, script=script):
                    probe = os.path.join(self.dir, "probe.html")
                    with open(probe, "w", encoding="utf-8") as f:
                        f.write(text.replace("</body>", LAYOUT_PROBE + "</body>"))
                    out, _ = support.browse(self.chromium, "file://" + probe, self.dir, "--dump-dom",
                                    "--window-size=%d,1200" % width)
                    layout = json.loads(html.unescape(re.search(r'<pre id="layout">(.*?)</pre>', out, re.S).group(1)))
                    self.assertEqual(layout, {"width": width, "faults": []})
            with self.subTest(width=width, screenshot=True):
                png = os.path.join(self.dir, "page-%d.png" % width)
                support.browse(self.chromium, url, self.dir, "--window-size=%d,3000" % width, "--screenshot=" + png)
                import matplotlib.image
                pixels = matplotlib.image.imread(png)
                self.assertEqual(pixels.shape[:2], (3000, width))
                self.assertGreater(len({tuple(p) for p in pixels.reshape(-1, pixels.shape[-1])[::97]}), 20,
                                   "the screenshot is blank")
                edge = pixels[:, -6:, :3]
                self.assertTrue((edge > 0.98).all(), "something is drawn at the right edge")

if __name__ == "__main__":
    support.main()
