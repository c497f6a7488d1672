"""The report of saved results as one web page that needs nothing else to be
viewed: the styles are in it, the charts are inline SVG, it loads no
script, font or image, so that it can be mailed or attached as it is.

    page(entries, baseline=None) -> the page's text
    write_page(entries, path, baseline=None)        atomic
    PageError     the page cannot be made

entries are (path, word, results) as tools/report loads them, oldest
first.  The page shows, in this order: the table of each machine in the
program's layout (each figure with its interval, or the range and spread
of its runs, the removed-work and wrong marks, a build's figures over
time); a chart of each result; the ratios to the baseline build and their
verdicts; the instruction counts; the machine code of each kernel's timed
loop in every build side by side, the whole function folded beside it; the
notes; the machines, settings and compilers.  Fields a result lacks (older
results, other machines) are left out, never guessed.

Every element that shows a figure carries data-build, data-kernel (and
data-result, the result's path) so that the page can be read back.

The table and the cells the other tables share are in report_html_table,
the machine code side by side in report_html_code; this module puts the
page together, with its styles, charts, ratios, instruction counts, notes
and facts.
"""

import io

import chart
import check
import render
import render_several
import save
from report_html_code import code_section
from report_html_table import COLUMNS, KERNELS, change_cell, e, figures_table, legend, slot_text, table_head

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
table.figures td.label, table.ratios td.label { font-family: var(--mono); font-size: .9rem;
    font-weight: 600; white-space: pre; }
td.num { text-align: right; font-family: var(--mono); white-space: nowrap; }
td.num .value { font-size: .95rem; }
td.num .range { display: block; font-size: .74rem; color: var(--muted); }
td.num.noisy .range { color: var(--removed); }
td.word { color: var(--muted); font-size: .8rem; white-space: nowrap; }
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
.listings { display: grid; grid-auto-flow: column; grid-auto-columns: minmax(15.5rem, 1fr);
            gap: .8rem; align-items: start; overflow-x: auto; padding-bottom: .5rem; }
