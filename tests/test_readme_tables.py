"""tools/readme-tables: the figures of the pages made anew from their
commands between markers, the rest of each page kept byte for byte; and
every block of figures in README.md and docs/ is such a block, naming its
command and date."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import support

TOOL = os.path.join(support.TOOLS, "readme-tables")
DATE = "2026-01-02"
OPEN = "<!-- tools/readme-tables"
CLOSE = "<!-- end tools/readme-tables -->"


def block(run, inside="(old)\n", excerpt=None, keep=None):
    head = "<!-- tools/readme-tables\nrun: %s\n" % run
    if excerpt:
        head += "excerpt: %s\n" % excerpt
    if keep:
        head += "keep: %s\n" % keep
    return head + "-->\n" + inside + "<!-- end tools/readme-tables -->\n"


def made(run, text, excerpt=False, fence="```"):
    return "Made by `%s` on %s%s:\n\n%s\n%s\n%s\n" % (run, DATE, " (an excerpt)" if excerpt else "",
                                                       fence, text, fence)


class Tool(support.Scratch):
    GROUP = "readme-tables"

    def setUp(self):
        super().setUp()
        self.counter = os.path.join(self.dir, "count")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def page(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def read(self, path):
        with open(path, newline="") as f:
            return f.read()

    def tool(self, *args):
        return subprocess.run([TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=60)

    def test_blocks_made_anew_and_the_rest_kept(self):
        run = "echo x >> %s; printf 'head\\nrow 1\\nrow 2\\n'" % self.counter
        fenced = "printf 'a\\n```\\nb\\n'"
        example = "".join("    " + l + "\n" for l in block("echo no").splitlines())  # an example, no marker
        before = ("# Page\r\n\r\ntext before, CR LF kept\r\n\n" + block(run) + "between\n" + example
                  + block(run, excerpt="sed -n 2p") + block(fenced)
                  + block("false", "Made by `false` on 2025-05-05:\nkept as it is\n", keep="made by hand")
                  + "after\n")
        path = self.page("a.md", before)
        done = self.tool("--date", DATE, path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(path), (
            "# Page\r\n\r\ntext before, CR LF kept\r\n\n"
            + block(run, made(run, "head\nrow 1\nrow 2")) + "between\n" + example
            + block(run, made(run, "row 1", excerpt=True), excerpt="sed -n 2p")
            + block(fenced, made(fenced, "a\n```\nb", fence="````"))
            + block("false", "Made by `false` on 2025-05-05:\nkept as it is\n", keep="made by hand")
            + "after\n"))
        # one run for the two blocks of one command
        self.assertEqual(self.read(self.counter), "x\n")
        # made again: the same page
        self.assertEqual(self.tool("--date", DATE, path).returncode, 0)
        self.assertEqual(self.read(path).count("Made by"), 4)

        listed = self.tool("--list", path)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([l.split("\t")[1:] for l in listed.stdout.splitlines()], [
            [DATE, run], [DATE, run], [DATE, fenced], ["2025-05-05", "false", "(kept)"]])

    def test_only_and_kept_blocks(self):
        path = self.page("a.md", block("echo one") + block("echo two", keep="slow"))
        done = self.tool("--date", DATE, "--only", "two", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read(path), block("echo one") + block("echo two", made("echo two", "two"), keep="slow"))

    def test_a_linked_page_is_written_through_its_link(self):
        # A page that is a symlink: the file it leads to takes the figures,
        # the link stays a link.
        target = self.page("real.md", block("echo linked"))
        link = os.path.join(self.dir, "link.md")
        os.symlink("real.md", link)
        done = self.tool("--date", DATE, link)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.readlink(link), "real.md")
        self.assertEqual(self.read(target), block("echo linked", made("echo linked", "linked")))

    def test_a_failing_command_leaves_its_page_alone(self):
        bad = self.page("bad.md", block("echo fine") + block("echo partial; exit 3"))
        empty = self.page("empty.md", block("echo out", excerpt="grep nothing-of-that"))
        good = self.page("good.md", block("echo fine"))
        before = self.read(bad), self.read(empty)
        done = self.tool("--date", DATE, bad, empty, good)
        self.assertEqual(done.returncode, 1)
        self.assertIn("bad.md: left as it was: echo partial; exit 3: exit status 3", done.stderr)
        self.assertIn("empty.md: left as it was: excerpt grep nothing-of-that: exit status 1", done.stderr)
        self.assertEqual((self.read(bad), self.read(empty)), before)
        self.assertEqual(self.read(good), block("echo fine", made("echo fine", "fine")))
        self.assertNotIn("Traceback", done.stderr)

    def test_what_a_page_holds_cannot_turn_it(self):
        # The page's text and its commands' output are read, never obeyed:
        # (name, the page (PAGE: its path), the status, what the page is
        # then (PAGE: its path), a word of the message).
        counted = "echo x >> %s" % self.counter
        # Its command prints the end marker (split for the marker's head).
        ends = "echo '%s'; echo x" % CLOSE.replace("-->", "--''>")
        fenced_example = "```\n" + block(counted) + "```\n"
        cases = [
            ("a marker in a fenced example is no command", fenced_example + block("echo real"), 0,
             fenced_example + block("echo real", made("echo real", "real")), "1 block made"),
            ("a line added while a command ran is kept", "top\n" + block("echo added >> PAGE; echo fig"), 0,
             "top\n" + block("echo added >> PAGE; echo fig", made("echo added >> PAGE; echo fig", "fig"))
             + "added\n", "1 block made"),
            ("an output that holds the end marker", block(ends), 1, block(ends),
             "its output holds a marker of tools/readme-tables"),
            ("an output that holds an opening marker", block("echo '%s'" % OPEN), 1, block("echo '%s'" % OPEN),
             "its output holds a marker of tools/readme-tables"),
            ("blocks that changed while their commands ran", block("echo gone > PAGE"), 1, "gone\n",
             "left as it was: its blocks changed while their commands ran"),
        ]
        for name, text, status, after, word in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, "p.md")
                self.page("p.md", text.replace("PAGE", path))
                done = self.tool("--date", DATE, path)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(self.read(path), after.replace("PAGE", path))
                self.assertIn(word, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        self.assertFalse(os.path.exists(self.counter))
        # A page that is not UTF-8 is named in its one line.
        path = self.page("latin.md", "")
        with open(path, "wb") as f:
            f.write(b"caf\xe9\n" + block("echo x").encode())
        done = self.tool(path)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.splitlines(), ["tools/readme-tables: %s: not UTF-8 text (byte 3: invalid "
                                                    "continuation byte)" % os.path.relpath(path)])

    def test_bad_markers_and_usage(self):
        cases = [
            ("<!-- tools/readme-tables\nrun: echo\n-->\nno end\n", "a.md:1: a marker without its end (<!-- end tools/readme-tables -->)"),
            ("x\n<!-- tools/readme-tables\n-->\n<!-- end tools/readme-tables -->\n", "a.md:2: the marker names no command (run: COMMAND)"),
            ("<!-- tools/readme-tables\nrun: echo\nrun: echo\n-->\n<!-- end tools/readme-tables -->\n",
             "a.md:1: not a setting of the marker: 'run: echo'"),
            ("<!-- tools/readme-tables\nrun: echo\nexcept: cat\n-->\n<!-- end tools/readme-tables -->\n",
             "a.md:1: not a setting of the marker: 'except: cat'"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                path = self.page("a.md", text)
                done = self.tool(path)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr.splitlines(), ["tools/readme-tables: " + message.replace(
                    "a.md", os.path.relpath(path))])
                self.assertEqual(self.read(path), text)
        for args, message in [(["--date", "yesterday"], "--date takes YYYY-MM-DD"),
                              (["--only", "("], "--only: not a regular expression"),
                              ([os.path.join(self.dir, "gone.md")], "gone.md: No such file")]:
            with self.subTest(args=args):
                done = self.tool(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


# A line of figures: three numbers or more, as a result row or a table of
# percentages has them.
FIGURES = re.compile(r"(?:(?<![\w.])-?\d+(?:\.\d+)?(?:e[-+]?\d+)?[*%]?(?![\w.]).*){3}")


class Pages(unittest.TestCase):
    def test_every_block_of_figures_names_its_command_and_date(self):
        pages = [os.path.join(support.ROOT, "README.md")] + sorted(
            glob.glob(os.path.join(support.ROOT, "docs", "*.md")))
        for page in pages:
            with open(page, encoding="utf-8") as f:
                text = f.read()
            generated = [(m.start(), m.end()) for m in re.finditer(
                r"<!-- tools/readme-tables\n.*?<!-- end tools/readme-tables -->", text, re.S)]
            for m in re.finditer(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M):
                if not any(FIGURES.search(line) for line in m.group(1).splitlines()):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                with self.subTest(page=os.path.relpath(page, support.ROOT), line=line):
                    inside = [g for g in generated if g[0] < m.start() < g[1]]
                    self.assertTrue(inside, "a block of figures that no command makes")
                    head = text[inside[0][0]:m.start()]
                    self.assertRegex(head, r"Made by `[^`]+` on \d{4}-\d\d-\d\d")


if __name__ == "__main__":
    support.main()
