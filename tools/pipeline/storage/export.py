"""The formats results are exported in (--json, --csv), behind one
interface: write(option, results, path) writes one result (records.Result)
as tools/compare does, write_all(option, numbered, path) several,
[(number in the store, records.Result)], as tools/report does.  Each
format is a module of its own that turns results into the file's bytes
(one(results), several(numbered)): storage/export_json.py each result's
saved form, taken once, storage/export_csv.py lines read from its
records.  The file is written here, atomically (storage/files.py).  The formats' fields: docs/comparing.md and
docs/reports.md."""

from storage import export_csv
from storage import export_json
from storage import files

# By the option that asks for each format.
FORMATS = {"--json": export_json, "--csv": export_csv}


def write(option, results, path):
    files.write_atomically(path, FORMATS[option].one(results))


def write_all(option, numbered, path):
    files.write_atomically(path, FORMATS[option].several(numbered))
