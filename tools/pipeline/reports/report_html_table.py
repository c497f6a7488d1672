"""The table of the report's page: each machine's builds in the layout of
the program's own table (a label and five figures), each figure with its
interval or the range of its runs, the removed-work and wrong marks, a
build's figures over time; and the cells and helpers the page's other
tables share (ratios with their verdicts, the head in the program's
layout, escaping)."""

import html
import re

from reports import chart
from running import check
from reports import render
from storage import judging
from common import zandrel_output
from figures import stats

KERNELS = zandrel_output.KERNELS
COLUMNS = zandrel_output.COLUMNS
# A spread of the runs this large (a tenth of the median) is shown in
# warning colours: the figure is not to be trusted to its last digit.
NOISY = 0.1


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
    s = b.kernels[kernel]
    slot = render.result_slot(b, kernel)
    value, mark = slot[:8].strip() or "n/a", slot[8:].strip()
    classes = "num" + (" removed" if s["removed"] else "") + (" wrong" if s["wrong"] else "")
    if not s["removed"] and s.get("spread") is not None and s["spread"] >= NOISY:
        classes += " noisy"
    title = "work removed: not a speed" if mark == render.MARK_REMOVED else ""
    ranges = [spread_text(s, (results.invocation.settings or {}).get("runs"))]
    if s.get("layout_spread") is not None and not (s["removed"] or s["wrong"]):
        ranges.append("layouts %.1f%%" % (100 * s["layout_spread"]))
    return ('<td class="%s" data-result="%s" data-build="%s" data-kernel="%s"%s><span class="value">%s</span>'
            '%s%s</td>'
            % (classes, e(source), e(b.name), kernel, ' title="%s"' % e(title) if title else "",
               e(value), '<span class="mark">%s</span>' % e(mark) if mark else "",
               "".join('<span class="range">%s</span>' % unbroken(text) for text in ranges if text)))


def change_cell(old, new, kernel, paired=False, stat=None):
    """A cell of new build's figure over old's: the ratio, its 95%
    interval and the verdict in words."""
    return judged_cell(judging.judge_pair(old, new, kernel, paired, stat), of=(old, new, kernel))


def judged_cell(judged, kernel=None, of=None):
    """A cell of a ratio as judging.judge_pair gives it: the ratio to the digits
    its interval supports, the interval and the verdict in words; where
    there is none, why (of: the two builds and the kernel, to say whose
    work was removed)."""
    ratio, verdict, low, high = render.as_tuple(judged)
    where = ' data-kernel="%s"' % kernel if kernel else ""
    if ratio is None:
        return '<td class="num same why"%s>%s</td>' % (where, unbroken(chart.why_words(verdict, of)))
    css = {stats.FASTER: "faster", stats.SLOWER: "slower"}.get(verdict, "same")
    ranges = [verdict_text(ratio, verdict) if low is not None else "too few runs for a verdict"]
    if low is not None:
        ranges.insert(0, "%s – %s" % (slot_text(render.ratio_slot(low, low, high)),
                                      slot_text(render.ratio_slot(high, low, high))))
    return '<td class="num %s"%s>%s%s</td>' % (
        css, where, e(slot_text(render.ratio_slot(ratio, low, high))),
        "".join('<span class="range">%s</span>' % unbroken(text) for text in ranges))


def verdict_text(ratio, verdict):
    if verdict == stats.FASTER:
        return "%.3g× faster" % (1 / ratio)
    if verdict == stats.SLOWER:
        return "%.3g× slower" % ratio
    return "no difference shown" if verdict == stats.SAME else verdict


def table_head(first="build", words=False):
    """The head of a table in the program's layout: the first column's
    name, the five columns' (each on two lines, as the program prints
    them), and with words an empty one for the words after the rows."""
    cells = "".join('<th data-key="%s">%s</th>' % (k, "<br>".join(e(w) for w in column.split(" ", 1)))
                    for k, column in zip(KERNELS, COLUMNS))
    return '<thead><tr><th data-key="build">%s</th>%s%s</tr></thead>' % (
        e(first), cells, "<th></th>" if words else "")


