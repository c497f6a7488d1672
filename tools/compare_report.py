"""What tools/compare makes of its runs: the statistics of each build, the
combined table and its notes, the JSON and CSV files, the chart, and the
comparison of two saved JSON results (--diff).

The results are one dictionary, saved as the JSON file:
    format, date, host, cpu, settings (how the runs were taken),
    kernels and columns (in the table's order),
    builds: one dictionary each with name, label, kind (profile or adhoc),
        command, description, runs_on, compiler_version, status, reason,
        runs (each run's status, problems, figures and removed marks by
        kernel, exit, seconds, output), kernels (by kernel: figure, median,
        min, max, spread, count, removed, wrong) and, with --instructions,
        instructions (by kernel: instructions, operations and per_op, as
        tools/instructions.py counts them) or instructions_error.
"""

import csv
import datetime
import json
import math
import os
import platform
import statistics
import textwrap

import zandrel_output

FORMAT = "zandrel-compare 1"
KERNELS = zandrel_output.KERNELS
# The table's column names, "register int" and so on, from its two header lines.
COLUMNS = tuple(" ".join(words) for words in zip(zandrel_output.HEADER1.split(), zandrel_output.HEADER2.split()))
# A figure under this many nanoseconds per operation is not a speed: it is a
# twentieth of a cycle of a 5 GHz processor, and no processor finishes
# twenty of these operations (each one depends on the one before) in a
# cycle.  The compiler removed the work.
WORK_REMOVED_NS = 0.01
# Build statuses that only mean "not on this machine": no failure unless the
# user asked for that build by name.
ABSENT = ("cannot be built here", "cannot be run here")
MARK_REMOVED = "*"
MARK_SIGNIFICANT = "!"


class ReportError(Exception):
    """A saved result that cannot be read."""


class ChartError(Exception):
    """The chart cannot be drawn."""


def work_removed(m):
    """Whether a kernel's measurement shows that its work was removed: the
    trial search ran out at the last count with the trial still shorter
    than 250 clock steps, or the figure is below WORK_REMOVED_NS."""
    short = m["trials"][-1][0] >= zandrel_output.MAXCOUNT and zandrel_output.short_final_trial(m)
    return short or m["nanosec"] < WORK_REMOVED_NS


# ---- Statistics ---------------------------------------------------------

def kernel_stats(build, kernel, stat):
    runs = build["runs"]
    figures = [r["figures"][kernel] for r in runs if r["figures"].get(kernel) is not None]
    stats = {"count": len(figures), "figure": None, "median": None, "min": None,
             "max": None, "spread": None,
             "removed": any(r["removed"].get(kernel) for r in runs),
             "wrong": any(kernel in r.get("wrong", ()) for r in runs)}
    if figures and not stats["wrong"]:
        stats.update(median=statistics.median(figures), min=min(figures), max=max(figures))
        stats["figure"] = stats[stat]
        if stats["median"] > 0:
            stats["spread"] = (stats["max"] - stats["min"]) / stats["median"]
    return stats


def build_status(build):
    if build["status"] != "ok":
        return build["status"]
    if not build["runs"]:
        return "not run"
    for r in build["runs"]:
        if r["status"] != "ok":
            return r["status"]
    return "ok"


def summarise(builds, settings):
    results = {
        "format": FORMAT,
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "host": platform.node(), "cpu": cpu_model(),
        "settings": settings, "kernels": list(KERNELS), "columns": list(COLUMNS),
        "builds": [],
    }
    keep = ("name", "label", "kind", "command", "description", "runs_on", "compiler_version",
            "reason", "named", "runs", "instructions", "instructions_error")
    for b in builds:
        entry = {key: b.get(key) for key in keep}
        entry["status"] = build_status(b)
        entry["runs"] = sorted(b.get("runs") or [], key=lambda r: r["index"])
        b = dict(b, runs=entry["runs"])
        entry["kernels"] = {k: kernel_stats(b, k, settings["stat"]) for k in KERNELS}
        results["builds"].append(entry)
    return results


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or None


