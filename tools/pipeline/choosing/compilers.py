"""The C++ compilers on this machine, and the default set of host builds
made of them (tools/compare without BUILD, --compilers, --levels,
--compiler, --versions).

Discovery looks for g++, g++-N, clang++ and clang++-N in each folder of
PATH in turn, the first of a name winning as it would in the shell, for
Debian's cross compilers (aarch64-linux-gnu-g++ and the like), and for
Open Watcom's wpp where tools/build finds it.  Names that resolve to one
program (g++ a link to g++-12) are one compiler, known by its versioned
name.  Each is asked --version and -dumpmachine under a time limit; one
that fails is listed with the reason and built by nobody, a cross
compiler is left to the profiles of its target.  Run as a script with
--packages it prints the served packages (for tools/install-compilers).

The manual's page: docs/comparing.md ("Choosing the builds", "Versions in order")."""

import concurrent.futures
import os
import re
import shutil
import sys

from choosing import builds
from common import procs
from common import terminal
from common import targets

# The cross compilers' prefixes: Debian's i686 toolchain (the i386
# profiles') and those of the emulated targets.
CROSS_PREFIXES = ("i686-linux-gnu",) + tuple(t["triple"] for t in targets.TARGETS)
# The names looked for on PATH: the family's driver, with a version or not,
# after a cross prefix or not.
NAME = re.compile(r"(?:(%s)-)?(g\+\+|clang\+\+)(?:-(\d+))?\Z"
                  % "|".join(re.escape(p) for p in CROSS_PREFIXES))
FAMILY_OF_DRIVER = {"g++": "gcc", "clang++": "clang"}
FAMILY_ORDER = ("gcc", "clang", "watcom")
# How long a compiler may take to print its version.
VERSION_TIMEOUT = 10.0
DEFAULT_LEVELS = ("-O0", "-O2", "-O3")
# What may follow -O: the levels both g++ and clang++ know, and -Oz.
LEVELS = ("0", "1", "2", "3", "s", "fast", "g", "z")
# The Debian packages (of Debian 12) that bring a versioned C++ driver,
# and the command each one installs (the cross compilers: CROSS_SERVED).
SERVED = (
    ("g++-11", "g++-11"),
    ("g++-12", "g++-12"),
    ("clang-13", "clang++-13"),
    ("clang-14", "clang++-14"),
    ("clang-15", "clang++-15"),
    ("clang-16", "clang++-16"),
    ("clang-19", "clang++-19"),
    ("clang-22", "clang++-22"),
)
# The cross compilers Debian serves, and the command each one installs;
# the emulator their programs run under comes from QEMU_PACKAGE.
CROSS_SERVED = tuple(("g++-" + prefix, prefix + "-g++") for prefix in CROSS_PREFIXES)
INSTALLER = "tools/install-compilers"
WATCOM_REASON = "a 16-bit DOS compiler: the DOS profiles are built with it"


class CompilerError(Exception):
    """A compiler named that cannot be used: not found, or left out."""


class Compiler:
    """One compiler program, by every name it was found under."""

    def __init__(self, names, path, family):
        self.names = names          # the preferred name first
        self.path = path            # the file found on PATH
        self.real = os.path.realpath(path)
        self.family = family        # gcc, clang or watcom
        self.version_line = None    # the first line it prints, or None
        self.version = None         # "12.2.0", or None
        self.problem = None         # why it cannot be asked, or None
        self.target = None          # what -dumpmachine prints, or None

    @property
    def name(self):
        return self.names[0]

    def sort_key(self):
        number = tuple(int(n) for n in re.findall(r"\d+", self.version or ""))
        return (FAMILY_ORDER.index(self.family), cross(self), not number, number, self.name)

    def __repr__(self):
        return "Compiler(%r, %r, %r)" % (self.names, self.version, self.problem)


# ---- Discovery ----------------------------------------------------------

def name_order(name):
    """Versioned names first: they say which version a row is."""
    return (NAME.match(name).group(3) is None, name)


def on_path(path):
    """{name: file} of the compiler names in the folders of path, the first
    of each name winning."""
    found = {}
    for folder in path.split(os.pathsep):
        folder = folder or "."
        try:
            entries = sorted(os.listdir(folder))
        except OSError:
            continue
        for entry in entries:
            if entry in found or not NAME.match(entry):
                continue
            file = os.path.join(folder, entry)
            if os.path.isfile(file) and os.access(file, os.X_OK):
                found[entry] = file
    return found


