"""The text of tools/report, saved results side by side with their ratios to
a baseline, notes and spreads; the history of one build over its
invocations with the changes found in them (--build); and the text of
tools/compare --diff.  The rows and notes themselves are render.py's.

The manual's page: docs/reports.md ("Reports", "Changes over time")."""


from common import dates
from common import records
from reports import render_series
from storage import history
from storage import loader
from common import zandrel_output
from reports.render import (REMOVED_NOTE, REMOVED_SLOT, SPREAD_TITLE, VERDICT_LEGEND, base_removed_notes,
                            change_rows, clock_captioned, clock_of, counted, find_build, grouped, header,
                            instructions_table, labelled, machine, notes, ran, removed_figure, side_by_side,
                            spread_block, statistic_of, wrapped)


def short_date(results):
    """"2026-12-22 18:28" of a result's ISO date."""
    return dates.caption(results.invocation.date)


def moment(results):
    """A result's date as a time to sort by (dates.moment)."""
    return dates.moment(results.invocation.date)


def matched(entries):
    """Gives the builds of the same definition (records.definition: the
    same compiler and options, whatever their labels) one name across the
    results, that of the newest result holding it, so that their rows are
    laid side by side; a build whose name another build of its own result
    has keeps its own."""
    names, labels = {}, {}
    for _, _, results in entries:
        for b in results.builds:
            names[b.definition] = b.name
            labels[b.definition] = b.label
    for _, _, results in entries:
        taken = {b.name for b in results.builds}
        taken_labels = {b.label for b in results.builds}
        renamed = {}
        for b in results.builds:
            name = names[b.definition]
            if name != b.name and name not in taken:
                renamed[b.name] = name
        for b in results.builds:
            if b.name in renamed:
                old = b.name
                b.also = list(b.also or []) + [old]
                b.name = renamed[old]
                # The row's label too, so that the row, its notes and the
                # page call the build by one name.
                label = labels[b.definition]
                if label not in taken_labels:
                    b.label = label
        table = results.invocation.baseline
        if table is not None and renamed:
            table.build = renamed.get(table.build, table.build)
            table.ratios = {renamed.get(k, k): v for k, v in (table.ratios or {}).items()}
    return entries


def find_base(entries, baseline):
    """{source: the baseline build of that result or None}: the build named
    (or labelled) baseline, or in a result without one of that name the
    build of its definition."""
    found = {source: find_build(results, baseline) for source, _, results in entries}
    defined = {b.definition for b in found.values() if b is not None}
    for source, _, results in entries:
        if found[source] is None:
            found[source] = next((b for b in results.builds if b.definition in defined), None)
    return found


def baseline_rows(entries, baseline):
    """The rows of each result's builds over its baseline build (by name or
    label): the ratios of their figures from the runs taken in the same
    rounds, their intervals and verdicts (change_rows).
    Grouped and ordered as side_by_side's rows; a result without the
    baseline has none."""
    groups = grouped(entries)
    lines = []
    for caption, members, builds in groups:
        if len(groups) > 1:
            lines.append(caption + ":")
        bases = find_base(members, baseline)
        lines += ["%s: %s has no runs there: no ratios" % (source, baseline)
                  for source, base in bases.items() if base is not None and not base.runs]
        lines += ["%s: no build %s to compare with: no ratios (its other rows are shown)" % (source, baseline)
                  for source, base in bases.items() if base is None]
        stats_of = {source: statistic_of(results) for source, _, results in members}
        def build_rows(item):
            name, present = item
            shown = [(source, word, bases[source], b) for source, word, b in present
                     if bases[source] and bases[source].runs and b.runs and b is not bases[source]]
            out = []
            for n, (source, word, base, b) in enumerate(shown):
                out += labelled(b.label if n == 0 else "",
                                change_rows(base, b, word if len(members) > 1 else "", paired=True,
                                            stat=stats_of[source]))
            return out
        lines += clock_captioned(builds, build_rows, lambda item: clock_of(item[1][-1][2]))
    return lines


