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
"""

import datetime
import html
import io
import os
import re

import chart
import check
import listings
import render
import stats
import save
import targets

KERNELS = save.KERNELS
COLUMNS = save.COLUMNS
# A loop listing longer than this many lines (after runs of the same
# instruction are folded into one line) is itself folded away.
LONG_LISTING = 90
# Runs of this many identical instructions or more show as one line and a
# count ("call f3" 900 times in a row).
REPEATED = 4
# A spread of the runs this large (a tenth of the median) is shown in
# warning colours: the figure is not to be trusted to its last digit.
NOISY = 0.1
# A line of a listing: its address, and the instruction.
INSTRUCTION = re.compile(r"(\s*[0-9a-fA-F]+:)(\s+)(\S+)(.*)\Z")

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


def e(text):
    return html.escape(str(text), quote=True)


def slot_text(slot):
    return slot.strip() or "n/a"


# ---- The table -------------------------------------------------------------

def spread_text(s, runs=None):
    """The interval of a kernel's figure, or its runs' range and spread
    (and their number, where it is not the runs asked for)."""
    if s["wrong"] or not s["count"]:
        return ""
    if s["removed"]:
        return "work removed"
    low_high = render.interval(s)
    if low_high:
        return "%s – %s" % tuple(slot_text(render.figure_slot(v)) for v in low_high)
    if s["count"] < 2:
        return "1 run"
    text = "%s – %s" % (slot_text(render.figure_slot(s["min"])), slot_text(render.figure_slot(s["max"])))
    if s["spread"] is not None:
        text += " · %.1f%%" % (100 * s["spread"])
    return text + (" · %d runs" % s["count"] if s["count"] != runs else "")


def figure_cell(source, results, b, kernel):
    s = b["kernels"][kernel]
    slot = render.result_slot(b, kernel)
    value, mark = slot[:8].strip() or "n/a", slot[8:].strip()
    classes = "num" + (" removed" if s["removed"] else "") + (" wrong" if s["wrong"] else "")
    if not s["removed"] and s.get("spread") is not None and s["spread"] >= NOISY:
        classes += " noisy"
    title = "work removed: not a speed" if mark == render.MARK_REMOVED else ""
    ranges = [spread_text(s, (results.get("settings") or {}).get("runs"))]
    if s.get("layout_spread") is not None and not (s["removed"] or s["wrong"]):
        ranges.append("layouts %.1f%%" % (100 * s["layout_spread"]))
    return ('<td class="%s" data-result="%s" data-build="%s" data-kernel="%s"%s><span class="value">%s</span>'
            '%s%s</td>'
            % (classes, e(source), e(b["name"]), kernel, ' title="%s"' % e(title) if title else "",
               e(value), '<span class="mark">%s</span>' % e(mark) if mark else "",
               "".join('<span class="range">%s</span>' % e(text) for text in ranges if text)))


def change_cell(old, new, kernel, paired=False, stat=None):
    """A cell of new build's figure over old's: the ratio, its 95%
    interval and the verdict in words."""
    ratio, verdict, low, high = render.compare_kernel(old, new, kernel, paired, stat)
    if ratio is None:
        return '<td class="num same">%s</td>' % e(verdict)
    css = {stats.FASTER: "faster", stats.SLOWER: "slower"}.get(verdict, "same")
    ranges = [verdict_text(ratio, verdict)]
    if low is not None:
        ranges.insert(0, "%.3g – %.3g" % (low, high))
    return '<td class="num %s">%s%s</td>' % (
        css, e(slot_text(render.figure_slot(ratio))),
        "".join('<span class="range">%s</span>' % e(text) for text in ranges))


def verdict_text(ratio, verdict):
    if verdict == stats.FASTER:
        return "%.3g× faster" % (1 / ratio)
    if verdict == stats.SLOWER:
        return "%.3g× slower" % ratio
    return verdict


def table_head(first="build", words=False):
    """The head of a table in the program's layout: the first column's
    name, the five columns' (each on two lines, as the program prints
    them), and with words an empty one for the words after the rows."""
    cells = "".join("<th>%s</th>" % "<br>".join(e(w) for w in column.split(" ", 1)) for column in COLUMNS)
    return "<thead><tr><th>%s</th>%s%s</tr></thead>" % (e(first), cells, "<th></th>" if words else "")


def figures_table(entries):
    """The table of every machine's builds, in the layout of the program's
    own (a label and five figures), grouped and ordered as the text is."""
    groups = render.grouped(entries)
    by_source = {source: results for source, _, results in entries}
    rows = []
    for caption, members, builds in groups:
        if len(groups) > 1:
            rows.append('<tr class="machine"><td colspan="7">%s</td></tr>' % e(caption))
        several = len(members) > 1
        for name, present in builds:
            shown = [p for p in present if p[2]["runs"]]
            for n, (source, word, b) in enumerate(shown):
                rows.append('<tr class="%s" data-build="%s"><td class="label">%s</td>%s<td class="word">%s</td></tr>'
                            % ("later" if n else "first", e(b["name"]), e(b["label"] if n == 0 else ""),
                               "".join(figure_cell(source, by_source[source], b, k) for k in KERNELS),
                               e(" ".join(w for w in (word if several else "", emulated_word(b)) if w))))
            if len(shown) > 1:
                first, last = shown[0][2], shown[-1][2]
                stat = render.statistic_of(by_source[shown[-1][0]])
                rows.append('<tr class="change"><td class="label"></td>%s<td class="word">last / first</td></tr>'
                            % "".join(change_cell(first, last, k, stat=stat) for k in KERNELS))
            for source, word, b in present:
                if not b["runs"]:
                    rows.append('<tr data-build="%s"><td class="label">%s</td><td class="status" colspan="5">%s</td>'
                                '<td class="word">%s</td></tr>'
                                % (e(b["name"]), e(b["label"]), e(status_text(b)), e(word if several else "")))
    return ('<div class="scroll"><table class="figures">%s<tbody>%s</tbody></table></div>'
            % (table_head(words=True), "\n".join(rows)))


def emulated_word(b):
    """The mark of a build whose times are an emulator's."""
    return "under qemu: the emulator's time" if render.emulated(b) else ""


