"""The saved invocations of this machine, for the host terms: their digests
(digest, read), and each kernel's host terms of this invocation
(host_terms).

A figure moves from one invocation to the next by more than its own runs
show: a busy minute of the host slows all of them.  Each invocation
measures what its own blocks of time show (the inside terms, stats.py);
what moves whole invocations is the invocation part, a constant prior
(stats.HOST, stats.RATIO_HOST) updated by the invocations saved earlier in
the store as far as they are comparable (hostterms.comparable), and only
by the very same programs, by the digests of their executables
(programs_key): a compiler that changed beneath the same command makes other
programs, whose history starts afresh.  Nothing here runs anything; read()
skips what it cannot read.

Why: docs/honest-figures.md ("How wide the intervals are")."""

import hashlib
import json
import math

from choosing.builds import executable_digest
from common import records
from figures import hostterms
from figures import stats
from common import zandrel_output

KERNELS = zandrel_output.KERNELS
# The newest saved results taken: hours of a busy machine's invocations,
# its slow and quiet times and its CPUs.
NEWEST = 400


# The digests' own format: an index entry of another is made again.
DIGEST_VERSION = 3


def digest(results, inside=None):
    """What the host terms need of a result (records.Result; see hostterms
    for the digest):
    its host, processor and statistic, how long its runs took, whether it
    was interrupted or of a fixed --runs count, whether it was left out of
    the history, its date, and per kernel the cells of its builds ({build
    key: [log figure, sampling variance]}) and of its ratios to its
    baseline ({pair key: [log ratio, sampling variance]}).  The sampling
    variance of a cell is all that the invocation itself accounts for: its
    runs' and its inside host term (inside: {kernel: {"figure": (variance,
    df) or None, "ratio": ...}}; without it the one saved in the result),
    so that what the cells move by beyond it is the invocation part."""
    inv = results.invocation
    settings = inv.settings or {}
    if inside is None:
        inside = saved_inside(results)
    left_out = inv.left_out
    return {"version": DIGEST_VERSION, "host": inv.host, "cpu": inv.cpu,
            "stat": inv.stat or stats.DEFAULT_STAT, "date": inv.date,
            "seconds": runs_seconds(results),
            "interrupted": bool(settings.get("interrupted") or settings.get("failure")),
            "fixed_runs": settings.get("runs") if isinstance(settings.get("runs"), int) else None,
            "left_out": (left_out if isinstance(left_out, str) else "left out") if left_out else None,
            "programs": {b.definition: programs_key(b) for b in results.builds if b.runs},
            "cells": {k: cells(results, k, _variance(inside, k, "figure")) for k in KERNELS},
            "ratios": {k: ratio_cells(results, k, _variance(inside, k, "ratio")) for k in KERNELS}}


def saved_inside(results):
    """The inside host terms a saved result was made with, as digest takes
    them: {kernel: {"figure": (variance, df) or None, "ratio": ...}}."""
    terms = results.invocation.host_terms
    out = {}
    for k in KERNELS:
        entry = (terms or {}).get(k)
        own = entry.inside if entry is not None else None
        out[k] = {}
        for which in ("figure", "ratio"):
            got = as_term(own.get(which) if isinstance(own, dict) else None, None)
            out[k][which] = None if got is None else (stats.host_term(got)[0] ** 2, stats.host_term(got)[1])
    return out


def _variance(inside, kernel, which):
    got = ((inside or {}).get(kernel) or {}).get(which)
    return float(got[0]) if got else 0.0


def runs_seconds(results):
    """Seconds from the first Linux run's start to the last one's end, None
    without runs that say when they started."""
    times = [(r.started, r.started + (r.seconds or 0.0))
             for b in results.builds if (b.runs_on or "linux") == "linux"
             for r in b.runs
             if isinstance(r.started, (int, float)) and isinstance(r.seconds or 0.0, (int, float))]
    if not times:
        return None
    return float(max(e for _, e in times) - min(s for s, _ in times))


def read(db, host, cpu, stat):
    """The digests of the invocations in the store db (store.Store; the
    newest NEWEST) taken on that host and processor with that statistic
    and not left out of the history, oldest first.  A digest that is not
    of the shape digest() gives is passed over: the store is untrusted."""
    return [d for d in db.digests(host, cpu, stat, NEWEST) if well_formed(d)]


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


