"""tools/compare driven against fake builds: a fake compiler
(fixtures/compare/zandrel-fakecc) whose programs print canned output with
known figures, correct or broken in the ways real builds break; and once
end to end on the real native build."""

import csv
import glob
import gzip
import json
import os
import re
import shutil
import subprocess
import unittest

import support
from choosing import builds  # noqa: E402 (support puts tools/ on the path)
from choosing import compilers  # noqa: E402
from choosing import layouts  # noqa: E402
from common import records  # noqa: E402
from reports import render  # noqa: E402
from running import runs  # noqa: E402
from storage import export_csv  # noqa: E402
from storage import judging  # noqa: E402
from figures import stats  # noqa: E402
from common import zandrel_output

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures", "compare")
GOOD = os.path.join(FIXTURES, "build")
BROKEN = os.path.join(FIXTURES, "broken")
COMPARE = os.path.join(support.TOOLS, "compare")
# The fake program's figures: BASE times 1.00 (the minimum), 1.02 (the
# median of five runs) and 1.10 (the maximum).
BASE = (0.5, 0.6, 0.7, 2.0, 1.5)
TABLE = [zandrel_output.BANNER, "", zandrel_output.HEADER1, zandrel_output.HEADER2]


def row(label, slots):
    return zandrel_output.label_field(label) + "".join(s + " " for s in slots)


def figures(factor):
    return ["%8.3g " % (b * factor) for b in BASE]


def read(path, encoding="utf-8"):
    with open(path, encoding=encoding) as f:
        return f.read()


def saved(path):
    """A JSON file's contents."""
    return json.loads(read(path))


class Tool(support.Scratch):
    """Runs tools/compare in a fresh folder of its own, with the fake
    compiler on PATH and the fake DOS runner; the fake programs log each run
    to fake.log."""

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "fake.log")

    def compare(self, *args, dosrun=os.path.join(FIXTURES, "fake-dosrun"), first_on_path=(), cwd=None):
        env = dict(os.environ, PATH=os.pathsep.join(list(first_on_path) + [FIXTURES, os.environ["PATH"]]),
                   ZANDREL_FAKE_LOG=self.log, ZANDREL_DOSRUN=dosrun)
        return subprocess.run([COMPARE, "--out", os.path.join(self.dir, "out"), "--gap", "0", "--dos", "dosbox"] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                              timeout=300, cwd=cwd)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_file(self, name, text, mode=0o644):
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)

    def logged(self, key="label"):
        """The fake programs' log: one dictionary a run (label, run, cpus,
        spinners) or a DOS runner's start (dosrun: its settings)."""
        if not os.path.exists(self.log):
            return []
        return [entry for entry in map(json.loads, read(self.log).splitlines()) if key in entry]

    def labels(self):
        return [entry["label"] for entry in self.logged()]

    def problem_lines(self, done, name):
        return [l for l in done.stderr.splitlines() if l.startswith("tools/compare: %s: " % name)]


