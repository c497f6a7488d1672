"""The results store: the schema's round trip in SQLite and in a PostgreSQL
server of the test's own (initdb and pg_ctl in the scratch folder, a Unix
socket there, no TCP port, as an unprivileged user), writers at once, the
import of a saved JSON result, the migration from the previous schema
version, what a store planted or damaged costs, the size of a run, and
tools/report reading the store (--list, --last, --host, --since, --build,
--leave-out); what makes two builds one (a table of identities); the
export of stored results and their import into another store."""

import copy
import gzip
import hashlib
import multiprocessing
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import unittest
from unittest import mock

import support
from choosing import builds  # noqa: E402 (support puts tools/ on the path)
from storage import history  # noqa: E402
from common import records  # noqa: E402
from storage import export  # noqa: E402
from storage import files  # noqa: E402
from storage import judging  # noqa: E402
from storage import loader  # noqa: E402
from storage import store  # noqa: E402
import pgserver

FIXTURE = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
REPORT = os.path.join(support.TOOLS, "report")
KERNELS = records.KERNELS


def fixture(date=None, host=None, scale=1.0):
    """The saved fixture (today's format), as loader.load reads it, as its
    dictionary; with a date, host and scale of its figures, another
    invocation of it."""
    results = loader.load(FIXTURE).to_saved()
    results.pop("refused")
    if date:
        results["date"] = date
    if host:
        results["host"] = host
    for b in results["builds"]:
        for r in b["runs"]:
            r["figures"] = {k: None if v is None else v * scale for k, v in r["figures"].items()}
    return results


def with_failures(results):
    """The fixture with a run of each kind a check finds at fault (one at a
    stack position, one in the tool's environment, where the fixture's
    runs have no stack position at all), and keys the store has no column
    of."""
    b = results["builds"][1]
    bad = copy.deepcopy(b["runs"][0])
    bad.update(index=3, status="miscompiled", problems=["benchdbl: wrong result"], wrong=["benchdbl"],
               exit=0, output="/x/3.out", stack=5)
    bad["figures"]["benchdbl"] = None
    crash = copy.deepcopy(b["runs"][0])
    crash.update(index=4, status="crashed", problems=["killed by SIGSEGV"], exit=-11, layout=None, stack=None,
                 started=None, figures=dict.fromkeys(KERNELS), wrong=[], note="kept")
    b["runs"] += [bad, crash]
    results["settings"]["something_new"] = [1, 2]
    return results


def comparable(results):
    """A result as the store gives it back: its statistics taken again from
    the runs, and the raw output files only of the runs that keep them
    (a failed check's, the first of each build and layout)."""
    results = loader.checked(copy.deepcopy(results), "x").to_saved()
    results.pop("refused")
    for b in results["builds"]:
        seen = set()
        for r in b["runs"]:
            keeps = records.Run.from_saved(r).failed or r.get("exit") != 0 or r["layout"] not in seen \
                or set(r) - set(records.Run.FIELDS)
            seen.add(r["layout"])
            if not keeps:
                r["output"] = r["errors"] = None
    return results


def kept_as(stderr):
    """The JSON file tools/compare kept its result in, from its one line
    that says so."""
    kept, = [line for line in stderr.splitlines() if "could not save the result in the store" in line]
    return re.search(r"\): kept it as (.*) instead \(tools/report --import takes it in\)$", kept).group(1)


def sqlite_url(folder, name="s.sqlite"):
    return "sqlite://" + os.path.join(folder, name)


def add(db, results):
    """Adds a saved result's dictionary to the store db, with its digest."""
    result = records.Result.from_saved(results)
    return db.add(result, history.digest(result))


def add_one(url, date, host):
    """A writer of its own (a process of the pool)."""
    db = store.open_store(url, "")
    try:
        results = fixture(date, host)
        return add(db, results)[0]
    finally:
        db.close()


