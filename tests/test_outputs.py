"""Every output of tools/report held byte for byte: the text, the page, the
store's --list, --json and --csv, a build's history and a version series,
from fixed saved results, compared with the expected files beside them in
fixtures/outputs/.  A change to any view shows here as a diff.  And what
the store gives back of a result is what was saved.

The saved results (fixtures/outputs/*.json) were written by tools/compare
against the fake compiler of fixtures/compare, their paths and dates then
set to fixed ones:
- first.json: alpha (the baseline), beta, removed (work removed), wrong
  (miscompiled), crash (crashed), nopackage (cannot be built here) and
  dos-fpemu (a DOS build), 6 runs in 2 layouts;
- second.json: alpha, beta, removed and dos-fpemu a week later, with the
  first as its history; laptop.json the same on another machine;
- series.json: the version series 'clang++ -O2' (three fake clang++
  versions, the last one's double kernel slower) beside zandrel-fakecc -O1;
and fixtures/report/two-builds.json, real builds with their machine code.

ZANDREL_REGOLD=1 writes the expected files anew from the tools as they
are (then read the diff before committing it)."""

import difflib
import json
import os
import re
import subprocess

import support

HERE = os.path.join(support.ROOT, "tests", "fixtures", "outputs")
REAL = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
REPORT = os.path.join(support.TOOLS, "report")
COMPARE = os.path.join(support.TOOLS, "compare")
REGOLD = os.environ.get("ZANDREL_REGOLD") == "1"
# Dates are printed as saved; the time zone only matters where a date is
# read without one.
ENV = dict(os.environ, TZ="UTC")


def inputs(*names):
    return [REAL if name == "two-builds" else os.path.join(HERE, name + ".json") for name in names]


