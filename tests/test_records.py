"""The records a build flows through the stages in (records.py): the build
record refuses a field it does not declare, however it is set or read, and
a saved result goes through it and back key for key, in the order the tool
writes it."""

import copy
import json
import os
import unittest

import support
import builds  # noqa: E402 (support puts tools/ on the path)
import records  # noqa: E402
import save  # noqa: E402

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")


class BuildRecord(unittest.TestCase):
    def test_an_undeclared_field_is_refused(self):
        # A misspelt name is an error whichever way it comes, and the
        # record's own bookkeeping of a saved build is no field of a build.
        b = builds.adhoc_build("g++ -O2", True)
        cases = [
            ("b[key] = v", lambda k: b.__setitem__(k, 1), KeyError),
            ("b[key]", lambda k: b[k], KeyError),
            ("b.get", lambda k: b.get(k, "x"), KeyError),
            ("b.setdefault", lambda k: b.setdefault(k, "x"), KeyError),
            ("b.update", lambda k: b.update(**{k: 1}), KeyError),
            ("key in b", lambda k: k in b, KeyError),
            ("b.key = v", lambda k: setattr(b, k, 1), AttributeError),
            ("Build(key=v)", lambda k: records.Build(name="x", **{k: 1}), TypeError),
        ]
        before = b.to_saved()
        for key in ("lable", "Name", "extra", "absent"):
            for how, do, error in cases:
                if key in ("extra", "absent") and how in ("b.key = v", "Build(key=v)"):
                    continue
                with self.subTest(how=how, key=key), self.assertRaises(error):
                    do(key)
        self.assertEqual(b.to_saved(), before)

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
        loaded = save.load(FIXTURE)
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
                for mine, theirs in zip(back["builds"], results["builds"]):
                    self.assertEqual(list(mine), list(theirs))
        result = records.Result.from_saved(copy.deepcopy(raw))
        self.assertEqual([b.name for b in result.builds], [b["name"] for b in raw["builds"]])
        self.assertEqual(result.builds[0].kernels, raw["builds"][0]["kernels"])


    def test_the_pipelines_builds_summarised_and_read_back(self):
        # What summarise makes of the records (the entry --json writes and
        # the store takes) lists a build's saved fields in their order, none
        # of the fields that live only while the tool runs, and goes
        # through the record and back unchanged.
        built = builds.adhoc_build("g++ -O2", True)
        built.update(status="build failed", reason="no compiler", label="g++ -O2")
        stopped = builds.adhoc_build("clang++ -O1", False)
        stopped.status, stopped.label = "not built", "clang++ -O1"
        results = save.summarise([built, stopped], {"stat": "min", "runs": None, "pinned_cpu": None,
                                                    "not_pinned": "test", "spinner": False, "no_spinner": None})
        for entry in results["builds"]:
            self.assertEqual(tuple(entry), records.Build.SAVED)
        self.assertEqual([(e["name"], e["status"], e["reason"], e["runs"]) for e in results["builds"]],
                         [("g++ -O2", "build failed", "no compiler", []), ("clang++ -O1", "not built", None, [])])
        again = json.loads(save.json_bytes(results))
        self.assertEqual(records.Result.from_saved(copy.deepcopy(again)).to_saved(), again)
        self.assertEqual([records.Build.from_saved(e).to_saved() for e in again["builds"]], again["builds"])


support.main()