class Scratch(support.Scratch):
    GROUP = "store"

    def report(self, *args, env=None):
        return subprocess.run([REPORT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              errors="surrogateescape",
                              timeout=300, env=dict(os.environ, **(env or {})))


class Databases:
    """The same tests in each database; url(name) gives a new empty store."""

    def round_trip(self, url):
        db = store.open_store(url, "")
        try:
            first = with_failures(fixture())
            number, added = add(db, first)
            self.assertTrue(added)
            # A copy of the same result is the same invocation.
            self.assertEqual(db.add(records.Result.from_saved(copy.deepcopy(first)), None), (number, False))
            # A host's name as it came: a NUL, a byte that is not UTF-8.
            host = "lap\x00t\udce9p"
            later = fixture("2026-12-30T10:00:00+00:00", host)
            other, _ = add(db, later)
            back = db.result(number).to_saved()
            back.pop("refused")
            self.assertEqual(back, comparable(first))
            self.assertEqual(db.result(other).invocation.host, host)
            self.assertEqual([(s.number, s.host, s.builds, s.runs) for s in db.listing(hosts=["vm", host])],
                             [(number, "vm", 2, 6), (other, host, 2, 4)])
            # Each digest read back names its invocation, as the notes do.
            self.assertEqual(db.digests("vm", first["cpu"], "median", 10),
                             [dict(history.digest(records.Result.from_saved(first)), id=str(number))])
            self.assertEqual(db.count_runs(), 10)
        finally:
            db.close()

    def writers_at_once(self, url):
        dates = ["2026-12-%02dT10:00:00+00:00" % day for day in range(1, 9)]
        with multiprocessing.get_context("spawn").Pool(8) as pool:
            numbers = pool.starmap(add_one, [(url, d, "host-%d" % (n % 2)) for n, d in enumerate(dates)]
                                   + [(url, dates[0], "host-0")])
        self.assertEqual(len(set(numbers)), 8)
        db = store.open_store(url, "")
        try:
            self.assertEqual(db.count_runs(), 8 * 4)
            for s in db.listing():
                self.assertEqual(len(db.result(s.number).builds[0].runs), 2)
        finally:
            db.close()

    def export_import(self, url, other):
        """tools/report --json of a store's invocations (one with its
        saved ratios to a baseline, one left out of the history), --import
        of that file into another store: the same invocations, figures,
        intervals and verdicts, the export of either store the same."""
        first = fixture()
        made = records.Result.from_saved(first)
        first["baseline"] = judging.baseline_table(made.builds, "linux-i386-noopt", "median",
                                                   made.invocation.host_terms).to_saved()
        paths = [self.write("first.json", first), self.write("second.json", fixture("2026-12-30T10:00:00+00:00"))]
        self.assertEqual(self.report("--store", url, "--import", *paths).returncode, 0)
        self.assertEqual(self.report("--store", url, "--leave-out", "2", "--why", "a busy night").returncode, 0)
        exported = [os.path.join(self.dir, name) for name in ("a.json", "a.csv", "b.json", "one.json")]
        done = self.report("--store", url, "--json", exported[0], "--csv", exported[1])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.splitlines(), ["tools/report: wrote %s: 2 invocations" % path
                                                    for path in exported[:2]])
        done = self.report("--store", other, "--import", exported[0])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("%s, result 2: imported as invocation 2" % exported[0], done.stderr)
        self.assertEqual(self.report("--store", other, "--json", exported[2]).returncode, 0)
        with open(exported[0], "rb") as a, open(exported[2], "rb") as b:
            self.assertEqual(a.read(), b.read())
        for args in (["--list"], ["--baseline", "linux-i386-noopt"], ["--build", "linux-i386-opt"]):
            with self.subTest(args=args):
                self.assertEqual(self.report("--store", other, *args).stdout,
                                 self.report("--store", url, *args).stdout)
        self.assertIn("[left out: a busy night]", self.report("--store", other, "--list").stdout)
        # Each copy is the invocation it was exported from: not added again.
        done = self.report("--store", url, "--import", exported[0])
        self.assertEqual(done.stderr.count("already in the store as invocation"), 2, done.stderr)
        # One invocation by its number: a result as tools/compare writes it.
        self.assertEqual(self.report("--store", other, "--invocation", "1", "--json", exported[3]).returncode, 0)
        self.assertEqual(loader.load(exported[3]).invocation.date, first["date"])
        with open(exported[1], encoding="utf-8") as f:
            rows = f.read().splitlines()
        self.assertTrue(rows[0].startswith("invocation,date,host,cpu,build,label,status,what,run,"), rows[0])
        self.assertEqual({row.split(",")[0] for row in rows[1:]}, {"1", "2"})

    def migration(self, url, connect):
        # A store of the previous schema version, with a result in it.
        db = store.open_store(url, "")
        results = fixture()
        number, _ = add(db, results)
        db.close()
        connection = connect()
        for statement in ["ALTER TABLE invocations DROP COLUMN left_out",
                          "ALTER TABLE invocations DROP COLUMN left_out_date",
                          "UPDATE meta SET value = '1' WHERE key = 'schema_version'"]:
            connection.execute(statement)
        connection.commit()
        connection.close()
        db = store.open_store(url, "")
        try:
            self.assertEqual(db.version(), store.VERSION)
            self.assertTrue(db.leave_out(number, "a busy night"))
            self.assertEqual(db.result(number).invocation.left_out["why"], "a busy night")
            self.assertEqual(db.digests(results["host"], results["cpu"], "median", 5), [])
        finally:
            db.close()
        # A store of a newer version than the tool's is refused, untouched.
        connection = connect()
        connection.execute("UPDATE meta SET value = '99' WHERE key = 'schema_version'")
        connection.commit()
        connection.close()
        with self.assertRaisesRegex(store.StoreError, "of schema version 99, newer than this tool's"):
            store.open_store(url, "")


class SQLiteStore(Scratch, Databases):
    def test_round_trip(self):
        self.round_trip(sqlite_url(self.dir))

    def test_writers_at_once(self):
        self.writers_at_once(sqlite_url(self.dir))

    def test_migration(self):
        path = os.path.join(self.dir, "s.sqlite")
        self.migration(sqlite_url(self.dir), lambda: sqlite3.connect(path))

    def test_export_import(self):
        self.export_import(sqlite_url(self.dir), sqlite_url(self.dir, "other.sqlite"))

    def test_a_run_costs_at_most_64_bytes(self):
        # The growth of the store per run over thousands of runs: one
        # result of 4000 runs a build, its listings and raw outputs the
        # fixture's, against the same result of 2 runs a build.
        sizes = {}
        for count in (2, 4000):
            results = fixture()
            for b in results["builds"]:
                runs = b["runs"]
                b["runs"] = [dict(copy.deepcopy(runs[n % 2]), index=n + 1, layout=n % 8, stack=n // 8 % 8,
                                  started=round(0.011 * n, 3), seconds=0.003,
                                  figures={k: None if v is None else v * (1 + (n % 97) / 1000)
                                           for k, v in runs[n % 2]["figures"].items()})
                             for n in range(count)]
            folder = os.path.join(self.dir, str(count))
            os.makedirs(folder)
            db = store.open_store(None, folder)
            add(db, results)
            db.close()
            sizes[count] = os.path.getsize(os.path.join(folder, store.FILE_NAME))
        per_run = (sizes[4000] - sizes[2]) / (2 * (4000 - 2))
        self.assertLessEqual(per_run, 64, sizes)

    def test_a_planted_or_damaged_store(self):
        target = os.path.join(self.dir, "elsewhere.sqlite")
        with open(target, "wb"):
            pass
        os.symlink(target, os.path.join(self.dir, store.FILE_NAME))
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        garbage = os.path.join(self.dir, "garbage")
        with open(garbage, "w") as f:
            f.write("not a database, " * 200)
        for url, message in ((None, "a symlink, not a store"), ("sqlite://" + fifo, "not a regular file"),
                             ("sqlite://" + garbage, "not a store"), ("mysql://x", "not a store; name")):
            with self.subTest(url=url):
                with self.assertRaisesRegex(store.StoreError, message):
                    store.open_store(url, self.dir)
        self.assertEqual(os.path.getsize(target), 0)
        # One result's damaged row costs that result alone, one line.
        url = sqlite_url(self.dir)
        db = store.open_store(url, "")
        numbers = [db.add(records.Result.from_saved(fixture(date)), None)[0]
                   for date in ("2026-12-01T10:00:00+00:00", "2026-12-02T10:00:00+00:00")]
        with db.transaction():
            db.execute("UPDATE runs SET packed = ? WHERE build = (SELECT MIN(id) FROM builds)", (b"junk",))
            db.execute("UPDATE invocations SET settings = '[1]' WHERE id = ?", (numbers[1],))
        db.close()
        done = self.report("--store", url)
        self.assertEqual(done.returncode, 1)
        lines = done.stderr.splitlines()
        # One line a result that cannot be read, and no other.
        self.assertEqual(len(lines), 2, done.stderr)
        self.assertIn("invocation %d of %s: cannot be read" % (numbers[0], url[len("sqlite://"):]), lines[0])
        self.assertIn("invocation %d" % numbers[1], lines[1])
        # A figure that is no number costs that figure alone in a build's history.
        db = store.open_store(url, "")
        with db.transaction():
            db.execute("UPDATE figures SET figure = 'abc' WHERE kernel = 'benchfn' AND build IN "
                          "(SELECT id FROM builds WHERE invocation = ?)", (numbers[1],))
        db.close()
        done = self.report("--store", url, "--build", "linux-i386-noopt")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("History of linux-i386-noopt on vm (", done.stdout)
        line, = done.stderr.splitlines()
        self.assertIn("invocation %d of %s: figures that cannot be read, passed over: benchfn 'abc'"
                      % (numbers[1], url[len("sqlite://"):]), line)

    def test_a_write_killed_midway(self):
        # A writer killed with its changes half in the file leaves its
        # journal: the store read only to report reads as it was before.
        url = sqlite_url(self.dir)
        db = store.open_store(url, "")
        db.add(records.Result.from_saved(fixture()), None)
        db.close()
        before = self.report("--store", url, "--list").stdout
        killed = subprocess.run([sys.executable, "-c", KILLED_WRITER, url[len("sqlite://"):]])
        self.assertEqual(killed.returncode, -9)
        self.assertTrue(os.path.getsize(url[len("sqlite://"):] + "-journal"))
        done = self.report("--store", url, "--list")
        self.assertEqual((done.returncode, done.stdout), (0, before), done.stderr)

    def test_the_umask_is_kept(self):
        old = os.umask(0o002)
        try:
            db = store.open_store(None, self.dir)
            db.close()
            files.write_atomically(os.path.join(self.dir, "r.json"), b"{}", exclusive=True)
        finally:
            os.umask(old)
        for name in (store.FILE_NAME, "r.json"):
            self.assertEqual(os.stat(os.path.join(self.dir, name)).st_mode & 0o777, 0o664, name)


