"""The charts of a comparison (matplotlib), for --chart and the page.

Each panel is a row of small charts, one a kernel, the builds down the
side by their whole names, grouped by the clock that timed them (this
machine, DOSBox, qemu for each other machine), each group's times and
ratios on axes of their own, so that an emulator's thousands of
nanoseconds never squeeze this machine's differences flat: the time of
one operation with its 95% interval, with a baseline each build's ratio
to it (a forest plot), the instructions per operation and the bytes of
each kernel's code.  A kernel a build has no figure for says why in
words, never a bar.  The figures over time of one machine's builds and
of one build's history share the page's time axis, with ticks chosen
here at any spacing, seconds to millennia.

What the page shows: docs/reports.md ("The page")."""

import datetime
import io
import math
import os
import textwrap

from common import records
from running import check
from reports import render
from reports import table
from storage import files
from storage import judging
from common import zandrel_output
from figures import stats
from common import pc8086
from common import targets
from common import terminal

COLUMNS = zandrel_output.COLUMNS
KERNELS = zandrel_output.KERNELS

# The colours of the clocks and of the verdicts (the page's palette).
CLOCK_COLOURS = {"linux": "#0969da", "pc8086": "#1a7f37", "dosbox": "#8250df", "qemu": "#bc4c00"}
VERDICT_COLOURS = {stats.FASTER: "#1a7f37", stats.SLOWER: "#cf222e"}
SAME_COLOUR = "#57606a"
MUTED = "#656d76"
# How tall a build's row and a panel's head and axis are, in inches.
ROW_INCHES = 0.24
PANEL_INCHES = 1.15
WIDTH_INCHES = 11
# The most characters of a line of a panel's title.
TITLE_WIDTH = 120
# The most characters of a line of a build's name beside a chart.
LABEL_WIDTH = 34
# Why a kernel has no ratio, in the words of its row.
WHY_WORDS = {"emulated": "another clock", "removed": "work removed", "wrong": "wrong", "n/a": "n/a"}


def why_words(cell):
    """Why a table.RatioCell has no ratio, in words: where work was removed,
    the new build's own ("work removed") or only the old's, which says
    nothing of the new figure ("OLD's work removed: no ratio")."""
    if cell.why == "no ratio":
        return "%s's work removed: no ratio" % cell.whose
    return WHY_WORDS.get(cell.why, cell.why)

# matplotlib's settings for every chart: text kept as text (labels are
# never read as mathematics: "$1$" stays "$1$"), quiet axes, no date in an
# SVG so that the same result gives the same file.
STYLE = {"svg.fonttype": "none", "text.parse_math": False, "font.size": 9,
         "font.family": ["DejaVu Sans", "sans-serif"],
         "axes.spines.top": False, "axes.spines.right": False, "axes.edgecolor": "#8c959f",
         "axes.grid": True, "axes.grid.axis": "x", "grid.color": "#d0d7de", "grid.linewidth": 0.6,
         "axes.axisbelow": True, "axes.titlesize": 9, "xtick.labelsize": 7.5, "ytick.labelsize": 8,
         "legend.frameon": False}


class ChartError(Exception):
    """The chart cannot be drawn."""


def chart_format(path):
    """The chart's file format by the extension: png or svg (None for any
    other)."""
    ext = os.path.splitext(path)[1].lower()
    return ext[1:] if ext in (".png", ".svg") else None


def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ChartError("matplotlib is missing (Debian package python3-matplotlib): %s" % e)
    return matplotlib, plt


# ---- Builds by clock ---------------------------------------------------------

def clock_caption(build):
    """The words of the clock that timed a build, "" for this machine's."""
    clock = judging.clock_of(build)
    if clock[0] == "dosbox":
        return "under DOSBox: the emulated PC's clock"
    if clock[0] == "pc8086":
        return "on the 8086 PC model's clock: %s (%s without the 8087)" % (pc8086.MACHINE, ", ".join(pc8086.WITHOUT_8087))
    if clock[0] == "qemu":
        t = targets.emulated(build.target)
        return "under %s: the emulator's time on this machine" % (
            t["qemu"] if t else "qemu (%s)" % (build.target or "an unknown target"))
    return ""


