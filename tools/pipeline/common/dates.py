"""A saved result's date as the store, the views and the command lines
take it: as a caption (to the minute, as saved), and read as a time (an
ISO 8601 date and time, one without a UTC offset taken as this machine's
local time) to sort by.  Where a date cannot be read, the results are
still sorted: it comes before all others.

The saved date: docs/comparing.md ("Progress and the files it writes")."""

import datetime

# Where a date that cannot be read sorts: before every other.
EARLIEST = datetime.datetime.min.replace(tzinfo=datetime.timezone.utc)


def caption(date):
    """date as a caption: its day and time to the minute as saved
    ("2026-12-22 18:54"), "no date" where it has none."""
    return str(date or "no date")[:16].replace("T", " ")


def parsed(date):
    """date (a text, or anything printed as one) as an aware datetime, or
    None where it is no ISO date and time, or a local one that this
    machine's offset takes past either end of the calendar."""
    try:
        taken = datetime.datetime.fromisoformat(str(date))
        return taken if taken.tzinfo else taken.astimezone()
    except (ValueError, OverflowError):
        return None


def moment(date):
    """date as an aware datetime to sort by, EARLIEST where it cannot be read."""
    taken = parsed(date)
    return EARLIEST if taken is None else taken


def seconds(date):
    """date as seconds since the epoch to sort by (the store keeps them
    beside the date), minus infinity where it cannot be read."""
    taken = parsed(date)
    return float("-inf") if taken is None else taken.timestamp()
