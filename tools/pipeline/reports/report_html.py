"""The report of saved results as one web page that needs nothing else to be
viewed: the styles and its one script are in it (report_html_script), the
charts are inline SVG, it loads no script, font or image from anywhere,
so that it can be mailed or attached as it is; with scripts off it reads
the same, unsorted.

This module puts the page together: the table of each machine
(report_html_table), the charts (chart.py), the ratios to the baseline,
the instruction counts, the machine code side by side
(report_html_code), the version series (report_html_series), the notes
and the machines, settings and compilers.  Fields a result lacks are left
out, never guessed.  Every element that shows a figure carries
data-build, data-kernel and data-result, so that the page can be read back.

What the page shows: docs/reports.md ("The page")."""

import io

from reports import chart
from reports import report_html_script
from reports import report_html_series
from running import check
from reports import render
from reports import render_several
from storage import files
from common import zandrel_output
from common.words import counted
from reports.report_html_code import code_section
from reports.report_html_table import (KERNELS, clock_bodies, e, figures_table, judged_cell, legend, slot_text,
                                       status_text, table_head, unbroken)

STYLE = """
:root { --ink: #1f2328; --muted: #656d76; --line: #d0d7de; --soft: #f6f8fa;
        --accent: #0969da; --removed: #9a6700; --wrong: #cf222e; --faster: #1a7f37;
        --slower: #cf222e; --mono: ui-monospace, "DejaVu Sans Mono", "SFMono-Regular", Menlo,
        Consolas, "Liberation Mono", monospace; }
* { box-sizing: border-box; }
body { margin: 0; color: var(--ink); background: #fff;
       font: 15px/1.55 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue",
             "DejaVu Sans", Arial, sans-serif; }
main { max-width: 1320px; margin: 0 auto; padding: 2rem 1.5rem 4rem; }
h1 { font-size: 1.7rem; margin: 0 0 .25rem; letter-spacing: -.01em; }
h2 { font-size: 1.25rem; margin: 2.6rem 0 .8rem; padding-bottom: .3rem;
     border-bottom: 1px solid var(--line); }
h3 { font-size: 1.02rem; margin: 1.6rem 0 .5rem; }
h3 .sub, .muted { color: var(--muted); font-weight: normal; }
p { margin: .4rem 0 .8rem; }
.lede { color: var(--muted); margin-bottom: 1rem; }
nav { display: flex; flex-wrap: wrap; gap: .3rem 1.1rem; font-size: .92rem;
      padding: .6rem 0; border-top: 1px solid var(--line); border-bottom: 1px solid var(--line); }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
code, pre, .mono { font-family: var(--mono); font-size: .86em; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
table.figures, table.ratios { width: 100%; }
th, td { padding: .35rem .7rem; vertical-align: top; }
thead th { font-weight: 600; font-size: .85rem; color: var(--muted); text-align: right;
           border-bottom: 2px solid var(--line); white-space: nowrap; line-height: 1.25; }
thead th:first-child { text-align: left; }
tbody td { border-bottom: 1px solid #eaeef2; }
table.figures td.label, table.ratios td.label { font-family: var(--mono); font-size: .86rem;
    font-weight: 600; min-width: 9rem; }
.nw { white-space: nowrap; }
td.num { text-align: right; font-family: var(--mono); }
td.num .value { font-size: .95rem; white-space: nowrap; }
td.num .range { display: block; font-size: .74rem; color: var(--muted); }
td.num.noisy .range { color: var(--removed); }
td.word { color: var(--muted); font-size: .8rem; }
td.num.why { font-family: inherit; font-size: .8rem; color: var(--muted); }
tr.clock td { background: #fff; border-bottom: 1px solid var(--line); padding-top: .9rem; color: var(--muted);
              font-size: .85rem; font-style: italic; }
@media (max-width: 900px) { main { padding: 1.2rem .8rem 3rem; } th, td { padding: .3rem .35rem; }
                            td.num .value { font-size: .82rem; } td.num .range { font-size: .68rem; }
                            td.num.why { font-size: .72rem; }
                            table.figures td.label, table.ratios td.label { min-width: 6rem; font-size: .78rem; } }
tr.later td.label { color: var(--muted); font-weight: normal; }
tr.change td { background: var(--soft); font-size: .85rem; }
tr.machine td { background: #fff; border-bottom: none; padding-top: 1.1rem; font-weight: 600; }
td.status { color: var(--muted); font-style: italic; }
.mark { font-weight: 700; margin-left: .1em; }
.removed .value, .removed .mark { color: var(--removed); }
.wrong .value { color: var(--wrong); font-weight: 700; }
.faster { color: var(--faster); } .slower { color: var(--slower); } .same, .few { color: var(--muted); }
.legend { font-size: .85rem; color: var(--muted); margin-top: .6rem; }
.legend b { color: var(--ink); }
figure { margin: 1rem 0 1.6rem; }
figure svg { width: 100%; height: auto; display: block; }
figcaption { font-size: .85rem; color: var(--muted); margin-top: .3rem; }
ul.notes { padding-left: 1.2rem; } ul.notes li { margin: .2rem 0; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .15rem 1rem; margin: .5rem 0 1rem; }
dl.facts dt { color: var(--muted); } dl.facts dd { margin: 0; }
table.builds td { font-size: .88rem; } table.builds td.mono { font-size: .8rem; }
.listings { display: grid; grid-template-columns: repeat(auto-fill, minmax(17rem, 1fr));
            gap: .8rem; align-items: start; padding-bottom: .5rem; }
#code:not(.pair) .listing.filtered { display: none; }
.listing { border: 1px solid var(--line); border-radius: 8px; background: #fff; min-width: 0; }
.listing header { padding: .5rem .7rem; border-bottom: 1px solid var(--line); background: var(--soft);
                  border-radius: 8px 8px 0 0; }
.listing header .who { font-family: var(--mono); font-weight: 600; font-size: .88rem; }
.listing header .what { display: block; font-size: .78rem; color: var(--muted); }
.listing pre { margin: 0; padding: .55rem .7rem; font-size: .72rem; line-height: 1.45;
               overflow-x: auto; white-space: pre; }
.listing pre .ln { display: block; }
.listing details { border-top: 1px solid var(--line); }
.listing details > summary { padding: .35rem .7rem; font-size: .8rem; color: var(--accent); cursor: pointer; }
.listing .none { padding: .55rem .7rem; font-size: .85rem; color: var(--muted); font-style: italic; }
.addr { color: #8c959f; } .op { color: var(--ink); font-weight: 600; }
.op.jump { color: #0550ae; } .op.call { color: #8250df; } .op.ret { color: #953800; }
.again { color: var(--muted); font-style: italic; }
.gap { color: var(--muted); font-style: italic; }
details.text > summary { cursor: pointer; color: var(--accent); font-size: .9rem; margin-top: .8rem; }
details.text pre { background: var(--soft); border: 1px solid var(--line); border-radius: 6px;
                   padding: .8rem 1rem; overflow-x: auto; font-size: .78rem; line-height: 1.4; }
footer { margin-top: 3rem; font-size: .8rem; color: var(--muted); }
dl.facts dd, figcaption, footer, ul.notes, h3 .sub, table.builds td, .listing .none, .listing header,
p.over-time { overflow-wrap: anywhere; min-width: 0; }
"""


