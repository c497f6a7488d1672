"""tools/report: saved results side by side as text (one machine, several
machines, one machine over time), bad input refused one line each while
the rest is reported, and the web page opened in a real browser, Debian's
chromium run headless: its screenshot is not blank, and the page read back
from the browser's DOM shows the fixture's rows and figures, its chart and
its machine code, with no error page (tests/test_page.py tries its script).

The fixture, fixtures/report/two-builds.json, was saved by tools/compare
--runs 2 linux-i386-noopt linux-i386-opt and trimmed (the listings of two
kernels dropped); the other results are made from it here."""

import contextlib
import copy
import glob
import html
import io
import html.parser
import json
import os
import re
import shutil
import subprocess

import support
from reports import render  # noqa: E402 (support puts tools/ on the path)
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402
from common import records  # noqa: E402
from common import zandrel_output

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
REPORT = os.path.join(support.TOOLS, "report")
NOOPT, OPT = "linux-i386-noopt", "linux-i386-opt"
# The fixture's rows, as its runs give them (the summary saved beside the
# runs, from an older tools/compare, says 0.865, 3.23 and 1.5e-09 in places;
# the report never shows it).
ROWS = ["      linux-i386-noopt    0.613      1.42     0.826      1.44      3.22  ",
        "        linux-i386-opt        0*        0*        0*     1.34     0.174  "]
DATE = "2026-12-22 18:54"
TABLE = [zandrel_output.BANNER, "", zandrel_output.HEADER1, zandrel_output.HEADER2]


def fixture():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)


def later_result():
    """The fixture a week later: benchfn of the unoptimised build faster
    beyond its spread, benchdbl of the other wrong."""
    results = fixture()
    results["date"] = "2026-12-29T10:00:00+00:00"
    noopt, opt = results["builds"]
    for r in noopt["runs"]:
        r["figures"]["benchfn"] *= 0.625
    for r in opt["runs"]:
        r["figures"]["benchdbl"] = None
        r["wrong"] = ["benchdbl"]
    for b in (noopt, opt):
        ran = [records.Run.from_saved(r) for r in b["runs"]]
        b["kernels"] = {k: judging.kernel_stats(ran, k, results["settings"]["stat"]).to_saved()
                        for k in zandrel_output.KERNELS}
    return results


def other_machine():
    results = fixture()
    results.update(host="laptop", cpu="Test CPU 3000", date="2026-12-20T09:00:00+00:00")
    return results


