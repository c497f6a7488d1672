"""What tools/compare and tools/report print: the table in the program's own
layout, its notes, the spread of the runs, the instruction counts, the
facts of the programs (code sizes, compile seconds), and saved results side
by side, from one machine or several, over time (--diff is the case of two
results); render_several.py puts these together into the text of
tools/report and of --diff.

How to read a row: README.md ("A table, and how to read a row") and
docs/comparing.md ("Runs, the table and the spread")."""

import math
import textwrap

from choosing import layouts
from running import check
from storage import judging
from common import zandrel_output
from figures import stats
from common.words import counted
from common import targets
from common import pc8086
from reports import table

KERNELS = zandrel_output.KERNELS
MARK_REMOVED = table.MARK_REMOVED
MARK_SIGNIFICANT = "!"
INSTRUCTIONS_BANNER = "Quorvane benchmark results, in instructions per operation:"
# The builds the 8086 PC model counted also have their clock cycles.
CLOCKS_BANNER = "Quorvane benchmark results, in clock cycles of the 8086 PC model per operation:"
FACTS_TITLE = "Bytes of machine code per kernel (call+ret: benchfn, f0, f1, f2), build seconds:"


def ran(results):
    return [b for b in results.builds if b.runs]


def display_field(label):
    """The label's field of a row as the terminal shows it: the program's
    22 bytes (see zandrel_output.label_field), read back as UTF-8."""
    return zandrel_output.label_field(label).encode("latin-1").decode("utf-8", "replace")


# ---- The table ----------------------------------------------------------

def figure_slot(value, mark=" "):
    """A figure in a 9-character slot as the program writes it, "%8.3g", with
    a mark in place of the closing blank."""
    if value is None or not math.isfinite(value) or value < 0:
        return zandrel_output.UNSHOWN
    text = "%8.3g" % value
    return text + mark if len(text) == 8 else zandrel_output.UNSHOWN


def ratio_slot(ratio, low=None, high=None, mark=" "):
    """A ratio in a 9-character slot with the digits its interval supports:
    the last one shown is the first that the interval's half-width reaches
    (1.007 for +-0.3%, 1.01 for +-2%); without an interval as figure_slot."""
    if ratio is None or not math.isfinite(ratio) or ratio <= 0 or low is None or high is None:
        return figure_slot(ratio, mark)
    half = (high - low) / 2
    if not half > 0 or not math.isfinite(half):
        return figure_slot(ratio, mark)
    decimals = min(6, math.floor(-math.log10(half)) + 1)
    if decimals < 0:
        return figure_slot(ratio, mark)
    text = "%8.*f" % (decimals, ratio)
    return text + mark if len(text) == 8 else figure_slot(ratio, mark)


def text_slot(text):
    return "%8.8s " % text


def row(label, slots, word=""):
    """A row in the program's layout, the label in 22 columns and five slots
    of 9 each followed by a blank, and a word after it."""
    return display_field(label) + "".join(s + " " for s in slots) + word


# Removed work in a figure's slot, whatever the runs printed for it (0,
# 1e-09: a clock step or none over a billion iterations): not a speed.
REMOVED_SLOT = figure_slot(0, MARK_REMOVED)


def result_slot(build, kernel):
    """A kernel's slot in a build's row: its figure, or 0* where the work
    was removed; why there is none."""
    return cell_slot(table.figure(build, kernel))


def cell_slot(cell):
    """A table.FigureCell in its slot."""
    return text_slot(cell.word) if cell.word else figure_slot(cell.value, cell.mark or " ")


def removed_figure(value):
    """Whether a saved figure (of the store's history, which keeps no marks)
    is one of removed work: under check.WORK_REMOVED_NS, not a speed."""
    return value is not None and value < check.WORK_REMOVED_NS


build_name = table.build_name


def header(title):
    return [title, "", zandrel_output.HEADER1, zandrel_output.HEADER2]


def percent_slot(value):
    return "%7.1f%% " % (100 * value) if value is not None else text_slot("-")


def spread_block(build):
    """Three rows of a build: each column's minimum, maximum and relative
    spread (none for a kernel whose work was removed)."""
    ks = [build.kernels[k] for k in KERNELS]

    def slots(show):
        return [text_slot("wrong") if s.wrong else show(s) for s in ks]

    def figure(value, s):
        return REMOVED_SLOT if s.removed else figure_slot(value)
    lines = [
        row(build.label, slots(lambda s: figure(s.min, s)), "min"),
        row("", slots(lambda s: figure(s.max, s)), "max"),
        row("", slots(lambda s: percent_slot(None if s.removed else s.spread)), "spread"),
    ]
    if any(s.layout_spread is not None for s in ks):
        lines.append(row("", slots(lambda s: percent_slot(None if s.removed else s.layout_spread)), "layouts"))
    if any(s.precision is not None for s in ks):
        lines.append(row("", slots(lambda s: plus_minus_slot(None if s.removed else s.precision)), "95% interval"))
    elif not all(s.removed or s.wrong for s in ks):
        # The title promises the row: say why it is empty.
        lines.append(row("", slots(lambda s: text_slot("-")), "95% interval: too few runs for one"))
    return lines


