"""The records of an invocation as they flow between the stages: a run, a
build with each kernel's statistics (KernelStats) and its sampling
(Sampling), a ratio and its verdict (Ratio), the baseline, the host terms,
a version series (Series, Step), an invocation and its result, typed once.

tools/compare's stages fill in a Build and its Runs (each field declared
with the stage that sets it; no other can be set), and judging.summarise
makes of them the Result that the views, the store and the exports take.
Each record has from_saved and to_saved, lossless: a saved key no field
has travels in `extra`, in its order, so Result.from_saved(r).to_saved()
== r.  The saved shape is declared here, each record's SHAPE beside its
fields (the checks in common/checks.py; storage/shape.py walks them).  A
build's definition is what makes two builds one across results and
machines: what the user named.

The flow of one invocation: docs/development.md; which build is which:
docs/reports.md ("Which build is which")."""

import dataclasses
import hashlib
import json
from typing import Optional

from common import checks as c
from common import zandrel_output

KERNELS = zandrel_output.KERNELS
# The most stack positions a saved run can name (the store keeps a run's
# position in 7 bits).
MOST_STACKS = 126


def _split(record, names):
    """(the keys of record that are fields, the rest)."""
    return ({k: record[k] for k in names if k in record},
            {k: v for k, v in record.items() if k not in names})


class _Fields:
    """A record's fields are its attributes, none other: a name not
    declared cannot be set (the slots refuse it with AttributeError).  A
    saved key that is no Python name is saved for its field (ATTRS: {key:
    field})."""
    __slots__ = ()
    ATTRS = {}


class _Saved(_Fields):
    """A record saved as one dictionary: its FIELDS (saved keys, in their
    order; ATTRS names the field of a key that is no Python name), the keys
    no field has in extra, and the saved keys in their order in keys (None
    for a record made here: every field, in FIELDS' order).  NESTED names
    the fields held as records: {field: (from its saved form, to it)}.
    from_saved and to_saved are lossless: to_saved(from_saved(d)) == d."""
    __slots__ = ()
    FIELDS = ()
    NESTED = {}
    # The saved fields a reader checks, in order: (key, required, what it
    # must be in words, its check); see checks.fault.
    SHAPE = ()

    @classmethod
    def fits(cls, v):
        """Whether a saved form (a dictionary) is of this record's shape."""
        return c.fits(cls.SHAPE)(v)

    @classmethod
    def from_saved(cls, saved):
        fields = {}
        for key in cls.FIELDS:
            if key in saved:
                name = cls.ATTRS.get(key, key)
                inward = cls.NESTED.get(name)
                fields[name] = inward[0](saved[key]) if inward and saved[key] is not None else saved[key]
        extra = {k: v for k, v in saved.items() if k not in cls.FIELDS}
        return cls(extra=extra, keys=tuple(saved), **fields)

    # The fields a record made here saves only where they are set.
    OPTIONAL = ()

    def saved_keys(self):
        """The keys to_saved gives, in their order."""
        return tuple(k for k in self.FIELDS if k not in self.OPTIONAL or getattr(self, self.ATTRS.get(k, k)) is not None) \
            + tuple(k for k in self.extra if k not in self.FIELDS)

    def to_saved(self):
        out = {}
        for key in (self.keys if self.keys is not None else self.saved_keys()):
            if key in self.FIELDS:
                name = self.ATTRS.get(key, key)
                value = getattr(self, name)
                outward = self.NESTED.get(name)
                out[key] = outward[1](value) if outward and value is not None else value
            elif key in self.extra:
                out[key] = self.extra[key]
        out.update((k, v) for k, v in self.extra.items() if k not in out)
        return out


def _mapped(cls, depth=1):
    """(from the saved form, to it) of {key: cls record} (depth 2: {key:
    {key: cls record}}); a saved value that is not an object stays as
    it is, and None stays None both ways."""
    def inward(value):
        if not isinstance(value, dict):
            return value
        return {k: (_mapped(cls, depth - 1)[0](v) if depth > 1 else
                    cls.from_saved(v) if isinstance(v, dict) else v) for k, v in value.items()}

    def outward(value):
        if not isinstance(value, dict):
            return value
        return {k: (_mapped(cls, depth - 1)[1](v) if depth > 1 else
                    None if v is None else v.to_saved()) for k, v in value.items()}
    return inward, outward


