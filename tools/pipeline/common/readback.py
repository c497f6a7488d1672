"""The one reader of the JSON files the tools read back from their own
folders and store (the emulated runs' seconds, the layouts of a build,
the digests the host terms read): whoever can write there may have put
anything in them, so a text is read with limits, its size and its depth
bounded and, where finite is asked, every number finite (no Infinity, NaN
or 1e999).  Whatever passes none of them is Unreadable (a ValueError that
says why), which each caller takes as nothing known."""

import json
import math
import re

# The most bytes of a file read back, and the deepest nesting of its arrays
# and objects: what the tools write holds a few hundred entries, three deep.
LIMIT = 1 << 22
DEPTH = 32

_STRINGS = re.compile(r'"(?:[^"\\]|\\.)*"', re.S)
_BRACKETS = re.compile(r"[\[\]{}]")


class Unreadable(ValueError):
    pass


def _refuse_constant(name):
    raise Unreadable("%s is no number that was written" % name)


def _finite_float(text):
    value = float(text)
    if not math.isfinite(value):
        raise Unreadable("%s is beyond any finite number" % text[:40])
    return value


def loads(text, finite=True, limit=LIMIT, depth=DEPTH):
    """The JSON value of text (str or bytes, UTF-8), read with limits."""
    if isinstance(text, (bytes, bytearray)):
        if len(text) > limit:
            raise Unreadable("larger than %d bytes" % limit)
        try:
            text = text.decode("utf-8")
        except UnicodeDecodeError as e:
            raise Unreadable("not UTF-8 (byte %d)" % e.start)
    if len(text) > limit:
        raise Unreadable("larger than %d bytes" % limit)
    level = 0
    for m in _BRACKETS.finditer(_STRINGS.sub('""', text)):
        level += 1 if m.group() in "[{" else -1
        if level > depth:
            raise Unreadable("nested deeper than %d" % depth)
    options = {"parse_constant": _refuse_constant, "parse_float": _finite_float} if finite else {}
    try:
        return json.loads(text, **options)
    except Unreadable:
        raise
    except (ValueError, RecursionError) as e:
        raise Unreadable("not JSON: %s" % e)


def read(path, finite=True, limit=LIMIT, depth=DEPTH):
    """The JSON value of the file at path (loads); OSError where it cannot
    be read, Unreadable where it is no JSON within the limits."""
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    return loads(data, finite, limit, depth)


def seconds(value):
    """Whether value is a number of seconds: finite and not negative."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
            and value >= 0)
