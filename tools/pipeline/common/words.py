"""The small pieces of wording every stage writes alike, so that a count
reads the same in a progress line, a table's notes and a report."""


def counted(n, word):
    """"1 build", "2 builds": a count and its word, in the plural where it
    is not one."""
    return "%d %s%s" % (n, word, "" if n == 1 else "s")