@dataclasses.dataclass(slots=True)
class KernelStats(_Saved):
    """A build's statistics of one kernel (judging.kernel_stats, of
    stats.summary and stats.layout_spread)."""
    figure: Optional[float] = None             # the figure (stats.summary), None where not measured or wrong
    low: Optional[float] = None                # its 95% interval
    high: Optional[float] = None
    precision: Optional[float] = None          # the interval's half-width over the figure
    sampling: Optional[float] = None           # the runs' own part of it (without the host term)
    median: Optional[float] = None             # of the runs' figures
    min: Optional[float] = None
    max: Optional[float] = None
    spread: Optional[float] = None             # (max - min) / median
    count: int = 0                             # the runs measured
    blocks: Optional[list] = None              # the shape of the estimate (stats.estimate)
    variance: Optional[float] = None           # the sampling variance of the figure's logarithm
    widest: Optional[str] = None               # what contributes most to the interval
    removed: Optional[bool] = None             # the compiler removed the work
    wrong: Optional[bool] = None               # a run printed it wrong
    exact: Optional[bool] = None               # True: a clock that repeats exactly, the interval one step of it
    layouts: dict = dataclasses.field(default_factory=dict)  # each layout's own figure, by its number as text
    layout_spread: Optional[float] = None      # how far the layouts' figures lie apart
    host: Optional[list] = None                # the host term it was judged with, [sd, df]
    ratio_host: Optional[list] = None          # that of its ratios to builds of the same invocation
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("figure", "low", "high", "precision", "sampling", "median", "min", "max", "spread", "count",
              "blocks", "variance", "widest", "removed", "wrong", "exact", "layouts", "layout_spread", "host",
              "ratio_host")
    OPTIONAL = ("exact",)


@dataclasses.dataclass(slots=True)
class Ratio(_Saved):
    """One build's figure of a kernel over another's, and its verdict
    (judging.judge_pair); or only why there is none: "wrong", "emulated",
    "removed" or "n/a" (saved as {"why": ...} alone)."""
    ratio: Optional[float] = None
    low: Optional[float] = None                # its 95% interval
    high: Optional[float] = None
    precision: Optional[float] = None
    p: Optional[float] = None
    verdict: Optional[str] = None
    widest: Optional[str] = None               # what contributes most to the interval
    variance: Optional[float] = None           # the sampling variance of its logarithm
    why: Optional[str] = None                  # why there is no ratio
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("ratio", "low", "high", "precision", "p", "verdict", "widest", "variance", "why")
    # A saved ratio's fields as a reader checks them (checks.fault), where
    # it has no why (one with why has only a text there).
    SHAPE = (("ratio", True, "a positive number", c.positive), ("low", False, "a positive number", c.positive),
             ("high", False, "a positive number", c.positive),
             ("variance", False, "a number not below 0", c.at_least_0), ("precision", False, "a number", c.number),
             ("p", False, "a number", c.number), ("verdict", False, "a text", c.text),
             ("widest", False, "a text", c.text))

    @classmethod
    def fits(cls, v):
        if not isinstance(v, dict):
            return False
        return c.text(v["why"]) if v.get("why") is not None else c.fits(cls.SHAPE)(v)

    def saved_keys(self):
        own = ("why",) if self.why is not None else self.FIELDS[:-1]
        return own + tuple(k for k in self.extra if k not in self.FIELDS)


@dataclasses.dataclass(slots=True)
class Sampling(_Saved):
    """How the stopping rule sampled a build (runs.run_all)."""
    runs: Optional[int] = None                 # the runs it took
    target: Optional[float] = None             # the precision asked for
    budget: Optional[float] = None             # the seconds allowed
    budget_spent: Optional[bool] = None        # it stopped for the budget, short of the precision
    precision: Optional[dict] = None           # {kernel: the precision its runs reached}
    ratios_to: Optional[str] = None            # the build its ratios were sampled against
    seconds: Optional[float] = None            # how long the runs went, where they went beyond the budget
    extended: Optional[float] = None           # the seconds allowed beyond the budget for blocks of time
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("runs", "target", "budget", "budget_spent", "precision", "ratios_to", "seconds", "extended")
    OPTIONAL = ("seconds", "extended")
    SHAPE = (("runs", True, "a whole number", c.whole),
             ("precision", True, "an object of each kernel's number or null", c.by_kernel(c.maybe(c.number))),
             ("budget_spent", True, "true or false", c.flag),
             ("seconds", False, "a number", c.number), ("extended", False, "a number", c.number))