def removed_bases(entries, baseline):
    """The notes of the results whose baseline build's work was removed
    where another build's was not (render.base_removed_notes), each once."""
    out = []
    bases = {source: base for _, members, _ in grouped(entries)
             for source, base in find_base(members, baseline).items()}
    for source, _, results in entries:
        base = bases.get(source)
        if base is not None and base.runs:
            out += [n for n in base_removed_notes(base, [b for b in ran(results) if b is not base]) if n not in out]
    return out


def several_report(entries, baseline=None):
    """The text of tools/report for entries (path, word, results): where
    each result came from, the rows side by side, the ratios to the
    baseline, the instruction counts, the notes and the spread of each."""
    lines = ["Results:"] + ["  %s: %s, %s, %s" % (path, machine(results), short_date(results),
                                                  counted(len(results.builds), "build"))
                            for path, _, results in entries]
    lines += [""] + header(zandrel_output.BANNER)
    rows, remarks = side_by_side(entries)
    lines += rows
    if remarks:
        lines += [""] + remarks
    if baseline:
        lines += [""] + header("Each figure over that of %s in the same result, from the runs taken in "
                               "the same rounds:" % baseline)
        lines += baseline_rows(entries, baseline) + [""] + wrapped([VERDICT_LEGEND] + removed_bases(entries, baseline))
    for path, _, results in entries:
        shown = render_series.series_lines(results)
        if shown:
            lines += ["", "%s:" % path] + shown[1:]
    for path, _, results in entries:
        counts = instructions_table(results)
        if counts:
            lines += ["", "%s:" % path] + counts[1:]
    said = {}
    for path, _, results in entries:
        said.setdefault(tuple(notes(results)), []).append(path)
    for texts, paths in said.items():
        lines += [""] + wrapped(["Notes on %s:" % ", ".join(paths)]) + wrapped(texts)
    measured = [(path, b) for path, _, results in entries for b in ran(results)
                if any(s.count for s in b.kernels.values())]
    if measured:
        lines += [""] + header(SPREAD_TITLE)
        for n, (path, b) in enumerate(measured):
            if len(entries) > 1 and (n == 0 or measured[n - 1][0] != path):
                lines.append("%s:" % path)
            lines += spread_block(b)
    return "\n".join(lines) + "\n"


def diff(old_path, new_path):
    """The text of --diff: per build in both files, the old and new figures,
    their ratio with its 95% interval and a verdict; and a line for each
    run of the two left out (loader.load)."""
    old, new = loader.load(old_path), loader.load(new_path)
    refused = old.invocation.refused + new.invocation.refused
    matched([(old_path, "old", old), (new_path, "new", new)])
    lines = header("Figures in %s (%s) and %s (%s), and new / old:"
                   % (old_path, short_date(old), new_path, short_date(new)))
    rows, remarks = side_by_side([(old_path, "old", old), (new_path, "new", new)],
                                 ratio_word="new/old", across_machines=True, common_only=True)
    text = "\n".join(lines + rows + [""] + wrapped([VERDICT_LEGEND]) + [""] + remarks).rstrip("\n") + "\n"
    return text, refused


def history_of(db, definitions, numbers, base_definition, ratios_of=None):
    """One build's history on each machine over the invocations numbered
    (of each of its definitions: a profile of that name whose settings
    changed is another): [History], oldest first, with the ratios to the baseline
    of base_definition as the invocations taken with it saved them, and
    for the others as ratios_of(number, definition) gives them ({kernel:
    (ratio, low, high)}, taken from the runs); and the compiler of each
    (its version line and executable's digest, as its build recorded
    them)."""
    figures, ratios, which, builds = {}, {}, {}, {}
    for definition in definitions:
        for number, date, host, cpu, kernel, figure, low, high, left_out, build in db.series(definition):
            if number not in numbers:
                continue
            entry = figures.setdefault((host, cpu), {}).setdefault(number, {"date": date, "left_out": left_out,
                                                                            "kernels": {}, "removed": set()})
            if removed_figure(figure):
                # Not a speed: no point of the series, 0* in its table.
                entry["removed"].add(kernel)
            else:
                entry["kernels"][kernel] = (figure, low, high)
            which[number] = definition
            builds[number] = build
        if base_definition:
            for number, kernel, ratio, low, high in db.ratio_series(definition, base_definition):
                if number in numbers:
                    ratios.setdefault(number, {})[kernel] = (ratio, low, high)
    if base_definition and ratios_of:
        for number, definition in which.items():
            if number not in ratios and definition != base_definition:
                got = ratios_of(number, definition)
                if got:
                    ratios[number] = got
    records_of = db.builds_of(builds.values())
    out = []
    for (host, cpu), invocations in figures.items():
        order = list(invocations)
        got = {n: records_of.get(builds[n]) for n in order}
        out.append(History(host, cpu, order, invocations, {n: ratios[n] for n in order if n in ratios}, which,
                           {n: records.compiler_of(b) if b else (None, None) for n, b in got.items()},
                           {n: history.programs_key(b) if b else None for n, b in got.items()}))
    return out


