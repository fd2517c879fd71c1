"""Stand-in package of the host; joins the built modules of the same path."""
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)


def update_invalid_nan(getter):
    """Stand-in for the stock model's value guard: wraps a getter of a
    position value so that a value that is no number (None) reads as
    not-a-number; every other result passes unchanged."""

    def guarded(self):
        value = getter(self)
        return NaN if value is None else value

    guarded.__name__ = getattr(getter, "__name__", "guarded")
    guarded.__doc__ = getattr(getter, "__doc__", None)
    return guarded


NaN = float("nan")
