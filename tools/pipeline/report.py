"""tools/report: saved results of tools/compare side by side, as text and as
a web page, from the store or from files.

This module is the command: its command line (parse_args, and HELP, the
help it prints), the results chosen (from the store or the files, through
the loader), and each way of showing them: the text, --html, --list,
--build and a version series' history, --json and --csv, and the store's
own changes (--import, --leave-out, --take-back).

What it does: docs/reports.md."""

# The command's help: its first paragraph the description, the rest the epilog.
HELP = """tools/report: saved results of tools/compare side by side, as text and as
a web page, from the store or from files.

    tools/report [--html FILE] [--baseline BUILD] [--host NAME] [--since DATE] [--last N]
    tools/report --build BUILD [--baseline BUILD] [--host NAME] [--since DATE] [--last N]
    tools/report --list [--invocation ID] [--host NAME] [--since DATE] [--last N]
    tools/report --json FILE | --csv FILE [--invocation ID] [--host NAME] [--since DATE] [--last N]
    tools/report --import RESULT.json...
    tools/report --leave-out ID --why TEXT | --take-back ID
    tools/report [--html FILE] [--baseline BUILD] RESULT.json...

The store is the one tools/compare saves every invocation in: --store URL
(sqlite:///PATH, sqlite:////PATH or postgresql://...), else
$ZANDREL_STORE, else OUT/results.sqlite, OUT being --out DIR as
tools/compare takes it (default out/compare).  Without RESULT, the results reported are the
store's: all of them, or those of the machines --host names (repeatable),
taken since --since (a date, 2026-12-01, or a date and time), the newest N
of each machine (--last N), the invocations numbered --invocation ID
(repeatable).  --list lists them, one line each: its number (ID), date,
machine, builds and runs.  --json FILE writes them as saved results (one
as tools/compare --json writes it, several as a list), which --import
brings into another store as the same invocations; --csv FILE writes
their runs and statistics, a line each, after the invocation's number,
date and machine.  --build BUILD shows that build's
history on each machine instead: its figures (and with --baseline its
ratios to that build, from the runs of the same rounds) over the
invocations, and the changes found in them,
each with the date of the first invocation after it, its size and its
interval; the invocations where its compiler's version line or
executable changed are marked, and a change that coincides with one says
so; --build SERIES, the command of a version series (tools/compare
--versions 'clang++ -O2'), lays that series out by version instead: each
version's figures in each invocation that took it, and the newest steps.
--import brings saved JSON results into the store (a result
already there is not added again).  --leave-out ID --why TEXT leaves an
invocation out of the history (the host terms and the changes over time)
and says so where it is reported; --take-back ID takes it back.

Each RESULT is a JSON result tools/compare wrote (--json), from this
machine or another (or a list of them, as --json writes several).
Builds of one definition (what was named: a profile by its name and
settings, a compiler command by its executable and options, whatever
their labels) are one build across results and machines.  The rows are laid
out in the program's own table, grouped by machine, oldest result first:
a build that ran in several results of one machine has a row for each,
its date after it, then the ratio of the last figures to the first, so
that the figures read over time.  With --baseline, each build's figures
over those of BUILD (a build's name or label) in the same result follow.

--html FILE writes the same as one page that needs nothing else to be
viewed (styles and charts inside it): the table with each figure's
interval or spread, the chart, the ratios, the instruction counts, the
notes, the machines and compilers, and the machine code of each kernel's
timed loop in every build side by side.

A result that cannot be used (a file missing, empty or not JSON, of
another format or shape, of other kernels; a row of the store that cannot
be read) is one line on standard error; the others are still reported.  A
result without the baseline build keeps its other rows, with a note.  So is a
run whose figure no run can give (negative, not finite): it is left out,
the rest of its result reported.  Every figure shown is taken from the
runs, never from the summary saved beside them.

The store is opened only to read, but by --import, --leave-out and
--take-back: a read-only copy or mount of it can be reported.  No output
file may be the store or one of its files; a store's password is never
printed.

Exit status: 0 every result was reported; 1 a result (or a run of one, a
figure of a build's history, a file to import) was refused or the page
could not be written (the rest is still reported); 2 bad usage; 70 a
fault of the tool itself.

The manual's page: docs/reports.md.
"""

