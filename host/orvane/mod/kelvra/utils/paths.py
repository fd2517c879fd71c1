"""Stand-in for the host's user-paths module `orvane.mod.kelvra.utils.paths`.

Only `get_user_id` is provided: the current platform user's id, as text,
taken from the environment variable ORVANE_USER_ID (default "0").
"""
import os


def get_user_id():
    return os.environ.get("ORVANE_USER_ID", "0")