def clock_groups(builds, build_of=lambda b: b):
    """The builds by the clock that timed them: [(caption, builds)], this
    machine's first, then DOSBox's, then each qemu target's in the order
    they first come; within a group the builds keep their order (the
    items may be anything build_of(item) gives the build of): the groups
    and order of the table's rows (table.by_clock)."""
    return [(clock_caption(build_of(group[0])), group)
            for _, group in table.by_clock(builds, lambda item: judging.clock_of(build_of(item)))]


name_of = render.build_name


def row_label(build):
    """A build's name on the charts, its clock said where it is an
    emulator's; a long one (an ad-hoc build's options) on several lines,
    broken at its blanks, so that it does not squeeze the charts."""
    clock = judging.clock_of(build)
    # Drawn as the terminal shows it: a byte that is not UTF-8 as \xe9.
    label = terminal.printable(name_of(build)) + {"pc8086": " (8086 PC)", "dosbox": " (DOSBox)", "qemu": " (qemu)"}.get(clock[0], "")
    return "\n".join(textwrap.wrap(label, LABEL_WIDTH, break_long_words=False, break_on_hyphens=False)) or label


# ---- The panels -----------------------------------------------------------------

def panel(title, kind, rows, unit):
    """A panel: its title, kind ("time", "ratio", "count" or "bytes"), unit
    and rows.  A row is a dict: label, group (its clock group's index),
    colour by kernel, and by kernel value, low, high (None: no whisker)
    and why (the words where there is no value)."""
    return {"title": title, "kind": kind, "rows": rows, "unit": unit}


def picked(results):
    """A result's builds as the panels take them: (build, its result, the
    words after its name or None)."""
    return [(b, results, None) for b in results.builds]


def picked_from(members, builds):
    """The builds of several results of one machine, each once: from the
    newest result it ran in (or the newest it is in), its date after its
    name where that is not the newest result of all; members and builds
    as render.grouped gives them."""
    by_source = {source: results for source, _, results in members}
    newest = members[-1][0]
    out = []
    for _, present in builds:
        source, word, b = ([p for p in present if p[2].runs] or present)[-1]
        out.append((b, by_source[source], None if source == newest else word))
    return out


def pick_label(b, tag):
    return row_label(b) + ("\n" + tag if tag else "")


def figure_rows(picks):
    rows = []
    ran = [(b, results, tag) for b, results, tag in picks if b.runs]
    for n, (_, group) in enumerate(clock_groups(ran, lambda p: p[0])):
        for b, _, tag in group:
            ks = [b.kernels[k] for k in KERNELS]
            low_high = [render.interval(s) or (s.min, s.max) for s in ks]
            rows.append({"label": pick_label(b, tag), "group": n, "build": name_of(b),
                         "colour": [CLOCK_COLOURS.get(judging.clock_of(b)[0], MUTED)] * len(KERNELS),
                         "value": [None if s.removed or s.wrong else s.figure for s in ks],
                         "low": [lh[0] for lh in low_high], "high": [lh[1] for lh in low_high],
                         "why": ["work removed" if s.removed else "wrong" if s.wrong else
                                 "n/a" if s.figure is None else None for s in ks]})
    return rows


def baseline_ratios(results, name):
    """(baseline build, {build name: {kernel: judging.judge_pair's entry}}) of the
    builds that ran, as the text's table of ratios has them: the table
    saved with the result where it is of that build, else judged here;
    (None, {}) where the baseline is not there or did not run."""
    from storage import history
    base = render.find_build(results, name) if name else None
    if base is None or not base.runs:
        return None, {}
    stat = stats.statistic_of(results)
    out = {}
    for b in render.ran(results):
        if b is not base:
            out[b.name] = render.saved_judged(results, base, b) or {
                k: judging.judge_pair(base, b, k, True, stat, history.term(results.invocation.host_terms, k, "ratio"))
                for k in KERNELS}
    return base, out