class PageError(Exception):
    """The page cannot be made (matplotlib is missing)."""



# ---- Ratios to the baseline --------------------------------------------------

def baseline_section(entries, baseline):
    """Each result's builds over its baseline build, by machine and clock:
    the ratios (those of the result's text, chart.baseline_ratios), their
    intervals and verdicts."""
    bodies = []
    for path, word, results in entries:
        base, ratios = chart.baseline_ratios(results, baseline)
        if base is None:
            continue
        bodies.append('<tbody class="caption machine"><tr class="machine"><td colspan="6">%s · %s</td></tr>'
                      '</tbody>' % (e(render.machine(results)), e(word)))

        def body(b):
            judged = ratios[b.name]
            keys = ['data-sort-build="%s"' % e(b.name)] + [
                'data-sort-%s="%r"' % (k, judged[k].ratio) for k in KERNELS
                if not judged[k].why and judged[k].ratio is not None]
            return ('<tbody class="build" data-build="%s" %s><tr><td class="label">%s</td>%s</tr></tbody>'
                    % (e(b.name), " ".join(keys), unbroken(b.name),
                       "".join(judged_cell(judged[k], k, base, b) for k in KERNELS)))
        bodies += clock_bodies([b for b in render.ran(results) if b.name in ratios], body, 6)
    if not bodies:
        return ""
    return ('<section id="baseline"><h2>Against %s</h2><p>Each build’s time over that of %s in the same '
            'result, from the runs the two took in the same rounds, with the ratio’s 95%% interval and '
            'a verdict: faster or slower where that interval leaves out 1 (a clock that repeats exactly, '
            'as DOSBox’s, gives exact ratios whose interval is a step of the clock). A build timed by another clock (DOSBox, or qemu for another '
            'machine) has no ratio to it.</p><div class="scroll">'
            '<table class="ratios sortable">%s%s</table></div></section>'
            % (e(baseline), e(baseline), table_head(), "\n".join(bodies)))


