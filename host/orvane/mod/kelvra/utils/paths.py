"""Stand-in for the package's user-paths module: the current user and the
folders of users, bundles and the working folder.

`USER_ROOT` holds one folder per user (tests point it at a temporary
folder); `User.user_id` is the process's current user."""
import os

USER_ROOT = os.environ.get("ORVANE_USER_ROOT", os.path.join(os.path.expanduser("~"), ".orvane_users"))
WORK_DIR = os.getcwd()


class User(object):
    user_id = "0"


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