def ratio_rows(picks, name):
    """The forest plot's rows: each build over the baseline of its own
    result, those timed by another clock in every kernel left out; and
    the baseline (of the newest result that has it)."""
    judged_in, first, rows, with_base = {}, None, [], []
    for b, results, tag in picks:
        if id(results) not in judged_in:
            judged_in[id(results)] = baseline_ratios(results, name)
        base, ratios = judged_in[id(results)]
        if base is not None and b.name in ratios:
            with_base.append((b, base, ratios[b.name], tag))
            first = base if first is None or tag is None else first
    for n, (_, group) in enumerate(clock_groups(with_base, lambda p: p[0])):
        for b, base, judged, tag in group:
            judged = [judged.get(k) or records.Ratio(why="n/a") for k in KERNELS]
            if all(j.why == "emulated" for j in judged):
                continue
            rows.append({"label": pick_label(b, tag), "group": n, "build": name_of(b),
                         "colour": [VERDICT_COLOURS.get(j.verdict, SAME_COLOUR) for j in judged],
                         "value": [None if j.why else j.ratio for j in judged],
                         "low": [j.low for j in judged], "high": [j.high for j in judged],
                         "why": [why_words(table.ratio(j, k, base, b)) if j.why else None
                                 for k, j in zip(KERNELS, judged)]})
    return first, rows


def count_rows(picks, values, exact_why):
    rows = []
    for n, (_, group) in enumerate(clock_groups(picks, lambda p: p[0])):
        for b, _, tag in group:
            vs = values(b)
            whys = [exact_why(b, k, v) for k, v in zip(KERNELS, vs)]
            rows.append({"label": pick_label(b, tag), "group": n, "build": name_of(b),
                         "colour": [CLOCK_COLOURS.get(judging.clock_of(b)[0], MUTED)] * len(KERNELS),
                         "value": [None if w else v for v, w in zip(vs, whys)],
                         "low": [None] * len(KERNELS), "high": [None] * len(KERNELS), "why": whys})
    return rows


def chart_panels(results, baseline=None, picks=None):
    """The panels of a result's chart (or of several results' builds,
    picks as picked_from gives them): the times; the ratios to baseline
    (default: the baseline the result was saved with) where it ran; the
    instruction counts and code sizes where there are any."""
    picks = picks or picked(results)
    newest = next((r for _, r, tag in picks if tag is None), picks[-1][1] if picks else results)
    stat = render.STAT_NAMES.get(stats.statistic_of(newest), stats.statistic_of(newest))
    panels = [panel("Time of one operation, the %s of the runs, with its 95%% interval (or the runs' range)" % stat,
                    "time", figure_rows(picks), "nanoseconds per operation (log)")]
    saved = newest.invocation.baseline
    name = baseline or (saved.build if saved is not None else None)
    base, rows = ratio_rows(picks, name) if name else (None, [])
    if rows:
        panels.append(panel("Each build's time over %s's, with its 95%% interval (green: faster, red: slower, "
                            "where a difference is shown)" % name_of(base),
                            "ratio", rows, "ratio to %s (log; below 1 faster)" % name_of(base)))
    counted = [p for p in picks if p[0].instructions]
    if counted:
        counter = " or ".join(c for c, runs_on in (("valgrind", "linux"), ("qemu", "qemu"))
                              if any(p[0].runs_on == runs_on for p in counted))
        panels.append(panel("Instructions executed per operation, counted under %s (exact counts)" % counter,
                            "count", count_rows(counted, lambda b: [render.per_op(b, k) for k in KERNELS],
                                                lambda b, k, v: "work removed" if check.instructions_removed(v)
                                                else "n/a" if v is None or not v > 0 else None),
                            "instructions per operation (log)"))
    sized = [p for p in picks if (p[0].facts or {}).get("sizes")]
    if sized:
        panels.append(panel("Bytes of machine code of each kernel (function call+ret: benchfn, f0, f1 and f2)",
                            "bytes", count_rows(sized, lambda b: [b.facts["sizes"].get(k) for k in KERNELS],
                                                lambda b, k, v: "n/a" if v is None else None),
                            "bytes"))
    return panels


# ---- Drawing ------------------------------------------------------------------------

def group_rows(rows):
    """The rows of a panel by clock group, in order: [[row]]."""
    groups = []
    for r in rows:
        if not groups or groups[-1][0]["group"] != r["group"]:
            groups.append([])
        groups[-1].append(r)
    return groups


