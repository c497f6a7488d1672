"""The version series of a result as text (tools/compare --versions, and
tools/report of a result that has one): the versions in version order,
each step between consecutive versions per kernel (ratio, interval,
verdict), and for each kernel whose step shows a difference its timed loop
in both versions side by side; and the history of a series over the
invocations, by version (tools/report --build SERIES).

The manual's page: docs/comparing.md ("Versions in order")."""

import difflib
import re

from choosing import compilers
from figures import stats
from reports import render
from common import zandrel_output
from storage import series as version_series

KERNELS = zandrel_output.KERNELS
COLUMN_OF = dict(zip(zandrel_output.KERNELS, zandrel_output.COLUMNS))
# The width of each side of two loops side by side, and the mark between
# them: the same instruction, one changed, one only on the left or right.
SIDE = 36
MARKS = {"equal": " ", "replace": "|", "delete": "<", "insert": ">"}
ADDRESS = re.compile(r"\s*[0-9a-fA-F]+:\s*")
# What tells two instructions apart beside their addresses (as the page's
# script compares them): a jump's target and its offset are addresses too.
TARGET = re.compile(r"<([^>+]*)\+0x[0-9a-f]+>", re.I)
NUMBER = re.compile(r"(^|[^$\w])(0x)?[0-9a-f]{3,}\b", re.I)


def of(results):
    return results.invocation.series or []


def version_of(results, v):
    """The version a series' member was built with: the version line's
    number where its build recorded one, else what discovery read."""
    b = render.find_build(results, v["build"])
    line = b.compiler_version if b is not None else None
    return (compilers.version_number(line) if line else None) or v.get("version") or "?"


def shown(judged):
    """Whether a step's ratio (None where it has none) shows a difference."""
    return judged is not None and judged.verdict in (stats.FASTER, stats.SLOWER)


def steps_shown(results, s):
    """The steps of a series, each with its two builds and the kernels
    whose step is a difference shown."""
    out = []
    for step in s.steps:
        old, new = render.find_build(results, step.old), render.find_build(results, step.new)
        if old is None or new is None:
            continue
        out.append((step, old, new, [k for k in KERNELS if shown(step.ratios.get(k))]))
    return out


def instruction(line):
    """A listing's line without its address."""
    return ADDRESS.sub("", line, count=1) if ADDRESS.match(line) else line.strip()


def loop_lines(b, kernel):
    """A build's timed loop of a kernel, one instruction a line (no
    addresses); or a line saying why there is none."""
    entry = (b.listings or {}).get(kernel)
    if entry is None:
        return None, "no machine code kept (%s)" % (b.listings_error or "no listing of %s" % kernel)
    if entry.get("loop") is None:
        return None, "no loop: the compiler removed it"
    return [instruction(l) for l in entry["loop"].rstrip("\n").split("\n")], None


def cut(text, width=SIDE):
    return text if len(text) <= width else text[:width - 1] + "~"


