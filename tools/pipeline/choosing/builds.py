"""The builds of a comparison: which ones, what each one is, and building
them with tools/build.

A build is a profile (a description in build/ or a description file named
by its path) or an ad-hoc build (a compiler and its options in one
argument).  What it builds is its settings with the compiler resolved on
PATH to the program it runs (settings_digest): two builds of the same settings
are one build (run once, the other name noted); two of different
settings never share a name, a folder or a row, whatever their file
names.  Across results a build is what the user named (records.definition);
the compiler's version line and a digest of its executable are recorded
with every build.

The manual's pages: docs/comparing.md ("Choosing the builds") and
docs/reports.md ("Which build is which")."""

import concurrent.futures
import glob
import hashlib
import os
import re
import shlex
import shutil
import time

from choosing import layouts
from common import cli
from common import folders
from common import procs
from common import progress as progress_line
from common import records
from common import targets
from common import pc8086
from common import terminal
from common import zandrel_output

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOLS = os.path.join(ROOT, "tools")
# The settings tools/build reads; a description with any other is refused.
KEYS = ("toolchain", "compiler", "linker", "packages", "flags", "bench-flags", "f3-flags",
        "link-flags", "output", "runs-on")
# The settings that make the program what it is (packages only say where
# the toolchain comes from).
DEFINING = ("toolchain", "compiler", "linker", "flags", "bench-flags", "f3-flags", "link-flags",
            "output", "runs-on")
PACKAGE_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+\Z")
LABEL_WIDTH = zandrel_output.LABEL_WIDTH
# The dialect of the program's source: it still has `register`.
DIALECT = "-std=c++98"
# How a build runs: its clock's ticks per second.  A Linux program for
# another machine (the compiler's target, as build.log records it) runs
# under qemu.
TICKS_PER_SECOND = {"linux": 1000000.0, "pc8086": 18.2, "dosbox": 18.2, "qemu": 1000000.0}
# What runs a DOS build: the 8086 PC model (tools/pc8086), by default, or
# DOSBox (tools/compare --dos dosbox).
DOS_RUNNERS = ("pc8086", "dosbox")


class DescriptionError(Exception):
    """A build description that cannot be used, or a build that cannot be
    defined: found before anything is built."""


# ---- Descriptions --------------------------------------------------------