def plus_minus_slot(value):
    """A relative half-width as "+-0.4%" in a slot, "+-0.35%" below 1%,
    "+-17%" from 10% on."""
    if value is None:
        return text_slot("-")
    shape = "+-%.2f%%" if value < 0.01 else "+-%.1f%%" if 100 * value < 9.95 else "+-%.0f%%"
    return "%8.8s " % (shape % (100 * value))


def report(results, show_facts=False, baseline=None, sections=(), spread=False):
    """The text for standard output, the important first: the table with
    a legend line for each of its marks right under it; each build's ratios
    to its clock group's baseline (baseline, where one is named, else the
    group's natural one: table.baselines) and the same in words, kernel
    by kernel; the notes; the lines of the other sections given (a version
    series); with spread the spread of the runs; the instruction counts;
    with show_facts the facts table."""
    shown = in_table_order(ran(results))
    lines = header(zandrel_output.BANNER) + side_by_side([("", "", results)])[0]
    lines += wrapped(legend(results))
    lines += ratios_section(results, baseline)
    lines += [""] + wrapped(notes(results, legend_apart=True))
    lines += list(sections)
    # Each figure's spread and interval, the builds in the table's order.
    measured = [b for b in shown if any(s.count for s in b.kernels.values())]
    if spread and measured:
        lines += [""] + header(SPREAD_TITLE)
        for b in measured:
            lines += spread_block(b)
    lines += instructions_table(results)
    if show_facts:
        lines += facts_table(results)
    return "\n".join(lines) + "\n"


# What each word in place of a figure means, for the legend under the table.
WORD_LEGEND = {
    "wrong": "wrong: that kernel printed results other than a correct build's, so the build is miscompiled "
             "there; never averaged in (the notes give the run and what it printed)",
    "crashed": "crashed: the build's runs died before giving a figure (the notes give the run and how)",
    "timeout": "timeout: the build's runs went past their time limit (--timeout) before giving a figure",
}


def legend(results):
    """A line for each mark and word the table shows in place of a figure
    (0*, wrong, crashed, timeout, n/a), in that order, each once; n/a with
    the builds it stands for and why."""
    cells = [(b, table.figure(b, k)) for b in in_table_order(ran(results)) for k in KERNELS]
    out = []
    if any(c.removed for _, c in cells):
        out.append(REMOVED_NOTE)
    words = [c.word for _, c in cells if c.word]
    out += [WORD_LEGEND[w] for w in WORD_LEGEND if w in words]
    missing = []
    for b, c in cells:
        if c.word == "n/a" and b not in missing:
            missing.append(b)
    if missing:
        out.append("n/a: no figure from the runs: %s" % "; ".join(
            "%s %s" % (build_name(b), "ran but printed none for that kernel" if b.status == "ok"
                       else table.status_text(b)) for b in missing))
    return out


in_table_order = table.in_table_order


SPREAD_TITLE = ("The spread of the runs: minimum, maximum, (maximum - minimum) / median;\n"
                "of the layouts' own figures: (highest - lowest) / median; and the half-width\n"
                "of each figure's 95% interval:")


def wrapped(texts):
    """Notes in lines of 78 columns, the lines after a note's first indented."""
    return [line for text in texts
            for line in textwrap.wrap(text, 78, subsequent_indent="    ",
                                      break_on_hyphens=False, break_long_words=False)]


def per_op(build, kernel):
    counts = build.instructions
    return counts[kernel]["per_op"] if counts else None


def instructions_table(results):
    """The instruction counts in the program's layout, one row per counted
    build, marked where the count shows the work removed; and why the
    others have none."""
    counted = [b for b in in_table_order(results.builds) if b.instructions]
    missing = [b for b in in_table_order(results.builds) if b.instructions_error]
    if not counted and not missing:
        return []
    lines = [""] + header(INSTRUCTIONS_BANNER)
    for b in counted:
        figures = [per_op(b, k) for k in KERNELS]
        lines.append(row(b.label, [figure_slot(v, MARK_REMOVED if check.instructions_removed(v) else " ")
                                      for v in figures]))
    clocked = [b for b in counted if all("clocks_per_op" in (b.instructions.get(k) or {}) for k in KERNELS)]
    if clocked:
        lines += [""] + header(CLOCKS_BANNER)
        for b in clocked:
            lines.append(row(b.label, [figure_slot(b.instructions[k]["clocks_per_op"], " ") for k in KERNELS]))
    if missing:
        lines += [""] + ["%s: %s" % (b.name, b.instructions_error) for b in missing]
    return lines


def bytes_slot(value):
    """A size in bytes in a 9-character slot, or "-" where there is none."""
    if value is None:
        return text_slot("-")
    text = "%8d" % value
    return text + " " if len(text) == 8 else zandrel_output.UNSHOWN


def facts_table(results):
    """The programs' facts in the program's layout: one row per build
    built, the bytes of each kernel's machine code, the compile seconds
    after the row; and why a build has no sizes."""
    have = [b for b in in_table_order(results.builds) if b.facts]
    if not have:
        return []
    lines = [""] + header(FACTS_TITLE)
    for b in have:
        sizes = b.facts.get("sizes") or {}
        seconds = b.facts.get("compile_seconds")
        lines.append(row(b.label, [bytes_slot(sizes.get(k)) for k in KERNELS],
                         "%.2f s" % seconds if seconds is not None else ""))
    missing = [b for b in have if b.facts.get("error")]
    if missing:
        lines += [""] + ["%s: no code sizes: %s" % (b.name, b.facts["error"]) for b in missing]
    return lines


