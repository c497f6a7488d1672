"""The pieces every tool's command line shares: the error a bad command
line raises (UsageError, exit status 2), the parser that raises it in
place of printing and exiting, the bounded number an option takes, and
the one-line progress writer (through common/progress.py).  A --store
URL is checked by storage/store_url.py, whose scrubbed each tool hands
its progress writer.

The manual's page on the tools' exit statuses and messages:
docs/comparing.md ("Exit status")."""

import argparse
import difflib
import math
import re

from common import progress as progress_line
from common import terminal


class UsageError(Exception):
    """Bad input found before anything was built or run."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose mistakes raise UsageError: the tool prints
    them as one line and exits 2.  An option it does not know is named
    alone, with the closest of its own (unknown_options); a choice it does
    not take, with the closest of its choices."""

    def error(self, message):
        chosen = re.match(r"(argument (\S+): invalid choice: '(.*)') \(choose from .*\)$", message)
        if chosen:
            choices = [str(c) for a in self._actions if chosen.group(2) in a.option_strings
                       for c in a.choices or ()]
            close = closest(chosen.group(3), choices)
            if close:
                message = "%s%s" % (chosen.group(1), closest_phrase(chosen.group(3), choices, "choices"))
        raise UsageError(message)

    def parse_args(self, args=None, namespace=None):
        parsed, extra = self.parse_known_args(args, namespace)
        if extra:
            raise UsageError(unknown_options(self, extra))
        return parsed


def option_strings(parser):
    """Every option a parser takes, as spelt on a command line."""
    return sorted(o for action in parser._actions for o in action.option_strings)


def unknown_options(parser, extra, hint=""):
    """The usage error of the words a parser did not take (extra): each
    option among them with the closest option the parser has ("no such
    option --runz: the closest is --runs"); other words as argparse
    names them; hint after them."""
    options = [w for w in extra if w.startswith("-") and len(w) > 1]
    if not options or hint:
        return "unrecognized arguments: %s%s" % (" ".join(extra), hint)
    known = option_strings(parser)
    said = ["%s%s" % (w, closest_phrase(w.split("=", 1)[0], known, "options", every=False)) for w in options]
    return "no such option %s" % "; no such option ".join(said)


def closest(word, names, count=3):
    """The names closest to word (difflib's closest matches), best first:
    the best and those about as close (a tie of two spellings is both);
    a word cut short (--instr) is closest to the names it begins."""
    names = sorted(set(names))
    begun = [name for name in names if name.startswith(word) and len(word.strip("-")) >= 2]
    if begun:
        return begun[:count]
    close = difflib.get_close_matches(word, names, n=count, cutoff=0.6)

    def score(name):
        return difflib.SequenceMatcher(None, word, name).ratio()
    return [name for name in close if score(name) >= score(close[0]) - 0.05]


def closest_phrase(word, names, what, every=True):
    """": the closest is NAME" (": the closest are A, B") of the names
    closest to word; where none is close, with every, " (WHAT: all of
    them)" when they are few, else ""."""
    close = closest(word, names)
    if close:
        return ": the closest %s %s" % ("is" if len(close) == 1 else "are", ", ".join(close))
    names = sorted(set(names))
    if every and names and len(names) <= 16:
        return " (%s: %s)" % (what, ", ".join(names))
    return ""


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