def read_description(path):
    """The settings of a build description as tools/build reads them: one
    key and its words a line, # comments; CR LF line ends and a leading
    byte-order mark are read as plain line ends and text."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise DescriptionError("%s: %s" % (path, e.strerror or e))
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    settings = {}
    for n, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] not in KEYS:
            raise DescriptionError("%s:%d: unknown setting %r" % (path, n, words[0]))
        for word in words[1:] if words[0] == "packages" else ():
            if not PACKAGE_NAME.match(word):
                raise DescriptionError("%s:%d: %r is not a Debian package name" % (path, n, word))
        settings.setdefault(words[0], []).extend(words[1:])
    if not settings.get("compiler"):
        raise DescriptionError("%s: no compiler given" % path)
    output = " ".join(settings.get("output", ["zandrel"]))
    if not output or "/" in output or output.startswith("."):
        # As tools/build says, before anything is built.
        raise DescriptionError("%s: output must be a plain file name, not %r" % (path, output))
    return settings


def resolved(command):
    """The program a command name runs: its real path on PATH, or None."""
    found = shutil.which(command)
    return os.path.realpath(found) if found else None


def executable_digest(path):
    """The SHA-256 of a program's file (hex), or None where it cannot be
    read: what tells a compiler rebuilt at the same path from the one
    before."""
    if not path:
        return None
    try:
        st = os.stat(path)
    except OSError:
        return None
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    if key not in _DIGESTS:
        digest = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
        except OSError:
            return None
        _DIGESTS[key] = digest.hexdigest()
    return _DIGESTS[key]


_DIGESTS = {}


def version_line(command, timeout=30):
    """The first line a compiler prints for --version (as tools/build logs
    it), or None where it cannot be run."""
    try:
        code, out, err, timed_out = procs.run([command, "--version"], timeout)
    except (OSError, procs.Stopping):
        return None
    lines = (out + err).strip().splitlines()
    return lines[0].strip() if lines and not timed_out else None


def settings_digest(settings):
    """A digest of what a build builds: its defining settings, with the
    compiler (and linker) as the programs they resolve to.  Two builds of
    one invocation with the same digest build the same programs and are
    run once (choose); across results a build is its definition
    (records.definition), which this digest is part of for a profile."""
    defining = {key: settings.get(key, []) for key in DEFINING}
    defining.setdefault("toolchain", ["gnu"])
    for key in ("compiler", "linker"):
        words = defining[key]
        if words:
            defining[key] = [resolved(words[0]) or words[0]] + words[1:]
    text = repr(sorted(defining.items()))
    return hashlib.sha1(text.encode("utf-8", "surrogateescape")).hexdigest()


def new_build(name, kind, named, settings, description=None, given=None):
    """The record of a build as it is chosen (records.Build)."""
    return records.Build(
        name=name, kind=kind, description=description, named=named, given=given,
        settings=settings,
        compiler=settings["compiler"][0],
        compiler_path=resolved(settings["compiler"][0]),
        command=" ".join(settings.get("compiler", []) + settings.get("flags", [])),
        runs_on=" ".join(settings.get("runs-on", ["linux"])),
        output=" ".join(settings.get("output", ["zandrel"])),
        identity=settings_digest(settings))


def profile_build(path, named, given=None):
    name = os.path.basename(path)
    if name.endswith(".profile"):
        name = name[:-len(".profile")]
    # A file name's control characters (a newline) are shown as escapes:
    # a build's name goes into its row, its label and the messages.
    name = terminal.printable(name)
    return new_build(name, "profile", named, read_description(path), os.path.abspath(path),
                     given=given or name)


def command_words(text):
    """The words of a build's command as one argument gives them
    ("g++ -O2 '-DX=a b'"), read as the shell reads them: the one reading
    of a build's words, which every tool taking one uses (tools/compare's
    BUILD, tools/explain's two builds and its steps, --versions, and
    tools/bisect's).  DescriptionError, one line, for quoting that does
    not close."""
    try:
        return shlex.split(text)
    except ValueError as e:
        raise DescriptionError("%r: %s" % (text, str(e).lower()))


def command_text(words):
    """The words of a command as one text that command_words reads back
    word for word (a word with a quote or a blank quoted)."""
    return " ".join(shlex.quote(w) for w in words)


def adhoc_build(text, named):
    """A build from a compiler and its options, given in one argument
    (command_words); its description (written by write_adhoc_description)
    puts the program's dialect first unless the options choose one."""
    words = command_words(text)
    if not words:
        raise DescriptionError("an empty build")
    for word in words:
        if "#" in word or any(c.isspace() for c in word):
            raise DescriptionError("%r: the word %r cannot go into a build description "
                                   "(no blanks or # in an option)" % (text, word))
    compiler, options = words[0], words[1:]
    flags = list(options)
    if not any(o.startswith(("-std=", "--std")) for o in flags):
        flags.insert(0, DIALECT)
    settings = {"toolchain": ["gnu"], "compiler": [compiler]}
    if flags:
        settings["flags"] = flags
    name = " ".join([os.path.basename(compiler)] + options)
    return new_build(name, "adhoc", named, settings, given=command_text(words))


def profile_paths(folder):
    return sorted(glob.glob(os.path.join(glob.escape(folder), "*.profile")))


def named_build(text, folder):
    """A build the user named: a description file (a path, blanks and all),
    a profile of the folder, or an ad-hoc compiler and options."""
    if os.path.isfile(text) and ("/" in text or text.endswith(".profile")):
        return profile_build(text, True, given=text)
    if "/" in text and not any(c.isspace() for c in text.strip()) or text.endswith(".profile"):
        raise DescriptionError("no build description %s" % text)
    if any(c.isspace() for c in text.strip()):
        return adhoc_build(text, True)
    path = os.path.join(folder, text + ".profile")
    if not os.path.isfile(path):
        names = [os.path.basename(p)[:-8] for p in profile_paths(folder)]
        close = cli.closest_phrase(text, names, "profiles", every=False)
        if close:
            raise DescriptionError("no such profile %r%s" % (text, close))
        raise DescriptionError("no such profile %r (profiles: %s; an ad-hoc build is a "
                               "compiler and its options in one argument, as 'g++ -O2')"
                               % (text, " ".join(names) or "none"))
    return profile_build(path, True, given=text)


def default_builds(folder, host_builds):
    builds = [profile_build(path, False) for path in profile_paths(folder)]
    builds.sort(key=lambda b: (b.runs_on != "linux", b.name != "native", b.name))
    return builds + [adhoc_build(text, False) for text in host_builds]


