"""The table of the report's page, as reports/table.py decides it: each
machine's builds in the layout of the program's own table (a label and
five figures), each figure with its interval or the range of its runs,
the removed-work and wrong marks, a build's figures over time; and the
cells and helpers the page's other tables share (ratios with their
verdicts, the head in the program's layout, escaping).

What the page shows: docs/reports.md ("The page")."""

import html
import re

from reports import chart
from running import check
from reports import render
from reports import table
from common import zandrel_output
from figures import stats

KERNELS = zandrel_output.KERNELS
COLUMNS = zandrel_output.COLUMNS


def e(text):
    return html.escape(str(text), quote=True)


# Words a table's cell keeps on one line: its lines break between words,
# never inside one (a build's name at its hyphens, a date), nor within an
# interval ("0.91 – 1.10") or "work removed".
TOGETHER = re.compile(r"\S+ – \S+|work removed|\S*[-/]\S*")


def unbroken(text):
    """text escaped, each of its words with a hyphen or slash (and each
    interval, and "work removed") in a span that does not wrap."""
    text, out, at = str(text), [], 0
    for m in TOGETHER.finditer(text):
        out.append(e(text[at:m.start()]) + '<span class="nw">%s</span>' % e(m.group()))
        at = m.end()
    return "".join(out) + e(text[at:])


def slot_text(slot):
    return slot.strip() or "n/a"


def under_text(c):
    """What stands under a figure (table.FigureCell): its interval, or its
    runs' range and spread (and their number, where it is not the runs
    asked for)."""
    if c.under == "removed":
        return "work removed"
    if c.under == "interval":
        return "%s – %s" % tuple(slot_text(render.figure_slot(v)) for v in c.interval)
    if c.under == "one run":
        return "1 run"
    if c.under != "range":
        return ""
    text = "%s – %s" % tuple(slot_text(render.figure_slot(v)) for v in c.extent)
    if c.spread is not None:
        text += " · %.1f%%" % (100 * c.spread)
    return text + (" · %d runs" % c.count if c.count_told else "")


def figure_cell(source, b, c):
    """The cell of a table.FigureCell of build b of the result source."""
    value, mark = render.cell_slot(c)[:8].strip() or "n/a", c.mark
    classes = "num" + (" removed" if c.removed else "") + (" wrong" if c.wrong else "") + (" noisy" if c.noisy else "")
    ranges = [under_text(c)]
    if c.layouts is not None:
        ranges.append("layouts %.1f%%" % (100 * c.layouts))
    return ('<td class="%s" data-result="%s" data-build="%s" data-kernel="%s"%s><span class="value">%s</span>'
            '%s%s</td>'
            % (classes, e(source), e(b.name), c.kernel, ' title="%s"' % e(c.title) if c.title else "",
               e(value), '<span class="mark">%s</span>' % e(mark) if mark else "",
               "".join('<span class="range">%s</span>' % unbroken(text) for text in ranges if text)))


def judged_cell(judged, kernel, old, new):
    """A cell of new build's ratio over old's in a kernel as
    judging.judge_pair gives it (the two say whose work was removed), with
    data-kernel."""
    return ratio_cell(table.ratio(judged, kernel, old, new), kernel)


def ratio_cell(c, kernel=None):
    """A cell of a table.RatioCell: the ratio to the digits its interval
    supports, the interval and the verdict in words; where there is none,
    why."""
    where = ' data-kernel="%s"' % kernel if kernel else ""
    if c.why:
        return '<td class="num same why"%s>%s</td>' % (where, unbroken(chart.why_words(c)))
    css = {stats.FASTER: "faster", stats.SLOWER: "slower"}.get(c.verdict, "same")
    ranges = [verdict_text(c.ratio, c.verdict) if c.low is not None else "too few runs for a verdict"]
    if c.low is not None:
        ranges.insert(0, "%s – %s" % (slot_text(render.ratio_slot(c.low, c.low, c.high)),
                                      slot_text(render.ratio_slot(c.high, c.low, c.high))))
    return '<td class="num %s"%s>%s%s</td>' % (
        css, where, e(slot_text(render.ratio_slot(c.ratio, c.low, c.high))),
        "".join('<span class="range">%s</span>' % unbroken(text) for text in ranges))


def verdict_text(ratio, verdict):
    if verdict == stats.FASTER:
        return "%.3g× faster" % (1 / ratio)
    if verdict == stats.SLOWER:
        return "%.3g× slower" % ratio
    return {stats.SAME: "no difference shown", stats.SAME_CODE: "the same code: no difference"}.get(verdict, verdict)


