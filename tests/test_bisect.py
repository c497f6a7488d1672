"""tools/bisect: the bisection over code identity (a table of series, then
the same runs on fake compilers: wrappers of g++ whose options change some
kernels' code), one real bisection over the commits of a scratch git
repository (structure only: its verdicts are the clock's), --step, Ctrl-C
during a compiler's build, and the refusals."""

import math
import os
import re
import shutil
import signal
import subprocess
import time
import types
import unittest

import support

import bisector
from bisecting import coderuns
from bisecting import lineup
from figures import stats

KERNELS = ("benchreg", "benchfn")


def series_reader(codes):
    """read(i) over a series given as one code per build (a letter, the
    same in every kernel; a pair of letters, one a kernel; None: a build
    that fails), counting the reads."""
    reads = []

    def read(i):
        reads.append(i)
        c = codes[i]
        if c is None:
            return None
        c = c * len(KERNELS) if len(c) == 1 else c
        return dict(zip(KERNELS, c))
    return read, reads


def runs_of(*lengths):
    """A series of runs of code, as 'a' * 17 + 'b' * 24 ...: lengths of
    runs, each run's code the next letter."""
    return [chr(ord("a") + n) for n, length in enumerate(lengths) for _ in range(length)]


class CodeRuns(unittest.TestCase):
    # (why, the series, the change points (before, first), the most builds read)
    CASES = [
        ("one change point", runs_of(41, 23), [(40, 41)], math.log2(64) + 2),
        ("two change points", runs_of(17, 24, 23), [(16, 17), (40, 41)], 2 * math.log2(64) + 4),
        ("none", runs_of(64), [], 2),
        ("at the second build", runs_of(1, 63), [(0, 1)], math.log2(64) + 2),
        ("at the last build", runs_of(63, 1), [(62, 63)], math.log2(64) + 2),
        ("two builds", runs_of(1, 1), [(0, 1)], 2),
        ("a failed build skipped", runs_of(40) + [None] + runs_of(0, 23), [(39, 41)], math.log2(64) + 4),
        ("failed builds at the ends", [None] + runs_of(30, 32) + [None], [(30, 31)], math.log2(64) + 4),
        ("every build between failed", ["a"] + [None] * 6 + ["b"], [(0, 7)], 8),
        ("one kernel each", ["aa"] * 10 + ["ba"] * 10 + ["bb"] * 10, [(9, 10), (19, 20)], 2 * math.log2(30) + 4),
    ]

    def test_the_change_points_and_the_builds_read(self):
        for why, codes, points, most in self.CASES:
            with self.subTest(why):
                read, reads = series_reader(codes)
                prepared = []
                got = coderuns.bisect(len(codes), read, prepare=prepared.extend)
                self.assertEqual([(p.before, p.first) for p in got.points], points)
                self.assertLessEqual(len(reads), most)
                self.assertEqual(sorted(reads), sorted(set(reads)), "a build read twice")
                self.assertEqual(sorted(prepared), sorted(reads), "a build read without being prepared")
                self.assertEqual(got.failed, [i for i in got.read if codes[i] is None])
                for p in got.points:
                    self.assertEqual(p.skipped, [i for i in range(p.before + 1, p.first)])

    def test_the_kernels_of_each_change_point(self):
        codes = ["aa"] * 10 + ["ba"] * 10 + ["bb"] * 10
        cases = [(None, ["benchreg", "benchfn"], [["benchreg"], ["benchfn"]]),
                 (["benchfn"], ["benchfn"], [["benchfn"]]),
                 # The ends alike in a kernel: nothing to bisect in it.
                 (["benchreg", "benchfn"], ["benchreg", "benchfn"], [["benchreg"], ["benchfn"]])]
        for kernels, compared, per_point in cases:
            with self.subTest(kernels=kernels):
                got = coderuns.bisect(len(codes), series_reader(codes)[0], kernels)
                self.assertEqual(got.kernels, compared)
                self.assertEqual([p.kernels for p in got.points], per_point)
        got = coderuns.bisect(3, series_reader(["ab", "ba", "ab"])[0])
        self.assertEqual((got.kernels, got.points), ([], []))

    def test_a_series_of_fewer_than_two_builds_built_is_refused(self):
        for codes in (["a"], [], [None, "a", None], [None, None]):
            with self.subTest(codes=codes):
                with self.assertRaises(coderuns.SeriesError):
                    coderuns.bisect(len(codes), series_reader(codes)[0])


