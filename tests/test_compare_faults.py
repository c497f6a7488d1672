"""tools/compare under faults, signals and careless input: whatever happens,
the runs done are saved, one line says what happened, the status is not 0,
two builds are never mixed up and no process is left behind.  Driven
through the fake compiler and programs of fixtures/compare."""

import glob
import json
import os
import signal
import subprocess
import time
import unittest
import uuid

import support
from test_compare import COMPARE, FIXTURES, GOOD, BROKEN, Tool, figures, read, row, saved


def leftovers(mark):
    """The processes still running with this test's mark in their
    environment: whatever the tool started, in any process group."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark.encode() in f.read().split(b"\0"):
                    with open("/proc/%s/stat" % pid) as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            found.append(int(pid))
        except OSError:
            pass
    return found


class Processes(Tool):
    """Invocations started in the background, with a mark in their
    environment by which every process they start is found."""

    def setUp(self):
        super().setUp()
        self.mark = "ZANDREL_TEST_MARK=" + uuid.uuid4().hex

    def env(self):
        name, value = self.mark.split("=", 1)
        return dict(os.environ, PATH=FIXTURES + os.pathsep + os.environ["PATH"],
                    ZANDREL_FAKE_LOG=self.log, **{name: value})

    def start(self, *args, out="out", **kw):
        """Starts tools/compare in a session of its own."""
        cmd = [COMPARE, "--out", self.path(out), "--gap", "0", "--dos", "dosbox"] + list(args)
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env(), start_new_session=True, **kw)

    def assertNothingLeft(self):
        deadline = time.monotonic() + 5
        while leftovers(self.mark) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(leftovers(self.mark), [])

    def saved_results(self, out="out"):
        return support.stored_results(self.path(out))

    def wait_for_run(self, label, process):
        deadline = time.monotonic() + 60
        while label not in self.labels():
            self.assertIsNone(process.poll(), process.stderr.read() if process.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "no run of %s started" % label)
            time.sleep(0.05)


class Faults(Processes):
    def test_signals_save_the_runs_and_end_every_process(self):
        # alpha runs first, then hang hangs in its first run; the signal
        # comes while it hangs.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                out = "out-" + sig.name
                self.log = self.path(sig.name + ".log")
                tool = self.start("--runs", "3", "--profiles", BROKEN, os.path.join(GOOD, "alpha.profile"),
                                  "hang", "--json", self.path(sig.name + ".json"), out=out)
                self.wait_for_run("hang", tool)
                os.kill(tool.pid, sig)
                stdout, stderr = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 128 + sig, stderr)
                self.assertIn("stopped by %s: saving and reporting the runs done so far" % sig.name, stderr)
                self.assertIn(row("alpha", figures(1.04)), stdout)
                for results in (saved(self.path(sig.name + ".json")), self.saved_results(out)[0].to_saved()):
                    alpha = results["builds"][0]
                    self.assertEqual((alpha["name"], len(alpha["runs"])), ("alpha", 1))
                    self.assertEqual(results["settings"]["interrupted"], sig.name)
                self.assertNothingLeft()

    def test_a_signal_while_building_ends_the_compilers(self):
        with open(self.path("slowcc.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -fake-hang\n")
        tool = self.start("--runs", "1", os.path.join(GOOD, "alpha.profile"), self.path("slowcc.profile"),
                          "--json", self.path("r.json"))
        deadline = time.monotonic() + 60
        while not self.hanging_compilers():
            self.assertLess(time.monotonic(), deadline, "the compiler never started")
            time.sleep(0.05)
        os.kill(tool.pid, signal.SIGTERM)
        stdout, stderr = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, stderr)
        statuses = {b["name"]: b["status"] for b in saved(self.path("r.json"))["builds"]}
        self.assertEqual(statuses["slowcc"], "not built")
        self.assertNothingLeft()

    def hanging_compilers(self):
        return self.running(b"-fake-hang")

    def running(self, word):
        """The processes of this test whose command line holds word."""
        found = []
        for pid in leftovers(self.mark):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if word in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    def test_any_process_killed_at_any_phase_leaves_nothing(self):
        with open(self.path("slowcc.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -fake-hang\n")
        with open(self.path("doshang.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -fake=hang\noutput zandrel.exe\n"
                    "runs-on dosbox\n")
        compiling = (lambda: self.hanging_compilers(), self.path("slowcc.profile"))
        running = (lambda: self.running(b"hang") if "hang" in self.labels() else [], os.path.join(BROKEN, "hang.profile"))
        emulating = (lambda: self.running(b"hang") if "doshang" in self.labels() else [], self.path("doshang.profile"))
        cases = [
            # (phase, whom: its command line's word, the signal)
            ("building", compiling, b"compare.py", signal.SIGKILL),
            ("Linux runs", running, b"compare.py", signal.SIGKILL),
            ("Linux runs", running, b"launcher.py", signal.SIGKILL),
            ("emulated runs", emulating, b"compare.py", signal.SIGKILL),
            ("emulated runs", emulating, b"fake-dosrun", signal.SIGKILL),
            ("emulated runs", emulating, b"fake-dosrun", signal.SIGTERM),
        ]
        for n, (phase, (started, profile), whom, sig) in enumerate(cases):
            with self.subTest(phase=phase, whom=whom, signal=sig.name):
                self.mark = "ZANDREL_TEST_MARK=" + uuid.uuid4().hex
                self.log = self.path("kill-%d.log" % n)
                tmp = self.path("tmp-%d" % n)
                os.makedirs(tmp)
                env = dict(self.env(), TMPDIR=tmp, ZANDREL_DOSRUN=os.path.join(FIXTURES, "fake-dosrun"))
                tool = subprocess.Popen([COMPARE, "--out", self.path("out-kill-%d" % n), "--gap", "0", "--dos", "dosbox", "--runs", "2",
                                         "--timeout", "20", profile], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env, start_new_session=True)
                deadline = time.monotonic() + 60
                while not started():
                    self.assertIsNone(tool.poll(), tool.stderr.read() if tool.poll() is not None else "")
                    self.assertLess(time.monotonic(), deadline, "%s never began" % phase)
                    time.sleep(0.05)
                victims = self.running(whom)
                self.assertTrue(victims)
                os.kill(victims[0], sig)
                if whom != b"compare.py":
                    # The tool goes on, ends the rest and finishes by itself.
                    tool.communicate(timeout=60)
                else:
                    tool.wait(timeout=60)
                    tool.stdout.close()
                    tool.stderr.close()
                self.assertNothingLeft()
                self.assertEqual(os.listdir(tmp), [])

    def test_a_fault_of_one_build_loses_nothing_of_the_others(self):
        # A program for another machine, one that vanishes after its first
        # run, a compiler that hangs: each one line, the rest reported.
        for name, behaviour in (("foreign", "-fake=foreign"), ("vanish", "-fake=vanish")):
            with open(self.path(name + ".profile"), "w") as f:
                f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags %s\n" % behaviour)
        with open(self.path("slowcc.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -fake-hang\n")
        tool = self.start("--runs", "2", "--build-timeout", "10", os.path.join(GOOD, "alpha.profile"),
                          self.path("foreign.profile"), self.path("vanish.profile"),
                          self.path("slowcc.profile"), "--json", self.path("r.json"))
        stdout, stderr = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 1, stderr)
        # Two runs in 64 cells: the figures are of both runs together.
        self.assertIn(row("alpha", figures(1.0)), stdout)
        results = {b["name"]: b for b in saved(self.path("r.json"))["builds"]}
        self.assertEqual(len(results["alpha"]["runs"]), 2)
        self.assertEqual([r["status"] for r in results["foreign"]["runs"]], ["could not start"])
        self.assertIn("Exec format error", results["foreign"]["runs"][0]["problems"][0])
        self.assertEqual([r["status"] for r in results["vanish"]["runs"]], ["ok", "could not start"])
        self.assertEqual(results["slowcc"]["status"], "build failed")
        self.assertIn("no build after 10 s", results["slowcc"]["reason"])
        for name in ("foreign", "vanish", "slowcc"):
            self.assertEqual(len(self.problem_lines_of(stderr, name)), 1, (name, stderr))
        self.assertNotIn("Traceback", stderr)
        self.assertNothingLeft()

    def problem_lines_of(self, stderr, name):
        return [l for l in stderr.splitlines() if l.startswith("tools/compare: %s: " % name)]

    def test_standard_output_gone(self):
        # /dev/full: every write fails; >&-: no standard output at all.
        for name, redirection in (("full", ">/dev/full"), ("closed", ">&-")):
            with self.subTest(name):
                cmd = ["/bin/sh", "-c", '"$0" "$@" ' + redirection, COMPARE, "--out", self.path("out"),
                       "--gap", "0", "--dos", "dosbox", "--runs", "1", os.path.join(GOOD, "alpha.profile"),
                       "--json", self.path(name + ".json")]
                done = subprocess.run(cmd, stderr=subprocess.PIPE, text=True, env=self.env(), timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("the table could not be written to standard output", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(saved(self.path(name + ".json"))["builds"][0]["status"], "ok")

    def test_two_invocations_at_once_time_their_own_programs(self):
        tools = [self.start("--runs", "4", "--profiles", GOOD, "alpha", "beta", "--json", self.path("%d.json" % n))
                 for n in range(2)]
        for tool in tools:
            _, stderr = tool.communicate(timeout=120)
            self.assertEqual(tool.returncode, 0, stderr)
        programs = {}
        for n in range(2):
            for b in saved(self.path("%d.json" % n))["builds"]:
                self.assertEqual([r["status"] for r in b["runs"]], ["ok"] * 4)
                folder = os.path.dirname(b["runs"][0]["output"])
                programs[(n, b["name"])] = folder
        self.assertEqual(len(set(programs.values())), 4)
        # Each build's programs ran exactly its invocation's four runs.
        ran = {}
        for entry in self.logged():
            ran[entry["build"]] = ran.get(entry["build"], 0) + 1
        self.assertEqual(sorted(ran.values()), [4, 4, 4, 4])
        self.assertEqual(len(self.saved_results()), 2)


class Identity(Tool):
    def test_distinct_builds_stay_apart_and_a_repeated_one_runs_once(self):
        # One compiler reached through a symlink in another folder, and a
        # description of the same compiler and options: one build, run
        # once, the other names noted.
        other = self.path("bin")
        os.makedirs(other)
        os.symlink(os.path.join(FIXTURES, "zandrel-fakecc"), os.path.join(other, "zandrel-fakecc"))
        with open(self.path("alpha.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -std=c++98 -O1\n")
        symlinked = os.path.join(other, "zandrel-fakecc") + " -O1"
        done = self.compare("--runs", "1", "--profiles", GOOD, "--json", self.path("r.json"),
                            "zandrel-fakecc -O1", symlinked, "alpha", self.path("alpha.profile"),
                            "zandrel-fakecc -O1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([b["name"] for b in saved(self.path("r.json"))["builds"]], ["zandrel-fakecc -O1", "alpha"])
        notes = done.stdout.replace("\n    ", " ")
        for also in (symlinked, self.path("alpha.profile")):
            self.assertIn("%s: the same build as zandrel-fakecc -O1" % also, notes)
        self.assertEqual(sorted(self.labels()), ["alpha", "zandrel-fakecc -O1"])

    def test_same_names_of_different_builds(self):
        other = self.path("bin")
        os.makedirs(other)
        with open(os.path.join(other, "zandrel-fakecc"), "w") as f:
            f.write('#!/bin/sh\nexec %s "$@"\n' % os.path.join(FIXTURES, "zandrel-fakecc"))
        os.chmod(os.path.join(other, "zandrel-fakecc"), 0o755)
        with open(self.path("alpha.profile"), "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\nflags -O1\n")
        done = self.compare("--runs", "1", "--profiles", GOOD, "--json", self.path("r.json"),
                            "zandrel-fakecc -O2", os.path.join(other, "zandrel-fakecc") + " -O2",
                            "alpha", self.path("alpha.profile"))
        self.assertEqual(done.returncode, 0, done.stderr)
        builds = saved(self.path("r.json"))["builds"]
        self.assertEqual([b["name"] for b in builds], [
            "zandrel-fakecc -O2", os.path.join(other, "zandrel-fakecc") + " -O2",
            os.path.join(GOOD, "alpha.profile"), self.path("alpha.profile")])
        self.assertEqual(len({b["label"] for b in builds}), 4)
        self.assertEqual(len({os.path.dirname(b["runs"][0]["output"]) for b in builds}), 4)
        self.assertEqual(len(set(e["build"] for e in self.logged())), 4)

    def test_labels_in_bytes(self):
        # The program cuts and pads its compiler-id in bytes: a label with
        # characters of several bytes is still a correct build.
        for text in ("zandrel-fakecc -DÄ=é -O1", "zandrel-fakecc -DX=ééééééééééééé"):
            with self.subTest(text):
                done = self.compare("--runs", "1", text, "--json", self.path("r.json"))
                self.assertEqual(done.returncode, 0, done.stderr)
                build, = saved(self.path("r.json"))["builds"]
                self.assertEqual(build["status"], "ok")
                self.assertLessEqual(len(build["label"].encode()), 22)


class CarelessInput(Tool):
    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def test_descriptions_with_other_line_ends(self):
        crlf = self.write("crlf.profile", b"toolchain gnu\r\ncompiler zandrel-fakecc\r\nflags -O1\r\n")
        bom = self.write("bom.profile", b"\xef\xbb\xbftoolchain gnu\ncompiler zandrel-fakecc\nflags -O3\n")
        done = self.compare("--runs", "1", crlf, bom, "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([b["status"] for b in saved(self.path("r.json"))["builds"]], ["ok", "ok"])

    def test_refused_before_anything_is_built(self):
        bad_key = self.write("badkey.profile", b"toolchain gnu\ncompiler zandrel-fakecc\nflagz -O2\n")
        bad_package = self.write("badpkg.profile", b"compiler zandrel-fakecc\npackages g++;rm\n")
        blank = self.write("with blank.profile", b"toolchain gnu\ncompiler zandrel-fakecc\n")
        not_a_folder = self.write("file", b"")
        os.symlink(self.path("x"), self.path("link.svg"))
        alpha = os.path.join(GOOD, "alpha.profile")
        escaping = self.write("escaping.profile", b"compiler zandrel-fakecc\noutput ../escaped\n")
        os.makedirs(self.path("other/results"))
        mine = self.write("other/results/mine.json", b"{}")
        stamped = self.write("other/results/20200101-000000.json", b'{"format": "zandrel-compare 2"}')
        cases = [
            (["--gap", "inf", alpha], "--gap: not a finite number: 'inf'"),
            (["--timeout", "nan", alpha], "--timeout: not a finite number: 'nan'"),
            (["--runs", "1000000000000", alpha], "--runs: must be at most 100000"),
            (["--build-timeout", "0", alpha], "--build-timeout: must be above 0"),
            (["--out", os.path.join(not_a_folder, "x"), alpha], "--out %s/x: cannot be made" % not_a_folder),
            (["--profiles", self.path("nosuch"), "alpha"], "--profiles %s: no such folder" % self.path("nosuch")),
            (["--json", self.path("x"), "--csv", self.path("x"), alpha],
             "--csv %s names the same file as --json %s" % (self.path("x"), self.path("x"))),
            (["--json", self.path("x"), "--chart", self.path("link.svg"), alpha], "--chart %s names the same "
             "file as --json" % self.path("link.svg")),
            (["--html", alpha, alpha], "--html %s: a build description, never overwritten" % alpha),
            # What the invocation reads is never an output, however named:
            # a profile of the default set, a result saved in --out.
            (["--json", os.path.join(GOOD, "beta.profile"), alpha], "a build description, never overwritten"),
            (["--out", self.path("other"), "--csv", mine, alpha],
             "--csv %s names the same file as the saved result %s" % (mine, mine)),
            (["--out", self.path("other"), "--json", stamped, alpha], "a saved result, never overwritten"),
            ([escaping], "output must be a plain file name, not '../escaped'"),
            ([bad_key], "badkey.profile:3: unknown setting 'flagz'"),
            ([bad_package], "badpkg.profile:2: 'g++;rm' is not a Debian package name"),
            ([self.path("nosuch.profile")], "no build description"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = self.compare(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
        self.assertEqual(glob.glob(self.path("out/*/builds")), [])
        # A description whose path has a blank is a description, not a command.
        done = self.compare("--runs", "1", blank, "--json", self.path("r.json"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(saved(self.path("r.json"))["builds"][0]["name"], "with blank")

    def test_texts_from_outside_reach_the_terminal_escaped(self):
        # A compiler whose version line holds escape sequences, in a
        # description whose file name holds a newline and a line of the log.
        os.makedirs(self.path("bin"))
        evil = self.write("bin/evilcc", b"#!/bin/sh\nif [ \"$1\" = --version ]; then "
                          b"printf 'evilcc \\033]0;owned\\007\\033[2J 1.0\\n'; exit 0; fi\n"
                          b"exec zandrel-fakecc \"$@\"\n")
        os.chmod(evil, 0o755)
        forged = self.write("x\ncompiler: FORGED.profile", b"toolchain gnu\ncompiler evilcc\n")
        done = self.compare("--runs", "1", forged, "--json", self.path("r.json"), first_on_path=[self.path("bin")])
        self.assertEqual(done.returncode, 0, done.stderr)
        result = saved(self.path("r.json"))
        build = result["builds"][0]
        self.assertEqual(build["compiler_version"], "evilcc \x1b]0;owned\x07\x1b[2J 1.0")
        self.assertEqual(build["name"], "x\\x0acompiler: FORGED")
        # The same escapes in what a saved result says of its machine.
        result.update(host="host\x1b[2J", cpu="cpu\x1b]0;x\x07", notes=["note\x1b[31m"])
        crafted = self.write("crafted.json", json.dumps(result).encode())
        report = subprocess.run([os.path.join(support.TOOLS, "report"), self.path("r.json"), crafted],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
        # (The table's notes and the report name the compiler and the
        # machine, escaped; --diff names neither.)
        for done, names in ((done, True), (report, True), (self.compare("--diff", self.path("r.json"), crafted), False)):
            with self.subTest(args=done.args):
                self.assertEqual(done.returncode, 0, done.stderr)
                for control in ("\x1b", "\x07"):
                    self.assertNotIn(control, done.stdout + done.stderr)
                self.assertIn("x\\x0acompiler: FORGED", done.stdout)
                self.assertEqual("\\x1b" in done.stdout, names)

    def test_diff_of_other_shapes(self):
        good = self.path("good.json")
        done = self.compare("--runs", "1", os.path.join(GOOD, "alpha.profile"), "--json", good)
        self.assertEqual(done.returncode, 0, done.stderr)
        data = saved(good)
        shapes = {
            "empty.json": b"",
            "list.json": b"[]",
            "newformat.json": json.dumps(dict(data, format="zandrel-compare 3")).encode(),
            "nobuilds.json": json.dumps(dict(data, builds={"a": 1})).encode(),
            # The kernels a build's figures are of; a build's own summary
            # of them is never read (its figures are taken from its runs).
            "nokernels.json": json.dumps(dict(data, kernels=None)).encode(),
            "otherkernels.json": json.dumps(dict(data, kernels=data["kernels"][:4] + ["benchxyz"])).encode(),
            "noindex.json": json.dumps(dict(data, builds=[dict(data["builds"][0], runs=[
                {k: v for k, v in data["builds"][0]["runs"][0].items() if k != "index"}])])).encode(),
            "negative.json": json.dumps(dict(data, builds=[dict(data["builds"][0], runs=[
                dict(data["builds"][0]["runs"][0], figures=dict.fromkeys(data["kernels"], -1.0))])])).encode(),
        }
        for name, content in shapes.items():
            with self.subTest(name):
                done = self.compare("--diff", good, self.write(name, content))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(name, done.stderr)
                self.assertNotIn("Traceback", done.stderr)

    def test_apt_hint_quotes_what_it_repeats(self):
        done = subprocess.run([os.path.join(support.TOOLS, "build"), "--out", self.path("b"),
                               os.path.join(GOOD, "nopackage.profile")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 77)
        self.assertIn("apt-get install -y --no-install-recommends zandrel-no-such-package", done.stderr)
        bad = self.write("bad.profile", b"compiler zandrel-fakecc\npackages $(touch x)\n")
        done = subprocess.run([os.path.join(support.TOOLS, "build"), "--out", self.path("b"), bad],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("is not a Debian package name", done.stderr)


if __name__ == "__main__":
    support.main()