# ---- Instruction counts ------------------------------------------------------

def instructions_section(entries):
    parts = []
    for path, word, results in entries:
        counted = [b for b in render.in_table_order(results.builds) if b.instructions]
        missing = [b for b in render.in_table_order(results.builds) if b.instructions_error]
        if not counted and not missing:
            continue
        def body(b):
            cells, keys = [], ['data-sort-build="%s"' % e(b.name)]
            for k in KERNELS:
                value = render.per_op(b, k)
                removed = check.instructions_removed(value)
                if value is not None and not removed:
                    keys.append('data-sort-%s="%r"' % (k, value))
                cells.append('<td class="num%s" data-kernel="%s"><span class="value">%s</span>%s</td>' % (
                    " removed" if removed else "", k, e(slot_text(render.figure_slot(value))),
                    '<span class="mark">%s</span>' % render.MARK_REMOVED if removed else ""))
            return ('<tbody class="build" data-build="%s" %s><tr><td class="label">%s</td>%s</tr></tbody>'
                    % (e(b.name), " ".join(keys), unbroken(b.name), "".join(cells)))
        rows = clock_bodies(counted, body, 6) if counted else []
        parts.append("<h3>%s <span class=\"sub\">· %s</span></h3>" % (e(render.machine(results)), e(word)))
        if rows:
            parts.append('<div class="scroll"><table class="figures sortable">%s%s</table></div>'
                         % (table_head(), "".join(rows)))
        if missing:
            parts.append('<ul class="notes">%s</ul>' % "".join(
                "<li>%s: %s</li>" % (e(b.name), e(b.instructions_error)) for b in missing))
    if not parts:
        return ""
    return ('<section id="instructions"><h2>Instructions per operation</h2><p>Counted under valgrind '
            '(x86 programs) or qemu (the other machines’), the same in every run: what the compiler made each operation cost, whatever the machine’s '
            'speed.</p>%s</section>' % "\n".join(parts))


# ---- The charts ------------------------------------------------------------------

def pyplot():
    try:
        return chart.pyplot()
    except chart.ChartError as error:
        raise PageError(str(error))


def svg_of(draw, size, salt):
    """The SVG text of a figure of size (inches) that draw(fig) fills; salt
    keeps its element ids apart from the other charts' on the page."""
    matplotlib, plt = pyplot()
    with matplotlib.rc_context(dict(chart.STYLE, **{"svg.hashsalt": salt})):
        fig = plt.figure(figsize=size, layout="constrained")
        draw(fig)
        data = io.StringIO()
        fig.savefig(data, format="svg", metadata={"Date": None})
        plt.close(fig)
    text = data.getvalue()
    return text[text.index("<svg"):]


def result_svg(results, baseline, salt, picks=None):
    """chart.py's chart of a result, or of several results' builds (picks,
    chart.picked_from), with the ratios to baseline where it ran, as
    inline SVG; None when no build ran."""
    panels = chart.chart_panels(results, baseline, picks)
    if not panels[0]["rows"]:
        return None
    return svg_of(lambda fig: chart.draw(fig, panels), chart.figure_size(panels), salt)


