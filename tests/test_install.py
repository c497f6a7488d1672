"""The install step of tools/compare, tools/report and tools/install-compilers
(tools/lib.sh's need_packages and run_tool), against stand-ins for
dpkg-query, apt-get and id (fixtures/install) that install nothing: the
arguments are checked before anything is installed, an invocation installs
only what it uses, apt-get never removes a package, and as another user
the exact apt-get line is printed instead."""

import os
import subprocess

import support
from test_compare import FIXTURES, GOOD

FAKES = os.path.join(support.ROOT, "tests", "fixtures", "install")
RESULT = os.path.join(support.ROOT, "tests", "fixtures", "report", "two-builds.json")
STATISTICS = ["python3-numpy", "python3-scipy"]


class InstallStep(support.Scratch):
    GROUP = "install"

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "apt.log")

    def tool(self, name, args, installed="python3", removes="", uid="0", **more):
        env = dict(os.environ, PATH=os.pathsep.join([FAKES, FIXTURES, os.environ["PATH"]]),
                   ZANDREL_FAKE_INSTALLED=installed, ZANDREL_FAKE_REMOVES=removes, ZANDREL_FAKE_UID=uid,
                   ZANDREL_FAKE_APT_LOG=self.log, ZANDREL_DOSRUN=os.path.join(FIXTURES, "fake-dosrun"),
                   ZANDREL_FAKE_LOG=os.path.join(self.dir, "fake.log"), **more)
        return subprocess.run([os.path.join(support.TOOLS, name)] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=300)

    def apt_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split() for line in f.read().splitlines()]

    def installed(self):
        """The packages of each apt-get install that was not a simulation."""
        calls = [words for words in self.apt_calls() if "install" in words and "-s" not in words]
        for words in calls:
            self.assertIn("--no-remove", words)
        return [sorted(w for w in words if not w.startswith("-") and w != "install") for words in calls]

    def test_arguments_first_and_only_what_is_used(self):
        out = os.path.join(self.dir, "out")
        page = os.path.join(self.dir, "page.html")
        cases = [
            # (tool, arguments, status, the packages of each apt-get install, in order)
            ("compare", ["--help"], 0, []),
            ("compare", ["--runs", "-3"], 2, []),
            ("compare", ["--no-layouts", "--layouts", "4", "native"], 2, []),
            ("compare", ["--out", out, "--json", RESULT, "--diff", RESULT, RESULT], 2, []),
            ("compare", ["--out", out, "no-such-profile"], 2, []),
            ("report", ["--last", "0"], 2, []),
            ("report", ["--help"], 0, []),
            ("report", ["--html", RESULT, RESULT], 2, []),
            ("install-compilers", ["--bogus"], 2, []),
            ("install-compilers", ["g++-1"], 2, []),
            ("compare", ["--diff", RESULT, RESULT], 0, [STATISTICS]),
            ("compare", ["--compilers"], 0, [STATISTICS]),
            ("report", [RESULT], 0, [STATISTICS]),
            # A PostgreSQL store named: its client library too.
            ("report", ["--store", "postgresql://nobody@/none?host=" + os.path.join(self.dir, "no-server"),
                        "--list"], 1, [sorted(STATISTICS + ["python3-psycopg"])]),
            ("report", ["--html", page, RESULT], 0,
             [sorted(STATISTICS + ["python3-matplotlib", "binutils", "nasm"])]),
            # A toolchain that apt-get knows of is installed after the
            # tool's own packages; one it does not know is left to the
            # build to report.
            ("compare", ["--out", out, "--gap", "0", "--dos", "dosbox", "--runs", "1", "--profiles", GOOD, "nopackage", "dos-fpemu"],
             1, [sorted(STATISTICS + ["binutils", "python3-pyelftools", "python3-rich", "dosbox", "nasm"])]),
            ("compare", ["--out", out, "--gap", "0", "--dos", "dosbox", "--runs", "1", self.toolchain()], 1,
             [sorted(STATISTICS + ["binutils", "python3-pyelftools", "python3-rich"]), ["zandrel-fake-toolchain"]]),
            # A profile for another machine: its cross compiler and the emulator its programs run under.
            ("compare", ["--out", out, "--gap", "0", "--dos", "dosbox", "--runs", "1", "linux-aarch64-opt"], 1,
             [sorted(STATISTICS + ["binutils", "python3-pyelftools", "python3-rich"]), ["g++-aarch64-linux-gnu", "qemu-user"]]),
            ("install-compilers", ["g++-12"], 0, [["g++-12"]]),
        ]
        for tool, args, status, installs in cases:
            with self.subTest(tool=tool, args=args):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                done = self.tool(tool, args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(self.installed(), installs, done.stderr)
                if not installs:
                    self.assertEqual(self.apt_calls(), [])
                self.assertNotIn("Traceback", done.stderr)
                if "--help" in args:
                    self.assertIn("usage: tools/%s" % tool, done.stdout)

    def toolchain(self):
        """A build description whose toolchain is the package
        zandrel-fake-toolchain."""
        path = os.path.join(self.dir, "fake.profile")
        with open(path, "w") as f:
            f.write("toolchain gnu\ncompiler zandrel-fakecc\npackages zandrel-fake-toolchain\n")
        return path

    def test_a_toolchain_that_would_remove_a_package(self):
        tool_packages = " ".join(["python3"] + STATISTICS + ["binutils", "python3-pyelftools", "python3-rich"])
        done = self.tool("compare", ["--out", os.path.join(self.dir, "out"), "--gap", "0", "--dos", "dosbox", "--runs", "1",
                                     self.toolchain()], installed=tool_packages, removes="g++-multilib")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(self.installed(), [])
        self.assertIn("zandrel: not installing zandrel-fake-toolchain: apt-get would remove g++-multilib",
                      done.stderr)
        self.assertIn("zandrel: going on without them", done.stderr)
        # The tool ran all the same, and says why the build is not there.
        self.assertIn("fake: cannot be built here: missing Debian packages: zandrel-fake-toolchain",
                      done.stdout.replace("\n    ", " "))

    def test_arguments_read_before_numpy_is_there(self):
        # A fresh machine: numpy and scipy cannot be imported yet.
        missing = os.path.join(self.dir, "modules")
        for name in ("numpy", "scipy"):
            os.makedirs(os.path.join(missing, name))
            with open(os.path.join(missing, name, "__init__.py"), "w") as f:
                f.write("raise ImportError('%s is not installed')\n" % name)
        cases = [("compare", ["--help"], 0, "usage: tools/compare"),
                 ("compare", ["--runs", "-3"], 2, "tools/compare: argument --runs: must be above 0"),
                 ("report", ["--html", RESULT, RESULT], 2, "a saved result, never overwritten")]
        for tool, args, status, message in cases:
            with self.subTest(tool=tool, args=args):
                done = self.tool(tool, args, PYTHONPATH=missing)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stdout + done.stderr)
                self.assertEqual(self.apt_calls(), [])

    def test_python_itself_first(self):
        done = self.tool("report", [RESULT], installed="")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.installed(), [["python3"], STATISTICS])

    def test_never_removes_a_package(self):
        done = self.tool("compare", ["--diff", RESULT, RESULT], removes="g++-aarch64-linux-gnu g++-riscv64-linux-gnu")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, "")
        # Only apt-get's plan was asked for.
        self.assertEqual(self.installed(), [])
        self.assertEqual([words[:2] for words in self.apt_calls()], [["-s", "install"]])
        self.assertIn("zandrel: not installing python3-numpy python3-scipy: apt-get would remove "
                      "g++-aarch64-linux-gnu g++-riscv64-linux-gnu to make room for them", done.stderr)
        self.assertIn("zandrel:   Remv g++-aarch64-linux-gnu [1.0-1]", done.stderr)
        self.assertIn("the line that would do it: apt-get install --no-install-recommends python3-numpy "
                      "python3-scipy", done.stderr)

    def test_another_user_is_told_the_line(self):
        done = self.tool("compare", ["--diff", RESULT, RESULT], uid="1000")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(self.apt_calls(), [])
        self.assertIn("zandrel: install them with: sudo apt-get install -y --no-install-recommends --no-remove "
                      "python3-numpy python3-scipy", done.stderr)


if __name__ == "__main__":
    support.main()