def choose(texts, folder, host_builds):
    """The builds of a comparison, each once, with distinct names, folders
    and labels; and notes on the builds that were the same as another."""
    if texts:
        builds = [named_build(text, folder) for text in texts]
    else:
        builds = default_builds(folder, host_builds)
    unique, by_identity = [], {}
    for b in builds:
        first = by_identity.get(b.identity)
        if first is None:
            by_identity[b.identity] = b
            unique.append(b)
        elif b.given != first.given:
            first.also.append(b.given)
    if not unique:
        raise DescriptionError("no build descriptions in %s" % folder)
    distinct_names(unique)
    assign_labels(unique)
    assign_folders(unique)
    notes = ["%s: the same build as %s" % (also, b.name) for b in unique for also in b.also]
    return unique, notes


def distinct_names(builds):
    """Two different builds of the same name (compilers of one file name in
    different folders, a description named like a profile) are told apart
    by their full definition: the description's path, or the command as
    given."""
    counts = {}
    for b in builds:
        counts[b.name] = counts.get(b.name, 0) + 1
    for b in builds:
        if counts[b.name] > 1:
            b.name = b.description if b.kind == "profile" else b.given
    taken = set()
    for b in builds:
        name, n = b.name, 2
        while b.name in taken:
            b.name, n = "%s (%d)" % (name, n), n + 1
        taken.add(b.name)


def cut(text, width):
    """The longest start of text whose UTF-8 form fits width bytes (never
    half a character)."""
    data = zandrel_output.label_bytes(text)[:width]
    return data.decode("utf-8", "ignore")


def assign_labels(builds):
    """Gives each build a distinct compiler-id that fits the row's 22
    columns, counted in bytes as the program counts them: its name, or when
    longer its first characters and a ~ (and a number where two would be
    the same)."""
    used = set()
    for b in builds:
        natural = b.name
        nbytes = len(zandrel_output.label_bytes(natural))
        label = natural if nbytes <= LABEL_WIDTH else cut(natural, LABEL_WIDTH - 1) + "~"
        n = 2
        while label in used:
            suffix = "~%d" % n
            label = cut(natural, LABEL_WIDTH - len(suffix)) + suffix
            n += 1
        used.add(label)
        b.label = label


def assign_folders(builds):
    """A file name for each build's folder: its name made safe, with a
    digest of its identity so that distinct builds never share one."""
    for b in builds:
        text = ("adhoc-" if b.kind == "adhoc" else "") + "_".join(b.name.split())
        safe = "".join(c if c.isalnum() and c.isascii() or c in "+-=.,_" else "_" for c in text)
        b.folder_name = safe.strip(".")[:60] + "-" + b.identity[:8]


# ---- Building ------------------------------------------------------------

def write_adhoc_description(build, folder):
    """Writes the build description of an ad-hoc build for tools/build."""
    s = build.settings
    path = os.path.join(folder, build.folder_name + ".profile")
    text = ("# Ad-hoc build %s, written by tools/compare.\n"
            "toolchain  gnu\ncompiler   %s\n" % (build.given, s["compiler"][0]))
    if s.get("flags"):
        text += "flags      %s\n" % " ".join(s["flags"])
    os.makedirs(folder, exist_ok=True)
    with folders.open_new(path, "wb") as f:
        f.write(text.encode("utf-8", "surrogateescape"))
    build.description = path


def dos_runner():
    return os.environ.get("ZANDREL_DOSRUN") or os.path.join(TOOLS, "dosrun")


def pc_model_problem():
    """None where the 8086 PC model's runner is built (or could be built
    now), else why not."""
    try:
        pc8086.runner()
        return None
    except pc8086.RunnerError as e:
        return str(e)


def run_dos_on(chosen, runner):
    """The DOS builds (their profiles' runs-on dosbox) run on runner, one
    of DOS_RUNNERS."""
    for b in chosen:
        if b.runs_on in DOS_RUNNERS:
            b.runs_on = runner