def grouped(found):
    """Compilers of the names found, one for each program (names whose
    files are one file, through links, are one compiler)."""
    programs = {}
    for name, file in found.items():
        st = os.stat(file)
        programs.setdefault((st.st_dev, st.st_ino), []).append(name)
    compilers = []
    for names in programs.values():
        names.sort(key=name_order)
        family = FAMILY_OF_DRIVER[NAME.match(names[0]).group(2)]
        compilers.append(Compiler(names, found[names[0]], family))
    return compilers


def find_watcom(env):
    """Open Watcom's root and its wpp, found as tools/build finds them: a
    set WATCOM is the only place looked at; else the folder above the
    folder of wpp on PATH; else /opt/watcom.  None when not there."""
    root = env.get("WATCOM")
    if not root:
        wpp = shutil.which("wpp", path=env.get("PATH", ""))
        root = os.path.dirname(os.path.dirname(os.path.realpath(wpp))) if wpp else "/opt/watcom"
    if not (os.path.isfile(os.path.join(root, "h", "stdio.h"))
            and os.path.isdir(os.path.join(root, "lib286", "dos"))):
        return None
    for folder in ("binl64", "binl"):
        wpp = os.path.join(root, folder, "wpp")
        if os.path.isfile(wpp) and os.access(wpp, os.X_OK):
            return root, wpp
    return None


def version_number(line):
    """The version in a version line: the number after "version" (clang,
    Open Watcom), else the last number (g++ ends with it)."""
    after = re.search(r"[Vv]ersion\s+(\d+(?:\.\d+)+)", line)
    if after:
        return after.group(1)
    numbers = re.findall(r"(?<![\w.+-])(\d+(?:\.\d+)+)(?![\w.+-])", line)
    return numbers[-1] if numbers else None


def cut(text, width=60):
    return text if len(text) <= width else text[:width - 3] + "..."


def ask_version(compiler, env, timeout):
    """Sets the compiler's version line and number, or its problem."""
    if compiler.family == "watcom":
        # wpp has no --version: without a file it prints its banner.
        argv = [compiler.path]
    else:
        argv = [compiler.path, "--version"]
    try:
        code, out, err, timed_out = procs.run(argv, timeout, env=env)
    except OSError as e:
        compiler.problem = "cannot be run: %s" % (e.strerror or e)
        return
    # What a compiler prints goes to the terminal in the listing: never its
    # control characters (escape sequences) as they are.
    lines_raw = [l.strip() for l in out.splitlines() if l.strip()]
    lines = [terminal.printable(l) for l in lines_raw]
    errors = [terminal.printable(l.strip()) for l in err.splitlines() if l.strip()]
    if timed_out:
        compiler.problem = "no answer%s within %g s" % (" to --version" if len(argv) > 1 else "", timeout)
        return
    if compiler.family == "watcom":
        lines = (lines + errors)[:2]
        if lines:
            compiler.version_line = " ".join(lines)
    elif code != 0:
        compiler.problem = "--version failed (exit status %d)%s" % (code, ": " + errors[0] if errors else "")
        return
    elif lines:
        compiler.version_line = lines[0]
    if not compiler.version_line:
        compiler.problem = "printed no version"
        return
    # (Its version line differs from what it printed where that had
    # characters that are not printable.)
    if compiler.family != "watcom" and (compiler.version_line != lines_raw[0]
                                        or not version_number(compiler.version_line)):
        # Garbage is not a compiler's version: such a program is left out.
        compiler.problem = "--version printed no compiler's version line: %s" % cut(compiler.version_line)
        compiler.version_line = None
        return
    if "clang" in compiler.version_line.lower() and compiler.family == "gcc":
        compiler.family = "clang"
    compiler.version = version_number(compiler.version_line)
    if compiler.family != "watcom":
        compiler.target = targets.target_of(compiler.path, [], timeout)