def program_digests(build):
    """The sha256 of each program a build's runs run (each layout's
    executable, or its one program), as hex, in layout order; None where a
    program cannot be read (then no history takes it for the same)."""
    if build.layouts and build.runs_on == "linux":
        paths = [entry.get("program") for entry in build.layouts]
    else:
        paths = [build.program]
    out = [executable_digest(path) for path in paths]
    return None if None in out else out


def programs_key(build):
    """What makes two builds of two invocations the very same programs, as
    text: the digests of the executables its runs ran (program_digests, in
    the build's record as programs) and the machine they ran on, whatever
    its name, label or definition; None for a build without them (saved
    before they were recorded, or unreadable), which is no other build's
    same."""
    programs = build.programs
    if not isinstance(programs, list) or not programs or not all(isinstance(p, str) for p in programs):
        return None
    return "programs " + hashlib.sha256(json.dumps([build.runs_on, programs]).encode()).hexdigest()[:32]


def changed_programs(saved, results):
    """One line for each build of a result whose definition (records.definition)
    was run in comparable saved invocations (hostterms.comparable) with
    other programs than its own (by their digests; a saved build without
    them says nothing either way): "mycc -O2 is not the program of
    invocations 1 to 3: no history".  Its figures and ratios take no
    history of those (their keys differ), nor of any before its programs
    were recorded."""
    current = digest(results)
    kept = hostterms.comparable(list(saved), current)
    lines = []
    for b in results.builds:
        if not b.runs or b.runs_on != "linux":
            continue
        own, words = programs_key(b), b.definition
        other = [d.get("id") or d.get("date") for d in kept
                 if isinstance(d.get("programs"), dict) and d["programs"].get(words) not in (None, own)]
        if other:
            lines.append("%s is not the program of %s %s: no history" % (
                b.name, "invocation" if len(other) == 1 else "invocations", spans(other)))
    return lines


def spans(ids):
    """Invocation numbers as runs: "1 to 3, 5"; other names as they are."""
    numbers = sorted({int(i) for i in ids if isinstance(i, str) and i.isdigit()})
    out, run = [], []
    for n in numbers:
        if run and n == run[-1] + 1:
            run.append(n)
            continue
        if run:
            out.append(run)
        run = [n]
    if run:
        out.append(run)
    words = ["%d" % r[0] if len(r) == 1 else "%d to %d" % (r[0], r[-1]) for r in out]
    return ", ".join(words + [str(i) for i in ids if not (isinstance(i, str) and i.isdigit())])


def cells(results, kernel, inside=0.0):
    """{build key: [log figure, sampling variance]} of one result's builds
    with a measured figure of kernel (none whose work was removed or that
    printed wrong results); inside is added to each variance."""
    out = {}
    for b in results.builds:
        s = (b.kernels or {}).get(kernel)
        if s is None or s.removed or s.wrong or not s.count:
            continue
        # Results saved before the variance was have no part in it.
        variance, figure, key = s.variance, s.figure, programs_key(b)
        if figure and figure > 0 and variance is not None and key:
            out[key] = [math.log(figure), variance + inside]
    return out


def ratio_cells(results, kernel, inside=0.0):
    """{pair key: [log ratio, sampling variance]} of one result's saved
    table of ratios to its baseline (none without one); inside is added to
    each variance."""
    table = results.invocation.baseline
    if table is None:
        return {}
    keys = {b.name: programs_key(b) for b in results.builds}
    out = {}
    for name, entries in table.ratios.items():
        e = entries.get(kernel)
        if e is not None and e.ratio and e.variance is not None and keys.get(table.build) and keys.get(name):
            out[keys[table.build] + " / " + keys[name]] = [math.log(e.ratio), e.variance + inside]
    return out


