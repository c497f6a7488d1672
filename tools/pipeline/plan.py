"""What one invocation of a tool needs before it runs, for tools/lib.sh's
run_tool (as plan.py TOOL.py [ARGUMENT...], TOOL.py one of compare.py,
report.py, explain.py, bisector.py): its arguments checked as the tool itself checks
them, and the Debian packages it needs (the tool's needed_packages).

A usage error is printed as the tool prints it (status 2, or the tool's
usage_status of its arguments where it has one) and --help
prints the help (status 0): then nothing is written to file descriptor 3
and run_tool stops there, with nothing installed.  Otherwise the line "run
NEEDED... -- WANTED..." goes to file descriptor 3 and the status is 0.
Nothing is installed, built or run here, and nothing heavy is imported:
the statistics' numpy and scipy, which a fresh machine may lack, are
imported at their first use (common/lazy.py), which checking a command
line never makes.

How run_tool uses it: docs/development.md ("The tools")."""

import importlib
import os
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))
PLANNED = {"compare.py", "report.py", "explain.py", "bisector.py"}


def main(argv):
    if not argv or argv[0] not in PLANNED:
        print("usage: plan.py {%s} [ARGUMENT...]" % ",".join(sorted(PLANNED)), file=sys.stderr)
        return 2
    sys.path.insert(0, TOOLS)
    tool = importlib.import_module(argv[0][:-len(".py")])
    try:
        needed, wanted = tool.needed_packages(argv[1:])
    except tool.UsageError as e:
        tool.progress("%s (see %s --help)" % (e, tool.TOOL))
        return tool.usage_status(argv[1:]) if hasattr(tool, "usage_status") else 2
    os.write(3, ("run %s -- %s\n" % (" ".join(needed), " ".join(wanted))).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