import argparse
import difflib
import os
import sys

from common import cli
from common import dates
from common.cli import UsageError
from figures import changes
from figures import stats
from reports import render
from reports import render_several
from storage import export
from storage import export_csv
from storage import files
from storage import judging
from storage import loader
from storage import store
from storage import store_url
from common import terminal

TOOL = "tools/report"
progress = cli.progress_writer(TOOL, store_url.scrubbed)


def parse_args(argv):
    store_url.hide_command_line(argv)
    p = cli.tool_parser(TOOL, HELP)
    p.add_argument("results", nargs="*", metavar="RESULT.json")
    p.add_argument("--html", metavar="FILE", help="also write the report as one self-contained web page")
    p.add_argument("--baseline", metavar="BUILD", help="show each build's figures over those of BUILD")
    p.add_argument("--out", metavar="DIR", default=default_folder(),
                   help="the folder tools/compare --out wrote into, whose store is read "
                   "(default out/compare)")
    p.add_argument("--store", metavar="URL", help="the store: sqlite:///PATH or postgresql://... "
                   "(default $%s, else OUT/%s)" % (store.ENVIRONMENT, store.FILE_NAME))
    p.add_argument("--list", action="store_true", help="list the results in the store, one line each")
    p.add_argument("--host", action="append", default=[], metavar="NAME",
                   help="only the results of this machine (repeatable)")
    p.add_argument("--since", type=since_date, metavar="DATE", help="only the results taken since DATE")
    p.add_argument("--last", type=positive, metavar="N", help="only the newest N results of each machine")
    p.add_argument("--invocation", type=positive, action="append", default=[], metavar="ID",
                   help="only invocation ID of the store (repeatable)")
    p.add_argument("--build", metavar="BUILD", help="the history of this build and the changes found in it")
    p.add_argument("--json", metavar="FILE", help="write the results chosen from the store as JSON, "
                   "which --import takes")
    p.add_argument("--csv", metavar="FILE", help="write the results chosen from the store as CSV")
    p.add_argument("--import", dest="imported", action="store_true",
                   help="bring the RESULT files into the store")
    p.add_argument("--leave-out", type=positive, metavar="ID",
                   help="leave invocation ID out of the history (with --why)")
    p.add_argument("--why", metavar="TEXT", help="why --leave-out leaves it out")
    p.add_argument("--take-back", type=positive, metavar="ID", help="take invocation ID back into the history")
    args = p.parse_args(argv)
    args.store = store.url_of(args.store)
    try:
        files.keep_store(store.files_of(args.store, args.out))
    except store_url.BadURL as e:
        raise UsageError(str(e))
    actions = [name for name, on in (("--list", args.list), ("--import", args.imported),
                                     ("--leave-out", args.leave_out), ("--take-back", args.take_back),
                                     ("--build", args.build and not args.list),
                                     ("--json or --csv", args.json or args.csv)) if on]
    if len(actions) > 1:
        raise UsageError("%s: give one of them" % " and ".join(actions))
    if args.leave_out and not (args.why or "").strip():
        raise UsageError("--leave-out %d: say why with --why TEXT" % args.leave_out)
    if args.why and not args.leave_out:
        raise UsageError("--why goes with --leave-out")
    selecting = args.host or args.since or args.last or args.invocation
    if args.imported and not args.results:
        raise UsageError("--import takes the RESULT files to bring into the store")
    if args.results and not args.imported and (selecting or actions):
        raise UsageError("RESULT files are reported as they are; --host, --since, --last, --invocation, "
                         "--list, --build, --json and --csv choose from the store")
    if (args.leave_out or args.take_back) and (selecting or args.html or args.baseline):
        raise UsageError("--leave-out and --take-back change one invocation and report nothing")
    for path in args.results:
        kind = not_a_result(path)
        if kind:
            raise UsageError("%s: %s" % (path, kind))
    if (args.imported or args.list or args.json or args.csv) and (args.html or args.baseline):
        raise UsageError("%s reports nothing: no --html or --baseline" % actions[0])
    outputs = [(name, path) for name, path in (("--html", args.html), ("--json", args.json), ("--csv", args.csv))
               if path]
    for name, path in outputs:
        problem = files.output_problem(name, path, name[2:])
        if problem:
            raise UsageError(problem)
    if outputs:
        problem = files.clashes(outputs, [(None, path) for path in args.results])
        if problem:
            raise UsageError(problem)
    return args