def over_time_series(members, builds):
    """The figures over time of a machine's builds: (label, colour,
    {kernel: [(moment, figure / first figure, low, high)]}) of each build
    with figures from two results or more with a date; and how many
    results have no date to place them by."""
    import matplotlib
    colours = matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]
    taken = {}
    for source, _, results in members:
        try:
            moment = chart.utc(render_several.moment(results))
        except (OverflowError, ValueError):
            # A date the calendar cannot place in this zone (year 1 or 9999).
            moment = None
        taken[source] = None if moment is None or moment.year == 1 else moment
    series = []
    for name, present in builds:
        points = {}
        for kernel in KERNELS:
            ps = []
            for source, word, b in present:
                s = b.kernels[kernel]
                if taken[source] is None or s.figure is None or s.removed or s.wrong or s.figure <= 0:
                    continue
                low, high = render.interval(s) or (s.min, s.max)
                ps.append((taken[source], s.figure, low, high))
            if len(ps) >= 2:
                ps.sort(key=lambda p: p[0])
                first = ps[0][1]
                # A figure may lie a rounding outside its runs' range (the
                # geometric mean of one DOS run's figure): no bar below 0.
                points[kernel] = [(m, v / first, min(v, low) / first, max(v, high) / first) for m, v, low, high in ps]
        if points:
            b = present[-1][2]
            series.append((chart.row_label(b), colours[len(series) % len(colours)], points))
    return series, sum(1 for t in taken.values() if t is None)


def over_time_figure(caption, members, builds, salt):
    series, undated = over_time_series(members, builds)
    unplaced = ((" 1 result has no date to place it by and is left out." if undated == 1 else
                 " %d results have no date to place them by and are left out." % undated) if undated else "")
    if not series:
        return ('<p class="over-time none">%s: %s, but no build has figures from two of them with a date, '
                'so there is nothing to draw over time.%s</p>'
                % (e(caption), e(counted(len(members), "result")), e(unplaced)))
    svg = svg_of(lambda fig: chart.over_time(fig, series, "figure / first figure"), chart.over_time_size(series),
                 salt)
    return ('<figure class="over-time">%s<figcaption>%s: each build’s figures in its results over time, over '
            'its figure in the earliest, with the range of its runs (or the interval).%s</figcaption></figure>'
            % (svg, e(caption), e(unplaced)))


def charts_section(entries, baseline=None):
    """The chart of each machine's builds, every result's (each build's
    figures from the newest result it ran in), and where a machine has
    several results, its figures over time (or why there is no chart of
    them)."""
    figures = []
    for n, (caption, members, builds) in enumerate(render.grouped(entries)):
        path, word, results = members[-1]
        svg = result_svg(results, baseline, "zandrel-chart-%d" % n, chart.picked_from(members, builds))
        if svg:
            source = ("%s · %s" % (word, path) if len(members) == 1 else
                      "%s, each build from the newest of them it ran in (its date under its name where that "
                      "is not the newest, %s)" % (counted(len(members), "result"), word))
            figures.append('<figure class="bars">%s<figcaption>%s · %s. Each clock’s builds on axes of their '
                           'own; times, ratios and counts on log scales, bytes from zero; a kernel whose work was '
                           'removed, or that has no figure, says so in its row.</figcaption></figure>'
                           % (svg, e(caption), e(source)))
        if len(members) > 1:
            figures.append(over_time_figure(caption, members, builds, "zandrel-time-%d" % n))
    if not figures:
        return ""
    return '<section id="chart"><h2>Charts</h2>%s</section>' % "\n".join(figures)


# ---- Notes and facts -----------------------------------------------------------------

def notes_section(entries):
    parts = []
    for path, word, results in entries:
        parts.append('<h3>%s <span class="sub">· %s · %s</span></h3><ul class="notes">%s</ul>' % (
            e(render.machine(results)), e(word), e(path),
            "".join("<li>%s</li>" % e(note) for note in render.notes(results))))
    return '<section id="notes"><h2>Notes</h2>%s</section>' % "\n".join(parts)


def fact_text(value):
    """A saved value of an unexpected shape, as words."""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple)):
        return ", ".join(fact_text(v) for v in value)
    if isinstance(value, dict):
        return ", ".join("%s %s" % (k, fact_text(v)) for k, v in value.items())
    if isinstance(value, float):
        return "%.3g" % value
    return "not known" if value is None else str(value)


