"""The results of a comparison: one dictionary, saved as JSON (and CSV), and
read back.

    summarise(builds, settings, notes) -> results
    write_json(results, path), write_csv(results, path)   atomic
    write_json_all(results, path), write_csv_all(numbered, path)   of several
    save_result(results, store)        -> its number in the store (store.py)
    load(path)                         -> the result's records.Result, or ReportError
    load_all(path)                     -> those of a file of one or several
    checked(results, where)            -> the same of a result read elsewhere
    saved_form(result)                 -> the dictionary of a records.Result

The results, as saved:
    format, date, host, cpu, settings (how the runs were taken), notes,
    kernels and columns (in the table's order), compilers (each compiler
    command of the builds: its version line), host_terms (by kernel, the
    host terms of a figure and of a ratio, their parts and where they came
    from, see history.host_terms), baseline (with --baseline: the build's name and
    by build and kernel its ratio, interval and verdict, see judge_pair),
    series (with --versions: each version series, storage/series.py),
    builds: one dictionary each with name, label, kind (profile or adhoc),
        command, description, runs_on (linux, dosbox, or qemu for a program
        of another machine, its target the compiler's), target, compiler,
        compiler_path, compiler_version, compiler_digest (of its
        executable), identity (a digest of its settings), status, reason,
        named, also (other names of the same build), build_seconds, facts (read from the program: sizes,
        the bytes of machine code by kernel; functions, by function;
        compile_seconds; error, why there are no sizes),
        runs (each run's index, started and seconds, status, problems,
        figures and removed marks by kernel, wrong kernels, exit, output),
        kernels (by kernel: figure, low, high, precision, sampling,
        variance, widest, median, min, max, spread, count, removed, wrong,
        and the host terms it was judged with, host and ratio_host), listings (by kernel: the machine code of the
        function, of its timed loop and, for benchfn, of its call tree, as
        listings.py reads them) or listings_error, and with --instructions,
        instructions (by kernel: instructions, operations and per_op) or
        instructions_error.

Every regular file is written whole into a temporary file beside it and
renamed into place, its mode kept, so that a reader never sees half a file;
a device, a FIFO or /dev/stdout is written into, never replaced; a symlink
of another user's, a block device, a FIFO that no process reads are never
written (write_atomically).  Before any work an output is checked
(output_problem): where it can be written, and that it is no input of the
tools (kept_input: a description, a page of figures, a time-stamped saved
result), not the store the invocation opens (its database, journal, WAL or
shared memory, whatever name or link leads there: keep_store) nor another
input of the invocation (clashes).  Whatever is read from a shared
folder is untrusted: load checks every part of a result the tools read
and refuses the file in one line for what is amiss.
"""

import csv
import datetime
import errno
import io
import json
import math
import os
import platform
import re
from stat import S_ISBLK, S_ISDIR, S_ISLNK, S_ISREG, S_ISSOCK
import tempfile
import time

from storage import history
from common import records
from figures import stats
from common import targets
from common import zandrel_output

FORMAT = "zandrel-compare 2"
KERNELS = zandrel_output.KERNELS
# The table's column names, "register int" and so on, from its two header lines.
COLUMNS = tuple(" ".join(words) for words in zip(zandrel_output.HEADER1.split(), zandrel_output.HEADER2.split()))
# Build statuses that only mean "not on this machine": no failure unless the
# user asked for that build by name.
ABSENT = ("cannot be built here", "cannot be run here")
class ReportError(Exception):
    """A saved result that cannot be read."""


# ---- Statistics ---------------------------------------------------------

def kernel_stats(runs, kernel, stat, host=stats.HOST, ratio_host=stats.RATIO_HOST, clock=None):
    """A build's statistics of one kernel (see stats.summary, host its host
    term): its figure and 95% interval, the median, minimum, maximum and
    spread of its runs, each layout's own figure and how far they lie
    apart, and the host terms it was judged with (host, and ratio_host for
    its ratios to builds of the same invocation; [sd, df], df None where
    known), which every view of it takes again (judge_pair)."""
    out = stats.summary(runs, kernel, stat, host, clock)
    if out["wrong"]:
        out.update(figure=None, low=None, high=None, precision=None, sampling=None)
    apart = stats.layout_spread(runs, kernel, stat) if out["count"] else None
    out["layouts"] = {str(k): v for k, v in apart["figures"].items()} if apart else {}
    out["layout_spread"] = apart["spread"] if apart else None
    out["host"], out["ratio_host"] = history.as_saved(host), history.as_saved(ratio_host)
    return out


