"""The seconds an emulated run took, remembered for the time left.

A DOS program under DOSBox at a fixed cycle count takes the same time in
every run (its emulated PC keeps its own pace), and a program under qemu
about the same: so the time the same programs (by their bytes, with the
same settings) took in an earlier invocation says how long they will take
now.  They are kept in OUT/emulated-seconds.json, {key: seconds}; a file
that is missing or cannot be read (common/readback.py's limits: finite,
non-negative seconds only, its size and depth bounded) is no time known,
said in one line, and written anew after the runs; one that cannot be
written is no loss.

The progress line that shows it: docs/comparing.md ("Progress and the files it writes")."""

import hashlib
import json
import os
import time

from choosing import builds
from common import folders
from common import readback

FILE_NAME = "emulated-seconds.json"
# Keys kept at most: the newest ones.
KEEP = 200

def key(runs_on, settings, programs):
    """The key of a run under runs_on (dosbox, qemu) with these settings
    (DOS variables) made of these programs: each program's digest."""
    parts = [runs_on] + list(settings) + [builds.executable_digest(p) or "?" for p in programs]
    return hashlib.sha256("\0".join(parts).encode("utf-8", "surrogateescape")).hexdigest()[:32]


def read(out, say=None):
    """{key: seconds} of OUT's file; {} where there is none, or where it
    cannot be read, which say (a function of one line) is told."""
    if not out:
        return {}
    path = os.path.join(out, FILE_NAME)
    try:
        found = readback.read(path)
        if not isinstance(found, dict):
            raise readback.Unreadable("not an object of seconds")
        bad = next((k for k, v in found.items() if not readback.seconds(v)), None)
        if bad is not None:
            raise readback.Unreadable("%r is no number of seconds" % (found[bad],))
        return {k: float(v) for k, v in found.items()}
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        if say:
            say("%s: cannot be read (%s): no time known, written anew after the runs"
                % (path, e.strerror if isinstance(e, OSError) else e))
        return {}


def write(out, known):
    if not out:
        return
    path = os.path.join(out, FILE_NAME)
    try:
        kept = dict(list(known.items())[-KEEP:])
        with folders.open_new(path + ".new", "w", encoding="utf-8") as f:
            json.dump(kept, f, indent=0, sort_keys=False)
        os.replace(path + ".new", path)
    except OSError:
        pass


def left(running, pending, capacity, now=None):
    """Seconds until the emulated runs are over, or None where one of them
    has no time known: running [(seconds expected or None, when it
    started, the CPUs it takes)], pending [(seconds expected or None, the
    CPUs it will take)].  The longest of the running ones' rest (or of a
    pending one), or their work and the pending runs' shared out over the
    capacity (CPUs) if that is more."""
    now = time.monotonic() if now is None else now
    longest = work = 0.0
    for expected, started, cost in running:
        if expected is None:
            return None
        rest = max(0.0, expected - (now - started))
        longest = max(longest, rest)
        work += rest * cost
    for expected, cost in pending:
        if expected is None:
            return None
        longest = max(longest, expected)
        work += expected * cost
    return max(longest, work / max(capacity, 1))
