"""The modules of tools/pipeline/ as docs/development.md lays them out: one
package a stage, each importing only the stages before it (reports and
machinecode show each other's work), and no module importing one that
imports it back, lazily or not; and the tests CMake registers as unit
tests, which start no process, named so in that page."""

import ast
import os
import re
import unittest

import support

ORDER = ["common", "choosing", "figures", "running", "storage", "reports", "machinecode", "explaining", "bisecting"]
# The one pair of stages that import each other: the page shows the machine
# code, and the instruction counts print in the table's format.
MUTUAL = {frozenset(("reports", "machinecode"))}


def modules():
    """{module name: (package or None for the tools' own, its imports of
    other modules of the pipeline)}."""
    found = {}
    for folder, _, files in os.walk(support.PIPELINE):
        package = os.path.relpath(folder, support.PIPELINE)
        for name in files:
            if name.endswith(".py") and name != "__init__.py":
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    found[name[:-3]] = (None if package == "." else package, ast.parse(f.read()))
    graph = {}
    for name, (package, tree) in found.items():
        imported = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module:
                parts = node.module.split(".")
                if parts[0] in ORDER:
                    imported.update([parts[1]] if len(parts) > 1 else [a.name for a in node.names])
            elif isinstance(node, ast.Import):
                imported.update(a.name for a in node.names if a.name in found)
        graph[name] = (package, imported & set(found))
    return graph


class Modules(unittest.TestCase):
    def test_every_module_in_a_stage_and_no_circle(self):
        graph = modules()
        self.assertEqual(sorted(n for n, (p, _) in graph.items() if p is None), ["bisector", "compare", "explain", "plan", "report"])
        for name, (package, imported) in graph.items():
            self.assertIn(package, ORDER + [None], name)
            for other in imported:
                theirs = graph[other][0]
                if package is None or theirs == package or frozenset((package, theirs)) in MUTUAL:
                    continue
                with self.subTest(module=name, imports=other):
                    self.assertLess(ORDER.index(theirs), ORDER.index(package),
                                    "%s (%s) imports %s (%s), a later stage" % (name, package, other, theirs))

        def circle(start):
            seen, stack = set(), [(start, [start])]
            while stack:
                node, path = stack.pop()
                for other in graph[node][1]:
                    if other == start:
                        return path + [other]
                    if other not in seen:
                        seen.add(other)
                        stack.append((other, path + [other]))
            return None
        self.assertEqual({n: circle(n) for n in graph if circle(n)}, {})


# What starts a process, builds a program or opens a browser: not a unit test's.
PROCESSES = {"subprocess", "pty", "multiprocessing"}
STARTERS = {"run", "program", "build", "browse", "chromium", "stored_results"}


class UnitTests(unittest.TestCase):
    def test_the_unit_tests_start_no_process_and_the_page_names_them(self):
        with open(os.path.join(support.ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            listed = re.search(r"set\(python_unit_tests ([^)]*)\)", f.read()).group(1).split()
        for name in listed:
            with self.subTest(test=name):
                with open(os.path.join(support.ROOT, "tests", "test_%s.py" % name), encoding="utf-8") as f:
                    tree = ast.parse(f.read())
                imported = {a.name.split(".")[0] for node in ast.walk(tree) if isinstance(node, ast.Import)
                            for a in node.names}
                imported |= {node.module.split(".")[0] for node in ast.walk(tree)
                             if isinstance(node, ast.ImportFrom) and node.module}
                self.assertFalse(imported & PROCESSES)
                called = {node.func.attr for node in ast.walk(tree) if isinstance(node, ast.Call)
                          and isinstance(node.func, ast.Attribute) and isinstance(node.func.value, ast.Name)
                          and node.func.value.id == "support"}
                self.assertFalse(called & STARTERS)
        with open(os.path.join(support.ROOT, "docs", "development.md"), encoding="utf-8") as f:
            page = " ".join(f.read().split())
        named = re.search(r"as `unit\.NAME` where it calls the tools' modules in its own process alone \(([^:]*):",
                          page)
        self.assertIsNotNone(named, "docs/development.md no longer says which tests are unit tests")
        self.assertEqual(re.findall(r"`(\w+)`", named.group(1)), listed)


if __name__ == "__main__":
    support.main()
