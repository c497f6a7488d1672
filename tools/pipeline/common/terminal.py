"""Text from outside the tool (saved results, compilers' answers, file
names, descriptions) on its way to a terminal.

Whatever a saved result or a compiler says may hold escape sequences that
a terminal would obey (move the cursor, retitle the window, rewrite what is
shown): the tools pass every text they print through printable, so that
such a character shows as its escape, \\x1b and so on, and does nothing.

The manual's page: docs/comparing.md ("Checks and failures")."""


def printable(text, keep=""):
    """text with each character that is not printable (escape sequences,
    control characters, line and paragraph separators) written as its
    escape, \\x1b, \\u2028 and so on; the characters of keep (a whole
    report keeps its line ends, "\\n") stay as they are."""
    text = str(text)
    if text.isprintable() or all(c.isprintable() or c in keep for c in text):
        return text
    # A byte that was not UTF-8 (a lone surrogate, as Python reads it)
    # shows as that byte, \\xe9.
    return "".join(c if c.isprintable() or c in keep else
                   "\\x%02x" % ord(c) if ord(c) < 0x100 else
                   "\\x%02x" % (ord(c) - 0xdc00) if 0xdc80 <= ord(c) <= 0xdcff else
                   "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c)
                   for c in text)


def report(text):
    """A whole report as the terminal gets it: its lines kept, anything
    else that is not printable escaped."""
    return printable(text, keep="\n")
