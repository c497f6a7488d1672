"""The exports behind --json and --csv (storage/export.py, one module a
format): every format writes one result and several by one interface, and
what the JSON export writes the loader reads back key for key, one result
or several; the CSV of several is each result's CSV after its number,
date, host and processor."""

import csv
import os

import support
from storage import export  # noqa: E402 (support puts tools/ on the path)
from storage import export_csv  # noqa: E402
from storage import loader  # noqa: E402

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")


class Exports(support.Scratch):
    GROUP = "export"

    def setUp(self):
        super().setUp()
        self.result = loader.load(FIXTURE)
        self.numbered = [(4, self.result), (7, loader.load(FIXTURE))]

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_json_round_trip(self):
        export.write("--json", self.result, self.path("one.json"))
        self.assertEqual(loader.load(self.path("one.json")).to_saved(), self.result.to_saved())
        # One result of write_all is the file write makes; several a list of them.
        export.write_all("--json", self.numbered[:1], self.path("all-one.json"))
        with open(self.path("one.json"), "rb") as a, open(self.path("all-one.json"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        export.write_all("--json", self.numbered, self.path("all.json"))
        got, refusals = loader.load_all(self.path("all.json"))
        self.assertEqual(refusals, [])
        self.assertEqual([(where, r.to_saved()) for where, r in got],
                         [(self.path("all.json") + ", result %d" % n, r.to_saved())
                          for n, (_, r) in enumerate(self.numbered, 1)])

    def test_csv_of_several_is_each_csv_after_its_invocation(self):
        export.write("--csv", self.result, self.path("one.csv"))
        export.write_all("--csv", self.numbered, self.path("all.csv"))
        one, every = (list(csv.reader(open(self.path(n), newline=""))) for n in ("one.csv", "all.csv"))
        saved = self.result.to_saved()
        first = [saved["date"], saved["host"], saved["cpu"]]
        self.assertEqual(every[0], ["invocation", "date", "host", "cpu"] + one[0])
        self.assertEqual(every[1:], [[str(n)] + first + line for n, _ in self.numbered for line in one[1:]])


class SpreadsheetCells(support.Scratch):
    """A cell whose text a spreadsheet would run as a formula is written
    after a quote, in every CSV the tools write, and read back as it was;
    numbers stay numbers."""
    GROUP = "export"

    def test_cells_a_spreadsheet_cannot_run(self):
        cases = [
            # (the text, its cell in the file)
            ('=HYPERLINK("http://example.invalid/","click")', '\'=HYPERLINK("http://example.invalid/","click")'),
            ("+SUM(1,2)", "'+SUM(1,2)"),
            ("-2+3 g++", "'-2+3 g++"),
            ("@SUM(1,2)", "'@SUM(1,2)"),
            ("=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"),
            ("\tname", "'\tname"),
            ("\r=1", "'\r=1"),
            ("'=2+5*CMD(1)", "''=2+5*CMD(1)"),
            ("-0.5", "-0.5"),
            ("+1e-09", "+1e-09"),
            ("g++ -O2 =x", "g++ -O2 =x"),
            ("'quoted'", "'quoted'"),
        ]
        for text, written in cases:
            with self.subTest(text=text):
                data = export_csv.encoded([[text, 1.5]])
                self.assertEqual(next(csv.reader(data.decode().splitlines(keepends=True)))[0], written)
                self.assertEqual(export_csv.read_rows(data), [[text, "1.5"]])

    def test_every_text_field_of_both_exports(self):
        build = support.make_build("-2+3 g++", figures=(10.0, 11.0), label="@SUM(1,2)",
                                   compiler_version="=cmd|' /C calc'!A0")
        result = support.make_result([build], host='=HYPERLINK("http://example.invalid/","click")',
                                     cpu="+SUM(1,2)")
        path = os.path.join(self.dir, "r.csv")
        for write in (lambda: export.write("--csv", result, path), lambda: export.write_all("--csv", [(3, result)], path)):
            write()
            with open(path, "rb") as f:
                data = f.read()
            raw = [c for row in csv.reader(data.decode().splitlines(keepends=True)) for c in row]
            self.assertEqual([c for c in raw if c[:1] in export_csv.FORMULA_STARTS and not export_csv.NUMBER.match(c)],
                             [])
            back = {c for row in export_csv.read_rows(data) for c in row}
            self.assertLessEqual({"-2+3 g++", "@SUM(1,2)", "=cmd|' /C calc'!A0"}, back)


support.main()