def inside_terms(builds, stat, pairs=(), baseline=None):
    """Per kernel, the host terms the invocation measured itself, pooled
    over its Linux builds (stats.host_part) and over the pairs of them
    whose ratios it judges (stats.ratio_host_part): each against the
    first, the baseline first where there is one; with pairs (a version
    series' steps, [(old name, new name)]) those pairs, and each against
    the baseline only where there is one.  Two versions of one compiler
    move together with the host far more than builds of two compilers do:
    a step's term is measured on steps.  {kernel: {"figure": (variance,
    df) or None, "ratio": ...}}."""
    linux = [b for b in builds if b.get("runs_on") == "linux" and b.get("runs")]
    out = {}
    for k in KERNELS:
        kept = [b for b in linux if b["kernels"][k]["count"] and not b["kernels"][k]["removed"]
                and not b["kernels"][k]["wrong"]]
        by_name = {b["name"]: b for b in kept}
        judged = [(kept[0], b) for b in kept[1:]] if kept and (not pairs or kept[0]["name"] == baseline) else []
        judged += [(by_name[o], by_name[n]) for o, n in pairs if o in by_name and n in by_name]
        out[k] = {"figure": stats.pooled([stats.host_part(b["runs"], k, stat) for b in kept]),
                  "ratio": stats.pooled([stats.ratio_host_part(a["runs"], b["runs"], k, stat) for a, b in judged])}
    return out


def emulated(build):
    """Whether a build's program ran under qemu, for another machine."""
    return build.get("runs_on") == "qemu"


def clock_of(build):
    """Whose time a build's runs measure: this machine's, DOSBox's emulated
    PC's, or one qemu emulator's (qemu-aarch64 for every spelling of its
    target, aarch64-linux-gnu as aarch64-unknown-linux-gnu).  Two builds'
    times compare only when the same clock measured them."""
    if emulated(build):
        t = targets.emulated(build.get("target"))
        return ("qemu", t["qemu"] if t else build.get("target"))
    return (build.get("runs_on") or "linux",)


def judge_pair(old, new, kernel, paired=False, stat=None, host=None):
    """New build's figure of a kernel over old build's: from the runs of one
    invocation taken in the same rounds (paired: stats.ratio, a confidence
    interval of the ratio), or of two invocations (stats.diff).  The
    entry's ratio, low, high, precision, p, verdict and widest (what
    contributes most to the interval, see stats.Estimate.widest); where
    there is no ratio only why: "wrong", "emulated" (not timed by the same
    clock), "removed" or "n/a"."""
    o, n = old["kernels"][kernel], new["kernels"][kernel]
    if o["wrong"] or n["wrong"]:
        return {"why": "wrong"}
    if clock_of(old) != clock_of(new):
        # An emulator's time is not the target's, nor another emulator's.
        return {"why": "emulated"}
    if o["removed"] or n["removed"]:
        return {"why": "removed"}
    if not o.get("figure") or n.get("figure") is None:
        return {"why": "n/a"}
    if host is None:
        host = saved_host(old, new, kernel, paired)
    judged = (stats.ratio if paired else stats.diff)(old["runs"], new["runs"], kernel,
                                                     stat or stats.DEFAULT_STAT, host,
                                                     (clock(old, kernel), clock(new, kernel)))
    if judged is None:
        return {"why": "n/a"}
    return {key: judged.get(key) for key in ("ratio", "low", "high", "precision", "p", "verdict", "widest",
                                             "variance")}


# The clocks that repeat exactly: an emulated PC's, whose time the host's
# load never reaches.
DETERMINISTIC = ("dosbox",)


def clock(build, kernel):
    """A build's clock in kernel's trials as stats takes it: (whether it
    repeats exactly, DETERMINISTIC; its relative resolution, the largest of
    its runs' in clock_steps, None where they did not record it)."""
    steps = build.get("clock_steps")
    step = steps.get(kernel) if isinstance(steps, dict) else None
    return build.get("runs_on") in DETERMINISTIC, float(step) if _positive(step) and step < 1 else None


def saved_host(old, new, kernel, paired):
    """The host term a ratio of two builds is judged with, from the terms
    their figures were made with (kernel_stats): for a paired ratio the
    newer build's ratio term; for two invocations' figures (stats.diff,
    which counts the term twice) the mean of the two variances, with
    Satterthwaite's degrees of freedom."""
    fallback = stats.RATIO_HOST if paired else stats.HOST
    o, n = old["kernels"][kernel], new["kernels"][kernel]
    if paired:
        return history.as_term(n.get("ratio_host"), fallback)
    (a, da), (b, db) = (stats.host_term(history.as_term(e.get("host"), fallback)) for e in (o, n))
    variance = (a * a + b * b) / 2
    parts = sum(v * v / d for v, d in ((a * a / 2, da), (b * b / 2, db)) if math.isfinite(d))
    if parts <= 0:
        return math.sqrt(variance)
    return math.sqrt(variance), variance ** 2 / parts


def baseline_table(builds, name, stat, terms=None):
    """Each build's ratios to the baseline build named (see judge_pair, paired),
    with the host terms of the ratios (history.host_terms; None: the
    constants): {"build": name, "ratios": {build name: {kernel: entry}}},
    None when the baseline has no runs."""
    base = next((b for b in builds if b["name"] == name), None)
    if base is None or not base["runs"]:
        return None
    return {"build": name,
            "ratios": {b["name"]: {k: judge_pair(base, b, k, True, stat, history.term(terms, k, "ratio"))
                                   for k in KERNELS}
                       for b in builds if b is not base and b["runs"]}}


def build_status(entry):
    """A build's status in its saved entry: its own, or else that of its
    first failed run, "not run" where it has none."""
    if entry["status"] != "ok":
        return entry["status"]
    if not entry["runs"]:
        return "not run"
    for r in entry["runs"]:
        if r["status"] != "ok":
            return r["status"]
    return "ok"


