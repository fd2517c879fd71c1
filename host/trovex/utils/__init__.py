"""Stand-in for the engine's `trovex.utils` package."""


def id_gen(start=1):
    """An iterator of fresh ids: start, start + 1, ..."""
    i = start
    while True:
        yield i
        i += 1