# What a file that is not a result is, by its first bytes: (test, what it
# is and what to do instead).
NOT_RESULTS = (
    (lambda head: head.startswith(b"SQLite format 3\0"),
     "the store itself (SQLite), not a result: use --store sqlite://%(path)s"),
    (lambda head: head.lstrip(b"\xef\xbb\xbf").startswith(tuple(
        (",".join(columns) + ",").encode() for columns in (export_csv.HEADER[:5],
                                                           export_csv.INVOCATION + export_csv.HEADER[:1]))),
     "a CSV export of results (tools/compare --csv, tools/report --csv), not a result: RESULT is a JSON "
     "result (tools/compare --json FILE, tools/report --json FILE)"),
    (lambda head: head.lstrip()[:15].lower() in (b"<!doctype html>",) or head.lstrip()[:5].lower() == b"<html",
     "a web page (--html), not a result: RESULT is a JSON result (tools/compare --json FILE)"),
    (lambda head: head.startswith(b"\x89PNG") or head.lstrip()[:5] in (b"<?xml", b"<svg "),
     "a chart (--chart), not a result: RESULT is a JSON result (tools/compare --json FILE)"),
    (lambda head: head.startswith(b"\x1f\x8b"),
     "a gzip file (a run's raw output?), not a result: RESULT is a JSON result (tools/compare --json FILE)"),
)