@dataclasses.dataclass(slots=True)
class Baseline(_Saved):
    """The table of ratios to a baseline build (judging.baseline_table):
    its name, and {build name: {kernel: Ratio}}."""
    build: Optional[str] = None
    ratios: dict = dataclasses.field(default_factory=dict)
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("build", "ratios")
    NESTED = {"ratios": _mapped(Ratio, 2)}
    SHAPE = (("build", True, "a text", c.text),
             ("ratios", True, "an object of each build's ratios by kernel",
              lambda v: isinstance(v, dict) and all(c.by_kernel(Ratio.fits)(r) for r in v.values())))


@dataclasses.dataclass(slots=True)
class HostTerm(_Saved):
    """A kernel's host terms (history.host_terms): figure and ratio, each
    [sd, df]; where they came from; the parts (inside, saved, invocation:
    each {"figure", "ratio"}); the saved invocations used."""
    figure: Optional[list] = None
    ratio: Optional[list] = None
    figure_source: Optional[str] = None
    ratio_source: Optional[str] = None
    inside: Optional[dict] = None
    saved: Optional[dict] = None
    invocation: Optional[dict] = None
    invocations: Optional[int] = None
    used: Optional[list] = None
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("inside", "saved", "invocation", "figure", "figure_source", "ratio", "ratio_source",
              "invocations", "used")
    SHAPE = (("figure", True, "[sd, degrees of freedom]", c.term_pair),
             ("ratio", True, "[sd, degrees of freedom]", c.term_pair),
             ("figure_source", True, "a text", c.text), ("ratio_source", True, "a text", c.text),
             ("invocations", False, "a whole number", c.whole))


@dataclasses.dataclass(slots=True)
class Step(_Saved):
    """One step of a version series: the build of one version (new) over
    that of the one before it that ran (old), {kernel: Ratio}; saved as
    from, to, ratios."""
    old: Optional[str] = None
    new: Optional[str] = None
    ratios: dict = dataclasses.field(default_factory=dict)
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("from", "to", "ratios")
    ATTRS = {"from": "old", "to": "new"}
    NESTED = {"ratios": _mapped(Ratio)}
    SHAPE = (("from", True, "a text", c.text), ("to", True, "a text", c.text),
             ("ratios", True, "an object of each kernel's ratio", c.by_kernel(Ratio.fits)))


def _listed(cls):
    """(from the saved form, to it) of a list of cls records."""
    return ((lambda v: [cls.from_saved(x) if isinstance(x, dict) else x for x in v] if isinstance(v, list) else v),
            (lambda v: [x.to_saved() for x in v] if isinstance(v, list) else v))


@dataclasses.dataclass(slots=True)
class Series(_Saved):
    """A version series (storage/series.py): the command as given, its
    versions [{"build", "compiler", "version"}] in version order, and its
    steps."""
    name: Optional[str] = None
    versions: list = dataclasses.field(default_factory=list)
    steps: list = dataclasses.field(default_factory=list)
    extra: dict = dataclasses.field(default_factory=dict)
    keys: Optional[tuple] = None

    FIELDS = ("name", "versions", "steps")
    NESTED = {"steps": _listed(Step)}
    # A version of the series: its build's name, its compiler and version.
    VERSION = (("build", True, "a text", c.text), ("version", False, "a text", c.text),
               ("compiler", False, "a text", c.text))
    SHAPE = (("name", True, "a text", c.text), ("versions", True, "a list of versions", c.list_of(c.fits(VERSION))),
             ("steps", True, "a list of steps", c.list_of(Step.fits)))



