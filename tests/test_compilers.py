"""Finding the C++ compilers (tools/pipeline/choosing/compilers.py) against folders of fake
compilers on PATH: small shell scripts that print a version line, fail or
hang; the default set made of them; and tools/install-compilers with the
package tools (dpkg-query, apt-get, id) faked on PATH."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import support
from choosing import compilers  # noqa: E402 (support puts tools/ on the path)

INSTALL = os.path.join(support.TOOLS, "install-compilers")


def script(folder, name, body, mode=0o755):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, mode)
    return path


def version_script(line):
    return '[ "$1" = --version ] && echo "%s" && exit 0\nexit 1' % line


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = support.scratch_folder("discovery")
        first, second = (os.path.join(cls.dir, d) for d in ("first", "second"))
        os.makedirs(first)
        os.makedirs(second)
        cls.pid_file = os.path.join(cls.dir, "hung.pid")
        script(first, "g++-12", version_script("g++-12 (Fake 12.2.0-14) 12.2.0"))
        os.symlink("g++-12", os.path.join(first, "g++"))
        script(first, "clang++-16", version_script("Fake clang version 16.0.6 (15~fake1)"))
        # an unversioned driver that is a program of its own
        script(first, "clang++", version_script("clang version 15.0.7"))
        script(first, "g++-9", 'echo "g++-9: fatal error: no such installation" >&2\nexit 1')
        script(first, "clang++-13", 'echo $$ > %s\nexec /bin/sleep 60' % cls.pid_file)
        # garbage with escape sequences (a title, a cleared screen), and a
        # line with no version in it: no compiler's version
        script(first, "g++-10", "printf '\\033]0;pwned\\007\\033[2J1.2.3 garbage\\n'")
        script(first, "clang++-12", version_script("hello"))
        # not compilers: not executable, a dangling link, other names
        script(first, "g++-8", version_script("g++-8 8.0"), mode=0o644)
        os.symlink("nowhere", os.path.join(first, "g++-7"))
        script(first, "g++-12.bak", version_script("old"))
        script(first, "x86_64-linux-gnu-g++-12", version_script("other"))
        # later on PATH: a g++-12 the first one hides, and a g++-11
        script(second, "g++-12", version_script("g++-12 (Other 12.3.0) 12.3.0"))
        script(second, "g++-11", version_script("g++-11 (Fake 11.3.0-12) 11.3.0"))
        cls.first, cls.second = first, second
        cls.nowatcom = os.path.join(cls.dir, "no-watcom")
        cls.env = {"PATH": os.pathsep.join([first, os.path.join(cls.dir, "missing"), second]),
                   "WATCOM": cls.nowatcom}
        cls.found = compilers.discover(env=cls.env, timeout=1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def by_name(self):
        return {c.name: c for c in self.found}

    def test_each_program_once_with_its_version_or_problem(self):
        expected = [
            # (name, other names, family, version, file, problem)
            ("g++-11", [], "gcc", "11.3.0", "second/g++-11", None),
            ("g++-12", ["g++"], "gcc", "12.2.0", "first/g++-12", None),
            ("g++-10", [], "gcc", None, "first/g++-10",
             "--version printed no compiler's version line: \\x1b]0;pwned\\x07\\x1b[2J1.2.3 garbage"),
            ("g++-9", [], "gcc", None, "first/g++-9",
             "--version failed (exit status 1): g++-9: fatal error: no such installation"),
            ("clang++", [], "clang", "15.0.7", "first/clang++", None),
            ("clang++-16", [], "clang", "16.0.6", "first/clang++-16", None),
            ("clang++-12", [], "clang", None, "first/clang++-12", "--version printed no compiler's version "
             "line: hello"),
            ("clang++-13", [], "clang", None, "first/clang++-13", "no answer to --version within 1 s"),
        ]
        self.assertEqual([(c.name, c.names[1:], c.family, c.version, os.path.relpath(c.real, self.dir),
                           c.problem) for c in self.found], expected)
        self.assertEqual(self.by_name()["g++-12"].version_line, "g++-12 (Fake 12.2.0-14) 12.2.0")
        # the hung compiler was ended, not left behind
        with open(self.pid_file) as f:
            pid = int(f.read())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_default_set_and_narrowing(self):
        taken, left = compilers.default_set(self.found)
        self.assertEqual([c.name for c in taken], ["g++-11", "g++-12", "clang++", "clang++-16"])
        self.assertEqual([c.name for c, _ in left], ["g++-10", "g++-9", "clang++-12", "clang++-13"])
        builds = compilers.host_builds(self.found)
        self.assertEqual(builds[:4], ["g++-11 -O0", "g++-11 -O2", "g++-11 -O3", "g++-12 -O0"])
        self.assertEqual(len(builds), 12)
        # named: by any of its names, in the order given, at the levels given
        self.assertEqual(compilers.host_builds(self.found, ("-O1", "-Os"), ["clang++-16", "g++"]),
                         ["clang++-16 -O1", "clang++-16 -Os", "g++ -O1", "g++ -Os"])
        path = os.path.join(self.second, "g++-11")
        self.assertEqual(compilers.host_builds(self.found, ("-O2",), [path]), [path + " -O2"])
        for name, message in (("g++-13", "no compiler g++-13 here (found: g++-11, g++-12, clang++, "
                                         "clang++-16; tools/install-compilers installs"),
                              ("g++-9", "g++-9 cannot be used here: --version failed"),
                              ("clang++-13", "clang++-13 cannot be used here: no answer")):
            with self.assertRaises(compilers.CompilerError) as caught:
                compilers.host_builds(self.found, names=[name])
            self.assertIn(message, str(caught.exception))

    def test_version_series(self):
        # every version the default set takes, in version order, each program
        # once (g++ is g++-12), none that failed; by the options given
        for text, name, builds in (("g++ -O2", "g++ -O2", ["g++-11 -O2", "g++-12 -O2"]),
                                   ("clang++  -O3 -march=native", "clang++ -O3 -march=native",
                                    ["clang++ -O3 -march=native", "clang++-16 -O3 -march=native"])):
            got, members = compilers.version_series(self.found, text)
            self.assertEqual((got, [b for _, b in members]), (name, builds), text)
        for found, text, message in ((self.found, "clang++-16 -O2", "name a family's driver without a version"),
                                     (self.found, "", "name a family's driver"),
                                     ([c for c in self.found if c.family == "clang"], "g++ -O2",
                                      "no version of g++ installed here (tools/install-compilers")):
            with self.assertRaises(compilers.CompilerError, msg=text) as caught:
                compilers.version_series(found, text)
            self.assertIn(message, str(caught.exception))

    def test_versions_left_out_are_named(self):
        # (the series, the versions it leaves out, with why)
        cases = [
            ("clang++ -O2", [("clang++-12", "--version printed no compiler's version line: hello"),
                             ("clang++-13", "no answer to --version within 1 s")]),
            ("g++ -O2", [("g++-10", "--version printed no compiler's version line"),
                         ("g++-9", "--version failed (exit status 1)")]),
        ]
        for text, left in cases:
            with self.subTest(text=text):
                got = compilers.series_left_out(self.found, text)
                self.assertEqual([c.name for c, _ in got], [name for name, _ in left])
                for (_, why), (_, expected) in zip(got, left):
                    self.assertIn(expected, why)
        only_failing = [c for c in self.found if c.name in ("clang++-12", "clang++-13")]
        with self.assertRaisesRegex(compilers.CompilerError, "clang\\+\\+-13 left out: no answer"):
            compilers.version_series(only_failing, "clang++ -O2")

    def test_levels(self):
        for text, levels in (("0,2,3", ("-O0", "-O2", "-O3")), ("-O1 -Os", ("-O1", "-Os")),
                             ("O2,fast,2", ("-O2", "-Ofast")), (" g, z ", ("-Og", "-Oz"))):
            self.assertEqual(compilers.parse_levels(text), levels, text)
        for text in ("", ",", "4", "-O", "-O2,-march=native", "-Oq"):
            with self.assertRaises(ValueError, msg=text):
                compilers.parse_levels(text)

    def test_listing(self):
        text = compilers.listing(self.found, ("-O2",))
        lines = text.splitlines()
        at = lines.index("g++-12 (also g++): %s" % os.path.join(self.first, "g++-12"))
        self.assertEqual(lines[at + 1:at + 3], ["    g++-12 (Fake 12.2.0-14) 12.2.0", "    taken: g++-12 -O2"])
        at = lines.index("g++-9: %s" % os.path.join(self.first, "g++-9"))
        self.assertEqual(lines[at + 1], "    left out: --version failed (exit status 1): "
                                        "g++-9: fatal error: no such installation")
        # the served versions whose command is not on PATH (a broken one is)
        self.assertEqual(lines[-1], "Served by Debian but not installed: clang++-14 (package clang-14), "
                         "clang++-15 (package clang-15), clang++-19 (package clang-19), clang++-22 (package clang-22); "
                         "tools/install-compilers installs them.")

    def test_open_watcom(self):
        root = os.path.join(self.dir, "watcom")
        os.makedirs(os.path.join(root, "h"), exist_ok=True)
        os.makedirs(os.path.join(root, "lib286", "dos"), exist_ok=True)
        os.makedirs(os.path.join(root, "binl64"), exist_ok=True)
        open(os.path.join(root, "h", "stdio.h"), "w").close()
        # wpp prints its banner when given no file, and fails
        script(os.path.join(root, "binl64"), "wpp",
               'echo "Open Watcom C++ x86 16-bit Optimizing Compiler"\n'
               'echo "Version 2.0 beta Dec 1 2026 00:00:00 (64-bit)"\necho "usage: wpp ..."\nexit 1')
        binl64 = os.path.join(root, "binl64")
        cases = [
            # (PATH, WATCOM, found)
            (self.second, root, True),
            (self.second + os.pathsep + binl64, None, True),
            # a set WATCOM is the only place looked at
            (self.second + os.pathsep + binl64, self.nowatcom, False),
        ]
        for path, watcom, found in cases:
            env = {"PATH": path}
            if watcom:
                env["WATCOM"] = watcom
            wpp = [c for c in compilers.discover(env=env, timeout=5) if c.family == "watcom"]
            self.assertEqual(len(wpp), int(found), (path, watcom))
            if found:
                self.assertEqual((wpp[0].name, wpp[0].version, wpp[0].version_line),
                                 ("wpp", "2.0", "Open Watcom C++ x86 16-bit Optimizing Compiler "
                                  "Version 2.0 beta Dec 1 2026 00:00:00 (64-bit)"))
                self.assertEqual(compilers.default_set(wpp)[1], [(wpp[0], compilers.WATCOM_REASON)])
                with self.assertRaises(compilers.CompilerError):
                    compilers.host_builds(wpp, names=["wpp"])


class CrossCompilers(support.Scratch):
    """Debian's cross compilers on PATH: found by their prefixed names,
    listed with their targets, left to the profiles of those targets."""
    GROUP = "cross"

    def fake(self, name, version, target):
        return script(self.dir, name, '[ "$1" = --version ] && echo "%s" && exit 0\n'
                      '[ "$1" = -dumpmachine ] && echo %s && exit 0\nexit 1' % (version, target))

    def test_listed_with_their_targets(self):
        self.fake("g++-12", "g++-12 (Fake 12.2.0-14) 12.2.0", "x86_64-linux-gnu")
        self.fake("aarch64-linux-gnu-g++-12", "aarch64-linux-gnu-g++-12 (Fake 12.2.0-14) 12.2.0",
                  "aarch64-linux-gnu")
        os.symlink("aarch64-linux-gnu-g++-12", os.path.join(self.dir, "aarch64-linux-gnu-g++"))
        # a prefix of no Debian cross toolchain is no compiler of this list
        self.fake("mips-linux-gnu-g++", "mips", "mips-linux-gnu")
        found = compilers.discover(env={"PATH": self.dir, "WATCOM": self.dir}, timeout=5)
        self.assertEqual([(c.names, c.target) for c in found],
                         [(["g++-12"], "x86_64-linux-gnu"),
                          (["aarch64-linux-gnu-g++-12", "aarch64-linux-gnu-g++"], "aarch64-linux-gnu")])
        taken, left = compilers.default_set(found)
        self.assertEqual([c.name for c in taken], ["g++-12"])
        self.assertEqual([c.name for c, _ in left], ["aarch64-linux-gnu-g++-12"])
        lines = compilers.listing(found, ("-O2",)).splitlines()
        at = lines.index("g++-12: %s" % os.path.join(self.dir, "g++-12"))
        self.assertEqual(lines[at + 2:at + 4], ["    target: x86_64-linux-gnu", "    taken: g++-12 -O2"])
        at = lines.index("aarch64-linux-gnu-g++-12 (also aarch64-linux-gnu-g++): %s"
                         % os.path.join(self.dir, "aarch64-linux-gnu-g++-12"))
        self.assertEqual(lines[at + 2:at + 4], [
            "    target: aarch64-linux-gnu (its programs run under qemu-aarch64)",
            "    left out: a cross compiler: the profiles of its target build with it"])
        note, = [l for l in lines if l.startswith("Cross compilers served by Debian")]
        self.assertEqual(note, "Cross compilers served by Debian but not installed: i686-linux-gnu-g++ "
                         "(package g++-i686-linux-gnu), arm-linux-gnueabihf-g++ (package "
                         "g++-arm-linux-gnueabihf), riscv64-linux-gnu-g++ (package g++-riscv64-linux-gnu); "
                         "tools/install-compilers installs them.")


class Installer(support.Scratch):
    """tools/install-compilers with dpkg-query, apt-get and id faked: the
    fake dpkg-query says which packages are installed, the fake apt-get logs
    its arguments, the fake id says who the user is."""

    GROUP = "install"

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "apt.log")
        script(self.dir, "dpkg-query", 'for p; do :; done\n'
               'case " $FAKE_INSTALLED " in *" $p "*) printf installed ;; *) printf not-installed ;; esac')
        script(self.dir, "apt-get", 'echo "$@" >> %s' % self.log)
        script(self.dir, "id", '[ "$1" = -u ] && echo "$FAKE_UID" && exit 0\nexec /usr/bin/id "$@"')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def install(self, uid, installed, *args):
        env = dict(os.environ, PATH=self.dir + os.pathsep + os.environ["PATH"], FAKE_UID=str(uid),
                   FAKE_INSTALLED=" ".join(["python3"] + installed))
        return subprocess.run([INSTALL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, timeout=60)

    def apt_lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_manual_line_names_the_served_packages(self):
        with open(os.path.join(support.ROOT, "docs", "comparing.md")) as f:
            # The command's line, with the packages in its comment (not a
            # note of an output that names the tool).
            line, = [l for l in f if re.match(r"\s*tools/install-compilers\s+#", l)]
        self.assertEqual(re.split(r"\s+#\s*", line.strip(), 1)[1].split(), compilers.served_packages())
        for package, command in compilers.SERVED:
            self.assertRegex(package, r"\A(g\+\+-\d+|clang-\d+)\Z")
            self.assertEqual(command, package.replace("clang", "clang++"))

    def test_installs_the_missing_ones(self):
        served = compilers.served_packages()
        here = ["g++-12", "clang-14"]
        missing = [p for p in served if p not in here]
        done = self.install(0, here)
        self.assertEqual(done.returncode, 0, done.stderr)
        # apt-get's plan first (it would remove nothing), then the install,
        # which may never remove a package.
        self.assertEqual(self.apt_lines(), ["-s install --no-install-recommends " + " ".join(missing),
                                            "install -y -q --no-install-recommends --no-remove " + " ".join(missing)])
        # as another user: the exact line, and nothing run
        os.unlink(self.log)
        done = self.install(1000, here)
        self.assertEqual(done.returncode, 1)
        self.assertIn("install them with: sudo apt-get install -y --no-install-recommends --no-remove "
                      + " ".join(missing) + "\n", done.stderr)
        self.assertEqual(self.apt_lines(), [])
        # named packages only; all there; one that is not served
        self.assertEqual(self.install(0, here, "clang-16", "clang-14").returncode, 0)
        self.assertEqual(self.apt_lines(), ["-s install --no-install-recommends clang-16",
                                            "install -y -q --no-install-recommends --no-remove clang-16"])
        os.unlink(self.log)
        self.assertEqual(self.install(0, served).returncode, 0)
        self.assertEqual(self.apt_lines(), [])
        done = self.install(0, here, "clang-12")
        self.assertEqual(done.returncode, 2)
        self.assertIn("clang-12 is not one of the served versions", done.stderr)
        self.assertEqual(self.apt_lines(), [])


class Interrupted(support.Scratch):
    GROUP = "hang"

    def test_ctrl_c_while_a_compiler_hangs(self):
        folder = self.dir
        pid_file = os.path.join(folder, "hung.pid")
        script(folder, "g++-77", 'echo $$ > %s.new && mv %s.new %s\nexec /bin/sleep 600' % ((pid_file,) * 3))
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])
        tool = subprocess.Popen([os.path.join(support.TOOLS, "compare"), "--compilers"], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: tool.poll() is None and os.killpg(tool.pid, 9))
        for _ in range(600):
            if os.path.exists(pid_file) or tool.poll() is not None:
                break
            time.sleep(0.1)
        with open(pid_file) as f:
            hung = int(f.read())
        tool.send_signal(signal.SIGINT)
        # Ended at once: not after the 10 s a compiler has to answer.
        out, err = tool.communicate(timeout=compilers.VERSION_TIMEOUT * 0.8)
        self.assertEqual(tool.returncode, 128 + signal.SIGINT, err)
        self.assertEqual(err.splitlines()[-1], "tools/compare: stopped by SIGINT")
        with self.assertRaises(ProcessLookupError):
            os.kill(hung, 0)


support.main()