class Scratch(support.Scratch):
    GROUP = "report"

    def hard_link(self):
        """A second name of copy.json, a copy of the fixture."""
        copy_path, link = os.path.join(self.dir, "copy.json"), os.path.join(self.dir, "link.json")
        shutil.copyfile(FIXTURE, copy_path)
        os.link(copy_path, link)
        return link

    def report(self, *args):
        return subprocess.run([REPORT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=300)


class Text(Scratch):
    def test_one_result_is_the_programs_table(self):
        done = self.report(FIXTURE)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        start = lines.index(zandrel_output.BANNER)
        self.assertEqual(lines[start:start + 6], TABLE + ROWS)
        self.assertIn("0* work removed: the runs printed under 0.01 ns per operation, or the trial at",
                      done.stdout)

    def test_machines_and_time(self):
        later, other = self.write("later.json", later_result()), self.write("other.json", other_machine())
        # Given newest first: the rows still run oldest first.
        done = self.report("--baseline", NOOPT, later, FIXTURE, other)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        start = lines.index(zandrel_output.BANNER)
        # The ratio (to the digits its interval supports), its interval and
        # the verdict of that very interval: the call column's +-19% leaves
        # out 1, the others hold it.
        self.assertEqual(lines[start:start + 18], TABLE + [
            "laptop (Test CPU 3000):"] + ROWS + [
            "vm (AMD EPYC):",
            ROWS[0] + DATE,
            " " * 23 + "   0.613      1.42     0.826     0.903      3.22  2026-12-29 10:00",
            " " * 23 + "    1.00       1.0         1       0.6!     1.00  last/first",
            " " * 23 + "  +-6.6%     +-13%    +-242%     +-19%    +-6.6%  95% interval",
            " " * 23 + " no diff   no diff   no diff    faster   no diff  verdict",
            ROWS[1] + DATE,
            " " * 23 + "       0*        0*        0*     1.34     wrong  2026-12-29 10:00",
            " " * 23 + " removed   removed   removed       1.0     wrong  last/first",
            " " * 23 + "       -         -         -     +-26%         -  95% interval",
            " " * 23 + "       -         -         -   no diff         -  verdict"])
        ratios = lines.index(render.header("Each figure over that of %s in the same result, from the runs "
                                           "taken in the same rounds:" % NOOPT)[0])
        self.assertEqual(lines[ratios + 4:ratios + 9], [
            "laptop (Test CPU 3000):",
            "        linux-i386-opt  removed   removed   removed       0.9     0.054  ",
            " " * 23 + "       -         -         -     +-24%    +-2.6%  95% interval",
            " " * 23 + "       -         -         -   too few   too few  verdict",
            "vm (AMD EPYC):"])
        # The same notes of three results are said once.
        self.assertEqual(done.stdout.count("Each figure is the median of 2 runs"), 1)

    def test_builds_that_come_and_go(self):
        newer = fixture()
        newer["date"] = "2026-12-30T08:00:00+00:00"
        newer["builds"][1].update(name="clang++ -O2", label="clang++ -O2", compiler_version="clang 99")
        newer["builds"][0]["compiler_version"] = "g++ 99"
        newer["builds"][0]["command"] = "g++ -O3 -ffast-math"
        path = self.write("newer.json", newer)
        done = self.report(FIXTURE, path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("           clang++ -O2" + ROWS[1][22:] + "2026-12-30 08:00",
                      done.stdout.splitlines())
        self.assertIn("clang++ -O2: only in %s" % path, done.stdout)
        self.assertIn("%s: only in %s" % (OPT, FIXTURE), done.stdout)
        self.assertIn("%s: compiler g++ 99 in %s, was" % (NOOPT, path), done.stdout)
        # Its last/first ratio is of two builds: said where the ratio is.
        self.assertIn("%s: command g++ -O3 -ffast-math in %s, was %s"
                      % (NOOPT, path, fixture()["builds"][0]["command"]), " ".join(done.stdout.split()))

    def test_bad_input(self):
        good = fixture()
        other_kernels = dict(good, kernels=good["kernels"][:4] + ["benchxyz"])
        cases = [
            # (name, content or None for a file that is not there, options, message)
            ("missing.json", None, [], "cannot be read: No such file or directory"),
            ("empty.json", b"", [], "an empty file"),
            ("garbage.json", b"{\"format\": ", [], "cannot be read as JSON"),
            ("list.json", b"[]", [], "not a result saved by tools/compare"),
            ("newer.json", dict(good, format="zandrel-compare 3"), [],
             "a result of format 'zandrel-compare 3'; this tool reads 'zandrel-compare 2'"),
            ("shapeless.json", dict(good, builds=[{"name": "x"}]), [], "not of its shape"),
            ("kernels.json", other_kernels, [], "a result of the kernels benchreg benchsho benchlng benchfn benchxyz"),
        ]
        for name, content, options, message in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, name) if content is None else self.write(name, content)
                done = self.report(*options + [path, FIXTURE])
                self.assertEqual(done.returncode, 1, done.stderr)
                line, = done.stderr.splitlines()
                self.assertTrue(line.startswith("tools/report: %s: " % path), line)
                self.assertIn(message, line)
                # The good result is reported all the same.
                self.assertIn(ROWS[0], done.stdout.splitlines())
        # Alone, a result that cannot be read is its one line.
        loop = os.path.join(self.dir, "loop.json")
        os.symlink(loop, loop)
        for path, message in ((os.path.join(self.dir, "missing.json"), "No such file"),
                              (loop, "Too many levels of symbolic links"),
                              (self.dir, "Is a directory")):
            with self.subTest(path=path):
                done = self.report(path)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                line, = done.stderr.splitlines()
                self.assertEqual(line, "tools/report: %s: cannot be read: %s" % (path, line.split(": ")[-1]))
                self.assertIn(message, line)
        for args, message in ((["--list", FIXTURE], "RESULT files are reported as they are"),
                              (["--html", os.path.join(self.dir, "no", "page.html"), FIXTURE], "no such folder"),
                              (["--html", self.dir, FIXTURE], "a folder, not a file"),
                              # The page may never overwrite a result, by any of its names,
                              # named as an input or not (--html given a result by a slip),
                              # nor a description or a page of figures.
                              (["--html", FIXTURE, FIXTURE], "--html %s: a saved result, never overwritten"
                               % FIXTURE),
                              (["--html", self.hard_link(), os.path.join(self.dir, "copy.json")],
                               "a saved result, never overwritten"),
                              (["--html", os.path.join(support.ROOT, "build", "native.profile"), FIXTURE],
                               "a build description, never overwritten"),
                              (["--html", os.path.join(support.ROOT, "README.md"), FIXTURE],
                               "a page of figures, never overwritten"),
                              # A file that is plainly no result is named for what it is.
                              ([self.write("results.sqlite", b"SQLite format 3\0" + bytes(84))],
                               "results.sqlite: the store itself (SQLite), not a result: use --store sqlite://"
                               + os.path.join(self.dir, "results.sqlite")),
                              ([FIXTURE, self.write("n.csv", b"build,label,status,what,run,benchreg\r\n")],
                               "n.csv: a CSV export of results (tools/compare --csv, tools/report --csv), not a result"),
                              ([self.write("p.html", b"<!DOCTYPE html>\n<html>")], "p.html: a web page (--html)")):
            with self.subTest(args=args):
                done = self.report(*args)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)


