"""Stand-in for the engine's bar map `trovex.model.bar`."""


class BarMap(object):
    """Current bars of a run, over the data proxy, at one frequency; moved
    to a time with `update_dt`."""

    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self.frequency = frequency
        self.dt = None

    def update_dt(self, dt):
        self.dt = dt
