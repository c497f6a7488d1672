"""A saved date (common/dates.py) as a caption, and read as a time as the
store sorts by it and the views do: one with an offset is that instant,
one without is this machine's local time, and one that cannot be read
sorts before all others in both."""

import contextlib
import datetime
import os
import time
import unittest

import support  # noqa: F401 (puts tools/pipeline on the path)
from common import dates  # noqa: E402


@contextlib.contextmanager
def local_zone(zone):
    """This process's local time zone set to zone for the block."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()


class SavedDates(unittest.TestCase):
    def setUp(self):
        # This machine's local time five hours east of UTC (the zone's
        # sign is the other way round), so that a date without an offset
        # read as UTC shows.
        self.addCleanup(self.restore_zone, os.environ.get("TZ"))
        os.environ["TZ"] = "Etc/GMT-5"
        time.tzset()

    @staticmethod
    def restore_zone(zone):
        if zone is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = zone
        time.tzset()

    def test_each_form_of_a_date(self):
        utc = datetime.timezone.utc
        local = datetime.datetime(2026, 12, 1, 3, 0, tzinfo=utc)
        cases = [
            ("2026-12-01T08:00:00+01:00", datetime.datetime(2026, 12, 1, 7, 0, tzinfo=utc)),
            ("2026-12-01T08:00:00", local),
            ("2026-12-01 08:00", local),
            ("2026-12-01", datetime.datetime(2026, 11, 30, 19, 0, tzinfo=utc)),
            ("yesterday", None),
            ("", None),
            (None, None),
        ]
        for text, expected in cases:
            with self.subTest(date=text):
                self.assertEqual(dates.parsed(text), expected)
                self.assertEqual(dates.moment(text), dates.EARLIEST if expected is None else expected)
                self.assertEqual(dates.seconds(text), float("-inf") if expected is None else expected.timestamp())

    def test_a_local_date_at_either_end_of_the_calendar_is_none(self):
        # East of UTC the first day begins before the calendar does; west
        # of it the last day ends after.  POSIX zones need no zone files.
        for zone in ("EST5", "JST-9"):
            with self.subTest(zone=zone), local_zone(zone):
                for text in ("0001-01-01", "9999-12-31T23:00"):
                    self.assertIsNone(dates.parsed(text), text)
                    self.assertEqual(dates.seconds(text), float("-inf"))

    def test_a_caption_is_the_date_to_the_minute_as_saved(self):
        for date, caption in [("2026-12-22T18:54:09+01:00", "2026-12-22 18:54"), ("2026-12-22", "2026-12-22"),
                              ("", "no date"), (None, "no date")]:
            self.assertEqual(dates.caption(date), caption, date)

    def test_the_store_and_the_views_sort_alike(self):
        # By the instant, whatever the offset: 22:30, 23:00 and 23:45 UTC.
        saved = ["2026-12-01T22:45:00-01:00", "not a date", "2026-12-01T23:00:00+00:00",
                 "2026-12-02T00:30:00+02:00", None]
        by_store = sorted(saved, key=dates.seconds)
        self.assertEqual(sorted(saved, key=dates.moment), by_store)
        self.assertEqual(by_store, ["not a date", None, "2026-12-02T00:30:00+02:00", "2026-12-01T23:00:00+00:00",
                                    "2026-12-01T22:45:00-01:00"])


if __name__ == "__main__":
    support.main()