def summarise(builds, settings, notes=(), saved=(), baseline=None, pairs=()):
    """The results of an invocation: its builds with their runs and
    statistics, the host terms from the results saved earlier on this
    machine (saved: their digests, see history.read) and this invocation
    (the ratios' from the pairs it judges: to the baseline, and pairs, a
    version series' steps), and with baseline (a build's name) the table
    of ratios to it."""
    results = {
        "format": FORMAT,
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "host": platform.node(), "cpu": cpu_model(),
        "settings": settings, "notes": list(notes),
        "kernels": list(KERNELS), "columns": list(COLUMNS),
        "compilers": compilers_used(builds),
        "builds": [],
    }
    for b in builds:
        # The build's saved fields (records.Build.SAVED), in their order.
        entry = b.to_saved()
        entry["runs"] = sorted(entry["runs"], key=lambda r: r["index"])
        entry["status"] = build_status(entry)
        entry["kernels"] = {k: kernel_stats(entry["runs"], k, settings["stat"], host=0.0,
                                            clock=clock(entry, k)) for k in KERNELS}
        results["builds"].append(entry)
    # The sampling variances above do not depend on the host term: the
    # terms come from them, the invocation's own blocks and the saved
    # results, then the intervals.
    if baseline:
        results["baseline"] = baseline_table(results["builds"], baseline, settings["stat"])
    ordered = sorted(results["builds"], key=lambda b: b["name"] != baseline)
    inside = inside_terms(ordered, settings["stat"], pairs, baseline)
    terms = history.host_terms(saved, history.digest(results, inside), inside)
    results["notes"] += history.changed_programs(saved, results)
    results["host_terms"] = terms
    for entry in results["builds"]:
        entry["kernels"] = {k: kernel_stats(entry["runs"], k, settings["stat"], history.term(terms, k, "figure"),
                                            history.term(terms, k, "ratio"), clock(entry, k))
                            for k in KERNELS}
    if baseline:
        results["baseline"] = baseline_table(results["builds"], baseline, settings["stat"], terms)
    return results


def compilers_used(builds):
    """{compiler command: its version line} of the builds built."""
    used = {}
    for b in builds:
        if b.compiler and b.compiler_version:
            used.setdefault(b.compiler, b.compiler_version)
    return used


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
    return bool(build.get("instructions_error")) and build["runs_on"] in ("linux", "qemu")


# ---- Files --------------------------------------------------------------

class Refused(OSError):
    """What is at a path that the tools never write through or over."""

    def __str__(self):
        return self.strerror


def write_atomically(path, data, exclusive=False):
    """Writes bytes to path.  A regular file (or a new one) is written whole
    into a temporary file beside it and renamed into place, its mode (and,
    as root, its owner) kept (with exclusive, never over anything that is
    there: FileExistsError), so that a reader never sees half of it and a
    hard link to it keeps the old data; a symlink of the user's own is
    followed to the file it leads to, which is replaced so, and the link
    kept.  A FIFO, a terminal, a character device, a link of /proc such
    as /dev/stdout, is written into as it is, never replaced: /dev/null
    takes the data, /dev/full says it is full.  Refused (Refused, an
    OSError that says why): a symlink of another user's (planted in a
    shared folder, it would lead the write anywhere), a block device, a
    socket, a FIFO that no process reads."""
    if not exclusive:
        stream = standard_stream(path)
        if stream is not None:
            write_all(stream, data)
            return
        target = replaceable(path)
        if target is None:
            write_into(path, data)
            return
        path = target
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        # The file keeps the user's umask, not the temporary file's 0600.
        os.chmod(tmp, 0o666 & ~current_umask())
        if exclusive:
            os.link(tmp, path)
            os.unlink(tmp)
        else:
            keep_mode(tmp, path)
            os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def keep_mode(tmp, path):
    """Gives the new file tmp the mode of the file path it replaces (and as
    root its owner), or for a new file the mode the umask leaves."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        os.chmod(tmp, 0o666 & ~current_umask())
        return
    if os.geteuid() == 0 and (st.st_uid, st.st_gid) != (0, 0):
        try:
            os.chown(tmp, st.st_uid, st.st_gid)
        except OSError:
            pass
    os.chmod(tmp, st.st_mode & 0o7777)


def own_link(st):
    """Whether a symlink (its lstat) is the user's own (or root's): one that
    nobody else can have planted."""
    return st.st_uid in (os.geteuid(), 0)


def replaceable(path):
    """The path of the regular file that writing path may replace: path
    itself when it is a regular file or there is none, the file a symlink
    of the user's own leads to (through any number of such links) when
    that is a regular file or not there yet; None when what is there must
    be written into instead.  Raises Refused for what may be neither."""
    for _ in range(40):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
                raise Refused(errno.ENOENT, "no such folder %s" % os.path.dirname(os.path.abspath(path)))
            return path
        if S_ISREG(st.st_mode):
            return path
        if S_ISLNK(st.st_mode):
            if not own_link(st):
                raise Refused(errno.EPERM, "a symlink of another user (uid %d), not followed" % st.st_uid)
            target = os.path.join(os.path.dirname(os.path.abspath(path)), os.readlink(path))
            # A link of /proc (/dev/stdout is one) names an open file, not a path.
            if os.path.abspath(target).startswith("/proc/"):
                return None
            path = target
            continue
        if S_ISBLK(st.st_mode):
            raise Refused(errno.EPERM, "a block device, not written")
        if S_ISSOCK(st.st_mode):
            raise Refused(errno.EPERM, "a socket, not a file")
        if S_ISDIR(st.st_mode):
            raise Refused(errno.EISDIR, "a folder, not a file")
        return None
    raise Refused(errno.ELOOP, "too many levels of symbolic links")


def file_key(path):
    """What tells files apart: the device and inode of a file that is there
    (so that a hard link or another spelling is the same file), else the
    path made real."""
    try:
        st = os.stat(path)
        return (st.st_dev, st.st_ino)
    except OSError:
        return os.path.realpath(path)


def output_problem(name, path, kind=None):
    """A line that says why option name cannot write the file path, checked
    before any work starts: its folder missing or not writable, path a
    folder or what write_atomically refuses (a symlink of another user's,
    a block device), or a file that is an input of the tools (see
    kept_input; kind, "json" for --json, the kind of file written); None
    where it can be written."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "%s %s: no such folder %s" % (name, path, folder)
    if os.path.isdir(path):
        return "%s %s: a folder, not a file" % (name, path)
    try:
        target = standard_stream(path) is None and replaceable(path)
    except Refused as e:
        return "%s %s: %s" % (name, path, e)
    except OSError as e:
        return "%s %s: %s" % (name, path, e.strerror or e)
    store = store_file(path)
    if store:
        return "%s %s: %s, never written over" % (name, path, store)
    if target:
        where = os.path.dirname(os.path.abspath(target))
        if not os.access(where, os.W_OK | os.X_OK):
            return "%s %s: the folder %s cannot be written" % (name, path, where)
        kept = kept_input(target, kind)
        if kept:
            return "%s %s: %s, never overwritten" % (name, path, kept)
    return None