def shares_axis(p):
    """Whether a panel's clock groups share each kernel's axis: exact
    counts and sizes compare across clocks; times and ratios do not, and
    each group gets axes of its own, so that an emulator's thousands of
    nanoseconds never squeeze this machine's differences flat."""
    return p["kind"] in ("count", "bytes")


def row_height(r):
    """A row's height in rows: a build's name on several lines gets room."""
    return max(1.0, 0.55 * (r["label"].count("\n") + 1))


def panel_inches(p):
    groups = group_rows(p["rows"])
    axes = 0 if shares_axis(p) else AXIS_INCHES * max(0, len(groups) - 1)
    return PANEL_INCHES + ROW_INCHES * (sum(row_height(r) for r in p["rows"]) + 0.6 * max(0, len(groups) - 1)) + axes


def figure_size(panels):
    return WIDTH_INCHES, sum(panel_inches(p) for p in panels)


def draw(fig, panels):
    """Fills fig (made with layout="constrained") with the panels."""
    subfigs = fig.subfigures(len(panels), 1, squeeze=False,
                             height_ratios=[panel_inches(p) for p in panels])[:, 0]
    for subfig, p in zip(subfigs, panels):
        draw_panel(subfig, p)
    unclutter(fig)


def positions(rows):
    """The y of each row, top down (a name on several lines gets room)."""
    ys, y = [], 0.0
    for r in rows:
        y += row_height(r) / 2
        ys.append(y)
        y += row_height(r) / 2
    return ys


def log_ticks(low, high):
    """At most 5 round ticks (1, 2, 5 times a power of ten, or finer) between
    low and high, both above 0."""
    first, last = math.floor(math.log10(low)), math.ceil(math.log10(high))
    for subs in ((1,), (1, 3), (1, 2, 5), (1, 1.5, 2, 3, 5, 7), (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9)):
        ticks = [s * 10.0 ** p for p in range(first, last + 1) for s in subs if low <= s * 10.0 ** p <= high]
        if len(ticks) >= 5 or (len(ticks) >= 2 and subs == (1,)):
            return ticks[::math.ceil(len(ticks) / 5)]
    # A narrow range: evenly spaced round values.
    step = (high - low) / 4
    step = 10 ** math.floor(math.log10(step)) * min((1, 2, 5, 10), key=lambda m: abs(m * 10 ** math.floor(
        math.log10(step)) - step))
    start = math.ceil(low / step) * step
    return [start + i * step for i in range(6) if start + i * step <= high]


def tick_text(value):
    return "%g" % float("%.3g" % value)


def finite(v):
    return v is not None and isinstance(v, (int, float)) and math.isfinite(v) and v > 0


def span_of(p, rows, k):
    """The values and whisker ends of kernel k in rows, to set an axis by."""
    spans = []
    for r in rows:
        if finite(r["value"][k]):
            spans.append(r["value"][k])
            if p["kind"] in ("time", "ratio") and finite(r["low"][k]) and finite(r["high"][k]):
                spans += [r["low"][k], r["high"][k]]
    return spans


