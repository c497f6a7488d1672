"""The pieces every tool's command line shares: the error a bad command
line raises (UsageError, exit status 2), the parser that raises it in
place of printing and exiting, the bounded number an option takes, and
the one-line progress writer (through common/progress.py).  A --store
URL is checked by storage/store_url.py, whose scrubbed each tool hands
its progress writer.

The manual's page on the tools' exit statuses and messages:
docs/comparing.md ("Exit status")."""

import argparse
import math

from common import progress as progress_line
from common import terminal


class UsageError(Exception):
    """Bad input found before anything was built or run."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose mistakes raise UsageError: the tool prints
    them as one line and exits 2."""

    def error(self, message):
        raise UsageError(message)


def tool_parser(tool, text):
    """The parser of a tool's command line, with the tool's help text: its
    first paragraph the description, the rest the epilog, as written.  No
    option may be abbreviated (a tool installs what an option needs by its
    whole name)."""
    description, epilog = text.split("\n\n", 1)
    return Parser(prog=tool, description=description, epilog=epilog, allow_abbrev=False,
                  formatter_class=argparse.RawDescriptionHelpFormatter)


def bounded(kind, low, high, inclusive=False):
    """An argument type: a finite number of the kind above low (or at least
    low) and at most high."""
    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a number: %r" % text)
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError("not a finite number: %r" % text)
        if not (value >= low if inclusive else value > low):
            raise argparse.ArgumentTypeError("must be %s %g: %r"
                                             % ("at least" if inclusive else "above", low, text))
        if value > high:
            raise argparse.ArgumentTypeError("must be at most %g: %r" % (high, text))
        return value
    return convert


def progress_writer(tool, scrubbed):
    """A function that writes one line "TOOL: message" on standard error
    (above the live line on a terminal), passed through scrubbed (which
    takes the passwords out) and made printable."""
    def progress(message):
        progress_line.message(terminal.printable(scrubbed("%s: %s" % (tool, message))))
    return progress
