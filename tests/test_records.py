"""The records a build and its runs flow through the stages in (records.py):
each refuses a field it does not declare, however it is set or read, and
a saved result goes through it and back key for key, in the order the tool
writes it."""

import copy
import glob
import json
import os
import unittest

import support
from choosing import builds  # noqa: E402 (support puts tools/ on the path)
from running import check  # noqa: E402
from common import records  # noqa: E402
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
OUTPUTS = os.path.join(support.ROOT, "tests", "fixtures", "outputs")


class BuildRecord(unittest.TestCase):
    def test_an_undeclared_field_is_refused(self):
        # A misspelt name is an error, set on a record or given to make
        # one, and a record's own bookkeeping of a saved one (extra,
        # absent) is no field to make it with; the record is left as it was.
        made = [("build", builds.adhoc_build("g++ -O2", True), "lable", records.Build, {"name": "x"}),
                ("run", records.Run(index=1, figures={"benchint": 1.0}), "figure", records.Run, {"index": 1})]
        for what, record, typo, cls, needed in made:
            before = record.to_saved()
            for how, do, error in [("r.key = v", lambda: setattr(record, typo, 1), AttributeError),
                                   ("a record made with it", lambda: cls(**needed, **{typo: 1}), TypeError)]:
                with self.subTest(what, how=how), self.assertRaises(error):
                    do()
            self.assertEqual(record.to_saved(), before)

    def test_what_lives_only_while_the_tool_runs_is_not_saved(self):
        b = builds.adhoc_build("g++ -O2", True)
        self.assertIsInstance(b, records.Build)
        self.assertEqual((b.name, b.given, b.kind, b.runs_on), ("g++ -O2", "g++ -O2", "adhoc", "linux"))
        b.folder, b.program, b.raw_kept_layouts = "/tmp/b", "/tmp/b/zandrel", {0}
        self.assertFalse({"given", "settings", "folder", "program", "raw_kept_layouts", "folder_name", "output"}
                         & set(b.to_saved()))


class Fields(unittest.TestCase):
    def test_declared_fields_only(self):
        # A record's fields are attributes; a name it does not declare (a
        # typo, a saved key) can neither be set nor read, and a record is
        # no dictionary.
        loaded = loader.load(FIXTURE)
        made = [builds.adhoc_build("g++ -O2", True), records.Run(index=1, figures={"benchint": 1.0}),
                loaded, loaded.invocation, loaded.builds[0], loaded.builds[0].runs[0],
                loaded.builds[0].kernels["benchdbl"]]
        for record in made:
            with self.subTest(type(record).__name__):
                with self.assertRaises(AttributeError):
                    record.lable = 1
                with self.assertRaises(TypeError):
                    record["name"]
                self.assertFalse(hasattr(record, "get"))


def saved_results():
    """(name, saved result) of every saved result the tests keep: those
    tools/compare wrote (a baseline, failures, work removed, DOS, a
    version series, host terms), an older one with machine code, and those
    tools/report --json wrote of them from the store (each with its uid)."""
    found = []
    for path in sorted(glob.glob(os.path.join(OUTPUTS, "*.json"))) + [FIXTURE]:
        with open(path, encoding="utf-8") as f:
            found.append((os.path.basename(path), json.load(f)))
    with open(os.path.join(OUTPUTS, "expected", "store-json.json"), encoding="utf-8") as f:
        found += [("exported %d" % n, r) for n, r in enumerate(json.load(f), 1)]
    return found


