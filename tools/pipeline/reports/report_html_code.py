"""The machine code on the report's page: each kernel's timed loop in every
build side by side, the whole function and the call tree folded below it,
from the listings kept with a result (listings.py) or read from its
program while that is still there.

What the page shows: docs/reports.md ("The page")."""

import datetime
import os
import re

from machinecode import listings
from reports import render
from reports import render_several
from common import targets
from reports.chart import clock_caption as clock_of
from reports.report_html_table import KERNELS, COLUMNS, e, slot_text, table_head, unbroken

# A loop listing longer than this many lines (after runs of the same
# instruction are folded into one line) is itself folded away.
LONG_LISTING = 90
# Runs of this many identical instructions or more show as one line and a
# count ("call f3" 900 times in a row).
REPEATED = 4
# A line of a listing: its address, and the instruction.
INSTRUCTION = re.compile(r"(\s*[0-9a-fA-F]+:)(\s+)(\S+)(.*)\Z")


def program_of(results, b):
    """The program a result's build ran, if it is still where the runs left
    it (the invocation's folder holds builds/NAME/ beside runs/NAME/) and
    was not built again since: (path, None), or (None, why not)."""
    outputs = [r.output for r in b.runs if r.output]
    if not outputs:
        return None, "the result holds no machine code, and no runs to find its program by"
    run_folder = os.path.dirname(outputs[0])
    folder = os.path.join(os.path.dirname(os.path.dirname(run_folder)), "builds", os.path.basename(run_folder))
    path = os.path.join(folder, "zandrel.exe" if b.runs_on in ("pc8086", "dosbox") else "zandrel")
    if not os.path.isfile(path):
        return None, "the result holds no machine code, and its program %s is gone" % path
    if newer_than(path, results):
        return None, "the result holds no machine code, and its program %s was built again since" % path
    return path, None


def newer_than(path, results):
    """Whether a file was written after the result was taken."""
    taken = render_several.moment(results)
    if taken == datetime.datetime.min.replace(tzinfo=datetime.timezone.utc):
        return True
    return os.path.getmtime(path) > taken.timestamp() + 1


def build_listings(results, b):
    """A build's listings: those saved with the result, else read from its
    program if that is still there; or (None, why not)."""
    if b.listings:
        return b.listings, None
    if b.listings_error:
        return None, b.listings_error
    program, why = program_of(results, b)
    if program is None:
        return None, why
    try:
        return listings.listings(program, b.runs_on or "linux"), None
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
        out.append('<span class="ins"><span class="addr">%s</span>%s<span class="op%s">%s</span>%s</span>' % (
            e(address), space, kind, e(op), e(rest)))
        if times > 1:
            out.append('<span class="again">    … and %d times more the same</span>' % (times - 1))
    # A line a block, so that the script can mark the lines that differ;
    # the newline inside it keeps the text as it was when copied.
    return "".join('<span class="ln">%s\n</span>' % line for line in out)


def count_instructions(text):
    return sum(1 for line in text.splitlines() if INSTRUCTION.match(line))


def listing_block(title, text, part, open_=False):
    """A listing folded away under its title; part ("loop", "function",
    "call") names it for the script that marks where two builds differ."""
    if text is None:
        return ""
    return '<details%s><summary>%s (%d instructions)</summary><pre class="%s">%s</pre></details>' % (
        " open" if open_ else "", e(title), count_instructions(text), part, marked_up(text))


