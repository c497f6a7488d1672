"""The store of every invocation's result: SQLite by default (OUT/results.sqlite,
or sqlite:///PATH), PostgreSQL (postgresql://..., python3-psycopg) for a
team whose machines write to one store at once, one schema for both
(TABLES_1 and MIGRATIONS below).  open_store gives a Store, which adds a
result (records.Result) once, writing its saved form, lists the results
and reads them back as records (checked as the loader checks a file),
and gives the history the host terms and a build's series read.

Whatever a store holds is untrusted when read: a row that cannot be read
costs only its result, with one line (StoreError).  A SQLite store is
opened only as a regular file, never through a symlink; one opened to read
alone is never made, changed or waited for; a writer holding it is waited
for WAIT seconds at most.  Texts from outside are stored as they came
(store_text).

Why one store, and how it scales: docs/reports.md ("The store", "The store at scale")."""

import datetime
import hashlib
import json
import math
import os
import re
import stat as stat_module
import struct
import zlib
from urllib.parse import quote

from choosing import layouts
from common import dates
from common import readback
from common import records
from storage import loader
from storage import store_url

KERNELS = records.KERNELS
VERSION = 3
FILE_NAME = "results.sqlite"
ENVIRONMENT = store_url.ENVIRONMENT
# The longest wait for a store another process holds, in seconds: then the
# store is given up (tools/compare keeps its result as JSON).
WAIT = 10


class StoreError(Exception):
    """A store that cannot be opened or written, or a row of it that cannot
    be read: one line that says why."""


class OlderStore(StoreError):
    """A store of an older schema version, opened to read alone."""


# ---- The schema ------------------------------------------------------------
#
# {id} is the key column of each database, {blob} its type of bytes.

# The schema (version VERSION; MIGRATIONS take a store of an older
# version to this one, in one transaction):
#   invocations: one per result, its uid unique (every copy of one result
#       is one invocation: importing it again adds nothing), its date, the
#       moment to sort by, host, processor, statistic, settings, notes,
#       compilers, baseline, the digest the host terms read, where it came
#       from, and whether it is left out of the history (and why)
#   definitions: one per build definition (records.definition: what the
#       user named, a profile by its name and settings, a compiler command
#       by its executable and options)
#   builds: one per build of an invocation, its definition, name, label,
#       status, the count of its runs and layouts, the rest of its record
#   runs: each build's runs packed, RUN_SIZE bytes a run before
#       compression: round, layout, status, start, length, each kernel's
#       figure and marks
#   run_notes: what a run has beyond that (a failed check's status and
#       problems, an exit status other than 0) and the raw outputs kept
#       (compressed)
#   figures: each build's summary by kernel (figure, interval, variance,
#       count), which the history reads without the runs
#   ratios: each build's ratio to its invocation's baseline by kernel
#   host_terms: an invocation's host terms by kernel
#   listings: machine code, once per distinct listing of a build
#   meta: the schema's version
TABLES_1 = [
    """CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)""",
    """CREATE TABLE invocations (
        id {id}, uid TEXT NOT NULL UNIQUE, date TEXT, moment DOUBLE PRECISION, host TEXT, cpu TEXT,
        stat TEXT, format TEXT, settings TEXT, notes TEXT, compilers TEXT, baseline TEXT,
        baseline_definition INTEGER, extra TEXT, digest TEXT, source TEXT, added TEXT)""",
    """CREATE INDEX invocations_by_machine ON invocations (host, cpu, moment)""",
    """CREATE TABLE definitions (id {id}, key TEXT NOT NULL UNIQUE)""",
    """CREATE TABLE builds (
        id {id}, invocation INTEGER NOT NULL REFERENCES invocations (id), position INTEGER NOT NULL,
        definition INTEGER NOT NULL REFERENCES definitions (id), name TEXT NOT NULL, label TEXT NOT NULL,
        status TEXT NOT NULL, run_count INTEGER NOT NULL, layout_count INTEGER NOT NULL,
        record TEXT NOT NULL, listing INTEGER)""",
    """CREATE INDEX builds_of_invocation ON builds (invocation)""",
    """CREATE INDEX builds_of_definition ON builds (definition)""",
    """CREATE TABLE runs (build INTEGER PRIMARY KEY REFERENCES builds (id), packed {blob} NOT NULL)""",
    """CREATE TABLE run_notes (
        build INTEGER NOT NULL REFERENCES builds (id), idx INTEGER NOT NULL, status TEXT NOT NULL,
        problems TEXT, exit INTEGER, output_path TEXT, errors_path TEXT, output {blob}, errors {blob},
        extra TEXT, PRIMARY KEY (build, idx))""",
    """CREATE TABLE figures (
        build INTEGER NOT NULL REFERENCES builds (id), kernel TEXT NOT NULL, figure DOUBLE PRECISION,
        low DOUBLE PRECISION, high DOUBLE PRECISION, variance DOUBLE PRECISION, count INTEGER,
        PRIMARY KEY (build, kernel))""",
    """CREATE TABLE ratios (
        build INTEGER NOT NULL REFERENCES builds (id), kernel TEXT NOT NULL, ratio DOUBLE PRECISION,
        low DOUBLE PRECISION, high DOUBLE PRECISION, variance DOUBLE PRECISION, entry TEXT NOT NULL,
        PRIMARY KEY (build, kernel))""",
    """CREATE TABLE host_terms (
        invocation INTEGER NOT NULL REFERENCES invocations (id), kernel TEXT NOT NULL, entry TEXT NOT NULL,
        PRIMARY KEY (invocation, kernel))""",
    """CREATE TABLE listings (id {id}, digest TEXT NOT NULL UNIQUE, data {blob} NOT NULL)""",
]
def rekey_definitions(where):
    """Gives each build the definition records.definition makes of its
    record (what the user named: a profile by its name and settings, a
    compiler command by its executable), where the store had keyed it by
    its compiler's version line and options, which took two compilers of
    one version line (a wrapper) for one build.  A record that cannot be
    read keeps its key; definitions no build has any longer go."""
    for build, name, record in where.execute("SELECT id, name, record FROM builds").fetchall():
        try:
            entry = dict(loads(record, dict) or {}, name=name)
        except ValueError:
            continue
        where.execute("UPDATE builds SET definition = ? WHERE id = ?",
                      (where.key_id("definitions", "key", records.Build.from_saved(entry).definition), build))
    for number, baseline in where.execute(
            "SELECT id, baseline FROM invocations WHERE baseline_definition IS NOT NULL").fetchall():
        try:
            name = (loads(baseline, dict) or {}).get("build")
        except ValueError:
            continue
        where.execute("UPDATE invocations SET baseline_definition = (SELECT b.definition FROM builds b "
                      "WHERE b.invocation = ? AND b.name = ? ORDER BY b.position LIMIT 1) WHERE id = ?",
                      (number, name, number))
    where.execute("DELETE FROM definitions WHERE id NOT IN (SELECT definition FROM builds) "
                  "AND id NOT IN (SELECT baseline_definition FROM invocations WHERE baseline_definition "
                  "IS NOT NULL)")