@dataclasses.dataclass(slots=True)
class Run(_Fields):
    """One run of one build, as runs.record makes it of check's outcome
    while the tool runs, and as a saved result keeps it.  A name not
    declared cannot be set (as for Build)."""
    # -- its round and status, in the order a saved run has them (runs.record; check.judge_output) --
    index: int                                 # its round, from 1
    status: str = "ok"                         # ok, miscompiled, crashed, timed out, could not start
    # -- the rest of where and when it ran (runs.record) --
    layout: Optional[int] = None               # the layout its program was laid out in
    stack: Optional[int] = None                # its stack position (layouts.stack_env); None: the tool's environment
    started: Optional[float] = None            # seconds after the invocation's first run
    seconds: Optional[float] = None            # how long it took
    # -- the rest of its outcome (check.outcome, check.judge_output) --
    figures: dict = dataclasses.field(default_factory=dict)   # each kernel's figure, None where not measured
    removed: dict = dataclasses.field(default_factory=dict)   # each kernel's work removed by the compiler
    wrong: list = dataclasses.field(default_factory=list)     # the kernels it printed wrong
    problems: list = dataclasses.field(default_factory=list)  # what the checks found
    exit: Optional[int] = None                 # its exit status
    # -- its raw output, where kept (runs.keep_raw) --
    output: Optional[str] = None               # the compressed file of its standard output, or None
    errors: Optional[str] = None               # of its standard error, or None
    # -- a saved run's keys no field has, and the fields it lacked (from_saved) --
    extra: dict = dataclasses.field(default_factory=dict)
    absent: tuple = ()

    # In the order a saved run lists them: its outcome (check.outcome), then
    # where and when it ran and its raw output files (runs.record).
    FIELDS = ("status", "problems", "figures", "removed", "wrong", "exit", "index", "layout", "stack",
              "started", "seconds", "output", "errors")
    # A saved run's fields as a reader checks them (checks.fault).  Any
    # number is a figure here: one that no run can give refuses only its
    # run (loader.impossible_figure).
    SHAPE = (
        ("index", True, "a whole number", c.whole), ("status", True, "a text", c.text),
        ("figures", True, "an object of each kernel's number or null",
         c.by_kernel(c.maybe(lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)))),
        ("removed", False, "an object of each kernel's true or false", c.by_kernel(c.maybe(c.flag))),
        ("wrong", False, "a list of kernels", c.list_of(lambda k: k in zandrel_output.KERNELS)),
        ("layout", False, "a whole number", c.whole),
        ("stack", False, "a whole number from 0 to %d" % (MOST_STACKS - 1),
         lambda v: c.whole(v) and 0 <= v < MOST_STACKS),
        ("started", False, "a number", c.number),
        ("problems", False, "a list of texts", c.list_of(c.text)), ("output", False, "a text", c.text),
    )

    @property
    def failed(self):
        """Whether a check found the run at fault (wrong, crashed, timed
        out, odd output)."""
        return self.status != "ok" or bool(self.wrong) or bool(self.problems)

    @classmethod
    def from_saved(cls, run):
        fields, extra = _split(run, cls.FIELDS)
        return cls(extra=extra, absent=tuple(k for k in cls.FIELDS if k not in run and k != "index"), **fields)

    def to_saved(self):
        out = {name: getattr(self, name) for name in self.FIELDS if name not in self.absent}
        out.update(self.extra)
        return out


def _listing(v):
    """A kernel's machine code as saved: its function, loop and calls."""
    return isinstance(v, dict) and c.maybe(c.text)(v.get("function")) and c.maybe(c.text)(v.get("loop")) and \
        c.maybe(lambda calls: isinstance(calls, dict) and all(c.maybe(c.text)(t) for t in calls.values()))(
            v.get("calls"))


