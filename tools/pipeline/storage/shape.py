"""The shape of a saved result: the first fault of a result against the
shape its records declare (records.Result.SHAPE, Build.SHAPE, Run.SHAPE,
and those of their parts), and its settings' shape (SETTINGS_SHAPE: the
settings are a plain object, no record), for the loader.

The saved result's fields: docs/comparing.md ("Progress and the files it writes")."""

from common import checks
from common import records
from figures import stats


FORMAT = "zandrel-compare 2"

SETTINGS_SHAPE = (
    ("stat", True, "one of " + ", ".join(sorted(stats.STATISTICS)), lambda v: isinstance(v, str) and v in stats.STATISTICS),
    ("pinned_cpu", False, "a whole number", checks.whole), ("not_pinned", False, "a text", checks.text),
    ("spinner", False, "true or false", checks.flag), ("no_spinner", False, "a text", checks.text),
    ("precision", False, "a number", checks.number), ("budget", False, "a number", checks.number),
    ("layouts", False, "a whole number", checks.whole), ("runs", False, "a whole number", checks.whole),
    ("interrupted", False, "a text", checks.text),
)


def shape_fault(results, runs=True):
    """What is amiss in the shape of a result, in words ("build x: run 3:
    index is "a", not a whole number"), or None; the runs' shapes too
    unless runs is false."""
    fault = checks.fault("the result:", results, records.Result.SHAPE) or checks.fault(
        "its settings:", results["settings"], SETTINGS_SHAPE)
    if fault:
        return fault
    s = results["settings"]
    if s.get("precision") and not checks.number(s.get("budget")):
        return "its settings: a precision without a budget"
    for n, b in enumerate(results["builds"], 1):
        fault = checks.fault("build %d:" % n, b, records.Build.SHAPE)
        if fault:
            return fault
        for r in b["runs"]:
            fault = checks.fault("build %s: a run:" % b["name"], r, records.Run.SHAPE) if runs else None
            if not fault and r["status"] != "ok" and not r.get("problems"):
                fault = "build %s: run %d: %s, with no problems said" % (b["name"], r["index"], r["status"])
            if fault:
                return fault
    return None
