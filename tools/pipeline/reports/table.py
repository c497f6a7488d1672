"""The table of builds, decided once: which builds get rows and in what
order (by machine, then by the clock that timed them), each row's cells
(a figure and its mark, the interval or the runs' range under it, or the
word in its place), the ratio of a build's last figures over its first
where several results hold it, the rows of results it did not run in, and
the remarks on a group of results.  render.py lays this out as the
program's text table, report_html_table.py as the page's; neither decides
anything of its own.  docs/reports.md shows both."""

import dataclasses
import os
import re
from typing import Optional

from common import records
from common import zandrel_output
from figures import stats
from storage import judging

KERNELS = zandrel_output.KERNELS
MARK_REMOVED = "*"
# A spread of the runs this large (a tenth of the median) is shown in
# warning colours: the figure is not to be trusted to its last digit.
NOISY = 0.1
# The word in a kernel's cell where a build's runs gave no figure, by the
# build's status.
NO_FIGURE = {"crashed": "crashed", "timed out": "timeout"}


@dataclasses.dataclass
class Column:
    """A column of figures: its kernel, its heading (two words, one a line
    in the program's own head) and the unit of its figures."""
    kernel: str
    heading: str
    unit: str = "ns per operation"


COLUMNS = [Column(k, heading) for k, heading in zip(KERNELS, zandrel_output.COLUMNS)]


@dataclasses.dataclass
class FigureCell:
    """A kernel's cell in a build's row: its figure (0 where the work was
    removed, marked MARK_REMOVED) or, where there is none, the word in its
    place; and what stands under it on the page (under: "removed", "interval",
    "one run", "range" or None), with the numbers that go there."""
    kernel: str
    value: Optional[float] = None      # the figure shown; None where a word stands instead
    word: Optional[str] = None         # "wrong", "crashed", "timeout", "n/a"
    mark: str = ""
    removed: bool = False
    wrong: bool = False
    noisy: bool = False                # the runs spread by NOISY or more
    under: Optional[str] = None
    interval: Optional[tuple] = None   # (low, high) of its 95% interval
    extent: Optional[tuple] = None     # (minimum, maximum) of its runs, where it has no interval
    spread: Optional[float] = None     # their (maximum - minimum) / median
    count: int = 0                     # its runs
    count_told: bool = False           # their number differs from the runs asked for
    layouts: Optional[float] = None    # how far its layouts' figures lie apart
    title: str = ""                    # what its mark means, where it has one


@dataclasses.dataclass
class RatioCell:
    """A kernel's cell of one build's figure over another's: the ratio, its
    95% interval (None: too few runs for one, and so no verdict) and the
    verdict; or why there is none ("wrong", "emulated", "removed": this
    build's own work, "no ratio": the other's (whose), "n/a")."""
    kernel: str
    ratio: Optional[float] = None
    low: Optional[float] = None
    high: Optional[float] = None
    verdict: Optional[str] = None
    why: Optional[str] = None
    whose: Optional[str] = None

    @property
    def shown(self):
        """Whether the ratio shows a difference."""
        return self.verdict in (stats.FASTER, stats.SLOWER)


@dataclasses.dataclass
class FigureRow:
    """A build's figures in one result (source, as the entries name it;
    word: what stands after the row where the group has several results)."""
    source: str
    word: str
    build: object
    results: object
    cells: list


@dataclasses.dataclass
class StatusRow:
    """A result the build is in but did not run in: its status and why."""
    source: str
    word: str
    build: object
    text: str


@dataclasses.dataclass
class BuildRows:
    """One build's rows in a group: a figure row for each result it ran
    in (none where the table shows only the builds in every result and it
    is not), the ratio of the last over the first where there are several,
    a status row for each result it did not run in; sort: the figures its
    rows sort by (its latest run's measured ones)."""
    name: str
    figures: list
    change: Optional[list]
    statuses: list
    sort: dict


@dataclasses.dataclass
class Clock:
    """The builds of a group timed by one clock (judging.clock_of); first:
    the first of them, whose clock the caption names."""
    clock: tuple
    first: object
    builds: list


@dataclasses.dataclass
class Table:
    """The table: its columns, and its rows by group (Group)."""
    columns: list
    groups: list


@dataclasses.dataclass
class Group:
    """The builds of one machine's results (of all, across machines):
    caption "host (cpu)", the entries (source, word, results), whether
    they are several, the builds by clock, and the remarks on them."""
    caption: str
    members: list
    several: bool
    clocks: list
    remarks: list


def machine(results):
    """The machine a result was taken on, as a caption: "host (cpu)"."""
    return "%s (%s)" % (results.invocation.host or "unknown host", results.invocation.cpu or "unknown processor")


def by_machine(entries):
    """[(caption, entries)] of the entries, grouped by the machine each
    result was taken on, in the order the machines first come."""
    groups = {}
    for entry in entries:
        groups.setdefault(machine(entry[2]), []).append(entry)
    return list(groups.items())


