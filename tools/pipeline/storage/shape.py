"""The shape of a saved result: every key the tools read there, of its
type (RESULT_SHAPE, SETTINGS_SHAPE, BUILD_SHAPE, RUN_SHAPE), and the
first fault of a result against it (shape_fault), for the loader.

The saved result's fields: docs/comparing.md ("Progress and the files it writes")."""

import json
import math

from choosing import layouts
from common import zandrel_output
from figures import stats


FORMAT = "zandrel-compare 2"


def _number(v):
    """A finite number (JSON's NaN and Infinity are none)."""
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def positive(v):
    return _number(v) and v > 0


def _at_least_0(v):
    return _number(v) and v >= 0


# The largest host term that a machine can have: a standard deviation of
# log figures of 1 is a figure moving by a factor of e between invocations.
MAX_HOST_TERM = 1.0


def _term_pair(v):
    """A host term as saved: [sd, degrees of freedom or null]."""
    return isinstance(v, list) and len(v) == 2 and _at_least_0(v[0]) and v[0] <= MAX_HOST_TERM and \
        _maybe(positive)(v[1])


def _host_term(v):
    return isinstance(v, dict) and _term_pair(v.get("figure")) and _term_pair(v.get("ratio")) and \
        _text(v.get("figure_source")) and _text(v.get("ratio_source")) and _maybe(_whole)(v.get("invocations"))


def _ratio_entry(v):
    """A ratio to the baseline as judge_pair gives it: why there is none, or
    the ratio (positive), its interval and its sampling variance."""
    if not isinstance(v, dict):
        return False
    if v.get("why") is not None:
        return _text(v["why"])
    return positive(v.get("ratio")) and _maybe(positive)(v.get("low")) and _maybe(positive)(v.get("high")) \
        and _maybe(_at_least_0)(v.get("variance")) and _maybe(_number)(v.get("precision")) \
        and _maybe(_number)(v.get("p")) and _maybe(_text)(v.get("verdict")) and _maybe(_text)(v.get("widest"))


def _baseline(v):
    return isinstance(v, dict) and _text(v.get("build")) and isinstance(v.get("ratios"), dict) and \
        all(_by_kernel(_ratio_entry)(r) for r in v["ratios"].values())


def _series(v):
    """Version series as storage/series.py saves them."""
    def one(s):
        return isinstance(s, dict) and _text(s.get("name")) and _list_of(
            lambda m: isinstance(m, dict) and _text(m.get("build")) and _maybe(_text)(m.get("version"))
            and _maybe(_text)(m.get("compiler")))(s.get("versions")) and _list_of(
            lambda t: isinstance(t, dict) and _text(t.get("from")) and _text(t.get("to"))
            and _by_kernel(_ratio_entry)(t.get("ratios")))(s.get("steps"))
    return _list_of(one)(v)


def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _text(v):
    return isinstance(v, str)


def _flag(v):
    return isinstance(v, bool)


def _list_of(check):
    return lambda v: isinstance(v, list) and all(check(x) for x in v)


def _by_kernel(check):
    """An object whose value of each kernel (missing: null) passes check."""
    return lambda v: isinstance(v, dict) and all(check(v.get(k)) for k in zandrel_output.KERNELS)


def _maybe(check):
    return lambda v: v is None or check(v)


def _listing(v):
    return isinstance(v, dict) and _maybe(_text)(v.get("function")) and _maybe(_text)(v.get("loop")) and \
        _maybe(lambda c: isinstance(c, dict) and all(_maybe(_text)(t) for t in c.values()))(v.get("calls"))


# The results, as saved:
#   format, date, host, cpu, settings (how the runs were taken), notes,
#   kernels and columns (in the table's order), compilers (each compiler
#   command of the builds: its version line), host_terms (by kernel, the
#   host terms of a figure and of a ratio, their parts and where they came
#   from, see history.host_terms), baseline (with --baseline: the build's
#   name and by build and kernel its ratio, interval and verdict, see
#   judging.judge_pair), series (with --versions: storage/series.py),
#   builds: one dictionary each with name, label, kind (profile or adhoc),
#     command, description, runs_on (linux, dosbox, or qemu), target,
#     compiler, compiler_path, compiler_version, compiler_digest, identity,
#     status, reason, named, also, build_seconds, facts (sizes, functions,
#     compile_seconds, error), runs (each run's index, started and seconds,
#     status, problems, figures and removed marks by kernel, wrong kernels,
#     exit, output), kernels (by kernel: the statistics, judging.kernel_stats),
#     listings or listings_error, instructions or instructions_error.
RESULT_SHAPE = (
    ("settings", True, "an object", lambda v: isinstance(v, dict)),
    ("builds", True, "a list of objects", _list_of(lambda b: isinstance(b, dict))),
    ("kernels", True, "a list", lambda v: isinstance(v, list)),
    ("notes", False, "a list of texts", _list_of(_text)),
    ("compilers", False, "an object of texts", lambda v: isinstance(v, dict) and all(map(_text, v.values()))),
    ("date", True, "a text", _text), ("host", False, "a text", _text), ("cpu", False, "a text", _text),
    ("host_terms", False, "an object of each kernel's host terms (figure and ratio: [sd of at most %g, "
     "degrees of freedom], their sources)" % MAX_HOST_TERM, _by_kernel(_maybe(_host_term))),
    ("baseline", False, "an object of the baseline build and each build's ratios (positive, with "
     "variances not below 0)", _baseline),
    ("series", False, "a list of version series (name, versions, steps of ratios)", _series),
)


