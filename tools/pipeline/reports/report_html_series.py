"""The version series on the report's page: each series' versions in
version order, the step between each two consecutive versions per kernel
(ratio, interval, verdict), and for each kernel whose step shows a
difference the timed loop of both versions side by side, the lines that
differ marked (as the machine code section marks the two builds chosen).

The manual's page: docs/comparing.md ("Versions in order")."""

from reports import render_series
from reports.report_html_code import build_listings, figure_text, listing_column
from reports.report_html_table import COLUMNS, KERNELS, e, judged_cell, table_head, unbroken

STYLE = """
#versions .listings.two { grid-template-columns: repeat(2, minmax(0, 1fr)); }
#versions ol.versions { font-family: var(--mono); font-size: .88rem; }
"""


def step_body(step, old, new):
    return ('<tbody class="build" data-build="%s"><tr><td class="label">%s<br><span class="sub">over %s</span>'
            '</td>%s</tr></tbody>' % (e(new.name), unbroken(new.name), unbroken(old.name),
                                      "".join(judged_cell(step.ratios[k], k, old, new) for k in KERNELS)))


def pair_of_loops(results, old, new, kernel):
    """The two versions' columns of a kernel, side by side."""
    blocks = []
    for n, b in enumerate((old, new)):
        found, error = build_listings(results, b)
        entry = (found or {}).get(kernel)
        blocks.append(listing_column(b.name, [figure_text(b, kernel)], entry or {}, kernel,
                                     error or (None if entry else "no listing of %s kept" % kernel), n, b.name))
    return '<div class="listings two">%s</div>' % "\n".join(blocks)


def series_section(entries):
    parts = []
    for path, word, results in entries:
        for s in render_series.of(results):
            parts.append('<h3>%s <span class="sub">· %s, %s</span></h3>' % (e(s.name), e(results.invocation.host
                                                                                           or "?"), e(word)))
            parts.append('<ol class="versions">%s</ol>' % "".join(
                "<li>%s: %s</li>" % (e(v["build"]), e(render_series.version_of(results, v))) for v in s.versions))
            found = render_series.steps_shown(results, s)
            if not found:
                parts.append("<p>No steps: fewer than two versions ran.</p>")
                continue
            parts.append('<div class="scroll"><table class="ratios">%s%s</table></div>'
                         % (table_head("version over the one before"),
                            "".join(step_body(step, old, new) for step, old, new, _ in found)))
            for step, old, new, kernels in found:
                for k in kernels:
                    parts.append('<h4>%s <span class="sub">· %s, %s to %s</span></h4>%s'
                                 % (e(COLUMNS[KERNELS.index(k)]), k, e(old.name), e(new.name),
                                    pair_of_loops(results, old, new, k)))
    if not parts:
        return ""
    return ('<section id="versions"><h2>Versions in order</h2><p>Each compiler command built with every '
            'installed version of its family, in version order; each version’s time over that of the '
            'version before it, from the runs the two took in the same rounds, with the ratio’s 95%% '
            'interval and a verdict; and for each kernel whose step shows a difference, its timed loop in '
            'both versions side by side, the lines that differ marked.</p>%s</section>' % "\n".join(parts))
