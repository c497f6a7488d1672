"""The text of tools/report, saved results side by side with their ratios to
a baseline, notes and spreads, and of tools/compare --diff; the rows and
notes themselves are render.py's.

    several_report(entries, baseline)  the text of tools/report
    diff(old_path, new_path)   the text of --diff, and the lines of runs refused
    short_date(results), moment(results)  a result's date as a caption, and
                               as a time to sort by
"""

import datetime

import save
import zandrel_output
from render import (SPREAD_TITLE, VERDICT_LEGEND, change_rows, clock_captioned, clock_of, counted, find_build,
                    grouped, header, instructions_table, labelled, machine, notes, ran, side_by_side, spread_block,
                    statistic_of, wrapped)


def short_date(results):
    """"2026-12-22 18:28" of a result's ISO date."""
    return str(results.get("date") or "no date")[:16].replace("T", " ")


def moment(results):
    """A result's date as a time to sort by; a result without a readable
    date comes before all others."""
    try:
        taken = datetime.datetime.fromisoformat(str(results.get("date")))
    except ValueError:
        return datetime.datetime.min.replace(tzinfo=datetime.timezone.utc)
    return taken if taken.tzinfo else taken.astimezone()


def baseline_rows(entries, baseline):
    """The rows of each result's builds over its baseline build (by name or
    label): the ratios of their figures from the runs taken in the same
    rounds, their intervals and verdicts (change_rows).
    Grouped and ordered as side_by_side's rows; a result without the
    baseline has none."""
    groups = grouped(entries)
    lines = []
    for caption, members, builds in groups:
        if len(groups) > 1:
            lines.append(caption + ":")
        bases = {source: find_build(results, baseline) for source, _, results in members}
        lines += ["%s: %s has no runs there: no ratios" % (source, baseline)
                  for source, base in bases.items() if base is not None and not base["runs"]]
        stats_of = {source: statistic_of(results) for source, _, results in members}
        def build_rows(item):
            name, present = item
            shown = [(source, word, bases[source], b) for source, word, b in present
                     if bases[source] and bases[source]["runs"] and b["runs"] and b is not bases[source]]
            out = []
            for n, (source, word, base, b) in enumerate(shown):
                out += labelled(b["label"] if n == 0 else "",
                                change_rows(base, b, word if len(members) > 1 else "", paired=True,
                                            stat=stats_of[source]))
            return out
        lines += clock_captioned(builds, build_rows, lambda item: clock_of(item[1][-1][2]))
    return lines


def several_report(entries, baseline=None):
    """The text of tools/report for entries (path, word, results): where
    each result came from, the rows side by side, the ratios to the
    baseline, the instruction counts, the notes and the spread of each."""
    lines = ["Results:"] + ["  %s: %s, %s, %s" % (path, machine(results), short_date(results),
                                                  counted(len(results["builds"]), "build"))
                            for path, _, results in entries]
    lines += [""] + header(zandrel_output.BANNER)
    rows, remarks = side_by_side(entries)
    lines += rows
    if remarks:
        lines += [""] + remarks
    if baseline:
        lines += [""] + header("Each figure over that of %s in the same result, from the runs taken in "
                               "the same rounds:" % baseline)
        lines += baseline_rows(entries, baseline) + [""] + wrapped([VERDICT_LEGEND])
    for path, _, results in entries:
        counts = instructions_table(results)
        if counts:
            lines += ["", "%s:" % path] + counts[1:]
    said = {}
    for path, _, results in entries:
        said.setdefault(tuple(notes(results)), []).append(path)
    for texts, paths in said.items():
        lines += [""] + wrapped(["Notes on %s:" % ", ".join(paths)]) + wrapped(texts)
    measured = [(path, b) for path, _, results in entries for b in ran(results)
                if any(s["count"] for s in b["kernels"].values())]
    if measured:
        lines += [""] + header(SPREAD_TITLE)
        for n, (path, b) in enumerate(measured):
            if len(entries) > 1 and (n == 0 or measured[n - 1][0] != path):
                lines.append("%s:" % path)
            lines += spread_block(b)
    return "\n".join(lines) + "\n"


def diff(old_path, new_path):
    """The text of --diff: per build in both files, the old and new figures,
    their ratio with its 95% interval and a verdict; and a line for each
    run of the two left out (save.load)."""
    old, new = save.load(old_path), save.load(new_path)
    refused = old["refused"] + new["refused"]
    lines = header("Figures in %s (%s) and %s (%s), and new / old:"
                   % (old_path, short_date(old), new_path, short_date(new)))
    rows, remarks = side_by_side([(old_path, "old", old), (new_path, "new", new)],
                                 ratio_word="new/old", across_machines=True, common_only=True)
    text = "\n".join(lines + rows + [""] + wrapped([VERDICT_LEGEND]) + [""] + remarks).rstrip("\n") + "\n"
    return text, refused
