"""The README and the manual in docs/: every relative link and #anchor
resolves, the pages link back to the README, and each tool's --help names
its page."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import support

try:
    import markdown_it
except ImportError:  # Debian's python3-markdown-it, which tools/test installs
    markdown_it = None


def pages(root):
    """The Markdown files a reader comes to: README.md and docs/*.md."""
    found = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in found if os.path.exists(p)]


def slug(text):
    """A heading's anchor as the forges make it: lower case, punctuation
    dropped, blanks made hyphens."""
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", "-")


def parse(path):
    """(anchors, links) of one page: the anchors of its headings (a repeated
    one numbered -1, -2, ...) and the target of every link and image."""
    with open(path, encoding="utf-8") as f:
        tokens = markdown_it.MarkdownIt("commonmark").enable("table").parse(f.read())
    anchors, links, seen = set(), [], {}
    for i, token in enumerate(tokens):
        if token.type == "heading_open":
            text = "".join(c.content for c in tokens[i + 1].children if c.type in ("text", "code_inline"))
            base = slug(text)
            n = seen.get(base, 0)
            seen[base] = n + 1
            anchors.add(base if n == 0 else "%s-%d" % (base, n))
        for child in token.children or ():
            if child.type == "link_open":
                links.append(child.attrs["href"])
            elif child.type == "image":
                links.append(child.attrs["src"])
    return anchors, links


def broken_links(root):
    """Every relative link of the pages under root that leads nowhere, as
    'page: target (why)', the page relative to root."""
    parsed = {}

    def anchors_of(path):
        if path not in parsed:
            parsed[path] = parse(path)[0]
        return parsed[path]

    broken = []
    for page in pages(root):
        for target in parse(page)[1]:
            if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # http:, mailto: and the like: not checked here
            file_part, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
            where = "%s: %s" % (os.path.relpath(page, root), target)
            if not os.path.realpath(path).startswith(os.path.realpath(root) + os.sep):
                broken.append(where + " (outside the project)")
            elif not os.path.exists(path):
                broken.append(where + " (no such file)")
            elif anchor and (not path.endswith(".md") or anchor not in anchors_of(path)):
                broken.append(where + " (no such heading)")
    return broken


def needs_parser(test):
    return unittest.skipIf(markdown_it is None, "python3-markdown-it is not installed")(test)


@needs_parser
class Links(unittest.TestCase):
    def test_every_link_of_readme_and_docs_resolves(self):
        self.assertGreater(len(pages(support.ROOT)), 1)
        self.assertEqual(broken_links(support.ROOT), [])

    def test_readme_and_pages_link_both_ways(self):
        readme = os.path.join(support.ROOT, "README.md")
        from_readme = {os.path.normpath(os.path.join(support.ROOT, l.partition("#")[0]))
                       for l in parse(readme)[1]}
        for page in pages(support.ROOT)[1:]:
            with self.subTest(page=os.path.relpath(page, support.ROOT)):
                self.assertIn(page, from_readme)
                back = {os.path.normpath(os.path.join(os.path.dirname(page), l.partition("#")[0]))
                        for l in parse(page)[1]}
                self.assertIn(readme, back)

    def test_the_check_finds_what_is_broken(self):
        # A missing file, a missing heading in another page and in the page
        # itself, a link out of the project; good links, a link in code, a
        # repeated heading's numbered anchor and a web address pass.
        with tempfile.TemporaryDirectory(dir=support.SCRATCH) as root:
            os.mkdir(os.path.join(root, "docs"))
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# Top\n\n[a](docs/a.md) [b](docs/a.md#the-dos-profiles) [c](docs/gone.md)\n"
                        "[d](docs/a.md#nowhere) [e](#top) [f](#bottom) [g](../x.md)\n"
                        "[h](https://example.org/#x) `[i](docs/gone.md)`\n\n"
                        "    [j](docs/gone.md)\n")
            with open(os.path.join(root, "docs", "a.md"), "w") as f:
                f.write("# A\n\n## The `DOS` profiles\n\n## Again\n\n## Again\n\n"
                        "[up](../README.md#top) [twice](#again-1)\n")
            self.assertEqual(broken_links(root), [
                "README.md: docs/gone.md (no such file)",
                "README.md: docs/a.md#nowhere (no such heading)",
                "README.md: #bottom (no such heading)",
                "README.md: ../x.md (outside the project)",
            ])


class HelpNamesItsPage(unittest.TestCase):
    TOOLS = [
        (["tools/compare"], "docs/comparing.md"),
        (["tools/report"], "docs/reports.md"),
        (["tools/explain"], "docs/explaining.md"),
        (["tools/build"], "docs/profiles.md"),
        (["tools/dosrun"], "docs/profiles.md"),
        (["tools/install-compilers"], "docs/comparing.md"),
        (["tools/test"], "docs/development.md"),
        (["tools/instructions"], "docs/instructions.md"),
        (["tools/readme-tables"], "docs/development.md"),
        (["tools/check-8086"], "docs/pc8086.md"),
    ]

    def test_help_names_an_existing_page(self):
        for command, page in self.TOOLS:
            with self.subTest(tool=command[-1]):
                done = subprocess.run(command + ["--help"], cwd=support.ROOT, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertIn(page, done.stdout)
                self.assertTrue(os.path.exists(os.path.join(support.ROOT, page)))

    def test_the_synopsis_has_every_option(self):
        # The indented block at the top of the page: the tools' synopsis.
        with open(os.path.join(support.ROOT, "docs", "comparing.md"), encoding="utf-8") as f:
            page = f.read()
        synopsis = re.search(r"\n\n((?:    \S.*\n|    +.*\n)+)", page).group(1)
        for tool in ("tools/compare", "tools/report", "tools/explain"):
            with self.subTest(tool):
                done = subprocess.run([os.path.join(support.ROOT, tool), "--help"], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout)
                options = set(re.findall(r"^  (--[a-z][a-z-]*)", done.stdout, re.M)) - {"--help"}
                self.assertTrue(options, done.stdout)
                self.assertEqual(sorted(o for o in options if not re.search(re.escape(o) + r"\b(?!-)", synopsis)),
                                 [])


if __name__ == "__main__":
    support.main()