@dataclasses.dataclass(slots=True)
class Build(_Fields):
    """One build as it goes through an invocation, and as a saved result
    keeps it.  Every key a build can carry is declared here, with the stage
    that sets it; a name not declared cannot be set.  SAVED are the fields a saved build has (--json, the store),
    in their order there; the others live only while the tool runs.

    from_saved takes a saved build's dictionary (its runs as records.Run,
    its keys the record has no field of in extra, the fields it lacked in
    absent) and to_saved gives it back, key for key."""
    # -- choosing (builds.py: new_build, choose) --
    name: str                                  # the build's name, told apart from every other's (distinct_names)
    label: Optional[str] = None                # its compiler-id in the program's rows, at most 22 bytes (assign_labels)
    kind: Optional[str] = None                 # "profile" or "adhoc"
    named: Optional[bool] = None               # the user asked for it by name (a failure of it fails the invocation)
    given: Optional[str] = None                # the text that named it (a profile, a path, a compiler and options)
    also: list = dataclasses.field(default_factory=list)  # the other names given for the same build
    description: Optional[str] = None          # its description file (written for an ad-hoc build at building)
    settings: Optional[dict] = None            # the description's settings, {key: [words]}
    compiler: Optional[str] = None             # the compiler command as given
    compiler_path: Optional[str] = None        # the program it resolves to on PATH, or None
    command: Optional[str] = None              # the compiler and its flags, as one line
    runs_on: Optional[str] = "linux"           # linux, pc8086 or dosbox (a DOS build), or qemu (a foreign Linux program, set at building)
    output: Optional[str] = None               # the program's file name tools/build writes
    identity: Optional[str] = None             # a digest of what it builds, its defining settings (builds.settings_digest)
    folder_name: Optional[str] = None          # the file name of its folder in the invocation's (assign_folders)
    # -- building (builds.py: build_all, build_one, emulate) --
    status: Optional[str] = None               # "ok", or why it has no runs ("build failed", "cannot be run here"...);
    #                                            in a saved build, the first failed run's status (judging.build_status)
    reason: Optional[str] = None               # what went wrong, where status is not "ok"
    build_seconds: Optional[float] = None      # how long tools/build took
    folder: Optional[str] = None               # the folder it was built into
    compiler_version: Optional[str] = None     # the compiler's version line, from build.log
    compiler_digest: Optional[str] = None      # a digest of the compiler's executable (builds.executable_digest)
    target: Optional[str] = None               # the compiler's target, from build.log
    layouts: Optional[list] = None             # its programs in each layout (layouts.read)
    program: Optional[str] = None              # the program its runs run, None where it cannot be run
    programs: Optional[list] = None            # the sha256 of each layout's executable as run (history.program_digests)
    # -- running (runs.py) --
    runs: list = dataclasses.field(default_factory=list)  # its runs (records.Run), as runs.record appends them
    clock_steps: Optional[dict] = None         # each kernel's clock resolution over its trial, the largest of its runs (runs.record)
    raw_kept_layouts: set = dataclasses.field(default_factory=set)  # the layouts whose first run's raw output is kept (keep_raw)
    sampling: Optional[Sampling] = None        # how the stopping rule sampled it (runs.run_all)
    # -- facts, machine code, instruction counts (compare.py, after the build and the runs) --
    facts: Optional[dict] = None               # code sizes and compile seconds (facts.read)
    listings: Optional[dict] = None            # the kernels' machine code (listings.listings)
    listings_error: Optional[str] = None       # why there are no listings
    instructions: Optional[dict] = None        # instructions per operation (instructions.count)
    instructions_error: Optional[str] = None   # why there is no instruction count
    # -- the summary (judging.summarise) --
    kernels: Optional[dict] = None             # {kernel: KernelStats} (judging.kernel_stats)
    # -- the saved result's keys of a build no field has, and the fields it lacked (from_saved) --
    extra: dict = dataclasses.field(default_factory=dict)
    absent: tuple = ()

    SAVED = ("name", "label", "kind", "command", "description", "runs_on", "compiler", "compiler_path",
             "compiler_version", "compiler_digest", "reason", "named", "also", "build_seconds", "layouts",
             "sampling", "runs",
             "instructions", "instructions_error", "facts", "listings", "listings_error", "target", "identity",
             "programs", "clock_steps", "status", "kernels")
    # Keys of a build (beside its runs) that are taken again from the runs
    # on reading, never trusted from the store.
    DERIVED = ("kernels",)
    # A saved build's fields as a reader checks them (checks.fault), in the
    # order they are checked; the others are not read back as they were
    # saved (DERIVED) or not read at all.
    SHAPE = (
        ("name", True, "a text", c.text), ("label", True, "a text", c.text), ("status", True, "a text", c.text),
        ("runs_on", True, "a text", c.text), ("runs", True, "a list of objects", c.list_of(c.obj)),
        ("reason", False, "a text", c.text), ("also", False, "a list of texts", c.list_of(c.text)),
        ("kind", False, "a text", c.text), ("description", False, "a text", c.text),
        ("identity", False, "a text", c.text),
        ("compiler", False, "a text", c.text), ("compiler_path", False, "a text", c.text),
        ("target", False, "a text", c.text),
        ("compiler_version", False, "a text", c.text), ("compiler_digest", False, "a text", c.text),
        ("command", False, "a text", c.text),
        ("build_seconds", False, "a number", c.number), ("layouts", False, "a list", c.listed),
        ("facts", False, "an object of sizes, compile_seconds and error", lambda v: isinstance(v, dict) and
         c.maybe(c.by_kernel(c.maybe(c.whole)))(v.get("sizes")) and c.maybe(c.number)(v.get("compile_seconds"))
         and c.maybe(c.text)(v.get("error"))),
        ("sampling", False, "an object of runs, precision by kernel and budget_spent", Sampling.fits),
        ("instructions", False, "an object of each kernel's per_op", c.by_kernel(
            lambda v: isinstance(v, dict) and "per_op" in v and c.maybe(c.number)(v["per_op"]))),
        ("instructions_error", False, "a text", c.text),
        ("listings", False, "an object of each kernel's function, loop and calls",
         lambda v: isinstance(v, dict) and all(_listing(x) for x in v.values())),
        ("listings_error", False, "a text", c.text),
    )

    @property
    def definition(self):
        """What makes it the same build in another result (definition)."""
        return definition(self)

    # ---- The saved build ----------------------------------------------------

    @classmethod
    def from_saved(cls, build):
        fields, extra = _split(build, cls.SAVED)
        fields["runs"] = [Run.from_saved(r) for r in fields.pop("runs", None) or []]
        for name, (inward, _) in cls.NESTED.items():
            if fields.get(name) is not None:
                fields[name] = inward(fields[name])
        fields.setdefault("name", "?")
        fields.setdefault("label", fields["name"])
        fields.setdefault("status", "ok")
        fields["also"] = list(fields.get("also") or [])
        absent = tuple(k for k in cls.SAVED if k not in build and k not in ("name", "label", "status", "also", "runs"))
        return cls(extra=extra, absent=absent, **fields)

    def to_saved(self, runs=True):
        out = {}
        for name in self.SAVED:
            if name == "runs":
                if runs:
                    out["runs"] = [r.to_saved() for r in self.runs]
            elif name not in self.absent:
                value = getattr(self, name)
                outward = self.NESTED.get(name)
                out[name] = outward[1](value) if outward and value is not None else value
        out.update(self.extra)
        return out


