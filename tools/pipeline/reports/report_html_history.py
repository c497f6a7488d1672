"""The page of tools/report --build --html: one build's figures (and its
ratios to a baseline) over its invocations on each machine, drawn as the
main page draws its charts (chart.history), each change found marked
where it starts with its size and date, each new compiler where it came
in; a table of the invocations in the main page's style, each linked to
its own report (pages of their own in a folder beside it); and the text
below.  One file that needs nothing else to be viewed.

The manual's page: docs/reports.md ("Changes over time")."""

import datetime
import os

from figures import changes
from reports import chart
from common import folders
from common import records
from reports import render
from reports import render_several
from reports import report_html
from reports.report_html_table import e, slot_text, unbroken
from storage import files
from common import zandrel_output
from common.words import counted

KERNELS = zandrel_output.KERNELS

STYLE = """
table.history td.date { white-space: nowrap; font-size: .85rem; }
table.history td.number { font-family: var(--mono); font-size: .86rem; }
table.history tr.definition td { background: var(--soft); color: var(--muted); font-style: italic;
                                 font-size: .85rem; }
table.history tr.left-out td { color: var(--muted); }
ul.changes li { margin: .2rem 0; } ul.changes .size { font-family: var(--mono); font-weight: 600; }
.nw { white-space: nowrap; }
"""


def moment_of(h, n):
    """An invocation's date as a UTC datetime, or None."""
    try:
        return chart.utc(datetime.datetime.fromisoformat(str(h.invocations[n]["date"])))
    except ValueError:
        return None


def compiler_changes(h):
    """[(number, words, mark)] of each invocation of h from which the
    build's compiler changed (h.changed: its version line or executable),
    or the programs it built did (h.programs_changed), or the build of its
    name is another (its definition changed): the
    words over its row, and the mark's on the charts."""
    out = []
    for before, n in zip(h.order, h.order[1:]):
        if h.marks_at(n):
            # Its compiler, or the programs it built (their digests).
            out.append((n, h.marks_at(n)[0], "compiler" if n in h.changed else "programs"))
        elif h.which.get(n) != h.which.get(before):
            out.append((n, "another build of this name: %s" % records.described(h.which.get(n)), "another build"))
    return out


def between(h, order, n):
    """The moment a change starting at invocation n is drawn at: midway
    between it and the invocation before it in order."""
    at = moment_of(h, n)
    i = order.index(n)
    before = moment_of(h, order[i - 1]) if i else None
    return at if before is None or at is None else before + (at - before) / 2


def short(h, n):
    """"12-09" of an invocation's date."""
    return h.dates[n][5:10]


def series(h, order, values, found):
    """The points and marks of chart.history for values(n) over order, and
    why a kernel has none."""
    points, why = {}, {}
    for k in KERNELS:
        why[k] = ("work removed" if order and all(k in h.invocations[n]["removed"] for n in order) else
                  "no ratio" if values != h.figures else "no figure")
        ps = []
        for n in order:
            v = values(n).get(k)
            at = moment_of(h, n)
            if at is None or not v or not all(chart.finite(x) for x in v):
                continue
            ps.append((at, v[0], min(v[0], v[1]), max(v[0], v[2])))
        if ps:
            points[k] = ps
    marks = {k: [(between(h, order, n), "×%.3g\n%s" % (s.size, short(h, n)), "change")
                 for n, s, _ in found[k] if between(h, order, n) is not None] for k in KERNELS}
    marks[None] = [(between(h, order, n), "%s\n%s" % (mark.replace(" ", "\n"), short(h, n)), "compiler")
                   for n, _, mark in compiler_changes(h) if n in order and between(h, order, n) is not None]
    return points, marks, why


def figure(h, order, values, found, title, salt):
    points, marks, why = series(h, order, values, found)
    if not points:
        return "<p class=\"muted\">No figure to draw: %s.</p>" % e(
            "every kernel's work removed or without a figure" if order else "no invocation")
    svg = report_html.svg_of(lambda fig: chart.history(fig, title, points, marks, why),
                             (chart.WIDTH_INCHES, chart.HISTORY_INCHES), salt)
    return ('<figure class="history">%s<figcaption>Each invocation’s figure with its whole 95%% interval, on a log '
            'axis of its own for each kernel; <span style="color:%s">dashed</span>: a change found (its size after / '
            'before, and the day of the first invocation after it); <span style="color:%s">dotted</span>: the '
            'compiler changed (or another build of the name) from that day on.</figcaption></figure>'
            % (svg, chart.MARK_COLOURS["change"], chart.MARK_COLOURS["compiler"]))


def changes_list(h, found, what):
    items = ['<li>%s: <span class="size">×%.4g</span> (%.4g to %.4g) from %s (invocation %d); %s</li>'
             % (e(zandrel_output.COLUMNS[KERNELS.index(k)]), s.size, s.low, s.high, e(h.dates[n]), n,
                e(render_several.coincides(became)))
             for k in KERNELS for n, s, became in found[k]]
    if not items:
        return "<p>No change found in %s.</p>" % e(what)
    return '<p>Changes found in %s (after / before, 95%% interval):</p><ul class="changes">%s</ul>' % (
        e(what), "".join(items))