# Each case: its name (the expected files' stem), tools/report's arguments
# (STORE and OUT stand for the store and a written file in the scratch
# folder, BAD for a file there that is no result; a first argument COMPARE
# runs tools/compare instead), and the written file's extension if any.
# The cases after the import read the store the import made, in order.
FILES = [
    ("first", inputs("first"), None),
    ("second", inputs("second"), None),
    ("series", inputs("series"), None),
    ("two-builds", inputs("two-builds"), None),
    ("several", inputs("second", "laptop", "first"), None),
    ("several-baseline", ["--baseline", "alpha"] + inputs("first", "second", "laptop"), None),
    ("baseline-beta", ["--baseline", "beta"] + inputs("first"), None),
    ("first-page", ["--html", "OUT"] + inputs("first"), "html"),
    ("several-page", ["--baseline", "alpha", "--html", "OUT"] + inputs("first", "second", "laptop"), "html"),
    ("series-page", ["--html", "OUT"] + inputs("series"), "html"),
    ("two-builds-page", ["--html", "OUT"] + inputs("two-builds"), "html"),
    ("diff", ["COMPARE", "--diff"] + inputs("first", "second"), None),
    ("diff-machines", ["COMPARE", "--diff"] + inputs("second", "laptop"), None),
    ("refused", inputs("first") + ["BAD"], None),
]
STORE = [
    ("store-import", ["--store", "STORE", "--import"] + inputs("first", "second", "laptop", "series", "two-builds"),
     None),
    ("store-import-again", ["--store", "STORE", "--import"] + inputs("first"), None),
    ("store-list", ["--store", "STORE", "--list"], None),
    ("store-text", ["--store", "STORE"], None),
    ("store-baseline", ["--store", "STORE", "--baseline", "alpha", "--host", "vm"], None),
    ("store-json", ["--store", "STORE", "--json", "OUT"], "json"),
    ("store-json-one", ["--store", "STORE", "--invocation", "1", "--json", "OUT"], "json"),
    ("store-csv", ["--store", "STORE", "--csv", "OUT"], "csv"),
    ("store-history", ["--store", "STORE", "--build", "alpha"], None),
    ("store-history-baseline", ["--store", "STORE", "--build", "beta", "--baseline", "alpha"], None),
    ("store-series", ["--store", "STORE", "--build", "clang++ -O2"], None),
    ("store-page", ["--store", "STORE", "--host", "vm", "--html", "OUT"], "html"),
    ("store-leave-out", ["--store", "STORE", "--leave-out", "2", "--why", "a busy night"], None),
    ("store-left-out", ["--store", "STORE", "--invocation", "2"], None),
    ("store-left-out-history", ["--store", "STORE", "--build", "alpha", "--host", "vm"], None),
    ("store-left-out-page", ["--store", "STORE", "--invocation", "2", "--html", "OUT"], "html"),
    ("store-take-back", ["--store", "STORE", "--take-back", "2"], None),
]
# When an invocation was left out of the history is the one time the
# outputs print that is not a saved result's: the moment it was done.
LEFT_OUT_ON = re.compile(rb"(Left out of the history \(the host terms and the changes over time\) on\s+)"
                         rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")


# A page's charts are drawn by matplotlib, whose SVG is its version's: on a
# machine with another version they are compared without the drawings.
SVG = re.compile(rb"<svg\b.*?</svg>", re.S)
DRAWN_BY = re.compile(rb"Matplotlib v[0-9][^,<\s]*")


def comparable(expected, got):
    """expected and got, without their charts' drawings where another
    version of matplotlib drew them."""
    if set(DRAWN_BY.findall(expected)) == set(DRAWN_BY.findall(got)):
        return expected, got
    return SVG.sub(b"<svg>a chart</svg>", expected), SVG.sub(b"<svg>a chart</svg>", got)


class Outputs(support.Scratch):
    GROUP = "outputs"

    def report(self, name, args, written):
        """Runs one case; returns {expected file's name: what it got}."""
        store = os.path.join(self.dir, "results.sqlite")
        out = os.path.join(self.dir, name + "." + (written or "none"))
        bad = os.path.join(self.dir, "bad.json")
        with open(bad, "w") as f:
            f.write("not a result\n")
        argv = [{"STORE": "sqlite://" + store, "OUT": out, "BAD": bad}.get(a, a) for a in args]
        tool = [COMPARE] if argv[:1] == ["COMPARE"] else [REPORT, argv[0]]
        done = subprocess.run(tool + argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                              timeout=600)
        got = {name + ".txt": done.stdout,
               name + ".err": b"exit status %d\n" % done.returncode + done.stderr}
        if written:
            with open(out, "rb") as f:
                got[name + "." + written] = f.read()
        # The folders' paths are the one thing a machine gives them.
        return {file: LEFT_OUT_ON.sub(rb"\1NOW", text.replace(self.dir.encode(), b"SCRATCH")
                                      .replace(support.ROOT.encode(), b"ROOT"))
                for file, text in got.items()}

    def check(self, cases):
        for name, args, written in cases:
            for file, text in self.report(name, args, written).items():
                path = os.path.join(HERE, "expected", file)
                if REGOLD:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(text)
                    continue
                with self.subTest(case=name, file=file):
                    with open(path, "rb") as f:
                        expected, text = comparable(f.read(), text)
                    if text != expected:
                        diff = difflib.unified_diff(expected.decode("utf-8", "replace").splitlines(),
                                                    text.decode("utf-8", "replace").splitlines(),
                                                    "expected/" + file, "got", lineterm="", n=1)
                        self.fail("\n".join(list(diff)[:80]))

    def test_reports_of_files(self):
        self.check(FILES)

    def test_every_expected_file_has_its_case(self):
        # A case renamed or dropped takes its expected files with it.
        cases = {name for name, _, _ in FILES + STORE}
        left = sorted(f for f in os.listdir(os.path.join(HERE, "expected")) if f.rsplit(".", 1)[0] not in cases)
        if REGOLD:
            for f in left:
                os.unlink(os.path.join(HERE, "expected", f))
        else:
            self.assertEqual(left, [])

    def test_the_store_round_trip(self):
        self.check(STORE)
        # What the store gives back of a result this tool saved is that
        # result, with the uid of its invocation (statistics, ratios, host
        # terms and series included).
        with open(os.path.join(self.dir, "store-json.json"), encoding="utf-8") as f:
            exported = {(r["date"], r["host"]): r for r in json.load(f)}
        for name in ("first", "second", "laptop", "series"):
            with self.subTest(name), open(os.path.join(HERE, name + ".json"), encoding="utf-8") as f:
                saved = json.load(f)
                back = dict(exported[saved["date"], saved["host"]])
                self.assertRegex(back.pop("uid"), "^[0-9a-f]{32}$")
                self.assertEqual(back, saved)


if __name__ == "__main__":
    support.main()
