"""Stand-in for the engine's data-source base `trovex.data.base_data_source`."""


class BaseDataSource(object):
    """Base of data sources. `get_all_instruments` yields every instrument
    record of the source's instrument store `_instruments`."""

    def get_all_instruments(self):
        return self._instruments.get_all_instruments()