def value_cell(v, removed, kernel, ratio=False):
    if removed and ratio:
        return '<td class="num same why" data-kernel="%s">%s</td>' % (kernel, unbroken("work removed"))
    if removed:
        return ('<td class="num removed" data-kernel="%s"><span class="value">0</span><span class="mark">%s'
                '</span><span class="range">%s</span></td>' % (kernel, render.MARK_REMOVED, unbroken("work removed")))
    if not v or v[0] is None:
        return '<td class="num" data-kernel="%s"><span class="value">-</span></td>' % kernel
    value, low, high = v
    text = slot_text(render.figure_slot(value))
    interval = ("%s – %s" % (slot_text(render.figure_slot(low)), slot_text(render.figure_slot(high)))
                if low is not None and high is not None else "")
    return '<td class="num" data-kernel="%s"><span class="value">%s</span>%s</td>' % (
        kernel, e(text), '<span class="range">%s</span>' % unbroken(interval) if interval else "")


def table(h, order, values, links, figures=False):
    """The invocations of a history, one row each, each linked to its
    report; a line where the build's definition changes."""
    rows = []
    changed = {n: words for n, words, _ in compiler_changes(h)}
    for n in order:
        if n in changed:
            rows.append('<tr class="definition"><td colspan="8">%s (from here)</td></tr>' % e(changed[n]))
        removed = h.invocations[n]["removed"]
        left_out = h.invocations[n]["left_out"]
        number = ('<a href="%s">%d</a>' % (e(links[n]), n)) if links and n in links else "%d" % n
        rows.append('<tr class="%s" data-invocation="%d"><td class="date">%s</td><td class="number">%s</td>%s'
                    '<td class="word">%s</td></tr>'
                    % ("left-out" if left_out else "", n, e(h.dates[n]), number,
                       "".join(value_cell(values(n).get(k), k in removed, k, not figures) for k in KERNELS),
                       e("left out: %s" % left_out if left_out else "")))
    head = "".join('<th>%s</th>' % "<br>".join(e(w) for w in column.split(" ", 1)) for column in zandrel_output.COLUMNS)
    return ('<div class="scroll"><table class="figures history"><thead><tr><th>date</th><th>invocation</th>%s'
            '<th></th></tr></thead><tbody>%s</tbody></table></div>' % (head, "".join(rows)))


def links_folder(path):
    """The folder beside the page that holds the invocations' reports."""
    stem = os.path.splitext(path)[0]
    return stem + "-invocations"


def page(histories, name, baseline, text, links=None):
    """The page's text; links {invocation number: the address of its
    report, relative to the page}."""
    body = []
    for m, h in enumerate(histories):
        body.append('<section id="machine-%d"><h2>%s <span class="muted">· %s, %s to %s</span></h2>' % (
            m, e(h.machine()), e(counted(len(h.order), "invocation")), e(h.dates[h.order[0]]),
            e(h.dates[h.order[-1]])))
        found = h.steps(h.figures, h.order, changes.steps)
        body.append(figure(h, h.order, h.figures, found, "%s: nanoseconds per operation, on log axes" % name,
                           "zandrel-history-%d" % m))
        body.append(changes_list(h, found, "the figures"))
        if any(h.invocations[n]["removed"] for n in h.order):
            body.append('<p class="legend">%s</p>' % e(render.REMOVED_NOTE))
        body.append(table(h, h.order, h.figures, links, figures=True))
        with_ratio = [n for n in h.order if n in h.ratios]
        if baseline:
            body.append("<h3>Over %s in the same invocation</h3>" % e(baseline))
            if with_ratio:
                found = h.steps(h.ratios.get, with_ratio, changes.steps)
                body.append(figure(h, with_ratio, h.ratios.get, found, "%s over %s, on log axes" % (name, baseline),
                                   "zandrel-history-ratio-%d" % m))
                body.append(changes_list(h, found, "the ratios"))
                body.append(table(h, with_ratio, h.ratios.get, links))
            else:
                body.append("<p>No ratios to %s: it did not run in these invocations.</p>" % e(baseline))
        body.append("</section>")
    if not histories:
        body.append("<p>No invocation of %s among those chosen.</p>" % e(name))
    nav = " ".join('<a href="#machine-%d">%s</a>' % (m, e(h.machine())) for m, h in enumerate(histories))
    body.append('<section id="text"><h2>The same as text</h2><details class="text"><summary>The text of '
                'tools/report --build</summary><pre>%s</pre></details></section>' % e(text))
    return report_html.document(
        "zandrel: the history of %s" % name, STYLE,
        "The figures of %s in each invocation saved, in nanoseconds per operation, on each machine%s: how they "
        "moved, and where they changed. Each invocation’s number links to its own report."
        % (name, ", and over %s in the same invocation" % baseline if baseline else ""),
        nav + ' <a href="#text">The same as text</a>', "\n".join(body), "Made by tools/report --build.")


def write_page(histories, name, baseline, text, path, report_of=None):
    """The page at path; with report_of(number, path), each invocation's
    report written first into links_folder(path), and linked."""
    links = {}
    if report_of:
        folder = links_folder(path)
        numbers = sorted({n for h in histories for n in h.order})
        if numbers:
            folders.own_folder(os.path.dirname(os.path.abspath(folder)), os.path.basename(folder))
        for n in numbers:
            target = os.path.join(folder, "invocation-%d.html" % n)
            if report_of(n, target):
                links[n] = "%s/%s" % (os.path.basename(folder), os.path.basename(target))
    files.write_atomically(path, page(histories, name, baseline, text, links).encode("utf-8", "surrogateescape"))