# The files of the store this invocation opens: [(its file, what it is)].
_STORE_FILES = []


def keep_store(paths):
    """Makes the files of the store an invocation opens (store.files_of:
    the database, its journal, WAL and shared memory) inputs that no output
    may be (output_problem)."""
    whats = ("the store", "the store's journal", "the store's WAL", "the store's shared memory")
    _STORE_FILES[:] = [(p, "%s %s" % (what, p)) for p, what in zip(paths, whats)]


def store_file(path):
    """What of the store path is (keep_store), by its real path or, for a
    file that is there, by its device and inode (a hard link, a symlink,
    another spelling); None where it is none of its files."""
    keys = {os.path.realpath(path)}
    try:
        st = os.stat(path)
        keys.add((st.st_dev, st.st_ino))
    except OSError:
        pass
    for file, what in _STORE_FILES:
        if keys & {os.path.realpath(file), file_key(file)}:
            return what
    return None


# The name save_result gives a result: a time stamp, -N after one taken.
STAMPED = re.compile(r"^\d{8}-\d{6}(-\d+)?\.json$")
# How a SQLite database, its rollback journal and its WAL begin: a store
# that is not this invocation's is no output either.
SQLITE_HEADERS = (b"SQLite format 3\x00", bytes.fromhex("d9d505f920a163d7"), bytes.fromhex("377f0682"),
                  bytes.fromhex("377f0683"))
# The marker of a page whose blocks tools/readme-tables makes.
PAGE_MARKER = b"<!-- tools/readme-tables"


def kept_input(path, kind=None):
    """What the file at path is, where it is a file the tools read and no
    output may replace: a description (NAME.profile), a page of figures
    (one that holds tools/readme-tables' markers), a SQLite database or
    its journal or WAL (a store), a saved result (except
    for --json, kind "json", over a result of its own, one not
    time-stamped by save_result); None for any other file."""
    if path.endswith(".profile"):
        return "a build description"
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 20)
    except OSError:
        return None
    if PAGE_MARKER in head:
        return "a page of figures"
    if head.startswith(SQLITE_HEADERS):
        return "a SQLite database or its journal (a store of results, whichever it is)"
    if head.lstrip()[:1] in (b"{", b"[") and re.search(rb'"format":\s*"zandrel-compare', head[:4096]):
        if kind != "json" or STAMPED.match(os.path.basename(path)):
            return "a saved result"
    return None


def clashes(outputs, inputs=()):
    """A line that says why the outputs [(option, path)] cannot be written
    as given: one that names an input [(what, path)] or another output;
    None where each is a file of its own."""
    seen = {file_key(path): "the input %s" % path if what is None else "%s %s" % (what, path)
            for what, path in inputs}
    for name, path in outputs:
        key = file_key(path)
        if key in seen:
            return "%s %s names the same file as %s" % (name, path, seen[key])
        seen[key] = "%s %s" % (name, path)
    return None