def compiler_notes(results):
    """The version of each compiler the builds used, once for each program
    (g++ and g++-12 being one program are one note)."""
    programs = {}
    for b in results.builds:
        if not b.compiler_version:
            continue
        compiler = b.compiler or b.name
        names, version = programs.setdefault(b.compiler_path or compiler, ([], b.compiler_version))
        if compiler not in names:
            names.append(compiler)
    return ["%s: %s" % (", ".join(names), version) for names, version in programs.values()]


REMOVED_NOTE = ("%s work removed: the runs printed under %g ns per operation, or the trial at %d "
                "iterations still shorter than 250 clock steps; not a speed, the compiler removed the kernel's work."
                % (REMOVED_SLOT.strip(), check.WORK_REMOVED_NS, zandrel_output.MAXCOUNT))


def notes(results, legend_apart=False):
    """The notes under the table and its ratios (legend_apart: the marks'
    legend is printed apart, right under the table)."""
    s = results.invocation.settings
    baseline = results.invocation.baseline
    out = [how_taken(s, ran(results), baseline.build if baseline is not None else None,
                     bool(results.invocation.series))]
    if not legend_apart and any(k.removed for b in ran(results) for k in b.kernels.values()):
        out.append(REMOVED_NOTE)
    builds = in_table_order(results.builds)
    for b in builds:
        if b.label != b.name:
            out.append("%s: %s" % (b.label.strip(), b.name))
    out += compiler_notes(results)
    out += sampling_notes(results)
    out += load_notes(results)
    out += cell_notes(results)
    out += block_notes(results)
    out += host_notes(results)
    out += results.invocation.notes
    for b in builds:
        if b.status in judging.ABSENT or b.status in ("build failed", "not run", "not built"):
            out.append("%s: %s%s" % (b.name, b.status, ": " + b.reason if b.reason else ""))
        for r in b.runs:
            if r.status != "ok":
                more = len(r.problems) - 1
                out.append("%s: run %d %s: %s%s%s" % (
                    b.name, r.index, r.status, r.problems[0] if r.problems else "no reason given",
                    " (and %d more)" % more if more > 0 else "",
                    " (output: %s)" % r.output if r.output else ""))
    return out


def count_text(counts):
    """"5 runs", "1 run", "3 to 5 runs": how many runs the figures are of."""
    low, high = min(counts), max(counts)
    return "%s run%s" % (low if low == high else "%d to %d" % (low, high), "" if high == 1 else "s")


STAT_NAMES = {"min": "minimum", "q05": "5% quantile", "q10": "10% quantile", "q25": "25% quantile",
              "bmin": "median of the minima of 5 runs in a row"}


def sampling_notes(results):
    """Per Linux build of a sampled invocation: the runs it took and the
    precision reached, and whether the budget ran out first."""
    out = []
    for b in in_table_order(ran(results)):
        taken = b.sampling
        if taken is None:
            continue
        reached = ["%s +-%.1f%%" % (col, 100 * taken.precision[k])
                   for k, col in zip(KERNELS, zandrel_output.COLUMNS) if taken.precision.get(k) is not None]
        # The stopping rule's precision is the runs' own part of the
        # interval, not the interval the table shows (which adds the host's).
        text = "%s: %s; the runs' own part of %s: %s" % (
            b.name, counted(taken.runs, "run"),
            "its ratios' intervals to %s" % taken.ratios_to if taken.ratios_to else "its figures' intervals",
            ", ".join(reached) if reached else "not known to any precision (too few runs)")
        if taken.budget_spent:
            text += "; the budget ran out first"
        elif reached and all(v is not None and v <= taken.target for v in taken.precision.values()):
            text += "; the precision asked for was reached"
        if taken.extended is not None and taken.seconds is not None and taken.budget is not None:
            text += ("; its runs went on for %.0f s in all, %.0f s beyond the %g-s budget (%g s more at most), "
                     "for the blocks of time a verdict takes" % (
                         taken.seconds, max(0.0, taken.seconds - taken.budget), taken.budget, taken.extended))
        out.append(text + " (the whole intervals, with the host's part, as in the table).")
    return out


