"""Where a comparison's result is kept: in the store (with the digest the
host terms of later invocations read), else, where the store cannot take
it, as a time-stamped JSON file that tools/report --import takes.

Why a result is never lost: docs/reports.md ("The store")."""

import datetime
import errno
import os
from stat import S_ISLNK

from storage import export_json
from storage import files
from storage import history


def save_result(results, db):
    """Saves the whole result (records.Result) into the store db
    (store.Store), with the digest of it the host terms of later
    invocations read, and the raw outputs its runs kept; returns its
    number there.  A result already there is not saved again."""
    number, _ = db.add(results, history.digest(results), raw=True)
    return number


def save_result_file(results, folder):
    """Saves the whole result (records.Result) as JSON under folder with a
    time stamp of its own (-2, -3, ... after one already taken), where the
    store cannot take it; never overwrites.  Returns the path."""
    os.makedirs(folder, exist_ok=True)
    st = os.lstat(folder)
    if S_ISLNK(st.st_mode) and not files.own_link(st):
        raise files.Refused(errno.EPERM, "%s: a symlink of another user (uid %d), not followed" % (folder, st.st_uid))
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    data, n = export_json.one(results), 1
    while True:
        path = os.path.join(folder, "%s%s.json" % (stamp, "" if n == 1 else "-%d" % n))
        try:
            files.write_atomically(path, data, exclusive=True)
            return path
        except FileExistsError:
            n += 1
