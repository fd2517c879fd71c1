"""Stand-in for the host's package loggers `orvane.utils.logger`.

`system_log` and `user_log` are standard loggers; callers pass a message (or
a message key) and, for structured records, an `extra` map of fields.
"""
import logging

system_log = logging.getLogger("orvane.system")
user_log = logging.getLogger("orvane.user")