def standard_stream(path):
    """1 or 2 where path is a link to this process's standard output or
    error (/dev/stdout, /proc/self/fd/1) or to the file it writes to: such
    a path is written through the descriptor itself, where the shell's
    offset and its appending hold; else None."""
    if not os.path.islink(path):
        return None
    try:
        st = os.stat(path)
        for fd in (1, 2):
            own = os.fstat(fd)
            if (own.st_dev, own.st_ino) == (st.st_dev, st.st_ino):
                return fd
    except OSError:
        pass
    return None


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


# How long a FIFO written into may wait for its reader.
FIFO_WAIT = 10.0


def write_into(path, data):
    """Writes bytes into what path names as it is (a device, a FIFO, an open
    file of /proc), created never, replaced never; a FIFO that no process
    opens to read within FIFO_WAIT seconds is refused rather than waited
    for without end."""
    deadline = time.monotonic() + FIFO_WAIT
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            if time.monotonic() >= deadline:
                raise Refused(errno.ENXIO, "a FIFO that no process reads")
            time.sleep(0.05)
    try:
        os.set_blocking(fd, True)
        write_all(fd, data)
    finally:
        os.close(fd)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def saved_form(results):
    """A result as it is saved: its dictionary, of a records.Result (the
    loader's) or as summarise makes it."""
    return results.to_saved() if isinstance(results, records.Result) else results


def json_bytes(results):
    return (json.dumps(saved_form(results), indent=1) + "\n").encode("utf-8", "surrogateescape")


def write_json(results, path):
    write_atomically(path, json_bytes(results))


def write_json_all(results, path):
    """Writes saved results (tools/report --json): one as tools/compare
    --json writes it, several as a list of them (load_all reads both)."""
    forms = [saved_form(r) for r in results]
    data = forms[0] if len(forms) == 1 else forms
    write_atomically(path, (json.dumps(data, indent=1) + "\n").encode("utf-8", "surrogateescape"))


# The statistics of each column in the CSV, after the runs: the figure, its
# 95% interval and that as a half-width over the figure, the runs' median,
# minimum, maximum and spread, and how far the layouts' figures lie apart.
CSV_STATISTICS = ("figure", "low", "high", "precision", "median", "min", "max", "spread", "layout_spread")


def csv_rows(results):
    """One line per run and per statistic of each build: build, label,
    status, what (run, each of CSV_STATISTICS, instructions, bytes, and
    with a baseline each of BASELINE_CSV), run (the baseline's name on its rows),
    the five kernels' figures (instructions: per operation; bytes: of
    machine code), and on every line the build's command, compiler version
    and compile seconds."""
    yield ["build", "label", "status", "what", "run"] + list(KERNELS) + [
        "command", "compiler_version", "compile_seconds"]
    results = saved_form(results)
    for b in results["builds"]:
        first = [b["name"], b["label"], b["status"]]
        last = [b.get("command") or "", b.get("compiler_version") or "",
                number((b.get("facts") or {}).get("compile_seconds"))]
        for r in b["runs"]:
            yield first + ["run", r["index"]] + [number(r["figures"][k]) for k in KERNELS] + last
        if b["runs"]:
            for what in CSV_STATISTICS:
                yield first + [what, ""] + [statistic_cell(b["kernels"][k], what) for k in KERNELS] + last
        if b.get("instructions"):
            yield first + ["instructions", ""] + [number(b["instructions"][k]["per_op"]) for k in KERNELS] + last
        if (b.get("facts") or {}).get("sizes"):
            yield first + ["bytes", ""] + [number(b["facts"]["sizes"][k]) for k in KERNELS] + last
        table = results.get("baseline") or {}
        ratios = (table.get("ratios") or {}).get(b["name"])
        if ratios:
            # The baseline's name where a run's index stands.
            for what, key in BASELINE_CSV:
                yield first + [what, table["build"]] + [ratio_cell(ratios[k], key, b["kernels"][k].get("removed"))
                                                        for k in KERNELS] + last


# The rows of a build's ratios to the baseline in the CSV: what, and the
# key of the entry (save.judge_pair) it shows.
BASELINE_CSV = (("ratio", "ratio"), ("ratio_low", "low"), ("ratio_high", "high"),
                ("ratio_precision", "precision"), ("ratio_verdict", "verdict"))


def ratio_cell(entry, key, removed=False):
    """A cell of a ratio row: the number, the verdict, or why there is none
    ("removed" only where the build's own work was removed: else it was
    the baseline's)."""
    if entry.get("why") == "removed" and not removed:
        return "baseline's work removed"
    if entry.get("why"):
        return entry["why"]
    return entry[key] if key == "verdict" else number(entry[key])


# A kernel whose work was removed reads as the tables mark it, 0*, in
# place of its figures (what its runs printed, 0 or 1e-09, is no speed);
# its interval and spreads are empty.
REMOVED_CSV = "0*"


def statistic_cell(s, what):
    if s.get("removed"):
        return REMOVED_CSV if what in ("figure", "median", "min", "max") else ""
    return number(s[what])


def write_csv(results, path):
    write_rows(csv_rows(results), path)


def write_csv_all(numbered, path):
    """Writes the CSV of several results (tools/report --csv): [(their
    number in the store, results)], each line of csv_rows after the
    invocation's number, date, host and processor."""
    def rows():
        yield ["invocation", "date", "host", "cpu"] + next(csv_rows({"builds": []}))
        for number, results in numbered:
            inv = saved_form(results)
            first = [number, inv.get("date") or "", inv.get("host") or "", inv.get("cpu") or ""]
            for line in list(csv_rows(results))[1:]:
                yield first + line
    write_rows(rows(), path)


