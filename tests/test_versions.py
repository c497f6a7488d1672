"""tools/compare --versions and what shows a version series (its text, the
page's section, tools/report and tools/report --build SERIES), against a
fixture family of fake clang++ versions alone on the test's own PATH (no
compiler installed on the machine takes part): clang++-9 and clang++-13
build the same program, clang++-22 one whose double kernel is 1.25 times
as slow."""

import json
import os
import shutil
import subprocess
import unittest

import support
from choosing import compilers  # noqa: E402 (support puts tools/ on the path)
from common import records  # noqa: E402
from common import zandrel_output  # noqa: E402
from reports import render_series  # noqa: E402
from reports import report_html_series  # noqa: E402
from storage import judging  # noqa: E402

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures", "compare")
COMPARE = os.path.join(support.TOOLS, "compare")
REPORT = os.path.join(support.TOOLS, "report")
SERIES = "clang++ -O2"
# The fake versions, as numbers would sort them and not as names would.
VERSIONS = (("clang++-9", "9.0.1", ""), ("clang++-13", "13.0.1", ""), ("clang++-22", "22.0.1", "-fake=slowdbl"))
BROKEN = "clang++-15"


def row(label, slots, word=""):
    return zandrel_output.label_field(label) + "".join(s + " " for s in slots) + word


def fake_family(folder):
    """The fake versions in folder: each tells its version and builds with
    the fake compiler."""
    os.makedirs(folder)
    for name, version, options in VERSIONS:
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = --version ]; then echo "Fake clang version %s"; exit 0; fi\n'
                    'exec %s "$@" %s\n' % (version, os.path.join(FIXTURES, "zandrel-fakecc"), options))
        os.chmod(path, 0o755)
    # A version that cannot say its version: left out of the series, and
    # the notes say so.
    path = os.path.join(folder, BROKEN)
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "error while loading shared libraries: libLLVM-15.so.1" >&2\nexit 127\n')
    os.chmod(path, 0o755)


def programs_but_compilers(folder):
    """A folder of links to every program on PATH (the first of each name)
    but the C++ compilers, so that only the fake family is found."""
    os.makedirs(folder)
    for place in os.environ["PATH"].split(os.pathsep):
        try:
            entries = os.listdir(place or ".")
        except OSError:
            continue
        for entry in entries:
            link = os.path.join(folder, entry)
            if not compilers.NAME.match(entry) and not os.path.lexists(link):
                os.symlink(os.path.join(os.path.abspath(place or "."), entry), link)