class PostgreSQLStore(Scratch, Databases):
    server = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.server = pgserver.Server(os.path.join(support.SCRATCH, "store", "pg")).__enter__()
        except pgserver.Unavailable as e:
            raise unittest.SkipTest("no PostgreSQL server: %s" % e)

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.stop()

    def url(self):
        return self.server.fresh_database(self.id().rsplit(".", 1)[-1].lower())

    def test_round_trip(self):
        self.round_trip(self.url())

    def test_writers_at_once(self):
        self.writers_at_once(self.url())

    def test_migration(self):
        import psycopg
        url = self.url()
        self.migration(url, lambda: psycopg.connect(url))

    def test_export_import(self):
        self.export_import(self.url(), self.server.fresh_database("test_export_import_other"))

    def test_report_and_compare_name_it(self):
        url = self.url()
        done = self.report("--import", FIXTURE, env={"ZANDREL_STORE": url})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, "imported as invocation 1\n")
        done = self.report("--store", url, "--list")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 1)
        done = self.report("--store", url.replace("zandrel@", "nobody-here@"), "--list")
        self.assertEqual((done.returncode, len(done.stderr.splitlines())), (1, 1), done.stderr)
        self.assertIn("cannot be reached", done.stderr)


    def test_no_password_shown(self):
        # A password planted in each form the database library takes: on no
        # line of either tool (their own, their usage errors, the library's
        # errors they quote) and in no file they write.
        url = self.url()
        database, socket = re.match(r"postgresql://zandrel@/([^?]*)\?host=(.*)$", url).groups()
        forms = [
            # (the store as given, the password's spellings, tools/report --list's status after
            # tools/compare's)
            ("postgresql://zandrel:Pw1secret@/%s?host=%s" % (database, socket), ["Pw1secret"], 0, 0),
            ("postgres://zandrel:Pw2%%2Fsecret@/%s?host=%s" % (database, socket), ["Pw2%2Fsecret", "Pw2/secret"],
             0, 0),
            ("postgresql:///%s?host=%s&user=zandrel&password=Pw3secret" % (database, socket), ["Pw3secret"], 0, 0),
            ("postgresql:///%s?password=Pw4%%41secret&host=%s&user=zandrel" % (database, socket),
             ["Pw4%41secret", "Pw4Asecret"], 0, 0),
            ("host=%s dbname=%s user=zandrel password=Pw5secret" % (socket, database), ["Pw5secret"], 2, 2),
            ("host=%s dbname=%s password='Pw6 secret'" % (socket, database), ["Pw6 secret"], 2, 2),
            ("postgresql+psycopg://zandrel:Pw7secret@/%s?host=%s" % (database, socket), ["Pw7secret"], 2, 2),
            ("postgresql://zandrel:Pw8%%secret@/%s?host=%s" % (database, socket), ["Pw8%secret"], 1, 3),
            ("postgresql://zandrel:Pw9secret@[::1/%s" % database, ["Pw9secret"], 1, 3),
        ]
        secrets = [s for _, spellings, _, _ in forms for s in spellings]
        for n, (given, spellings, listed, compared) in enumerate(forms):
            with self.subTest(given=given):
                folder = os.path.join(self.dir, str(n))
                os.makedirs(folder)
                ran = run(compare_argv(os.path.join(folder, "out"), "--json", os.path.join(folder, "r.json"),
                                       "--html", os.path.join(folder, "r.html")),
                          compare_env(folder, **{store.ENVIRONMENT: given}))
                self.assertEqual(ran.returncode, compared, ran.stderr)
                done = self.report("--store", given, "--list")
                self.assertEqual(done.returncode, listed, done.stderr)
                for text in (done.stdout, done.stderr, ran.stdout, ran.stderr):
                    self.assertEqual([s for s in secrets if s in text], [], text)
                if n == 0:
                    self.assertIn("saved the result as invocation 1 in postgresql://zandrel@/%s?host=%s\n"
                                  % (database, socket), ran.stderr)
        for top, _, names in os.walk(self.dir):
            for name in names:
                with open(os.path.join(top, name), "rb") as f:
                    data = f.read()
                if name.endswith(".gz"):
                    data = gzip.decompress(data)
                self.assertEqual([s for s in secrets if s.encode() in data], [], os.path.join(top, name))


