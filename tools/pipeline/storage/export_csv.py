"""The CSV export of results (tools/compare --csv, tools/report --csv),
one of the formats storage/export.py writes: one line per run and per
statistic of each build, the five kernels' figures in columns, read from
the result's records.

The columns: docs/comparing.md ("Progress and the files it writes")."""

import csv
import io
import re

from common import zandrel_output


# The statistics of each column in the CSV, after the runs: the figure, its
# 95% interval and that as a half-width over the figure, the runs' median,
# minimum, maximum and spread, and how far the layouts' figures lie apart.
CSV_STATISTICS = ("figure", "low", "high", "precision", "median", "min", "max", "spread", "layout_spread")


HEADER = ["build", "label", "status", "what", "run"] + list(zandrel_output.KERNELS) + [
    "command", "compiler_version", "compile_seconds"]
# The columns before HEADER in the CSV of several results.
INVOCATION = ["invocation", "date", "host", "cpu"]


def result_rows(results):
    """One line per run and per statistic of each build of a result
    (records.Result), after HEADER: build, label, status, what (run, each
    of CSV_STATISTICS, instructions, bytes, and with a baseline each of
    BASELINE_CSV), run (the baseline's name on its rows), the five
    kernels' figures (instructions: per operation; bytes: of machine
    code), and on every line the build's command, compiler version and
    compile seconds."""
    table = results.invocation.baseline
    for b in results.builds:
        first = [b.name, b.label, b.status]
        last = [b.command or "", b.compiler_version or "", number((b.facts or {}).get("compile_seconds"))]
        for r in b.runs:
            yield first + ["run", r.index] + [number(r.figures[k]) for k in zandrel_output.KERNELS] + last
        if b.runs:
            for what in CSV_STATISTICS:
                yield first + [what, ""] + [statistic_cell(b.kernels[k], what) for k in zandrel_output.KERNELS] + last
        if b.instructions:
            yield first + ["instructions", ""] + [number(b.instructions[k]["per_op"]) for k in zandrel_output.KERNELS] + last
        if (b.facts or {}).get("sizes"):
            yield first + ["bytes", ""] + [number(b.facts["sizes"][k]) for k in zandrel_output.KERNELS] + last
        ratios = table.ratios.get(b.name) if table else None
        if ratios:
            # The baseline's name where a run's index stands.
            for what, key in BASELINE_CSV:
                yield first + [what, table.build] + [ratio_cell(ratios[k], key, b.kernels[k].removed)
                                                     for k in zandrel_output.KERNELS] + last


# The rows of a build's ratios to the baseline in the CSV: what, and the
# key of the entry (judging.judge_pair) it shows.
BASELINE_CSV = (("ratio", "ratio"), ("ratio_low", "low"), ("ratio_high", "high"),
                ("ratio_precision", "precision"), ("ratio_verdict", "verdict"))


def ratio_cell(entry, key, removed=False):
    """A cell of a ratio row (entry a records.Ratio): the number, the
    verdict, or why there is none ("removed" only where the build's own
    work was removed: else it was the baseline's)."""
    if entry.why == "removed" and not removed:
        return "baseline's work removed"
    if entry.why:
        return entry.why
    if key == "verdict":
        # No interval (too few runs for one): no verdict, as the tables say.
        return entry.verdict if entry.low is not None else "too few runs"
    return number(getattr(entry, key))


# A kernel whose work was removed reads as the tables mark it, 0*, in
# place of its figures (what its runs printed, 0 or 1e-09, is no speed);
# its interval and spreads are empty.
REMOVED_CSV = "0*"


def statistic_cell(s, what):
    """A cell of a statistic's row (s a records.KernelStats)."""
    if s.removed:
        return REMOVED_CSV if what in ("figure", "median", "min", "max") else ""
    return number(getattr(s, what))


def one(results):
    """The bytes of one result's CSV (records.Result): HEADER, then its
    lines (result_rows)."""
    return encoded([HEADER] + list(result_rows(results)))


def several(numbered):
    """The bytes of the CSV of several results (tools/report --csv):
    [(their number in the store, records.Result)], each line of
    result_rows after the invocation's number, date, host and processor."""
    rows = [INVOCATION + HEADER]
    for n, results in numbered:
        inv = results.invocation
        first = [n, inv.date or "", inv.host or "", inv.cpu or ""]
        rows += [first + line for line in result_rows(results)]
    return encoded(rows)


def encoded(rows):
    """The bytes of the CSV of rows, each cell written by cell."""
    text = io.StringIO(newline="")
    csv.writer(text).writerows([cell(c) for c in row] for row in rows)
    return text.getvalue().encode("utf-8", "surrogateescape")


# What a spreadsheet takes for the start of a formula, and runs, in a cell
# it opens: such a text is written after a quote, ', which it shows as
# text (and takes off).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
# A number, which is written as it is (-0.5 stays a number).
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\Z")


def cell(value):
    """The text of one cell of every CSV the tools write: a number as it
    is; a text that begins, after any quotes, with a formula's start
    (FORMULA_STARTS) after one quote more, so that no spreadsheet runs it
    and read_rows gives back the very text."""
    text = value if isinstance(value, str) else str(value)
    if text.lstrip("'").startswith(FORMULA_STARTS) and not NUMBER.match(text):
        return "'" + text
    return text


def uncell(text):
    """A cell's text as it was before cell quoted it."""
    if text.startswith("'") and text.lstrip("'").startswith(FORMULA_STARTS):
        return text[1:]
    return text


def read_rows(data):
    """The rows of a CSV the tools wrote (bytes or text), each cell's quote
    taken off again (uncell): the one reader of the tools' CSV."""
    if isinstance(data, bytes):
        data = data.decode("utf-8", "surrogateescape")
    return [[uncell(c) for c in row] for row in csv.reader(io.StringIO(data, newline=""))]


def number(value):
    return "" if value is None else repr(value)