def load_notes(results):
    """What else the machine did while the Linux runs went (settings'
    load, running/load.py), the spread of each build's back-to-back runs,
    and where the runs' own part stayed wider than the precision asked,
    that the load made it so."""
    s = results.invocation.settings or {}
    seen = s.get("load") if isinstance(s.get("load"), dict) else None
    linux = [b for b in ran(results) if b.runs_on == "linux"]
    spreads = [v for b in linux for k in KERNELS if b.kernels[k].count and not b.kernels[k].removed
               for v in [stats.back_to_back(b.runs, k)] if v is not None]
    if seen is None and not spreads:
        return []
    said = []
    number = lambda key: seen.get(key) if seen and isinstance(seen.get(key), (int, float)) else None  # noqa: E731
    if number("other_busy") is not None and number("cpus"):
        said.append("the other CPUs busy %.1f of %d on average" % (number("other_busy"), number("cpus") - 1))
    if number("pinned_steal") is not None:
        said.append("the pinned CPU's time stolen by the host %.1f%%" % (100 * number("pinned_steal")))
    if number("preempted") is not None:
        said.append("each run preempted %.1f times on average" % number("preempted"))
    load_average = seen.get("load") if seen else None
    if isinstance(load_average, list) and load_average and all(isinstance(v, (int, float)) for v in load_average):
        said.append("load average %s after" % " ".join("%.2f" % v for v in load_average))
    if spreads:
        said.append("back-to-back runs of a build %s%% apart (the median by build and column)"
                    % percent_range(spreads))
    out = ["While the Linux runs went: %s." % "; ".join(said)] if said else []
    target = s.get("precision")
    wide = [(b.name, max(v for v in b.sampling.precision.values() if v is not None)) for b in linux
            if b.sampling is not None and b.sampling.budget_spent and b.sampling.precision
            and any(v is not None for v in b.sampling.precision.values())]
    if isinstance(target, (int, float)) and wide:
        worst = max(w for _, w in wide)
        out.append("The machine's load kept the runs' own part of the intervals wider than the precision asked "
                   "(+-%.1f%%): up to +-%.1f%% (%s); the intervals are as wide as the runs show, never narrowed "
                   "by a prior; run longer (--budget), or when the machine is quieter." % (
                       100 * target, 100 * worst, and_list([n for n, _ in wide])))
    return out


def cell_notes(results):
    """How many runs each cell of the Linux builds' figures held (the
    fewest over their kept kernels), how the cells were taken where too
    few runs for each, and how many runs were left out as disturbed: one
    note for all builds."""
    said = []
    for b in in_table_order(ran(results)):
        if b.runs_on != "linux":
            continue
        held = [stats.cells_held(b.runs, k, stats.statistic_of(results))
                for k in KERNELS if b.kernels[k].count and not b.kernels[k].removed]
        held = [h for h in held if h is not None]
        if not held:
            continue
        low, high, cells, level = min(held)
        text = "%s %s a cell (%s)" % (b.name, low if low == high else "%d to %d" % (low, high),
                                      counted(cells, "cell" if level == "cells" else "code layout"
                                              if level == "code layouts" else "cell of all runs"))
        disturbed = max(stats.disturbed_count(b.runs, k) for k in KERNELS)
        if disturbed:
            text += ", %s left out as disturbed" % counted(disturbed, "run")
        said.append(text)
    if not said:
        return []
    return ["Runs each cell held (a cell is a code layout at one stack position; where some cell had fewer "
            "than %d runs, a build's figures come from each code layout's runs together, or from all its runs; "
            "a run far faster than its cell's others, a trial charged for no time, is left out as disturbed): "
            "%s." % (stats.MIN_CELL_RUNS, "; ".join(said))]


def block_notes(results):
    """Per build whose ratios were given no verdict for too few blocks of
    time (stats.TOO_FEW_BLOCKS): how many blocks its runs had of how many
    a verdict takes, and the budget that would give them."""
    out = []
    judged = []
    table = results.invocation.baseline
    if table is not None:
        judged += [(table.build, name, entries) for name, entries in table.ratios.items()]
    judged += [(step.old, step.new, step.ratios or {})
               for series in (results.invocation.series or ()) for step in (series.steps or ())]
    for old, new, entries in judged:
        old, new = find_build(results, old), find_build(results, new)
        kernels = [k for k in KERNELS if getattr(entries.get(k), "verdict", None) == stats.TOO_FEW_BLOCKS]
        if old is None or new is None or not kernels:
            continue
        found = [stats.ratio_blocks(old.runs, new.runs, k) for k in kernels]
        seconds = [s for _, s in found if s is not None]
        out.append("%s's ratios to %s: too few blocks for a verdict: %d of %d%s (in %s)." % (
            new.name, old.name, min(n for n, _ in found), stats.MIN_HOST_BLOCKS,
            "; run longer with --budget %d" % (5 * math.ceil(1.2 * max(seconds) / 5)) if seconds else "",
            and_list([c for k, c in zip(KERNELS, zandrel_output.COLUMNS) if k in kernels])))
    return out


def host_notes(results):
    """What the host terms of the intervals were made of: the invocation's
    own blocks of time, and the part that moves whole invocations (the
    constant prior, updated by which comparable results saved on this
    machine); and whether the result itself is left out of the later ones'
    history."""
    terms = results.invocation.host_terms
    out = []
    left_out = results.invocation.left_out
    if left_out:
        out.append("This result is left out of the history of later invocations' host terms%s."
                   % (": %s" % left_out if isinstance(left_out, str) else ""))
    if not terms or not ran(results):
        return out
    entries = [t for t in terms.values() if t is not None
               and _sd(t.figure) is not None and _sd(t.ratio) is not None]
    if not entries:
        return out
    said = []
    for which, what, name, term_of, source_of in (
            ("figure", "a figure", "HOST", lambda t: t.figure, lambda t: t.figure_source),
            ("ratio", "a ratio of two builds", "RATIO_HOST", lambda t: t.ratio, lambda t: t.ratio_source)):
        # The columns measured (not only removed work, whose terms are the
        # constants) say what the machine did.
        measured = [t for t in entries if source_of(t) != "constants"] or entries
        whole = percent_range(_sd(term_of(t)) for t in measured)
        inside = [v for v in (_sd(_part(t.inside, which)) for t in measured) if v is not None]
        parts = [v for v in (_sd(_part(t.invocation, which)) for t in measured) if v is not None]
        updated = any(source_of(t) in ("saved results", "this invocation and saved results") for t in measured)
        own = ("%s%% measured in this invocation's blocks of time" % percent_range(inside) if inside
               else "this invocation too short for blocks of its own")
        part = "%s%% for what moves whole invocations (%s)" % (
            percent_range(parts) if parts else percent(getattr(stats, name)),
            "a fixed prior, updated by the comparable invocations saved on this machine" if updated
            else "a fixed prior")
        said.append("%s %s%% (%s; %s)" % (what, whole, own, part))
    # Numbered invocations in the order of their numbers.
    used = sorted({u for t in entries for u in (t.used or []) if isinstance(u, str)}, key=lambda u: (len(u), u))
    if used:
        said.append("the saved invocations used (as tools/report --list numbers them): %s" % (
            ", ".join(used) if len(used) <= 4 else "%d, from %s to %s" % (len(used), used[0], used[-1])))
    elif (results.invocation.settings or {}).get("history") == "off":
        said.append("no saved invocation used (--history off)")
    out.append("The intervals add the host's variation from one invocation to the next, as a relative "
               "standard deviation: %s." % "; ".join(said))
    return out