def build_names(members):
    """The names of the builds of a group of results: the latest result's
    builds in its order, then those only older ones have."""
    names = []
    for _, _, results in reversed(members):
        names += [b.name for b in results.builds if b.name not in names]
    return names


def grouped(entries, across_machines=False):
    """The entries (name, word, results) by machine (all in one group with
    across_machines): [(caption, members, builds)], builds being
    [(build name, present)] in build_names' order and present the
    (name, word, build) of each member that has that build."""
    groups = [("", entries)] if across_machines else by_machine(entries)
    return [(caption, members,
             [(name, [(source, word, b) for source, word, results in members
                      for b in results.builds if b.name == name])
              for name in build_names(members)])
            for caption, members in groups]


def by_clock(builds, clock=judging.clock_of):
    """The builds in groups of the clock that timed them, [(clock,
    builds)]: this machine's first, then DOSBox's, then each qemu target's,
    each group in the order given; clock(item) gives an item's clock."""
    groups = {}
    for b in builds:
        groups.setdefault(clock(b), []).append(b)
    rank = {"linux": 0, "pc8086": 1, "dosbox": 1}
    order = sorted(groups, key=lambda c: (rank.get(c[0], 2), list(groups).index(c)))
    return [(c, groups[c]) for c in order]


def in_table_order(builds):
    """The builds in the order of the table's rows (by_clock's groups): the
    order of every section that lists them."""
    return [b for _, members in by_clock(builds) for b in members]


def latest_clock(item):
    """The clock of a (name, present) item of grouped: its latest build's."""
    return judging.clock_of(item[1][-1][2])


def table_names(entries):
    """The build names of several results in the order of the table's rows
    (grouped's machines, each group's builds by clock), each once: the
    order of every section that lists the builds of several results."""
    names = []
    for _, _, builds in grouped(entries):
        for _, members in by_clock(builds, latest_clock):
            names += [name for name, _ in members if name not in names]
    return names


def figure(build, kernel, runs=None):
    """A kernel's cell in a build's row (runs: the runs the invocation
    asked for, told where a figure is of another number)."""
    s = build.kernels[kernel]
    count = s.count or 0
    cell = FigureCell(kernel, removed=bool(s.removed), wrong=bool(s.wrong), count=count)
    if cell.wrong:
        cell.word = "wrong"
    elif s.figure is None:
        cell.word = NO_FIGURE.get(build.status, "n/a")
    elif cell.removed:
        # Removed work, whatever the runs printed for it (0, 1e-09: a clock
        # step or none over a billion iterations): not a speed.
        cell.value, cell.mark, cell.title = 0, MARK_REMOVED, "work removed: not a speed"
    else:
        cell.value = s.figure
    cell.noisy = not cell.removed and s.spread is not None and s.spread >= NOISY
    if not cell.removed and not cell.wrong and s.layout_spread is not None:
        cell.layouts = s.layout_spread
    if cell.wrong or not count:
        return cell
    if cell.removed:
        cell.under = "removed"
    elif s.low is not None and s.high is not None:
        cell.under, cell.interval = "interval", (s.low, s.high)
    elif count < 2:
        cell.under = "one run"
    else:
        cell.under, cell.extent, cell.spread = "range", (s.min, s.max), s.spread
        cell.count_told = count != runs
    return cell


def ratio(judged, kernel, old=None, new=None):
    """A ratio's cell of judging.judge_pair's entry (a records.Ratio) for
    new build over old (the two say whose work was removed where there is
    no ratio)."""
    if not judged.why and judged.ratio is not None:
        return RatioCell(kernel, judged.ratio, judged.low, judged.high, judged.verdict)
    why = judged.why or judged.verdict
    cell = RatioCell(kernel, why=why)
    if why == "removed" and new is not None and not new.kernels[kernel].removed:
        cell.why, cell.whose = "no ratio", build_name(old)
    return cell


def build_name(build):
    """A build's whole name (its label where it has none)."""
    return build.name or build.label.strip()


def change(old, new, paired=False, stat=None, judged=None):
    """The cells of new build's figures over old's, by kernel in order:
    with the host terms the two builds' figures were made with
    (judging.judge_pair), or as judged already (judged: by kernel,
    judging.judge_pair's entries)."""
    if judged is None:
        judged = {k: judging.judge_pair(old, new, k, paired, stat) for k in KERNELS}
    return [ratio(judged[k], k, old, new) for k in KERNELS]


def status_text(b):
    """A build's status and why, where it has no runs."""
    return b.status + (": " + b.reason if b.reason else "")


def sort_figures(b):
    """The figures a build's rows sort by: each measured kernel's (not a
    removed or wrong one, nor one without a figure)."""
    if not b.runs:
        return {}
    return {k: s.figure for k, s in ((k, b.kernels[k]) for k in KERNELS)
            if s.figure is not None and not (s.removed or s.wrong)}