class ProgramsChange(str):
    """A change of a build's programs where its compiler did not change,
    as a change found coincides with it: the programs and the compiler in
    words."""


def h_same_definition(which, before, after):
    """Whether two invocations of a history are of one definition (another
    build of the name is marked as such, not as its programs)."""
    return which.get(before) == which.get(after)


def short_key(key):
    """A programs key (history.programs_key) as the marks show it: 12 hex digits."""
    return key.split()[-1][:12]


def programs_words(key, compiler, became):
    """A build's new programs in words, with its compiler beside them:
    "programs 1a2b3c4d5e6f; the compiler the same: g++ ..., digest ..."
    (or "the compiler changed too: ..." where became says it did)."""
    version, digest = compiler
    named = "%s%s" % (version or "a version not recorded", ", digest %s" % digest[:12] if digest else "")
    return "programs %s; %s" % (short_key(key), "the compiler changed too: %s" % became if became
                                else "the compiler the same: %s" % named)


class History:
    """One build's invocations on one machine: order (their numbers, oldest
    first), invocations {number: {"date", "left_out", "kernels": {kernel:
    (figure, low, high)}, "removed": the kernels whose work was removed}},
    ratios {number: {kernel: (ratio, low, high)}}, which definition each
    was, its compiler {number: (version line, digest)} and its programs
    {number: their key (history.programs_key), None where not recorded};
    changed {number: what the compiler became} of the invocations where it
    changed from the one before, and programs_changed {number: the
    programs and the compiler there, in words} of those where the programs
    changed (by their digests: the same command, version line and
    compiler's executable may build other programs, through a wrapper, a
    library or a pass the driver runs)."""

    def __init__(self, host, cpu, order, invocations, ratios, which, compilers=None, programs=None):
        self.host, self.cpu, self.order, self.invocations = host, cpu, order, invocations
        self.ratios, self.which = ratios, which
        self.compilers = compilers or {}
        self.programs = programs or {}
        self.dates = {n: dates.caption(invocations[n]["date"]) for n in order}
        self.changed, self.programs_changed, self.programs_new = {}, {}, {}
        for before, after in zip(order, order[1:]):
            got = records.compiler_change(self.compilers.get(before, (None, None)),
                                          self.compilers.get(after, (None, None)))
            if got:
                self.changed[after] = got
            old, new = self.programs.get(before), self.programs.get(after)
            if old and new and old != new and h_same_definition(which, before, after):
                self.programs_changed[after] = programs_words(new, self.compilers.get(after, (None, None)), got)
                self.programs_new[after] = short_key(new)

    def marks_at(self, n):
        """The history's marks before invocation n: a change of the
        compiler or of the programs, in words, once."""
        if n in self.changed:
            return ["the compiler changed: %s%s" % (self.changed[n], "; its programs with it: programs %s"
                                                    % self.programs_new[n] if n in self.programs_new else "")]
        if n in self.programs_changed:
            return ["its programs changed: %s" % self.programs_changed[n]]
        return []

    def compiler_change_at(self, n, counted_in):
        """What the compiler became at a change found whose first
        invocation after it is n (counted_in: the invocations it was found
        among): a change of the compiler after the one before n there and
        up to n; None where there is none."""
        at = counted_in.index(n)
        start = self.order.index(counted_in[at - 1]) + 1 if at else 0
        span = self.order[start:self.order.index(n) + 1]
        return next((self.changed[m] for m in reversed(span) if m in self.changed),
                    next((ProgramsChange(self.programs_changed[m]) for m in reversed(span)
                          if m in self.programs_changed), None))

    def machine(self):
        return "%s (%s)" % (self.host or "unknown host", self.cpu or "unknown processor")

    def figures(self, n):
        return self.invocations[n]["kernels"]

    def steps(self, values, order, find_steps):
        """{kernel: [(number of the first invocation after it, Step, what
        the compiler became there or None)]} of the series values(n) over
        order, those left out passed over."""
        counted_in = [n for n in order if not self.invocations[n]["left_out"]]
        found = {}
        for k in zandrel_output.KERNELS:
            points = [values(n).get(k) or (None, None, None) for n in counted_in]
            found[k] = [(counted_in[s.index], s, self.compiler_change_at(counted_in[s.index], counted_in))
                        for s in find_steps(points)]
        return found