class Report(Scratch):
    def test_import_list_choose_and_leave_out(self):
        url = sqlite_url(self.dir)
        paths = []
        for n, (date, host) in enumerate((("2026-12-03T10:00:00+00:00", "vm"), ("2026-12-01T10:00:00+00:00", "vm"),
                                          ("2026-12-02T10:00:00+00:00", "laptop"))):
            paths.append(os.path.join(self.dir, "%d.json" % n))
            export.write("--json", records.Result.from_saved(fixture(date, host, 1 + n / 10)), paths[-1])
        done = self.report("--store", url, "--import", *paths, paths[0], os.path.join(self.dir, "missing.json"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.splitlines()[:4], [
            "tools/report: %s: imported as invocation 1" % paths[0],
            "tools/report: %s: imported as invocation 2" % paths[1],
            "tools/report: %s: imported as invocation 3" % paths[2],
            "tools/report: %s: already in the store as invocation 1" % paths[0]])
        self.assertIn("missing.json: cannot be read", done.stderr.splitlines()[4])
        done = self.report("--store", url, "--list")
        self.assertEqual([line.split()[0] for line in done.stdout.splitlines()], ["2", "3", "1"])
        self.assertIn("2026-12-01 10:00  vm (", done.stdout.splitlines()[0])
        self.assertIn("2 builds: linux-i386-noopt, linux-i386-opt  4 runs", done.stdout.splitlines()[0])
        for options, numbers in ((["--host", "vm"], ["2", "1"]), (["--last", "1"], ["3", "1"]),
                                 (["--since", "2026-12-02"], ["3", "1"]),
                                 (["--build", "linux-i386-opt", "--host", "laptop"], ["3"])):
            with self.subTest(options=options):
                done = self.report("--store", url, "--list", *options)
                self.assertEqual([line.split()[0] for line in done.stdout.splitlines()], numbers)
        # The text, oldest first, whatever the order the store was given.
        done = self.report("--store", url, "--host", "vm")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[1:3], ["  invocation 2: vm (%s), 2026-12-01 10:00, 2 builds"
                                                         % fixture()["cpu"],
                                                         "  invocation 1: vm (%s), 2026-12-03 10:00, 2 builds"
                                                         % fixture()["cpu"]])
        done = self.report("--store", url, "--leave-out", "2", "--why", "a busy\nnight")
        self.assertEqual(done.returncode, 0, done.stderr)
        # A text of the store is printed escaped: one result a line.
        listed = self.report("--store", url, "--list").stdout
        self.assertEqual(len(listed.splitlines()), 3, listed)
        self.assertIn("[left out: a busy\\x0anight]", listed)
        self.assertIn("Left out of the history", self.report("--store", url, "--last", "2").stdout.replace(
            "\n", " "))
        self.assertEqual(self.report("--store", url, "--take-back", "2").returncode, 0)
        self.assertNotIn("left out", self.report("--store", url, "--list").stdout)
        for args, status, message in ((["--leave-out", "2"], 2, "say why with --why"),
                                      (["--take-back", "9"], 1, "invocation 9: not in"),
                                      (["--list", "--import", paths[0]], 2, "give one of them"),
                                      (["--since", "yesterday"], 2, "is not a date"),
                                      (["--last", "0"], 2, "not a whole number from 1 to"),
                                      (["--leave-out", "99999999999999999999", "--why", "x"], 2,
                                       "not a whole number from 1 to 9223372036854775807"),
                                      (["--take-back", "18446744073709551616"], 2, "not a whole number from 1")):
            with self.subTest(args=args):
                done = self.report("--store", url, *args)
                self.assertEqual((done.returncode, done.stdout), (status, ""), done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
        done = self.report("--store", sqlite_url(self.dir, "none.sqlite"), "--list")
        self.assertEqual(done.returncode, 1)
        self.assertIn("no such store", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "none.sqlite")))

    def test_builds_matched_by_definition(self):
        # The same compiler commands under other names in a later result
        # (clang++ and clang++-14 are one compiler, one executable): one
        # row each, side by side; a result without the baseline keeps its
        # rows, with a note.
        first = fixture("2026-12-01T10:00:00+00:00")
        second = fixture("2026-12-02T10:00:00+00:00")
        for b in first["builds"] + second["builds"]:
            b["kind"] = "adhoc"
        for b in second["builds"]:
            b["name"] = b["label"] = b["name"].replace("linux-i386", "i686")
            b["compiler_version"] = "clang++-14 " + b["compiler_version"].split(None, 1)[1]
            b["command"] = b["command"].replace("clang++", "clang++-14")
        first["builds"][0]["compiler_version"] = "clang++ " + first["builds"][0]["compiler_version"].split(None, 1)[1]
        second["builds"][0]["compiler_version"] = "clang++-14 " + first["builds"][0]["compiler_version"].split(
            None, 1)[1]
        paths = [os.path.join(self.dir, name) for name in ("new.json", "old.json")]
        export.write("--json", records.Result.from_saved(second), paths[0])
        export.write("--json", records.Result.from_saved(first), paths[1])
        done = self.report("--baseline", "linux-i386-noopt", *paths)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual([line for line in lines if "last/first" in line][:2] and
                         len([line for line in lines if "last/first" in line]), 2, done.stdout)
        self.assertIn("  %s:" % paths[1], lines[1])
        self.assertNotIn("only in", done.stdout)
        done = subprocess.run([os.path.join(support.TOOLS, "compare"), "--diff", paths[1], paths[0]],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len([line for line in done.stdout.splitlines() if line.rstrip().endswith("new/old")]), 2,
                         done.stdout)
        done = self.report("--baseline", "i686-noopt", paths[0], FIXTURE)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.report("--baseline", "nothing-like-it", paths[0])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("%s: no build nothing-like-it to compare with: no ratios" % paths[0], done.stdout)
        done = self.report("--baseline", "i686-noop", paths[0])
        self.assertIn("--baseline i686-noop: in none of the results; the closest there: i686-noopt",
                      done.stderr)
        self.assertIn("i686-opt", done.stdout)

    def test_history_of_a_build(self):
        # A build's figures over 12 invocations of 2 runs each (intervals
        # of +-20% and more), half as fast again in one kernel from the
        # ninth on, where its compiler was rebuilt: the step named with
        # that invocation's date, at the compiler's change, which is
        # marked; another change of the compiler without a step.
        url = sqlite_url(self.dir)
        db = store.open_store(url, "")
        for day in range(1, 13):
            results = fixture("2026-12-%02dT10:00:00+00:00" % day, scale=1 + (day % 3) / 1000)
            for b in results["builds"]:
                b["compiler_digest"] = str(1 + (day >= 9) + (day >= 4)) * 64
                # The fixture's two runs lie far apart in the call column
                # (an interval of +-58%, as wide as they show): here they
                # agree, so that the step of 1.5 stands out of the intervals.
                first = b["runs"][0]["figures"]["benchfn"]
                for r in b["runs"]:
                    if r["figures"]["benchfn"]:
                        r["figures"]["benchfn"] = first * (1.5 if day >= 9 else 1.0)
            results = loader.checked(results, "x")
            db.add(results, history.digest(results))
        db.close()
        done = self.report("--store", url, "--build", "linux-i386-noopt")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith("History of linux-i386-noopt on vm ("), lines[0])
        self.assertIn("12 invocations, 2026-12-01 10:00 to 2026-12-12 10:00", lines[0])
        found = [line for line in lines if re.match(r"  benchfn: x1\.(49|50)", line)]
        self.assertEqual(len(found), 1, done.stdout)
        self.assertIn("from 2026-12-09 10:00 (invocation 9); with a change of the compiler: %s, digest %s"
                      % (fixture()["builds"][0]["compiler_version"], "3" * 12), found[0])
        self.assertEqual(len([line for line in lines if line.startswith("  bench")]), 1, done.stdout)
        self.assertEqual([lines[n + 1].split()[2] for n, line in enumerate(lines)
                          if line.startswith("  (the compiler changed: ")], ["4", "9"])
        # Its ratios to another build, from the runs of each invocation
        # (these saved none): both builds took the step, their ratio did
        # not.
        done = self.report("--store", url, "--build", "linux-i386-opt", "--baseline", "linux-i386-noopt")
        self.assertEqual(done.returncode, 0, done.stderr)
        ratios = done.stdout.split("Its figures over those of linux-i386-noopt in the same invocation:")[1]
        rows = [line.split() for line in ratios.splitlines() if line.startswith("2026-12-")]
        self.assertEqual(len(rows), 12, done.stdout)
        self.assertEqual({row[6] for row in rows}, {rows[0][6]})
        self.assertIn("No change found in the ratios.", ratios)
        # A name that is not there is named, with the closest ones there.
        for args, message in ((["--build", "linux-i386-noop"], "--build linux-i386-noop: no such build in %s; "
                               "the closest there: linux-i386-noopt, linux-i386-opt"),
                              (["--build", "linux-i386-opt", "--baseline", "zz"], "--baseline zz: no such build "
                               "in %s; the builds there: linux-i386-noopt, linux-i386-opt")):
            done = self.report("--store", url, *args)
            self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
            self.assertEqual(done.stderr, "tools/report: %s\n" % (message % url[len("sqlite://"):]))
        # The page draws it: a chart a kernel, the change marked where it
        # starts; each invocation linked to its own report.
        page = os.path.join(self.dir, "history.html")
        done = self.report("--store", url, "--build", "linux-i386-noopt", "--html", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count("<svg"), 1)
        self.assertRegex(text, r">×1\.(49|5)\d*</text>\s*<text [^>]*>12-09</text>")
        self.assertRegex(text, r"×1\.(49|50)\d*</span> \(.*?\) from 2026-12-09 10:00 \(invocation 9\); with a "
                               r"change of the compiler")
        # The compiler's two changes marked on each chart, and over the rows.
        self.assertEqual(text.count(">compiler<"), 2 * len(KERNELS))
        self.assertEqual(text.count('<td colspan="8">the compiler changed: '), 2)
        links = re.findall(r'<a href="(history-invocations/invocation-(\d+)\.html)">\2</a>', text)
        self.assertEqual(sorted(int(n) for _, n in links), list(range(1, 13)))
        with open(os.path.join(self.dir, links[8][0]), encoding="utf-8") as f:
            self.assertIn("2026-12-09 10:00", f.read())

    def test_a_change_of_the_programs_marked_in_the_history(self):
        # The same command, version line and compiler's executable, whose
        # programs change (a wrapper or a library beneath it): marked at the
        # invocation where they did, with the compiler beside it, in the
        # text and on the page; a change of both the compiler and the
        # programs is one mark; programs not recorded mark nothing.
        version = fixture()["builds"][0]["compiler_version"]
        cases = [
            # (what, the day the programs change or None, the day the compiler does or None, the marks)
            ("the programs alone", 4, None,
             [(4, "  (its programs changed: programs %s; the compiler the same: %s, digest %s)"
               % ("{programs}", version, "1" * 12))]),
            ("both at once", 4, 4, [(4, "  (the compiler changed: %s, digest %s; its programs with it: programs "
                                        "{programs})" % (version, "2" * 12))]),
            ("the compiler alone", None, 4, [(4, "  (the compiler changed: %s, digest %s)" % (version, "2" * 12))]),
            ("no programs recorded", "none", None, []),
        ]
        for what, programs_day, compiler_day, marks in cases:
            with self.subTest(what):
                self.setUp()
                url = sqlite_url(self.dir)
                db = store.open_store(url, "")
                for day in range(1, 7):
                    results = fixture("2026-12-%02dT10:00:00+00:00" % day)
                    for b in results["builds"]:
                        b["compiler_digest"] = ("2" if compiler_day and day >= compiler_day else "1") * 64
                        b["programs"] = None if programs_day == "none" else [
                            ("b" if programs_day and day >= programs_day else "a") * 64]
                    results = loader.checked(results, "x")
                    db.add(results, history.digest(results))
                new = results.builds[0]
                db.close()
                key = history.programs_key(new).split()[-1][:12] if new.programs else None
                done = self.report("--store", url, "--build", new.name, "--html", os.path.join(self.dir, "h.html"))
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                found = [(int(lines[n + 1].split()[2]), line) for n, line in enumerate(lines)
                         if line.startswith("  (") and "changed" in line]
                self.assertEqual(found, [(n, mark.format(programs=key)) for n, mark in marks], done.stdout)
                with open(os.path.join(self.dir, "h.html"), encoding="utf-8") as f:
                    page = f.read()
                self.assertEqual(page.count('<td colspan="8">%s (from here)' % marks[0][1].strip()[1:-1]
                                            .format(programs=key)) if marks else 0, len(marks))
                self.assertEqual(page.count(">programs<") > 0, what == "the programs alone")