def draw_panel(subfig, p):
    """A panel: a row of axes for each clock group, one a kernel; each
    group's times or ratios on axes of their own, counts and sizes on
    each kernel's shared axis."""
    import matplotlib.ticker
    import matplotlib.transforms
    groups = group_rows(p["rows"])
    shared = shares_axis(p)
    grid = subfig.subplots(len(groups), len(KERNELS), squeeze=False, sharex="col" if shared else False,
                           gridspec_kw={"height_ratios": [sum(row_height(r) for r in g) + 0.4 for g in groups]})
    subfig.suptitle(textwrap.fill(terminal.printable(p["title"]), TITLE_WIDTH), fontsize=9.5, fontweight="bold",
                    x=0.01, ha="left")
    for g, (axes, rows) in enumerate(zip(grid, groups)):
        ys = positions(rows)
        for k, (ax, column) in enumerate(zip(axes, COLUMNS)):
            if g == 0:
                ax.set_title(column)
            shown = [(y, r) for y, r in zip(ys, rows) if finite(r["value"][k])]
            for y, r in zip(ys, rows):
                if not finite(r["value"][k]):
                    ax.text(0.03, y, textwrap.fill(terminal.printable(r["why"][k] or "n/a"), WHY_WIDTH),
                            transform=matplotlib.transforms.blended_transform_factory(ax.transAxes, ax.transData),
                            fontsize=6.5, color=MUTED, style="italic", va="center", ha="left", linespacing=1.0)
            if p["kind"] == "bytes":
                ax.barh([y for y, _ in shown], [r["value"][k] for _, r in shown], height=0.62,
                        color=[r["colour"][k] for _, r in shown])
                top = max([r["value"][k] for rs in groups for r in rs if finite(r["value"][k])] or [1])
                ax.set_xlim(0, top * 1.08)
                ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(3, integer=True))
            else:
                for y, r in shown:
                    v, low, high = r["value"][k], r["low"][k], r["high"][k]
                    whisker = None
                    if p["kind"] != "count" and finite(low) and finite(high):
                        whisker = [[max(0.0, v - low)], [max(0.0, high - v)]]
                    ax.errorbar([v], [y], xerr=whisker, fmt="o", markersize=4, color=r["colour"][k],
                                elinewidth=1.3, capsize=2.5)
                if p["kind"] == "ratio":
                    ax.axvline(1, color="#8c959f", linewidth=0.9)
                ax.set_xscale("log")
                spans = span_of(p, [r for rs in groups for r in rs] if shared else rows, k)
                if spans:
                    low, high = min(spans), max(spans)
                    if p["kind"] == "ratio":
                        reach = max(abs(math.log(low)), abs(math.log(high)), math.log(1.05)) * 1.15
                        low, high = math.exp(-reach), math.exp(reach)
                    else:
                        low, high = low / MARGIN, high * MARGIN
                    ax.set_xlim(low, high)
                    ax.xaxis.set_major_locator(matplotlib.ticker.FixedLocator(log_ticks(low, high)))
                else:
                    # Nothing to place: a plain axis around 1, with no ticks.
                    ax.set_xlim(0.8, 1.25)
                    ax.xaxis.set_major_locator(matplotlib.ticker.NullLocator())
                ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
                ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: tick_text(v)))
            ax.tick_params(axis="y", length=0)
            ax.set_ylim(sum(row_height(r) for r in rows) + 0.2, -0.2)
            if shared and g < len(groups) - 1:
                ax.tick_params(axis="x", labelbottom=False)
            if k:
                ax.set_yticks([])
        axes[0].set_yticks(ys)
        axes[0].set_yticklabels([r["label"] for r in rows])
    subfig.supxlabel(terminal.printable(p["unit"]), fontsize=8, color=MUTED)


# How far past the figures and whiskers a log axis reaches, as a factor.
MARGIN = 1.25
# The height of a clock group's own axis (its tick labels), in inches.
AXIS_INCHES = 0.3
# The most characters of a line of the words in place of a figure.
WHY_WIDTH = 26
# The least room between two tick labels, in points.
TICK_ROOM = 4


def unclutter(fig, passes=4):
    """Thins out the tick labels of every axis of fig that would touch
    their neighbours (every other one dropped, until none does): the
    figure is laid out and its labels measured as they will be drawn."""
    import matplotlib.ticker
    for _ in range(passes):
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        room = TICK_ROOM * fig.dpi / 72
        crowded = False
        for ax in fig.get_axes():
            low, high = sorted(ax.get_xlim())
            ticks = [t for t in ax.xaxis.get_majorticklocs() if low <= t <= high]
            boxes = sorted((t.get_window_extent(renderer) for t in ax.xaxis.get_ticklabels()
                            if t.get_visible() and t.get_text()), key=lambda b: b.x0)
            if len(ticks) > 1 and any(a.x1 + room > b.x0 for a, b in zip(boxes, boxes[1:])):
                formatter = ax.xaxis.get_major_formatter()
                ax.xaxis.set_major_locator(matplotlib.ticker.FixedLocator(ticks[::2]))
                if isinstance(formatter, matplotlib.ticker.FixedFormatter):
                    ax.xaxis.set_major_formatter(matplotlib.ticker.FixedFormatter(list(formatter.seq)[::2]))
                crowded = True
        if not crowded:
            return