@media print { .listings { grid-auto-flow: row; grid-template-columns: repeat(auto-fill, minmax(15.5rem, 1fr)); } }
.listing { border: 1px solid var(--line); border-radius: 8px; background: #fff; min-width: 0; }
.listing header { padding: .5rem .7rem; border-bottom: 1px solid var(--line); background: var(--soft);
                  border-radius: 8px 8px 0 0; }
.listing header .who { font-family: var(--mono); font-weight: 600; font-size: .88rem; }
.listing header .what { display: block; font-size: .78rem; color: var(--muted); }
.listing pre { margin: 0; padding: .55rem .7rem; font-size: .72rem; line-height: 1.45;
               overflow-x: auto; white-space: pre; }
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
"""


class PageError(Exception):
    """The page cannot be made (matplotlib is missing)."""



# ---- Ratios to the baseline --------------------------------------------------

def baseline_section(entries, baseline):
    rows = []
    for path, word, results in entries:
        base = render.find_build(results, baseline)
        if base is None or not base["runs"]:
            continue
        rows.append('<tr class="machine"><td colspan="6">%s · %s</td></tr>'
                    % (e(render.machine(results)), e(word)))
        for b in render.ran(results):
            if b is not base:
                rows.append('<tr data-build="%s"><td class="label">%s</td>%s</tr>' % (
                    e(b["name"]), e(b["label"]),
                    "".join(change_cell(base, b, k, paired=True, stat=render.statistic_of(results))
                            for k in KERNELS)))
    if not rows:
        return ""
    return ('<section id="baseline"><h2>Against %s</h2><p>Each build’s figure over that of %s in the same '
            'result, from the runs the two took in the same rounds, with the ratio’s 95%% interval and '
            'a verdict: faster or slower where a rank test on the runs finds a difference (p &lt; 0.05) '
            'and the interval leaves out 1.</p><div class="scroll">'
            '<table class="ratios">%s<tbody>%s</tbody></table></div></section>'
            % (e(baseline), e(baseline), table_head(),
               "\n".join(rows)))


# ---- Instruction counts ------------------------------------------------------

def instructions_section(entries):
    parts = []
    for path, word, results in entries:
        counted = [b for b in results["builds"] if b.get("instructions")]
        missing = [b for b in results["builds"] if b.get("instructions_error")]
        if not counted and not missing:
            continue
        rows = []
        for b in counted:
            cells = []
            for k in KERNELS:
                value = render.per_op(b, k)
                removed = check.instructions_removed(value)
                cells.append('<td class="num%s" data-kernel="%s"><span class="value">%s</span>%s</td>' % (
                    " removed" if removed else "", k, e(slot_text(render.figure_slot(value))),
                    '<span class="mark">%s</span>' % render.MARK_REMOVED if removed else ""))
            rows.append('<tr data-build="%s"><td class="label">%s</td>%s</tr>'
                        % (e(b["name"]), e(b["label"]), "".join(cells)))
        parts.append("<h3>%s <span class=\"sub\">· %s</span></h3>" % (e(render.machine(results)), e(word)))
        if rows:
            parts.append('<div class="scroll"><table class="figures">%s<tbody>%s</tbody></table></div>'
                         % (table_head(), "".join(rows)))
        if missing:
            parts.append('<ul class="notes">%s</ul>' % "".join(
                "<li>%s: %s</li>" % (e(b["name"]), e(b["instructions_error"])) for b in missing))
    if not parts:
        return ""
    return ('<section id="instructions"><h2>Instructions per operation</h2><p>Counted under valgrind '
            '(x86 programs) or qemu (the other machines’), the same in every run: what the compiler made each operation cost, whatever the machine’s '
            'speed.</p>%s</section>' % "\n".join(parts))


# ---- The chart -------------------------------------------------------------------

def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise PageError("matplotlib is missing (Debian package python3-matplotlib): %s" % error)
    return matplotlib, plt


# How the charts look on the page: quiet axes, text kept as text (in the
# page's own fonts), no date in the SVG so that the same result gives the
# same page.
CHART_STYLE = {"svg.fonttype": "none", "font.size": 9, "font.family": ["DejaVu Sans", "sans-serif"],
               "axes.spines.top": False, "axes.spines.right": False, "axes.edgecolor": "#8c959f",
               "axes.grid": True, "axes.grid.axis": "y", "grid.color": "#d0d7de", "grid.linewidth": 0.6,
               "axes.axisbelow": True, "axes.titlesize": 10, "axes.titleweight": "bold",
               "legend.frameon": False}


def svg_of(draw, size, salt):
    """The SVG text of a figure of size (inches) that draw(fig) fills; salt
    keeps its element ids apart from the other charts' on the page."""
    matplotlib, plt = pyplot()
    with matplotlib.rc_context(dict(CHART_STYLE, **{"svg.hashsalt": salt})):
        fig = plt.figure(figsize=size)
        draw(fig)
        data = io.StringIO()
        fig.savefig(data, format="svg", metadata={"Date": None})
        plt.close(fig)
    text = data.getvalue()
    return text[text.index("<svg"):]


def bars_svg(results, salt):
    """chart.py's chart of a result as inline SVG; None when no build ran."""
    panels = chart.chart_panels(results)
    if not any(bars for _, _, bars in panels):
        return None

    def draw(fig):
        axes = fig.subplots(len(panels), 1, squeeze=False)
        for ax, (title, unit, bars) in zip(axes[:, 0], panels):
            chart.draw_panel(ax, title, unit, bars)
        fig.tight_layout()
    return svg_of(draw, (10, 3.9 * len(panels)), salt)


def over_time_svg(members, builds, salt):
    """A panel per kernel of a machine's results over time: each build's
    figures over its figure in the earliest result it ran in, a line per
    build, the runs' range (or the interval) as error bars."""
    matplotlib, plt = pyplot()
    import matplotlib.dates
    taken = {source: render_several.moment(results) for source, _, results in members}

    def draw(fig):
        axes = fig.subplots(1, len(KERNELS), sharex=True, sharey=True)
        handles, labels = [], []
        for ax, kernel, column in zip(axes, KERNELS, COLUMNS):
            for name, present in builds:
                points = []
                for source, word, b in present:
                    s = b["kernels"][kernel]
                    if s["figure"] is None or s["removed"] or s["wrong"] or s["figure"] <= 0:
                        continue
                    low, high = render.interval(s) or (s["min"], s["max"])
                    points.append((taken[source], s["figure"], low, high))
                if len(points) < 2:
                    continue
                first = points[0][1]
                xs = [p[0] for p in points]
                ys = [p[1] / first for p in points]
                # A figure may lie a rounding outside its runs' range (the
                # geometric mean of one DOS run's figure): no bar below 0.
                errors = [[max(0.0, (p[1] - p[2]) / first) for p in points],
                          [max(0.0, (p[3] - p[1]) / first) for p in points]]
                line = ax.errorbar(xs, ys, yerr=errors, marker="o", markersize=3.5, capsize=2, linewidth=1.2)
                label = present[0][2]["label"].strip()
                if label not in labels:
                    handles.append(line)
                    labels.append(label)
            ax.axhline(1, color="#8c959f", linewidth=0.8)
            ax.set_title(column)
            locator = matplotlib.dates.AutoDateLocator(maxticks=4)
            ax.xaxis.set_major_locator(locator)
            ax.xaxis.set_major_formatter(matplotlib.dates.ConciseDateFormatter(locator))
            ax.tick_params(axis="x", labelsize=7)
        low, high = axes[0].get_ylim()
        axes[0].set_ylim(min(low, 0.9), max(high, 1.1))
        axes[0].set_ylabel("figure / first figure")
        chart.legend(fig, handles, labels, loc="lower center", ncol=min(5, max(1, len(labels))), fontsize=8)
        fig.tight_layout(rect=(0, 0.1, 1, 1))
    return svg_of(draw, (11, 3.4), salt)


def charts_section(entries):
    """The chart of the latest result of each machine, and where a machine
    has several, its figures over time."""
    figures = []
    for n, (caption, members, builds) in enumerate(render.grouped(entries)):
        path, word, results = members[-1]
        svg = bars_svg(results, "zandrel-bars-%d" % n)
        if svg:
            figures.append('<figure class="bars">%s<figcaption>%s · %s · %s (log scale; where the work was '
                           'removed there is no bar, only the mark)</figcaption></figure>'
                           % (svg, e(caption), e(word), e(path)))
        if len(members) > 1:
            figures.append('<figure class="over-time">%s<figcaption>%s: each build’s figures in its %d '
                           'results over time, over its figure in the earliest, with the range of its runs '
                           '(or the interval)</figcaption></figure>'
                           % (over_time_svg(members, builds, "zandrel-time-%d" % n), e(caption), len(members)))
    if not figures:
        return ""
    return '<section id="chart"><h2>Chart</h2>%s</section>' % "\n".join(figures)


# ---- Notes and facts -----------------------------------------------------------------

def notes_section(entries):
    parts = []
    for path, word, results in entries:
        parts.append('<h3>%s <span class="sub">· %s · %s</span></h3><ul class="notes">%s</ul>' % (
            e(render.machine(results)), e(word), e(path),
            "".join("<li>%s</li>" % e(note) for note in render.notes(results))))
    return '<section id="notes"><h2>Notes</h2>%s</section>' % "\n".join(parts)


SETTINGS = (("runs", "runs of each build"), ("stat", "statistic"), ("order", "order of the runs"),
            ("gap", "least seconds between two runs of a build"), ("pinned_cpu", "CPU of the Linux runs"),
            ("spinner", "idle-priority spinner"), ("precision", "precision aimed at"),
            ("budget", "time budget"), ("layouts", "code layouts"))


def fact_text(value):
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple)):
        return ", ".join(fact_text(v) for v in value)
    if isinstance(value, dict):
        return ", ".join("%s %s" % (k, fact_text(v)) for k, v in value.items())
    return str(value)


