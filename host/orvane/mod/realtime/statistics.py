"""Stand-in for the package's statistics mixin of the real-time service; no
member of it is used."""


class StatisticsMixin(object):
    pass