def _sd(term):
    """The relative standard deviation of a saved host term [sd, df], None
    where it is not one."""
    if isinstance(term, list) and term and isinstance(term[0], (int, float)) and not isinstance(term[0], bool) \
            and math.isfinite(term[0]) and term[0] >= 0:
        return float(term[0])
    return None


def _part(part, which):
    """A part of a host term ({"figure": [sd, df], "ratio": ...}) of which kind."""
    return part.get(which) if isinstance(part, dict) else None


def percent_range(values):
    """Fractions as one rounded percentage, or "low to high" where they
    round apart."""
    shown = sorted({percent(v) for v in values}, key=float)
    if not shown:
        return "-"
    return shown[0] if len(shown) == 1 else "%s to %s" % (shown[0], shown[-1])


def percent(fraction):
    return "%.2g" % (100 * fraction)


def how_taken(s, shown, baseline=None, series=False):
    counts = [max([k.count for k in b.kernels.values()] or [0]) for b in shown] or [0]
    # A build whose runs all failed is told of in its own note.
    counts = [c for c in counts if c] or [0]
    stat = STAT_NAMES.get(s["stat"], s["stat"])
    linux = any(b.runs_on == "linux" for b in shown)
    if not any(counts):
        text = "No run gave a figure (see below)." if shown else "No build ran: there are no figures."
        if s.get("interrupted"):
            text = "Stopped by %s. %s" % (s["interrupted"], text)
        return text
    if s.get("precision") and linux:
        until = ("every ratio's 95%% confidence interval to %s" % baseline if baseline
                 else "the runs' own part of every figure's 95% interval")
        if series:
            until = ("the 95% confidence interval of every version's ratio to the version before it"
                     + (" and of " + until if baseline else ""))
        text = ("Each figure is the %s of its build's runs in each layout, over the layouts their "
                "geometric mean; the Linux runs went on until %s was within +-%g%% (reached as below) "
                "or %g s had gone, %s of each build"
                % (stat, until, 100 * s["precision"], s["budget"], count_text(counts)))
    else:
        text = "Each figure is the %s of %s of its build" % (stat, count_text(counts))
        if (s.get("layouts") or 1) > 1 and linux:
            text += " (in each layout, over the layouts their geometric mean)"
    if s.get("interrupted"):
        text = "Stopped by %s: the figures are those of the runs done. %s" % (s["interrupted"], text)
    if s.get("pinned_cpu") is None:
        text += "; the runs were not pinned%s." % because(s.get("not_pinned"))
    else:
        text += ", the builds' runs taken in turns on CPU %d" % s["pinned_cpu"]
        text += (" with an idle-priority spinner keeping it busy." if s.get("spinner")
                 else "; no spinner%s." % because(s.get("no_spinner")))
    return text + " " + layouts_taken(s, shown)


def because(reason):
    """" (REASON)" where a reason was saved, else nothing."""
    return " (%s)" % reason if reason else ""


def layouts_taken(s, shown):
    linux = [b for b in shown if b.runs_on == "linux"]
    dos = [b for b in shown if b.runs_on == "dosbox"]
    modelled = [b for b in shown if b.runs_on == "pc8086"]
    count = s.get("layouts") or 1
    if not linux:
        text = ""
    elif count > 1 and any(r.stack is not None for b in linux for r in b.runs):
        text = ("Each Linux build was linked in %d layouts of the same machine code (padding code "
                "ahead of it in steps of 16 bytes%s) and each layout run at %d stack positions "
                "(environment sizes in steps of %d bytes), its runs spread over every layout at "
                "every position alike; its figure is the geometric mean over both of the statistic "
                "at each." % (count, ", either link order" if count > 8 else "",
                                           layouts.STACKS, layouts.STACK_STEP))
    elif count > 1:
        text = ("Each Linux build was linked in %d layouts of the same machine code (padding code "
                "ahead of it in steps of 16 bytes%s), each layout's runs with an environment size "
                "of its own, and its runs spread over them." % (count, ", either link order" if count > 8 else ""))
    else:
        text = "Each Linux build ran in one layout, the program as built (--layouts 1)."
    if dos:
        text += (" DOS builds run under DOSBox at a fixed cycle count, in one layout: their emulated "
                 "clock does not see the host's load and DOSBox models no caches or predictors.")
    if modelled:
        text += (" DOS builds run on the 8086 PC model, in one layout: its clock is the emulated "
                 "machine's, exact to the clock cycle, which the host's load does not reach.")
    text += emulated_note(shown)
    return text.strip()