class OverTime(Scratch):
    def test_a_figure_a_rounding_outside_its_range(self):
        # A build run once (a DOS build) has a figure, the mean of one run's
        # logarithm, that can lie a rounding below its minimum.
        results = []
        for date in ("2026-12-22T18:54:00+00:00", "2026-12-29T10:00:00+00:00"):
            r = fixture()
            r["date"] = date
            # The figures are taken from the runs: one run whose figure
            # comes back from its logarithm a rounding smaller (7.243 ->
            # 7.242999999999999), and no interval.
            b = r["builds"][0]
            b["runs"] = b["runs"][:1]
            b["runs"][0]["figures"]["benchfn"] = 7.243
            results.append(self.write(date[:10] + ".json", r))
        page = os.path.join(self.dir, "page.html")
        done = self.report("--html", page, *results)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page, encoding="utf-8") as f:
            self.assertIn('id="chart"', f.read())


def page_text(path):
    """A page's text without its tags, as a reader sees it."""
    with open(path, encoding="utf-8") as f:
        return html.unescape(re.sub(r"<[^>]*>", "", f.read()))


class FromCompare(Scratch):
    def test_listings_saved_and_read_back(self):
        out, saved, page = (os.path.join(self.dir, name) for name in ("out", "r.json", "compare.html"))
        done = support.run([os.path.join(support.TOOLS, "compare"), "--runs", "1", "--gap", "0", "--out", out,
                            "--json", saved, "--html", page, support.PROGRAM_PROFILE])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(saved, encoding="utf-8") as f:
            results = json.load(f)
        build, = results["builds"]
        self.assertEqual(sorted(build["listings"]), sorted(zandrel_output.KERNELS))
        first = build["listings"]["benchfn"]["loop"].splitlines()[0]
        self.assertIn(first, page_text(page))
        # A result without its listings: the page reads them from the program
        # while it is there, and says why not once it was built again.
        del build["listings"]
        bare = self.write("bare.json", results)
        program, = glob.glob(os.path.join(out, "*", "builds", "*", "zandrel"))
        for later, expected in ((None, first), (os.path.getmtime(program) + 3600, "was built again since")):
            with self.subTest(built_again=later is not None):
                if later:
                    os.utime(program, (later, later))
                done = self.report("--html", page, bare)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(expected, page_text(page))