def seconds_text(value):
    """A time in seconds, to the digits it supports: "0.5 s", "45 s"."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return None
    return "%s s" % ("%.3g" % value if value < 100 else "%.0f" % value)


def percent_text(fraction):
    """A relative precision as "±0.5%" ("±0.35%" below 1%)."""
    if not isinstance(fraction, (int, float)) or isinstance(fraction, bool):
        return None
    return ("±%.2g%%" if fraction < 0.01 else "±%.1f%%") % (100 * fraction)


def setting_facts(s):
    """The settings a result was taken with, in words: [(what, text)];
    a setting the result lacks is left out."""
    facts = []
    runs = s.get("runs")
    if isinstance(runs, int) and not isinstance(runs, bool):
        facts.append(("runs", "%d of each build (DOS builds once)" % runs))
    elif s.get("precision") is not None:
        facts.append(("runs", "as many as each figure’s interval needs to reach %s, within %s"
                      % (percent_text(s["precision"]), seconds_text(s.get("budget")) or "the budget")))
    stat = s.get("stat")
    if stat:
        facts.append(("statistic", "the %s of each layout’s runs"
                      % (render.STAT_NAMES.get(stat, stat) if isinstance(stat, str) else fact_text(stat))))
    if s.get("order"):
        facts.append(("order of the runs", "the builds in turns, one run each" if s["order"] == "round-robin"
                      else fact_text(s["order"])))
    if "gap" in s:
        gap = s.get("gap")
        facts.append(("pause between two runs of a build",
                      "none" if not gap else seconds_text(gap) or str(gap)))
    if s.get("pinned_cpu") is not None:
        facts.append(("CPU of the Linux runs", "CPU %s" % fact_text(s["pinned_cpu"])))
    elif s.get("not_pinned"):
        facts.append(("CPU of the Linux runs", "not pinned: %s" % fact_text(s["not_pinned"])))
    if "spinner" in s:
        facts.append(("idle-priority spinner", "on the CPU of the runs between them" if s.get("spinner") else
                      "none" + (": %s" % fact_text(s["no_spinner"]) if s.get("no_spinner") else "")))
    layouts = s.get("layouts")
    if isinstance(layouts, int) and not isinstance(layouts, bool):
        facts.append(("code layouts", "%d of each Linux build" % layouts if layouts > 1 else "one, as built"))
    if s.get("interrupted"):
        facts.append(("interrupted", "by %s" % fact_text(s["interrupted"])))
    if s.get("failure"):
        facts.append(("stopped", fact_text(s["failure"])))
    return facts


def sampling_text(b):
    """How many runs a build took and the intervals they reached, in words."""
    taken = b.sampling
    if taken is None:
        return None
    reached = taken.precision or {}
    words = ["%s %s" % (column, percent_text(reached[k])) for k, column in zip(KERNELS, zandrel_output.COLUMNS)
             if percent_text(reached.get(k))]
    text = counted(taken.runs, "run")
    if words:
        text += ", %s within %s" % ("its ratios to %s" % taken.ratios_to if taken.ratios_to
                                    else "its figures", ", ".join(words))
    if taken.budget_spent:
        text += "; the time budget ran out first"
    return text


def size_text(sizes):
    return ", ".join("%s %s" % (column, "no code" if sizes.get(k) is None else "%d bytes" % sizes[k])
                     for k, column in zip(KERNELS, zandrel_output.COLUMNS))


def facts_section(entries):
    parts = []
    order = render.table_names(entries)
    for path, word, results in entries:
        facts = [("file", path), ("taken", word), ("host", results.invocation.host or "not known"),
                 ("processor", results.invocation.cpu or "not known")]
        facts += setting_facts(results.invocation.settings or {})
        for command, version in (results.invocation.compilers or {}).items():
            facts.append(("compiler " + command, version))
        rows = []
        for b in render.in_names_order(order, render.in_table_order(results.builds), lambda b: b.name):
            found = b.facts or {}
            details = []
            if found.get("sizes"):
                details.append("code: " + size_text(found["sizes"]))
            if found.get("error"):
                details.append("no code sizes: " + found["error"])
            if seconds_text(found.get("compile_seconds")):
                details.append("compiled in " + seconds_text(found["compile_seconds"]))
            if sampling_text(b):
                details.append(sampling_text(b))
            if b.layouts:
                details.append(counted(len(b.layouts), "layout"))
            clock = chart.clock_caption(b)
            if clock:
                details.append(clock)
            rows.append("<tr data-build=\"%s\"><td class=\"mono\">%s</td><td class=\"mono\">%s</td><td>%s</td>"
                        "<td>%s</td><td>%s</td><td>%s</td></tr>" % (
                            e(b.name), e(b.name), e(b.command or ""), e(b.compiler_version or ""),
                            e(status_text(b)), e(seconds_text(b.build_seconds) or ""),
                            e("; ".join(details))))
        parts.append('<h3>%s <span class="sub">· %s</span></h3><dl class="facts">%s</dl>'
                     '<div class="scroll"><table class="builds"><thead><tr><th>build</th><th>command</th>'
                     '<th>compiler</th><th>status</th><th>build time</th><th>facts</th></tr></thead>'
                     '<tbody>%s</tbody></table></div>' % (
                         e(render.machine(results)), e(word),
                         "".join("<dt>%s</dt><dd>%s</dd>" % (e(k), e(v)) for k, v in facts),
                         "".join(rows)))
    return '<section id="facts"><h2>Machines and compilers</h2>%s</section>' % "\n".join(parts)


# ---- The page --------------------------------------------------------------------------

def title_of(entries):
    machines = render.by_machine(entries)
    if len(entries) == 1:
        results = entries[0][2]
        return "zandrel: %s on %s, %s" % (counted(len(results.builds), "build"),
                                          results.invocation.host or "a machine", entries[0][1])
    return "zandrel: %d results from %d machine%s" % (len(entries), len(machines), "s" if len(machines) > 1 else "")


def page(entries, baseline=None):
    """The page's text for entries (path, word, results), oldest first."""
    sections = [
        ('results', "Results"),
        ('chart', "Charts"), ('baseline', "Against " + (baseline or "")), ('versions', "Versions"),
        ('instructions', "Instructions"),
        ('code', "Machine code"), ('notes', "Notes"), ('facts', "Machines and compilers")]
    body = {
        "results": '<section id="results"><h2>Results</h2>%s%s<details class="text"><summary>The same as '
                   'text</summary><pre>%s</pre></details></section>' % (
                       figures_table(entries), legend(entries), e(render_several.several_report(entries, baseline))),
        "chart": charts_section(entries, baseline),
        "baseline": baseline_section(entries, baseline) if baseline else "",
        "versions": report_html_series.series_section(entries),
        "instructions": instructions_section(entries),
        "code": code_section(entries),
        "notes": notes_section(entries),
        "facts": facts_section(entries),
    }
    nav = " ".join('<a href="#%s">%s</a>' % (key, e(name)) for key, name in sections if body[key])
    sources = ", ".join("%s (%s, %s)" % (path, render.machine(results), word) for path, word, results in entries)
    return document(title_of(entries), report_html_script.STYLE + report_html_series.STYLE,
                    "The time of one operation of each of zandrel’s five kernels, in nanoseconds, for every build: "
                    "what each compiler and its options made of the same source.", nav,
                    "\n".join(body[key] for key, _ in sections if body[key]), "Made by tools/report from %s." % sources,
                    report_html_script.SCRIPT)


def document(title, style, lede, nav, body, footer, script=None):
    """A page in the report's look: its title, styles (after the page's
    own), lede and footer (text), nav and body (HTML) and script."""
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%s</title>
<style>%s%s</style>
</head>
<body>
<main>
<h1>%s</h1>
<p class="lede">%s</p>
<nav>%s</nav>
%s
<footer>%s</footer>
</main>
%s</body>
</html>
""" % (e(title), STYLE, style, e(title), e(lede), nav, body, e(footer),
       "<script>%s</script>\n" % script if script else "")


def write_page(entries, path, baseline=None):
    files.write_atomically(path, page(entries, baseline).encode("utf-8", "surrogateescape"))