# Version 2: a result can be left out of the history, with the reason.
# Version 3: a build's definition is what the user named (rekey_definitions).
MIGRATIONS = {
    1: ["ALTER TABLE invocations ADD COLUMN left_out TEXT",
        "ALTER TABLE invocations ADD COLUMN left_out_date TEXT"],
    2: [rekey_definitions],
}


def schema(version=VERSION):
    """The statements that make an empty store of a version (none of the
    migrations that only change what is in it)."""
    out = list(TABLES_1)
    for v in range(1, version):
        out += [statement for statement in MIGRATIONS[v] if isinstance(statement, str)]
    return out


# ---- Runs, packed ------------------------------------------------------------
#
# A run: its round, layout (255: none), status and stack position (bit 0:
# set unless ok, its text then in run_notes; bits 1 to 7: STACK_ABSENT for
# a run saved before runs had a stack position, STACK_NONE for a run in the
# tool's own environment, else the position plus 1), start and length in
# milliseconds (all ones: none), the kernels whose work was removed, that printed wrong, without a figure (one
# bit each), and the five figures.
RUN = struct.Struct("<IBBIIBBB%dd" % len(KERNELS))
RUN_SIZE = RUN.size
NONE32 = 0xFFFFFFFF
STACK_ABSENT, STACK_NONE = 0, layouts.MOST_STACKS + 1


def _status_byte(run):
    if "stack" in run.absent:
        stack = STACK_ABSENT
    else:
        stack = STACK_NONE if run.stack is None else run.stack + 1
    if not 0 <= stack <= STACK_NONE:
        raise ValueError("a run's stack position %r does not fit the store" % run.stack)
    return (0 if run.status == "ok" else 1) | stack << 1


def _stack(status):
    """The saved run's "stack" of a status byte: {} where it had none."""
    stack = status >> 1
    if stack == STACK_ABSENT:
        return {}
    return {"stack": None if stack == STACK_NONE else stack - 1}


def _ms(value):
    if value is None:
        return NONE32
    ms = int(round(value * 1000))
    return ms if 0 <= ms < NONE32 else NONE32


def _bits(flags):
    return sum(1 << n for n, on in enumerate(flags) if on)


def pack_runs(runs):
    """The runs (records.Run) packed and compressed, and the runs that need
    a note beside them (status, problems, exit, files, anything else)."""
    data = bytearray()
    for r in runs:
        figures = [r.figures.get(k) for k in KERNELS]
        data += RUN.pack(r.index, 255 if r.layout is None else r.layout, _status_byte(r),
                         _ms(r.started), _ms(r.seconds), _bits((r.removed or {}).get(k) for k in KERNELS),
                         _bits(k in (r.wrong or ()) for k in KERNELS), _bits(f is None for f in figures),
                         *[0.0 if f is None else float(f) for f in figures])
    return zlib.compress(bytes(data), 6)


# Each set of bits (one a kernel) as the marks of a run: removed, wrong;
# shared by the runs read back (nothing changes a run once it is judged).
_REMOVED = [{k: bool(bits >> n & 1) for n, k in enumerate(KERNELS)} for bits in range(1 << len(KERNELS))]
_WRONG = [[k for n, k in enumerate(KERNELS) if bits >> n & 1] for bits in range(1 << len(KERNELS))]


def unpack_runs(packed):
    """The runs of pack_runs as saved runs' dictionaries (records.Run's
    to_saved), without their notes: a run without one passed its checks
    and exited with 0, and its raw output is not kept."""
    data = zlib.decompress(bytes(packed))
    if len(data) % RUN_SIZE:
        raise ValueError("runs of %d bytes, not a whole number of runs" % len(data))
    runs = []
    for fields in RUN.iter_unpack(data):
        index, layout, status, started, seconds, removed, wrong, none = fields[:8]
        figures = dict(zip(KERNELS, fields[8:]))
        if none:
            for n, k in enumerate(KERNELS):
                if none >> n & 1:
                    figures[k] = None
        runs.append({"index": index, "status": "ok" if status & 1 == 0 else "?",
                     "layout": None if layout == 255 else layout, **_stack(status),
                     "started": None if started == NONE32 else started / 1000,
                     "seconds": None if seconds == NONE32 else seconds / 1000,
                     "figures": figures, "removed": _REMOVED[removed], "wrong": _WRONG[wrong],
                     "problems": [], "exit": 0, "output": None, "errors": None})
    return runs