class StepWords(unittest.TestCase):
    """A change point's step as the answer says it, and whether it is
    timed again: runs too short for a verdict are neither a difference
    nor none."""

    def entry(self, verdict, precision=0.001):
        return types.SimpleNamespace(ratio=1.07, verdict=verdict, precision=precision, low=1.0, high=1.1,
                                     why=None)

    def test_too_few_blocks_is_not_no_difference(self):
        few, same = self.entry(stats.TOO_FEW_BLOCKS), self.entry(stats.SAME)
        self.assertTrue(bisector.untold(few, 0.005))
        self.assertFalse(bisector.untold(same, 0.005))
        self.assertTrue(bisector.untold(self.entry(stats.SAME, 0.05), 0.005))
        series = [lineup.Entry(label="cc%d" % i, text="cc%d -O2" % i) for i in range(2)]
        bis = coderuns.Bisection((0, 1), ["benchfn"], [coderuns.ChangePoint(0, 1, ["benchfn"])], [0, 1], [])
        lines, told = bisector.kernel_lines(series, bis, None, "benchfn", {0: few})
        self.assertFalse(told)
        self.assertIn("code changed, cannot tell", lines[-1])
        lines, told = bisector.kernel_lines(series, bis, None, "benchfn", {0: same})
        self.assertTrue(told)
        self.assertIn("code changed, no difference shown", lines[-1])
        # As a git bisect run script: no verdict is "cannot tell" (125), not "good".
        for entries, status in [({"benchfn": few}, bisector.STEP_SKIP), ({"benchfn": same}, bisector.STEP_GOOD),
                                ({"benchfn": self.entry(stats.SLOWER)}, bisector.STEP_BAD),
                                ({"benchfn": few, "benchdbl": self.entry(stats.FASTER)}, bisector.STEP_BAD)]:
            self.assertEqual(bisector.step_status(bis, [entries]), status, entries)


# A fake compiler: g++ with options of its own, or one that fails.
WRAPPER = '#!/bin/sh\nexec g++ "$@" %s\n'
FAILING = '#!/bin/sh\necho "this compiler is broken" >&2\nexit 1\n'


def fake_compilers(folder, plan):
    """The executables of a series, one a build: plan[i] the options build
    i's g++ adds, or None for one that fails."""
    paths = []
    for i, extra in enumerate(plan):
        path = os.path.join(folder, "cc%02d" % i, "g++")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(FAILING if extra is None else WRAPPER % extra)
        os.chmod(path, 0o755)
        paths.append(path)
    return paths


@unittest.skipUnless(shutil.which("g++") and shutil.which("objdump"), "g++ and objdump are needed")
class FakeCompilers(support.Scratch):
    GROUP = "bisect"
    VRP, INLINE = "-fno-tree-vrp", "-fno-inline"
    LOOPS = ["benchreg", "benchsho", "benchlng"]
    # (why, the options of each build, the change points, their kernels)
    CASES = [
        ("one change point", [""] * 5 + [INLINE] * 3, [(4, 5)], [["benchfn", "benchdbl"]]),
        ("two", [""] * 2 + [INLINE] * 4 + [INLINE + " " + VRP] * 2, [(1, 2), (5, 6)],
         [["benchfn", "benchdbl"], LOOPS]),
        ("none", [""] * 8, [], []),
        ("a failed build skipped", [""] * 4 + [None] + [INLINE] * 3, [(3, 5)], [["benchfn", "benchdbl"]]),
    ]

    def test_the_runs_of_identical_code(self):
        for why, plan, points, kernels in self.CASES:
            with self.subTest(why):
                folder = os.path.join(self.dir, why.replace(" ", "-"))
                args = bisector.parse_args(fake_compilers(folder, plan) + ["--no-layouts", "--out", folder])
                series = bisector.series_of(args)
                reader = bisector.Reader(args, series, os.path.join(folder, "work"))
                got = coderuns.bisect(len(series), reader.read, None, reader.prepare)
                self.assertEqual([(p.before, p.first) for p in got.points], points)
                self.assertEqual([p.kernels for p in got.points], kernels)
                self.assertEqual(got.failed, [i for i in got.read if plan[i] is None])
                for i in got.failed:
                    self.assertIn("build failed", reader.reasons[i])


class Lists(support.Scratch):
    GROUP = "bisect"

    def test_a_list_file_is_the_compilers_it_names_in_order(self):
        paths = fake_compilers(self.dir, ["", "-fno-inline", ""])
        listed = self.write("list", ("# oldest first\n\n%s\n  %s  \n\n%s\n" % tuple(paths)).encode())
        self.assertEqual(lineup.from_file(listed, ["-O2"]), lineup.executables(paths, ["-O2"]))
        self.assertEqual([e.label for e in lineup.from_file(listed, ["-O2"])], paths)


# The fake compiler of a git repository: each commit's file cc is its g++;
# a commit with a file broken does not build.
BUILD_SCRIPT = """#!/bin/sh
set -e
if git cat-file -e "$1:broken" 2>/dev/null; then echo "this commit does not build" >&2; exit 1; fi
if git cat-file -e "$1:slow" 2>/dev/null; then touch "$BISECT_STARTED"; sleep 600; fi
mkdir -p "$2/bin"
git show "$1:cc" > "$2/bin/g++"
chmod +x "$2/bin/g++"
"""