def build_one(build, folder, timeout, layout_count=1):
    """Builds one build with tools/build into folder, within timeout
    seconds, a Linux build in layout_count layouts; sets its program and
    layouts, or its status and reason."""
    started = time.monotonic()
    command = [os.path.join(TOOLS, "build"), "--out", folder]
    if build.runs_on == "linux" and layout_count > 1:
        command += ["--layouts", str(layout_count)]
    try:
        code, _, err, timed_out = procs.run(command + [build.description], timeout)
    except procs.Stopping:
        code = None
    if code is None or (code != 0 and procs.is_stopping()):
        # The tool is ending: a compiler it ended did not fail.
        build.status, build.reason = "not built", "the tool was stopped"
        return
    build.build_seconds = round(time.monotonic() - started, 3)
    build.folder = folder
    log = os.path.join(folder, "build.log")
    build.compiler_version = logged(log, "compiler")
    build.compiler_digest = executable_digest(build.compiler_path)
    build.target = logged(log, "target") or None
    if timed_out:
        build.status = "build failed"
        build.reason = "no build after %g s (--build-timeout; log: %s)" % (timeout, log)
        return
    if code == 0:
        program = os.path.join(folder, build.output)
        if os.path.isfile(program):
            try:
                build.layouts = layouts.read(folder)
            except layouts.LayoutError as e:
                build.status, build.reason = "build failed", str(e)
                return
            build.program = program
            emulate(build)
            return
        code, err = 1, "tools/build left no %s\n" % program
    lines = [l.strip() for l in err.splitlines() if l.strip()]
    if code == 77:
        reason = lines[-1] if lines else "its toolchain is missing"
        build.status = "cannot be built here"
        build.reason = reason.split("cannot be built here: ", 1)[-1]
    else:
        build.status = "build failed"
        build.reason = build_error(lines) + " (log: %s)" % log


def build_error(lines):
    """The line of tools/build's messages that says best what went wrong:
    the compiler's first error, or else the last line."""
    for line in lines:
        text = line.lstrip("| ").strip()
        if "error" in text.lower() and not text.startswith("tools/build:"):
            return text
    return lines[-1] if lines else "tools/build failed"


def logged(log, key):
    """The text of build.log's first "key: text" line, or None."""
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(key + ": "):
                    return line[len(key) + 2:].strip()
    except OSError:
        pass
    return None


def emulate(build):
    """A Linux program built for another machine runs under its emulator,
    in one layout (the emulator's translated code is not laid out as the
    program's); one whose emulator is not here cannot be run."""
    if build.runs_on != "linux":
        return
    if targets.needs_i386_emulator(build.program):
        # An i386 program is timed under qemu-i386 whatever its compiler
        # prints for -dumpmachine (g++ -m32 prints x86_64-linux-gnu).
        if targets.emulated(build.target) is not targets.I386:
            build.target = targets.I386["triple"]
    elif not targets.foreign(build.target):
        return
    build.runs_on = "qemu"
    build.layouts = build.layouts[:1]
    missing = targets.emulator_missing(targets.emulated(build.target))
    if missing:
        build.status, build.reason = "cannot be run here", "%s program: %s" % (build.target, missing)
        build.program = None


def build_all(builds, folder, timeout, progress, layout_count=1):
    """Builds every build that can be run here, in parallel, each into
    folder/builds/ its folder name (the Linux ones in layout_count
    layouts); the descriptions of ad-hoc builds go to folder/descriptions."""
    todo = []
    for b in builds:
        b.status, b.reason, b.program, b.runs, b.instructions = "ok", None, None, [], None
        if b.runs_on not in TICKS_PER_SECOND:
            b.status, b.reason = "cannot be run here", "unknown runs-on %r" % b.runs_on
        elif b.runs_on == "dosbox" and not os.access(dos_runner(), os.X_OK):
            b.status, b.reason = "cannot be run here", "%s is missing" % dos_runner()
        elif b.runs_on == "pc8086" and pc_model_problem() is not None:
            b.status, b.reason = "cannot be run here", pc_model_problem()
        else:
            todo.append(b)
    for b in todo:
        if b.kind == "adhoc":
            write_adhoc_description(b, os.path.join(folder, "descriptions"))
    progress("building %d build%s into %s" % (len(todo), "" if len(todo) == 1 else "s", os.path.join(folder, "builds")))
    progress_line.status(phase="building", builds=len(todo), built=0)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2)
    try:
        futures = [pool.submit(build_one, b, os.path.join(folder, "builds", b.folder_name), timeout,
                               layout_count) for b in todo]
        for done, f in enumerate(procs.completed(futures), 1):
            f.result()
            progress_line.status(built=done)
    except BaseException:
        # A signal: end the compilers now, so that the threads return.
        procs.end_all()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    for b in builds:
        if b.status != "ok":
            progress("%s: %s: %s" % (b.name, b.status, b.reason))