def needs_note(run, first):
    """Whether a run keeps a note: it failed a check, or it exited other
    than 0, or it has more than the packed fields; or it is the first of
    its build and layout (first), whose raw output is kept."""
    return run.failed or run.exit != 0 or bool(run.extra) or first


def read_raw(path):
    """The bytes of a raw output file tools/compare kept (compressed), or
    None."""
    if not path:
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        if not stat_module.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(fd, "rb") as f:
            fd = None
            data = f.read(64 << 20)
    finally:
        if fd is not None:
            os.close(fd)
    return data if path.endswith(".gz") else zlib.compress(data, 6)


# ---- Opening -------------------------------------------------------------------

def url_of(given):
    """The store named by --store or else ZANDREL_STORE (None: the default)."""
    return given or os.environ.get(ENVIRONMENT) or None


def path_of(url, folder):
    """The file of the SQLite store url names (store_url.parse; the
    default one in folder), None for a PostgreSQL server's."""
    kind, path = store_url.parse(url)
    if kind != "sqlite":
        return None
    return path or os.path.join(folder, FILE_NAME)


def wants_postgresql(url):
    return store_url.is_postgresql(url)


def describe(url, folder):
    """The store a url names, as a user reads it (never its password)."""
    try:
        path = path_of(url, folder)
    except store_url.BadURL:
        path = None
    return store_url.shown(url) if path is None else store_url.shown_path(path)


def files_of(url, folder):
    """The files a SQLite store is: the database, its journal, its WAL and
    its shared memory; none for a PostgreSQL server's."""
    path = path_of(url, folder)
    return [path + extra for extra in ("", "-journal", "-wal", "-shm")] if path else []


def open_store(url, folder, create=True, read_only=False):
    """The store url names (see url_of), made if it is new and create;
    read_only: opened to read alone, never made, changed or waited for."""
    try:
        path = path_of(url, folder)
    except store_url.BadURL as e:
        raise StoreError(str(e))
    def opened(read_only):
        if path is None:
            return PostgreSQL(url, read_only)
        return SQLite(path, create and not read_only, read_only)
    try:
        return opened(read_only)
    except OlderStore as older:
        # A reader of a store an older tool wrote brings it up to date where
        # it may write it (once, in one transaction), and reads it then; a
        # store it cannot write (a read-only copy or mount) keeps the line.
        try:
            opened(False).close()
        except StoreError:
            raise older
        return opened(True)


