"""The records a build and its runs flow through the stages in (records.py):
each refuses a field it does not declare, however it is set or read, and
a saved result goes through it and back key for key, in the order the tool
writes it."""

import copy
import json
import os
import unittest

import support
from choosing import builds  # noqa: E402 (support puts tools/ on the path)
from running import check  # noqa: E402
from common import records  # noqa: E402
from storage import export_json  # noqa: E402
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")


class BuildRecord(unittest.TestCase):
    def test_an_undeclared_field_is_refused(self):
        # A misspelt name is an error whichever way it comes, in a build or
        # in one of its runs, and a record's own bookkeeping of a saved one
        # (extra, absent) is no field of it; the record is left as it was.
        made = [("build", builds.adhoc_build("g++ -O2", True), "lable", records.Build, {"name": "x"}),
                ("run", records.Run(index=1, figures={"benchint": 1.0}), "figure", records.Run, {"index": 1})]
        cases = [
            ("r[key] = v", lambda r, k: r.__setitem__(k, 1), KeyError),
            ("r[key]", lambda r, k: r[k], KeyError),
            ("r.get", lambda r, k: r.get(k, "x"), KeyError),
            ("r.setdefault", lambda r, k: r.setdefault(k, "x"), KeyError),
            ("r.update", lambda r, k: r.update(**{k: 1}), KeyError),
            ("key in r", lambda r, k: k in r, KeyError),
        ]
        for what, record, typo, cls, needed in made:
            before = record.to_saved()
            for key in (typo, "Name", "extra", "absent"):
                for how, do, error in cases:
                    with self.subTest(what, how=how, key=key), self.assertRaises(error):
                        do(record, key)
            for how, do, error in [("r.key = v", lambda: setattr(record, typo, 1), AttributeError),
                                   ("a record made with it", lambda: cls(**needed, **{typo: 1}), TypeError)]:
                with self.subTest(what, how=how), self.assertRaises(error):
                    do()
            self.assertEqual(record.to_saved(), before)

    def test_a_declared_field_by_name_or_key(self):
        b = builds.adhoc_build("g++ -O2", True)
        self.assertIsInstance(b, records.Build)
        self.assertEqual((b.name, b["name"], b.given, b.kind, b.runs_on), ("g++ -O2", "g++ -O2", "g++ -O2",
                                                                         "adhoc", "linux"))
        b["label"] = "gcc"
        self.assertEqual(b.label, "gcc")
        # A field set to None is one not set: get's default, setdefault's value.
        self.assertEqual((b.get("reason", "none"), "reason" in b), ("none", False))
        self.assertEqual(b.setdefault("reason", "why"), "why")
        self.assertEqual(b.setdefault("reason", "other"), "why")
        # Only the saved fields go into a saved build.
        self.assertEqual(set(b.to_saved()), set(records.Build.SAVED))


