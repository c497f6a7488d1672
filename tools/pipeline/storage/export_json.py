"""The JSON export of results (tools/compare --json, tools/report --json),
one of the formats storage/export.py writes: one result as it is saved,
several as a list of them (storage/loader.py reads both).

The saved shape: docs/comparing.md ("Progress and the files it writes")."""

import json


def encoded(data):
    return (json.dumps(data, indent=1) + "\n").encode("utf-8", "surrogateescape")


def one(results):
    """The bytes of one result (records.Result), as it is saved."""
    return encoded(results.to_saved())


def several(numbered):
    """The bytes of saved results (tools/report --json), [(their number in
    the store, records.Result)]: one as tools/compare --json writes it,
    several as a list of them (loader.load_all reads both); the numbers
    are not kept."""
    forms = [r.to_saved() for _, r in numbered]
    return encoded(forms[0] if len(forms) == 1 else forms)
