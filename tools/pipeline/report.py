"""tools/report: saved results of tools/compare side by side, as text and as
a web page.

    tools/report [--html FILE] [--baseline BUILD] RESULT.json...

Each RESULT is a result tools/compare saved (out/compare/results/*.json,
or the file of --json), from this machine or another.  The rows are laid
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
another format or shape, of other kernels, or without the baseline build)
is one line on standard error; the others are still reported.  So is a
run whose figure no run can give (negative, not finite): it is left out,
the rest of its result reported.  Every figure shown is taken from the
runs, never from the summary saved beside them.

Exit status: 0 every result was reported; 1 a result (or a run of one)
was refused or the page could not be written (the rest is still
reported); 2 bad usage; 70 a fault of the tool itself.

The manual's page: docs/reports.md.
"""

import argparse
import sys

import render
import render_several
import save
import terminal

TOOL = "tools/report"


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse_args(argv):
    p = Parser(prog=TOOL, description=__doc__.split("\n\n")[0], allow_abbrev=False,
               formatter_class=argparse.RawDescriptionHelpFormatter,
               epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("results", nargs="+", metavar="RESULT.json")
    p.add_argument("--html", metavar="FILE", help="also write the report as one self-contained web page")
    p.add_argument("--baseline", metavar="BUILD", help="show each build's figures over those of BUILD")
    args = p.parse_args(argv)
    if args.html:
        problem = (save.output_problem("--html", args.html, "html")
                   or save.clashes([("--html", args.html)], [(None, path) for path in args.results]))
        if problem:
            raise UsageError(problem)
    return args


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
    return PACKAGES + (PAGE_PACKAGES if args.html else []), []


def progress(message):
    """One line on standard error; a standard error that is gone is no
    reason to stop."""
    try:
        print(terminal.printable("%s: %s" % (TOOL, message)), file=sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        pass


def load(path, baseline=None):
    """A saved result that this tool can lay beside others (save.load);
    raises save.ReportError with one line that says why not."""
    results = save.load(path)
    if baseline and render.find_build(results, baseline) is None:
        raise save.ReportError("%s: no build %s to compare with (its builds: %s)"
                               % (path, baseline, ", ".join(b["name"] for b in results["builds"]) or "none"))
    return results


def load_all(paths, baseline=None):
    """(entries, refusals): entries (path, word, results) of the results
    that could be used, oldest first, the word being the date; refusals one
    line each for the others."""
    entries, refusals = [], []
    for path in paths:
        try:
            results = load(path, baseline)
        except save.ReportError as e:
            refusals.append(str(e))
            continue
        refusals += results["refused"]
        entries.append((path, render_several.short_date(results), results))
    entries.sort(key=lambda entry: render_several.moment(entry[2]))
    return entries, refusals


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
    entries, refusals = load_all(args.results, args.baseline)
    for line in refusals:
        progress(line)
    if not entries:
        progress("no result to report")
        return 1
    status = 1 if refusals else 0
    try:
        sys.stdout.write(terminal.report(render_several.several_report(entries, args.baseline)))
        sys.stdout.flush()
    except (OSError, ValueError) as e:
        progress("the report could not be written to standard output: %s" % (getattr(e, "strerror", None) or e))
        status = 1
    if args.html:
        import report_html
        try:
            report_html.write_page(entries, args.html, args.baseline)
            progress("wrote %s" % args.html)
        except (OSError, report_html.PageError) as e:
            progress("could not write %s: %s" % (args.html, getattr(e, "strerror", None) or e))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
