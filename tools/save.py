"""The results of a comparison: one dictionary, saved as JSON (and CSV), and
read back.

    summarise(builds, settings, notes) -> results
    write_json(results, path), write_csv(results, path)   atomic
    save_result(results, folder)       -> the path of a new time-stamped file
    load(path)                         -> results, or ReportError

The results, as saved:
    format, date, host, cpu, settings (how the runs were taken), notes,
    kernels and columns (in the table's order), compilers (each compiler
    command of the builds: its version line),
    builds: one dictionary each with name, label, kind (profile or adhoc),
        command, description, runs_on (linux, dosbox, or qemu for a program
        of another machine, its target the compiler's), target, compiler,
        compiler_path,
        compiler_version, status, reason, named, also (other names of the
        same build), build_seconds, facts (read from the program: sizes,
        the bytes of machine code by kernel; functions, by function;
        compile_seconds; error, why there are no sizes),
        runs (each run's index, started and seconds, status, problems,
        figures and removed marks by kernel, wrong kernels, exit, output),
        kernels (by kernel: figure, median, min, max, spread, count,
        removed, wrong), listings (by kernel: the machine code of the
        function, of its timed loop and, for benchfn, of its call tree, as
        listings.py reads them) or listings_error, and with --instructions,
        instructions (by kernel: instructions, operations and per_op) or
        instructions_error.

Every file is written whole into a temporary file beside it and renamed
into place, so that a reader never sees half a file.
"""

import csv
import datetime
import io
import json
import os
import platform
import tempfile

import stats
import zandrel_output

FORMAT = "zandrel-compare 2"
KERNELS = zandrel_output.KERNELS
# The table's column names, "register int" and so on, from its two header lines.
COLUMNS = tuple(" ".join(words) for words in zip(zandrel_output.HEADER1.split(), zandrel_output.HEADER2.split()))
# Build statuses that only mean "not on this machine": no failure unless the
# user asked for that build by name.
ABSENT = ("cannot be built here", "cannot be run here")
# What a build's entry keeps of the tool's own record of it.
KEEP = ("name", "label", "kind", "command", "description", "runs_on", "compiler", "compiler_path",
        "compiler_version", "reason", "named", "also", "build_seconds", "layouts", "sampling", "runs",
        "instructions", "instructions_error", "facts", "listings", "listings_error", "target")


class ReportError(Exception):
    """A saved result that cannot be read."""


# ---- Statistics ---------------------------------------------------------

def kernel_stats(runs, kernel, stat):
    """A build's statistics of one kernel (see stats.summary): its figure
    and 95% interval, the median, minimum, maximum and spread of its runs,
    each layout's own figure and how far they lie apart."""
    out = stats.summary(runs, kernel, stat)
    if out["wrong"]:
        out.update(figure=None, low=None, high=None, precision=None, sampling=None)
    apart = stats.layout_spread(runs, kernel, stat) if out["count"] else None
    out["layouts"] = {str(k): v for k, v in apart["figures"].items()} if apart else {}
    out["layout_spread"] = apart["spread"] if apart else None
    return out


def build_status(build):
    if build["status"] != "ok":
        return build["status"]
    if not build["runs"]:
        return "not run"
    for r in build["runs"]:
        if r["status"] != "ok":
            return r["status"]
    return "ok"


def summarise(builds, settings, notes=()):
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
        entry = {key: b.get(key) for key in KEEP}
        entry["status"] = build_status(b)
        entry["runs"] = sorted(b.get("runs") or [], key=lambda r: r["index"])
        entry["kernels"] = {k: kernel_stats(entry["runs"], k, settings["stat"]) for k in KERNELS}
        results["builds"].append(entry)
    return results


def compilers_used(builds):
    """{compiler command: its version line} of the builds built."""
    used = {}
    for b in builds:
        if b.get("compiler") and b.get("compiler_version"):
            used.setdefault(b["compiler"], b["compiler_version"])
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

def write_atomically(path, data, exclusive=False):
    """Writes bytes into a temporary file beside path and renames it into
    place (with exclusive, never over a file that exists: FileExistsError)."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if exclusive:
            os.link(tmp, path)
            os.unlink(tmp)
        else:
            os.chmod(tmp, 0o666 & ~current_umask())
            os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def json_bytes(results):
    return (json.dumps(results, indent=1) + "\n").encode("utf-8", "surrogateescape")


def write_json(results, path):
    write_atomically(path, json_bytes(results))


# The statistics of each column in the CSV, after the runs: the figure, its
# 95% interval and that as a half-width over the figure, the runs' median,
# minimum, maximum and spread, and how far the layouts' figures lie apart.
CSV_STATISTICS = ("figure", "low", "high", "precision", "median", "min", "max", "spread", "layout_spread")


def csv_rows(results):
    """One line per run and per statistic of each build: build, label,
    status, what (run, each of CSV_STATISTICS, instructions, bytes), run,
    the five kernels' figures (instructions: per operation; bytes: of
    machine code), and on every line the build's command, compiler version
    and compile seconds."""
    yield ["build", "label", "status", "what", "run"] + list(KERNELS) + [
        "command", "compiler_version", "compile_seconds"]
    for b in results["builds"]:
        first = [b["name"], b["label"], b["status"]]
        last = [b.get("command") or "", b.get("compiler_version") or "",
                number((b.get("facts") or {}).get("compile_seconds"))]
        for r in b["runs"]:
            yield first + ["run", r["index"]] + [number(r["figures"][k]) for k in KERNELS] + last
        if b["runs"]:
            for what in CSV_STATISTICS:
                yield first + [what, ""] + [number(b["kernels"][k][what]) for k in KERNELS] + last
        if b.get("instructions"):
            yield first + ["instructions", ""] + [number(b["instructions"][k]["per_op"]) for k in KERNELS] + last
        if (b.get("facts") or {}).get("sizes"):
            yield first + ["bytes", ""] + [number(b["facts"]["sizes"][k]) for k in KERNELS] + last


def write_csv(results, path):
    text = io.StringIO(newline="")
    csv.writer(text).writerows(csv_rows(results))
    write_atomically(path, text.getvalue().encode("utf-8", "surrogateescape"))


def number(value):
    return "" if value is None else repr(value)


def save_result(results, folder):
    """Saves the whole result under folder with a time stamp of its own
    (-2, -3, ... after one already taken); never overwrites.  Returns the
    path."""
    os.makedirs(folder, exist_ok=True)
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
    """A saved result, checked for the shape the reports rely on."""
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
    if not isinstance(results, dict) or not str(results.get("format", "")).startswith("zandrel-compare"):
        raise ReportError("%s: not a result saved by tools/compare" % path)
    if results["format"] != FORMAT:
        raise ReportError("%s: a result of format %r; this tool reads %r" % (path, results["format"], FORMAT))
    if not well_formed(results):
        raise ReportError("%s: a result of format %r, but not of its shape" % (path, FORMAT))
    return results


def well_formed(results):
    builds = results.get("builds")
    if not isinstance(builds, list) or not isinstance(results.get("settings"), dict):
        return False
    for b in builds:
        if not isinstance(b, dict) or not isinstance(b.get("name"), str) or not isinstance(b.get("label"), str):
            return False
        if not isinstance(b.get("runs"), list) or not isinstance(b.get("kernels"), dict):
            return False
        for k in KERNELS:
            s = b["kernels"].get(k)
            if not isinstance(s, dict) or not all(key in s for key in ("median", "min", "max", "count")):
                return False
    return True