def write_rows(rows, path):
    text = io.StringIO(newline="")
    csv.writer(text).writerows(rows)
    write_atomically(path, text.getvalue().encode("utf-8", "surrogateescape"))


def number(value):
    return "" if value is None else repr(value)


def save_result(results, where):
    """Saves the whole result into the store where (store.Store), with the
    digest of it the host terms of later invocations read, and the raw
    outputs its runs kept; returns its number there.  A result already
    there is not saved again."""
    results = saved_form(results)
    number, _ = where.add(records.Result.from_saved(results), history.digest(results), raw=True)
    return number


def save_result_file(results, folder):
    """Saves the whole result as JSON under folder with a time stamp of its
    own (-2, -3, ... after one already taken), where the store cannot take
    it; never overwrites.  Returns the path."""
    os.makedirs(folder, exist_ok=True)
    st = os.lstat(folder)
    if S_ISLNK(st.st_mode) and not own_link(st):
        raise Refused(errno.EPERM, "%s: a symlink of another user (uid %d), not followed" % (folder, st.st_uid))
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    data, n = json_bytes(results), 1
    while True:
        path = os.path.join(folder, "%s%s.json" % (stamp, "" if n == 1 else "-%d" % n))
        try:
            write_atomically(path, data, exclusive=True)
            return path
        except FileExistsError:
            n += 1


# ---- Reading back --------------------------------------------------------

def load(path):
    """A saved result, checked for the shape the reports rely on: every key
    they read there and of its type, the kernels of this program.  A run
    whose figure is not a finite positive number (0 only where the work
    was removed) is left out, with one line in the result's "refused";
    each build's statistics are taken again from its runs, so that every
    figure shown comes from them, whatever the file says besides.  The
    result comes as its records (records.Result), which the views read.
    A file of several results (tools/report --json) is refused here:
    load_all reads it."""
    results = read_json(path)
    if isinstance(results, list):
        raise ReportError("%s: a file of %d results (tools/report --json of several invocations), not one"
                          % (path, len(results)))
    return checked(results, path)


def load_all(path):
    """The results of a file of one saved result or of a list of them
    (tools/report --json): ([(where, records.Result)], refusals), where
    naming the result ("PATH" or "PATH, result N"), refusals one line for
    each result that cannot be used; ReportError where the file cannot."""
    results = read_json(path)
    if not isinstance(results, list):
        return [(path, checked(results, path))], []
    if not results:
        raise ReportError("%s: an empty list, not a result saved by tools/compare" % path)
    got, refusals = [], []
    for n, one in enumerate(results, 1):
        where = "%s, result %d" % (path, n)
        try:
            got.append((where, checked(one, where)))
        except ReportError as e:
            refusals.append(str(e))
    return got, refusals


def read_json(path):
    """The JSON value of a file of saved results; ReportError with one line
    where it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        if not text.strip():
            raise ReportError("%s: an empty file, not a saved result" % path)
        results = json.loads(text)
    except OSError as e:
        raise ReportError("%s: cannot be read: %s" % (path, e.strerror or e))
    except ValueError as e:
        raise ReportError("%s: cannot be read as JSON: %s" % (path, e))
    except RecursionError:
        raise ReportError("%s: cannot be read as JSON: nested too deep" % path)
    # A text is what a file or a program gave, bytes that are not UTF-8
    # included (\udc80 to \udcff, as tools/compare writes them); a lone
    # surrogate of any other kind is none, and no store or page could take it.
    try:
        json.dumps(results, ensure_ascii=False).encode("utf-8", "surrogateescape")
    except UnicodeEncodeError as e:
        raise ReportError("%s: a text in it is no text (a lone surrogate, \\u%04x); not read"
                          % (path, ord(e.object[e.start])))
    return results


def checked(results, path, typed_runs=False):
    """A result read from path (a file, or a store's invocation) checked as
    load checks it, its statistics taken again from its runs.  typed_runs:
    its runs are of their shape already (the store unpacks them so), all
    but the figures, which are checked here as ever.  The checks are of
    the dictionary; what passes them is returned as records.Result."""
    if not isinstance(results, dict) or not str(results.get("format", "")).startswith("zandrel-compare"):
        raise ReportError("%s: not a result saved by tools/compare" % path)
    if results["format"] != FORMAT:
        raise ReportError("%s: a result of format %r; this tool reads %r" % (path, results["format"], FORMAT))
    fault = shape_fault(results, not typed_runs)
    if fault:
        raise ReportError("%s: a result of format %r, but not of its shape: %s" % (path, FORMAT, fault))
    fault = date_fault(results)
    if fault:
        raise ReportError("%s: %s" % (path, fault))
    if results["kernels"] != list(KERNELS):
        raise ReportError("%s: a result of the kernels %s, not those of this program (%s)"
                          % (path, " ".join(map(str, results["kernels"] or ["none"])), " ".join(KERNELS)))
    results["notes"] = results.get("notes") or []
    results["refused"] = []
    for b in results["builds"]:
        kept = []
        for r in b["runs"]:
            bad = impossible_figure(r)
            if bad:
                results["refused"].append("%s: build %s, run %d: the %s figure %r is not a finite positive "
                                          "number; the run is left out" % (path, b["name"], r["index"], *bad))
            else:
                kept.append(r)
        b["runs"] = kept
        # With the host terms the result was made with, as every view shows it.
        terms = results.get("host_terms")
        b["kernels"] = {k: kernel_stats(kept, k, results["settings"]["stat"], history.term(terms, k, "figure"),
                                        history.term(terms, k, "ratio"), clock(b, k)) for k in KERNELS}
    return records.Result.from_saved(results)


# The years a result can have been taken in.
YEARS = (1970, 3000)


def date_fault(results):
    """Why a result's date cannot be its date (not an ISO date and time,
    a year outside YEARS), or None; a date without a UTC offset is read
    as this machine's local time and given its offset."""
    try:
        taken = datetime.datetime.fromisoformat(results["date"])
    except ValueError:
        return "its date %s is not a date and time (ISO 8601)" % _shown(results["date"])
    if not YEARS[0] <= taken.year < YEARS[1]:
        return "its date %s is not one a result can have been taken on" % _shown(results["date"])
    if taken.tzinfo is None:
        results["date"] = taken.astimezone().isoformat(timespec="seconds")
    return None


