"""The three tools' command lines side by side: the options they share
spelt alike, the store named in each form, and every unknown word (a
profile, an option, a choice, a kernel, a build of the store) answered
with the closest there is; and nothing heavy imported to check a command
line, so that --help and a usage error come at once."""

import os
import subprocess
import sys
import unittest

import support

FIXTURES = os.path.join(support.ROOT, "tests", "fixtures")
OUTPUTS = os.path.join(FIXTURES, "outputs")
TOOL = {name: os.path.join(support.TOOLS, name) for name in ("compare", "report", "explain")}


class Options(support.Scratch):
    GROUP = "options"

    def tool(self, name, *args):
        return subprocess.run([TOOL[name]] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=120, cwd=self.dir)

    def stored(self):
        """A store of one invocation (the fixture first.json: builds alpha,
        beta, ...) in the folder out/, as tools/compare --out out makes it."""
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        done = self.tool("report", "--store", "sqlite:///" + os.path.join(out, "results.sqlite"),
                         "--import", os.path.join(OUTPUTS, "first.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        return out

    def test_unknown_words_answered_with_the_closest(self):
        out = self.stored()
        cases = [
            ("compare", ["natve"], "no such profile 'natve': the closest is native"),
            ("explain", ["natve", "native"], "no such profile 'natve': the closest is native"),
            ("compare", ["--runz", "3", "native"], "no such option --runz: the closest is --runs"),
            ("compare", ["--baseline=native", "--jsn", "x.json", "native"],
             "no such option --jsn: the closest is --json"),
            ("report", ["--lst"], "no such option --lst: the closest are --list, --last"),
            ("report", ["--invocaton=1"], "no such option --invocaton=1: the closest is --invocation"),
            ("explain", ["--budgt", "5", "native", "native"], "no such option --budgt: the closest is --budget"),
            ("compare", ["--stat", "mim", "native"], "invalid choice: 'mim': the closest is min"),
            ("compare", ["--history", "of", "native"], "invalid choice: 'of': the closest is off"),
            ("explain", ["--kernel", "benchdb", "native", "native"],
             "--kernel benchdb: no such kernel: the closest is benchdbl"),
            ("report", ["--out", out, "--build", "alpah"], "the closest there: alpha"),
        ]
        for tool, args, message in cases:
            done = self.tool(tool, *args)
            self.assertIn(done.returncode, (1, 2), (tool, args, done.stderr))
            self.assertEqual(done.stdout, "", (tool, args))
            self.assertEqual(len(done.stderr.splitlines()), 1, (tool, args, done.stderr))
            self.assertIn(message, done.stderr, (tool, args))
        # Nothing close: every name there is, where they are few.
        done = self.tool("compare", "zzzz")
        self.assertIn("no such profile 'zzzz' (profiles: ", done.stderr)
        done = self.tool("compare", "--stat", "xyz", "native")
        self.assertIn("invalid choice: 'xyz' (choose from ", done.stderr)

    def test_one_folder_and_one_store_in_every_spelling(self):
        out = self.stored()
        path = os.path.join(out, "results.sqlite")
        spellings = [
            ["--out", out],
            ["--out=" + out],
            ["--store", "sqlite://" + path],          # sqlite:///abs/path
            ["--store", "sqlite:///" + path],         # sqlite:////abs/path, as SQLAlchemy writes it
            ["--store", "sqlite:////" + path],        # more slashes are still the one root
        ]
        listed = []
        for args in spellings:
            done = self.tool("report", "--list", *args)
            self.assertEqual(done.returncode, 0, (args, done.stderr))
            listed.append(done.stdout)
        self.assertEqual(len(set(listed)), 1, listed)
        self.assertIn("alpha", listed[0])
        # A folder without a store is named, with the store it looked for.
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        done = self.tool("report", "--out", empty, "--list")
        self.assertEqual(done.returncode, 1)
        self.assertIn(os.path.join(empty, "results.sqlite"), done.stderr)
        # --out is taken by all three, the store inside it never an output.
        for tool, args in (("report", ["--out", out, "--json", path]),
                           ("compare", ["--out", out, "--json", path, "native"]),
                           ("explain", ["--out", out, "--html", path, "native", "native"])):
            done = self.tool(tool, *args)
            self.assertEqual(done.returncode, 2, (tool, done.stderr))
            self.assertNotIn("no such option", done.stderr, tool)

    def test_a_command_line_is_checked_without_the_heavy_modules(self):
        # Each tool's arguments checked, its help among them, as plan.py
        # checks them before anything is installed: none of the modules
        # that take most of a second to import is loaded.
        script = """
import contextlib, io, sys
sys.path.insert(0, sys.argv[1])
import compare, report, explain
for tool, argv in ((compare, ["--help"]), (report, ["--help"]), (explain, ["--help"]),
                   (compare, ["--runz"]), (report, ["--lst"]), (explain, ["--kernel", "x", "a", "b"])):
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            tool.parse_args(argv)
        except (SystemExit, tool.UsageError):
            pass
print(" ".join(sorted(m for m in ("numpy", "scipy", "matplotlib", "rich", "psycopg") if m in sys.modules)))
"""
        done = subprocess.run([sys.executable, "-c", script, support.PIPELINE], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "", "imported to check a command line")


if __name__ == "__main__":
    support.main()