class Identity(Scratch):
    """What makes two builds one, through the store and --build: a table
    of builds made in the scratch folder (compilers on its own PATH), each
    case a build in one invocation and another in the next."""

    def executable(self, name, version, body=""):
        path = os.path.join(self.dir, "bin", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = --version ] && echo '%s' && exit 0\n%s\n" % (version, body))
        os.chmod(path, 0o755)
        return path

    def chosen(self, text):
        """The build text names, as tools/compare would record it, with the
        scratch folder's compilers first on PATH."""
        with mock.patch.dict(os.environ, PATH=os.path.join(self.dir, "bin") + os.pathsep + os.environ["PATH"]):
            b = builds.named_build(text, self.dir)
            b.compiler_version = builds.version_line(b.compiler)
            b.compiler_digest = builds.executable_digest(b.compiler_path)
        return {k: v for k, v in b.to_saved(runs=False).items() if v is not None and k != "also"}

    def test_identities(self):
        def rebuild():
            self.executable("cc1", "fakecc 1.0", "# rebuilt")

        def retext():
            self.write("prof.profile", b"compiler cc1\nflags -O3\n")
        cases = [
            # (what, the first build, what happens before the second, the
            # second, one build, the marks of its history, the remark on
            # the two laid side by side)
            ("same executable under two names", "cc1 -O2", None, "cc2 -O2", True, [], None),
            ("a wrapper with the same version line", "cc1 -O2", None, "wrapcc -O2", False, [],
             "cc1 -O2: only in "),
            ("a rebuilt executable at the same path", "cc1 -O2", rebuild, "cc1 -O2", True,
             ["  (the compiler changed: fakecc 1.0, digest "], "cc1 -O2: the compiler changed in "),
            ("a profile whose text changed", "prof", retext, "prof", False,
             ["  (another build of this name from here: profile prof (settings "], "prof: command cc1 -O3 in "),
        ]
        for what, first, between, second, one, marks, remark in cases:
            with self.subTest(what):
                self.setUp()
                cc1 = self.executable("cc1", "fakecc 1.0")
                os.symlink(cc1, os.path.join(self.dir, "bin", "cc2"))
                self.executable("wrapcc", "fakecc 1.0", 'exec cc1 "$@"')
                self.write("prof.profile", b"compiler cc1\nflags -O2\n")
                url = sqlite_url(self.dir)
                made = []
                for n, text in enumerate((first, second)):
                    if n and between:
                        between()
                    results = fixture("2026-12-%02dT10:00:00+00:00" % (n + 1))
                    results["builds"][0].update(self.chosen(text))
                    made.append(results["builds"][0])
                    done = self.report("--store", url, "--import", self.write("%d.json" % n, results))
                    self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(records.Build.from_saved(made[0]).definition ==
                                 records.Build.from_saved(made[1]).definition, one)
                done = self.report("--store", url, "--build", made[0]["name"])
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = [line for line in done.stdout.splitlines() if line.startswith("2026-12-")]
                self.assertEqual(len(rows), 2 if one or what.startswith("a profile") else 1, done.stdout)
                found = [line for line in done.stdout.splitlines() if line.startswith("  (")]
                self.assertEqual(len(found), len(marks), done.stdout)
                for line, mark in zip(found, marks):
                    self.assertTrue(line.startswith(mark), line)
                done = self.report(os.path.join(self.dir, "0.json"), os.path.join(self.dir, "1.json"))
                remarks = [line for line in done.stdout.splitlines() if line.startswith(made[0]["name"] + ": ")]
                self.assertEqual([line[:len(remark)] for line in remarks[:1]], [remark] if remark else [],
                                 done.stdout)
                # The other build of its own, where it is one: a history of its own.
                if not one and made[1]["name"] != made[0]["name"]:
                    done = self.report("--store", url, "--build", made[1]["name"])
                    self.assertEqual(len([line for line in done.stdout.splitlines() if line.startswith("2026-12-")]),
                                     1, done.stdout)

    def test_a_store_of_version_2_is_rekeyed(self):
        # A store that took a wrapper (its version line that of the
        # compiler it runs) for the compiler: the two builds of one
        # definition there, two builds once it is opened.
        url = sqlite_url(self.dir)
        cc1 = self.executable("cc1", "fakecc 1.0")
        self.executable("wrapcc", "fakecc 1.0", 'exec %s "$@"' % cc1)
        for n, text in enumerate(("cc1 -O2", "wrapcc -O2")):
            results = fixture("2026-12-%02dT10:00:00+00:00" % (n + 1))
            results["builds"][0].update(self.chosen(text))
            self.report("--store", url, "--import", self.write("%d.json" % n, results))
        connection = sqlite3.connect(os.path.join(self.dir, "s.sqlite"))
        connection.execute("UPDATE builds SET definition = (SELECT MIN(definition) FROM builds) WHERE position = 0")
        connection.execute("UPDATE meta SET value = '2' WHERE key = 'schema_version'")
        connection.commit()
        self.assertEqual(connection.execute("SELECT COUNT(DISTINCT definition) FROM builds").fetchone(), (2,))
        connection.close()
        done = self.report("--store", url, "--build", "cc1 -O2")
        self.assertEqual(len([line for line in done.stdout.splitlines() if line.startswith("2026-12-")]), 1,
                         done.stdout)
        connection = sqlite3.connect(os.path.join(self.dir, "s.sqlite"))
        self.assertEqual(connection.execute("SELECT COUNT(DISTINCT definition) FROM builds").fetchone(), (3,))
        self.assertEqual(connection.execute("SELECT value FROM meta").fetchone(), (str(store.VERSION),))
        connection.close()