def write_chart(results, path):
    """The chart of a result, PNG or SVG by the extension of path."""
    matplotlib, plt = pyplot()
    panels = chart_panels(results)
    if not panels[0]["rows"]:
        raise ChartError("no build ran, nothing to draw")
    with matplotlib.rc_context(STYLE):
        fig = plt.figure(figsize=figure_size(panels), layout="constrained")
        draw(fig, panels)
        data = io.BytesIO()
        fig.savefig(data, format=chart_format(path), dpi=110, metadata=metadata(chart_format(path)))
        plt.close(fig)
    files.write_atomically(path, data.getvalue())


def metadata(fmt):
    """No date in an SVG, no software version in either: the same result
    gives the same file."""
    return {"Date": None} if fmt == "svg" else {"Software": None}


# ---- Over time --------------------------------------------------------------------------

UTC = datetime.timezone.utc
# The spacings a time axis may take, from a second to a millennium:
# (seconds, or months for the calendar's), the unit.
SPACINGS = ([(s, "second") for s in (1, 2, 5, 10, 15, 30)] + [(60 * m, "second") for m in (1, 2, 5, 10, 15, 30)]
            + [(3600 * h, "second") for h in (1, 2, 3, 6, 12)] + [(86400 * d, "day") for d in (1, 2, 7, 14)]
            + [(m, "month") for m in (1, 2, 3, 6)]
            + [(12 * y, "month") for y in (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000)])
MOST_TICKS = 5
# The over-time chart's height, and its legend's a row of builds.
OVER_TIME_INCHES = 2.8
LEGEND_INCHES = 0.22
LEGEND_COLUMNS = 4


def utc(moment):
    """A date as an aware UTC datetime, or None where it cannot be one
    (no date, or one whose zone puts it outside the calendar)."""
    if not isinstance(moment, datetime.datetime):
        return None
    try:
        return (moment if moment.tzinfo else moment.replace(tzinfo=UTC)).astimezone(UTC)
    except (OverflowError, ValueError):
        return None


def add_months(moment, months):
    total = moment.year * 12 + moment.month - 1 + months
    year, month = divmod(total, 12)
    if not 1 <= year <= 9999:
        return None
    return moment.replace(year=year, month=month + 1, day=1, hour=0, minute=0, second=0, microsecond=0)


def time_ticks(start, end):
    """Up to MOST_TICKS round moments between two UTC datetimes and their
    labels: times of day a few minutes or hours apart ("10:05", the day
    where it changes), days, months or years."""
    span = (end - start).total_seconds()
    for step, unit in SPACINGS:
        if (step * 30.44 * 86400 if unit == "month" else step) * MOST_TICKS > span:
            break
    ticks = []
    if unit != "month":
        midnight = start.replace(hour=0, minute=0, second=0, microsecond=0)
        offset = math.ceil((start - midnight).total_seconds() / min(step, 86400)) * min(step, 86400)
        try:
            at = midnight + datetime.timedelta(seconds=offset)
        except OverflowError:
            at = None
        while at is not None and at <= end and len(ticks) <= MOST_TICKS:
            if at >= start:
                ticks.append(at)
            try:
                at += datetime.timedelta(seconds=step)
            except OverflowError:
                break
    else:
        at = add_months(start, 0)
        months = at.year * 12 + at.month - 1
        # The first month on the step at or after start's.
        at = add_months(at, -months % step)
        while at is not None and at <= end and len(ticks) <= MOST_TICKS:
            if at >= start:
                ticks.append(at)
            at = add_months(at, step)
    labels, previous = [], None
    for at in ticks:
        if unit == "second":
            clock = at.strftime("%H:%M:%S" if step < 60 else "%H:%M")
            day = "%s %d" % (at.strftime("%b"), at.day)
            labels.append(clock if previous and previous.date() == at.date() else "%s\n%s" % (clock, day))
        elif unit == "day" or step < 12:
            day = ("%s %d" % (at.strftime("%b"), at.day)) if unit == "day" else at.strftime("%b")
            labels.append(day if previous and previous.year == at.year else "%s\n%04d" % (day, at.year))
        else:
            labels.append("%04d" % at.year)
        previous = at
    return ticks, labels


