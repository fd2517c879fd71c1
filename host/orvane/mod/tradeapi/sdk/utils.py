"""Stand-in for the host's SDK helpers `orvane.mod.tradeapi.sdk.utils`.

`NameDict` is a mapping whose entries also read as attributes.
"""


class NameDict(dict):
    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)

    def __setattr__(self, name, value):
        self[name] = value