class Store:
    """The queries, the same for both databases; a database gives connect,
    placeholders (?) and its key column and bytes type."""

    def __init__(self, name, read_only=False):
        self.name, self.read_only = name, read_only
        # The lines of what was passed over while reading (a figure that is
        # not a number): each costs only itself.
        self.refused = []
        self.connection = self.connect()
        try:
            self.prepare()
        except BaseException:
            self.close()
            raise

    # -- the schema
    def prepare(self):
        if self.read_only:
            if not self.has_table("meta"):
                raise StoreError("store %s: empty, or not a store (tools/compare makes it)" % self.name)
            version = self.version()
            if version != VERSION:
                kind = OlderStore if version < VERSION else StoreError
                raise kind("store %s: of schema version %d, not this tool's %d%s"
                           % (self.name, version, VERSION, "; tools/report --import or tools/compare "
                              "brings it up to date" if version < VERSION else ""))
            self.check_columns()
            return
        with self.transaction(lock=True):
            if not self.has_table("meta"):
                for statement in schema():
                    self.execute(statement)
                self.execute("INSERT INTO meta (key, value) VALUES (?, ?)", ("schema_version", str(VERSION)))
                return
            version = self.version()
            if version > VERSION:
                raise StoreError("store %s: of schema version %d, newer than this tool's %d"
                                 % (self.name, version, VERSION))
            for v in range(version, VERSION):
                for statement in MIGRATIONS[v]:
                    if callable(statement):
                        statement(self)
                    else:
                        self.execute(statement)
            if version != VERSION:
                self.execute("UPDATE meta SET value = ? WHERE key = ?", (str(VERSION), "schema_version"))
            self.check_columns()

    def check_columns(self):
        """StoreError where a table of the schema lacks a column of it."""
        for table, columns in expected_columns().items():
            have = set(self.columns(table))
            missing = [c for c in columns if c not in have]
            if missing:
                raise StoreError("store %s: not of this tool's schema (version %d): %s" % (
                    self.name, VERSION, "no table %s" % table if not have else "table %s has no column %s"
                    % (table, ", ".join(missing))))

    def version(self):
        row = self.execute("SELECT value FROM meta WHERE key = ?", ("schema_version",)).fetchone()
        try:
            return int(row[0])
        except (TypeError, ValueError):
            raise StoreError("store %s: no schema version it can read" % self.name)

    def ddl(self, statement):
        return statement.format(id=self.ID, blob=self.BLOB)

    # -- writing
    def add(self, result, digest=None, source=None, raw=False):
        """Adds a result (records.Result), with the digest of it the host
        terms read; (its number, whether it was new: a result already in
        the store is not added again).  What is written is the result's
        saved form, taken once here, its runs packed from their records.
        raw: the runs' output files are this invocation's own (never a
        file named by an imported result), and the kept ones are read
        into the store."""
        inv = result.invocation
        uid = result.uid
        with self.transaction():
            found = self.execute("SELECT id FROM invocations WHERE uid = ?", (uid,)).fetchone()
            if found:
                return found[0], False
            saved = result.to_saved()
            baseline = saved.get("baseline") or {}
            number = self.insert(
                "INSERT INTO invocations (uid, date, moment, host, cpu, stat, format, settings, notes, "
                "compilers, baseline, extra, digest, source, added) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?) ON CONFLICT (uid) DO NOTHING RETURNING id",
                (uid, inv.date, dates.seconds(inv.date), inv.host, inv.cpu, inv.stat, inv.format, dumps(saved["settings"]),
                 dumps(saved.get("notes", [])), dumps(saved.get("compilers", {})),
                 dumps(saved.get("baseline") and {"build": baseline.get("build")}), dumps(beside(saved)),
                 dumps(digest), source, datetime.datetime.now().astimezone().isoformat(timespec="seconds")))
            if number is None:
                # Another writer added the same result in the meantime.
                found = self.execute("SELECT id FROM invocations WHERE uid = ?", (uid,)).fetchone()
                return found[0], False
            left_out = inv.left_out if isinstance(inv.left_out, dict) else {}
            if isinstance(left_out.get("why"), str) and left_out["why"].strip():
                # An exported invocation left out of the history stays so.
                self.execute("UPDATE invocations SET left_out = ?, left_out_date = ? WHERE id = ?",
                             (left_out["why"], left_out.get("date") if isinstance(left_out.get("date"), str) else None,
                              number))
            ratios = baseline.get("ratios") or {}
            for position, (b, entry) in enumerate(zip(result.builds, saved["builds"])):
                definition = self.add_build(number, position, b, entry, ratios.get(b.name), raw)
                if b.name == baseline.get("build"):
                    self.execute("UPDATE invocations SET baseline_definition = (SELECT id FROM definitions "
                                 "WHERE key = ?) WHERE id = ?", (definition, number))
            for k, entry in (saved.get("host_terms") or {}).items():
                self.execute("INSERT INTO host_terms (invocation, kernel, entry) VALUES (?, ?, ?)",
                             (number, k, dumps(entry)))
        return number, True

    def add_build(self, number, position, b, entry, ratios, raw):
        """Adds a build (records.Build b, entry its saved form) of
        invocation number, with its ratios to the baseline (saved); its
        definition's key."""
        record = {k: v for k, v in entry.items() if k != "runs"}
        key = b.definition
        definition = self.key_id("definitions", "key", key)
        listing = None
        if record.get("listings"):
            data = dumps(record.pop("listings")).encode("utf-8", "surrogateescape")
            listing = self.key_id("listings", "digest", hashlib.sha256(data).hexdigest(),
                                  {"data": zlib.compress(data, 6)})
        kernels = record.pop("kernels", None) or {}
        layouts = len(record.get("layouts") or [None])
        build = self.insert(
            "INSERT INTO builds (invocation, position, definition, name, label, status, run_count, layout_count, "
            "record, listing) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            (number, position, definition, b.name, b.label, b.status, len(b.runs), layouts, dumps(record), listing))
        self.execute("INSERT INTO runs (build, packed) VALUES (?, ?)", (build, pack_runs(b.runs)))
        seen = set()
        for r in b.runs:
            first = r.layout not in seen
            seen.add(r.layout)
            if needs_note(r, first):
                output, errors = (read_raw(r.output), read_raw(r.errors)) if raw else (None, None)
                self.execute("INSERT INTO run_notes (build, idx, status, problems, exit, output_path, errors_path, "
                             "output, errors, extra) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             (build, r.index, r.status, dumps(r.problems), r.exit, r.output, r.errors,
                              output, errors, dumps(r.extra) if r.extra else None))
        for k, s in kernels.items():
            if isinstance(s, dict):
                self.execute("INSERT INTO figures (build, kernel, figure, low, high, variance, count) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)",
                             (build, k, finite(s.get("figure")), finite(s.get("low")), finite(s.get("high")),
                              finite(s.get("variance")), s.get("count") if isinstance(s.get("count"), int) else None))
        for k, e in (ratios or {}).items():
            if isinstance(e, dict):
                self.execute("INSERT INTO ratios (build, kernel, ratio, low, high, variance, entry) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)",
                             (build, k, finite(e.get("ratio")), finite(e.get("low")), finite(e.get("high")),
                              finite(e.get("variance")), dumps(e)))
        return key

    def key_id(self, table, column, value, more=None):
        """The id of the row of table whose column is value, added if new."""
        more = more or {}
        row = self.execute("SELECT id FROM %s WHERE %s = ?" % (table, column), (value,)).fetchone()
        if row:
            return row[0]
        names = [column] + list(more)
        got = self.insert("INSERT INTO %s (%s) VALUES (%s) ON CONFLICT (%s) DO NOTHING RETURNING id"
                          % (table, ", ".join(names), ", ".join("?" * len(names)), column),
                          [value] + list(more.values()))
        if got is None:
            got = self.execute("SELECT id FROM %s WHERE %s = ?" % (table, column), (value,)).fetchone()[0]
        return got

    def insert(self, statement, values):
        row = self.execute(statement, values).fetchone()
        return row[0] if row else None

    def leave_out(self, number, why):
        """Leaves a result out of the history (the host terms and the
        changes over time), saying why; False when there is none."""
        when = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
        with self.transaction():
            return self.execute("UPDATE invocations SET left_out = ?, left_out_date = ? WHERE id = ?",
                                (why, when, number)).rowcount > 0

    def take_back(self, number):
        with self.transaction():
            return self.execute("UPDATE invocations SET left_out = NULL, left_out_date = NULL WHERE id = ?",
                                (number,)).rowcount > 0

    # -- reading
    def listing(self, hosts=(), since=None, last=None, builds=None):
        """[Summary] of the invocations, oldest first: of the hosts named
        (all where none), from since (a datetime) on, the newest last of
        each machine, those with a build named builds (name or label) or of
        its definition."""
        where, values = chosen(["1 = 1"], [], hosts, since)
        if builds:
            where.append("i.id IN (SELECT b.invocation FROM builds b WHERE b.definition IN (%s))"
                         % self.definitions_named_sql())
            values += [builds, builds]
        rows = self.execute(
            "SELECT i.id, i.date, i.moment, i.host, i.cpu, i.left_out, "
            "(SELECT COUNT(*) FROM builds b WHERE b.invocation = i.id), "
            "(SELECT COALESCE(SUM(b.run_count), 0) FROM builds b WHERE b.invocation = i.id), i.source "
            "FROM invocations i WHERE %s ORDER BY i.moment, i.id" % " AND ".join(where), values).fetchall()
        out = [Summary(*row) for row in rows]
        if last is not None:
            kept, counts = [], {}
            for s in reversed(out):
                key = (s.host, s.cpu)
                counts[key] = counts.get(key, 0) + 1
                if counts[key] <= last:
                    kept.append(s)
            out = kept[::-1]
        return out

    def uid(self, number):
        """The uid of invocation number (records.Result.uid), which its
        exported copy carries; None where there is none."""
        row = self.execute("SELECT uid FROM invocations WHERE id = ?", (number,)).fetchone()
        return row[0] if row else None

    def compilers_of(self, builds):
        """{build id: (compiler version line, executable digest)} of the
        builds (the ids series gives), as their records say (None where
        not recorded, or a record cannot be read)."""
        return {build: records.compiler_of(b) if b else (None, None) for build, b in self.builds_of(builds).items()}

    def builds_of(self, builds):
        """{build id: its records.Build as its record saved it (its runs
        and statistics aside)} of the builds (the ids series gives); None
        for one whose record cannot be read."""
        out = {}
        for chunk in chunks(sorted(set(builds)), 500):
            for build, record in self.execute("SELECT id, record FROM builds WHERE id IN (%s)"
                                              % ", ".join("?" * len(chunk)), chunk):
                try:
                    out[build] = records.Build.from_saved(loads(record, dict) or {})
                except (ValueError, TypeError):
                    out[build] = None
        return out

    def definitions_named_sql(self):
        return "SELECT DISTINCT b2.definition FROM builds b2 WHERE b2.name = ? OR b2.label = ?"

    def build_names(self, numbers):
        """{invocation: [build name...]} of the invocations numbered (the
        whole names, not the table's labels, which are cut to fit)."""
        out = {n: [] for n in numbers}
        for chunk in chunks(list(numbers), 500):
            for invocation, name in self.execute(
                    "SELECT invocation, name FROM builds WHERE invocation IN (%s) ORDER BY invocation, position"
                    % ", ".join("?" * len(chunk)), chunk):
                out.setdefault(invocation, []).append(name)
        return out

    def result(self, number, definitions=None):
        """The result of invocation number (records.Result), checked as a
        saved one is read (loader.checked, "invocation N"): its kernels'
        statistics taken again from its runs, which are unpacked into their
        shape, their notes checked.  StoreError where a part of it cannot
        be read, loader.ReportError where it is not of a result's shape.
        With definitions, only the builds of those definitions, without
        their machine code."""
        try:
            saved = self.read_result(number, definitions)
        except StoreError:
            raise
        except (ValueError, TypeError, KeyError, AttributeError, IndexError, struct.error, zlib.error) as e:
            raise StoreError("invocation %s of %s: cannot be read: %s" % (number, self.name, e))
        return loader.checked(saved, "invocation %d" % number, typed_runs=True)

    def read_result(self, number, definitions=None):
        """The saved result of invocation number as the store holds it (its
        dictionary, as tools/compare saves it, without the kernels'
        statistics)."""
        row = self.execute("SELECT date, host, cpu, format, settings, notes, compilers, baseline, extra, left_out, "
                           "left_out_date FROM invocations WHERE id = ?", (number,)).fetchone()
        if row is None:
            raise StoreError("invocation %s: not in %s" % (number, self.name))
        date, host, cpu, fmt, settings, notes, compilers, baseline, extra, left_out, left_out_date = row
        results = dict(loads(extra, dict) or {})
        results.update(format=fmt, date=date, host=host, cpu=cpu, settings=loads(settings, dict),
                       notes=loads(notes, list) or [], compilers=loads(compilers, dict) or {})
        terms = {k: loads(e, dict) for k, e in
                 self.execute("SELECT kernel, entry FROM host_terms WHERE invocation = ?", (number,))}
        if terms:
            results["host_terms"] = terms
        base = loads(baseline, dict)
        builds, ratios = [], {}
        only, values = "", [number]
        if definitions is not None:
            only = " AND b.definition IN (SELECT id FROM definitions WHERE key IN (%s))" % ", ".join(
                "?" * len(definitions))
            values += list(definitions)
        for (build, name, label, status, record, listing, packed) in self.execute(
                "SELECT b.id, b.name, b.label, b.status, b.record, b.listing, r.packed FROM builds b "
                "JOIN runs r ON r.build = b.id WHERE b.invocation = ?%s ORDER BY b.position" % only,
                values).fetchall():
            entry = loads(record, dict)
            entry.update(name=name, label=label, status=status)
            runs = unpack_runs(packed)
            notes_of = {}
            for idx, rstatus, problems, exit_status, out_path, err_path, rextra in self.execute(
                    "SELECT idx, status, problems, exit, output_path, errors_path, extra FROM run_notes "
                    "WHERE build = ?", (build,)):
                got = (rstatus, loads(problems, list) or [], exit_status, out_path, err_path, loads(rextra, dict) or {})
                note_fault(got)
                notes_of[idx] = got
            for r in runs:
                got = notes_of.get(r["index"])
                if got:
                    r.update(zip(("status", "problems", "exit", "output", "errors"), got))
                    r.update(got[5])
                elif r["status"] != "ok":
                    raise ValueError("build %s: run %d has no status" % (name, r["index"]))
            entry["runs"] = runs
            if listing is not None and definitions is None:
                data = self.execute("SELECT data FROM listings WHERE id = ?", (listing,)).fetchone()
                if data:
                    entry["listings"] = json.loads(zlib.decompress(bytes(data[0])).decode("utf-8",
                                                                                         "surrogateescape"))
            builds.append(entry)
            got = {k: loads(e, dict) for k, e in
                   self.execute("SELECT kernel, entry FROM ratios WHERE build = ?", (build,))}
            if got:
                ratios[name] = got
        results["builds"] = builds
        if base and base.get("build"):
            results["baseline"] = {"build": base["build"], "ratios": ratios}
        if left_out:
            results["left_out"] = {"why": left_out, "date": left_out_date}
        return results

    def raw_outputs(self, number):
        """{(build name, run index): (output, errors)} of the raw outputs
        kept of an invocation, decompressed."""
        out = {}
        for name, idx, output, errors in self.execute(
                "SELECT b.name, n.idx, n.output, n.errors FROM run_notes n JOIN builds b ON b.id = n.build "
                "WHERE b.invocation = ? AND (n.output IS NOT NULL OR n.errors IS NOT NULL)", (number,)):
            out[(name, idx)] = tuple(None if d is None else zlib.decompress(bytes(d), 47) for d in (output, errors))
        return out

    def digests(self, host, cpu, stat, newest):
        """The digests (history.digest) of the newest invocations of one
        machine and statistic that are not left out, oldest first; a digest
        that cannot be read is none."""
        rows = self.execute(
            "SELECT id, digest FROM invocations WHERE host IS NOT DISTINCT FROM ? AND cpu IS NOT DISTINCT FROM ? "
            "AND stat = ? AND left_out IS NULL ORDER BY moment DESC, id DESC LIMIT ?",
            (host, cpu, stat, newest)).fetchall()
        out = []
        for number, text in reversed(rows):
            try:
                d = readback.loads(text) if text else None
            except ValueError:
                d = None
            if isinstance(d, dict):
                # The notes name the invocations used as tools/report --list does.
                d["id"] = str(number)
            out.append(d)
        return out

    def definition_of(self, name):
        """The definitions of the builds named or labelled name, newest first."""
        return [row[0] for row in self.execute(
            "SELECT d.key FROM definitions d JOIN builds b ON b.definition = d.id JOIN invocations i "
            "ON i.id = b.invocation WHERE b.name = ? OR b.label = ? GROUP BY d.key ORDER BY MAX(i.moment) DESC",
            (name, name))]

    def series_invocations(self, name, numbers):
        """The invocations numbered that hold a version series (tools/compare
        --versions) of that name, oldest first; one whose keys cannot be
        read holds none."""
        out = []
        for chunk in chunks(list(numbers), 500):
            for number, extra in self.execute("SELECT id, extra FROM invocations WHERE id IN (%s)"
                                              % ", ".join("?" * len(chunk)), chunk).fetchall():
                try:
                    held = (loads(extra, dict) or {}).get("series")
                except ValueError:
                    continue
                if isinstance(held, list) and any(isinstance(s, dict) and s.get("name") == name for s in held):
                    out.append(number)
        return [n for n in numbers if n in out]

    def series(self, definition, hosts=(), since=None):
        """One build's figures over time: [(invocation, date, host, cpu,
        kernel, figure, low, high, left out)], oldest first; a row that
        cannot be one (a figure not a number) is passed over, with its
        line in refused."""
        where, values = chosen(["d.key = ?"], [definition], hosts, since)
        return self.sound_rows(self.execute(
            "SELECT i.id, i.date, i.host, i.cpu, f.kernel, f.figure, f.low, f.high, i.left_out, b.id "
            "FROM figures f JOIN builds b ON b.id = f.build JOIN definitions d ON d.id = b.definition "
            "JOIN invocations i ON i.id = b.invocation WHERE %s ORDER BY i.moment, i.id"
            % " AND ".join(where), values).fetchall(), 4, (5, 6, 7), (1, 2, 3, 8))

    def ratio_series(self, definition, base_definition, hosts=(), since=None):
        """A build's saved ratios to a baseline of another definition over
        time: [(invocation, kernel, ratio, low, high)]."""
        where, values = chosen(["d.key = ?", "i.baseline_definition = (SELECT id FROM definitions WHERE key = ?)"],
                               [definition, base_definition], hosts, since)
        return self.sound_rows(self.execute(
            "SELECT i.id, x.kernel, x.ratio, x.low, x.high FROM ratios x JOIN builds b ON b.id = x.build "
            "JOIN definitions d ON d.id = b.definition JOIN invocations i ON i.id = b.invocation "
            "WHERE %s ORDER BY i.moment, i.id" % " AND ".join(where), values).fetchall(), 1, (2, 3, 4), ())

    def sound_rows(self, rows, kernel, numbers, texts):
        """The rows of a series whose kernel is one of this program's, whose
        numbers (by position) are finite numbers or none and whose texts
        texts or none; one line in refused for each invocation of the
        others."""
        kept, bad = [], {}
        for row in rows:
            faults = [row[n] for n in numbers if row[n] is not None and finite(row[n]) is None] + \
                [row[n] for n in texts if row[n] is not None and not isinstance(row[n], str)]
            if row[kernel] not in KERNELS or faults:
                bad.setdefault(row[0], []).append("%s %s" % (row[kernel], ", ".join(map(repr, faults))
                                                             or "(no such kernel)"))
                continue
            kept.append(row)
        for number, what in bad.items():
            self.refused.append("invocation %s of %s: figures that cannot be read, passed over: %s"
                                % (number, self.name, "; ".join(what)))
        return kept

    def count_runs(self):
        return self.execute("SELECT COALESCE(SUM(run_count), 0) FROM builds").fetchone()[0]

    def close(self):
        try:
            self.connection.close()
        except Exception:
            pass


