"""The page of tools/report --build --html: one build's figures (and its
ratios to a baseline) over its invocations on each machine, drawn, with
the changes found marked where they start, and the text below; one file
that needs nothing else to be viewed (the charts are SVG inside it).

    write_page(histories, name, baseline, text, path)
"""

import html
import math

from figures import changes
from storage import save
from common import zandrel_output

KERNELS = zandrel_output.KERNELS
WIDTH, HEIGHT, PAD = 560, 150, 36

STYLE = """body{font-family:sans-serif;margin:1.5em;color:#222}h1{font-size:1.3em}h2{font-size:1.1em}
.charts{display:flex;flex-wrap:wrap;gap:12px}figure{margin:0}figcaption{font-size:.85em}
svg{background:#fafafa;border:1px solid #ddd}.change{stroke:#c00;stroke-dasharray:4 3}
.compiler{stroke:#a60;stroke-dasharray:1 3;stroke-width:2}
.point{fill:#246}.bar{stroke:#8aa;stroke-width:1}.axis{stroke:#999}text{font-size:10px;fill:#444}
pre{font-size:.85em;background:#f4f4f4;padding:1em;overflow-x:auto}"""


def chart(h, order, values, kernel, found):
    """The SVG of one kernel's series: each invocation's figure and its
    interval, a dashed line before the first invocation after each change."""
    points = [(i, values(n).get(kernel)) for i, n in enumerate(order)]
    points = [(i, p) for i, p in points if p and p[0] and p[0] > 0 and all(
        isinstance(v, float) and math.isfinite(v) for v in p)]
    if not points:
        return None
    lows = [p[1] for _, p in points]
    highs = [p[2] for _, p in points]
    top, bottom = max(highs), min(lows)
    if top <= bottom:
        top, bottom = bottom * 1.01, bottom * 0.99

    def x(i):
        return PAD + (WIDTH - 2 * PAD) * (i / max(len(order) - 1, 1))

    def y(v):
        return HEIGHT - PAD / 2 - (HEIGHT - PAD) * (v - bottom) / (top - bottom)
    parts = ['<line class="axis" x1="%d" y1="%d" x2="%d" y2="%d"/>' % (PAD, HEIGHT - PAD / 2, WIDTH - PAD,
                                                                        HEIGHT - PAD / 2)]
    parts += ['<text x="2" y="%.1f">%s</text>' % (y(v) + 3, html.escape("%.4g" % v)) for v in (top, bottom)]
    for i, (value, low, high) in points:
        parts.append('<line class="bar" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f"/>' % (x(i), y(low), x(i), y(high)))
        parts.append('<circle class="point" cx="%.1f" cy="%.1f" r="2.2"><title>%s: %s</title></circle>'
                     % (x(i), y(value), html.escape(h.dates[order[i]]), html.escape("%.4g" % value)))
    for n in order[1:]:
        if n in h.changed:
            i = order.index(n) - 0.5
            parts.append('<line class="compiler" x1="%.1f" y1="4" x2="%.1f" y2="%d"><title>%s</title></line>'
                         % (x(i), x(i), HEIGHT - PAD / 2, html.escape("the compiler changed: " + h.changed[n])))
    for n, step, became in found:
        i = order.index(n) - 0.5
        title = "x%.4f from %s%s" % (step.size, h.dates[n], ", with a change of the compiler" if became else "")
        parts.append('<line class="change" x1="%.1f" y1="4" x2="%.1f" y2="%d"><title>%s</title></line>'
                     % (x(i), x(i), HEIGHT - PAD / 2, html.escape(title)))
        parts.append('<text x="%.1f" y="12" fill="#c00">x%.3f</text>' % (x(i) + 3, step.size))
    return '<svg width="%d" height="%d" role="img">%s</svg>' % (WIDTH, HEIGHT, "".join(parts))


def section(title, h, order, values):
    found = h.steps(values, order, changes.steps)
    charts = []
    for k in KERNELS:
        drawn = chart(h, order, values, k, found[k])
        if drawn:
            charts.append("<figure>%s<figcaption>%s (%s)</figcaption></figure>"
                          % (drawn, html.escape(save.COLUMNS[KERNELS.index(k)]), html.escape(k)))
    return "<h3>%s</h3><div class=\"charts\">%s</div>" % (html.escape(title), "".join(charts) or "<p>none</p>")


def page(histories, name, baseline, text):
    body = ["<h1>History of %s</h1>" % html.escape(name)]
    for h in histories:
        body.append("<h2>%s: %d invocations, %s to %s</h2>" % (html.escape(h.machine()), len(h.order),
                                                               html.escape(h.dates[h.order[0]]),
                                                               html.escape(h.dates[h.order[-1]])))
        body += ["<p class=\"compiler-changed\">The compiler changed from %s (invocation %d): %s</p>"
                 % (html.escape(h.dates[n]), n, html.escape(h.changed[n])) for n in h.order if n in h.changed]
        body.append(section("Figures (ns)", h, h.order, h.figures))
        with_ratio = [n for n in h.order if n in h.ratios]
        if baseline and with_ratio:
            body.append(section("Over %s in the same invocation" % baseline, h, with_ratio, h.ratios.get))
    body.append("<h2>The same as text</h2><pre>%s</pre>" % html.escape(text))
    return ("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>History of %s</title>"
            "<style>%s</style></head><body>%s</body></html>\n" % (html.escape(name), STYLE, "".join(body)))


def write_page(histories, name, baseline, text, path):
    save.write_atomically(path, page(histories, name, baseline, text).encode("utf-8", "surrogateescape"))
