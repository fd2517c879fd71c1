"""Stand-in for the engine's `trovex.api.api_base`: the error handling put
around strategy API functions."""
from functools import wraps


def decorate_api_exc(func):
    """Runs `func` inside the engine's error handling for strategy API calls:
    same arguments and result; an error raised inside gets the API's name as
    `api_name` and passes on to the strategy."""

    @wraps(func)
    def api_exc_patch(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            if not hasattr(exc, "api_name"):
                exc.api_name = func.__name__
            raise

    return api_exc_patch
