"""What one invocation of a tool needs before it runs, for tools/lib.sh's
run_tool (as plan.py TOOL.py [ARGUMENT...], TOOL.py one of compare.py,
report.py, explain.py, bisector.py): its arguments checked as the tool itself checks
them, and the Debian packages it needs (the tool's needed_packages).

A usage error is printed as the tool prints it (status 2, or the tool's
usage_status of its arguments where it has one) and --help
prints the help (status 0): then nothing is written to file descriptor 3
and run_tool stops there, with nothing installed.  Otherwise the line "run
NEEDED... -- WANTED..." goes to file descriptor 3 and the status is 0.
Nothing is installed, built or run here; numpy and scipy, which a fresh
machine may lack, are stood in for by a module that fails on first use.

How run_tool uses it: docs/development.md ("The tools")."""

import importlib
import os
import sys
import types

TOOLS = os.path.dirname(os.path.abspath(__file__))
# Imported by the tools' modules when they are loaded (the others only
# where they are used).
LOADED_MODULES = ("numpy", "scipy.stats")
PLANNED = {"compare.py", "report.py", "explain.py", "bisector.py"}


class Missing(types.ModuleType):
    """A module that is not installed yet: any use of it fails."""

    def __getattr__(self, name):
        inner = sys.modules.get("%s.%s" % (self.__name__, name))
        if inner is not None:
            return inner
        raise ImportError("%s is not installed yet" % self.__name__)


def stand_in(names):
    """Puts a Missing module in place of each of names that cannot be
    imported (and of the packages it is in)."""
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            parts = name.split(".")
            for n in range(1, len(parts) + 1):
                sys.modules.setdefault(".".join(parts[:n]), Missing(".".join(parts[:n])))


def main(argv):
    if not argv or argv[0] not in PLANNED:
        print("usage: plan.py {%s} [ARGUMENT...]" % ",".join(sorted(PLANNED)), file=sys.stderr)
        return 2
    stand_in(LOADED_MODULES)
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
