"""tools/build's answers to descriptions and command lines it cannot use:
each is one clear line on standard error and a status that says what kind
of failure it was (2 bad usage or description, 77 toolchain missing, 1 a
command failed), with no program left behind."""

import os
import subprocess

import support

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


if __name__ == "__main__":
    support.main()