def facts_section(entries):
    parts = []
    for path, word, results in entries:
        s = results.get("settings") or {}
        facts = [("file", path), ("taken", results.get("date")), ("host", results.get("host")),
                 ("processor", results.get("cpu"))]
        facts += [(label, s[key]) for key, label in SETTINGS if s.get(key) not in (None, "", [])]
        for command, version in (results.get("compilers") or {}).items():
            facts.append(("compiler " + command, version))
        rows = []
        for b in results["builds"]:
            sizes = ((b.get("facts") or {}).get("sizes") or {})
            sampling = b.get("sampling") or {}
            details = []
            if sizes:
                details.append("bytes of code: " + ", ".join("%s %s" % (k, "–" if sizes.get(k) is None else sizes[k])
                                                              for k in KERNELS))
            if (b.get("facts") or {}).get("error"):
                details.append("no code sizes: " + b["facts"]["error"])
            if (b.get("facts") or {}).get("compile_seconds") is not None:
                details.append("compiled in %.2f s" % b["facts"]["compile_seconds"])
            if sampling:
                details.append("sampling: " + fact_text(sampling))
            if b.get("layouts"):
                details.append("%d layout%s" % (len(b["layouts"]), "" if len(b["layouts"]) == 1 else "s"))
            rows.append("<tr><td class=\"mono\">%s</td><td class=\"mono\">%s</td><td>%s</td><td>%s</td>"
                        "<td>%s</td><td>%s</td></tr>" % (
                            e(b["name"]), e(b.get("command") or ""), e(b.get("compiler_version") or ""),
                            e(b["status"]), e("%.1f s" % b["build_seconds"] if b.get("build_seconds") else ""),
                            e("; ".join(details))))
        parts.append('<h3>%s <span class="sub">· %s</span></h3><dl class="facts">%s</dl>'
                     '<div class="scroll"><table class="builds"><thead><tr><th>build</th><th>command</th>'
                     '<th>compiler</th><th>status</th><th>build</th><th>facts</th></tr></thead>'
                     '<tbody>%s</tbody></table></div>' % (
                         e(render.machine(results)), e(word),
                         "".join("<dt>%s</dt><dd>%s</dd>" % (e(k), e(fact_text(v))) for k, v in facts),
                         "".join(rows)))
    return '<section id="facts"><h2>Machines and compilers</h2>%s</section>' % "\n".join(parts)