def _one(cls):
    """(from the saved form, to it) of one cls record; a saved value that
    is not an object stays as it is."""
    return ((lambda v: cls.from_saved(v) if isinstance(v, dict) else v),
            (lambda v: v.to_saved()))


# The fields of a build and of an invocation held as records.
Build.NESTED = {"kernels": _mapped(KernelStats), "sampling": _one(Sampling)}


@dataclasses.dataclass(slots=True)
class Invocation(_Fields):
    """What an invocation was: when and where (host, processor), how its
    runs were taken (settings, the statistic among them), its notes, the
    compilers' version lines, its host terms and its baseline build, the
    kernels and columns of its figures; and what the loader (loader.checked)
    and the store add on reading it: the runs it refused and why it was
    left out of the history.  uid is the same for every copy of one result
    (see Result.uid).  A name not declared cannot be set (as for Build)."""
    date: Optional[str]
    host: Optional[str]
    cpu: Optional[str]
    settings: dict
    format: Optional[str] = None
    notes: list = dataclasses.field(default_factory=list)
    compilers: dict = dataclasses.field(default_factory=dict)
    host_terms: Optional[dict] = None          # {kernel: HostTerm, or None} (history.host_terms)
    baseline: Optional[Baseline] = None        # the table of ratios to the baseline build (judging.baseline_table)
    kernels: Optional[list] = None             # the kernels of its figures, in their order (judging.summarise)
    columns: Optional[list] = None             # the columns of its figures (judging.summarise)
    series: Optional[list] = None              # its version series, [Series] (tools/compare --versions, storage/series.py)
    # -- on reading it back --
    refused: Optional[list] = None             # a line for each run the loader left out (loader.checked)
    left_out: Optional[dict] = None            # why and when it was left out of the history (the store: why, date)
    # -- a saved result's keys no field has, and their order (from_saved) --
    extra: dict = dataclasses.field(default_factory=dict)
    order: tuple = ()

    FIELDS = ("format", "date", "host", "cpu", "settings", "notes", "compilers", "host_terms", "baseline",
              "kernels", "columns", "series", "refused", "left_out")
    # The fields from_saved gives a value where a saved result lacks them.
    DEFAULTED = ("date", "host", "cpu", "notes", "compilers")
    # The fields a saved result has only where they are set.
    OPTIONAL = ("host_terms", "baseline", "kernels", "columns", "series", "refused", "left_out")
    # The fields the store keeps among an invocation's other keys (its
    # extra column), not in a column of their own.
    BESIDE = ("kernels", "columns", "series", "refused", "left_out")

    @property
    def stat(self):
        return (self.settings or {}).get("stat")

    def saved(self, name):
        """A field's saved form (its records' to_saved)."""
        value = getattr(self, name)
        outward = self.NESTED.get(name)
        return outward[1](value) if outward and value is not None else value


