"""Stand-in for the package's user-paths module `orvane.mod.kelvra.utils.paths`:
`TempDir`, a context that makes a private temporary folder on entry and removes
it with its contents on exit (errors inside the block go on to the caller)."""
import shutil
import tempfile


class TempDir(object):
    """A temporary folder for the life of a `with` block; entering returns its
    path."""

    entered = 0  # how many blocks have been entered, for tests

    def __init__(self):
        self.path = None

    def __enter__(self):
        type(self).entered += 1
        self.path = tempfile.mkdtemp(prefix="orvane-")
        return self.path

    def __exit__(self, exc_type, exc, tb):
        shutil.rmtree(self.path, ignore_errors=True)
        self.path = None
        return False
