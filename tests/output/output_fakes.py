"""Fakes of the run-output tests: a trade or position with a fixed display
row, a line profiler and a data proxy."""
import datetime


class Row(object):
    """A trade or position whose display row is fixed."""

    def __init__(self, row):
        self.row = row

    def output_json(self):
        return self.row


class Profiler(object):
    def __init__(self, text):
        self.text = text

    def print_stats(self, stream):
        stream.write(self.text)


class Proxy(object):
    def __init__(self):
        self.asked = []

    def get_previous_trading_date(self, date):
        self.asked.append(date)
        return datetime.datetime(2024, 1, 2, 0, 0, 0) if date == datetime.date(2024, 1, 3) else None
