"""The host terms of this machine, from the results tools/compare saved here.

    saved = history.read(folder, host, cpu, stat)   # earlier results
    terms = history.host_terms(saved + [current])   # {kernel: ...}

A figure moves from one invocation to the next by more than its own runs
show: a busy minute of the host slows all of them.  How much is a property
of the machine, so it is measured on it: every result saved in
out/compare/results on the same host (the same name and processor), taken
with the same statistic, is one more invocation of its builds, and a build
that ran in two or more of them (the same name, command, compiler version
and number of layouts) shows how far its figures move (stats.host_terms).
Any builds will do: the terms are the machine's, and pooled over all the
builds seen, the current invocation's own included.  Where too few were
saved (a machine's first invocations), the constants stats.HOST and
stats.RATIO_HOST stand in and the notes say so; tools/compare --repeat N
takes N invocations in a row, which calibrates a new machine.

Nothing here runs anything; read() skips what it cannot read."""

import glob
import math
import os

import save
import stats
import zandrel_output

KERNELS = zandrel_output.KERNELS
# The newest results read: enough for dozens of degrees of freedom, few
# enough that reading them costs little.
NEWEST = 40


def read(folder, host, cpu, stat):
    """The results in folder (newest NEWEST) saved on that host and
    processor with that statistic, oldest first."""
    found = []
    for path in sorted(glob.glob(os.path.join(folder, "*.json")))[-NEWEST:]:
        try:
            results = save.load(path)
        except save.ReportError:
            continue
        if (results.get("host"), results.get("cpu")) == (host, cpu) and \
                (results["settings"].get("stat") or stats.DEFAULT_STAT) == stat:
            found.append(results)
    return found


def build_key(build):
    """What makes two builds of two invocations the same build."""
    return (build["name"], build.get("command"), build.get("compiler_version"),
            len(build.get("layouts") or [None]))


def cells(results, kernel):
    """{build key: (log figure, sampling variance)} of one result's builds
    with a measured figure of kernel (none whose work was removed or that
    printed wrong results)."""
    out = {}
    for b in results["builds"]:
        s = (b.get("kernels") or {}).get(kernel) or {}
        if s.get("removed") or s.get("wrong") or not s.get("count"):
            continue
        # Results saved before the variance was have no part in it.
        variance, figure = s.get("variance"), s.get("figure")
        log = math.log(figure) if figure else None
        if log is not None and variance is not None:
            out[build_key(b)] = (log, variance)
    return out


def ratio_cells(results, kernel):
    """{(baseline key, build key): (log ratio, sampling variance)} of one
    result's saved table of ratios to its baseline (none without one)."""
    table = results.get("baseline") or {}
    keys = {b["name"]: build_key(b) for b in results["builds"]}
    out = {}
    for name, entries in (table.get("ratios") or {}).items():
        e = entries.get(kernel) or {}
        if e.get("ratio") and e.get("variance") is not None and table.get("build") in keys and name in keys:
            out[(keys[table["build"]], keys[name])] = (math.log(e["ratio"]), e["variance"])
    return out


def host_terms(invocations):
    """Per kernel, the host terms from the invocations (results, each as
    save.summarise makes it, or {"builds": [...]} of the current one):
    {kernel: {"figure": [sd, df], "ratio": [sd, df], "source"}}, where
    source is "saved results" or "constants" (too few of them for a term:
    then sd is stats.HOST or stats.RATIO_HOST, df infinite, as None)."""
    terms = {}
    for k in KERNELS:
        table = [cells(r, k) for r in invocations]
        found = stats.host_terms(table, [ratio_cells(r, k) for r in invocations])
        entry = {}
        for name, fallback in (("figure", stats.HOST), ("ratio", stats.RATIO_HOST)):
            got = found[name]
            entry[name] = [got[0], got[1]] if got else [fallback, None]
            entry[name + "_source"] = "saved results" if got else "constants"
        entry["invocations"] = sum(1 for c in table if c)
        terms[k] = entry
    return terms


def term(terms, kernel, which):
    """The host term of kernel for stats ("figure" or "ratio"): (sd, df)
    from terms (None or missing: the constants)."""
    entry = (terms or {}).get(kernel)
    if not entry:
        return stats.HOST if which == "figure" else stats.RATIO_HOST
    sd, df = entry[which]
    return sd if df is None else (sd, df)