def listing_column(who, what, entry, kernel, error, column=0, build=None):
    """One build's column of a kernel: its name, the lines of what (the
    loop's size, the figures), the loop, the folded function and callees;
    column is its number among the section's builds, for the script that
    sets two of them side by side."""
    head = '<header><span class="who">%s</span>%s</header>' % (
        e(who), "".join('<span class="what">%s</span>' % e(line) for line in what))
    where = 'data-kernel="%s" data-column="%d" data-who="%s" data-build="%s"' % (kernel, column, e(who),
                                                                                e(build or who))
    if error:
        return '<div class="listing" %s>%s<div class="none">%s</div></div>' % (where, head, e(error))
    loop = entry.get("loop")
    parts = [head]
    if loop is None:
        parts.append('<div class="none">No loop is left in the machine code: the compiler removed it.</div>')
    else:
        n = count_instructions(loop)
        shown = len(folded(loop.rstrip("\n").split("\n")))
        if shown > LONG_LISTING:
            parts.append(listing_block("the timed loop", loop, "loop"))
        else:
            parts.append('<pre class="loop" data-instructions="%d">%s</pre>' % (n, marked_up(loop)))
    parts.append(listing_block("the whole function %s" % kernel, entry.get("function"), "function"))
    for name, text in sorted((entry.get("calls") or {}).items()):
        if text is None:
            parts.append('<div class="none">%s: no function of its own, expanded in line.</div>' % e(name))
        else:
            parts.append(listing_block(name, text, "call"))
    return '<div class="listing" %s>%s</div>' % (where, "".join(parts))


def machine_text(b):
    """The instruction set of an emulated build's code, for its listings."""
    t = targets.emulated(b.target) if render.emulated(b) else None
    return "%s code, run under %s" % (t["name"], t["qemu"]) if t else None


def figure_text(b, kernel):
    s = b.kernels[kernel]
    if s.removed:
        return "work removed"
    if s.count == 0 and not s.wrong:
        return "not measured"
    return slot_text(render.result_slot(b, kernel)) + ("" if s.wrong else " ns")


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
        rows.append('<tr data-build="%s"><td class="label">%s</td>%s</tr>' % (e(uses[-1][2].name), unbroken(who),
                                                                             "".join(cells)))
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
        for b in render.in_table_order(render.ran(results)):
            found, error = build_listings(results, b)
            key = (b.name, repr(found) if found else error)
            if key not in seen:
                seen[key] = (b.name, [], found, error)
                columns.append(seen[key])
            seen[key][1].append((results, word, b))
    if not columns:
        return ""
    # In the table's order of builds, whichever result came first.
    columns = render.in_names_order(render.table_names(entries), columns, lambda c: c[0])
    # A build whose listings differ from one result to the next has a
    # column for each, told apart by the result's date.
    names = [who for who, _, _, _ in columns]
    columns = [(who if names.count(who) == 1 else "%s (%s)" % (who, uses[0][1]), uses, found, error)
               for who, uses, found, error in columns]
    several = len(entries) > 1
    parts = ['<section id="code"><h2>Machine code of the timed loops</h2><p>The instructions that run each '
             'kernel’s iterations, all that run again each iteration without calling what runs once a '
             'trial (blocks the compiler placed out of the way follow it), for every build; the whole function folds out '
             'below each loop, and for the call-and-return kernel the functions of its call tree.</p>']
    parts.append(loop_sizes(columns))
    for kernel, column in zip(KERNELS, COLUMNS):
        blocks = []
        for n, (who, uses, found, error) in enumerate(columns):
            entry = (found or {}).get(kernel)
            what = [machine_text(uses[-1][2]) or ("DOS code, run on the 8086 PC model" if clock_of(uses[-1][2])[0] == "pc8086" else "DOS code, run under DOSBox")] if clock_of(uses[-1][2]) else []
            if entry and entry.get("loop"):
                what.append("a loop of %d instructions" % count_instructions(entry["loop"]))
            size = ((uses[-1][2].facts or {}).get("sizes") or {}).get(kernel)
            if size is not None:
                what.append("%d bytes of code%s" % (size, " with f0, f1, f2" if kernel == "benchfn" else ""))
            for results, word, b in uses:
                what.append(figure_text(b, kernel) + (" · %s, %s" % (results.invocation.host or "?", word)
                                                      if several else ""))
            blocks.append(listing_column(who, what, entry or {}, kernel,
                                         error or (None if entry else "no listing of %s kept" % kernel), n,
                                         uses[-1][2].name))
        parts.append('<h3>%s <span class="sub">· %s</span></h3><div class="listings" id="code-%s">%s</div>'
                     % (e(column), e(kernel), kernel, "\n".join(blocks)))
    parts.append("</section>")
    return "\n".join(parts)
