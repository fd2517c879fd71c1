"""Stand-in for the strategy engine `trovex`: only what the native modules
call, with the behaviour they rely on."""

# Strategy functions published to strategy code for the current run, by name.
exported_apis = {}


def export_as_api(func):
    """Publishes `func` to strategy code under its own name; returns it."""
    exported_apis[func.__name__] = func
    return func