def impossible_figure(run):
    """(kernel, figure) of the first figure of a run that no run can give:
    not a number, not finite, negative, or 0 where the work was not
    removed; None when all can be."""
    removed = run.get("removed") or {}
    for k in KERNELS:
        v = run["figures"].get(k)
        if v is None:
            continue
        if not math.isfinite(v) or v < 0 or (v == 0 and not removed.get(k)):
            return k, v
    return None


# ---- The shape of a saved result -------------------------------------------
#
# What the reports read of a result, key by key: (key, required, what it
# must be, check).  A key that is not required may be missing or null.

def _number(v):
    """A finite number (JSON's NaN and Infinity are none)."""
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _positive(v):
    return _number(v) and v > 0


def _at_least_0(v):
    return _number(v) and v >= 0


# The largest host term that a machine can have: a standard deviation of
# log figures of 1 is a figure moving by a factor of e between invocations.
MAX_HOST_TERM = 1.0


def _term_pair(v):
    """A host term as saved: [sd, degrees of freedom or null]."""
    return isinstance(v, list) and len(v) == 2 and _at_least_0(v[0]) and v[0] <= MAX_HOST_TERM and \
        _maybe(_positive)(v[1])


def _host_term(v):
    return isinstance(v, dict) and _term_pair(v.get("figure")) and _term_pair(v.get("ratio")) and \
        _text(v.get("figure_source")) and _text(v.get("ratio_source")) and _maybe(_whole)(v.get("invocations"))


def _ratio_entry(v):
    """A ratio to the baseline as judge_pair gives it: why there is none, or
    the ratio (positive), its interval and its sampling variance."""
    if not isinstance(v, dict):
        return False
    if v.get("why") is not None:
        return _text(v["why"])
    return _positive(v.get("ratio")) and _maybe(_positive)(v.get("low")) and _maybe(_positive)(v.get("high")) \
        and _maybe(_at_least_0)(v.get("variance")) and _maybe(_number)(v.get("precision")) \
        and _maybe(_number)(v.get("p")) and _maybe(_text)(v.get("verdict")) and _maybe(_text)(v.get("widest"))


def _baseline(v):
    return isinstance(v, dict) and _text(v.get("build")) and isinstance(v.get("ratios"), dict) and \
        all(_by_kernel(_ratio_entry)(r) for r in v["ratios"].values())


def _series(v):
    """Version series as storage/series.py saves them."""
    def one(s):
        return isinstance(s, dict) and _text(s.get("name")) and _list_of(
            lambda m: isinstance(m, dict) and _text(m.get("build")) and _maybe(_text)(m.get("version"))
            and _maybe(_text)(m.get("compiler")))(s.get("versions")) and _list_of(
            lambda t: isinstance(t, dict) and _text(t.get("from")) and _text(t.get("to"))
            and _by_kernel(_ratio_entry)(t.get("ratios")))(s.get("steps"))
    return _list_of(one)(v)


def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _text(v):
    return isinstance(v, str)


def _flag(v):
    return isinstance(v, bool)


def _list_of(check):
    return lambda v: isinstance(v, list) and all(check(x) for x in v)


def _by_kernel(check):
    """An object whose value of each kernel (missing: null) passes check."""
    return lambda v: isinstance(v, dict) and all(check(v.get(k)) for k in KERNELS)


def _maybe(check):
    return lambda v: v is None or check(v)


def _listing(v):
    return isinstance(v, dict) and _maybe(_text)(v.get("function")) and _maybe(_text)(v.get("loop")) and \
        _maybe(lambda c: isinstance(c, dict) and all(_maybe(_text)(t) for t in c.values()))(v.get("calls"))


