"""tools/build's answers to descriptions and command lines it cannot use:
each is one clear line on standard error and a status that says what kind
of failure it was (2 bad usage or description, 77 toolchain missing, 1 a
command failed), with no program left behind."""

import os
import stat
import subprocess

import support
from common import folders  # noqa: E402 (support puts tools/pipeline on the path)

BUILD = os.path.join(support.TOOLS, "build")


class Refusals(support.Scratch):
    GROUP = "build"

    def description(self, name, text):
        path = os.path.join(self.dir, name + ".profile")
        with open(path, "w") as f:
            f.write(text)
        return path

    def build(self, *args):
        return subprocess.run([BUILD] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_refusals(self):
        gnu = "toolchain gnu\ncompiler g++\nflags -std=c++98\n"
        cases = [
            # (arguments, status, what the message says)
            (["no-such-profile"], 2, "no such profile 'no-such-profile' (no "),
            (["natve"], 2, "no such profile 'natve': the closest is native"),
            ([self.description("badkey", gnu + "optimise -O2\n")], 2, "unknown setting 'optimise'"),
            ([self.description("badout", gnu + "output ../zandrel\n")], 2, "output must be a plain file name"),
            ([self.description("nocc", "toolchain gnu\nflags -O2\n")], 2, "no compiler given"),
            ([self.description("badtc", "toolchain cc65\ncompiler g++\n")], 2, "unknown toolchain 'cc65'"),
            (["--out", self.dir, "native", "native"], 2, "--out takes one profile"),
            (["--bogus", "native"], 2, "no such option --bogus"),
            (["--layout", "2", "native"], 2, "no such option --layout: the closest is --layouts"),
            ([self.description("nopkg", gnu + "packages zandrel-no-such-package\n")], 77,
             "missing Debian packages: zandrel-no-such-package"),
            ([self.description("nobin", "toolchain gnu\ncompiler zandrel-no-such-compiler\n")], 77,
             "compiler not found: zandrel-no-such-compiler"),
            ([self.description("badflag", gnu + "flags -fzandrel-no-such-option\n")], 1, "command failed"),
        ]
        for n, (args, status, message) in enumerate(cases):
            out = os.path.join(self.dir, "out%d" % n)
            done = self.build(*(args if args[0].startswith("--") else ["--out", out] + args))
            self.assertEqual(done.returncode, status, (args, done.stderr))
            self.assertIn(message, done.stderr, args)
            self.assertFalse(os.path.exists(os.path.join(out, "zandrel")), args)

    def test_failure_outranks_missing_toolchain(self):
        missing = self.description("nobin", "toolchain gnu\ncompiler zandrel-no-such-compiler\n")
        broken = self.description("badflag", "toolchain gnu\ncompiler g++\nflags -fzandrel-no-such-option\n")
        self.assertEqual(self.build("--out", self.dir, missing).returncode, 77)
        self.assertEqual(self.build(missing, broken).returncode, 1)
        self.assertEqual(self.build(broken, missing).returncode, 1)


def snapshot(folder):
    """{relative path: bytes} of every file below folder, links unfollowed."""
    found = {}
    for here, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(here, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


class OwnFolders(support.Scratch):
    """What a build folder holds in place of a folder or file the build
    makes (planted by someone who can write into it) is replaced, never
    written or deleted through: the folder it leads to keeps its files."""
    GROUP = "build"

    def test_planted_links_never_followed(self):
        gnu = os.path.join(self.dir, "quick.profile")
        with open(gnu, "w") as f:
            f.write("toolchain gnu\ncompiler g++\nflags -O0\n")
        cases = [
            # (profile, tools/build's options, the path planted, how: symlink to the folder or a file of it, hard link)
            ("dos-fp87", [], "kernels", "symlink"),
            ("dos-fp87", [], "kernels/benchreg", "symlink"),
            (gnu, ["--layouts", "2"], "layouts", "symlink"),
            (gnu, ["--layouts", "2"], "layouts/1", "symlink"),
            (gnu, [], "build.log", "hard link"),
            (gnu, [], "layouts.json.new", "symlink"),
        ]
        skipped = set()
        for n, (profile, options, planted, how) in enumerate(cases):
            with self.subTest(planted=planted, how=how):
                out, victim = os.path.join(self.dir, "out%d" % n), os.path.join(self.dir, "victim%d" % n)
                os.makedirs(os.path.join(victim, "benchreg"))
                for name in ("build.log", "kernel.obj", "benchreg/kernel.obj", "padding.cpp", "zandrel"):
                    with open(os.path.join(victim, name), "w") as f:
                        f.write("not the build's: %s\n" % name)
                os.makedirs(os.path.dirname(os.path.join(out, planted)))
                if how == "hard link":
                    os.link(os.path.join(victim, "build.log"), os.path.join(out, planted))
                elif planted.endswith(".new"):
                    os.symlink(os.path.join(victim, "build.log"), os.path.join(out, planted))
                else:
                    os.symlink(victim, os.path.join(out, planted))
                before = snapshot(victim)
                done = subprocess.run([BUILD, "--out", out] + options + [profile], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
                if done.returncode == 77:
                    skipped.add(done.stderr.strip().splitlines()[-1])
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(snapshot(victim), before)
                st = os.lstat(os.path.join(out, planted)) if os.path.lexists(os.path.join(out, planted)) else None
                self.assertTrue(st is None or stat.S_ISDIR(st.st_mode) or
                                stat.S_ISREG(st.st_mode) and st.st_nlink == 1, planted)
        for reason in sorted(skipped):
            print("SKIPPED: the DOS cases: %s" % reason)

    def test_folder_helpers(self):
        """folders.own_folder and open_new, which the Python stages use for the
        runs' files, the durations and the links folder of a page."""
        victim = os.path.join(self.dir, "victim")
        os.makedirs(victim)
        with open(os.path.join(victim, "1.out"), "w") as f:
            f.write("kept")
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "real"))
        os.symlink(victim, os.path.join(root, "link"))
        with open(os.path.join(root, "file"), "w") as f:
            f.write("in the way")
        os.link(os.path.join(victim, "1.out"), os.path.join(root, "real", "1.out"))
        # Folders in place of a symlink, below a file, already real, missing.
        for rel in ("link", "file/below", "real", "missing/deeper"):
            with self.subTest(rel=rel):
                path = folders.own_folder(root, rel)
                self.assertTrue(os.path.isdir(path) and not os.path.islink(path))
        self.assertIsNone(folders.own_folder(os.path.join(self.dir, "root2"), "gone/below", make=False))
        with self.assertRaises(OSError):
            folders.own_folder(root, "../escape")
        with folders.open_new(os.path.join(root, "real", "1.out")) as f:
            f.write(b"new")
        self.assertEqual(snapshot(victim), {"1.out": b"kept"})
        # The durations' file, written beside a planted link of its new name.
        from running import durations
        os.symlink(os.path.join(victim, "1.out"), os.path.join(root, durations.FILE_NAME + ".new"))
        durations.write(root, {"k": 1.0})
        self.assertEqual(durations.read(root), {"k": 1.0})
        self.assertEqual(snapshot(victim), {"1.out": b"kept"})


if __name__ == "__main__":
    support.main()