def discover(path=None, env=None, timeout=VERSION_TIMEOUT):
    """Every compiler found, in order: g++ by version (the cross compilers
    after the others), clang++ by version, Open Watcom; each asked its
    version (in parallel, each within timeout seconds)."""
    env = dict(os.environ if env is None else env)
    if path is not None:
        env["PATH"] = path
    compilers = grouped(on_path(env.get("PATH", "")))
    watcom = find_watcom(env)
    if watcom:
        root, wpp = watcom
        compilers.append(Compiler(["wpp"], wpp, "watcom"))
        env = dict(env, WATCOM=root, INCLUDE=os.path.join(root, "h"))
    if compilers:
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(compilers))
        try:
            for done in procs.completed([pool.submit(ask_version, c, env, timeout) for c in compilers]):
                done.result()
        except BaseException:
            # A signal (Ctrl-C): the compilers still asked are ended now,
            # not waited for to the time limit.
            procs.end_all()
            raise
        finally:
            pool.shutdown(wait=True)
    return sorted(compilers, key=Compiler.sort_key)


# ---- The default set ----------------------------------------------------

def cross(compiler):
    """Whether a compiler is one of Debian's cross compilers."""
    found = [NAME.match(name) for name in compiler.names]
    return any(f and f.group(1) for f in found)


def left_out_reason(compiler):
    if compiler.problem:
        return compiler.problem
    if compiler.family == "watcom":
        return WATCOM_REASON
    if cross(compiler):
        return "a cross compiler: the profiles of its target build with it"
    return None


def default_set(compilers):
    """The compilers the default set builds with (every host compiler that
    told its version) and the others, each with the reason."""
    taken, left = [], []
    for c in compilers:
        reason = left_out_reason(c)
        if reason:
            left.append((c, reason))
        else:
            taken.append(c)
    return taken, left


def parse_levels(text):
    """The optimisation levels of a --levels argument: "0,2,3", "-O1 -Os"
    or "O2"; each as its -O option, in the order given, once."""
    levels = []
    for word in re.split(r"[,\s]+", text.strip()):
        if not word:
            continue
        level = word[1:] if word.startswith("-") else word
        level = level[1:] if level.startswith("O") else level
        if level not in LEVELS:
            raise ValueError("%r is not an optimisation level (one of %s)"
                             % (word, ", ".join("-O" + l for l in LEVELS)))
        if "-O" + level not in levels:
            levels.append("-O" + level)
    if not levels:
        raise ValueError("no optimisation level given")
    return tuple(levels)


def find(compilers, name):
    """The compiler a name stands for: one of its names, or its file."""
    for c in compilers:
        if name in c.names:
            return c
    if os.sep in name and os.path.exists(name):
        real = os.path.realpath(name)
        for c in compilers:
            if c.real == real:
                return c
    return None


def named(compilers, names):
    """[(name, compiler)] for names given by the user, in their order; a
    path to a compiler not on PATH is asked its version here.  Raises
    CompilerError for a name not found or a compiler left out."""
    chosen = []
    for name in names:
        c = find(compilers, name)
        if c is None and os.sep in name:
            driver = NAME.match(os.path.basename(name))
            if os.path.isfile(name) and os.access(name, os.X_OK) and driver:
                c = Compiler([name], name, FAMILY_OF_DRIVER[driver.group(2)])
                ask_version(c, dict(os.environ), VERSION_TIMEOUT)
        if c is None:
            found = ", ".join(c.name for c in compilers if not c.problem) or "none"
            raise CompilerError("no compiler %s here (found: %s; %s installs the versions "
                                "Debian serves)" % (name, found, INSTALLER))
        reason = left_out_reason(c)
        if reason:
            raise CompilerError("%s cannot be used here: %s" % (name, reason))
        chosen.append((name, c))
    return chosen


def host_builds(compilers, levels=DEFAULT_LEVELS, names=()):
    """The ad-hoc builds of the default set, "COMPILER LEVEL" for every
    compiler taken (by its preferred name) at every level; with names, for
    those compilers only, by the names given."""
    if names:
        chosen = named(compilers, names)
    else:
        chosen = [(c.name, c) for c in default_set(compilers)[0]]
    builds = []
    for name, _ in chosen:
        for level in levels:
            text = "%s %s" % (name, level)
            if text not in builds:
                builds.append(text)
    return builds


# ---- A version series -----------------------------------------------------

def version_key(compiler):
    """A compiler's place in its family's series: its version's numbers
    (13 after 9, 14.0.6 before 14.1), then its name."""
    return (tuple(int(n) for n in re.findall(r"\d+", compiler.version or "")), compiler.name)


def driver_of(compiler):
    """The driver a host compiler answers as (g++ or clang++): that of its
    names, none a cross compiler's."""
    for name in compiler.names:
        found = NAME.match(name)
        if found and not found.group(1):
            return found.group(2)
    return None