class SavedResult(unittest.TestCase):
    def test_a_saved_result_round_trips(self):
        with open(FIXTURE, encoding="utf-8") as f:
            raw = json.load(f)
        loaded = loader.load(FIXTURE).to_saved()
        loaded.pop("refused")
        planted = copy.deepcopy(raw)
        planted["builds"][0]["a_key_of_later"] = {"kept": [1]}
        planted["builds"][1].pop("listings")
        planted["builds"][1]["runs"][0]["a_run_key_of_later"] = 2
        for name, results in (("as written", raw), ("as loaded", loaded), ("with keys unknown and lacking", planted)):
            with self.subTest(name):
                result = records.Result.from_saved(copy.deepcopy(results))
                self.assertTrue(all(isinstance(b, records.Build) for b in result.builds))
                back = result.to_saved()
                self.assertEqual(back, results)
                self.assertEqual(list(back), list(results))
                for mine, theirs in zip(back["builds"], results["builds"]):
                    self.assertEqual(list(mine), list(theirs))
        result = records.Result.from_saved(copy.deepcopy(raw))
        self.assertEqual([b.name for b in result.builds], [b["name"] for b in raw["builds"]])
        stats = result.builds[0].kernels["benchreg"]
        self.assertIsInstance(stats, records.KernelStats)
        self.assertEqual(stats.figure, raw["builds"][0]["kernels"]["benchreg"]["figure"])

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
        self.assertEqual((step.old, step.new, step["from"], step.ratios["benchfn"].why), ("a", "b", "a", "n/a"))

    def test_a_loaded_result_is_made_of_the_records(self):
        # What the loader hands the views: the records, each read by its
        # declared fields as a key or an attribute, any other name refused.
        loaded = loader.load(FIXTURE)
        self.assertIsInstance(loaded, records.Result)
        self.assertIsInstance(loaded.invocation, records.Invocation)
        self.assertTrue(all(isinstance(b, records.Build) for b in loaded["builds"]))
        self.assertTrue(all(isinstance(r, records.Run) for b in loaded.builds for r in b.runs))
        self.assertEqual(loaded["kernels"], list(records.KERNELS))
        self.assertEqual((loaded["date"], loaded.get("notes"), loaded["refused"]),
                         (loaded.invocation.date, loaded.invocation.notes, []))
        self.assertNotIn("left_out", loaded)
        loaded["notes"] = ["a note"]
        self.assertEqual(loaded.invocation.notes, ["a note"])
        for record in (loaded, loaded.invocation, loaded.builds[0], loaded.builds[0].runs[0]):
            with self.subTest(type(record).__name__):
                for reach in (lambda: record["no_such_key"], lambda: record.get("no_such_key"),
                              lambda: "no_such_key" in record):
                    self.assertRaises(KeyError, reach)
                with self.assertRaises(KeyError):
                    record["no_such_key"] = 1
                with self.assertRaises(AttributeError):
                    record.no_such_key = 1

    def test_the_pipelines_builds_summarised_and_read_back(self):
        # What summarise makes of the records (the entry --json writes and
        # the store takes) lists a build's saved fields in their order, none
        # of the fields that live only while the tool runs, and goes
        # through the record and back unchanged.
        built = builds.adhoc_build("g++ -O2", True)
        built.update(status="build failed", reason="no compiler", label="g++ -O2")
        stopped = builds.adhoc_build("clang++ -O1", False)
        stopped.status, stopped.label = "not built", "clang++ -O1"
        ran = builds.adhoc_build("g++ -O1", True)
        ran.status, ran.label = "ok", "g++ -O1"
        for i in (2, 1):
            outcome = check.outcome(returncode=0)
            outcome["figures"] = dict.fromkeys(records.KERNELS, 1.0 + i / 100)
            ran.runs.append(records.Run(index=i, layout=0, started=float(i), seconds=0.5, **outcome))
        ran.runs[0].update(status="crashed", problems=["exit status 1"], exit=1)
        results = judging.summarise([built, stopped, ran], {"stat": "min", "runs": None, "pinned_cpu": None,
                                                         "not_pinned": "test", "spinner": False, "no_spinner": None})
        for entry in results["builds"]:
            self.assertEqual(tuple(entry), records.Build.SAVED)
        self.assertEqual([(e["name"], e["status"], e["reason"], [r["index"] for r in e["runs"]])
                          for e in results["builds"]],
                         [("g++ -O2", "build failed", "no compiler", []), ("clang++ -O1", "not built", None, []),
                          ("g++ -O1", "crashed", None, [1, 2])])
        self.assertEqual([tuple(r) for r in results["builds"][2]["runs"]], [records.Run.FIELDS] * 2)
        again = json.loads(export_json.json_bytes(results))
        self.assertEqual(records.Result.from_saved(copy.deepcopy(again)).to_saved(), again)
        self.assertEqual([records.Build.from_saved(e).to_saved() for e in again["builds"]], again["builds"])


support.main()
