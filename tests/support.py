"""Shared by the tests: building through tools/build into a scratch
folder, running programs, a scratch folder for each test (Scratch), the
records the stages hand on made as they make them (make_run, make_build,
make_result; runs from a seeded generator, simulate_runs and timed_runs),
and a runner that reports skips loudly.

A test file ends with `support.main()`.  When every test in it was skipped
(a toolchain missing here), it prints one "SKIPPED: reason" line and exits
with 77, which CTest shows as a skip, never as a pass."""

import json
import math
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
PIPELINE = os.path.join(TOOLS, "pipeline")
sys.path.insert(0, PIPELINE)
SCRATCH = os.environ.get("ZANDREL_SCRATCH") or os.path.join(ROOT, "out", "test-scratch")
# The CPU locks of the tools the tests start go in the scratch folder, never
# in the machine's /run/lock.
os.environ.setdefault("ZANDREL_LOCKS", os.path.join(SCRATCH, "locks"))
os.makedirs(os.environ["ZANDREL_LOCKS"], exist_ok=True)
# A store named for the user's own invocations is never the tests': each
# test's tools save into its own --out folder (or the store it names).
os.environ.pop("ZANDREL_STORE", None)
# The profile the driver tests run: native, or its sanitizer build.
PROGRAM_PROFILE = os.environ.get("ZANDREL_PROGRAM_PROFILE", "native")
SANITIZE = os.environ.get("ZANDREL_SANITIZE", "0") in ("1", "ON", "TRUE")

_built = {}


class ToolchainMissing(unittest.SkipTest):
    pass