def series_problem(text):
    """Why a text cannot be a version series' command (its first word no
    family's driver without a version, or quoting that does not close), or
    None."""
    try:
        words = builds.command_words(text)
    except builds.DescriptionError as e:
        return "--versions %s" % e
    if not words or words[0] not in FAMILY_OF_DRIVER:
        return ("--versions %r: name a family's driver without a version (%s) and its options, as "
                "'clang++ -O2'" % (text, " or ".join(sorted(FAMILY_OF_DRIVER))))
    return None


def version_series(compilers, text):
    """The builds of tools/compare --versions 'clang++ -O2': the driver of
    a family without a version and its options, as one text, and every
    installed version of that family that the default set would take (no
    cross compiler, one that told its version), each with its build text
    ("clang++-14 -O2"), in version order.  Raises CompilerError for
    another first word, or where no version is installed."""
    if series_problem(text):
        raise CompilerError(series_problem(text))
    words = builds.command_words(text)
    driver, options = words[0], words[1:]
    members = sorted((c for c in default_set(compilers)[0] if driver_of(c) == driver), key=version_key)
    if not members:
        left = "; ".join("%s left out: %s" % (c.name, why) for c, why in series_left_out(compilers, text))
        raise CompilerError("--versions %r: no version of %s installed here%s (%s installs the versions "
                            "Debian serves; only root installs)" % (text, driver, " that can be used (%s)" % left
                                                                    if left else "", INSTALLER))
    return builds.command_text(words), [(c, builds.command_text([c.name] + options)) for c in members]


def series_left_out(compilers, text):
    """[(compiler, why)] of the installed versions of the series' family
    that it leaves out (one that cannot say its version, or hangs): each
    named in the notes, never stepped over silently."""
    words = builds.command_words(text)
    return [(c, why) for c, why in default_set(compilers)[1]
            if words and driver_of(c) == words[0] and c.family != "watcom" and not cross(c)]


# ---- Versions Debian serves ---------------------------------------------

def served_packages():
    """The versions, the cross compilers and the emulator."""
    return [package for package, _ in SERVED + CROSS_SERVED] + [targets.QEMU_PACKAGE]


def missing_served(compilers, served=SERVED):
    """[(package, command)] of the versions (or the cross compilers) Debian
    serves whose command is not among the compilers found."""
    here = {name for c in compilers for name in c.names}
    return [(package, command) for package, command in served if command not in here]


def missing_note(compilers, served=SERVED, what="Served by Debian"):
    """One sentence on the served versions that are not installed, or None."""
    missing = missing_served(compilers, served)
    if not missing:
        return None
    return ("%s but not installed: %s; %s installs %s."
            % (what, ", ".join("%s (package %s)" % (command, package) for package, command in missing),
               INSTALLER, "it" if len(missing) == 1 else "them"))


def target_line(compiler):
    """The listing's line on a compiler's target and where its programs run."""
    emulator = targets.emulated(compiler.target) if targets.foreign(compiler.target) else None
    if emulator:
        return "    target: %s (its programs run under %s)" % (compiler.target, emulator["qemu"])
    return "    target: %s" % compiler.target


# ---- The listing --------------------------------------------------------

def listing(compilers, levels=DEFAULT_LEVELS):
    """The text of tools/compare --compilers: every compiler found, its
    file and version line, and what the default set does with it."""
    lines = ["The C++ compilers found; the default set builds each one taken at %s."
             % ", ".join(levels), ""]
    taken, left = default_set(compilers)
    reasons = {id(c): reason for c, reason in left}
    for c in compilers:
        also = " (also %s)" % ", ".join(c.names[1:]) if len(c.names) > 1 else ""
        lines.append("%s%s: %s" % (c.name, also, c.real))
        if c.version_line:
            lines.append("    " + c.version_line)
        if c.target:
            lines.append(target_line(c))
        if id(c) in reasons:
            lines.append("    left out: " + reasons[id(c)])
        else:
            lines.append("    taken: " + ", ".join("%s %s" % (c.name, level) for level in levels))
    if not compilers:
        lines.append("No C++ compiler found on PATH.")
    for note in (missing_note(compilers, CROSS_SERVED, "Cross compilers served by Debian"),
                 missing_note(compilers)):
        if note:
            lines += ["", note]
    return "\n".join(lines) + "\n"


def main(argv):
    if argv == ["--packages"]:
        print("\n".join(served_packages()))
        return 0
    print("usage: compilers.py --packages", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
