"""What tools/compare and tools/report print: the table in the program's own
layout, its notes, the spread of the runs, the instruction counts, the
facts of the programs (code sizes, compile seconds), and two saved results
side by side (--diff).

    report(results, show_facts=False)   the text for standard output
    diff(old, new, old_name, new_name)  the text of --diff
    row(label, slots, word), figure_slot(value, mark), header(title)
                               the pieces, for the other tables
"""

import math
import textwrap

import check
import save
import zandrel_output

KERNELS = zandrel_output.KERNELS
MARK_REMOVED = "*"
MARK_SIGNIFICANT = "!"
INSTRUCTIONS_BANNER = "Quorvane benchmark results, in instructions per operation:"
FACTS_TITLE = "Bytes of machine code per kernel (call+ret: benchfn, f0, f1, f2), build seconds:"


def ran(results):
    return [b for b in results["builds"] if b["runs"]]


def display_field(label):
    """The label's field of a row as the terminal shows it: the program's
    22 bytes (see zandrel_output.label_field), read back as UTF-8."""
    return zandrel_output.label_field(label).encode("latin-1").decode("utf-8", "replace")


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
    return display_field(label) + "".join(s + " " for s in slots) + word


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
    lines = [
        row(build["label"], slots(lambda s: figure_slot(s["min"])), "min"),
        row("", slots(lambda s: figure_slot(s["max"])), "max"),
        row("", slots(lambda s: percent_slot(None if s["removed"] else s["spread"])), "spread"),
    ]
    if any(s.get("layout_spread") is not None for s in ks):
        lines.append(row("", slots(lambda s: percent_slot(None if s["removed"] else s.get("layout_spread"))),
                         "layouts"))
    return lines


def report(results, show_facts=False):
    """The text for standard output: the table, its notes, the instruction
    counts, with show_facts the facts table, and the spread."""
    shown = ran(results)
    lines = header(zandrel_output.BANNER)
    lines += [row(b["label"], [result_slot(b, k) for k in KERNELS]) for b in shown]
    lines += [""] + [wrapped for note in notes(results)
                     for wrapped in textwrap.wrap(note, 78, subsequent_indent="    ",
                                                   break_on_hyphens=False, break_long_words=False)]
    lines += instructions_table(results)
    if show_facts:
        lines += facts_table(results)
    measured = [b for b in shown if any(s["count"] for s in b["kernels"].values())]
    if measured:
        lines += [""] + header("The spread of the runs: minimum, maximum, (maximum - minimum) / median;\n"
                               "of the layouts' own figures: (highest - lowest) / median:")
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
    lines = [""] + header(INSTRUCTIONS_BANNER)
    for b in counted:
        figures = [per_op(b, k) for k in KERNELS]
        lines.append(row(b["label"], [figure_slot(v, MARK_REMOVED if check.instructions_removed(v) else " ")
                                      for v in figures]))
    if missing:
        lines += [""] + ["%s: %s" % (b["name"], b["instructions_error"]) for b in missing]
    return lines


def bytes_slot(value):
    """A size in bytes in a 9-character slot, or "-" where there is none."""
    if value is None:
        return text_slot("-")
    text = "%8d" % value
    return text + " " if len(text) == 8 else zandrel_output.UNSHOWN


def facts_table(results):
    """The programs' facts in the program's layout: one row per build
    built, the bytes of each kernel's machine code, the compile seconds
    after the row; and why a build has no sizes."""
    have = [b for b in results["builds"] if b.get("facts")]
    if not have:
        return []
    lines = [""] + header(FACTS_TITLE)
    for b in have:
        sizes = b["facts"].get("sizes") or {}
        seconds = b["facts"].get("compile_seconds")
        lines.append(row(b["label"], [bytes_slot(sizes.get(k)) for k in KERNELS],
                         "%.2f s" % seconds if seconds is not None else ""))
    missing = [b for b in have if b["facts"].get("error")]
    if missing:
        lines += [""] + ["%s: no code sizes: %s" % (b["name"], b["facts"]["error"]) for b in missing]
    return lines


def compiler_notes(results):
    """The version of each compiler the builds used, once for each program
    (g++ and g++-12 being one program are one note)."""
    programs = {}
    for b in results["builds"]:
        if not b.get("compiler_version"):
            continue
        names, version = programs.setdefault(b.get("compiler_path") or b["compiler"],
                                             ([], b["compiler_version"]))
        if b["compiler"] not in names:
            names.append(b["compiler"])
    return ["%s: %s" % (", ".join(names), version) for names, version in programs.values()]


def notes(results):
    s = results["settings"]
    out = [how_taken(s, ran(results))]
    if any(k["removed"] for b in ran(results) for k in b["kernels"].values()):
        out.append("%s work removed: under %g ns per operation, or the trial at %d iterations "
                   "still shorter than 250 clock steps; not a speed, the compiler removed the kernel's work."
                   % (MARK_REMOVED, check.WORK_REMOVED_NS, zandrel_output.MAXCOUNT))
    for b in results["builds"]:
        if b["label"] != b["name"]:
            out.append("%s: %s" % (b["label"].strip(), b["name"]))
    out += compiler_notes(results)
    out += results.get("notes", [])
    for b in results["builds"]:
        if b["status"] in save.ABSENT or b["status"] in ("build failed", "not run", "not built"):
            out.append("%s: %s%s" % (b["name"], b["status"], ": " + b["reason"] if b["reason"] else ""))
        for r in b["runs"]:
            if r["status"] != "ok":
                more = len(r["problems"]) - 1
                out.append("%s: run %d %s: %s%s (output: %s)" % (
                    b["name"], r["index"], r["status"], r["problems"][0],
                    " (and %d more)" % more if more > 0 else "", r["output"]))
    return out


def count_text(counts):
    """"5 runs", "1 run", "3 to 5 runs": how many runs the figures are of."""
    low, high = min(counts), max(counts)
    return "%s run%s" % (low if low == high else "%d to %d" % (low, high), "" if high == 1 else "s")


def how_taken(s, shown):
    counts = [max([k["count"] for k in b["kernels"].values()] or [0]) for b in shown] or [0]
    text = "Each figure is the %s of %s of its build" % (
        {"min": "minimum"}.get(s["stat"], s["stat"]), count_text(counts))
    if s.get("interrupted"):
        text = "Stopped by %s: the figures are those of the runs done. %s" % (s["interrupted"], text)
    if s["pinned_cpu"] is None:
        text += "; the runs were not pinned (%s)." % s["not_pinned"]
    else:
        text += ", the builds' runs taken in turns on CPU %d" % s["pinned_cpu"]
        text += (" with an idle-priority spinner keeping it busy." if s["spinner"]
                 else "; no spinner (%s)." % s["no_spinner"])
    return text + " " + layouts_taken(s, shown)


def layouts_taken(s, shown):
    linux = [b for b in shown if b["runs_on"] == "linux"]
    dos = [b for b in shown if b["runs_on"] == "dosbox"]
    count = s.get("layouts") or 1
    if not linux:
        text = ""
    elif count > 1:
        text = ("Each Linux build was linked in %d layouts of the same machine code (padding code "
                "ahead of it, either link order), each run with its own environment size, and its "
                "runs spread over them." % count)
    else:
        text = "Each Linux build ran in one layout, the program as built (--layouts 1)."
    if dos:
        text += " DOS builds run in one layout: DOSBox models no caches or predictors."
    return text.strip()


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
    old, new = save.load(old_path), save.load(new_path)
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
