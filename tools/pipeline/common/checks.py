"""The checks a saved field's value is held to as it is read back (the
records' SHAPE tables, which storage/shape.py walks): small predicates,
each true of a value of the shape it names.

The saved result's fields: docs/comparing.md ("Progress and the files it writes")."""

import json
import math

from common import zandrel_output

# The largest host term that a machine can have: a standard deviation of
# log figures of 1 is a figure moving by a factor of e between invocations.
MAX_HOST_TERM = 1.0


def number(v):
    """A finite number (JSON's NaN and Infinity are none)."""
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def positive(v):
    return number(v) and v > 0


def at_least_0(v):
    return number(v) and v >= 0


def whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


def text(v):
    return isinstance(v, str)


def flag(v):
    return isinstance(v, bool)


def obj(v):
    return isinstance(v, dict)


def listed(v):
    return isinstance(v, list)


def list_of(check):
    return lambda v: isinstance(v, list) and all(check(x) for x in v)


def by_kernel(check):
    """An object whose value of each kernel (missing: null) passes check."""
    return lambda v: isinstance(v, dict) and all(check(v.get(k)) for k in zandrel_output.KERNELS)


def maybe(check):
    return lambda v: v is None or check(v)


def term_pair(v):
    """A host term as saved: [sd, degrees of freedom or null]."""
    return isinstance(v, list) and len(v) == 2 and at_least_0(v[0]) and v[0] <= MAX_HOST_TERM and \
        maybe(positive)(v[1])


def fault(where, record, shape):
    """The first field of record (a saved dictionary) that does not fit
    shape ((key, required, what it must be, check), in order), in words
    ("build 2: label is 3, not a text"); None where all fit."""
    for key, required, what, check in shape:
        value = record.get(key)
        if value is None:
            if required:
                return "%s has no %s" % (where, key)
        elif not check(value):
            return "%s %s is %s, not %s" % (where, key, shown(value), what)
    return None


def fits(shape):
    """Whether a value is an object whose fields fit shape (fault)."""
    return lambda v: isinstance(v, dict) and fault("", v, shape) is None


def shown(value):
    words = json.dumps(value)
    return words if len(words) <= 40 else words[:37] + "..."