class TableAndFiles(Tool):
    def test_rows_spread_files_and_run_order(self):
        done = self.compare("--runs", "5", "--stat", "median", "--no-layouts", "--spread", "--profiles", GOOD,
                            "alpha", "beta", "--json", self.path("r.json"), "--csv", self.path("r.csv"),
                            "--chart", self.path("r.svg"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:6], TABLE + [row("alpha", figures(1.02)), row("beta", figures(1.02))])
        spread = lines.index(row("alpha", figures(1.00)) + "min")
        title = render.SPREAD_TITLE.split("\n")
        self.assertEqual(lines[spread - len(title) - 3:spread], title + [""] + TABLE[2:])
        self.assertEqual(lines[spread + 1:spread + 3], [
            row("", figures(1.10)) + "max",
            row("", ["    9.8% "] * 5) + "spread"])

        # Round-robin: no build's runs in a row; all on one CPU, with an
        # idle-priority spinner on it.
        log = self.logged()
        self.assertEqual([(e["label"], e["run"]) for e in log],
                         [(l, k) for k in range(5) for l in ("alpha", "beta")])
        if len(os.sched_getaffinity(0)) > 1:
            cpus = set(tuple(e["cpus"]) for e in log)
            self.assertEqual(len(cpus), 1, log)
            self.assertEqual([e["spinners"] for e in log], [[list(cpus.pop())]] * 10)
            self.assertIn("with an idle-priority spinner", done.stdout)

        results = saved(self.path("r.json"))
        alpha = results["builds"][0]
        self.assertEqual((alpha["name"], alpha["status"], len(alpha["runs"])), ("alpha", "ok", 5))
        for k, base in zip(zandrel_output.KERNELS, BASE):
            stats = alpha["kernels"][k]
            for what, factor in (("figure", 1.02), ("median", 1.02), ("min", 1.0), ("max", 1.1)):
                self.assertAlmostEqual(stats[what], base * factor, 12, (k, what))
            self.assertEqual([r["figures"][k] for r in alpha["runs"]][:2], [base * 1.04, base * 1.0])
        # The runs passed their checks: only the first of each layout
        # keeps its raw output, compressed.
        kept = [r["output"] for r in alpha["runs"] if r["output"]]
        self.assertEqual(len(kept), 1)
        with gzip.open(kept[0], "rt", encoding="latin-1") as f:
            self.assertEqual(zandrel_output.check(zandrel_output.parse(f.read()), "alpha"), [])

        rows = list(csv.reader(read(self.path("r.csv")).splitlines()))
        self.assertEqual(rows[0], ["build", "label", "status", "what", "run"] + list(zandrel_output.KERNELS)
                         + ["command", "compiler_version", "compile_seconds"])
        # every line says how its build was made
        self.assertEqual(set(tuple(r[10:12]) for r in rows[1:15]), {("zandrel-fakecc -O2", "zandrel-fakecc 1.0")})
        float(rows[1][12])
        self.assertEqual([r[3:5] for r in rows[1:15]],
                         [["run", str(i)] for i in range(1, 6)] + [[w, ""] for w in export_csv.CSV_STATISTICS])
        # and beta's ratios to alpha, the natural baseline
        self.assertEqual(len(rows), 1 + 2 * 14 + len(export_csv.BASELINE_CSV))
        self.assertEqual({r[4] for r in rows[29:]}, {"alpha"})
        by_what = {r[3]: r for r in rows[6:15]}
        self.assertAlmostEqual(float(by_what["figure"][5]), 0.51, 12)
        self.assertAlmostEqual(float(by_what["median"][5]), 0.51, 12)
        # five runs in one layout: too few slices of time for an interval
        self.assertEqual(by_what["low"][5:10], [""] * 5)
        with open(self.path("r.svg")) as f:
            self.assertIn("<svg", f.read(2000))

    def test_min_statistic_and_png_chart(self):
        done = self.compare("--runs", "3", "--stat", "min", "--no-layouts", "--chart", self.path("c.png"),
                            os.path.join(GOOD, "alpha.profile"))
        self.assertEqual(done.returncode, 0, done.stderr)
        # runs 1.04, 1.00, 1.02: the minimum is the second run's
        self.assertEqual(done.stdout.splitlines()[4], row("alpha", figures(1.00)))
        self.assertIn("the minimum of 3 runs", done.stdout.replace("\n    ", " "))
        with open(self.path("c.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Sampling(Tool):
    def test_runs_until_the_precision_is_reached(self):
        # The fake programs' figures step by 1%, so +-1% is the best any
        # number of runs can know them to.  The rule is looked at after
        # each cycle of the two layouts at every stack position early on,
        # then at the rounds
        # runs.next_look names, and a build stops at the first look at
        # which it holds for it: each layout has the
        # fewest runs the rule takes and the precision asked for is
        # reached.  +-100% is reached at that floor; +-2% once both layouts
        # have seen their fastest figure, which depends on the layouts'
        # order, and so may come at another round for each build.
        fewest = stats.MIN_LAYOUT_RUNS
        cycle = len(layouts.cells(2))
        for precision, budget in (("2", "120"), ("100", "120")):
            with self.subTest(precision=precision):
                self.log = self.path("fake-%s.log" % precision)
                # One Linux build: two would be judged by their ratio to
                # the natural baseline (the Baseline tests).
                done = self.compare("--precision", precision, "--budget", budget, "--layouts", "2",
                                    "--profiles", GOOD, "alpha", "--json", self.path("r.json"))
                self.assertEqual(done.returncode, 0, done.stderr)
                builds = saved(self.path("r.json"))["builds"]
                taken = [len(b["runs"]) for b in builds]
                self.assertEqual([b["sampling"]["budget_spent"] for b in builds], [False])
                target = float(precision) / 100
                notes = done.stdout.replace("\n    ", " ")
                for b, rounds in zip(builds, taken):
                    ran = [records.Run.from_saved(r) for r in b["runs"]]
                    self.assertTrue(stats.sampling_done(ran, target, "min"), b["name"])
                    self.assertEqual(rounds % cycle, 0, b["name"])
                    # Not done at the rule's look before the one it stopped at.
                    looks = [cycle]
                    while looks[-1] < rounds:
                        looks.append(runs.next_look(looks[-1], cycle))
                    self.assertEqual(looks[-1], rounds, b["name"])
                    if len(looks) > 1:
                        self.assertFalse(stats.sampling_done([r for r in ran if r.index <= looks[-2]],
                                                             target, "min"), b["name"])
                    self.assertIn("%s: %d runs; " % (b["name"], rounds), notes)
                    if precision == "100":
                        self.assertEqual(rounds, cycle * fewest)
                    else:
                        self.assertIn("%s: %d runs; the runs' own part of its figures' intervals: "
                                      "register int +-1.0%%, auto short +-1.0%%" % (b["name"], rounds), notes)
                # Round after round, while it is not known well enough yet.
                self.assertEqual(self.labels(), ["alpha"] * taken[0])
                self.assertIn("; the precision asked for was reached (the whole intervals, with the host's "
                              "part, as in the table).", notes)
                self.assertNotIn("ran out", notes)

    def test_a_budget_that_runs_out_says_so(self):
        done = self.compare("--budget", "1", "--layouts", "2", "--profiles", GOOD, "alpha", "dos-fpemu",
                            "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        alpha, dos = saved(self.path("r.json"))["builds"]
        self.assertLess(len(alpha["runs"]), 100)
        self.assertTrue(alpha["sampling"]["budget_spent"])
        self.assertEqual(len(dos["runs"]), 1)
        self.assertIsNone(dos.get("sampling"))
        self.assertRegex(done.stdout.replace("\n    ", " "),
                         r"alpha: \d+ runs; [^\n]*; the budget ran out first \(the whole intervals")


class Layouts(Tool):
    def test_runs_spread_over_layouts_and_stack_positions(self):
        cells = 4 * layouts.STACKS
        done = self.compare("--runs", str(2 * cells), "--layouts", "4", "--spread", "--profiles", GOOD, "alpha",
                            "dos-fpemu", "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        alpha, dos = saved(self.path("r.json"))["builds"]
        self.assertEqual(len(alpha["layouts"]), 4)
        # Each cycle runs every layout at every stack position once, in an
        # order of its own; each run records its combination, and ran the
        # program of its layout with the environment of its stack position.
        used = [(r["layout"], r["stack"]) for r in alpha["runs"]]
        self.assertEqual(sorted(used[:cells]), layouts.cells(4))
        self.assertEqual(sorted(used[cells:]), layouts.cells(4))
        self.assertNotEqual(used[:cells], used[cells:])
        log = [e for e in self.logged() if e["label"] == "alpha"]
        self.assertEqual(len(log), len(used))
        programs = {}
        for (layout, stack), entry in zip(used, log):
            self.assertEqual(entry["pad"], layouts.stack_env(stack))
            programs.setdefault(layout, set()).add(entry["program"])
        self.assertEqual(len(programs), 4)
        self.assertTrue(all(len(p) == 1 for p in programs.values()))
        self.assertEqual(len(set.union(*programs.values())), 4)
        # The fake program's figures do not depend on the layout: each
        # layout's own figure is that of its runs.
        stats = alpha["kernels"]["benchdbl"]
        self.assertEqual(sorted(stats["layouts"]), ["0", "1", "2", "3"])
        self.assertIsNotNone(stats["layout_spread"])
        spread = [l for l in done.stdout.splitlines() if l.endswith(" layouts")]
        self.assertEqual(len(spread), 1, done.stdout)
        self.assertRegex(spread[0], r"^ {23}(  +\d+\.\d% ){5} layouts$")
        notes = done.stdout.replace("\n    ", " ")
        self.assertIn("Each Linux build was linked in 4 layouts", notes)
        self.assertIn("DOS builds run under DOSBox at a fixed cycle count, in one layout", notes)
        self.assertEqual({(r["layout"], r["stack"]) for r in dos["runs"]}, {(0, None)})

    def test_one_layout(self):
        done = self.compare("--runs", "2", "--no-layouts", "--profiles", GOOD, "alpha", "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        alpha, = saved(self.path("r.json"))["builds"]
        self.assertEqual([(r["layout"], r["stack"]) for r in alpha["runs"]], [(0, None), (0, None)])
        self.assertNotIn("layouts", [l.split()[-1] for l in done.stdout.splitlines() if l.strip()])
        self.assertIn("ran in one layout, the program as built (--layouts 1)", done.stdout.replace("\n    ", " "))


class Messages(Tool):
    """What the notes and the progress say matches what happened."""

    def notes(self, done):
        return done.stdout.replace("\n    ", " ")

    def test_few_runs_one_layout(self):
        done = self.compare("--runs", "3", "--no-layouts", "--spread", "--profiles", GOOD, "alpha", "beta")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The spread section's title promises an interval: the row says why there is none.
        self.assertEqual(done.stdout.count(row("", ["       - "] * 5) + "95% interval: too few runs for one"), 2)
        self.assertIn("tools/compare: 6 Linux runs done (", done.stderr)
        self.assertNotIn("1 layouts", done.stdout + done.stderr)

    def test_dos_builds_only(self):
        done = self.compare("--profiles", GOOD, "dos-fpemu")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Each figure is the minimum of 1 run of its build", self.notes(done))
        self.assertNotIn("over the layouts", self.notes(done))
        self.assertNotIn("Linux run", done.stderr)

    def test_nothing_ran(self):
        done = self.compare("--profiles", GOOD, "nopackage")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("No build ran: there are no figures.", self.notes(done))
        self.assertNotIn("CPU", done.stdout)
        self.assertNotIn("0 runs", done.stdout)


class BrokenBuilds(Tool):
    def test_each_failure_reported_and_the_rest_kept(self):
        # A time limit far above a fake run's length even on a loaded machine,
        # so that only the hanging build reaches it.
        done = self.compare("--runs", "3", "--timeout", "10", "--profiles", BROKEN,
                            "wrong", "crash", "hang", "malformed", "relabel", "badopts",
                            os.path.join(GOOD, "alpha.profile"),
                            "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        fig = figures(1.04)
        self.assertEqual(lines[:10], TABLE + [
            row("wrong", ["   wrong "] + fig[1:]),
            row("crash", [" crashed "] * 5),
            row("hang", [" timeout "] * 5),
            row("malformed", ["   wrong "] * 5),
            row("relabel", ["   wrong "] * 5),
            # Three runs in 64 cells: too few for a cell's minimum, the
            # figures are of all the runs together.
            row("alpha", figures(1.0))])
        notes = done.stdout.replace("\n    ", " ")
        for expected in ("wrong: run 1 miscompiled: benchreg: at 10 iterations it printed 'a=1', not 'a=0'",
                         "crash: run 1 crashed: killed by SIGSEGV",
                         "hang: run 1 timed out: no result after 10 s",
                         "malformed: run 1 miscompiled: malformed output",
                         "relabel: run 1 miscompiled: the row is labelled '%22s'" % "?relabel",
                         "badopts: build failed: zandrel-fakecc: error: unrecognized command-line option '-fake-bad'"):
            self.assertIn(expected, notes)
        # one line on standard error for each, and no more runs of a build
        # once one has failed
        for name in ("wrong", "crash", "hang", "malformed", "relabel", "badopts"):
            self.assertEqual(len(self.problem_lines(done, name)), 1, (name, done.stderr))
        runs = self.labels()
        self.assertEqual([runs.count(n) for n in ("wrong", "crash", "hang", "malformed", "relabel", "alpha")],
                         [1, 1, 1, 1, 1, 3])
        results = {b["name"]: b for b in saved(self.path("r.json"))["builds"]}
        self.assertEqual(results["alpha"]["status"], "ok")
        self.assertEqual(len(results["alpha"]["runs"]), 3)
        self.assertEqual(results["wrong"]["kernels"]["benchsho"]["median"], 0.6 * 1.04)
        self.assertIsNone(results["wrong"]["kernels"]["benchreg"]["median"])
        self.assertEqual([results[n]["status"] for n in ("crash", "hang", "badopts")],
                         ["crashed", "timed out", "build failed"])

    def test_work_removed_is_marked(self):
        done = self.compare("--runs", "2", "--profiles", BROKEN, "removed")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        # 1e-09: the trial at the last count still short; 0.005: a long
        # enough trial, but far less than a cycle per operation; both 0*
        self.assertEqual(lines[4], row("removed", ["       0*"] * 3 + ["       2 ", "       0*"]))
        self.assertIn("0* work removed: the runs printed under 0.01 ns per operation",
                      done.stdout.replace("\n    ", " "))


class Instructions(Tool):
    def test_builds_that_cannot_be_counted(self):
        # valgrind runs Linux x86 programs; the fake ones are scripts
        done = self.compare("--runs", "1", "--instructions", "--profiles", GOOD, "alpha", "dos-fpemu",
                            "--csv", self.path("r.csv"))
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[4], row("alpha", figures(1.04)))
        table = lines.index("Quorvane benchmark results, in instructions per operation:")
        self.assertEqual(lines[table + 1:table + 5], TABLE[1:] + [""])
        self.assertRegex(lines[table + 5], "^alpha: .*not a Linux program")
        self.assertEqual(lines[table + 6], "dos-fpemu: no instruction count for a dosbox build")
        self.assertEqual(len(self.problem_lines(done, "alpha")), 1, done.stderr)


class HostTerms(Tool):
    def test_the_saved_invocations_used_and_left_alone(self):
        # Invocations of 2 s are too short for blocks of their own: the
        # first three have the constants alone (two or three invocations
        # are too few steps from one to the next, whatever the builds), as
        # has the one of a fixed --runs count (three saved); with --history
        # off none is used.  The last may use the saved ones (the fake
        # compiler's programs are the same bytes in every invocation), as
        # far as they took runs enough for a variance of their own (how
        # many they took in 2 s depends on the machine): never the --runs
        # one, and the notes name those it used.
        sampled = ["--budget", "2", "--precision", "0.001", "--layouts", "2", "--profiles", GOOD, "alpha", "beta"]
        done = self.compare("--repeat", "3", *sampled)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.compare("--runs", "20", *sampled[4:]).returncode, 0)
        off = self.compare("--history", "off", *sampled)
        self.assertEqual(off.returncode, 0, off.stderr)
        last = self.compare(*sampled)
        self.assertEqual(last.returncode, 0, last.stderr)
        results = support.stored_results(self.path("out"))
        # The store numbers the invocations in the order saved, as
        # tools/report --list shows them.
        names = [str(n) for n in range(1, 7)]
        self.assertEqual(len(results), 6)
        # Each build's record holds the digest of each layout's program:
        # the same in every invocation.
        programs = [[b.programs for b in r.builds] for r in results]
        self.assertEqual(programs, programs[:1] * 6)
        self.assertTrue(all(len(p) == 2 and all(re.fullmatch("[0-9a-f]{64}", d) for d in p) for p in programs[0]))
        self.assertNotEqual(programs[0][0][0], programs[0][0][1])
        terms = [r.invocation.host_terms["benchfn"] for r in results]
        self.assertEqual([t.figure_source for t in terms[:5]], ["constants"] * 5)
        self.assertEqual([t.used for t in terms[:5]], [[]] * 5)
        self.assertEqual(terms[0].figure, [stats.HOST, stats.PRIOR_DF])
        # Used in its figures' term or its ratios' (to the natural baseline,
        # alpha): each term from the saved results or the constants alone.
        used = terms[5].used
        sources = (terms[5].figure_source, terms[5].ratio_source)
        self.assertLessEqual(set(sources), {"saved results", "constants"})
        self.assertEqual("saved results" in sources, bool(used), sources)
        self.assertLessEqual(set(used), set(names[:3] + names[4:5]))
        notes = done.stdout.replace("\n    ", " ")
        self.assertIn("a figure 2% (this invocation too short for blocks of its own; 2% for what moves whole "
                      "invocations (a fixed prior))", notes)
        notes = last.stdout.replace("\n    ", " ")
        if used:
            self.assertIn("updated by the comparable invocations saved on this machine", notes)
            self.assertIn("the saved invocations used (as tools/report --list numbers them): %s." % ", ".join(used),
                          notes)
        self.assertNotIn("is not the program of", notes)
        self.assertIn("no saved invocation used (--history off)", off.stdout.replace("\n    ", " "))

    def test_the_last_of_several_repeats_counts(self):
        # Each invocation runs once: no --repeat is passed on to it.
        done = self.compare("--repeat", "1", "--repeat=2", "--runs", "5", "--no-layouts",
                            "--profiles", GOOD, "alpha")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(support.stored_results(self.path("out"))), 2)
        self.assertEqual(done.stderr.count(" of 2\n"), 2, done.stderr)


class BadInput(Tool):
    def test_refused_before_anything_is_built(self):
        # Paths meant not to exist are made missing in the test's own
        # folder, the relative ones run from it.
        missing = self.path("missing")
        cases = [
            (["nosuch"], 2, "no such profile 'nosuch' (profiles: alpha beta dos-fpemu nopackage;"),
            (["--runs", "0", "alpha"], 2, "--runs: must be above 0"),
            (["--stat", "mean", "alpha"], 2, "--stat: invalid choice: 'mean'"),
            (["--cpu", "100000", "alpha"], 2, "--cpu 100000: not one of the CPUs allowed here"),
            (["--instr", "alpha"], 2, "no such option --instr: the closest is --instructions"),
            (["--chart", "x.pdf", "alpha"], 2, "--chart x.pdf: the file must end in .png or .svg"),
            (["--json", missing + "/x.json", "alpha"], 2, "--json %s/x.json: no such folder" % missing),
            (["--html", "missing/x.html", "alpha"], 2, "--html missing/x.html: no such folder"),
            (["--no-layouts", "--layouts", "4", "alpha"], 2, "--no-layouts and --layouts 4: give one of them"),
            (["zandrel-fakecc -DX=a#b"], 2, "the word '-DX=a#b' cannot go into a build description"),
            (["--diff", "a.json"], 2, "--diff: expected 2 arguments"),
            (["--diff", "a.json", "b.json", "alpha"], 2, "--diff takes two JSON files and no BUILD"),
            (["--repeat", "2", "--diff", "a.json", "b.json"], 2, "--repeat takes the invocation again"),
            (["--diff", missing + "/a.json", os.path.join(GOOD, "alpha.profile")], 1,
             "%s/a.json: cannot be read: No such file" % missing),
            (["--diff"] + [os.path.join(GOOD, "alpha.profile")] * 2, 1, "cannot be read as JSON"),
        ]
        # A compiler that cannot be found or run, options left out of a
        # build's quotes: refused before even --out is made.
        os.makedirs(self.path("bin"))
        self.write_file("bin/zandrel-brokencc", "\x7fELF not a program\n", 0o755)
        early = [
            (["zandrel-nosuchcc -O2"], 2, "zandrel-nosuchcc -O2: no compiler zandrel-nosuchcc here (not on PATH)"),
            ([missing + "/g++ -O2"], 2, "no compiler %s/g++ here (no such file)" % missing),
            (["zandrel-brokencc -O2"], 2, "zandrel-brokencc -O2: the compiler %s cannot be run: Exec format error"
             % self.path("bin/zandrel-brokencc")),
            (["zandrel-fakecc", "-O2", "-march=native", "alpha"], 2,
             "unrecognized arguments: -O2 -march=native; quote the build: 'zandrel-fakecc -O2 -march=native'"),
            (["alpha", "--runz", "3"], 2, "no such option --runz: the closest is --runs"),
        ]
        for args, status, message in early + cases:
            done = self.compare("--profiles", GOOD, *args, cwd=self.dir, first_on_path=[self.path("bin")])
            self.assertEqual(done.returncode, status, (args, done.stderr))
            self.assertEqual(done.stdout, "", args)
            self.assertEqual(len(done.stderr.splitlines()), 1, (args, done.stderr))
            self.assertIn(message, done.stderr, args)
            if (args, status, message) in early:
                self.assertFalse(os.path.exists(self.path("out")), args)
        self.assertEqual(glob.glob(self.path("out/*/builds")), [])
        self.assertEqual(self.logged(), [])

    def test_absent_toolchain_fails_only_when_asked_for(self):
        done = self.compare("--profiles", GOOD, "nopackage", "alpha", "--runs", "1")
        self.assertEqual(done.returncode, 1)
        self.assertIn(row("alpha", figures(1.04)), done.stdout)
        self.assertIn("nopackage: cannot be built here: missing Debian packages: zandrel-no-such-package",
                      done.stdout.replace("\n    ", " "))


class Builds(Tool):
    def test_labels_fit_and_differ(self):
        chosen = [records.Build(name=text) for text in (
            "native", "clang++ -O2 -march=native", "clang++ -O2 -march=native -g", "x" * 22, "x" * 23, "x" * 24)]
        builds.assign_labels(chosen)
        self.assertEqual([b.label for b in chosen], [
            "native", "clang++ -O2 -march=na~", "clang++ -O2 -march=n~2", "x" * 22, "x" * 21 + "~", "x" * 20 + "~2"])

    def test_adhoc_builds(self):
        done = self.compare("--runs", "1", "zandrel-fakecc -O1", "zandrel-fakecc -std=c++11 -O3 -march=native")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[4:6], [row("zandrel-fakecc -O1", figures(1.04)),
                                      row("zandrel-fakecc -std=c~", figures(1.04))])
        self.assertIn("zandrel-fakecc -std=c~: zandrel-fakecc -std=c++11 -O3 -march=native",
                      done.stdout.replace("\n    ", " "))
        folder, = glob.glob(self.path("out/*/descriptions"))
        flags = sorted(l for name in os.listdir(folder) for l in read(os.path.join(folder, name)).splitlines(True)
                       if l.startswith("flags"))
        self.assertEqual(flags, ["flags      -std=c++11 -O3 -march=native\n", "flags      -std=c++98 -O1\n"])

    def test_default_set(self):
        done = self.compare("--runs", "2", "--profiles", GOOD, "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        notes = done.stdout.replace("\n    ", " ")
        self.assertIn("nopackage: cannot be built here: missing Debian packages: zandrel-no-such-package", notes)
        builds = {b["name"]: b for b in saved(self.path("r.json"))["builds"]}
        self.assertEqual(list(builds)[:4], ["alpha", "beta", "nopackage", "dos-fpemu"])
        # every compiler installed, by its versioned name, at -O0, -O2, -O3
        host = compilers.host_builds(compilers.discover(FIXTURES + os.pathsep + os.environ["PATH"]))
        self.assertEqual(list(builds)[4:], host)
        # the host's compilers: each one has its row or says why not
        labels = [l[:22].strip() for l in done.stdout.splitlines()[4:]]
        for text in host:
            self.assertTrue(text in labels or "%s: cannot be built here" % text in notes, text)
        self.assertTrue(any(re.match(r"g\+\+(-\d+)? -O0\Z", l) for l in labels), labels)
        # the DOS build ran under the DOS runner with NO87 set, its output
        # judged with CR LF line ends and the DOS clock
        self.assertEqual([e["dosrun"] for e in self.logged("dosrun")], [["NO87=1"]] * 2)
        self.assertEqual(builds["dos-fpemu"]["status"], "ok")
        self.assertEqual([r["status"] for r in builds["dos-fpemu"]["runs"]], ["ok", "ok"])

    def test_dos_builds_without_a_runner(self):
        done = self.compare("--runs", "1", "--profiles", GOOD, "alpha", "dos-fpemu",
                            dosrun=self.path("no-dosrun"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("dos-fpemu: cannot be run here: %s is missing" % self.path("no-dosrun"),
                      done.stdout.replace("\n    ", " "))
        self.assertEqual(self.labels(), ["alpha"])


class Compilers(Tool):
    """The compilers found on PATH: fake ones, g++-97 and g++ links to the
    fake compiler (one program, as Debian's g++ and g++-12), clang++-98 a
    program of its own that runs it."""

    def fake_compilers(self):
        folder = self.path("bin")
        os.makedirs(folder)
        for name in ("g++-97", "g++"):
            os.symlink(os.path.join(FIXTURES, "zandrel-fakecc"), os.path.join(folder, name))
        with open(os.path.join(folder, "clang++-98"), "w") as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % os.path.join(FIXTURES, "zandrel-fakecc"))
        os.chmod(os.path.join(folder, "clang++-98"), 0o755)
        return folder

    def test_compilers_named_at_levels(self):
        folder = self.fake_compilers()
        done = self.compare("--compilers", "--levels", "1,s", first_on_path=[folder])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("\ng++-97 (also g++): %s\n    zandrel-fakecc 1.0\n    taken: g++-97 -O1, g++-97 -Os\n"
                      % os.path.join(FIXTURES, "zandrel-fakecc"), done.stdout)
        self.assertIn("\nclang++-98: %s\n" % os.path.join(folder, "clang++-98"), done.stdout)
        done = self.compare("--runs", "1", "--profiles", GOOD, "alpha", "--compiler", "g++-97", "--compiler", "g++",
                            "--compiler", "clang++-98", "--levels", "1,s", "--facts", "--json", self.path("r.json"),
                            first_on_path=[folder])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        # the build named and the compilers named at the levels, each once,
        # and no other profile
        self.assertEqual(lines[4:10], [row(label, figures(1.04)) for label in (
            "alpha", "g++-97 -O1", "g++-97 -Os", "clang++-98 -O1", "clang++-98 -Os")] + [""])
        notes = done.stdout.replace("\n    ", " ").splitlines()
        for note in ("g++ -O1: the same build as g++-97 -O1", "g++ -Os: the same build as g++-97 -Os",
                     # the version of each program once, whatever its names
                     "zandrel-fakecc, g++-97: zandrel-fakecc 1.0", "clang++-98: zandrel-fakecc 1.0"):
            self.assertIn(note, notes)
        # the facts of programs that are not ELF: no sizes, the reason
        # under the table; the compile seconds all the same
        results = saved(self.path("r.json"))
        table = lines.index(render.FACTS_TITLE)
        self.assertEqual(lines[table + 1:table + 4], TABLE[1:])
        self.assertEqual(lines[table + 4:table + 10], [
            row(b["label"], ["       - "] * 5) + "%.2f s" % b["facts"]["compile_seconds"]
            for b in results["builds"]] + [""])
        self.assertRegex(lines[table + 10], r"^alpha: no code sizes: .* is neither an ELF nor a DOS program")
        self.assertEqual(results["compilers"], {"zandrel-fakecc": "zandrel-fakecc 1.0",
                                                "g++-97": "zandrel-fakecc 1.0", "clang++-98": "zandrel-fakecc 1.0"})
        for b in results["builds"]:
            self.assertIsNone(b["facts"]["sizes"])
            self.assertIn("neither an ELF nor a DOS program", b["facts"]["error"])

    def test_chart_panel_of_sizes(self):
        from reports import chart

        def build(label, sizes):
            return support.make_build(label, figures=[1.0], facts={"sizes": sizes, "compile_seconds": 0.5})
        sizes = dict(zip(zandrel_output.KERNELS, (100, 110, None, 260, 300)))
        results = support.make_result([build("a", sizes), build("b", None)], stat="median")
        panels = chart.chart_panels(results)
        self.assertEqual([p["kind"] for p in panels], ["time", "bytes"])
        # a row for each build with sizes, a kernel without one marked n/a;
        # exact counts have no whiskers
        row, = panels[1]["rows"]
        self.assertEqual((row["label"], row["value"], row["why"], row["low"], row["high"]),
                         ("a", [100, 110, None, 260, 300], [None, None, "n/a", None, None], [None] * 5, [None] * 5))

    def test_bad_names_and_levels(self):
        for args, message in ((["--compiler", "g++-96"], "no compiler g++-96 here"),
                              (["--levels", "2,4"], "--levels: '4' is not an optimisation level"),
                              (["--levels", "2", "alpha"], "--levels sets the levels of the default set")):
            done = self.compare(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(message, done.stderr, args)
            self.assertFalse(os.path.exists(self.path("out")) and os.listdir(self.path("out")), args)


class Diff(Tool):
    def test_ratios_intervals_and_verdicts(self):
        done = self.compare("--runs", "20", "--no-layouts", "--profiles", GOOD, "alpha", "beta",
                            "--json", self.path("old.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        old = saved(self.path("old.json"))
        new = json.loads(json.dumps(old))
        alpha = new["builds"][0]
        for r in alpha["runs"]:
            r["figures"]["benchfn"] /= 2            # twice as fast
            r["figures"]["benchdbl"] *= 1.003       # within the noise
        ran = [records.Run.from_saved(r) for r in alpha["runs"]]
        alpha["kernels"] = {k: judging.kernel_stats(ran, k, "min").to_saved() for k in zandrel_output.KERNELS}
        # Another build (builds are matched by definition, not by name).
        new["builds"][1].update(name="gamma", command=new["builds"][1]["command"] + " -DGAMMA")
        with open(self.path("new.json"), "w") as f:
            json.dump(new, f)
        done = self.compare("--diff", self.path("old.json"), self.path("new.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[2:4], TABLE[2:])
        self.assertEqual(lines[4:6], [
            row("alpha", figures(1.00)) + "old",
            row("", figures(1.00)[:3] + ["       1 ", "     1.5 "]) + "new"])
        # Ratios to the digit their interval (a few percent) reaches.
        self.assertEqual(lines[6], row("", ["    1.00 "] * 3 + ["    0.50!", "    1.00 "]) + "new/old")
        self.assertRegex(lines[7], r"^ {23}( +\+-\d+\.\d%){5}  95% interval$")
        self.assertEqual(lines[8], row("", [" no diff "] * 3 + ["  faster ", " no diff "]) + "verdict")
        self.assertIn("gamma: only in %s" % self.path("new.json"), lines)
        self.assertIn("beta: only in %s" % self.path("old.json"), lines)

    def test_every_row_shows_its_figure(self):
        # The 25% quantile of the five runs is BASE * 1.01: every build's
        # rows show it, after another build's ratio rows too.
        done = self.compare("--runs", "5", "--no-layouts", "--stat", "q25", "--profiles", GOOD, "alpha", "beta",
                            "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.compare("--diff", self.path("r.json"), self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        for b in saved(self.path("r.json"))["builds"]:
            shown = [render.figure_slot(b["kernels"][k]["figure"]) for k in zandrel_output.KERNELS]
            self.assertEqual(shown[0], "   0.505 ")
            at = lines.index(row(b["label"], shown) + "old")
            self.assertEqual(lines[at + 1], row("", shown) + "new")

    def test_a_result_against_itself(self):
        done = self.compare("--runs", "20", "--profiles", GOOD, "alpha", "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.compare("--diff", self.path("r.json"), self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        verdicts = [l for l in done.stdout.splitlines() if l.endswith(" verdict")]
        self.assertEqual(verdicts, [row("", [" no diff "] * 5) + "verdict"])


class Baseline(Tool):
    def test_ratios_to_the_baseline(self):
        done = self.compare("--runs", "20", "--no-layouts", "--profiles", BROKEN, "--baseline", "alpha",
                            os.path.join(GOOD, "alpha.profile"), "removed",
                            "--json", self.path("r.json"), "--csv", self.path("r.csv"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        top = lines.index("Each build's figures over those of alpha, from runs taken in the same rounds:")
        self.assertEqual(lines[top + 1:top + 4], TABLE[1:])
        # removed: the integer and double kernels' work removed; its call
        # kernel the same speed as alpha's (2.0 in every run against 2.0 to 2.2)
        self.assertEqual(lines[top + 4], row("removed", [" removed "] * 3 + ["   1.000 ", " removed "]) + "/ alpha")
        # 20 quick rounds are too short for blocks of time: no verdict.
        self.assertEqual(lines[top + 6], row("", ["       - "] * 3 + [" too few ", "       - "]) + "verdict")
        # The same table in the JSON and the CSV, from the saved result.
        table = saved(self.path("r.json"))["baseline"]
        self.assertEqual(table["build"], "alpha")
        call = table["ratios"]["removed"]["benchfn"]
        self.assertEqual(call["verdict"], "too few blocks")
        self.assertLess(call["low"], call["ratio"])
        self.assertLess(call["ratio"], call["high"])
        self.assertEqual(table["ratios"]["removed"]["benchreg"], {"why": "removed"})
        with open(self.path("r.csv"), newline="") as f:
            rows = [r for r in csv.reader(f) if r[0] == "removed" and r[3].startswith("ratio")]
        self.assertEqual([r[3:9] for r in rows if r[3] in ("ratio", "ratio_verdict")], [
            ["ratio", "alpha", "removed", "removed", "removed", repr(call["ratio"])],
            ["ratio_verdict", "alpha", "removed", "removed", "removed", "too few blocks"]])
        self.assertEqual([r[3] for r in rows], [what for what, _ in export_csv.BASELINE_CSV])

    def test_baseline_by_any_name_of_a_build(self):
        # alpha named twice, as a profile and by its path: one build, and
        # either name is the baseline.
        path = os.path.join(GOOD, "alpha.profile")
        for baseline in ("alpha", path):
            with self.subTest(baseline=baseline):
                done = self.compare("--runs", "2", "--no-layouts", "--profiles", GOOD, "--baseline", baseline,
                                    "alpha", path, "beta")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("Each build's figures over those of alpha, from runs taken in the same rounds:",
                              done.stdout)
                self.assertIn("%s: the same build as alpha" % path, done.stdout.replace("\n    ", " "))

    def test_without_one_the_natural_baseline(self):
        # No --baseline: the ratios under the table, saved, and the runs'
        # stopping rule all take this machine's natural baseline (here the
        # first build, neither native nor a g++ at -O2).
        done = self.compare("--budget", "1", "--no-layouts", "--profiles", GOOD, "beta", "alpha",
                            "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        top = lines.index("Each build's figures over those of beta, from runs taken in the same rounds:")
        self.assertTrue(lines[top + 4].startswith(zandrel_output.label_field("alpha")), lines[top + 4])
        self.assertTrue(lines[top + 4].endswith("/ beta"), lines[top + 4])
        self.assertIn("In words: each kernel's fastest", done.stdout)
        result = saved(self.path("r.json"))
        self.assertEqual(result["baseline"]["build"], "beta")
        self.assertEqual([b["sampling"]["ratios_to"] for b in result["builds"]], [None, "beta"])

    def test_unknown_baseline(self):
        done = self.compare("--runs", "1", "--profiles", GOOD, "--baseline", "zeta", "alpha")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--baseline zeta: not one of the builds (alpha)", done.stderr)


class EndToEnd(unittest.TestCase):
    def test_native_build(self):
        profile = support.PROGRAM_PROFILE
        out = os.path.join(support.SCRATCH, "compare-native")
        shutil.rmtree(out, ignore_errors=True)
        # valgrind cannot run a program built with AddressSanitizer
        counting = [] if support.SANITIZE else ["--instructions"]
        done = support.run([COMPARE, "--runs", "2", "--gap", "0", "--dos", "dosbox", "--out", out,
                            "--json", out + ".json", "--facts", profile] + counting)
        self.assertEqual(done.returncode, 0, done.stderr)
        label = os.path.basename(profile).replace(".profile", "")
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[:4], TABLE)
        self.assertEqual(lines[4][:23], zandrel_output.label_field(label))
        self.assertEqual(len(lines[4]), 73)
        build, = saved(out + ".json")["builds"]
        self.assertEqual((build["status"], len(build["runs"])), ("ok", 2))
        for k in zandrel_output.KERNELS:
            self.assertEqual(build["kernels"][k]["count"], 2, k)
            if counting:
                self.assertGreater(build["instructions"][k]["instructions"], 0, k)
        if counting:
            self.assertIn(zandrel_output.label_field(label), lines[lines.index(
                "Quorvane benchmark results, in instructions per operation:") + 4])
        # the program's facts: each kernel's bytes of code, in the row of
        # the facts table, and the seconds the build took after it
        sizes = [build["facts"]["sizes"][k] for k in zandrel_output.KERNELS]
        self.assertTrue(all(n > 0 for n in sizes), sizes)
        self.assertEqual(lines[lines.index(render.FACTS_TITLE) + 4],
                         zandrel_output.label_field(label) + "".join("%8d  " % n for n in sizes)
                         + "%.2f s" % build["facts"]["compile_seconds"])


if __name__ == "__main__":
    support.main()