def history_report(histories, name, baseline, find_steps):
    """The text of tools/report --build: on each machine, the build's
    figures over its invocations, the changes find_steps finds in each
    kernel's, and with a baseline the same of its ratios to that build."""
    if not histories:
        return "No invocation of %s among those chosen.\n" % name
    lines = []
    for h in histories:
        lines += ["History of %s on %s: %s, %s to %s" % (name, h.machine(), counted(len(h.order), "invocation"),
                                                         h.dates[h.order[0]], h.dates[h.order[-1]]), ""]
        lines += history_table(h, h.order, h.figures, figures=True)
        if any(h.invocations[n]["removed"] for n in h.order):
            lines += [""] + wrapped([REMOVED_NOTE])
        lines += [""] + steps_lines("the figures", h, h.steps(h.figures, h.order, find_steps))
        if baseline:
            with_ratio = [n for n in h.order if n in h.ratios]
            lines += [""]
            if not with_ratio:
                lines += ["No ratios to %s: it did not run in these invocations." % baseline]
            else:
                lines += ["Its figures over those of %s in the same invocation:" % baseline, ""]
                lines += history_table(h, with_ratio, h.ratios.get)
                lines += [""] + steps_lines("the ratios", h, h.steps(h.ratios.get, with_ratio, find_steps))
        lines.append("")
    return "\n".join(lines)


# The columns of a history: the date, the invocation's number, and a
# figure of each kernel.
HISTORY_HEAD = "%-16s %7s " % ("date", "number") + "".join("%10s" % k for k in zandrel_output.KERNELS)


def history_table(h, order, values, figures=False):
    """A line an invocation: its date, number and values(n) of each kernel
    (where its work was removed 0* with figures, else "removed")."""
    lines = [HISTORY_HEAD]
    last = None
    for n in order:
        if last is not None and h.which.get(n) != last:
            lines.append("  (another build of this name from here: %s)" % records.described(h.which.get(n)))
        last = h.which.get(n)
        if n != order[0]:
            lines += ["  (%s)" % mark for mark in h.marks_at(n)]
        got = values(n)
        removed = h.invocations[n]["removed"]
        cells = "".join("%10s" % ((REMOVED_SLOT.strip() if figures else "removed") if k in removed else
                                  "%.4g" % got[k][0] if got.get(k) and got[k][0] is not None else "-")
                        for k in zandrel_output.KERNELS)
        left_out = h.invocations[n]["left_out"]
        lines.append("%-16s %7d %s%s" % (h.dates[n], n, cells, "  left out: %s" % left_out if left_out else ""))
    return lines


def coincides(became):
    """Whether a change found coincides with a change of the compiler or
    of its programs (became: what it became there, a ProgramsChange where
    only the programs changed, or None), in words."""
    if isinstance(became, ProgramsChange):
        return "with a change of its programs: %s" % became
    return "with a change of the compiler: %s" % became if became else \
        "no change of the compiler or its programs recorded there"


def steps_lines(what, h, found):
    """The changes found, one line each, with the date and number of the
    first invocation after it, its size and 95% interval."""
    lines = ["  %s: x%.4f (%.4f to %.4f) from %s (invocation %d); %s" % (
        k, s.size, s.low, s.high, h.dates[n], n, coincides(became)) for k in zandrel_output.KERNELS
        for n, s, became in found[k]]
    if not lines:
        return ["No change found in %s." % what]
    return ["Changes found in %s (after / before, 95%% interval):" % what] + lines