class Series(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(support.SCRATCH, "versions")
        shutil.rmtree(cls.dir, ignore_errors=True)
        fake_family(os.path.join(cls.dir, "bin"))
        programs_but_compilers(os.path.join(cls.dir, "programs"))
        cls.env = dict(os.environ, PATH=os.pathsep.join([os.path.join(cls.dir, "bin"), FIXTURES,
                                                         os.path.join(cls.dir, "programs")]))
        cls.out = os.path.join(cls.dir, "out")
        # Beside another build; 30 rounds of one layout are enough slices
        # for a rank test to show the slower double kernel, and a build's
        # runs 0.4 s apart at least last long enough for the blocks of time
        # a verdict takes (stats.MIN_HOST_BLOCKS of HOST_BLOCK_SECONDS).
        cls.done = cls.run_tool(COMPARE, "--out", cls.out, "--gap", "0.4", "--runs", "30", "--no-layouts",
                                "--history", "off", "--versions", SERIES, "zandrel-fakecc -O1",
                                "--json", os.path.join(cls.dir, "r.json"), "--html", os.path.join(cls.dir, "r.html"))

    @classmethod
    def run_tool(cls, *argv):
        return subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cls.env,
                              timeout=300)

    def test_versions_in_order_with_steps_and_loops(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        lines = self.done.stdout.splitlines()
        top = lines.index("Versions of clang++ -O2, in version order:")
        self.assertEqual(lines[top + 1:top + 4], ["  %-22s %s" % (name + " -O2", version)
                                                  for name, version, _ in VERSIONS])
        steps = lines.index("Each version's figures over those of the version before it, from runs taken in the "
                            "same rounds:")
        self.assertEqual(lines[steps + 2:steps + 4], [zandrel_output.HEADER1, zandrel_output.HEADER2])
        first, second = lines[steps + 4:steps + 7], lines[steps + 7:steps + 10]
        self.assertTrue(first[0].startswith(row("clang++-13 -O2", [])) and first[0].endswith("/ clang++-9 -O2"))
        self.assertEqual(first[2], row("", [" no diff "] * 5, "verdict"))
        self.assertTrue(second[0].endswith("/ clang++-13 -O2"))
        self.assertRegex(second[0], r"1\.25\d*!")
        self.assertEqual(second[2], row("", [" no diff "] * 4 + ["  slower "], "verdict"))
        # only the step that shows a difference has its loops side by side
        text = self.done.stdout.replace("\n    ", " ")
        self.assertEqual(text.count("the timed loops:"), 1)
        self.assertIn("benchdbl (auto double) from clang++-13 -O2 to clang++-22 -O2: x1.2500", text)
        self.assertIn("--versions clang++ -O2: clang++-15 left out of the series: --version failed (exit status "
                      "127): error while loading shared libraries", text)
        self.assertRegex(text, r"\n  clang\+\+-13 -O2: no machine code kept \(objdump")

        with open(os.path.join(self.dir, "r.json"), encoding="utf-8") as f:
            saved = json.load(f)
        series, = saved["series"]
        self.assertEqual(series["name"], SERIES)
        self.assertEqual([v["build"] for v in series["versions"]], [name + " -O2" for name, _, _ in VERSIONS])
        self.assertEqual([(s["from"], s["to"], s["ratios"]["benchdbl"]["verdict"]) for s in series["steps"]],
                         [("clang++-9 -O2", "clang++-13 -O2", "no difference shown"),
                          ("clang++-13 -O2", "clang++-22 -O2", "slower")])
        with open(os.path.join(self.dir, "r.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn('<section id="versions">', page)
        self.assertEqual(page.count('<div class="listings two">'), 1)

    def test_saved_and_reported_again(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        store = "sqlite://" + os.path.join(self.out, "results.sqlite")
        shown = self.done.stdout[self.done.stdout.index("Versions of"):].rstrip("\n")
        done = self.run_tool(REPORT, "--store", store)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("invocation 1:\n" + shown, done.stdout)
        # --build of the series: each version's figures, in version order
        done = self.run_tool(REPORT, "--store", store, "--build", SERIES)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith("Versions of clang++ -O2 on "), lines[0])
        self.assertEqual([(l[:22].strip(), l.split("  ")[-1].split(",")[0]) for l in lines[4:7]],
                         [(name + " -O2", version) for name, version, _ in VERSIONS])
        self.assertIn("The steps of the newest of them (invocation 1, ", done.stdout)
        listed = self.run_tool(REPORT, "--store", store, "--list", "--build", SERIES)
        self.assertRegex(listed.stdout, r"^ +1  .*4 builds: zandrel-fakecc -O1, clang\+\+-9 -O2")
        # exported and imported into another store, the same series
        exported, other = os.path.join(self.dir, "export.json"), "sqlite://" + os.path.join(self.dir, "other.sqlite")
        for argv in (["--store", store, "--json", exported], ["--store", other, "--import", exported]):
            self.assertEqual(self.run_tool(REPORT, *argv).returncode, 0, argv)
        again = self.run_tool(REPORT, "--store", other, "--build", SERIES)
        self.assertEqual((again.returncode, again.stdout), (0, done.stdout))

    def test_mistakes_before_any_work(self):
        for args, message in (
                (["--versions", "clang++-13 -O2"], "--versions 'clang++-13 -O2': name a family's driver without "
                                                   "a version (clang++ or g++)"),
                (["--versions", "g++ -O2"], "--versions 'g++ -O2': no version of g++ installed here"),
                (["--versions", SERIES, "--levels", "2"], "--levels sets the levels of the default set or of "
                                                          "--compiler, not of a BUILD named or of --versions"),
                (["--diff", "a.json", "b.json", "--versions", SERIES], "--diff takes two JSON files and no BUILD")):
            with self.subTest(args=args):
                out = os.path.join(self.dir, "refused")
                done = self.run_tool(COMPARE, "--out", out, *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "results.sqlite")))


class LoopsSideBySide(unittest.TestCase):
    """The two loops of a step as text and on the page, from listings kept
    with a result: the same instructions at other addresses are the same."""

    OLD = "401000:  movsd  (%rax),%xmm0\n401004:  addsd  %xmm1,%xmm0\n401008:  jne    401000 <benchdbl+0x20>\n"
    NEW = ("402000:  movsd  (%rax),%xmm0\n402004:  mulsd  %xmm1,%xmm0\n402008:  addsd  %xmm2,%xmm0\n"
           "40200c:  jne    402000 <benchdbl+0x30>\n")

    def test_text_and_page(self):
        self.assertEqual(render_series.side_by_side_loops(
            [render_series.instruction(l) for l in self.OLD.splitlines()],
            [render_series.instruction(l) for l in self.NEW.splitlines()]), [
            "  %-36s   %s" % ("movsd  (%rax),%xmm0", "movsd  (%rax),%xmm0"),
            "  %-36s | %s" % ("addsd  %xmm1,%xmm0", "mulsd  %xmm1,%xmm0"),
            "  %-36s > %s" % ("", "addsd  %xmm2,%xmm0"),
            "  %-36s   %s" % ("jne    401000 <benchdbl+0x20>", "jne    402000 <benchdbl+0x30>")])

        def build(name, loop):
            return support.make_build(name, figures=[1.0], listings={"benchdbl": {"function": loop, "loop": loop}})
        step = {k: {"ratio": 1.0, "low": 0.99, "high": 1.01, "verdict": "no difference shown"}
                for k in zandrel_output.KERNELS}
        step["benchdbl"] = {"ratio": 1.3, "low": 1.29, "high": 1.31, "verdict": "slower"}
        results = support.make_result([build("old", self.OLD), build("new", self.NEW)])
        results = records.Result.from_saved(dict(results.to_saved(), series=[
            {"name": SERIES, "versions": [{"build": "old", "version": "1.0"}, {"build": "new", "version": "2.0"}],
             "steps": [{"from": "old", "to": "new", "ratios": step}]}]))
        text = "\n".join(render_series.series_lines(results))
        self.assertIn("  (2 of the lines differ: | changed, < only in old, > only in new)", text)
        page = report_html_series.series_section([("r.json", "today", results)])
        self.assertEqual(page.count('data-kernel="benchdbl" data-column='), 2)
        self.assertIn('<span class="op">mulsd</span>', page)


class StepsHostTerm(unittest.TestCase):
    def test_measured_on_the_steps(self):
        # Two versions that move together with the host, and a build of
        # another compiler that the host slows by 5% every other 20 s: a
        # step's host term is measured on the steps (none), not on each
        # build against the first, unless there is a baseline too.
        kernel, n = "benchdbl", 400

        def build(name, factor, drift=0.0):
            runs = [support.make_run({kernel: factor * (1 + drift * ((i // 40) % 2)) * (1 + 1e-4 * (i % 3))},
                                     index=i + 1, layout=i % 8, started=0.5 * i) for i in range(n)]
            b = support.make_build(name, runs=runs)
            b.kernels = {k: judging.kernel_stats(b.runs, k, "min") for k in zandrel_output.KERNELS}
            return b
        builds = [build("old", 1.0), build("new", 2.0), build("other", 1.0, drift=0.05)]
        for pairs, baseline, moves in (((), None, True), ([("old", "new")], None, False),
                                       ([("old", "new")], "old", True)):
            with self.subTest(pairs=pairs, baseline=baseline):
                variance, _ = judging.inside_terms(builds, "min", pairs, baseline)[kernel]["ratio"]
                self.assertEqual(variance > 1e-5, moves, variance)


if __name__ == "__main__":
    support.main()