RESULT_SHAPE = (
    ("settings", True, "an object", lambda v: isinstance(v, dict)),
    ("builds", True, "a list of objects", _list_of(lambda b: isinstance(b, dict))),
    ("kernels", True, "a list", lambda v: isinstance(v, list)),
    ("notes", False, "a list of texts", _list_of(_text)),
    ("compilers", False, "an object of texts", lambda v: isinstance(v, dict) and all(map(_text, v.values()))),
    ("date", True, "a text", _text), ("host", False, "a text", _text), ("cpu", False, "a text", _text),
    ("host_terms", False, "an object of each kernel's host terms (figure and ratio: [sd of at most %g, "
     "degrees of freedom], their sources)" % MAX_HOST_TERM, _by_kernel(_maybe(_host_term))),
    ("baseline", False, "an object of the baseline build and each build's ratios (positive, with "
     "variances not below 0)", _baseline),
    ("series", False, "a list of version series (name, versions, steps of ratios)", _series),
)
SETTINGS_SHAPE = (
    ("stat", True, "one of " + ", ".join(sorted(stats.STATISTICS)), lambda v: isinstance(v, str) and v in stats.STATISTICS),
    ("pinned_cpu", False, "a whole number", _whole), ("not_pinned", False, "a text", _text),
    ("spinner", False, "true or false", _flag), ("no_spinner", False, "a text", _text),
    ("precision", False, "a number", _number), ("budget", False, "a number", _number),
    ("layouts", False, "a whole number", _whole), ("runs", False, "a whole number", _whole),
    ("interrupted", False, "a text", _text),
)
BUILD_SHAPE = (
    ("name", True, "a text", _text), ("label", True, "a text", _text), ("status", True, "a text", _text),
    ("runs_on", True, "a text", _text), ("runs", True, "a list of objects", _list_of(lambda r: isinstance(r, dict))),
    ("reason", False, "a text", _text), ("also", False, "a list of texts", _list_of(_text)),
    ("kind", False, "a text", _text), ("description", False, "a text", _text), ("identity", False, "a text", _text),
    ("compiler", False, "a text", _text), ("compiler_path", False, "a text", _text),
    ("target", False, "a text", _text),
    ("compiler_version", False, "a text", _text), ("compiler_digest", False, "a text", _text),
    ("command", False, "a text", _text),
    ("build_seconds", False, "a number", _number), ("layouts", False, "a list", lambda v: isinstance(v, list)),
    ("facts", False, "an object of sizes, compile_seconds and error", lambda v: isinstance(v, dict) and
     _maybe(_by_kernel(_maybe(_whole)))(v.get("sizes")) and _maybe(_number)(v.get("compile_seconds")) and
     _maybe(_text)(v.get("error"))),
    ("sampling", False, "an object of runs, precision by kernel and budget_spent", lambda v: isinstance(v, dict)
     and _whole(v.get("runs")) and _by_kernel(_maybe(_number))(v.get("precision"))
     and _flag(v.get("budget_spent"))),
    ("instructions", False, "an object of each kernel's per_op", _by_kernel(
        lambda c: isinstance(c, dict) and "per_op" in c and _maybe(_number)(c["per_op"]))),
    ("instructions_error", False, "a text", _text),
    ("listings", False, "an object of each kernel's function, loop and calls",
     lambda v: isinstance(v, dict) and all(_listing(x) for x in v.values())),
    ("listings_error", False, "a text", _text),
)
RUN_SHAPE = (
    ("index", True, "a whole number", _whole), ("status", True, "a text", _text),
    # Any number: one that no run can give refuses only its run (load).
    ("figures", True, "an object of each kernel's number or null",
     _by_kernel(_maybe(lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)))),
    ("removed", False, "an object of each kernel's true or false", _by_kernel(_maybe(_flag))),
    ("wrong", False, "a list of kernels", _list_of(lambda k: k in KERNELS)),
    ("layout", False, "a whole number", _whole), ("started", False, "a number", _number),
    ("problems", False, "a list of texts", _list_of(_text)), ("output", False, "a text", _text),
)


def _fault(where, record, shape):
    for key, required, what, check in shape:
        value = record.get(key)
        if value is None:
            if required:
                return "%s has no %s" % (where, key)
        elif not check(value):
            return "%s %s is %s, not %s" % (where, key, _shown(value), what)
    return None


def _shown(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def shape_fault(results, runs=True):
    """What is amiss in the shape of a result, in words ("build x: run 3:
    index is "a", not a whole number"), or None; the runs' shapes too
    unless runs is false."""
    fault = _fault("the result:", results, RESULT_SHAPE) or _fault("its settings:", results["settings"],
                                                                     SETTINGS_SHAPE)
    if fault:
        return fault
    s = results["settings"]
    if s.get("precision") and not _number(s.get("budget")):
        return "its settings: a precision without a budget"
    for n, b in enumerate(results["builds"], 1):
        fault = _fault("build %d:" % n, b, BUILD_SHAPE)
        if fault:
            return fault
        for r in b["runs"]:
            fault = _fault("build %s: a run:" % b["name"], r, RUN_SHAPE) if runs else None
            if not fault and r["status"] != "ok" and not r.get("problems"):
                fault = "build %s: run %d: %s, with no problems said" % (b["name"], r["index"], r["status"])
            if fault:
                return fault
    return None