emulated = judging.emulated
clock_of = judging.clock_of


def emulated_note(shown):
    i386 = [b.name for b in shown if emulated(b) and targets.emulated(b.target) is targets.I386]
    names = [b.name for b in shown if emulated(b) and b.name not in i386]
    text = ""
    if names:
        text += (" Emulated under qemu-user (programs for other machines): %s. Their times are those of "
                 "the emulator on this machine, not of the target: no ratio or verdict sets them against "
                 "a native build's (or another target's); their instruction counts and code sizes compare."
                 % ", ".join(names))
    if i386:
        text += (" Run under qemu-i386 (i386 programs, which this kernel does not run, or --emulate i386), "
                 "in the same rounds as the Linux builds: %s. Their times are those of the emulator on this "
                 "machine, not of an i386 processor: their ratios and verdicts are among themselves, never "
                 "against a native build's; their instruction counts and code sizes compare."
                 % ", ".join(i386))
    return text


def interval(s):
    """The 95% interval of a kernel's figure where the statistics gave one,
    else None."""
    if s.low is not None and s.high is not None:
        return s.low, s.high
    return None


statistic_of = stats.statistic_of


VERDICT_WORDS = {stats.FASTER: "faster", stats.SLOWER: "slower", stats.SAME: "no diff",
                 stats.SAME_CODE: "same code", stats.TOO_FEW_BLOCKS: "too few"}


def change_rows(old, new, word, paired=False, stat=None, judged=None):
    """Three rows: the ratios (marked where a difference is shown), the
    half-width of their 95% intervals, and the verdicts; with the host
    terms the two builds' figures were made with (judging.judge_pair), or as
    judged already (judged: by kernel, judging.judge_pair's entries)."""
    return ratio_rows(table.change(old, new, paired, stat, judged), word)


def ratio_rows(cells, word):
    """The three rows of table.RatioCell cells (one a kernel, in order), word
    after the first."""
    ratios, intervals, verdicts = [], [], []
    for c in cells:
        if c.why:
            ratios.append(zandrel_output.UNSHOWN if c.why == "n/a" else text_slot(c.why))
            intervals.append(text_slot("-"))
            verdicts.append(text_slot("-"))
            continue
        ratios.append(ratio_slot(c.ratio, c.low, c.high, MARK_SIGNIFICANT if c.shown else " "))
        intervals.append(plus_minus_slot((c.high - c.low) / 2 / c.ratio) if c.low is not None else text_slot("-"))
        # No interval (too few runs for one): no verdict either, rather
        # than a "no diff" that nothing measured says.
        verdicts.append(verdict_slot(c))
    return [row("", ratios, word), row("", intervals, "95% interval"), row("", verdicts, "verdict")]


TOO_FEW = "too few"


def verdict_slot(c):
    """A ratio cell's verdict in its slot: "same code" takes the mark's
    place too."""
    if c.verdict == stats.SAME_CODE:
        return "%9s" % VERDICT_WORDS[c.verdict]
    return text_slot(VERDICT_WORDS.get(c.verdict, c.verdict) if c.low is not None else TOO_FEW)


VERDICT_LEGEND = ("%s: a difference shown (the 95%% confidence interval of the ratio beside it leaves "
                  "out 1; a clock that repeats exactly, as DOSBox's, gives exact figures whose interval is "
                  "one step of the clock); below 1 is faster; no diff: no difference shown; "
                  "same code: the two builds' kernel runs the same machine code (addresses aside), "
                  "so no difference is shown whatever its ratio; "
                  "each ratio shown to the digit its interval reaches; "
                  "too few: too few runs for an interval, or too few blocks of time for a verdict "
                  "(the notes say how many), and so no verdict; "
                  "removed: that build's own work removed; no ratio: the other build's work removed, "
                  "not this one's; "
                  "emulated: one of the two ran under an emulator (DOSBox, or qemu for another "
                  "machine) and the other did not, or ran for another machine: an emulator's "
                  "times are not the target's."
                  % MARK_SIGNIFICANT)
# A ratio's interval wider than this gets a note of what makes it so.
WIDE_RATIO = 0.01
WIDEST_WORDS = {"runs": "the runs' own variation (more runs narrow it)",
                "positions": "the positions of the code the layouts leave out (more layouts narrow it)",
                "link order": "the link order (the two orders differ)",
                "host": "the host's variation from one invocation to the next",
                "clock": "the clock's resolution (one tick of the trial either way)"}


def base_removed_notes(base, builds):
    """What "no ratio" says in the ratios to base: its work removed in
    kernels where another build's figure is real (that build is never
    said to have its work removed)."""
    columns = [column for k, column in zip(KERNELS, zandrel_output.COLUMNS) if base.kernels[k].removed
               and any(not b.kernels[k].removed and b.kernels[k].figure is not None for b in builds)]
    if not columns:
        return []
    return ["no ratio: %s's work removed in %s (a build's own figure there stands in the table)"
            % (build_name(base), and_list(columns))]


