"""What may carry the difference between two builds of one compiler: the
options each side really enables, as the compiler reports them, and the
options written on the command line; for clang, its passes in the order
it runs them.

g++ reports each option's value at the options given (-Q --help=optimizers
and --help=target); an option whose value differs between the two sides
is a candidate, written as the option that sets B's value (-fpeel-loops,
-fno-peel-loops, -fvect-cost-model=dynamic).  -march= is left out where
the instruction sets it implies are among the candidates (it is their
sum), and so are options g++ does not take.  clang with -mllvm
-opt-bisect-limit=-1 prints "BISECT: running pass (N) NAME on WHAT" for
each pass it runs; -opt-bisect-limit=N runs the first N and skips the rest.

The manual's page: docs/explaining.md ("The candidates")."""

import re

from common import procs

TIMEOUT = 60.0
# "  -fgcse-after-reload     [enabled]", "  -march=   x86-64".
REPORTED = re.compile(r"  (-[A-Za-z0-9][^\s=]*(?:=\S*)?)\s+(\S.*)\Z")
BISECT = re.compile(r"BISECT: running pass \((\d+)\) (.+?) on (.+)\Z")
# The largest N that -opt-bisect-limit=N takes (an int of clang's): a pass
# numbered beyond it cannot be cut at.
BISECT_LIMIT_MAX = 2 ** 31 - 1
LEVEL = re.compile(r"-O(\d*|s|z|g|fast)\Z")


class CandidateError(Exception):
    """The compiler cannot give the list asked for."""


def run(argv):
    try:
        code, out, err, timed_out = procs.run(argv, TIMEOUT)
    except OSError as e:
        raise CandidateError("%s: %s" % (argv[0], e.strerror or e))
    if timed_out:
        raise CandidateError("%s took more than %g s" % (" ".join(argv), TIMEOUT))
    return code, out, err


def family(compiler):
    """The compiler's family from its --version line: "clang", "gcc" (a
    driver of the GNU compilers), or None."""
    code, out, err = run([compiler, "--version"])
    text = (out + err).lower()
    if "clang" in text:
        return "clang"
    if code == 0 and ("free software foundation" in text or "g++" in text or "gcc" in text):
        return "gcc"
    return None


def reported(compiler, options):
    """{option: value} of what g++ enables at options, optimisers and target."""
    flags = {}
    for kind in ("optimizers", "target"):
        code, out, err = run([compiler] + list(options) + ["-Q", "--help=" + kind])
        if code != 0:
            line = (err.strip().splitlines() or ["status %d" % code])[-1]
            raise CandidateError("%s -Q --help=%s: %s" % (compiler, kind, line))
        for line in out.splitlines():
            found = REPORTED.match(line.rstrip())
            if found:
                flags[found.group(1)] = found.group(2).strip()
    return flags


def option_for(name, value):
    """The option that sets name to value, or None where none can be
    written."""
    if name.endswith("="):
        if " " in value or not value:
            return None
        return name + value
    if "=" in name:
        # "-fvect-cost-model=[unlimited|dynamic|cheap|very-cheap]": the
        # value is one of the choices in brackets.
        base = name.split("=", 1)[0] + "="
        return None if " " in value or value.startswith("[") else base + value
    if value == "[enabled]":
        return name
    if value == "[disabled]":
        prefix = name[:2]
        if name[2:].startswith("no-"):
            return prefix + name[5:]
        return prefix + "no-" + name[2:]
    return None


def differing(flags_a, flags_b):
    """[(the option that gives A B's value, the one that gives B A's)] of
    the options whose values differ, in the report's order."""
    out = []
    for name, value in flags_b.items():
        if flags_a.get(name) == value or name not in flags_a:
            continue
        options = option_for(name, value), option_for(name, flags_a[name])
        if all(options):
            out.append(options)
    if any(o.startswith("-m") and "=" not in o for o, _ in out):
        out = [(o, back) for o, back in out if not o.startswith("-march=")]
    return out


def written(options_a, options_b):
    """B's options that A lacks, as written (an optimisation level among
    them where the levels differ)."""
    return [o for o in options_b if o not in options_a]


def levels(options):
    return [o for o in options if LEVEL.match(o)]


def passes(compiler, options, source):
    """The passes clang runs on source at options, [(number, name, on)]."""
    code, out, err = run([compiler] + list(options) + ["-mllvm", "-opt-bisect-limit=-1", "-c", source,
                                                      "-o", "/dev/null"])
    if code != 0:
        line = (err.strip().splitlines() or ["status %d" % code])[-1]
        raise CandidateError("%s: cannot list its passes: %s" % (compiler, line))
    found = []
    for line in err.splitlines():
        m = BISECT.match(line.strip())
        if m:
            found.append((int(m.group(1)), m.group(2), m.group(3)))
    if not found:
        raise CandidateError("%s prints no passes with -mllvm -opt-bisect-limit=-1" % compiler)
    beyond = next((n for n, _, _ in found if n > BISECT_LIMIT_MAX), None)
    if beyond is not None:
        raise CandidateError("%s: reports a pass numbered %s, beyond what -opt-bisect-limit takes (at most %d): "
                             "its passes cannot be searched" % (compiler, beyond if beyond < 10 ** 40 else
                                                                "%.3g" % beyond, BISECT_LIMIT_MAX))
    return found