def git_series(folder, plan):
    """A git repository in folder/repo of one commit a build: plan[i] the
    options commit i's g++ adds, "broken" for one that does not build,
    "slow" for one whose build waits; (the repository, its commits, the
    build script)."""
    repo = os.path.join(folder, "repo")
    os.makedirs(repo)
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_NOSYSTEM="1", HOME=folder)

    def git(*argv):
        return subprocess.run(["git", "-C", repo] + list(argv), check=True, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode().strip()
    git("init", "-q")
    commits = []
    for i, extra in enumerate(plan):
        with open(os.path.join(repo, "cc"), "w") as f:
            f.write(WRAPPER % ("" if extra in ("broken", "slow") else extra))
        for mark in ("broken", "slow"):
            path = os.path.join(repo, mark)
            if extra == mark:
                open(path, "w").close()
            elif os.path.exists(path):
                os.remove(path)
        git("add", "-A")
        git("commit", "-q", "--allow-empty", "-m", "commit %d" % i)
        commits.append(git("rev-parse", "HEAD"))
    script = os.path.join(folder, "build.sh")
    with open(script, "w") as f:
        f.write(BUILD_SCRIPT)
    return repo, commits, script


def git_args(repo, good, bad, script, out, *more):
    return [os.path.join(support.TOOLS, "bisect"), "--git", repo, "--good", good, "--bad", bad,
            "--build", "sh %s {commit} {prefix}" % script, "--compiler", "{prefix}/bin/g++ -O2",
            "--out", out] + list(more)


@unittest.skipUnless(shutil.which("g++") and shutil.which("objdump") and shutil.which("git"),
                     "g++, objdump and git are needed")
class GitSeries(support.Scratch):
    GROUP = "bisect"
    PLAN = ["", "", "broken", "", "", "-fno-inline", "-fno-inline", "-fno-inline"]

    def test_a_bisection_of_the_commits_and_a_second_that_builds_nothing(self):
        repo, commits, script = git_series(self.dir, self.PLAN)
        out = os.path.join(self.dir, "out")
        page = os.path.join(self.dir, "page.html")
        outputs = []
        for n in (1, 2):
            done = support.run(git_args(repo, commits[0], commits[-1], script, out, "--budget", "1",
                                        "--no-layouts", "--html", page), timeout=900)
            text, err = done.stdout.decode(), done.stderr.decode()
            self.assertIn(done.returncode, (0, 1), err)
            self.assertNotIn("Traceback", err)
            outputs.append(text)
            self.assertIn("Change points of the code: 1:", text)
            self.assertIn("  build 5 (%s commit 5) over build 4 (%s commit 4): benchfn, benchdbl"
                          % (commits[5][:10], commits[4][:10]), text)
            self.assertRegex(text, r"Timed comparisons: [12] \(2 builds, each change point against the build before it")
            self.assertRegex(text, r"function call\+ret \(benchfn\):\n  (first changed at build 5 |no change point)")
            self.assertRegex(text, r"Builds read: \d+ of 8")
            if "build 2 (" in text:
                self.assertIn("build 2 (%s commit 2): skipped: its compiler:" % commits[2][:10], text)
        self.assertRegex(outputs[0], r"Compilers built: [1-8] ")
        self.assertIn("Compilers built: 0 ", outputs[1])
        saved = support.stored_results(out)
        self.assertEqual(len(saved), sum(int(re.search(r"Timed comparisons: (\d)", t).group(1)) for t in outputs))
        self.assertEqual([b.name for b in saved[-1].builds],
                         ["%s g++ -O2" % commits[4][:10], "%s g++ -O2" % commits[5][:10]])
        self.assertTrue(any(n.startswith("tools/bisect: Change points of the code: 1") for n in
                            saved[-1].invocation.notes))
        self.assertEqual([s.name for s in saved[-1].invocation.series], ["tools/bisect: change point 1"])
        with open(page, encoding="utf-8") as f:
            self.assertIn("tools/bisect: Change points", f.read())

    def test_step_as_a_git_bisect_run_script(self):
        repo, commits, script = git_series(self.dir, self.PLAN)
        out = os.path.join(self.dir, "out")
        # Decided by the code alone: no timed comparison.
        cases = [("the same code", commits[3], 0), ("a commit that does not build", commits[2], 125)]
        for why, bad, status in cases:
            with self.subTest(why):
                done = support.run(git_args(repo, commits[0], bad, script, out, "--step", "--no-layouts"),
                                   timeout=300)
                self.assertEqual(done.returncode, status, done.stderr.decode())
                if status == 0:
                    self.assertIn("Timed comparisons: 0", done.stdout.decode())
        done = support.run(git_args(repo, commits[0], commits[5], script, out, "--step", "--no-layouts",
                                    "--budget", "1"), timeout=300)
        # Timed for a second: a verdict, or none where the runs were too
        # short for one (125), as fast as this machine takes them.
        self.assertIn(done.returncode, (0, 1, 125), done.stderr.decode())
        self.assertRegex(done.stdout.decode(), r"Timed comparisons: [12] ")

    def test_ctrl_c_during_a_build_leaves_no_compiler_taken_as_built(self):
        repo, commits, script = git_series(self.dir, ["", "slow", "-fno-inline"])
        out = os.path.join(self.dir, "out")
        started = os.path.join(self.dir, "started")
        argv = git_args(repo, commits[0], commits[-1], script, out, "--no-layouts")
        tool = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, BISECT_STARTED=started))
        try:
            deadline = time.monotonic() + 300
            while not os.path.exists(started) and tool.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(started), "the slow build never started")
            tool.send_signal(signal.SIGINT)
            _, err = tool.communicate(timeout=120)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        self.assertEqual(tool.returncode, 128 + signal.SIGINT, err.decode())
        cache = [os.path.join(out, "cache", d) for d in os.listdir(os.path.join(out, "cache"))]
        left = sorted(name for c in cache for name in os.listdir(c))
        self.assertNotIn(commits[1], left)
        self.assertEqual([n for n in left if n.startswith(commits[1]) and not n.endswith(".log")], [])
        self.assertEqual([n for n in left if n.startswith(".")], [], "a temporary folder was left")
        self.assertIn(commits[0], left)


