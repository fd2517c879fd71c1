"""Stand-in for the engine's `trovex.utils.disk_persist_provider`: the
run's stored state as one file per key in a folder."""
import os


class DiskPersistProvider(object):
    """`store(key, value)` keeps the bytes `value` under `key`; `load(key)`
    gives them back, or None when nothing is stored under that key."""

    def __init__(self, path):
        if not isinstance(path, str) or not path:
            raise ValueError("persist folder must be a non-empty text, got %r" % (path,))
        self._path = path

    def store(self, key, value):
        target = os.path.join(self._path, key)
        tmp = target + ".tmp"
        with open(tmp, "wb") as f:
            f.write(value)
        os.replace(tmp, target)

    def load(self, key):
        try:
            with open(os.path.join(self._path, key), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