# The keys of a saved result that have a column or a table of their own
# (the builds, the uid, whether it was left out included); the store keeps
# the others together, in its extra column, in their order.
OWN_COLUMNS = frozenset(records.Invocation.FIELDS) - frozenset(records.Invocation.BESIDE) | {
    "builds", "uid", "left_out"}


def beside(saved):
    return {k: v for k, v in saved.items() if k not in OWN_COLUMNS}


def chosen(where, values, hosts=(), since=None):
    """The conditions of a query (where, with its values) and those that
    choose the invocations (i) of some machines or since a date."""
    where, values = list(where), list(values)
    if hosts:
        where.append("i.host IN (%s)" % ", ".join("?" * len(hosts)))
        values += list(hosts)
    if since is not None:
        where.append("i.moment >= ?")
        values.append(since.timestamp())
    return where, values


class Summary:
    """One line of --list: an invocation's number, date, machine, builds
    and runs, and whether it is left out of the history."""

    def __init__(self, number, date, moment_, host, cpu, left_out, builds, runs, source):
        self.number, self.date, self.moment, self.host, self.cpu = number, date, moment_, host, cpu
        self.left_out, self.builds, self.runs, self.source = left_out, builds, runs, source


class _Transaction:
    def __init__(self, store, lock):
        self.store, self.lock = store, lock

    def __enter__(self):
        self.store.begin(self.lock)

    def __exit__(self, kind, value, traceback):
        if kind is None:
            try:
                self.store.commit()
            except StoreError:
                self.store.rollback()
                raise
            except self.store.errors as e:
                self.store.rollback()
                raise StoreError("store %s: %s" % (self.store.name, first_line(e)))
        else:
            self.store.rollback()
        return False


