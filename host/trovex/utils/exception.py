"""Stand-in for the engine's `trovex.utils.exception`."""


class KVInvalidArgument(ValueError):
    """The engine's argument error for research and strategy API calls."""