# ---- The page --------------------------------------------------------------------------

def title_of(entries):
    machines = render.by_machine(entries)
    if len(entries) == 1:
        results = entries[0][2]
        return "zandrel: %s on %s, %s" % (render.counted(len(results["builds"]), "build"),
                                          results.get("host") or "a machine", entries[0][1])
    return "zandrel: %d results from %d machine%s" % (len(entries), len(machines), "s" if len(machines) > 1 else "")


def page(entries, baseline=None):
    """The page's text for entries (path, word, results), oldest first."""
    sections = [
        ('results', "Results"),
        ('chart', "Chart"), ('baseline', "Against " + (baseline or "")), ('instructions', "Instructions"),
        ('code', "Machine code"), ('notes', "Notes"), ('facts', "Machines and compilers")]
    body = {
        "results": '<section id="results"><h2>Results</h2>%s%s<details class="text"><summary>The same as '
                   'text</summary><pre>%s</pre></details></section>' % (
                       figures_table(entries), legend(entries), e(render_several.several_report(entries, baseline))),
        "chart": charts_section(entries),
        "baseline": baseline_section(entries, baseline) if baseline else "",
        "instructions": instructions_section(entries),
        "code": code_section(entries),
        "notes": notes_section(entries),
        "facts": facts_section(entries),
    }
    nav = " ".join('<a href="#%s">%s</a>' % (key, e(name)) for key, name in sections if body[key])
    sources = ", ".join("%s (%s, %s)" % (path, render.machine(results), word) for path, word, results in entries)
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%s</title>
<style>%s</style>
</head>
<body>
<main>
<h1>%s</h1>
<p class="lede">The time of one operation of each of zandrel’s five kernels, in nanoseconds, for every build:
what each compiler and its options made of the same source.</p>
<nav>%s</nav>
%s
<footer>Made by tools/report from %s.</footer>
</main>
</body>
</html>
""" % (e(title_of(entries)), STYLE, e(title_of(entries)), nav,
       "\n".join(body[key] for key, _ in sections if body[key]), e(sources))


def write_page(entries, path, baseline=None):
    save.write_atomically(path, page(entries, baseline).encode("utf-8", "surrogateescape"))