class SavedResult(unittest.TestCase):
    def test_every_saved_result_round_trips(self):
        # Key for key and in the same order at every level (as JSON text).
        for name, raw in saved_results():
            with self.subTest(name):
                result = records.Result.from_saved(copy.deepcopy(raw))
                self.assertTrue(all(isinstance(b, records.Build) for b in result.builds))
                self.assertTrue(all(isinstance(r, records.Run) for b in result.builds for r in b.runs))
                self.assertTrue(all(isinstance(k, records.KernelStats) for b in result.builds
                                    for k in (b.kernels or {}).values()))
                self.assertEqual(json.dumps(result.to_saved()), json.dumps(raw))

    def test_keys_unknown_or_lacking(self):
        # A result of a later tool (keys no record declares, at each level)
        # or of an earlier one (keys it never wrote) goes back as it came:
        # the unknown kept in their places, the lacking not made up.
        def put_first(d, key, value):
            items = list(d.items())
            d.clear()
            d[key] = value
            d.update(items)
        ratio = lambda r: r["baseline"]["ratios"]["beta"]["benchreg"]  # noqa: E731
        cases = [
            ("an unknown key of the result, first", "two-builds", lambda r: put_first(r, "a_later_key", {"kept": [1]})),
            ("an unknown key of a build", "two-builds", lambda r: r["builds"][0].update(a_later_key=2)),
            ("a result without notes or compilers", "two-builds", lambda r: [r.pop(k) for k in ("notes", "compilers")]),
            ("an unknown key of a run", "two-builds", lambda r: r["builds"][0]["runs"][0].update(a_later_key=[3])),
            ("a build without listings", "two-builds", lambda r: r["builds"][1].pop("listings")),
            ("a build without kernels", "two-builds", lambda r: r["builds"][0].pop("kernels")),
            ("a run without its layout and times", "two-builds",
             lambda r: [r["builds"][0]["runs"][1].pop(k, None) for k in ("layout", "stack", "started", "seconds")]),
            ("a result without kernels or columns", "two-builds", lambda r: [r.pop(k) for k in ("kernels", "columns")]),
            ("keys in another order", "two-builds", lambda r: put_first(r, "builds", r.pop("builds"))),
            ("a kernel's statistics: a key unknown, one lacking", "first",
             lambda r: r["builds"][0]["kernels"]["benchfn"].update(a_later_key=1) or
             r["builds"][0]["kernels"]["benchfn"].pop("layout_spread")),
            ("a ratio: a key unknown, one lacking", "first",
             lambda r: put_first(ratio(r), "a_later_key", 1) or ratio(r).pop("widest")),
            ("the baseline: a key unknown", "first", lambda r: r["baseline"].update(a_later_key=1)),
            ("a host term: a key unknown, one lacking", "first",
             lambda r: r["host_terms"]["benchreg"].update(a_later_key=2) or r["host_terms"]["benchreg"].pop("used")),
            ("a series' step: a key unknown", "series", lambda r: r["series"][0]["steps"][0].update(a_later_key=1)),
        ]
        saved = dict(saved_results())
        for name, fixture, change in cases:
            with self.subTest(name):
                results = copy.deepcopy(saved[fixture + ".json"])
                change(results)
                self.assertEqual(json.dumps(records.Result.from_saved(copy.deepcopy(results)).to_saved()),
                                 json.dumps(results))

    def test_a_loaded_result_keeps_what_it_was_saved_with(self):
        # The loader adds only the runs it refused; the rest is the file's.
        for path in sorted(glob.glob(os.path.join(OUTPUTS, "*.json"))):
            with self.subTest(os.path.basename(path)):
                with open(path, encoding="utf-8") as f:
                    raw = json.load(f)
                loaded = loader.load(path).to_saved()
                self.assertEqual(loaded.pop("refused"), [])
                self.assertEqual(json.dumps(loaded), json.dumps(raw))

    def test_the_parts_of_a_build_and_an_invocation_save_as_written(self):
        # Records made here save in the order the tool writes them, a field
        # that is saved only where it is set left out, and read back to
        # records of their kind.
        judged = dict(ratio=1.5, low=1.4, high=1.6, precision=0.07, p=0.01, verdict="slower", widest="runs",
                      variance=0.001)
        exact = dict.fromkeys(records.KernelStats.FIELDS)
        exact.update(count=3, exact=True, layouts={})
        inexact = {k: v for k, v in exact.items() if k != "exact"}
        cases = [
            ("a ratio", records.Ratio(**judged), judged),
            ("no ratio", records.Ratio(why="removed"), {"why": "removed"}),
            ("an exact figure", records.KernelStats(**exact), exact),
            ("a figure", records.KernelStats(**inexact), inexact),
            ("a step", records.Step(old="a", new="b", ratios={"benchfn": records.Ratio(why="n/a")}),
             {"from": "a", "to": "b", "ratios": {"benchfn": {"why": "n/a"}}}),
            ("a baseline", records.Baseline(build="a", ratios={"b": {"benchfn": records.Ratio(**judged)}}),
             {"build": "a", "ratios": {"b": {"benchfn": judged}}}),
        ]
        for name, record, saved in cases:
            with self.subTest(name):
                self.assertEqual(record.to_saved(), saved)
                self.assertEqual(list(record.to_saved()), list(saved))
                again = type(record).from_saved(copy.deepcopy(saved))
                self.assertEqual(again.to_saved(), saved)
        step = records.Step.from_saved({"from": "a", "to": "b", "ratios": {"benchfn": {"why": "n/a"}}})
        self.assertEqual((step.old, step.new, step.ratios["benchfn"].why), ("a", "b", "n/a"))

    def test_a_loaded_result_is_made_of_the_records(self):
        # What the loader hands the views: the records, any other name
        # refused as an attribute.
        loaded = loader.load(FIXTURE)
        self.assertIsInstance(loaded, records.Result)
        self.assertIsInstance(loaded.invocation, records.Invocation)
        self.assertTrue(all(isinstance(b, records.Build) for b in loaded.builds))
        self.assertTrue(all(isinstance(r, records.Run) for b in loaded.builds for r in b.runs))
        self.assertEqual((loaded.invocation.kernels, loaded.invocation.refused, loaded.invocation.left_out),
                         (list(records.KERNELS), [], None))
        for record in (loaded, loaded.invocation, loaded.builds[0], loaded.builds[0].runs[0]):
            with self.subTest(type(record).__name__), self.assertRaises(AttributeError):
                record.no_such_key = 1

    def test_the_pipelines_builds_summarised_and_read_back(self):
        # What summarise makes of the records (the entry --json writes and
        # the store takes) lists a build's saved fields in their order, none
        # of the fields that live only while the tool runs, and goes
        # through the record and back unchanged.
        built = builds.adhoc_build("g++ -O2", True)
        built.status, built.reason, built.label = "build failed", "no compiler", "g++ -O2"
        stopped = builds.adhoc_build("clang++ -O1", False)
        stopped.status, stopped.label = "not built", "clang++ -O1"
        ran = builds.adhoc_build("g++ -O1", True)
        ran.status, ran.label = "ok", "g++ -O1"
        for i in (2, 1):
            outcome = check.outcome(returncode=0)
            outcome["figures"] = dict.fromkeys(records.KERNELS, 1.0 + i / 100)
            ran.runs.append(records.Run(index=i, layout=0, started=float(i), seconds=0.5, **outcome))
        ran.runs[0].status, ran.runs[0].problems, ran.runs[0].exit = "crashed", ["exit status 1"], 1
        results = judging.summarise([built, stopped, ran], {"stat": "min", "runs": None, "pinned_cpu": None,
                                                         "not_pinned": "test", "spinner": False, "no_spinner": None})
        # The summary is made of the very builds it was given.
        self.assertEqual([id(b) for b in results.builds], [id(b) for b in (built, stopped, ran)])
        # Saved: a build's keys, and a run's, as the files saved before
        # have them.
        again = json.loads(json.dumps(results.to_saved()))
        with open(os.path.join(OUTPUTS, "first.json"), encoding="utf-8") as f:
            written = json.load(f)["builds"][0]
        for entry in again["builds"]:
            self.assertEqual(list(entry), list(written))
        self.assertEqual([(e["name"], e["status"], e["reason"], [r["index"] for r in e["runs"]])
                          for e in again["builds"]],
                         [("g++ -O2", "build failed", "no compiler", []), ("clang++ -O1", "not built", None, []),
                          ("g++ -O1", "crashed", None, [1, 2])])
        self.assertEqual([list(r) for r in again["builds"][2]["runs"]], [list(written["runs"][0])] * 2)
        self.assertEqual(records.Result.from_saved(copy.deepcopy(again)).to_saved(), again)
        self.assertEqual([records.Build.from_saved(e).to_saved() for e in again["builds"]], again["builds"])


support.main()
