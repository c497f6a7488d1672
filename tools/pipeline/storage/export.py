"""The formats results are exported in (--json, --csv): one module each,
storage/export_json.py and storage/export_csv.py, both of one interface:

    write(results, path)       one result, as tools/compare writes it
    write_all(numbered, path)  several, [(number in the store, results)],
                               as tools/report writes them

Each writes its file atomically (storage/files.py).  The formats' fields:
docs/comparing.md and docs/reports.md."""

from storage import export_csv
from storage import export_json

# By the option that asks for each format.
FORMATS = {"--json": export_json, "--csv": export_csv}