def sort_values(b):
    """The data-sort attributes of a build's rows: its name, and each
    kernel's figure where it has one (a removed or wrong kernel, or one
    without a figure, sorts last)."""
    attrs = ['data-sort-build="%s"' % e(b.name)]
    for k in KERNELS:
        s = b.kernels[k]
        if b.runs and s["figure"] is not None and not (s["removed"] or s["wrong"]):
            attrs.append('data-sort-%s="%r"' % (k, s["figure"]))
    return " ".join(attrs)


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
    groups = chart.clock_groups(builds)
    for caption, group in groups:
        if caption:
            out.append(caption_body("clock", caption, columns))
        out += [body(b) for b in group]
    return out


def figures_table(entries):
    """The table of every machine's builds, in the layout of the program's
    own (a name and five figures), by machine and by the clock that timed
    them; each build's rows in a tbody of their own that the page's script
    sorts within its group."""
    groups = render.grouped(entries)
    by_source = {source: results for source, _, results in entries}
    bodies = []
    for caption, members, builds in groups:
        if len(groups) > 1:
            bodies.append(caption_body("machine", caption, 7))
        several = len(members) > 1
        present_of = {name: present for name, present in builds}
        latest = [present[-1][2] for _, present in builds]

        def body(b):
            present = present_of[b.name]
            rows = []
            shown = [p for p in present if p[2]["runs"]]
            for n, (source, word, build) in enumerate(shown):
                rows.append('<tr class="%s"><td class="label">%s</td>%s<td class="word">%s</td></tr>'
                            % ("later" if n else "first", unbroken(build["name"] if n == 0 else ""),
                               "".join(figure_cell(source, by_source[source], build, k) for k in KERNELS),
                               unbroken(word if several else "")))
            if len(shown) > 1:
                first, last = shown[0][2], shown[-1][2]
                stat = render.statistic_of(by_source[shown[-1][0]])
                rows.append('<tr class="change"><td class="label"></td>%s<td class="word">last / first</td></tr>'
                            % "".join(change_cell(first, last, k, stat=stat) for k in KERNELS))
            for source, word, build in present:
                if not build["runs"]:
                    rows.append('<tr><td class="label">%s</td><td class="status" colspan="5">%s</td>'
                                '<td class="word">%s</td></tr>'
                                % (unbroken(build["name"]), e(status_text(build)), unbroken(word if several else "")))
            last_ran = (shown or present)[-1][2]
            return '<tbody class="build" data-build="%s" %s>%s</tbody>' % (
                e(b.name), sort_values(last_ran), "".join(rows))
        bodies += clock_bodies(latest, body, 7)
    return ('<div class="scroll"><table class="figures sortable">%s%s</table></div>'
            % (table_head(words=True), "\n".join(bodies)))


def status_text(b):
    return b.status + (": " + b["reason"] if b.get("reason") else "")


def legend(entries):
    parts = ["Nanoseconds per operation; under each figure its 95% interval, or the range of its runs and "
             "their spread ((maximum − minimum) / median)."]
    builds = [b for _, _, results in entries for b in results.builds]
    if any(s["removed"] for b in builds for s in b.kernels.values()):
        parts.append("<b>%s</b> work removed: the runs printed under %g ns per operation, or were "
                     "still shorter than 250 clock steps at the last count; not a speed, the compiler removed "
                     "the kernel's work." % (render.REMOVED_SLOT.strip(), check.WORK_REMOVED_NS))
    if any(s.get("layout_spread") is not None for b in builds for s in b.kernels.values()):
        parts.append("<b>layouts</b>: how far the figures of the build's layouts (the same machine code "
                     "placed at other addresses) lie apart, (highest − lowest) / median.")
    if any(s["wrong"] for b in builds for s in b.kernels.values()):
        parts.append("<b>wrong</b>: the kernel printed what a correct build does not; no figure.")
    if any(len(members) > 1 for _, members, _ in render.grouped(entries)):
        parts.append("<b>last / first</b>: the latest figure over the earliest, and whether the change is "
                     "beyond the noise.")
    return '<p class="legend">%s</p>' % " ".join(p if p.startswith("<b>") else e(p) for p in parts)