def not_a_result(path):
    """What the file at path is when it is plainly not a saved result (the
    store, a CSV export, a page, a chart), or None (a file that cannot be
    read, or may be one, is left to load())."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
    except OSError:
        return None
    for test, what in NOT_RESULTS:
        if test(head):
            return what % {"path": os.path.abspath(path)}
    return None


# numpy and scipy for the statistics; with --html matplotlib for the charts,
# objdump (binutils) and ndisasm (nasm) for the machine code of a result
# that holds none.
PACKAGES = ["python3-numpy", "python3-scipy"]
PAGE_PACKAGES = ["python3-matplotlib", "binutils", "nasm"]


def needed_packages(argv):
    """The Debian packages an invocation needs, its arguments checked first
    (UsageError), for tools/pipeline/plan.py: (those it needs, none it can do
    without)."""
    args = parse_args(argv)
    return (PACKAGES + (PAGE_PACKAGES if args.html else [])
            + (["python3-psycopg"] if store_url.is_postgresql(args.store) else [])), []


def since_date(text):
    """--since: a date (2026-12-01) or a date and time, in local time where
    it says no zone."""
    taken = dates.parsed(text.strip())
    if taken is None:
        raise argparse.ArgumentTypeError("%r is not a date (as 2026-12-01 or 2026-12-01T08:00)" % text)
    return taken


# The largest number of an invocation: a store's key is a signed 64-bit integer.
LARGEST = 2 ** 63 - 1


def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= LARGEST:
        raise argparse.ArgumentTypeError("%r is not a whole number from 1 to %d" % (text, LARGEST))
    return value


def default_folder():
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "out", "compare")


def load_all(paths, baseline=None, db=None):
    """(entries, refusals): entries (source, word, results) of the results
    that could be used, oldest first, the word being the date; refusals one
    line each for the others.  With db (a store), paths are the numbers
    of its invocations."""
    entries, refusals = [], []
    for path in paths:
        try:
            if db is None:
                got, refused = loader.load_all(path)
                refusals += refused
            else:
                got = [("invocation %d" % path, db.result(path))]
        except (loader.ReportError, store.StoreError) as e:
            refusals.append(str(e))
            continue
        for source, results in got:
            inv = results.invocation
            refusals += inv.refused
            # A machine's name as shown: escaped, a line end in it included (the
            # rest of the report escapes what it prints, keeping its own lines).
            inv.host, inv.cpu = (None if v is None else terminal.printable(v) for v in (inv.host, inv.cpu))
            if inv.left_out:
                inv.notes = inv.notes + ["Left out of the history (the host terms and the changes over time) on "
                                         "%s: %s" % (terminal.printable(inv.left_out.get("date")),
                                                     terminal.printable(inv.left_out.get("why")))]
            entries.append((source, render_several.short_date(results), results))
    entries.sort(key=lambda entry: render_several.moment(entry[2]))
    return render_several.matched(entries), refusals


def main(argv):
    try:
        return report(argv)
    except Exception as e:  # a fault of the tool itself: one line, no traceback
        progress("internal error: %s: %s" % (type(e).__name__, e))
        return 70


def report(argv):
    try:
        args = parse_args(argv)
    except UsageError as e:
        progress("%s (see %s --help)" % (e, TOOL))
        return 2
    stats.load()
    if args.results and not args.imported:
        entries, refusals = load_all(args.results, args.baseline)
        return show(args, entries, refusals)
    try:
        db = store.open_store(args.store, args.out if not args.store else "",
                                 create=bool(args.imported),
                                 read_only=not (args.imported or args.leave_out or args.take_back))
    except store.StoreError as e:
        progress(str(e))
        return 1
    try:
        status = from_store(args, db)
    except store.StoreError as e:
        progress(str(e))
        status = 1
    finally:
        db.close()
    # What was passed over while reading, a line each.
    for line in db.refused:
        progress(line)
    return 1 if db.refused else status


def from_store(args, db):
    if args.imported:
        return import_files(args.results, db)
    if args.leave_out or args.take_back:
        number = args.leave_out or args.take_back
        done = db.leave_out(number, args.why.strip()) if args.leave_out else db.take_back(number)
        if not done:
            progress("invocation %d: not in %s" % (number, db.name))
            return 1
        progress("invocation %d %s" % (number, "left out of the history: " + args.why.strip() if args.leave_out
                                       else "taken back into the history"))
        return 0
    chosen = db.listing(args.host, args.since, args.last, args.build)
    numbers = []
    if args.build and not (args.json or args.csv):
        # The name of a version series (tools/compare --versions): the
        # invocations that took it, its versions in version order.
        everything = db.listing(args.host, args.since, args.last)
        numbers = db.series_invocations(args.build, [s.number for s in everything if not args.invocation
                                                        or s.number in args.invocation])
        if numbers and args.list:
            chosen = [s for s in everything if s.number in numbers]
        elif numbers:
            return show_series(args, db, numbers)
    # Neither a build nor a series there: the closest names.
    for option, name in (("--build", not numbers and args.build), ("--baseline", args.build and args.baseline)):
        if name and not db.definition_of(name):
            progress("%s %s: no such build in %s%s" % (option, name, db.name, closest_builds(
                name, db, db.listing(args.host, args.since, args.last))))
            return 1
    status = 0
    if args.invocation:
        missing = sorted(set(args.invocation) - {s.number for s in chosen})
        for number in missing:
            progress("invocation %d: not in %s%s" % (number, db.name, " among these choices"
                                                     if args.host or args.since or args.last or args.build else ""))
        status = 1 if missing else 0
        chosen = [s for s in chosen if s.number in set(args.invocation)]
    if args.list:
        return list_results(chosen, db) or status
    if not chosen:
        progress("no result in %s%s" % (db.name, " of these choices" if args.host or args.since or args.last
                                        or args.build or args.invocation else ""))
        return 1
    if args.json or args.csv:
        return export_results(args, db, chosen) or status
    if args.build:
        return show_history(args, db, chosen)
    entries, refusals = load_all([s.number for s in chosen], args.baseline, db)
    return show(args, entries, refusals)


def import_files(paths, db):
    """Brings saved JSON results into the store, each checked as a report
    reads it (loader.load); one line each."""
    from storage import history
    status = 0
    for path in paths:
        try:
            got, refusals = loader.load_all(path)
        except loader.ReportError as e:
            progress(str(e))
            status = 1
            continue
        for line in refusals:
            progress(line)
            status = 1
        for source, results in got:
            for line in results.invocation.refused:
                progress(line)
            results.invocation.refused = None
            try:
                number, added = db.add(results, history.digest(results), source=os.path.abspath(path))
            except Exception as e:  # whatever it is, it costs this result alone
                progress("%s: not imported: %s" % (source, e if isinstance(e, store.StoreError)
                                                    else "%s: %s" % (type(e).__name__, e)))
                status = 1
                continue
            progress("%s: %s invocation %d" % (source, "imported as" if added else "already in the store as",
                                               number))
    return status


def export_results(args, db, chosen):
    """--json and --csv: the invocations chosen as saved results, each
    checked as a report reads it (loader.checked: its statistics taken again
    from its runs), with the uid of the invocation, so that --import of the
    JSON into another store gives back the same invocations."""
    numbered, status = [], 0
    for s in chosen:
        try:
            results = db.result(s.number)
        except (loader.ReportError, store.StoreError) as e:
            progress(str(e))
            status = 1
            continue
        for line in results.invocation.refused:
            progress(line)
        results.invocation.refused = None
        results.invocation.extra["uid"] = db.uid(s.number)
        numbered.append((s.number, results))
    if not numbered:
        progress("no result to export")
        return 1
    for option, path in (("--json", args.json), ("--csv", args.csv)):
        if not path:
            continue
        try:
            export.write_all(option, numbered, path)
            progress("wrote %s: %s" % (path, render.counted(len(numbered), "invocation")))
        except OSError as e:
            progress("could not write %s %s: %s" % (option, path, e.strerror or e))
            status = 1
    return status


def list_results(chosen, db):
    names = db.build_names([s.number for s in chosen])
    lines = []
    for s in chosen:
        builds = names.get(s.number) or []
        # Each text as the store holds it, escaped: one result a line.
        shown = terminal.printable
        lines.append("%6d  %s  %s (%s)  %s  %s%s" % (
            s.number, shown(dates.caption(s.date)), shown(s.host or "unknown host"),
            shown(s.cpu or "unknown processor"),
            render.counted(len(builds), "build") + ": " + ", ".join(map(shown, builds)),
            render.counted(s.runs or 0, "run"), "  [left out: %s]" % shown(s.left_out) if s.left_out else ""))
    return write_out("\n".join(lines) + "\n" if lines else "")


def write_out(text):
    """Writes a text that holds what the store holds (machines, builds,
    reasons: untrusted) to standard output, escaped on its way."""
    try:
        sys.stdout.write(terminal.report(text))
        sys.stdout.flush()
        return 0
    except (OSError, ValueError) as e:
        progress("the report could not be written to standard output: %s" % (getattr(e, "strerror", None) or e))
        return 1


def show_history(args, db, chosen):
    """--build: the build's figures and ratios over the invocations chosen,
    on each machine, and the changes found in them; with --html the same
    drawn on a page."""
    definitions = db.definition_of(args.build)
    if not definitions:
        progress("no build %s in %s" % (args.build, db.name))
        return 1
    bases = db.definition_of(args.baseline) if args.baseline else []
    histories = render_several.history_of(db, definitions, {s.number for s in chosen},
                                          bases[0] if bases else None,
                                          lambda number, definition: ratios_from_runs(db, number, definition,
                                                                                      bases[0]))
    for h in histories:
        h.host, h.cpu = (None if v is None else terminal.printable(v) for v in (h.host, h.cpu))
    text = render_several.history_report(histories, args.build, args.baseline, changes.steps)
    status = write_out(text)
    if args.html:
        from reports import report_html
        from reports import report_html_history

        def report_of(number, path):
            """Invocation number's own report, at path, for the history's
            page to link to."""
            entries, refusals = load_all([number], args.baseline, db)
            for line in refusals:
                progress(line)
            if not entries:
                return False
            try:
                report_html.write_page(entries, path, args.baseline)
            except OSError as e:
                progress("could not write %s: %s" % (path, e.strerror or e))
                return False
            return True
        try:
            report_html_history.write_page(histories, args.build, args.baseline, text, args.html, report_of)
            progress("wrote %s and the invocations' reports in %s" % (
                args.html, report_html_history.links_folder(args.html)))
        except (OSError, report_html.PageError) as e:
            progress("could not write %s: %s" % (args.html, getattr(e, "strerror", None) or e))
            status = 1
    return status


def closest_builds(name, db, chosen):
    """"; the closest there: a, b" for a build name not in the store, from
    the names of the builds of the invocations chosen."""
    return closest_names(name, {n for ns in db.build_names([s.number for s in chosen]).values() for n in ns})


def closest_names(name, names):
    """"; the closest there: a, b" of the names (difflib's closest matches
    to name; all of them where none is close and they are few; else "")."""
    names = sorted(names)
    close = difflib.get_close_matches(name, names, n=3, cutoff=0.6)
    if close:
        return "; the closest there: %s" % ", ".join(close)
    return "; the builds there: %s" % ", ".join(names) if names and len(names) <= 12 else ""


def show_series(args, db, numbers):
    """--build of a version series: each version's figures over the
    invocations that took the series, in version order, and the steps of
    the newest; with --html the page of those invocations."""
    from reports import render_series
    entries, refusals = load_all(numbers, None, db)
    for line in refusals:
        progress(line)
    lines = render_series.history_lines(entries, args.build)
    if lines is None:
        progress("no result of the series %s to report" % args.build)
        return 1
    status = max(write_out("\n".join(lines) + "\n"), 1 if refusals else 0)
    return max(status, write_the_page(args, entries))


def write_the_page(args, entries):
    """Writes the page of entries where --html asks for one: 1 where it
    cannot be written, else 0."""
    if not args.html:
        return 0
    from reports import report_html
    try:
        report_html.write_page(entries, args.html, args.baseline)
        progress("wrote %s" % args.html)
        return 0
    except (OSError, report_html.PageError) as e:
        progress("could not write %s: %s" % (args.html, getattr(e, "strerror", None) or e))
        return 1


def ratios_from_runs(db, number, definition, base_definition):
    """{kernel: (ratio, low, high)} of a build's figures over the
    baseline's in invocation number, from their runs of the same rounds
    (judging.judge_pair, with the invocation's host terms), where the
    invocation saved none; None where it has not both, or they cannot be
    read."""
    from storage import history
    try:
        results = db.result(number, [definition, base_definition])
    except (store.StoreError, loader.ReportError) as e:
        progress(str(e))
        return None
    by = {b.definition: b for b in results.builds}
    base, b = by.get(base_definition), by.get(definition)
    if base is None or b is None or not base.runs or not b.runs:
        return None
    out = {}
    for k in render.KERNELS:
        e = judging.judge_pair(base, b, k, True, results.invocation.stat,
                               history.term(results.invocation.host_terms, k, "ratio"))
        if e.ratio:
            out[k] = (e.ratio, e.low, e.high)
    return out


def show(args, entries, refusals):
    for line in refusals:
        progress(line)
    if not entries:
        # Each refusal said why in its line; with none, this is the line.
        if not refusals:
            progress("no result to report")
        return 1
    status = 1 if refusals else 0
    if args.baseline and not any(render.find_build(results, args.baseline) for _, _, results in entries):
        # Each result says so under its rows; the name may be a slip.
        progress("--baseline %s: in none of the results%s" % (args.baseline, closest_names(
            args.baseline, {b.name for _, _, results in entries for b in results.builds})))
    try:
        sys.stdout.write(terminal.report(render_several.several_report(entries, args.baseline)))
        sys.stdout.flush()
    except (OSError, ValueError) as e:
        progress("the report could not be written to standard output: %s" % (getattr(e, "strerror", None) or e))
        status = 1
    return max(status, write_the_page(args, entries))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
