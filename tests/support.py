"""Shared by the end-to-end tests: building through tools/build into a
scratch folder, running programs, and a runner that reports skips loudly.

A test file ends with `support.main()`.  When every test in it was skipped
(a toolchain missing here), it prints one "SKIPPED: reason" line and exits
with 77, which CTest shows as a skip, never as a pass."""

import json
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


class Scratch(unittest.TestCase):
    """A test case with a scratch folder of its own for each test
    (SCRATCH/GROUP/TEST, made empty), and a writer of files there."""
    GROUP = "scratch"

    def setUp(self):
        self.dir = os.path.join(SCRATCH, self.GROUP, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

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


def stored_results(out):
    """The results tools/compare saved in the store of an --out folder
    (OUT/results.sqlite), oldest first, each as its records
    (records.Result, its statistics taken again from its runs); none
    where there is no store."""
    from storage import store
    if not os.path.exists(os.path.join(out, store.FILE_NAME)):
        return []
    where = store.open_store(None, out, create=False)
    try:
        return [where.result(s.number) for s in where.listing()]
    finally:
        where.close()