def build_rows(name, present, members, several, common_only=False):
    """One build's rows in a group (grouped's present: the (source, word,
    build) of each member it is in)."""
    shown = [p for p in present if p[2].runs]
    if common_only and len(shown) < len(members):
        shown = []
    by_source = {source: results for source, _, results in members}
    rows = [FigureRow(source, word if several else "", b, by_source[source],
                      [figure(b, k, (by_source[source].invocation.settings or {}).get("runs")) for k in KERNELS])
            for source, word, b in shown]
    changed = None
    if len(shown) > 1:
        changed = change(shown[0][2], shown[-1][2], stat=stats.statistic_of(by_source[shown[-1][0]]))
    statuses = [StatusRow(source, word if several else "", b, status_text(b)) for source, word, b in present
                if not b.runs]
    return BuildRows(name, rows, changed, statuses, sort_figures((shown or present)[-1][2]))


def of(entries, across_machines=False, common_only=False):
    """The table of several saved results (Table): entries are (source,
    word, results), oldest first; grouped by machine (all in one group
    with across_machines), each group's builds by the clock that timed
    them (their latest build's); with common_only only the builds that ran
    in every result of their group get figure rows."""
    out = []
    for caption, members, builds in grouped(entries, across_machines):
        several = len(members) > 1
        clocks = [Clock(c, items[0][1][-1][2],
                        [build_rows(name, present, members, several, common_only) for name, present in items])
                  for c, items in by_clock(builds, latest_clock)]
        remarks = [r for name, present in builds for r in group_remarks(name, members, present)] if several else []
        out.append(Group(caption, members, several, clocks, remarks))
    return Table(COLUMNS, out)


def group_remarks(name, members, present):
    """What a group of results says of one build beyond its rows: the
    results it is missing from or did not run in, a status other than ok,
    a compiler or a command that changed (its last/first ratio then
    compares two builds)."""
    if len(present) < len(members):
        return ["%s: only in %s" % (name, ", ".join(source for source, _, _ in present))]
    out = []
    for source, _, b in present:
        if not b.runs:
            out.append("%s: no runs in %s" % (name, source))
        elif b.status != "ok":
            out.append("%s: %s in %s" % (name, b.status, source))
    for (_, _, a), (source, _, b) in zip(present, present[1:]):
        changed = records.compiler_change(records.compiler_of(a), records.compiler_of(b))
        if a.compiler_version != b.compiler_version:
            out.append("%s: compiler %s in %s, was %s" % (name, version_text(b), source, version_text(a)))
        elif changed:
            out.append("%s: the compiler changed in %s: %s (its version line the same, its executable not)"
                       % (name, source, changed))
        if a.command != b.command:
            out.append("%s: command %s in %s, was %s" % (name, b.command or "not recorded", source,
                                                        a.command or "not recorded"))
    return out


def version_text(build):
    """A build's compiler version as a remark quotes it."""
    return build.compiler_version or "of a version not recorded"


# The profiles that are their clock group's baseline where no --baseline
# names one: this machine's default build and the DOS build that runs
# everywhere (floating point in software).
NATURAL_BASELINES = ("native", "dos-fpemu")
GXX = re.compile(r"(^|-)g\+\+(-[0-9]+)?$")


def natural_baseline(builds):
    """The build a clock group's ratios are taken against where --baseline
    names none (None for no builds): a profile of NATURAL_BASELINES; else
    this machine's g++ at -O2 (g++, g++-12: as the tools found it); else a
    profile of a g++ (a target's cross g++); else the first."""
    def rank(b):
        words = (b.command or "").split()
        compiler = os.path.basename(words[0]) if words else ""
        return (b.name not in NATURAL_BASELINES,
                not (GXX.match(compiler) and compiler.startswith("g++") and "-O2" in words),
                not (b.kind == "profile" and GXX.search(compiler)))
    return min(builds, key=rank) if builds else None


def baselines(builds, given=None):
    """{clock: the build its group's ratios are taken against}: the build
    given (a name) in its own group, natural_baseline in every other
    group of two builds or more."""
    out = {}
    for clock, members in by_clock(builds):
        named = [b for b in members if given is not None and given in [b.name, b.label.strip()] + list(b.also or ())]
        if named:
            out[clock] = named[0]
        elif len(members) > 1:
            out[clock] = natural_baseline(members)
    return out


def baseline_title(build):
    """A baseline as the ratios name it: a profile with the compiler
    command it is the same build as (native (g++-12 -O2)), else its name."""
    # A compiler command, not the path of a description named as well.
    same = [name for name in build.also or () if name != build.name and " " in name.strip()
            and not name.endswith(".profile")]
    if build.kind == "profile" and same:
        return "%s (%s)" % (build.name, same[0])
    return build_name(build)
