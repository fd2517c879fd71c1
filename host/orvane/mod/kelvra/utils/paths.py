"""Stand-in for the package's user-paths module `orvane.mod.kelvra.utils.paths`:
the current user and the folders of users, bundles and the working folder,
and `TempDir`, a private temporary folder for the life of a `with` block.

`USER_ROOT` holds one folder per user (tests point it at a temporary
folder); `User.user_id` is the process's current user (ORVANE_USER_ID, "0"
when unset)."""
import os
import shutil
import tempfile

USER_ROOT = os.environ.get("ORVANE_USER_ROOT", os.path.join(os.path.expanduser("~"), ".orvane_users"))
WORK_DIR = os.getcwd()


class User(object):
    user_id = os.environ.get("ORVANE_USER_ID", "0")


def get_user_id():
    return User.user_id


def get_user_path(rel_path=None):
    """`rel_path` inside the current user's folder, or that folder itself."""
    base = os.path.join(USER_ROOT, str(User.user_id))
    return base if rel_path is None else os.path.join(base, rel_path)


def backtest_path(parts):
    """Folder of a data bundle: the words of `parts` under the bundles
    folder."""
    return os.path.join(USER_ROOT, "bundle", *parts)


class TempDir(object):
    """A temporary folder for the life of a `with` block; entering returns its
    path, leaving removes it with its contents (errors inside the block go on
    to the caller)."""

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
