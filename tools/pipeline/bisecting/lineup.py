"""The series tools/bisect bisects: an ordered list of builds of one
compiler, oldest first, each an Entry (its label, as the answer names it,
and the build text tools/compare takes, once it is known).

A series is given as a list of compiler executables with the options once
(executables, from_file), as a --versions family (versions: the installed
versions in version order, as tools/compare --versions lays them out), or
as a git range and the user's build script (commits, and GitCache, which
builds a commit's compiler once into a folder of its own and keeps it
between invocations).  Whatever is wrong with the series is a LineupError,
found before anything is built where it can be.

The manual's page: docs/bisecting.md ("The series")."""

import dataclasses
import hashlib
import os
import shlex
import shutil

from choosing import compilers
from common import procs
from explaining import candidates
from storage import files

GIT_TIMEOUT = 60.0
# The placeholders of the templates of a git series.
COMMIT, PREFIX = "{commit}", "{prefix}"


class LineupError(Exception):
    """A series that cannot be bisected, said in one line."""


@dataclasses.dataclass
class Entry:
    """One build of the series: label names it in the answer (a path, a
    version's compiler, a commit); text is its build as tools/compare takes
    it ('PATH -O2'), None for a commit not built yet; commit its commit."""
    label: str
    text: str = None
    commit: str = None


def build_text(compiler, options):
    return " ".join(shlex.quote(w) for w in [compiler] + list(options))


def executables(paths, options):
    """The series of compiler executables (oldest first) at options; each
    must be a program that can be run, and each another program (one
    program twice is one build: it would be built twice into one folder)."""
    out, seen = [], {}
    for path in paths:
        found = shutil.which(path) if "/" not in path else path
        if not found or not os.path.isfile(found) or not os.access(found, os.X_OK):
            raise LineupError("%s: no such compiler (%s)" % (path, "not on PATH" if "/" not in path
                                                               else "no executable file there"))
        real = os.path.realpath(found)
        if real in seen:
            raise LineupError("%s and %s are one compiler (%s): each build of a series is another compiler"
                              % (seen[real], path, real))
        seen[real] = path
        out.append(Entry(path, build_text(path, options)))
    return out