def time_limits(moments):
    """The first and last moment of a time axis: the moments' range with a
    margin, an hour either side of a single moment, within the calendar."""
    first, last = min(moments), max(moments)
    margin = max((last - first) * 0.06, datetime.timedelta(minutes=1)) if last > first else datetime.timedelta(hours=1)
    low = first - margin if first - datetime.datetime.min.replace(tzinfo=UTC) > margin else \
        datetime.datetime.min.replace(tzinfo=UTC)
    high = last + margin if datetime.datetime.max.replace(tzinfo=UTC) - last > margin else \
        datetime.datetime.max.replace(tzinfo=UTC)
    return low, high


def time_scale(moments):
    """The time axis over moments: x(moment), a moment's seconds from the
    axis' start; the axis' end in those seconds; its ticks there, and
    their labels (time_limits, time_ticks)."""
    start, end = time_limits(moments)
    ticks, labels = time_ticks(start, end)

    def x(moment):
        return (moment - start).total_seconds()
    return x, x(end), [x(t) for t in ticks], labels


def over_time(fig, series, ylabel):
    """A row of five charts, a kernel each, of series over time: each
    (label, colour, {kernel: [(moment, value, low, high)]}) a line, the
    moments UTC datetimes, x in seconds from the axis' start; the
    legend of the builds below."""
    moments = [p[0] for _, _, points in series for ps in points.values() for p in ps]
    x, span, tick_at, labels = time_scale(moments)
    rows = math.ceil(len(series) / LEGEND_COLUMNS)
    top, bottom = fig.subfigures(2, 1, height_ratios=[OVER_TIME_INCHES, LEGEND_INCHES * rows])
    axes = top.subplots(1, len(KERNELS), sharey=True)
    handles = {}
    for ax, kernel, column in zip(axes, KERNELS, COLUMNS):
        drawn = False
        for label, colour, points in series:
            ps = points.get(kernel) or []
            if len(ps) < 2:
                continue
            drawn = True
            line = ax.errorbar([x(p[0]) for p in ps], [p[1] for p in ps],
                               yerr=[[max(0.0, p[1] - p[2]) for p in ps], [max(0.0, p[3] - p[1]) for p in ps]],
                               marker="o", markersize=3.5, capsize=2, linewidth=1.2, color=colour)
            handles.setdefault(label, line)
        if not drawn:
            ax.text(0.5, 0.5, "no figures\nfrom two results", transform=ax.transAxes, ha="center", va="center",
                    fontsize=7.5, color=MUTED, style="italic")
        ax.axhline(1, color="#8c959f", linewidth=0.8)
        ax.set_title(column)
        time_axis(ax, span, tick_at, labels)
    # The axis spans the figures, not their whiskers: a wide interval runs
    # off it rather than flattening every line.
    values = [p[1] for _, _, points in series for ps in points.values() for p in ps]
    axes[0].set_ylim(min(values + [0.95]) - 0.05, max(values + [1.05]) + 0.05)
    axes[0].set_ylabel(ylabel)
    top.suptitle("Each build's figures over time, over its first", fontsize=9.5, fontweight="bold", x=0.01,
                 ha="left")
    if handles:
        legend(bottom, list(handles.values()), list(handles), loc="center", ncol=min(LEGEND_COLUMNS, len(handles)),
               fontsize=8)
    unclutter(fig)


def time_axis(ax, end, ticks, labels):
    """An axis of seconds from 0 to end, its ticks at round moments."""
    import matplotlib.ticker
    ax.set_xlim(0, end)
    ax.xaxis.set_major_locator(matplotlib.ticker.FixedLocator(ticks))
    ax.xaxis.set_major_formatter(matplotlib.ticker.FixedFormatter(labels))
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.grid(True, axis="y")


# The colours of the marks of a history: a change found, a new compiler.
MARK_COLOURS = {"change": "#cf222e", "compiler": "#8250df"}
# The part of a history's log axis above its points, for the marks' words
# (a power of the points' range).
MARKS_ROOM = 0.6
# The heights (in the axes' fraction) of the marks' words, in turn.
MARK_LEVELS = (0.98, 0.83)
HISTORY_INCHES = 2.6