Invocation.NESTED = {"host_terms": _mapped(HostTerm), "baseline": _one(Baseline), "series": _listed(Series)}


def _ordered(record, order):
    """record with its keys in order where order names them, the others after."""
    if not order:
        return record
    out = {k: record[k] for k in order if k in record}
    out.update((k, v) for k, v in record.items() if k not in out)
    return out


@dataclasses.dataclass(slots=True)
class Result:
    """An invocation and its builds: a saved result, as summarise makes it,
    the loader and the store read it, and the views take it."""
    invocation: Invocation
    builds: list

    # The order tools/compare writes a result's keys in.
    ORDER = ("format", "date", "host", "cpu", "settings", "notes", "kernels", "columns", "compilers", "builds",
             "baseline", "host_terms", "series")
    # A saved result's fields as a reader checks them (checks.fault), in
    # the order they are checked; its settings' are storage/shape.py's.
    SHAPE = (
        ("settings", True, "an object", c.obj),
        ("builds", True, "a list of objects", c.list_of(c.obj)),
        ("kernels", True, "a list", c.listed),
        ("notes", False, "a list of texts", c.list_of(c.text)),
        ("compilers", False, "an object of texts", lambda v: isinstance(v, dict) and all(map(c.text, v.values()))),
        ("date", True, "a text", c.text), ("host", False, "a text", c.text), ("cpu", False, "a text", c.text),
        ("host_terms", False, "an object of each kernel's host terms (figure and ratio: [sd of at most %g, "
         "degrees of freedom], their sources)" % c.MAX_HOST_TERM, c.by_kernel(c.maybe(HostTerm.fits))),
        ("baseline", False, "an object of the baseline build and each build's ratios (positive, with "
         "variances not below 0)", Baseline.fits),
        ("series", False, "a list of version series (name, versions, steps of ratios)", c.list_of(Series.fits)),
    )

    @classmethod
    def from_saved(cls, results):
        fields, extra = _split(results, Invocation.FIELDS + ("builds",))
        builds = [Build.from_saved(b) for b in fields.pop("builds", None) or []]
        fields.setdefault("date", None)
        fields.setdefault("host", None)
        fields.setdefault("cpu", None)
        fields.setdefault("settings", {})
        fields["notes"] = list(fields.get("notes") or [])
        fields["compilers"] = dict(fields.get("compilers") or {})
        for name, (inward, _) in Invocation.NESTED.items():
            if fields.get(name) is not None:
                fields[name] = inward(fields[name])
        return cls(Invocation(extra=extra, order=tuple(results), **fields), builds)

    def to_saved(self):
        inv = self.invocation
        out = {}
        for name in Invocation.FIELDS:
            value = getattr(inv, name)
            if name in Invocation.OPTIONAL and value is None:
                continue
            if inv.order and name in Invocation.DEFAULTED and name not in inv.order and value in (None, [], {}):
                # A key the saved result did not have, still empty: not made up.
                continue
            out[name] = inv.saved(name)
        out.update(inv.extra)
        out["builds"] = [b.to_saved() for b in self.builds]
        return _ordered(out, inv.order)

    @property
    def uid(self):
        """The same for every copy of one result, different for any two
        invocations: a digest of its date, machine, settings and runs; or
        the uid an exported copy carries (tools/report --json), that of
        the invocation it was exported from."""
        inv = self.invocation
        given = inv.extra.get("uid")
        if isinstance(given, str) and len(given) == 32 and all(c in "0123456789abcdef" for c in given):
            return given
        key = [inv.date, inv.host, inv.cpu, inv.settings,
               [[b.name, [[r.index, r.layout, r.started, r.status, r.figures] for r in b.runs]]
                for b in self.builds]]
        text = json.dumps(key, sort_keys=True, default=str)
        return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:32]