class Refusals(support.Scratch):
    GROUP = "bisect"

    def test_series_that_cannot_be_bisected_are_refused_before_any_work(self):
        out = os.path.join(self.dir, "out")
        tool = os.path.join(support.TOOLS, "bisect")
        cases = [([tool, "g++"], 2, "a series of 1 build"),
                 ([tool], 2, "give the series one way"),
                 ([tool, "g++", "g++", "--versions", "g++ -O2"], 2, "give the series one way"),
                 ([tool, "--step", "g++"], 128, "a series of 1 build"),
                 ([tool, "--good", "HEAD", "g++", "g++"], 2, "only with --git"),
                 ([tool, os.path.join(self.dir, "missing", "g++"), "g++"], 2, "no such compiler"),
                 ([tool, "g++", shutil.which("g++") or "/usr/bin/g++"], 2, "are one compiler"),
                 ([tool, "--from-file", os.path.join(self.dir, "missing.list")], 2, "No such file")]
        if shutil.which("g++") and shutil.which("clang++"):
            cases.append(([tool, "g++", "clang++"], 2, "builds of two compiler families"))
        if shutil.which("git"):
            repo, commits, script = git_series(self.dir, ["", ""])
            subprocess.run(["git", "-C", repo, "checkout", "-q", "-b", "side", commits[0]], check=True)
            with open(os.path.join(repo, "other"), "w") as f:
                f.write("x")
            subprocess.run(["git", "-C", repo, "add", "other"], check=True)
            subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                            "-m", "side"], check=True)
            side = subprocess.run(["git", "-C", repo, "rev-parse", "HEAD"], check=True,
                                  stdout=subprocess.PIPE).stdout.decode().strip()
            base = git_args(repo, commits[0], commits[1], script, out)
            cases += [
                (base[:7] + ["--build", "sh %s {prefix}" % script] + base[9:], 2, "no {commit}"),
                (base[:7] + ["--build", "sh %s" % script] + base[9:], 2, "no {commit} or {prefix}"),
                (base[:9] + ["--compiler", "/usr/bin/g++ -O2"] + base[11:], 2, "--compiler '/usr/bin/g++ -O2': no {prefix}"),
                (git_args(repo, side, commits[1], script, out), 2, "is not an ancestor of --bad"),
                (git_args(repo, commits[1], commits[0], script, out), 2, "is not an ancestor of --bad"),
                (git_args(repo, "nothing", commits[1], script, out), 2, "--good nothing: not a commit"),
                (git_args(repo, commits[0], commits[0], script, out), 2, "one commit"),
                (base[:2] + [os.path.join(self.dir, "missing")] + base[3:], 2, "no such folder"),
            ]
        for argv, status, says in cases:
            with self.subTest(argv=argv[1:]):
                done = support.run(argv, timeout=120)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, status, err)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(says, err)
                self.assertFalse(os.path.exists(os.path.join(out, "cache")), "a compiler was built")
                self.assertEqual([n for n in os.listdir(out) if n[:1].isdigit()] if os.path.isdir(out) else [], [],
                                 "an invocation began")


if __name__ == "__main__":
    support.main()
