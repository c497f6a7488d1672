"""The records of an invocation as they flow between the stages: a run, a
build, an invocation and its result, typed once.

    result = records.Result.from_saved(results)   # a saved result's dictionary
    results = result.to_saved()                   # and back, key for key

The dictionaries are what tools/compare saves and exports (--json, see
save.py); these records are what the store (store.py) writes and reads,
and what the import and the history take.  Converting is lossless: every
key of a saved result that a record has no field of travels in its
`extra`, so that to_saved(from_saved(r)) == r.

A build's definition is what makes two builds the same across results and
machines, whatever their labels: the machine it runs on, its target, its
compiler's version (the version line without the name it was invoked by:
g++ and g++-12 are one compiler where g++ is g++-12) and its options.
"""

import dataclasses
import hashlib
import json
from typing import Optional

import zandrel_output

KERNELS = zandrel_output.KERNELS


def _split(record, names):
    """(the keys of record that are fields, the rest)."""
    return ({k: record[k] for k in names if k in record},
            {k: v for k, v in record.items() if k not in names})


@dataclasses.dataclass
class Run:
    """One run of one build: its round (index), layout, start (seconds
    after the first run) and length, status, each kernel's figure (None
    where not measured) and removed mark, the kernels it printed wrong, the
    problems a check found, its exit status and raw output files."""
    index: int
    status: str = "ok"
    layout: Optional[int] = None
    started: Optional[float] = None
    seconds: Optional[float] = None
    figures: dict = dataclasses.field(default_factory=dict)
    removed: dict = dataclasses.field(default_factory=dict)
    wrong: list = dataclasses.field(default_factory=list)
    problems: list = dataclasses.field(default_factory=list)
    exit: Optional[int] = None
    output: Optional[str] = None
    errors: Optional[str] = None
    extra: dict = dataclasses.field(default_factory=dict)
    # The fields the dictionary it came from did not have, left out again.
    absent: tuple = ()

    FIELDS = ("index", "status", "layout", "started", "seconds", "figures", "removed", "wrong",
              "problems", "exit", "output", "errors")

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


@dataclasses.dataclass
class Build:
    """One build of an invocation with its runs; what tools/compare saves of
    it besides (facts, listings, sampling...) in extra."""
    name: str
    label: str
    status: str
    runs_on: str = "linux"
    kind: Optional[str] = None
    command: Optional[str] = None
    compiler: Optional[str] = None
    compiler_path: Optional[str] = None
    compiler_version: Optional[str] = None
    target: Optional[str] = None
    named: Optional[bool] = None
    also: list = dataclasses.field(default_factory=list)
    runs: list = dataclasses.field(default_factory=list)
    extra: dict = dataclasses.field(default_factory=dict)
    absent: tuple = ()

    FIELDS = ("name", "label", "status", "runs_on", "kind", "command", "compiler", "compiler_path",
              "compiler_version", "target", "named", "also")
    # Keys of a build (beside its runs) that are taken again from the runs
    # on reading, never trusted from the store.
    DERIVED = ("kernels",)

    @property
    def definition(self):
        return definition(self.to_saved(runs=False))

    @classmethod
    def from_saved(cls, build):
        fields, extra = _split(build, cls.FIELDS + ("runs",))
        runs = [Run.from_saved(r) for r in fields.pop("runs", None) or []]
        fields.setdefault("name", "?")
        fields.setdefault("label", fields["name"])
        fields.setdefault("status", "ok")
        fields["also"] = list(fields.get("also") or [])
        absent = tuple(k for k in cls.FIELDS if k not in build and k not in ("name", "label", "status", "also"))
        return cls(runs=runs, extra=extra, absent=absent, **fields)

    def to_saved(self, runs=True):
        out = {name: getattr(self, name) for name in self.FIELDS if name not in self.absent}
        if runs:
            out["runs"] = [r.to_saved() for r in self.runs]
        out.update(self.extra)
        return out


@dataclasses.dataclass
class Invocation:
    """What an invocation was: when and where (host, processor), how its
    runs were taken (settings, the statistic among them), its notes, the
    compilers' version lines, its host terms and its baseline build.  uid
    is the same for every copy of one result (see Result.uid)."""
    date: Optional[str]
    host: Optional[str]
    cpu: Optional[str]
    settings: dict
    format: Optional[str] = None
    notes: list = dataclasses.field(default_factory=list)
    compilers: dict = dataclasses.field(default_factory=dict)
    host_terms: Optional[dict] = None
    baseline: Optional[dict] = None
    extra: dict = dataclasses.field(default_factory=dict)

    FIELDS = ("format", "date", "host", "cpu", "settings", "notes", "compilers", "host_terms", "baseline")

    @property
    def stat(self):
        return (self.settings or {}).get("stat")


@dataclasses.dataclass
class Result:
    """An invocation and its builds: a saved result."""
    invocation: Invocation
    builds: list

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
        return cls(Invocation(extra=extra, **fields), builds)

    def to_saved(self):
        inv = self.invocation
        out = {name: getattr(inv, name) for name in Invocation.FIELDS}
        if out["baseline"] is None:
            del out["baseline"]
        if out["host_terms"] is None:
            del out["host_terms"]
        out.update(inv.extra)
        out["builds"] = [b.to_saved() for b in self.builds]
        return out

    @property
    def uid(self):
        """The same for every copy of one result, different for any two
        invocations: a digest of its date, machine, settings and runs."""
        inv = self.invocation
        key = [inv.date, inv.host, inv.cpu, inv.settings,
               [[b.name, [[r.index, r.layout, r.started, r.status, r.figures] for r in b.runs]]
                for b in self.builds]]
        text = json.dumps(key, sort_keys=True, default=str)
        return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:32]


def definition(build):
    """What makes a build (a saved build's dictionary) the same build in
    another result or on another machine, as text: where it runs, its
    target, its compiler's version line without the name it was called
    by, and its options."""
    version = (build.get("compiler_version") or "").split(None, 1)
    options = (build.get("command") or "").split()
    return json.dumps([build.get("runs_on") or "linux", build.get("target"),
                       version[1] if len(version) > 1 else (build.get("compiler_path") or build.get("compiler")),
                       options[1:] if options else [build.get("name")]])