def history(fig, title, points, marks, why=None):
    """A row of five charts, a kernel each on its own log axis, of one
    build's values over its invocations (title saying their unit): points {kernel: [(moment, value,
    low, high)]} (the moments UTC datetimes), each with its whole
    interval; marks {kernel: [(moment, text, kind)]} (kernel None: on
    every chart) a line where a change starts (kind "change") or a new
    compiler came in ("compiler"), its words beside it; why {kernel: the
    words of a chart without points}."""
    import matplotlib.ticker
    import matplotlib.transforms
    moments = [p[0] for ps in points.values() for p in ps] + [m[0] for ms in marks.values() for m in ms]
    x, span, tick_at, labels = time_scale(moments)
    axes = fig.subplots(1, len(KERNELS), squeeze=False)[0]
    fig.suptitle(terminal.printable(title), fontsize=9.5, fontweight="bold", x=0.01, ha="left")
    for ax, kernel, column in zip(axes, KERNELS, COLUMNS):
        ax.set_title(column)
        ps = points.get(kernel) or []
        if ps:
            ax.errorbar([x(p[0]) for p in ps], [p[1] for p in ps],
                        yerr=[[max(0.0, p[1] - p[2]) for p in ps], [max(0.0, p[3] - p[1]) for p in ps]],
                        marker="o", markersize=3.5, capsize=2, linewidth=1.2, color=CLOCK_COLOURS["linux"])
            spans = [v for p in ps for v in p[1:] if finite(v)]
            low, high = min(spans) / MARGIN, max(spans) * MARGIN
            ax.set_yscale("log")
            # The top of the chart kept for the marks' words.
            ax.set_ylim(low, high * (high / low) ** MARKS_ROOM)
            ax.yaxis.set_major_locator(matplotlib.ticker.FixedLocator(log_ticks(low, high)))
            ax.yaxis.set_minor_locator(matplotlib.ticker.NullLocator())
            ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: tick_text(v)))
        else:
            ax.text(0.5, 0.5, (why or {}).get(kernel) or "no figure", transform=ax.transAxes, ha="center",
                    va="center", fontsize=7.5, color=MUTED, style="italic")
            ax.set_yticks([])
        at = matplotlib.transforms.blended_transform_factory(ax.transData, ax.transAxes)
        shown = sorted((marks.get(kernel) or []) + (marks.get(None) or []), key=lambda m: m[0])
        level = 0
        for n, (moment, text, kind) in enumerate(shown):
            ax.axvline(x(moment), color=MARK_COLOURS[kind], linewidth=1, linestyle=(0, (4, 3)) if kind == "change"
                       else (0, (1, 2)))
            # Beside its line, on the side with more room; marks close
            # together take turns on the other side, and a mark whose words
            # may meet the last one's (each takes about a third of the
            # chart's width) goes a level lower, in the room kept on top.
            gap = abs(x(moment) - x(shown[n - 1][0])) if n else None
            right = (x(moment) < span / 2) != bool(n % 2 and gap < span / 4)
            level = (level + 1) % len(MARK_LEVELS) if n and gap < span * 0.7 else 0
            ax.text(x(moment) + (1 if right else -1) * span * 0.02, MARK_LEVELS[level], text, transform=at,
                    fontsize=6.5, color=MARK_COLOURS[kind], ha="left" if right else "right", va="top",
                    linespacing=1.0)
        time_axis(ax, span, tick_at, labels)
    unclutter(fig)


def legend(owner, handles, labels, **options):
    """A legend with the builds' names as text, as they are: shown where
    they begin with "_" (which matplotlib leaves out of a legend), each
    set as the text of its entry once the legend is made."""
    made = owner.legend(handles, [" "] * len(labels), **options)
    for text, label in zip(made.get_texts(), labels):
        text.set_text(label)
    return made


def over_time_size(series):
    return WIDTH_INCHES, OVER_TIME_INCHES + LEGEND_INCHES * math.ceil(len(series) / LEGEND_COLUMNS)