def machine_text(b):
    """The instruction set of an emulated build's code, for its listings."""
    t = targets.emulated(b.get("target")) if render.emulated(b) else None
    return "%s code, run under %s" % (t["name"], t["qemu"]) if t else None


def status_text(b):
    return b["status"] + (": " + b["reason"] if b.get("reason") else "")


def legend(entries):
    parts = ["Nanoseconds per operation; under each figure its 95% interval, or the range of its runs and "
             "their spread ((maximum − minimum) / median)."]
    builds = [b for _, _, results in entries for b in results["builds"]]
    if any(s["removed"] for b in builds for s in b["kernels"].values()):
        parts.append("<b>%s</b> work removed: under %g ns per operation, or still shorter than 250 clock "
                     "steps at the last count; not a speed, the compiler removed the kernel's work."
                     % (render.MARK_REMOVED, check.WORK_REMOVED_NS))
    if any(s.get("layout_spread") is not None for b in builds for s in b["kernels"].values()):
        parts.append("<b>layouts</b>: how far the figures of the build's layouts (the same machine code "
                     "placed at other addresses) lie apart, (highest − lowest) / median.")
    if any(s["wrong"] for b in builds for s in b["kernels"].values()):
        parts.append("<b>wrong</b>: the kernel printed what a correct build does not; no figure.")
    if any(len(members) > 1 for _, members, _ in render.grouped(entries)):
        parts.append("<b>last / first</b>: the latest figure over the earliest, and whether the change is "
                     "beyond the noise.")
    return '<p class="legend">%s</p>' % " ".join(p if p.startswith("<b>") else e(p) for p in parts)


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
    taken = {source: render.moment(results) for source, _, results in members}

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
                errors = [[(p[1] - p[2]) / first for p in points], [(p[3] - p[1]) / first for p in points]]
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


# ---- Machine code ------------------------------------------------------------------