def all_good(results):
    return all((b["status"] == "ok" and not counting_failed(b)) or (b["status"] in ABSENT and not b["named"])
               for b in results["builds"])


def counting_failed(build):
    return bool(build.get("instructions_error")) and build["runs_on"] == "linux"


def ran(results):
    return [b for b in results["builds"] if b["runs"]]


# ---- The table ----------------------------------------------------------

def figure_slot(value, mark=" "):
    """A figure in a 9-character slot as the program writes it, "%8.3g", with
    a mark in place of the closing blank."""
    if value is None or not math.isfinite(value) or value < 0:
        return zandrel_output.UNSHOWN
    text = "%8.3g" % value
    return text + mark if len(text) == 8 else zandrel_output.UNSHOWN


def text_slot(text):
    return "%8.8s " % text


def row(label, slots, word=""):
    """A row in the program's layout, the label in 22 columns and five slots
    of 9 each followed by a blank, and a word after it."""
    return zandrel_output.label_field(label) + "".join(s + " " for s in slots) + word


def result_slot(build, kernel):
    s = build["kernels"][kernel]
    if s["wrong"]:
        return text_slot("wrong")
    if s["figure"] is None:
        return text_slot({"crashed": "crashed", "timed out": "timeout"}.get(build["status"], "n/a"))
    return figure_slot(s["figure"], MARK_REMOVED if s["removed"] else " ")


def header(title):
    return [title, "", zandrel_output.HEADER1, zandrel_output.HEADER2]


def percent_slot(value):
    return "%7.1f%% " % (100 * value) if value is not None else text_slot("-")


def spread_block(build):
    """Three rows of a build: each column's minimum, maximum and relative
    spread (none for a kernel whose work was removed)."""
    ks = [build["kernels"][k] for k in KERNELS]

    def slots(show):
        return [text_slot("wrong") if s["wrong"] else show(s) for s in ks]
    return [
        row(build["label"], slots(lambda s: figure_slot(s["min"])), "min"),
        row("", slots(lambda s: figure_slot(s["max"])), "max"),
        row("", slots(lambda s: percent_slot(None if s["removed"] else s["spread"])), "spread"),
    ]


def report(results):
    """The text for standard output: the table, its notes, the spread."""
    shown = ran(results)
    lines = header(zandrel_output.BANNER)
    lines += [row(b["label"], [result_slot(b, k) for k in KERNELS]) for b in shown]
    lines += [""] + [wrapped for note in notes(results)
                     for wrapped in textwrap.wrap(note, 78, subsequent_indent="    ",
                                                   break_on_hyphens=False, break_long_words=False)]
    lines += instructions_table(results)
    measured = [b for b in shown if any(s["count"] for s in b["kernels"].values())]
    if measured:
        lines += [""] + header("The spread of the runs: minimum, maximum, "
                               "(maximum - minimum) / median:")
        for b in measured:
            lines += spread_block(b)
    return "\n".join(lines) + "\n"


def per_op(build, kernel):
    counts = build.get("instructions")
    return counts[kernel]["per_op"] if counts else None


def instructions_table(results):
    """The instruction counts in the program's layout, one row per counted
    build, marked where the count shows the work removed; and why the
    others have none."""
    counted = [b for b in results["builds"] if b.get("instructions")]
    missing = [b for b in results["builds"] if b.get("instructions_error")]
    if not counted and not missing:
        return []
    import instructions
    lines = [""] + header(instructions.BANNER)
    for b in counted:
        figures = [per_op(b, k) for k in KERNELS]
        lines.append(row(b["label"], [figure_slot(v, MARK_REMOVED if instructions.work_removed(v) else " ")
                                      for v in figures]))
    if missing:
        lines += [""] + ["%s: %s" % (b["name"], b["instructions_error"]) for b in missing]
    return lines


