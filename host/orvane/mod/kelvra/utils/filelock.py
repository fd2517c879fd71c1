"""Stand-in for the package's file-lock module `orvane.mod.kelvra.utils.filelock`.

`FileLock(path, share=False)` is an advisory lock on the file `path`, taken
with flock(2): a shared lock admits other shared holders, an exclusive lock
excludes every other holder, in this process (each FileLock opens the file on
its own) and in others. The lock file is created when first needed and left
in place afterwards.
"""
import fcntl
import os


class FileLock(object):
    """An advisory lock on one file; a context manager that acquires on
    enter (blocking) and releases on exit."""

    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None

    def acquire(self, blocking=True):
        """Takes the lock; with `blocking` false returns False at once when
        another holder stands in the way. Returns True once held."""
        if self._fd is not None:
            raise RuntimeError("lock already held: %s" % self.path)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        op = fcntl.LOCK_SH if self.share else fcntl.LOCK_EX
        if not blocking:
            op |= fcntl.LOCK_NB
        try:
            fcntl.flock(fd, op)
        except BlockingIOError:
            os.close(fd)
            return False
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return True

    def release(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            # Closing the descriptor drops the flock.
            os.close(fd)

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.release()
        return None

    def __del__(self):
        self.release()