def program_of(results, b):
    """The program a result's build ran, if it is still where the runs left
    it (the invocation's folder holds builds/NAME/ beside runs/NAME/) and
    was not built again since: (path, None), or (None, why not)."""
    outputs = [r.get("output") for r in b["runs"] if r.get("output")]
    if not outputs:
        return None, "the result holds no machine code, and no runs to find its program by"
    run_folder = os.path.dirname(outputs[0])
    folder = os.path.join(os.path.dirname(os.path.dirname(run_folder)), "builds", os.path.basename(run_folder))
    path = os.path.join(folder, "zandrel.exe" if b.get("runs_on") == "dosbox" else "zandrel")
    if not os.path.isfile(path):
        return None, "the result holds no machine code, and its program %s is gone" % path
    if newer_than(path, results):
        return None, "the result holds no machine code, and its program %s was built again since" % path
    return path, None


def newer_than(path, results):
    """Whether a file was written after the result was taken."""
    taken = render.moment(results)
    if taken == datetime.datetime.min.replace(tzinfo=datetime.timezone.utc):
        return True
    return os.path.getmtime(path) > taken.timestamp() + 1


def build_listings(results, b):
    """A build's listings: those saved with the result, else read from its
    program if that is still there; or (None, why not)."""
    if b.get("listings"):
        return b["listings"], None
    if b.get("listings_error"):
        return None, b["listings_error"]
    program, why = program_of(results, b)
    if program is None:
        return None, why
    try:
        return listings.listings(program, b.get("runs_on") or "linux"), None
    except (listings.ListingError, OSError, RuntimeError) as error:
        return None, str(error)


def folded(lines):
    """Lines of a listing with each run of REPEATED or more instructions
    that differ only in their address shown once, and how many there are:
    [(line, times)]."""
    runs = []
    for line in lines:
        body = line.split(":", 1)[1] if INSTRUCTION.match(line) else None
        if runs and body is not None and runs[-1][1] == body:
            runs[-1][0].append(line)
        else:
            runs.append(([line], body))
    shown = []
    for same, _ in runs:
        shown += [(same[0], len(same))] if len(same) >= REPEATED else [(line, 1) for line in same]
    return shown


def marked_up(text):
    """A listing's text as HTML: the addresses dimmed, the mnemonics in
    bold, branches, calls and returns told apart."""
    lines = text.rstrip("\n").split("\n")
    out = []
    for line, times in folded(lines):
        if line == listings.OUT_OF_LINE:
            out.append('<span class="gap">%s</span>' % e(line.strip()))
            continue
        found = INSTRUCTION.match(line)
        if not found:
            out.append(e(line))
            continue
        address, space, op, rest = found.groups()
        kind = (" jump" if op.lower().startswith(("j", "loop")) else " call" if op.lower().startswith("call")
                else " ret" if op.lower().startswith(("ret", "iret")) else "")
        out.append('<span class="addr">%s</span>%s<span class="op%s">%s</span>%s' % (
            e(address), space, kind, e(op), e(rest)))
        if times > 1:
            out.append('<span class="again">    … and %d times more the same</span>' % (times - 1))
    return "\n".join(out)


def count_instructions(text):
    return sum(1 for line in text.splitlines() if INSTRUCTION.match(line))


def listing_block(title, text, open_=False):
    if text is None:
        return ""
    return '<details%s><summary>%s (%d instructions)</summary><pre>%s</pre></details>' % (
        " open" if open_ else "", e(title), count_instructions(text), marked_up(text))


def listing_column(who, what, entry, kernel, error):
    """One build's column of a kernel: its label, the lines of what (the
    loop's size, the figures), the loop, the folded function and callees."""
    head = '<header><span class="who">%s</span>%s</header>' % (
        e(who), "".join('<span class="what">%s</span>' % e(line) for line in what))
    if error:
        return '<div class="listing">%s<div class="none">%s</div></div>' % (head, e(error))
    loop = entry.get("loop")
    parts = [head]
    if loop is None:
        parts.append('<div class="none">No loop is left in the machine code: the compiler removed it.</div>')
    else:
        n = count_instructions(loop)
        shown = len(folded(loop.rstrip("\n").split("\n")))
        if shown > LONG_LISTING:
            parts.append(listing_block("the timed loop", loop))
        else:
            parts.append('<pre class="loop" data-instructions="%d">%s</pre>' % (n, marked_up(loop)))
    parts.append(listing_block("the whole function %s" % kernel, entry.get("function")))
    for name, text in sorted((entry.get("calls") or {}).items()):
        if text is None:
            parts.append('<div class="none">%s: no function of its own, expanded in line.</div>' % e(name))
        else:
            parts.append(listing_block(name, text))
    return '<div class="listing" data-kernel="%s">%s</div>' % (kernel, "".join(parts))


