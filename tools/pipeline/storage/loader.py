"""Reading saved results back: a file of one result or of several, or a
store's invocation, checked (storage/shape.py) before any view reads it,
each build's statistics taken again from its runs, returned as records
(records.Result); a result of an older format is upgraded to this
one first (upgrade).  Whatever is read from a shared folder is untrusted:
a part that is amiss refuses the result in one line (ReportError); a
run whose figure no run can give is left out, with one line.

The manual's page: docs/reports.md ("Results that travel")."""

import datetime
import json
import math

from common import checks
from common import records
from common import zandrel_output
from storage import judging
from storage import shape


class ReportError(Exception):
    """A saved result that cannot be read."""


def load(path):
    """A saved result, checked for the shape the reports rely on: every key
    they read there and of its type, the kernels of this program.  A run
    whose figure is not a finite positive number (0 only where the work
    was removed) is left out, with one line in the result's "refused";
    each build's statistics are taken again from its runs, so that every
    figure shown comes from them, whatever the file says besides.  The
    result comes as its records (records.Result), which the views read.
    A file of several results (tools/report --json) is refused here:
    load_all reads it."""
    results = read_json(path)
    if isinstance(results, list):
        raise ReportError("%s: a file of %d results (tools/report --json of several invocations), not one"
                          % (path, len(results)))
    return checked(results, path)


def load_all(path):
    """The results of a file of one saved result or of a list of them
    (tools/report --json): ([(where, records.Result)], refusals), where
    naming the result ("PATH" or "PATH, result N"), refusals one line for
    each result that cannot be used; ReportError where the file cannot."""
    results = read_json(path)
    if not isinstance(results, list):
        return [(path, checked(results, path))], []
    if not results:
        raise ReportError("%s: an empty list, not a result saved by tools/compare" % path)
    got, refusals = [], []
    for n, one in enumerate(results, 1):
        where = "%s, result %d" % (path, n)
        try:
            got.append((where, checked(one, where)))
        except ReportError as e:
            refusals.append(str(e))
    return got, refusals


def read_json(path):
    """The JSON value of a file of saved results; ReportError with one line
    where it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        if not text.strip():
            raise ReportError("%s: an empty file, not a saved result" % path)
        results = json.loads(text)
    except OSError as e:
        raise ReportError("%s: cannot be read: %s" % (path, e.strerror or e))
    except ValueError as e:
        raise ReportError("%s: cannot be read as JSON: %s" % (path, e))
    except RecursionError:
        raise ReportError("%s: cannot be read as JSON: nested too deep" % path)
    # A text is what a file or a program gave, bytes that are not UTF-8
    # included (\udc80 to \udcff, as tools/compare writes them); a lone
    # surrogate of any other kind is none, and no store or page could take it.
    try:
        json.dumps(results, ensure_ascii=False).encode("utf-8", "surrogateescape")
    except UnicodeEncodeError as e:
        raise ReportError("%s: a text in it is no text (a lone surrogate, \\u%04x); not read"
                          % (path, ord(e.object[e.start])))
    return results


def checked(results, path, typed_runs=False):
    """A result read from path (a file, or a store's invocation) checked as
    load checks it, its statistics taken again from its runs.  typed_runs:
    its runs are of their shape already (the store unpacks them so), all
    but the figures, which are checked here as ever.  The checks are of
    the dictionary; what passes them is made records.Result, once, and
    its runs and statistics are taken on the records."""
    if not isinstance(results, dict) or not str(results.get("format", "")).startswith("zandrel-compare"):
        raise ReportError("%s: not a result saved by tools/compare" % path)
    results = upgrade(results)
    if results["format"] != shape.FORMAT:
        raise ReportError("%s: a result of format %r; this tool reads %r" % (path, results["format"], shape.FORMAT))
    fault = shape.shape_fault(results, not typed_runs)
    if fault:
        raise ReportError("%s: a result of format %r, but not of its shape: %s" % (path, shape.FORMAT, fault))
    fault = date_fault(results)
    if fault:
        raise ReportError("%s: %s" % (path, fault))
    if results["kernels"] != list(zandrel_output.KERNELS):
        raise ReportError("%s: a result of the kernels %s, not those of this program (%s)"
                          % (path, " ".join(map(str, results["kernels"] or ["none"])), " ".join(zandrel_output.KERNELS)))
    for b in results["builds"]:
        # Taken again from the runs below, whatever the file says.
        b["kernels"] = None
    result = records.Result.from_saved(results)
    inv = result.invocation
    inv.refused = []
    for b in result.builds:
        kept = []
        for r in b.runs:
            bad = impossible_figure(r)
            if bad:
                inv.refused.append("%s: build %s, run %d: the %s figure %r is not a finite positive "
                                   "number; the run is left out" % (path, b.name, r.index, *bad))
            else:
                kept.append(r)
        b.runs = kept
    # As the summary takes them, with the host terms the result was made
    # with, as every view shows it (none saved: the constants, as for a
    # result made without a history).
    judging.judge_builds(result, inv.stat, terms=inv.host_terms or {})
    return result


def from_format_1(results):
    """A result of format 1 in format 2's words: an invocation stopped by
    Ctrl-C said only that it was interrupted (true), where format 2 names
    the signal (SIGINT); a run listed its wrong kernels only where it had
    one, where format 2 lists none as []."""
    settings = results.get("settings")
    if isinstance(settings, dict) and settings.get("interrupted") is True:
        settings["interrupted"] = "SIGINT"
    for b in results.get("builds") if isinstance(results.get("builds"), list) else ():
        for r in b.get("runs") if isinstance(b, dict) and isinstance(b.get("runs"), list) else ():
            if isinstance(r, dict) and "wrong" not in r:
                r["wrong"] = []
    return results


# Each older format's step to the next: {format: (the next, its step)}.
UPGRADES = {"zandrel-compare 1": ("zandrel-compare 2", from_format_1)}


def upgrade(results):
    """A saved result (its dictionary, as read) of an older format taken
    to this tool's (shape.FORMAT), a step of UPGRADES at a time, before it
    is checked; one of this format, or of a format no step knows, as it
    is.  Its keys keep their order."""
    while results.get("format") in UPGRADES:
        newer, step = UPGRADES[results["format"]]
        results = step(results)
        results["format"] = newer
    return results


# The years a result can have been taken in.
YEARS = (1970, 3000)


def date_fault(results):
    """Why a result's date cannot be its date (not an ISO date and time,
    a year outside YEARS), or None; a date without a UTC offset is read
    as this machine's local time and given its offset."""
    try:
        taken = datetime.datetime.fromisoformat(results["date"])
    except ValueError:
        return "its date %s is not a date and time (ISO 8601)" % checks.shown(results["date"])
    if not YEARS[0] <= taken.year < YEARS[1]:
        return "its date %s is not one a result can have been taken on" % checks.shown(results["date"])
    if taken.tzinfo is None:
        results["date"] = taken.astimezone().isoformat(timespec="seconds")
    return None


def impossible_figure(run):
    """(kernel, figure) of the first figure of a run (records.Run) that no
    run can give: not a number, not finite, negative, or 0 where the work
    was not removed; None when all can be."""
    removed = run.removed or {}
    for k in zandrel_output.KERNELS:
        v = run.figures.get(k)
        if v is None:
            continue
        if not math.isfinite(v) or v < 0 or (v == 0 and not removed.get(k)):
            return k, v
    return None