def side_by_side_loops(old, new, width=SIDE):
    """Two listings' lines side by side, a mark between each pair: blank
    the same instruction, | one changed, < only on the left, > only on the
    right (their addresses aside)."""
    def key(line):
        return " ".join(NUMBER.sub(r"\1#", TARGET.sub(r"<\1+>", line)).split())
    lines = []
    matcher = difflib.SequenceMatcher(None, [key(l) for l in old], [key(l) for l in new], autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        left, right = old[i1:i2], new[j1:j2]
        for n in range(max(len(left), len(right))):
            a = left[n] if n < len(left) else ""
            b = right[n] if n < len(right) else ""
            mark = MARKS[tag] if tag != "replace" or (a and b) else ("<" if a else ">")
            lines.append(("  %-*s %s %s" % (width, cut(a, width), mark, cut(b, width))).rstrip())
    return lines


def loops_lines(old, new, kernel):
    """The timed loop of a kernel in two builds side by side, under their names."""
    a, why_a = loop_lines(old, kernel)
    b, why_b = loop_lines(new, kernel)
    if a is None or b is None:
        return ["  %s: %s" % (who.name, why or "%d instructions" % len(got))
                for who, got, why in ((old, a, why_a), (new, b, why_b))]
    return marked_loops(a, b, (old.name, new.name))


def marked_loops(a, b, names):
    """Two loops' instructions (lists of lines without addresses) side by
    side under their names, each pair marked as side_by_side_loops marks
    it, and a line counting the lines that differ."""
    lines = ["  %-*s   %s" % (SIDE, cut(names[0]), cut(names[1]))]
    shown = side_by_side_loops(a, b)
    differ = sum(1 for l in shown if l[2 + SIDE + 1:2 + SIDE + 2] != " ")
    return lines + shown + [
        "  (%s)" % ("%d of the lines differ: | changed, < only in %s, > only in %s" % (differ, names[0], names[1])
                    if differ else "the same instructions")]


def marked_texts(left, right, names, absent):
    """marked_loops of two listings' texts (their lines with addresses),
    absent in place of one that is None."""
    def lines(text):
        return [instruction(l) for l in text.rstrip("\n").split("\n")] if text else [absent]
    return marked_loops(lines(left), lines(right), names)


def series_lines(results, chosen=None, versions=True):
    """The text of a result's version series, or of those chosen of them
    (none: no lines); without versions, their steps alone."""
    lines, series = [], of(results) if chosen is None else chosen
    for s in series:
        if versions:
            lines += ["", "Versions of %s, in version order:" % s.name]
        for v in s.versions if versions else ():
            b = render.find_build(results, v["build"])
            status = "" if b is not None and b.runs else " (%s)" % (b.reason or b.status if b is not None else "not built")
            lines.append("  %-22s %s%s" % (v["build"], version_of(results, v), status))
        found = steps_shown(results, s)
        if not found:
            lines += ["No steps: fewer than two versions ran."]
            continue
        lines += [""] + render.header("Each version's figures over those of the version before it, from runs "
                                      "taken in the same rounds:")
        for step, old, new, _ in found:
            lines += render.labelled(new.label, render.change_rows(old, new, "/ " + old.label.strip(),
                                                                   judged=step.ratios))
        for step, old, new, kernels in found:
            for k in kernels:
                j = step.ratios[k]
                lines += [""] + render.wrapped(["%s (%s) from %s to %s: x%.4f (%.4f to %.4f), %s; the "
                                                "timed loops:" % (k, COLUMN_OF[k], old.name, new.name, j.ratio,
                                                                  j.low, j.high,
                                                                  render.VERDICT_WORDS.get(j.verdict, j.verdict))])
                lines += loops_lines(old, new, k)
    if any(s.steps for s in series):
        lines += [""] + render.wrapped([render.VERDICT_LEGEND])
    return lines


# ---- A series over the invocations -------------------------------------------

def history_lines(entries, name):
    """tools/report --build SERIES: on each machine, the figures of each
    version of the series named over the invocations that took it, ordered
    by version (then date), and the steps of the newest invocation; None
    where no result has a series of that name."""
    rows, newest = {}, {}
    for path, word, results in entries:
        for s in of(results):
            if s.name != name:
                continue
            machine = render.machine(results)
            newest[machine] = (path, word, results, s)
            for v in s.versions:
                b = render.find_build(results, v["build"])
                if b is None:
                    continue
                version = version_of(results, v)
                rows.setdefault(machine, []).append((version_series.version_order(version), version,
                                                     str(results.invocation.date or ""), word, path, b))
    if not rows:
        return None
    lines = []
    for machine, found in rows.items():
        found.sort(key=lambda r: (r[0], r[2]))
        lines += ["Versions of %s on %s, in version order: %s" % (
            name, machine, render.counted(len({r[4] for r in found}), "invocation")),
            ""] + [zandrel_output.HEADER1, zandrel_output.HEADER2]
        for _, version, _, word, path, b in found:
            lines.append(render.row(b.label, [render.result_slot(b, k) for k in KERNELS],
                                    "%s, %s (%s)" % (version, word, path)))
        path, word, results, s = newest[machine]
        lines += ["", "The steps of the newest of them (%s, %s):" % (path, word)]
        lines += series_lines(results, [s], versions=False) + [""]
    return lines