def figure_text(b, kernel):
    s = b["kernels"][kernel]
    if s["removed"]:
        return "work removed"
    if s["count"] == 0 and not s["wrong"]:
        return "not measured"
    return slot_text(render.result_slot(b, kernel)) + ("" if s["wrong"] else " ns")


def loop_sizes(columns):
    """A table of the instructions in each build's timed loops, kernel by
    kernel: where a loop was removed it says so."""
    rows = []
    for who, uses, found, error in columns:
        cells = []
        for kernel in KERNELS:
            entry = (found or {}).get(kernel)
            if not entry:
                cells.append('<td class="num same">–</td>')
            elif entry.get("loop") is None:
                cells.append('<td class="num removed" data-kernel="%s"><span class="value">no loop</span></td>' % kernel)
            else:
                cells.append('<td class="num" data-kernel="%s"><span class="value">%d</span></td>'
                             % (kernel, count_instructions(entry["loop"])))
        rows.append('<tr><td class="label">%s</td>%s</tr>' % (e(who), "".join(cells)))
    return ('<div class="scroll"><table class="figures sizes">%s<tbody>%s</tbody></table></div>'
            '<p class="legend">Instructions in each timed loop (blocks out of line included); “no loop”: the '
            'compiler removed it.</p>' % (table_head("instructions in the loop"),
                                           "".join(rows)))


def code_section(entries):
    """Each kernel's timed loop in every build side by side; a build whose
    listings are the same in several results is shown once, with the
    figures of each."""
    columns, seen = [], {}
    for path, word, results in entries:
        for b in render.ran(results):
            found, error = build_listings(results, b)
            key = (b["name"], repr(found) if found else error)
            if key not in seen:
                seen[key] = (b["label"].strip(), [], found, error)
                columns.append(seen[key])
            seen[key][1].append((results, word, b))
    if not columns:
        return ""
    several = len(entries) > 1
    parts = ['<section id="code"><h2>Machine code of the timed loops</h2><p>The instructions that run each '
             'kernel’s iterations, from the target of the loop’s backward jump to that jump (blocks the '
             'compiler placed out of the way follow it), for every build; the whole function folds out '
             'below each loop, and for the call-and-return kernel the functions of its call tree.</p>']
    parts.append(loop_sizes(columns))
    for kernel, column in zip(KERNELS, COLUMNS):
        blocks = []
        for who, uses, found, error in columns:
            entry = (found or {}).get(kernel)
            what = [machine_text(uses[-1][2])] if machine_text(uses[-1][2]) else []
            if entry and entry.get("loop"):
                what.append("a loop of %d instructions" % count_instructions(entry["loop"]))
            size = ((uses[-1][2].get("facts") or {}).get("sizes") or {}).get(kernel)
            if size is not None:
                what.append("%d bytes of code%s" % (size, " with f0, f1, f2" if kernel == "benchfn" else ""))
            for results, word, b in uses:
                what.append(figure_text(b, kernel) + (" · %s, %s" % (results.get("host") or "?", word)
                                                      if several else ""))
            blocks.append(listing_column(who, what, entry or {}, kernel,
                                         error or (None if entry else "no listing of %s kept" % kernel)))
        parts.append('<h3>%s <span class="sub">· %s</span></h3><div class="listings">%s</div>'
                     % (e(column), e(kernel), "\n".join(blocks)))
    parts.append("</section>")
    return "\n".join(parts)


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
                       figures_table(entries), legend(entries), e(render.several_report(entries, baseline))),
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