def notes(results):
    s = results["settings"]
    out = [how_taken(s)]
    if any(k["removed"] for b in ran(results) for k in b["kernels"].values()):
        out.append("%s work removed: under %g ns per operation, or the trial at %d iterations "
                   "still shorter than 250 clock steps; not a speed, the compiler removed the kernel's work."
                   % (MARK_REMOVED, WORK_REMOVED_NS, zandrel_output.MAXCOUNT))
    for b in results["builds"]:
        if b["label"] != b["name"]:
            out.append("%s: %s" % (b["label"].strip(), b["name"]))
    for b in results["builds"]:
        if b["status"] in ABSENT or b["status"] in ("build failed", "not run"):
            out.append("%s: %s%s" % (b["name"], b["status"], ": " + b["reason"] if b["reason"] else ""))
        for r in b["runs"]:
            if r["status"] != "ok":
                more = len(r["problems"]) - 1
                out.append("%s: run %d %s: %s%s (output: %s)" % (
                    b["name"], r["index"], r["status"], r["problems"][0],
                    " (and %d more)" % more if more > 0 else "", r["output"]))
    return out


def how_taken(s):
    if s.get("interrupted"):
        return "Interrupted: the figures are those of the runs done."
    text = "Each figure is the %s of %d run%s of its build" % (
        {"min": "minimum"}.get(s["stat"], s["stat"]), s["runs"], "s" if s["runs"] > 1 else "")
    if s["pinned_cpu"] is None:
        return text + "; the runs were not pinned (%s)." % s["not_pinned"]
    text += ", the builds' runs taken in turns on CPU %d" % s["pinned_cpu"]
    if s["spinner"]:
        return text + " with an idle-priority spinner keeping it busy."
    return text + "; no spinner (%s)." % s["no_spinner"]


# ---- Files --------------------------------------------------------------

def write_json(results, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)
        f.write("\n")


def write_csv(results, path):
    """One line per run and per statistic of each build: build, label,
    status, what (run, median, min, max, spread, instructions), run, and the
    five kernels' figures (instructions: per operation)."""
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f)
        out.writerow(["build", "label", "status", "what", "run"] + list(KERNELS))
        for b in results["builds"]:
            first = [b["name"], b["label"], b["status"]]
            for r in b["runs"]:
                out.writerow(first + ["run", r["index"]] + [number(r["figures"][k]) for k in KERNELS])
            if b["runs"]:
                for what in ("median", "min", "max", "spread"):
                    out.writerow(first + [what, ""] + [number(b["kernels"][k][what]) for k in KERNELS])
            if b.get("instructions"):
                out.writerow(first + ["instructions", ""] + [number(per_op(b, k)) for k in KERNELS])


def number(value):
    return "" if value is None else repr(value)


def chart_format(path):
    """The chart's file format by the extension: png or svg (None for any
    other)."""
    ext = os.path.splitext(path)[1].lower()
    return ext[1:] if ext in (".png", ".svg") else None


def chart_panels(results):
    """The chart's panels: (title, axis label, builds' bars).  A bar is
    (label, figures by kernel, low and high by kernel, removed by kernel)."""
    bars = []
    for b in ran(results):
        ks = b["kernels"]
        bars.append((b["label"].strip(), [ks[k]["figure"] for k in KERNELS],
                     [ks[k]["min"] for k in KERNELS], [ks[k]["max"] for k in KERNELS],
                     [ks[k]["removed"] for k in KERNELS]))
    panels = [("Time of one operation (%s of the runs; bars from min to max)" % results["settings"]["stat"],
               "nanoseconds per operation", bars)]
    counted = [b for b in results["builds"] if b.get("instructions")]
    if counted:
        import instructions
        panels.append(("Instructions executed per operation, under valgrind", "instructions per operation", [
            (b["label"].strip(), [per_op(b, k) for k in KERNELS], [None] * 5, [None] * 5,
             [instructions.work_removed(per_op(b, k)) for k in KERNELS]) for b in counted]))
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
    fig.savefig(path, format=chart_format(path))
    plt.close(fig)


