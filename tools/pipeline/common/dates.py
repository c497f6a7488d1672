"""A saved result's date read as a time, the one reading the store, the
views and the command lines share: an ISO 8601 date and time, one
without a UTC offset taken as this machine's local time.  Where a date
cannot be read, the results are still sorted: it comes before all others.

The saved date: docs/comparing.md ("Progress and the files it writes")."""

import datetime

# Where a date that cannot be read sorts: before every other.
EARLIEST = datetime.datetime.min.replace(tzinfo=datetime.timezone.utc)


def parsed(date):
    """date (a text, or anything printed as one) as an aware datetime, or
    None where it is no ISO date and time."""
    try:
        taken = datetime.datetime.fromisoformat(str(date))
    except ValueError:
        return None
    return taken if taken.tzinfo else taken.astimezone()


def moment(date):
    """date as an aware datetime to sort by, EARLIEST where it cannot be read."""
    taken = parsed(date)
    return EARLIEST if taken is None else taken


def seconds(date):
    """date as seconds since the epoch to sort by (the store keeps them
    beside the date), minus infinity where it cannot be read."""
    taken = parsed(date)
    return float("-inf") if taken is None else taken.timestamp()
