"""Stand-in package of the host; joins the built modules of the same path."""
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)


def update_invalid_nan(getter):
    """Stand-in for the stock model's value guard, which the position models
    pass nine value getters through when their class is made: whatever the
    guard gives back becomes the attribute. The stand-in gives the getter
    back unchanged, so every value passes as computed (NaN included) and
    the guard costs nothing on a read."""
    return getter