def wide_ratios(name, judged):
    """What keeps a build's ratios wider than WIDE_RATIO, one text for
    each cause: "beta's register int and auto short +-3.4%, auto double
    +-1.2%: the link order (...)"."""
    causes = {}
    for k, column in zip(KERNELS, zandrel_output.COLUMNS):
        j = judged[k]
        if j.precision and j.precision > WIDE_RATIO:
            widths = causes.setdefault(j.widest, {})
            widths.setdefault("+-%.1f%%" % (100 * j.precision), []).append(column)
    return ["%s's %s: %s" % (name, ", ".join("%s %s" % (and_list(columns), width)
                                            for width, columns in widths.items()),
                             WIDEST_WORDS.get(cause, cause or "not known"))
            for cause, widths in causes.items()]


def and_list(words):
    """"a", "a and b", "a, b and c"."""
    return words[0] if len(words) == 1 else "%s and %s" % (", ".join(words[:-1]), words[-1])


def labelled(label, rows):
    """change_rows' rows with label in the first one's label field."""
    return [row(label, [])[:23] + rows[0][23:]] + rows[1:]


def saved_judged(results, base, b):
    """Build b's ratios to base as the result saved them (its baseline
    table, where base is its baseline), by kernel; None where it saved
    none: every view shows the verdicts tools/compare gave."""
    saved = results.invocation.baseline
    if saved is None or saved.build != base.name:
        return None
    return saved.ratios.get(b.name)


def ratios_section(results, given=None):
    """Each build's figures over those of its clock group's baseline
    (table.baselines: the build given, else the group's natural one), from
    the runs the two took in the same rounds, and the same in words
    (summary_lines); the baseline given but without runs, said so."""
    if given is not None:
        base = find_build(results, given)
        if base is None or not base.runs:
            return ["", "%s: the baseline has no runs: no ratios" % given]
    bases = table.baselines(ran(results), given)
    if not bases:
        return []
    stat = statistic_of(results)
    titles = ["%s%s" % (table.baseline_title(b), where_timed(caption))
              for caption, b in ((clock_caption(c), b) for c, b in bases.items())]
    title = ("Each build's figures over those of %s, from runs taken in the same rounds:" % titles[0]
             if len(titles) == 1 else "Each build's figures over those of its group's baseline (%s), from "
             "runs taken in the same rounds:" % "; ".join(titles))
    lines = [""] + wrapped([title]) + header("")[1:]
    wide, removed = [], []

    def rows(b):
        base = bases[clock_of(b)]
        judged = saved_judged(results, base, b) or {k: judging.judge_pair(base, b, k, True, stat) for k in KERNELS}
        wide.extend(wide_ratios(b.name, judged))
        return labelled(b.label, change_rows(base, b, "/ " + base.label.strip(), judged=judged))
    others = [b for b in ran(results) if clock_of(b) in bases and b is not bases[clock_of(b)]]
    lines += clock_captioned(others, rows)
    for base in bases.values():
        removed += base_removed_notes(base, [b for b in others if clock_of(b) == clock_of(base)])
    notes = [VERDICT_LEGEND] + removed
    if wide:
        notes.append("Wider than +-%g%%, mostly from: %s." % (100 * WIDE_RATIO, "; ".join(wide)))
    return lines + [""] + wrapped(notes) + summary_lines(results, bases, stat)


def where_timed(caption):
    """Where a group's builds were timed, after its baseline's name in the
    ratios' title: " under qemu-i386" (a caption "Under qemu-i386, ..."),
    " on the 8086 PC model" ("On the 8086 PC model's clock, ..."); "" for
    this machine's own group."""
    if not caption:
        return ""
    head = caption.split(",", 1)[0]
    if head.startswith("Under "):
        return " under " + head[len("Under "):]
    if head.startswith("On ") and head.endswith("'s clock"):
        return " on " + head[len("On "):-len("'s clock")]
    return " (%s)" % head


def summary_lines(results, bases, stat):
    """The ratios in words, kernel by kernel in each clock group: the
    fastest build and those not told apart from it, then each other build
    with its figure over the fastest's (from the runs of the same rounds,
    judging.judge_pair), its interval and verdict, slowest last; the
    builds whose work was removed named apart."""
    lines = ["", "In words: each kernel's fastest, then each other build over the fastest:"]
    groups = [(clock_caption(c), [b for b in ran(results) if clock_of(b) == c]) for c in bases]
    # Each baseline by the name its ratios gave it: native (g++-12 -O2).
    titles = {b.name: table.baseline_title(b) for b in bases.values()}
    for caption, members in groups:
        if caption is not None:
            lines.append(caption)
        # Kernels of the same words (the work removed by every build, say)
        # in one line.
        said = {}
        for k, column in zip(KERNELS, zandrel_output.COLUMNS):
            text = kernel_summary(members, k, stat, titles)
            if text:
                said.setdefault(text, []).append(column)
        lines += wrapped(["%s: %s" % (and_list(columns), text) for text, columns in said.items()])
    return lines