def host_terms(saved, current, inside=None):
    """Per kernel, the host terms of the current invocation (current: its
    digest): the inside term from its own blocks (inside: {kernel:
    {"figure": (variance, df) or None, "ratio": the same}}, see
    stats.host_part) joined to the invocation part, the constant prior
    updated by the saved digests comparable with it
    (hostterms.comparable, hostterms.between; the current one among them):
    {kernel: {"figure": [sd, df], "ratio": [sd, df], "figure_source",
    "ratio_source", "inside", "saved", "invocation": each {"figure",
    "ratio"}, "invocations", "used"}}, df None where known.  A source is
    "this invocation and saved results", "this invocation" (its blocks and
    the constant), "saved results" (no blocks of its own) or "constants"
    (neither: sd is stats.HOST or stats.RATIO_HOST, a prior of stats.PRIOR_DF
    degrees of freedom); inside, saved
    and invocation are the parts ([sd, df] or None), invocations the number
    of saved invocations used and used their ids."""
    kept = hostterms.comparable(list(saved), current)
    terms = {}
    for k in KERNELS:
        table = [_cells_of(d, "cells", k) for d in kept + [current]]
        ratios = [_cells_of(d, "ratios", k) for d in kept + [current]]
        found = {"figure": hostterms.between(table), "ratio": hostterms.between(ratios)}
        # The saved invocations that took part in a term (none where too
        # few of them gave one).
        used = [d for d, cells_, pairs_ in zip(kept, table, ratios)
                if cells_ and found["figure"] or pairs_ and found["ratio"]]
        entry = records.HostTerm(inside={}, saved={}, invocation={})
        for name, constant in (("figure", stats.HOST), ("ratio", stats.RATIO_HOST)):
            own = ((inside or {}).get(k) or {}).get(name)
            invocation = stats.invocation_part(found[name], constant)
            setattr(entry, name, _saved_term(stats.joined(own, invocation)))
            setattr(entry, name + "_source", ("this invocation and saved results" if found[name] else "this invocation")
                    if own is not None else "saved results" if found[name] else "constants")
            entry.inside[name] = _saved_term(own) if own else None
            entry.saved[name] = _saved_term(found[name]) if found[name] else None
            entry.invocation[name] = _saved_term(invocation)
        entry.invocations = len(used)
        entry.used = [d.get("id") or d.get("date") for d in used]
        terms[k] = entry
    return terms


def _saved_term(part):
    """(variance, df) as saved: [sd, df], df None where infinite."""
    return [math.sqrt(part[0]), part[1] if math.isfinite(part[1]) else None]


def ratio_priors(saved, expected, builds=(), baseline=None):
    """Per kernel, the invocation part of a ratio's host term (sd, df) from
    the saved digests comparable with an invocation yet to run (expected:
    its host, cpu, stat and the seconds it may take) and the constant
    (stats.invocation_part): what the stopping rule joins to the runs' own
    blocks.  Only the saved ratios of the very programs built (builds, by
    their programs; baseline the name of the baseline build) count: those
    of programs that changed are no history of these."""
    kept = hostterms.comparable(list(saved), expected)
    keys = {b.name: programs_key(b) for b in builds}
    pairs = {keys[baseline] + " / " + key for name, key in keys.items()
             if name != baseline and key and keys.get(baseline)}
    out = {}
    for k in KERNELS:
        found = [{p: c for p, c in _cells_of(d, "ratios", k).items() if p in pairs} for d in kept]
        variance, df = stats.invocation_part(hostterms.between(found), stats.RATIO_HOST)
        out[k] = (math.sqrt(variance), df)
    return out


def _cells_of(d, which, kernel):
    cells_ = (d.get(which) or {}).get(kernel) if isinstance(d.get(which), dict) else None
    return {key: tuple(c) for key, c in cells_.items() if isinstance(c, list)} if isinstance(cells_, dict) else {}


def term(terms, kernel, which):
    """The host term of kernel for stats ("figure" or "ratio"): (sd, df)
    from terms (None, missing or not two numbers: the constants; df None:
    known)."""
    entry = (terms or {}).get(kernel) if isinstance(terms, dict) else None
    return as_term(getattr(entry, which) if isinstance(entry, records.HostTerm) else None,
                   stats.PRIOR if which == "figure" else stats.RATIO_PRIOR)


def as_term(got, fallback):
    """A saved host term [sd, df] (df None: known) as stats takes it: sd, or
    (sd, df); fallback where it is not one."""
    if not isinstance(got, (list, tuple)) or len(got) != 2:
        return fallback
    sd, df = got
    if not isinstance(sd, (int, float)) or isinstance(sd, bool) or not math.isfinite(sd) or sd < 0:
        return fallback
    if df is None:
        return float(sd)
    if not isinstance(df, (int, float)) or isinstance(df, bool) or not df > 0:
        return fallback
    return float(sd), float(df)


def as_saved(host):
    """A host term as stats takes it (sd, or (sd, df)) as saved: [sd, df],
    df None where it is known."""
    sd, df = stats.host_term(host)
    return [sd, df if math.isfinite(df) else None]