class SavedResults(Scratch):
    """A saved result is checked when it is read: a key missing or of
    another type refuses its file in one line, an impossible figure its
    run, and the good result beside it is reported all the same."""

    def report_in_process(self, *args):
        """tools/report's main in this process, the page's charts left out
        (they draw what the text shows): (status, stdout, stderr).  A
        traceback fails the test."""
        import report
        from reports import report_html
        out, err = io.StringIO(), io.StringIO()
        charts = report_html.charts_section
        report_html.charts_section = lambda *args: ""
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = report.main(list(args))
        finally:
            report_html.charts_section = charts
        return status, out.getvalue(), err.getvalue()

    def assertGoodReported(self, stdout):
        self.assertTrue(any(line.startswith(ROWS[0]) for line in stdout.splitlines()), stdout)

    def test_every_key_missing_or_mistyped(self):
        good = fixture()
        build, run = good["builds"][1], good["builds"][1]["runs"][0]
        places = [("result", lambda r: r), ("settings", lambda r: r["settings"]),
                  ("build", lambda r: r["builds"][1]), ("run", lambda r: r["builds"][1]["runs"][0]),
                  ("kernel", lambda r: r["builds"][1]["kernels"]["benchfn"]),
                  ("facts", lambda r: r["builds"][1]["facts"]),
                  ("emulated build", lambda r: dict.update(r["builds"][1], runs_on="qemu",
                                                           target="aarch64-linux-gnu") or r["builds"][1]),
                  ("sampling", lambda r: r["builds"][1].setdefault("sampling", {"runs": 2, "precision": {}}))]
        keys = {"result": [k for k in good if k != "format"], "settings": list(good["settings"]),
                "build": list(build), "run": list(run), "kernel": list(build["kernels"]["benchfn"]),
                "facts": list(build["facts"]), "emulated build": ["target", "runs_on"], "sampling": ["runs", "precision", "budget_spent"]}
        mutations = [("missing", None), ("null", None), ("text", "x"), ("list", []), ("object", {}),
                     ("negative", -1), ("strings", {k: "1" for k in zandrel_output.KERNELS})]
        page = os.path.join(self.dir, "page.html")
        for place, find in places:
            for key in keys[place]:
                for how, value in mutations:
                    with self.subTest(place=place, key=key, mutation=how):
                        bad = fixture()
                        # Later than the good one: where the page shows one
                        # of two alike builds, it is this one.
                        bad["date"] = "2026-12-29T10:00:00+00:00"
                        record = find(bad)
                        if how == "missing":
                            record.pop(key, None)
                        else:
                            record[key] = copy.deepcopy(value)
                        path = self.write("bad.json", bad)
                        status, out, err = self.report_in_process("--html", page, "--baseline", OPT, path,
                                                                  FIXTURE)
                        self.assertIn(status, (0, 1), err)
                        for line in err.splitlines():
                            self.assertRegex(line, r"^tools/report: (%s: |wrote )" % re.escape(path))
                        self.assertGoodReported(out)

    def test_crafted_values_refuse_their_file_alone(self):
        from storage import history
        good = fixture()
        good["baseline"] = judging.baseline_table(records.Result.from_saved(good).builds, NOOPT, good["settings"]["stat"]).to_saved()
        terms = history.host_terms([], history.digest(records.Result.from_saved(good)))
        good["host_terms"] = {k: t.to_saved() for k, t in terms.items()}
        # Whatever a result says beside its runs is read only once checked:
        # each of these costs its file, in one line, and nothing else.
        ratio = lambda r: r["baseline"]["ratios"][OPT]["benchfn"]
        term = lambda r: r["host_terms"]["benchreg"]
        cases = [
            ("a negative ratio", lambda r: ratio(r).update(ratio=-1.0)),
            ("a ratio as text", lambda r: ratio(r).update(ratio="1.1")),
            ("a negative variance", lambda r: ratio(r).update(variance=-1.0)),
            ("a baseline that is a list", lambda r: r.update(baseline=[NOOPT])),
            ("host terms as text", lambda r: r.update(host_terms="x")),
            ("host terms as a list", lambda r: r.update(host_terms=[1, 2])),
            ("a host term with no source", lambda r: term(r).pop("figure_source")),
            ("a host term of 1e300", lambda r: term(r).update(figure=[1e300, 3])),
            ("a host term not a number", lambda r: term(r).update(ratio=[float("nan"), None])),
            ("a build time not a number", lambda r: r["builds"][0].update(build_seconds=float("inf"))),
            ("no date", lambda r: r.pop("date")),
            ("a date of year 1", lambda r: r.update(date="0001-01-01T00:00:00")),
            ("a date of year 9999", lambda r: r.update(date="9999-12-31T23:59:59+00:00")),
            ("a date that is none", lambda r: r.update(date="yesterday")),
        ]
        page = os.path.join(self.dir, "page.html")
        for name, mutate in cases:
            with self.subTest(name):
                bad = copy.deepcopy(good)
                mutate(bad)
                path = self.write("bad.json", bad)
                with self.assertRaises(loader.ReportError):
                    loader.load(path)
                done = self.report("--html", page, "--baseline", NOOPT, path, FIXTURE)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 2, done.stderr)
                self.assertTrue(done.stderr.startswith("tools/report: %s: " % path), done.stderr)
                self.assertIn("tools/report: wrote %s" % page, done.stderr)
                self.assertGoodReported(done.stdout)
        # A date without its offset is this machine's local time; the good
        # result's baseline and host terms are read as they are.
        naive = copy.deepcopy(good)
        naive["date"] = "2026-12-29T10:00:00"
        loaded = loader.load(self.write("naive.json", naive))
        self.assertIsNotNone(__import__("datetime").datetime.fromisoformat(loaded.invocation.date).tzinfo)
        done = self.report("--html", page, "--baseline", NOOPT, self.write("naive.json", naive), FIXTURE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.splitlines(), ["tools/report: wrote %s" % page])

    def test_impossible_figures_refused_by_run(self):
        cases = [
            # (name, the benchfn figures of the optimised build's two runs, runs refused)
            ("one negative", [-1.0, 1.34], [1]),
            ("all negative", [-1.0, -2.0], [1, 2]),
            ("infinite", [float("inf"), 1.34], [1]),
            ("not a number", [float("nan"), 1.34], [1]),
            ("zero, not removed", [0.0, 1.34], [1]),
        ]
        for name, values, refused in cases:
            with self.subTest(name):
                bad = fixture()
                opt = bad["builds"][1]
                for r, v in zip(opt["runs"], values):
                    r["figures"]["benchfn"] = v
                path = self.write("bad.json", bad)
                done = self.report("--baseline", NOOPT, path)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.splitlines(), [
                    "tools/report: %s: build %s, run %d: the benchfn figure %r is not a finite positive number; "
                    "the run is left out" % (path, OPT, n, values[n - 1]) for n in refused])
                self.assertNotRegex(done.stdout, r"\b(nan|inf)\b")
                self.assertNotRegex(done.stdout, r"\s-[0-9]")
                if len(refused) < len(values):
                    # The run left is all there is of that build: its own figure.
                    shown = [line for line in done.stdout.splitlines() if line.startswith(ROWS[1][:22])]
                    self.assertEqual(shown[0][53:62], "    1.34 ")
        # Removed work may show as 0.
        removed = fixture()
        removed["builds"][1]["runs"][0]["figures"]["benchreg"] = 0.0
        done = self.report(self.write("zero.json", removed))
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_baseline_without_runs(self):
        bare = fixture()
        bare["builds"][0]["runs"] = []
        path = self.write("bare.json", bare)
        done = self.report("--baseline", NOOPT, path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("%s: %s has no runs there: no ratios" % (path, NOOPT), done.stdout.splitlines())

    def test_an_older_format_is_read_as_this_one(self):
        # Format 1 said only that an invocation was interrupted, and listed
        # a run's wrong kernels only where it had one: read, imported and
        # exported again (in this format), it is reported as it was.
        old = os.path.join(self.dir, "old.json")
        shutil.copyfile(os.path.join(support.ROOT, "tests", "fixtures", "report", "format-1.json"), old)
        store = "sqlite://" + os.path.join(self.dir, "results.sqlite")
        for args in (["--import", old], ["--json", os.path.join(self.dir, "new.json")]):
            done = self.report("--store", store, *args)
            self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.dir, "new.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["format"], "zandrel-compare 2")
        as_old, as_new = self.report(old), self.report(os.path.join(self.dir, "new.json"))
        self.assertEqual((as_old.returncode, as_old.stderr), (0, ""))
        self.assertIn("Stopped by SIGINT", as_old.stdout)
        self.assertIn("         g++ -O2     0.31     0.451      0.33       1.2     wrong  ", as_old.stdout)
        self.assertEqual(as_old.stdout.replace("old.json", "new.json"), as_new.stdout)

    def test_figures_come_from_the_runs(self):
        edited = fixture()
        for b in edited["builds"]:
            for s in b["kernels"].values():
                s.update(figure=123.0, median=123.0, min=123.0, max=123.0, removed=False, wrong=True)
        done = self.report(self.write("edited.json", edited))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        start = lines.index(zandrel_output.BANNER)
        self.assertEqual(lines[start:start + 6], TABLE + ROWS)
        self.assertNotIn("123", done.stdout)


class ChartLabels(Scratch):
    def test_labels_are_text(self):
        # matplotlib would read "$...$" as mathematics (and fail on an
        # unknown command) and leave a label that begins with "_" out of
        # the legend.
        labels = ["$\\foo$", "_x"]
        results = [fixture(), later_result()]
        for r in results:
            for b, label in zip(r["builds"], labels):
                b["label"] = b["name"] = label
        first, second = self.write("first.json", results[0]), self.write("second.json", results[1])
        page = os.path.join(self.dir, "page.html")
        done = self.report("--html", page, first, second)
        self.assertEqual(done.returncode, 0, done.stderr)
        svgs = Elements()
        with open(page, encoding="utf-8") as f:
            svgs.feed(f.read())
        charts = svgs.find("svg")
        self.assertEqual(len(charts), 2)
        for chart_text in charts:
            for label in labels:
                self.assertIn(label, chart_text)
        from reports import chart
        svg = os.path.join(self.dir, "chart.svg")
        chart.write_chart(loader.load(first), svg)
        with open(svg, encoding="utf-8") as f:
            text = html.unescape(f.read())
        for label in labels:
            self.assertIn(label, text)


# ---- The page in a browser ---------------------------------------------------

class Elements(html.parser.HTMLParser):
    """The elements of a page that carry data-kernel, and its pre, title,
    svg and figure elements, with their attributes and text; how many of
    each tag the page has."""
    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.found, self.tags = [], [], {}

    def handle_starttag(self, tag, attrs):
        self.tags[tag] = self.tags.get(tag, 0) + 1
        if tag in self.VOID:
            return
        entry = (tag, dict(attrs), [])
        self.open.append(entry)
        if "data-kernel" in entry[1] or tag in ("pre", "title", "svg", "figure"):
            self.found.append(entry)

    def handle_endtag(self, tag):
        for n in range(len(self.open) - 1, -1, -1):
            if self.open[n][0] == tag:
                del self.open[n:]
                return

    def handle_data(self, data):
        for entry in self.open:
            entry[2].append(data)

    def find(self, tag, **attrs):
        """The text of each element of the tag with those attributes
        (data_kernel stands for data-kernel)."""
        return ["".join(text) for name, have, text in self.found
                if name == tag and all(have.get(k.replace("_", "-")) == v for k, v in attrs.items())]


def distinct_colours(png):
    import matplotlib.image
    pixels = matplotlib.image.imread(png)
    return pixels.shape, len({tuple(p) for p in pixels.reshape(-1, pixels.shape[-1])[::7]})


class Browser(Scratch):
    @classmethod
    def setUpClass(cls):
        cls.chromium = support.chromium()

    def test_page_in_a_browser(self):
        later, other = self.write("later.json", later_result()), self.write("other.json", other_machine())
        page = os.path.join(self.dir, "report.html")
        done = self.report("--html", page, "--baseline", NOOPT, FIXTURE, later, other)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        # Self-contained: its one inline script, and nothing is fetched
        # from anywhere.
        self.assertEqual(text.count("<script>"), 1)
        self.assertNotRegex(text, r"<link|<img|<iframe|\bsrc=|url\((?!#)|@import")
        self.assertEqual(set(re.findall(r'href="(.)', text)), {"#"})

        png = os.path.join(self.dir, "report.png")
        _, err = support.browse(self.chromium, "file://" + os.path.abspath(page), self.dir, "--window-size=1280,1800", "--screenshot=" + png)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        shape, colours = distinct_colours(png)
        self.assertEqual(shape[:2], (1800, 1280))
        self.assertGreater(colours, 20, "the screenshot is blank")
        self.assertNotIn("Uncaught", err)

        dom, err = support.browse(self.chromium, "file://" + os.path.abspath(page), self.dir, "--dump-dom")
        self.assertNotIn("Uncaught", err)
        found = Elements()
        found.feed(dom)
        self.assertEqual(found.find("title"), ["zandrel: 3 results from 2 machines"])
        self.assertNotRegex(dom, r"ERR_[A-Z_]+|neterror")
        # Every figure of every result, as the text shows it (from the runs
        # as read back), with its mark and its range or the reason it has none.
        results = {path: loader.load(path) for path in (FIXTURE, later, other)}
        for path, saved in results.items():
            for b in saved.builds:
                for kernel in zandrel_output.KERNELS:
                    with self.subTest(result=path, build=b.name, kernel=kernel):
                        cell, = found.find("td", data_result=path, data_build=b.name, data_kernel=kernel)
                        slot = render.result_slot(b, kernel)
                        self.assertTrue(cell.startswith(slot.strip()), cell)
                        s = b.kernels[kernel]
                        if s.removed:
                            self.assertIn("work removed", cell)
                        elif not s.wrong:
                            # The 95% interval where there is one, else the runs' range.
                            low, high = render.interval(s) or (s.min, s.max)
                            self.assertIn("%s – %s" % (render.figure_slot(low).strip(),
                                                       render.figure_slot(high).strip()), cell)
        self.assertEqual(found.find("td", data_result=later, data_build=OPT, data_kernel="benchdbl"), ["wrong"])
        self.assertTrue(found.find("td", data_result=FIXTURE, data_build=OPT, data_kernel="benchreg")[0]
                        .startswith("0*"))
        # The charts: the latest result of each machine, one machine over time.
        self.assertEqual(len(found.find("figure")), 3)
        self.assertTrue(all("register int" in svg for svg in found.find("svg")))
        # The machine code: each build's timed loop of benchfn, as saved.
        columns = found.find("div", data_kernel="benchfn")
        self.assertEqual(len(columns), 2)
        for column, b in zip(columns, fixture()["builds"]):
            self.assertTrue(column.startswith(b["name"]), column)
            for line in b["listings"]["benchfn"]["loop"].splitlines():
                self.assertIn(line, column)
        self.assertIn("call   ", columns[0])
        self.assertIn("<f0()>", columns[0])

if __name__ == "__main__":
    support.main()