def table_head(first="build", words=False, columns=table.COLUMNS):
    """The head of a table in the program's layout: the first column's
    name, the five columns' (table.Column; each heading on two lines, as
    the program prints them), and with words an empty one for the words
    after the rows."""
    cells = "".join('<th data-key="%s">%s</th>' % (c.kernel, "<br>".join(e(w) for w in c.heading.split(" ", 1)))
                    for c in columns)
    return '<thead><tr><th data-key="build">%s</th>%s%s</tr></thead>' % (
        e(first), cells, "<th></th>" if words else "")


def sort_values(name, figures):
    """The data-sort attributes of a build's rows: its name, and each
    kernel's figure where it has one (table.BuildRows' sort; a removed or
    wrong kernel, or one without a figure, sorts last)."""
    return " ".join(['data-sort-build="%s"' % e(name)] + ['data-sort-%s="%r"' % (k, v) for k, v in figures.items()])


def caption_body(kind, text, columns):
    """A tbody of one caption row (a machine's, a clock's), that sorting
    never moves: the builds' rows are sorted between two of them."""
    return '<tbody class="caption %s"><tr class="%s"><td colspan="%d">%s</td></tr></tbody>' % (
        kind, kind, columns, e(text))


def clock_bodies(builds, body, columns):
    """The tbodies of builds grouped by the clock that timed them, each
    group but this machine's under a caption naming its emulator; body(b)
    gives a build's tbody."""
    out = []
    for _, group in table.by_clock(builds):
        out += clock_head(group[0], columns) + [body(b) for b in group]
    return out


def clock_head(first, columns):
    """The caption over the builds timed by the clock of build first, none
    over this machine's."""
    caption = chart.clock_caption(first)
    return [caption_body("clock", caption, columns)] if caption else []


def figures_table(entries):
    """The table of every machine's builds, table.of's table in the layout
    of the program's own (a name and five figures), by machine and by the
    clock that timed them; each build's rows in a tbody of their own that
    the page's script sorts within its group."""
    shown = table.of(entries)
    groups = shown.groups
    bodies = []
    for group in groups:
        if len(groups) > 1:
            bodies.append(caption_body("machine", group.caption, 7))
        for clock in group.clocks:
            bodies += clock_head(clock.first, 7) + [build_body(rows) for rows in clock.builds]
    return ('<div class="scroll"><table class="figures sortable">%s%s</table></div>'
            % (table_head(words=True, columns=shown.columns), "\n".join(bodies)))


def build_body(rows):
    """A table.BuildRows as a tbody: its figure rows, the ratio of the last
    over the first, its status rows."""
    out = ['<tr class="%s"><td class="label">%s</td>%s<td class="word">%s</td></tr>'
           % ("later" if n else "first", unbroken(r.build.name if n == 0 else ""),
              "".join(figure_cell(r.source, r.build, c) for c in r.cells), unbroken(r.word))
           for n, r in enumerate(rows.figures)]
    if rows.change:
        out.append('<tr class="change"><td class="label"></td>%s<td class="word">last / first</td></tr>'
                   % "".join(ratio_cell(c) for c in rows.change))
    out += ['<tr><td class="label">%s</td><td class="status" colspan="5">%s</td><td class="word">%s</td></tr>'
            % (unbroken(r.build.name), e(r.text), unbroken(r.word)) for r in rows.statuses]
    return '<tbody class="build" data-build="%s" %s>%s</tbody>' % (
        e(rows.name), sort_values(rows.name, rows.sort), "".join(out))


status_text = table.status_text


def legend(entries):
    parts = ["Nanoseconds per operation; under each figure its 95% interval, or the range of its runs and "
             "their spread ((maximum − minimum) / median)."]
    builds = [b for _, _, results in entries for b in results.builds]
    if any(s.removed for b in builds for s in b.kernels.values()):
        parts.append("<b>%s</b> work removed: the runs printed under %g ns per operation, or were "
                     "still shorter than 250 clock steps at the last count; not a speed, the compiler removed "
                     "the kernel's work." % (render.REMOVED_SLOT.strip(), check.WORK_REMOVED_NS))
    if any(s.layout_spread is not None for b in builds for s in b.kernels.values()):
        parts.append("<b>layouts</b>: how far the figures of the build's layouts (the same machine code "
                     "placed at other addresses) lie apart, (highest − lowest) / median.")
    if any(s.wrong for b in builds for s in b.kernels.values()):
        parts.append("<b>wrong</b>: the kernel printed what a correct build does not; no figure.")
    if any(len(members) > 1 for _, members, _ in render.grouped(entries)):
        parts.append("<b>last / first</b>: the latest figure over the earliest, and whether the change is "
                     "beyond the noise.")
    return '<p class="legend">%s</p>' % " ".join(p if p.startswith("<b>") else e(p) for p in parts)