def build(profile, f3=None, tag="", options=()):
    """Builds a profile (a name in build/ or a description's path) with
    tools/build into the scratch folder; returns the build folder.  With f3,
    that source replaces src/f3.cpp; options go to tools/build as they are
    (give such a build its own tag).  A missing toolchain skips the test."""
    name = os.path.basename(profile).replace(".profile", "") + tag
    if name in _built:
        return _built[name]
    out = os.path.join(SCRATCH, name)
    cmd = [os.path.join(TOOLS, "build"), "--out", out]
    if f3:
        cmd += ["--f3", f3]
    cmd += list(options)
    done = subprocess.run(cmd + [profile], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode == 77:
        raise ToolchainMissing(done.stderr.strip().splitlines()[-1])
    if done.returncode != 0:
        raise AssertionError("tools/build %s failed:\n%s" % (profile, done.stderr))
    _built[name] = out
    return out


def program(profile=None, f3=None, tag=""):
    """The path of the program built for a profile (default: the one the
    driver tests run), with build()'s f3 and tag."""
    profile = profile or PROGRAM_PROFILE
    out = build(profile, f3=f3, tag=tag)
    for name in ("zandrel", "zandrel.exe"):
        if os.path.exists(os.path.join(out, name)):
            return os.path.join(out, name)
    raise AssertionError("tools/build left no program in " + out)


def run(argv, timeout=600, **kw):
    """Runs a command; returns the completed process with stdout and stderr
    as bytes."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(argv, timeout=timeout, **kw)


def scratch_folder(*names):
    """The folder SCRATCH/NAMES..., made empty (what it held is left there
    after the test, to be looked at, until it runs again)."""
    folder = os.path.join(SCRATCH, *names)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


class Scratch(unittest.TestCase):
    """A test case with a scratch folder of its own for each test
    (SCRATCH/GROUP/TEST, made empty), and a writer of files there.  A
    class that shares one folder among its tests takes
    scratch_folder(GROUP) in its setUpClass."""
    GROUP = "scratch"

    def setUp(self):
        self.dir = scratch_folder(self.GROUP, self.id().rsplit(".", 1)[-1])

    def write(self, name, content):
        """Writes bytes, or anything else as JSON, to name in the folder;
        returns its path."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else json.dumps(content).encode())
        return path


# ---- A pseudo-terminal, for the tests of what a terminal is shown ----------

def read_all(fd, process, timeout=120):
    """Everything a pseudo-terminal's master end gives until the process
    has ended and the slave end is closed."""
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            process.kill()
            raise AssertionError("no output for %d s" % timeout)
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the slave end is closed
            break
        if not chunk:
            break
        data += chunk
    return data


# ---- A browser, for the tests of the report page ---------------------------

def chromium():
    """The chromium to test with: ZANDREL_CHROMIUM, else chromium or
    chromium-browser on PATH; skips the test where there is none."""
    wanted = os.environ.get("ZANDREL_CHROMIUM")
    if wanted:
        if not os.access(wanted, os.X_OK):
            raise unittest.SkipTest("ZANDREL_CHROMIUM=%s is not a program" % wanted)
        return wanted
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    raise unittest.SkipTest("chromium is missing (Debian package chromium; tools/test installs it)")


def browse(program, url, scratch, *args):
    """Runs headless chromium on a page with a new empty profile in the
    test's scratch folder; returns its standard output and error.  Chromium
    starts helper processes: they go in a process group of their own,
    ended whatever happens."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=scratch)
    argv = [program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--hide-scrollbars", "--enable-logging=stderr", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    process = subprocess.Popen(argv + list(args) + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace", start_new_session=True)
    try:
        out, err = process.communicate(timeout=120)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()
        shutil.rmtree(profile, ignore_errors=True)
    if process.returncode != 0:
        raise AssertionError("chromium failed (%d):\n%s" % (process.returncode, err[-2000:]))
    return out, err


def main():
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    if not result.testsRun and not result.skipped:
        print("FAILED: no test ran")
        sys.exit(1)
    # A skip in setUpClass skips the whole class without running a test.
    if len(result.skipped) >= result.testsRun:
        reasons = sorted(set(reason for _, reason in result.skipped))
        for reason in reasons:
            print("SKIPPED: " + reason)
        sys.exit(77)
    for test, reason in result.skipped:
        print("SKIPPED: %s: %s" % (test.id(), reason))


# ---- Records, as the stages make them -------------------------------------

# The settings of an invocation that took a fixed count of runs on no
# pinned CPU (what summarise and the views read of them).
SETTINGS = {"runs": None, "stat": "min", "order": "round-robin", "gap": 0.0, "layouts": 1, "pinned_cpu": None,
            "not_pinned": "test", "spinner": False, "no_spinner": None, "history": "off"}
DATE = "2026-12-20T10:00:00+00:00"


def make_run(figures=1.0, index=1, status="ok", layout=None, removed=(), wrong=(), **fields):
    """A run (records.Run) as the run loop records it: figures one number
    for every kernel or {kernel: figure} (the others not measured); the
    kernels in removed had their work removed; those in wrong printed
    wrong (no figure).  Other fields (started, seconds, problems, exit...)
    as given."""
    from common import records
    from common import zandrel_output
    if not isinstance(figures, dict):
        figures = dict.fromkeys(zandrel_output.KERNELS, figures)
    got = dict.fromkeys(zandrel_output.KERNELS)
    got.update((k, None if k in wrong else v) for k, v in figures.items())
    fields.setdefault("started", float(index))
    fields.setdefault("problems", [])
    return records.Run(index=index, status=status, layout=layout, figures=got,
                       removed={k: k in removed for k in zandrel_output.KERNELS}, wrong=list(wrong), **fields)


def simulate_runs(rng, rounds, layouts=1, layout_sd=0.0, factor=1.0, offsets=None, host_sd=0.0, kernel="benchdbl"):
    """One invocation of a build on a host that only ever adds time: each
    run is slower than the code's own speed by a random 0.3% on average;
    slow spells start at random and last about 30 rounds, and in a spell
    four runs in five are 30 to 100% slower.  Each layout adds a fixed
    offset (drawn here with layout_sd unless given); the rounds go through
    the layouts in cycles, each in a shuffled order of the build's own.
    With host_sd, the whole invocation is slower or faster by that much (a
    busy or quiet minute of the host).  rng is numpy's Generator: the
    runs are the same for the same seed.  Runs (records.Run) of kernel, in
    rounds 1, 2... started 0.01 s apart."""
    if offsets is None:
        offsets = rng.normal(0.0, layout_sd, layouts)
    factor *= math.exp(rng.normal(0.0, host_sd))
    order = [j for _ in range(rounds // layouts + 1) for j in rng.permutation(layouts)][:rounds]
    values, spell = [], False
    for i in range(rounds):
        spell = rng.random() < (0.97 if spell else 0.01)
        v = factor * math.exp(offsets[order[i]]) * (1 + rng.exponential(0.003))
        if spell and rng.random() < 0.8:
            v *= 1.3 + 0.7 * rng.random()
        values.append(v)
    return [make_run({kernel: v}, index=i + 1, layout=int(order[i]) if layouts > 1 else None, started=0.01 * i,
                     seconds=0.01) for i, v in enumerate(values)]


def timed_runs(rounds=400, layouts=8, seconds=40.0, base=1.0, drift=0.0, burst=None, seed=3, kernel="benchdbl"):
    """One build's runs on a controlled clock: rounds runs over seconds, in
    layouts of the same speed, each at most 0.1% above a floor (random,
    seeded) that rises by drift over the invocation and, in a burst (start,
    end as fractions of it, factor), is that much slower.  Runs
    (records.Run) of kernel, in rounds 1, 2...; numpy's generator."""
    import numpy
    rng = numpy.random.default_rng(seed)
    values = []
    for i in range(rounds):
        t = i / rounds
        v = base * (1 + drift * t) * (1 + 0.001 * rng.random())
        if burst and burst[0] <= t < burst[1]:
            v *= burst[2]
        values.append(v)
    return [make_run({kernel: v}, index=i + 1, layout=i % layouts if layouts > 1 else None,
                     started=seconds / rounds * i, seconds=0.01) for i, v in enumerate(values)]


def make_build(name="alpha", runs=None, figures=(), command=None, **fields):
    """A build (records.Build) as the stages leave it for the summary: its
    runs, or one run a figure of figures (each as make_run takes it,
    rounds 1, 2...); a compiler command (default g++ -O2 and a name of its
    own); status ok unless given."""
    from common import records
    if runs is None:
        runs = [make_run(f, index=i + 1) for i, f in enumerate(figures)]
    command = command or "g++ -O2 -D" + name.upper().replace("-", "_")
    fields.setdefault("label", name)
    fields.setdefault("kind", "adhoc")
    fields.setdefault("named", True)
    fields.setdefault("status", "ok")
    fields.setdefault("compiler", command.split()[0])
    fields.setdefault("compiler_path", "/usr/bin/" + command.split()[0])
    fields.setdefault("compiler_version", "%s (Test) 12.2.0" % command.split()[0])
    fields.setdefault("layouts", [{"index": 0, "padding": 0, "order": "bench f3"}])
    return records.Build(name=name, command=command, runs=list(runs), **fields)


def make_result(builds, baseline=None, notes=(), saved=(), date=DATE, host="test-host", cpu="Test CPU",
                **settings):
    """A result (records.Result) of builds (make_build's) as tools/compare
    makes it: their statistics, host terms and ratios to the baseline
    through judging.summarise, taken on host and cpu at date; settings
    over SETTINGS (stat="median"...)."""
    from storage import judging
    results = judging.summarise(builds, dict(SETTINGS, **settings), notes, saved, baseline)
    results.invocation.date, results.invocation.host, results.invocation.cpu = date, host, cpu
    return results


def stored_results(out):
    """The results tools/compare saved in the store of an --out folder
    (OUT/results.sqlite), oldest first, each as its records
    (records.Result, its statistics taken again from its runs); none
    where there is no store."""
    from storage import store
    if not os.path.exists(os.path.join(out, store.FILE_NAME)):
        return []
    db = store.open_store(None, out, create=False)
    try:
        return [db.result(s.number) for s in db.listing()]
    finally:
        db.close()