def draw_panel(ax, title, unit, bars):
    width = 0.8 / max(1, len(bars))
    shown = [v for _, values, _, _, removed in bars for v, r in zip(values, removed)
             if v is not None and v > 0 and not r]
    floor = min(shown) / 3 if shown else 0.01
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
            errors[0].append(value - (lows[k] if lows[k] is not None else value))
            errors[1].append((highs[k] if highs[k] is not None else value) - value)
        ax.bar(xs, heights, width, bottom=floor, label=label, yerr=errors, capsize=2)
    ax.set_yscale("log")
    ax.set_ylim(bottom=floor)
    ax.set_xticks(range(len(COLUMNS)))
    ax.set_xticklabels(COLUMNS)
    ax.set_ylabel(unit + " (log)")
    ax.set_title(title)
    ax.legend(fontsize=7, ncol=2)


# ---- Two saved results ---------------------------------------------------

def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            results = json.load(f)
    except (OSError, ValueError) as e:
        raise ReportError("%s: cannot be read as JSON: %s" % (path, e))
    if not isinstance(results, dict) or results.get("format") != FORMAT:
        raise ReportError("%s: not a result saved by tools/compare --json" % path)
    return results


def significant(old, new):
    """Whether two kernels' medians differ by more than the spread of either
    one's runs (both need two runs or more to have a spread)."""
    if old["count"] < 2 or new["count"] < 2:
        return False
    spread = max(old["max"] - old["min"], new["max"] - new["min"])
    return abs(new["median"] - old["median"]) > spread


def ratio_slot(old, new):
    if old["removed"] or new["removed"]:
        return text_slot("removed")
    if not old["median"] or new["median"] is None:
        return zandrel_output.UNSHOWN
    return figure_slot(new["median"] / old["median"], MARK_SIGNIFICANT if significant(old, new) else " ")


def median_slot(s):
    return text_slot("wrong") if s["wrong"] else figure_slot(s["median"], MARK_REMOVED if s["removed"] else " ")


def diff(old_path, new_path):
    """The text of --diff: per build in both files, the old and new medians
    and their ratio, marked where the change exceeds the spread."""
    old, new = load(old_path), load(new_path)
    olds = {b["name"]: b for b in old["builds"]}
    lines = header("Medians in %s (%s) and %s (%s), and new / old (%s where the difference "
                   "exceeds the spread of the runs):" % (old_path, old["date"], new_path, new["date"],
                                                          MARK_SIGNIFICANT))
    remarks = []
    for b in new["builds"]:
        a = olds.get(b["name"])
        if a is None:
            remarks.append("%s: only in %s" % (b["name"], new_path))
            continue
        if not (a["runs"] and b["runs"]):
            remarks.append("%s: no runs in %s" % (b["name"], old_path if not a["runs"] else new_path))
            continue
        ok, nk = a["kernels"], b["kernels"]
        lines.append(row(b["label"], [median_slot(ok[k]) for k in KERNELS], "old"))
        lines.append(row("", [median_slot(nk[k]) for k in KERNELS], "new"))
        lines.append(row("", [ratio_slot(ok[k], nk[k]) for k in KERNELS], "new/old"))
        for results, x in ((old, a), (new, b)):
            if x["status"] != "ok":
                remarks.append("%s: %s in %s" % (b["name"], x["status"], results is old and old_path or new_path))
        if a.get("compiler_version") != b.get("compiler_version"):
            remarks.append("%s: compiler %s, was %s" % (b["name"], b.get("compiler_version"), a.get("compiler_version")))
    names = {b["name"] for b in new["builds"]}
    remarks += ["%s: only in %s" % (n, old_path) for n in olds if n not in names]
    return "\n".join(lines + [""] + remarks).rstrip("\n") + "\n"