class SQLite(Store):
    ID = "INTEGER PRIMARY KEY"
    BLOB = "BLOB"

    def __init__(self, path, create=True, read_only=False):
        self.path, self.create = path, create
        super().__init__(store_url.shown_path(path), read_only)

    def connect(self):
        import sqlite3
        self.errors = (sqlite3.Error,)
        path = self.path
        for extra in ("-journal", "-wal", "-shm"):
            if os.path.islink(path + extra):
                raise StoreError("store %s: %s is a symlink; not opened" % (path, path + extra))
        try:
            fd = os.open(path, (os.O_RDONLY if self.read_only else os.O_RDWR) | (os.O_CREAT if self.create else 0)
                         | os.O_NOFOLLOW | os.O_NOCTTY | os.O_NONBLOCK, 0o666)
        except FileNotFoundError:
            if not self.create:
                raise StoreError("store %s: no such store (tools/compare makes it)" % path)
            raise StoreError("store %s: no such folder %s" % (path, os.path.dirname(os.path.abspath(path))))
        except OSError as e:
            if os.path.islink(path):
                raise StoreError("store %s: a symlink, not a store; not opened" % path)
            raise StoreError("store %s: cannot be opened: %s" % (path, e.strerror or e))
        try:
            st = os.fstat(fd)
            if not stat_module.S_ISREG(st.st_mode):
                raise StoreError("store %s: not a regular file; not opened" % path)
            try:
                return self.checked_connection(sqlite3, st, self.read_only)
            except sqlite3.OperationalError as e:
                if not (self.read_only and os.path.exists(path + "-journal") and "readonly" in str(e)):
                    raise StoreError("store %s: cannot be opened: %s" % (self.name, held(e)))
            except sqlite3.DatabaseError as e:
                raise StoreError("store %s: not a store: %s" % (self.name, e))
            # A write cut short (the writer killed) left its journal: a
            # reader cannot roll it back, a writer's connection does so
            # when it first reads, and the store reads as it was before.
            if not (os.access(path, os.W_OK) and os.access(os.path.dirname(os.path.abspath(path)), os.W_OK)):
                raise StoreError("store %s: a write to it was cut short (its journal is there) and cannot be "
                                 "rolled back where it cannot be written" % self.name)
            try:
                self.checked_connection(sqlite3, st, False).close()
                return self.checked_connection(sqlite3, st, True)
            except sqlite3.DatabaseError as e:
                raise StoreError("store %s: cannot be opened: %s" % (self.name, held(e)))
        finally:
            os.close(fd)

    def checked_connection(self, sqlite3, st, read_only):
        """A connection to the file checked (st), read-only (no lock taken,
        a copy or a mount that cannot be written read) or not; it has read
        the schema, so that a file that is no database fails here."""
        path = self.path
        if read_only:
            connection = sqlite3.connect("file:%s?mode=ro" % quote(os.fsencode(os.path.abspath(path))),
                                         uri=True, timeout=WAIT, isolation_level=None)
        else:
            connection = sqlite3.connect(path, timeout=WAIT, isolation_level=None)
        try:
            # The file opened is the one checked, not one put there since.
            now = os.lstat(path)
            if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
                raise StoreError("store %s: replaced while it was opened; not opened" % path)
            connection.execute("PRAGMA foreign_keys = ON")
            connection.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
        except BaseException:
            connection.close()
            raise
        return connection

    def commit(self):
        self.execute("COMMIT")

    def rollback(self):
        try:
            self.connection.rollback()
        except Exception:
            pass

    def begin(self, lock):
        # A writer takes the lock at once (waiting WAIT seconds at most for
        # another writer): one that upgraded a read lock later could only
        # fail, never wait.
        self.execute("BEGIN IMMEDIATE")

    def transaction(self, lock=False):
        return _Transaction(self, lock)

    def execute(self, statement, values=()):
        try:
            return Rows(self, self.connection.execute(self.ddl(statement) if statement.startswith("CREATE")
                                                      else statement, stored_values(values)))
        except self.errors as e:
            raise StoreError("store %s: %s" % (self.name, held(e)))

    def has_table(self, name):
        return self.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone() \
            is not None

    def columns(self, table):
        return [row[1] for row in self.execute("SELECT * FROM pragma_table_info(?)", (table,))]