COMPARE_FIXTURES = os.path.join(support.ROOT, "tests", "fixtures", "compare")
# A writer of the store whose changes reach the file (a cache of one page)
# before it is killed, its journal left behind.
KILLED_WRITER = """
import os, signal, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA cache_size = 1")
c.execute("BEGIN IMMEDIATE")
c.execute("UPDATE runs SET packed = randomblob(100000)")
c.execute("UPDATE invocations SET host = 'half-written'")
os.kill(os.getpid(), signal.SIGKILL)
"""
# A compiler (zandrel-fakecc) whose first translation starts a process of
# its own that takes the store's write lock, and holds it until a file
# says to let go.
HOLDING_COMPILER = """#!{python}
import os, subprocess, sys, time
HOLD = '''
import os, sqlite3, sys, time
holder = sqlite3.connect(sys.argv[1], isolation_level=None)
holder.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.05)
'''
if "-c" in sys.argv and not os.path.exists({taken!r}):
    holder = subprocess.Popen([sys.executable, "-c", HOLD, {store!r}, {taken!r}, {release!r}],
                              start_new_session=True, stdin=subprocess.DEVNULL)
    while not os.path.exists({taken!r}) and holder.poll() is None:
        time.sleep(0.05)
os.execv({fakecc!r}, [{fakecc!r}] + sys.argv[1:])
"""