def from_file(path, options):
    """The series of the compilers a file lists, a path a line (blank lines
    and lines starting with # left out)."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = [line.strip() for line in f]
    except OSError as e:
        raise LineupError("--from-file %s: %s" % (path, e.strerror or e))
    except UnicodeError as e:
        raise LineupError("--from-file %s: %s" % (path, e))
    return executables([line for line in lines if line and not line.startswith("#")], options)


def versions(text):
    """The series of tools/compare --versions TEXT: every installed version
    of the family, in version order."""
    try:
        _, members = compilers.version_series(compilers.discover(), text)
    except compilers.CompilerError as e:
        raise LineupError(str(e))
    if len(members) < 2:
        raise LineupError("--versions %r: only %s is installed here: a series of 1 build (%s installs the "
                          "versions Debian serves)" % (text, members[0][0].name, compilers.INSTALLER))
    return [Entry(c.name + (" %s" % c.version if c.version else ""), build) for c, build in members]


def families(series):
    """Refuses builds of two compiler families, as their drivers name
    themselves (--version): a g++ and a clang++."""
    seen = {}
    for e in series:
        compiler = shlex.split(e.text)[0]
        try:
            family = candidates.family(compiler)
        except candidates.CandidateError as err:
            raise LineupError(str(err))
        if family:
            seen.setdefault(family, e.label)
    if len(seen) > 1:
        raise LineupError("builds of two compiler families (%s): a series is one compiler's versions or commits"
                          % ", ".join("%s is %s" % (label, family) for family, label in seen.items()))


def check_series(series):
    if len(series) < 2:
        raise LineupError("a series of %d build%s: give at least two, oldest first"
                          % (len(series), "" if len(series) == 1 else "s"))


# ---- A git range ------------------------------------------------------------

def git(folder, *argv):
    """(status, output) of a git command in folder."""
    try:
        code, out, err, timed_out = procs.run(["git", "-C", folder] + list(argv), GIT_TIMEOUT)
    except OSError as e:
        raise LineupError("git: %s" % (e.strerror or e))
    if timed_out:
        raise LineupError("git %s took more than %g s" % (" ".join(argv), GIT_TIMEOUT))
    return code, (out if code == 0 else err).strip()


def check_templates(build, compiler):
    """Refuses a build template without {commit} and {prefix}, or a
    compiler template without {prefix}."""
    for name, text, needed in (("--build", build, (COMMIT, PREFIX)), ("--compiler", compiler, (PREFIX,))):
        missing = [p for p in needed if p not in (text or "")]
        if missing:
            raise LineupError("%s %r: no %s in it (the script is given the commit and the folder it "
                              "installs into; the compiler is found in that folder)"
                              % (name, text or "", " or ".join(missing)))
    try:
        shlex.split(build)
        words = shlex.split(compiler)
    except ValueError as e:
        raise LineupError("--build or --compiler: %s" % e)
    if not words:
        raise LineupError("--compiler: no compiler")


def commits(folder, good, bad):
    """The commits from good to bad, good first, along bad's first
    parents; LineupError where either is no commit or good is not an
    ancestor of bad."""
    if not os.path.isdir(folder):
        raise LineupError("--git %s: no such folder" % folder)
    resolved = []
    for name, rev in (("--good", good), ("--bad", bad)):
        code, out = git(folder, "rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}")
        if code != 0 or not out:
            raise LineupError("%s %s: not a commit of %s" % (name, rev, folder))
        resolved.append(out.split()[0])
    if resolved[0] == resolved[1]:
        raise LineupError("--good and --bad are one commit (%s): a series of one build" % resolved[0][:12])
    code, _ = git(folder, "merge-base", "--is-ancestor", resolved[0], resolved[1])
    if code != 0:
        raise LineupError("--good %s is not an ancestor of --bad %s: not a range of commits" % (good, bad))
    code, out = git(folder, "rev-list", "--reverse", "--first-parent", "%s..%s" % tuple(resolved))
    if code != 0:
        raise LineupError("git rev-list: %s" % out)
    listed = [resolved[0]] + out.split()
    code, out = git(folder, "log", "--no-walk=unsorted", "--format=%H %s", *listed)
    subjects = dict(line.split(" ", 1) if " " in line else (line, "") for line in out.splitlines()) \
        if code == 0 else {}
    return [Entry(("%s %s" % (c[:10], subjects.get(c, "")[:40])).rstrip(), None, c) for c in listed]


class GitCache:
    """Each commit's compiler, built once by the user's script into a
    folder of its own under OUT/cache (one set of folders per repository
    and build template), kept between invocations.  The script runs in a
    temporary folder that is renamed into place only when the build
    succeeded, so that a build cut short (Ctrl-C) is never taken as built;
    a build that failed is remembered (COMMIT.failed) and skipped."""

    def __init__(self, out, folder, build, compiler, timeout, say):
        self.folder, self.build, self.compiler, self.timeout, self.say = folder, build, compiler, timeout, say
        key = hashlib.sha1(("%s\n%s" % (os.path.realpath(folder), build)).encode("utf-8", "surrogateescape"))
        self.root = os.path.join(out, "cache", key.hexdigest()[:16])
        self.built = 0          # compilers built by this invocation
        self.reasons = {}       # commit -> why its build failed

    def prefix(self, commit):
        return os.path.join(self.root, commit)

    def words(self, template, commit, prefix):
        return [w.replace(COMMIT, commit).replace(PREFIX, prefix) for w in shlex.split(template)]

    def text(self, commit):
        """The build text of a built commit's compiler."""
        words = self.words(self.compiler, commit, self.prefix(commit))
        return build_text(words[0], words[1:])

    def failed_file(self, commit):
        return self.prefix(commit) + ".failed"

    def ensure(self, entry):
        """Sets entry.text once its commit's compiler is built (now or in an
        earlier invocation); None then, else the reason it cannot be."""
        commit = entry.commit
        if os.path.isdir(self.prefix(commit)):
            entry.text = self.text(commit)
            return None
        try:
            with open(self.failed_file(commit), encoding="utf-8", errors="replace") as f:
                self.reasons[commit] = "its build failed earlier: " + (f.read().strip() or "no reason kept")
                return self.reasons[commit]
        except FileNotFoundError:
            pass
        os.makedirs(self.root, exist_ok=True)
        temporary = os.path.join(self.root, ".building-%s-%d" % (commit, os.getpid()))
        shutil.rmtree(temporary, ignore_errors=True)
        os.makedirs(temporary)
        log = self.prefix(commit) + ".log"
        self.say("building the compiler of commit %s into %s" % (commit[:12], self.prefix(commit)))
        try:
            argv = self.words(self.build, commit, temporary)
            try:
                code, out, err, timed_out = procs.run(argv, self.timeout, cwd=self.folder)
            except OSError as e:
                code, out, err, timed_out = 127, "", "%s: %s\n" % (argv[0], e.strerror or e), False
            except procs.Stopping:
                return "the tool was stopped"
            if procs.is_stopping():
                return "the tool was stopped"
            files.write_atomically(log, (out + err).encode("utf-8", "replace"))
            compiler = self.words(self.compiler, commit, temporary)[0]
            if timed_out:
                reason = "no build after %g s (log: %s)" % (self.timeout, log)
            elif code != 0:
                lines = [l.strip() for l in (out + err).splitlines() if l.strip()]
                reason = "the build script exited with %d%s (log: %s)" % (
                    code, ": " + lines[-1][:160] if lines else "", log)
            elif not (os.path.isfile(compiler) and os.access(compiler, os.X_OK)):
                reason = "the build script left no compiler %s (log: %s)" % (
                    self.words(self.compiler, commit, self.prefix(commit))[0], log)
            else:
                try:
                    os.rename(temporary, self.prefix(commit))
                except OSError as e:
                    # Another invocation's build of the same commit got
                    # there first: that one is as good.
                    if not os.path.isdir(self.prefix(commit)):
                        return "its compiler could not be put in place: %s" % (e.strerror or e)
                self.built += 1
                entry.text = self.text(commit)
                return None
            files.write_atomically(self.failed_file(commit), (reason + "\n").encode("utf-8", "replace"))
            self.reasons[commit] = reason
            return reason
        finally:
            shutil.rmtree(temporary, ignore_errors=True)