SETTINGS_SHAPE = (
    ("stat", True, "one of " + ", ".join(sorted(stats.STATISTICS)), lambda v: isinstance(v, str) and v in stats.STATISTICS),
    ("pinned_cpu", False, "a whole number", _whole), ("not_pinned", False, "a text", _text),
    ("spinner", False, "true or false", _flag), ("no_spinner", False, "a text", _text),
    ("precision", False, "a number", _number), ("budget", False, "a number", _number),
    ("layouts", False, "a whole number", _whole), ("runs", False, "a whole number", _whole),
    ("interrupted", False, "a text", _text),
)


BUILD_SHAPE = (
    ("name", True, "a text", _text), ("label", True, "a text", _text), ("status", True, "a text", _text),
    ("runs_on", True, "a text", _text), ("runs", True, "a list of objects", _list_of(lambda r: isinstance(r, dict))),
    ("reason", False, "a text", _text), ("also", False, "a list of texts", _list_of(_text)),
    ("kind", False, "a text", _text), ("description", False, "a text", _text), ("identity", False, "a text", _text),
    ("compiler", False, "a text", _text), ("compiler_path", False, "a text", _text),
    ("target", False, "a text", _text),
    ("compiler_version", False, "a text", _text), ("compiler_digest", False, "a text", _text),
    ("command", False, "a text", _text),
    ("build_seconds", False, "a number", _number), ("layouts", False, "a list", lambda v: isinstance(v, list)),
    ("facts", False, "an object of sizes, compile_seconds and error", lambda v: isinstance(v, dict) and
     _maybe(_by_kernel(_maybe(_whole)))(v.get("sizes")) and _maybe(_number)(v.get("compile_seconds")) and
     _maybe(_text)(v.get("error"))),
    ("sampling", False, "an object of runs, precision by kernel and budget_spent", lambda v: isinstance(v, dict)
     and _whole(v.get("runs")) and _by_kernel(_maybe(_number))(v.get("precision"))
     and _flag(v.get("budget_spent"))),
    ("instructions", False, "an object of each kernel's per_op", _by_kernel(
        lambda c: isinstance(c, dict) and "per_op" in c and _maybe(_number)(c["per_op"]))),
    ("instructions_error", False, "a text", _text),
    ("listings", False, "an object of each kernel's function, loop and calls",
     lambda v: isinstance(v, dict) and all(_listing(x) for x in v.values())),
    ("listings_error", False, "a text", _text),
)


RUN_SHAPE = (
    ("index", True, "a whole number", _whole), ("status", True, "a text", _text),
    # Any number: one that no run can give refuses only its run (load).
    ("figures", True, "an object of each kernel's number or null",
     _by_kernel(_maybe(lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)))),
    ("removed", False, "an object of each kernel's true or false", _by_kernel(_maybe(_flag))),
    ("wrong", False, "a list of kernels", _list_of(lambda k: k in zandrel_output.KERNELS)),
    ("layout", False, "a whole number", _whole),
    ("stack", False, "a whole number from 0 to %d" % (layouts.MOST_STACKS - 1),
     lambda v: _whole(v) and 0 <= v < layouts.MOST_STACKS),
    ("started", False, "a number", _number),
    ("problems", False, "a list of texts", _list_of(_text)), ("output", False, "a text", _text),
)


def _fault(where, record, shape):
    for key, required, what, check in shape:
        value = record.get(key)
        if value is None:
            if required:
                return "%s has no %s" % (where, key)
        elif not check(value):
            return "%s %s is %s, not %s" % (where, key, shown(value), what)
    return None


def shown(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def shape_fault(results, runs=True):
    """What is amiss in the shape of a result, in words ("build x: run 3:
    index is "a", not a whole number"), or None; the runs' shapes too
    unless runs is false."""
    fault = _fault("the result:", results, RESULT_SHAPE) or _fault("its settings:", results["settings"],
                                                                     SETTINGS_SHAPE)
    if fault:
        return fault
    s = results["settings"]
    if s.get("precision") and not _number(s.get("budget")):
        return "its settings: a precision without a budget"
    for n, b in enumerate(results["builds"], 1):
        fault = _fault("build %d:" % n, b, BUILD_SHAPE)
        if fault:
            return fault
        for r in b["runs"]:
            fault = _fault("build %s: a run:" % b["name"], r, RUN_SHAPE) if runs else None
            if not fault and r["status"] != "ok" and not r.get("problems"):
                fault = "build %s: run %d: %s, with no problems said" % (b["name"], r["index"], r["status"])
            if fault:
                return fault
    return None
