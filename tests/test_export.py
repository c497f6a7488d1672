"""The exports behind --json and --csv (storage/export.py, one module a
format): every format writes one result and several by one interface, and
what the JSON export writes the loader reads back key for key, one result
or several; the CSV of several is each result's CSV after its number,
date, host and processor."""

import csv
import os

import support
from storage import export  # noqa: E402 (support puts tools/ on the path)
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


support.main()