class PostgreSQL(Store):
    ID = "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
    BLOB = "BYTEA"

    def __init__(self, url, read_only=False):
        self.url = url
        super().__init__(store_url.shown(url), read_only)

    def connect(self):
        try:
            import psycopg
        except ImportError:
            raise StoreError("store %s: python3-psycopg is not installed" % self.name)
        self.errors = (psycopg.Error,)
        try:
            # Each statement its own transaction but those of a
            # transaction(): a connection kept open for the minutes of the
            # runs holds no snapshot and no lock.
            connection = psycopg.connect(self.url, autocommit=True, connect_timeout=30)
        except psycopg.Error as e:
            raise StoreError("store %s: cannot be reached: %s" % (self.name, store_url.scrubbed(first_line(e))))
        try:
            # A lock another session holds is waited for WAIT seconds at
            # most; a reader's transactions cannot write.
            connection.execute("SET lock_timeout = %d" % (WAIT * 1000))
            if self.read_only:
                connection.execute("SET default_transaction_read_only = on")
        except psycopg.Error as e:
            connection.close()
            raise StoreError("store %s: %s" % (self.name, store_url.scrubbed(first_line(e))))
        return connection

    def begin(self, lock):
        self.execute("BEGIN")
        if lock:
            # One making the schema at a time.
            self.execute("SELECT pg_advisory_xact_lock(7470656)")

    def commit(self):
        self.execute("COMMIT")

    def rollback(self):
        try:
            self.connection.execute("ROLLBACK")
        except Exception:
            pass

    def transaction(self, lock=False):
        return _Transaction(self, lock)

    def execute(self, statement, values=()):
        if statement.startswith("CREATE"):
            statement = self.ddl(statement)
        statement = statement.replace("%", "%%").replace("?", "%s")
        try:
            return Rows(self, self.connection.execute(statement, stored_values(values)))
        except self.errors as e:
            raise StoreError("store %s: %s" % (self.name, store_url.scrubbed(first_line(e))))

    def has_table(self, name):
        return self.execute("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                            "AND table_name = ?", (name,)).fetchone() is not None

    def columns(self, table):
        return [row[0] for row in self.execute(
            "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = ?", (table,))]


class Rows:
    """A query's rows, their texts as they were stored (read_text), its
    faults StoreError."""

    def __init__(self, db, cursor):
        self.db, self.cursor = db, cursor
        self.rowcount = cursor.rowcount

    def fetchone(self):
        row = self._fetch(self.cursor.fetchone)
        return None if row is None else read_row(row)

    def fetchall(self):
        return [read_row(row) for row in self._fetch(self.cursor.fetchall)]

    def __iter__(self):
        return iter(self.fetchall())

    def _fetch(self, how):
        try:
            return how()
        except self.db.errors as e:
            raise StoreError("store %s: %s" % (self.db.name, store_url.scrubbed(first_line(e))))


# ---- Values ---------------------------------------------------------------------
#
# A text from outside may hold what a database's text cannot: a byte that is
# not UTF-8 (which Python reads as a lone surrogate), a NUL.  Each such
# character, and ESCAPE itself, is stored as ESCAPE and its code point in
# six hex digits; every other text is stored as it is.

ESCAPE = "\U0010fffd"
_UNSTORABLE = re.compile("[\x00\ud800-\udfff\U0010fffd]")
_ESCAPED = re.compile("\U0010fffd([0-9a-f]{6})")


def store_text(text):
    return _UNSTORABLE.sub(lambda m: "%s%06x" % (ESCAPE, ord(m.group())), text)


def read_text(text):
    return _ESCAPED.sub(lambda m: chr(int(m.group(1), 16)), text) if ESCAPE in text else text


def stored_values(values):
    return tuple(store_text(v) if isinstance(v, str) else v for v in values)


def read_row(row):
    return tuple(read_text(v) if isinstance(v, str) else v for v in row)


_EXPECTED = {}


def expected_columns():
    """{table: [column...]} of the schema, as an empty store of it has them."""
    if not _EXPECTED:
        import sqlite3
        connection = sqlite3.connect(":memory:")
        try:
            for statement in schema():
                connection.execute(statement.format(id=SQLite.ID, blob=SQLite.BLOB))
            for (table,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
                _EXPECTED[table] = [row[1] for row in connection.execute("SELECT * FROM pragma_table_info(?)",
                                                                         (table,))]
        finally:
            connection.close()
    return _EXPECTED


def dumps(value):
    return None if value is None else json.dumps(value, default=str)


def loads(text, kind):
    """A JSON value of the store of the type kind (None where there is
    none); ValueError for anything else."""
    if text is None:
        return None
    value = readback.loads(text, finite=False)
    if value is not None and not isinstance(value, kind):
        raise ValueError("%s where %s was written" % (type(value).__name__, kind.__name__))
    return value


def note_fault(note):
    """Raises ValueError where a run's note read back is not of the shape
    written: its status a text, its problems texts, its exit status a
    whole number or none, its files texts or none."""
    status, problems, exit_status, out_path, err_path, _ = note
    if not isinstance(status, str) or not all(isinstance(p, str) for p in problems) or not (
            exit_status is None or (isinstance(exit_status, int) and not isinstance(exit_status, bool))) or not all(
            p is None or isinstance(p, str) for p in (out_path, err_path)):
        raise ValueError("a run's note is not of its shape")


def held(error):
    """A SQLite error in words: one of a store another process holds says
    how long it was waited for."""
    text = first_line(error)
    if "database is locked" in text:
        return "held by another process for more than %d s (%s)" % (WAIT, text)
    return text


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def finite(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def chunks(items, size):
    for n in range(0, len(items), size):
        yield items[n:n + size]
