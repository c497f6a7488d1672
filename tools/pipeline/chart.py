"""The chart of a comparison (matplotlib): one bar group per kernel, one bar
per build, on a log axis, the runs' range as error bars; with instruction
counts, a second panel; and a panel of the bytes of each kernel's machine
code.

    chart_format(path) -> "png", "svg" or None
    write_chart(results, path)    raises ChartError
"""

import io
import os

import check
import render
import save

COLUMNS = save.COLUMNS
KERNELS = save.KERNELS
# The lows and highs of a panel's bars without intervals, by kernel.
NO_BOUNDS = [None] * len(KERNELS)


class ChartError(Exception):
    """The chart cannot be drawn."""


def chart_format(path):
    """The chart's file format by the extension: png or svg (None for any
    other)."""
    ext = os.path.splitext(path)[1].lower()
    return ext[1:] if ext in (".png", ".svg") else None


def chart_panels(results):
    """The chart's panels: (title, axis label, builds' bars).  A bar is
    (label, figures by kernel, low and high by kernel, removed by kernel)."""
    bars = []
    for b in render.ran(results):
        ks = [b["kernels"][k] for k in KERNELS]
        # The 95% interval where there is one, else the runs' range.
        lows = [s["low"] if s.get("low") is not None else s["min"] for s in ks]
        highs = [s["high"] if s.get("high") is not None else s["max"] for s in ks]
        # An emulator's time is not the target's: its bars say so.
        label = b["label"].strip() + (" (under qemu)" if render.emulated(b) else "")
        bars.append((label, [s["figure"] for s in ks], lows, highs, [s["removed"] for s in ks]))
    stat = render.STAT_NAMES.get(results["settings"]["stat"], results["settings"]["stat"])
    panels = [("Time of one operation (%s of the runs; bars: the 95%% interval, or the runs' range)" % stat,
               "nanoseconds per operation", bars)]
    counted = [b for b in results["builds"] if b.get("instructions")]
    if counted:
        counter = " or ".join(c for c, runs_on in (("valgrind", "linux"), ("qemu", "qemu"))
                              if any(b["runs_on"] == runs_on for b in counted))
        panels.append(("Instructions executed per operation, under %s" % counter, "instructions per operation", [
            (b["label"].strip(), [render.per_op(b, k) for k in KERNELS], NO_BOUNDS, NO_BOUNDS,
             [check.instructions_removed(render.per_op(b, k)) for k in KERNELS]) for b in counted]))
    sized = [b for b in results["builds"] if (b.get("facts") or {}).get("sizes")]
    if sized:
        panels.append(("Machine code of each kernel (function call+ret: benchfn, f0, f1 and f2)", "bytes", [
            (b["label"].strip(), [b["facts"]["sizes"].get(k) for k in KERNELS], NO_BOUNDS, NO_BOUNDS,
             [False] * len(KERNELS)) for b in sized]))
    return panels


def write_chart(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ChartError("matplotlib is missing (Debian package python3-matplotlib): %s" % e)
    panels = chart_panels(results)
    if not any(bars for _, _, bars in panels):
        raise ChartError("no build ran, nothing to draw")
    fig, axes = plt.subplots(len(panels), 1, figsize=(11, 4.8 * len(panels)), squeeze=False)
    for ax, (title, unit, bars) in zip(axes[:, 0], panels):
        draw_panel(ax, title, unit, bars)
    fig.tight_layout()
    data = io.BytesIO()
    fig.savefig(data, format=chart_format(path))
    plt.close(fig)
    save.write_atomically(path, data.getvalue())


def draw_panel(ax, title, unit, bars):
    width = 0.8 / max(1, len(bars))
    shown = [v for _, values, _, _, removed in bars for v, r in zip(values, removed)
             if v is not None and v > 0 and not r]
    floor = min(shown) / 3 if shown else 0.01
    handles = []
    for n, (label, values, lows, highs, removed) in enumerate(bars):
        xs, heights, errors = [], [], [[], []]
        for k, value in enumerate(values):
            x = k - 0.4 + width * (n + 0.5)
            if value is None or value <= 0 or removed[k]:
                ax.text(x, floor, "removed" if removed[k] else "n/a", rotation=90,
                        ha="center", va="bottom", fontsize=7)
                continue
            xs.append(x)
            heights.append(value - floor)
            # Never below 0: a figure over layouts may lie a rounding off
            # its runs' range.
            errors[0].append(max(0.0, value - (lows[k] if lows[k] is not None else value)))
            errors[1].append(max(0.0, (highs[k] if highs[k] is not None else value) - value))
        handles.append(ax.bar(xs, heights, width, bottom=floor, yerr=errors, capsize=2))
    ax.set_yscale("log")
    ax.set_ylim(bottom=floor)
    ax.set_xticks(range(len(COLUMNS)))
    ax.set_xticklabels(COLUMNS)
    ax.set_ylabel(unit + " (log)")
    ax.set_title(title)
    legend(ax, handles, [label for label, *_ in bars], fontsize=7, ncol=2)


def legend(owner, handles, labels, **options):
    """A legend of an axes or figure with the builds' labels as text, as
    they are: never read as matplotlib's mathematics ("$1$", "$\\foo$"),
    and shown where they begin with "_" (which matplotlib leaves out of a
    legend), each set as the text of its entry once the legend is made."""
    made = owner.legend(handles, [" "] * len(labels), **options)
    for text, label in zip(made.get_texts(), labels):
        text.set_parse_math(False)
        text.set_text(label)
    return made