def kernel_summary(members, kernel, stat, titles=None):
    """One kernel's summary_lines text for a group's builds (titles: the
    names some of them go by), None where no two of them have a figure or
    removed work to tell of."""
    titles = titles or {}

    def build_name(b):
        return titles.get(b.name) or table.build_name(b)
    measured = [b for b in members if b.kernels[kernel].figure is not None
                and not b.kernels[kernel].removed and not b.kernels[kernel].wrong]
    removed = [b for b in members if b.kernels[kernel].removed]
    parts = []
    if measured:
        fastest = min(measured, key=lambda b: b.kernels[kernel].figure)
        judged = [(b, judging.judge_pair(fastest, b, kernel, True, stat)) for b in measured if b is not fastest]
        tied = [fastest] + [b for b, j in judged if j.ratio is not None and j.low is not None
                            and j.verdict not in (stats.FASTER, stats.SLOWER)]
        if len(measured) > 1 or removed:
            parts.append("fastest %s%s" % (and_list([build_name(b) for b in tied]),
                                          ", not told apart" if len(tied) > 1 else ""))
        apart = sorted(((b, j) for b, j in judged if b not in tied and j.ratio is not None),
                       key=lambda item: item[1].ratio)
        parts += ["%s %s %s" % (build_name(b), ratio_slot(j.ratio, j.low, j.high).strip(),
                                "%s %s" % (plus_minus_slot((j.high - j.low) / 2 / j.ratio).strip(),
                                           VERDICT_WORDS.get(j.verdict, j.verdict))
                                if j.low is not None else "(too few runs for a verdict)") for b, j in apart]
        parts += ["%s no ratio (%s)" % (build_name(b), j.why or j.verdict) for b, j in judged if j.ratio is None]
    if removed:
        parts.append("work removed (%s) %s" % (REMOVED_SLOT.strip(), "by every build" if not measured else
                                               "by " + and_list([build_name(b) for b in removed])
                                               if len(removed) <= 4 else "by %d builds" % len(removed)))
    if len(measured) + len(removed) < 2:
        return None
    return "; ".join(parts)


# ---- Several results side by side ------------------------------------------

machine = table.machine
by_machine = table.by_machine
grouped = table.grouped
table_names = table.table_names


def clock_caption(clock):
    """The line over the rows of builds timed by clock (judging.clock_of);
    None for this machine's own, whose rows come first and need none."""
    if clock[0] == "dosbox":
        return "Under DOSBox, on the emulated PC's clock (DOS builds):"
    if clock[0] == "pc8086":
        return "On the 8086 PC model's clock, %s (DOS builds; %s without the 8087):" % (
            pc8086.MACHINE, ", ".join(pc8086.WITHOUT_8087))
    if clock[0] == "qemu":
        # The clock's second part names the emulator (qemu-riscv64), or the
        # target of a machine the table of targets does not know.
        target = targets.of_emulator(clock[1])
        return "Under %s, on the emulator's clock (builds for %s):" % (
            target["qemu"] if target else "qemu-user", target["name"] if target else clock[1] or "another machine")
    return None


def by_clock(builds, clock=clock_of):
    """The builds in groups of the clock that timed them, [(caption,
    builds)] (table.by_clock's order); clock(item) gives an item's clock."""
    return [(clock_caption(c), members) for c, members in table.by_clock(builds, clock)]


def clock_captioned(builds, rows, clock=clock_of):
    """The lines of rows(build) for each build, grouped by clock (by_clock),
    each group after its caption."""
    lines = []
    for caption, members in by_clock(builds, clock):
        if caption is not None:
            lines.append(caption)
        for b in members:
            lines += rows(b)
    return lines


def in_names_order(names, items, name_of):
    """items in the order of their names (name_of(item)) in names, those
    not in it last, each kept in the order given among equals."""
    return sorted(items, key=lambda item: names.index(name_of(item)) if name_of(item) in names else len(names))


def side_by_side(entries, ratio_word="last/first", across_machines=False,
                 common_only=False):
    """The rows of several saved results and remarks on them: (lines,
    remarks), table.of's table laid out in the program's layout.  entries
    are (name, word, results), oldest first: the name says where a result
    came from in the remarks, the word stands after its rows.  Each
    machine's rows are under a caption when there are several; a build's
    rows follow each other, one for each result it ran in, then the ratio
    of the last to the first (ratio_word), marked where the change is
    beyond the noise.  A single result's rows are its table's, with no
    word."""
    groups = table.of(entries, across_machines, common_only).groups
    lines, remarks = [], []
    for group in groups:
        if len(groups) > 1:
            lines.append(group.caption + ":")
        for clock in group.clocks:
            rows = [line for built in clock.builds for line in build_lines(built, ratio_word)]
            caption = clock_caption(clock.clock)
            # A clock none of whose builds ran has no rows and no caption.
            if caption is not None and rows:
                lines.append(caption)
            lines += rows
        remarks += group.remarks
    return lines, remarks


def build_lines(rows, ratio_word):
    """A table.BuildRows in lines: its figure rows, the label on the first,
    and the ratio's three rows."""
    out = [row(r.build.label if n == 0 else "", [cell_slot(c) for c in r.cells], r.word)
           for n, r in enumerate(rows.figures)]
    if rows.change:
        out += ratio_rows(rows.change, ratio_word)
    return out


def find_build(results, name):
    """The build of a result named (or labelled) name, or known by it as
    the same build given twice (also), or None."""
    for b in results.builds:
        if name in [b.name, b.label.strip()] + list(b.also or ()):
            return b
    return None