def definition(build):
    """What makes a build (a Build) the same build in another result or on
    another machine, as text (the store's key of its definition): the one
    identity of a build across results.  A profile's name (that of its
    description's file) and its settings (the digest of what it builds,
    builds.settings_digest), or a compiler command's executable and
    options.  A result saved before builds said what they were keeps the
    older key: its compiler's version line without the name it was called
    by, and its options."""
    options = str(build.command or "").split()[1:]
    program = build.compiler_path or build.compiler
    if build.kind == "profile":
        # Two profiles of one name from two folders are named by their
        # paths (builds.distinct_names): the name is the file's.
        name = str(build.name or "")
        if "/" in name:
            name = name.rsplit("/", 1)[-1]
            name = name[:-len(".profile")] if name.endswith(".profile") else name
        settings = build.identity
        return json.dumps(["profile", name, settings] if settings else ["profile", name, program, options])
    if build.kind == "adhoc" and program:
        return json.dumps(["command", program, options])
    version = (build.compiler_version or "").split(None, 1)
    options = (build.command or "").split()
    return json.dumps([build.runs_on or "linux", build.target,
                       version[1] if len(version) > 1 else program,
                       options[1:] if options else [build.name]])


def described(key):
    """A definition's key (definition) in words: "profile native (settings
    1a2b3c4d)", or the command's executable and options."""
    try:
        words = json.loads(key)
    except (TypeError, ValueError):
        return str(key)
    if not isinstance(words, list):
        return str(key)
    if words[:1] == ["profile"] and len(words) == 3:
        return "profile %s (settings %s)" % (words[1], str(words[2])[:8])
    if words[:1] == ["profile"] and len(words) == 4:
        return "profile %s (%s)" % (words[1], " ".join([str(words[2])] + list(words[3] or [])))
    if words[:1] == ["command"] and len(words) == 3:
        return " ".join([str(words[1])] + list(words[2] or []))
    return " ".join(str(w) for w in words if w and not isinstance(w, list))


def compiler_of(build):
    """What a build's compiler was in one invocation: (its version line,
    the digest of its executable), None where not recorded."""
    return build.compiler_version, build.compiler_digest


def compiler_change(before, after):
    """Where a build's compiler (compiler_of) changed from one invocation
    to a later one, what it became in words ("g++ (Debian 12.2.0-14)
    12.2.0, digest 1a2b3c4d5e6f"), as the marks say "the compiler changed:
    ..."; None where it did not, or where what would tell is not recorded
    on both sides."""
    (version0, digest0), (version1, digest1) = before, after
    changed = (version0 and version1 and version0 != version1) or (digest0 and digest1 and digest0 != digest1)
    if not changed:
        return None
    return "%s%s" % (version1 or "a version not recorded", ", digest %s" % digest1[:12] if digest1 else "")