def compare_argv(out, *args, build="alpha"):
    """tools/compare of three runs of a fake build (fixtures/compare) into out."""
    return [os.path.join(support.TOOLS, "compare"), "--out", out, "--gap", "0", "--runs", "3", "--no-layouts",
            "--profiles", os.path.join(COMPARE_FIXTURES, "build")] + list(args) + [build]


def compare_env(folder, **more):
    env = dict(os.environ, PATH=COMPARE_FIXTURES + os.pathsep + os.environ["PATH"],
               ZANDREL_FAKE_LOG=os.path.join(folder, "fake.log"), **more)
    if store.ENVIRONMENT not in more:
        env.pop(store.ENVIRONMENT, None)
    return env


def run(argv, env=None, prefix=()):
    return subprocess.run(list(prefix) + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="surrogateescape", env=env, timeout=300)


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_only_mount(folder):
    """The words that run a command with folder mounted read-only for it
    alone (a mount namespace of its own), or, for a user other than root,
    with folder and its files made read-only; None where neither can be."""
    if os.geteuid() != 0:
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)
        return []
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
              'mount --bind -o ro "$0" "$0" && exec "$@"', folder]
    if not shutil.which("unshare") or run(["touch", os.path.join(folder, "probe")], prefix=prefix).returncode == 0 \
            or os.path.exists(os.path.join(folder, "probe")) or run(["true"], prefix=prefix).returncode != 0:
        return None
    return prefix


