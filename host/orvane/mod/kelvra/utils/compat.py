"""Stand-in for the package's compatibility module `orvane.mod.kelvra.utils.compat`.

pandas no longer has a Panel; `pd_Panel` is a small object of our own that
holds one data frame per security and answers by item (field), major axis
(bar time) and minor axis (security) as a panel would.
"""
import pandas as pd


class pd_Panel(object):
    """Frames keyed by security. With orient "minor" (the only orient the
    research functions use) the fields are the items, the bar times the major
    axis and the securities the minor axis."""

    def __init__(self, frames=None):
        self._frames = dict(frames or {})

    @classmethod
    def from_dict(cls, data, orient="items"):
        if orient != "minor":
            raise NotImplementedError("only orient='minor' is supported")
        return cls(data)

    @property
    def items(self):
        names = []
        for frame in self._frames.values():
            for c in frame.columns:
                if c not in names:
                    names.append(c)
        return pd.Index(names)

    @property
    def major_axis(self):
        index = None
        for frame in self._frames.values():
            index = frame.index if index is None else index.union(frame.index)
        return index if index is not None else pd.Index([])

    @property
    def minor_axis(self):
        return pd.Index(list(self._frames))

    def __getitem__(self, item):
        """One field: a frame of bar times by security."""
        return pd.DataFrame(
            {code: frame[item] for code, frame in self._frames.items() if item in frame.columns},
            index=self.major_axis,
            columns=[code for code, frame in self._frames.items() if item in frame.columns],
        )

    def minor_xs(self, key):
        """One security's frame of bar times by field."""
        return self._frames[key]

    def major_xs(self, key):
        """One bar time: a frame of fields by security."""
        return pd.DataFrame({code: frame.loc[key] for code, frame in self._frames.items() if key in frame.index})

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)

    def keys(self):
        return self.items

    @property
    def empty(self):
        return all(frame.empty for frame in self._frames.values())

    def __repr__(self):
        return "<pd_Panel: {} items x {} major x {} minor>".format(
            len(self.items), len(self.major_axis), len(self.minor_axis)
        )
