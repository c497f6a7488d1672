"""The host terms of this machine, from the results tools/compare saved here.

    saved = history.read(store, host, cpu, stat)   # digests of earlier invocations
    terms = history.host_terms(saved + [history.digest(current)])   # {kernel: ...}

A figure moves from one invocation to the next by more than its own runs
show: a busy minute of the host slows all of them.  How much is a property
of the machine, so it is measured on it: every invocation in the store
(store.py) of the same host (the same name and processor), taken
with the same statistic, is one more invocation of its builds, and a build
that ran in two or more of them (the same name, command, compiler version
and number of layouts) shows how far its figures move (hostterms.host_terms).
Any builds will do: the terms are the machine's, and pooled over all the
builds seen, the current invocation's own included.  Where too few were
saved (a machine's first invocations), the constants stats.HOST and
stats.RATIO_HOST stand in and the notes say so; tools/compare --repeat N
takes N invocations in a row, which calibrates a new machine.

Nothing here runs anything; read() skips what it cannot read."""

import json
import math

import hostterms
import save
import stats
import zandrel_output

KERNELS = zandrel_output.KERNELS
# The newest saved results taken: hours of a busy machine's invocations,
# its slow and quiet times and its CPUs.
NEWEST = 400


def digest(results):
    """What the host terms need of a result: its host, processor and
    statistic, and per kernel the cells of its builds ({build key: [log
    figure, sampling variance]}) and of its ratios to its baseline
    ({pair key: [log ratio, sampling variance]})."""
    return {"host": results.get("host"), "cpu": results.get("cpu"),
            "stat": save.statistic_of(results),
            "cells": {k: cells(results, k) for k in KERNELS},
            "ratios": {k: ratio_cells(results, k) for k in KERNELS}}


def read(where, host, cpu, stat):
    """The digests of the invocations in the store where (store.Store; the
    newest NEWEST) taken on that host and processor with that statistic
    and not left out of the history, oldest first.  A digest that is not
    of the shape digest() gives is passed over: the store is untrusted."""
    return [d for d in where.digests(host, cpu, stat, NEWEST) if well_formed(d)]


def well_formed(d):
    """Whether a digest read back is of the shape digest() gives, as far as
    host_terms reads it: cells and ratios by kernel, each {key: [log
    figure, variance]} of finite numbers."""
    if not isinstance(d, dict):
        return False
    for part in ("cells", "ratios"):
        table = d.get(part)
        if not isinstance(table, dict):
            return False
        for k, entries in table.items():
            if not isinstance(entries, dict):
                return False
            for cell in entries.values():
                if not (isinstance(cell, list) and len(cell) == 2 and all(
                        isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
                        for v in cell)):
                    return False
    return True


def build_key(build):
    """What makes two builds of two invocations the same build, as text."""
    return json.dumps([build["name"], build.get("command"), build.get("compiler_version"),
                       len(build.get("layouts") or [None])])


def cells(results, kernel):
    """{build key: [log figure, sampling variance]} of one result's builds
    with a measured figure of kernel (none whose work was removed or that
    printed wrong results)."""
    out = {}
    for b in results["builds"]:
        s = (b.get("kernels") or {}).get(kernel) or {}
        if s.get("removed") or s.get("wrong") or not s.get("count"):
            continue
        # Results saved before the variance was have no part in it.
        variance, figure = s.get("variance"), s.get("figure")
        if figure and figure > 0 and variance is not None:
            out[build_key(b)] = [math.log(figure), variance]
    return out


def ratio_cells(results, kernel):
    """{pair key: [log ratio, sampling variance]} of one result's saved
    table of ratios to its baseline (none without one)."""
    table = results.get("baseline") or {}
    keys = {b["name"]: build_key(b) for b in results["builds"]}
    out = {}
    for name, entries in (table.get("ratios") or {}).items():
        e = entries.get(kernel) or {}
        if e.get("ratio") and e.get("variance") is not None and table.get("build") in keys and name in keys:
            out[keys[table["build"]] + " / " + keys[name]] = [math.log(e["ratio"]), e["variance"]]
    return out


def host_terms(digests):
    """Per kernel, the host terms from the invocations' digests (see
    digest; the current invocation's among them):
    {kernel: {"figure": [sd, df], "ratio": [sd, df], "figure_source",
    "ratio_source", "invocations"}}, where a source is "saved results" or
    "constants" (too few of them for a term: then sd is stats.HOST or
    stats.RATIO_HOST, df infinite, as None)."""
    terms = {}
    for k in KERNELS:
        table = [{key: tuple(c) for key, c in (d.get("cells") or {}).get(k, {}).items()} for d in digests]
        ratios = [{key: tuple(c) for key, c in (d.get("ratios") or {}).get(k, {}).items()} for d in digests]
        found = hostterms.host_terms(table, ratios)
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