class Compare(Scratch):
    def compare(self, *args, build="alpha", env=None):
        return run(compare_argv(os.path.join(self.dir, "out"), *args, build=build),
                   compare_env(self.dir, **(env or {})))

    def store_with_one(self, path):
        """A SQLite store at path holding the fixture."""
        done = self.report("--store", "sqlite://" + path, "--import", FIXTURE)
        self.assertEqual(done.returncode, 0, done.stderr)
        return "sqlite://" + path

    def test_no_output_is_the_store(self):
        # Every output of both tools naming the store, its journal, WAL or
        # shared memory, by another spelling, a link or the environment:
        # refused before any work, the store untouched.
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        default = os.path.join(out, store.FILE_NAME)
        self.store_with_one(default)
        other = os.path.join(self.dir, "x.svg")
        shutil.copy(default, other)
        link, hard = os.path.join(self.dir, "link.csv"), os.path.join(self.dir, "hard.html")
        os.symlink(default, link)
        os.link(default, hard)
        before = {path: digest_of(path) for path in (default, other)}
        cases = [
            # (tool, its arguments, its environment, what the output is)
            ("compare", ["--json", default], {}, "the store"),
            ("compare", ["--html", os.path.join(out, ".", store.FILE_NAME)], {}, "the store"),
            ("compare", ["--json", other, "--store", "sqlite://" + other], {}, "the store"),
            ("compare", ["--chart", other], {store.ENVIRONMENT: "sqlite://" + other}, "the store"),
            ("compare", ["--csv", link], {}, "the store"),
            ("compare", ["--json", default + "-wal"], {}, "the store's WAL"),
            ("report", ["--store", "sqlite://" + default, "--html", hard], {}, "the store"),
            ("report", ["--store", "sqlite://" + default, "--html", default + "-journal"], {}, "the store's journal"),
            ("report", ["--html", other + "-shm"], {store.ENVIRONMENT: "sqlite://" + other},
             "the store's shared memory"),
            ("report", ["--store", "sqlite://" + default, "--json", link], {}, "the store"),
            ("report", ["--csv", default + "-wal"], {store.ENVIRONMENT: "sqlite://" + default}, "the store's WAL"),
            # Nor a store this invocation does not open.
            ("report", ["--store", "sqlite://" + default, "--html", other], {}, "a SQLite database"),
        ]
        for tool, args, env, what in cases:
            with self.subTest(tool=tool, args=args):
                done = self.compare(*args, env=env) if tool == "compare" else self.report(*args, env=env)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(": %s " % what, done.stderr)
        self.assertEqual({path: digest_of(path) for path in before}, before)
        self.assertEqual(sorted(os.listdir(out)), [store.FILE_NAME])

    def test_a_store_named_by_its_path(self):
        # A SQLite store is named by its path in every line, a relative
        # one (the default store of a relative --out) as much as one a URL
        # names: never a made-up "sqlite://out/..." that --store refuses.
        absolute = os.path.join(self.dir, "s.sqlite")
        for args, path in (([], os.path.join("out", store.FILE_NAME)), (["--store", "sqlite://" + absolute], absolute)):
            with self.subTest(path=path):
                done = subprocess.run(compare_argv("out", *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, env=compare_env(self.dir), cwd=self.dir, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(" in %s\n" % path, done.stderr)
                self.assertNotIn("sqlite:/", done.stderr)

    def test_a_store_that_fails_keeps_the_result(self):
        # Whatever keeps the store from taking the result, the runs are
        # taken, the table printed and the result kept as JSON, in one
        # line, with exit status 3; tools/report still reads what it can.
        # Each way makes the store at path so: (the words tools/compare and
        # tools/report run under, what undoes it, the build to compare).
        def held(path):
            holder = sqlite3.connect(path, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            return [], holder.close, "alpha"

        def held_once_opened(path):
            # The build's compiler has a process of its own take the lock,
            # after tools/compare opened the store, until the test is done.
            folder = os.path.dirname(os.path.dirname(path))
            taken, release = os.path.join(folder, "taken"), os.path.join(folder, "release")
            compiler = os.path.join(folder, "lock-g++")
            with open(compiler, "w") as f:
                f.write(HOLDING_COMPILER.format(python=sys.executable, store=path, taken=taken, release=release,
                                                fakecc=os.path.join(COMPARE_FIXTURES, "zandrel-fakecc")))
            os.chmod(compiler, 0o755)
            return [], lambda: open(release, "w").close(), compiler + " -O2"

        def column_missing(path):
            connection = sqlite3.connect(path)
            connection.execute("ALTER TABLE invocations DROP COLUMN left_out")
            connection.commit()
            connection.close()
            return [], None, "alpha"

        def read_only(path):
            prefix = read_only_mount(os.path.dirname(path))
            if prefix is None:
                self.skipTest("no read-only mount here (unshare -m)")
            return prefix, None, "alpha"

        cases = [
            # (what, how the store is made so, what tools/compare says, tools/report --list's status and line)
            ("held by another writer", held, "held by another process for more than %d s" % store.WAIT, 0, None),
            ("held once it was opened", held_once_opened, "held by another process for more than %d s"
             % store.WAIT, 0, None),
            ("a column missing", column_missing, "table invocations has no column left_out", 1,
             "table invocations has no column left_out"),
            ("on a read-only mount", read_only, "Read-only file system", 0, None),
        ]
        for what, make, said, status, line in cases:
            with self.subTest(what):
                folder = os.path.join(self.dir, what.replace(" ", "-"))
                os.makedirs(os.path.join(folder, "store"))
                url = self.store_with_one(os.path.join(folder, "store", "s.sqlite"))
                prefix, undo, build = make(url[len("sqlite://"):])
                try:
                    done = run(compare_argv(os.path.join(folder, "out"), "--store", url, build=build),
                               compare_env(folder), prefix=prefix)
                    listed = run([REPORT, "--store", url, "--list"], prefix=prefix)
                finally:
                    if undo:
                        undo()
                self.assertEqual(done.returncode, 3, done.stderr)
                if make is held_once_opened:
                    # The store was opened; the lock met only when the result was saved.
                    self.assertNotIn("will be kept as JSON", done.stderr)
                self.assertIn("in nanoseconds", done.stdout)
                self.assertIn(said, [x for x in done.stderr.splitlines() if "could not save" in x][0])
                self.assertEqual(len(loader.load(kept_as(done.stderr)).builds[0].runs), 3)
                self.assertEqual(listed.returncode, status, listed.stderr)
                if line:
                    self.assertEqual(len(listed.stderr.splitlines()), 1, listed.stderr)
                    self.assertIn(line, listed.stderr)
                else:
                    self.assertEqual(len(listed.stdout.splitlines()), 1, listed.stderr)

    def test_texts_stored_as_they_came(self):
        # A compiler's path with a byte that is not UTF-8: built, run,
        # drawn, stored and read back byte for byte; a saved result's host so
        # imported beside a good result, one with a lone surrogate refused.
        folder = os.fsencode(self.dir) + b"/b\xe9in"
        os.makedirs(folder)
        os.symlink(os.path.join(COMPARE_FIXTURES, "zandrel-fakecc"), folder + b"/g\xe9++")
        command = os.fsdecode(folder + b"/g\xe9++ -O1")
        done = self.compare("--json", os.path.join(self.dir, "r.json"), "--chart", os.path.join(self.dir, "r.svg"),
                            "--html", os.path.join(self.dir, "r.html"), build=command)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len([line for line in done.stderr.splitlines() if " wrote " in line]), 3, done.stderr)
        self.assertIn("saved the result as invocation 1", done.stderr)
        written = loader.load(os.path.join(self.dir, "r.json")).builds[0]
        stored = support.stored_results(os.path.join(self.dir, "out"))[0].builds[0]
        self.assertEqual(written.name, os.fsdecode(b"g\xe9++ -O1"))
        self.assertTrue(written.command.startswith(os.fsdecode(folder + b"/g\xe9++ ")), written.command)
        self.assertEqual((stored.name, stored.command), (written.name, written.command))
        with open(FIXTURE, "rb") as f:
            text = f.read()
        latin = self.write("latin1.json", text.replace(b'"host": "vm"', b'"host": "v\xe9m"'))
        # A lone surrogate is no text any file or program gives: refused, with the reason.
        lone = self.write("lone.json", text.replace(b'"host": "vm"', b'"host": "v\\ud800m"'))
        url = sqlite_url(self.dir)
        done = self.report("--store", url, "--import", lone, latin, FIXTURE)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines()[0], "tools/report: %s: a text in it is no text (a lone "
                         "surrogate, \\ud800); not read" % lone)
        self.assertEqual(len(done.stderr.splitlines()), 3, done.stderr)
        db = store.open_store(url, "", read_only=True)
        try:
            self.assertEqual(sorted(s.host for s in db.listing()), ["vm", os.fsdecode(b"v\xe9m")])
        finally:
            db.close()

    def test_a_store_that_cannot_take_the_result(self):
        # The runs are taken all the same and the result is written as
        # JSON instead, to be imported later: nothing is lost.
        done = self.compare("--store", sqlite_url(os.path.join(self.dir, "no-such-folder")))
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("no such folder", done.stderr)
        saved = kept_as(done.stderr)
        self.assertEqual(len(loader.load(saved).builds[0].runs), 3)
        url = sqlite_url(self.dir, "later.sqlite")
        done = self.report("--store", url, "--import", saved)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.compare("--store", url)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("saved the result as invocation 2 in %s" % url[len("sqlite://"):], done.stderr)
        for args in (["--store", "ftp://x"], ["--store", "results.sqlite"]):
            with self.subTest(args=args):
                done = self.compare(*args)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertIn("name sqlite:///PATH or postgresql://", done.stderr)


if __name__ == "__main__":
    support.main()
