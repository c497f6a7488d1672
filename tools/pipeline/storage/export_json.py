"""The JSON export of results (tools/compare --json, tools/report --json),
one of the formats storage/export.py names: one result as it is saved,
several as a list of them (storage/loader.py reads both).

The saved shape: docs/comparing.md ("Progress and the files it writes")."""

import json

from common import records
from storage import files


def json_bytes(results):
    return (json.dumps(records.saved_form(results), indent=1) + "\n").encode("utf-8", "surrogateescape")


def write(results, path):
    files.write_atomically(path, json_bytes(results))


def write_all(numbered, path):
    """Writes saved results (tools/report --json), [(their number in the
    store, results)]: one as tools/compare --json writes it, several as a
    list of them (loader.load_all reads both); the numbers are not kept."""
    forms = [records.saved_form(r) for _, r in numbered]
    data = forms[0] if len(forms) == 1 else forms
    files.write_atomically(path, (json.dumps(data, indent=1) + "\n").encode("utf-8", "surrogateescape"))
