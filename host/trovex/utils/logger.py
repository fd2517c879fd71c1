"""Stand-in for the engine's loggers `trovex.utils.logger`: named loggers with
`info`, `warn` and `error` over the standard logging module, and
`log_tofile`, which sends a logger's output to a file."""
import logging


class EngineLogger(object):
    """One engine logger. A call takes a text or a message key and an
    optional `extra` map of fields, kept on the record as `fields`. The
    level methods are plain attributes, so a run may point them elsewhere
    (the engine's `user_log` and `user_system_log` are rebound so)."""

    def __init__(self, name):
        self.name = name
        self.logger = logging.getLogger("trovex." + name)

    def _log(self, level, msg, extra):
        self.logger.log(level, "%s", msg, extra={"fields": extra} if extra is not None else None)

    def info(self, msg, extra=None):
        self._log(logging.INFO, msg, extra)

    def warn(self, msg, extra=None):
        self._log(logging.WARNING, msg, extra)

    def error(self, msg, extra=None):
        self._log(logging.ERROR, msg, extra)


system_log = EngineLogger("system_log")
basic_system_log = EngineLogger("basic_system_log")
user_system_log = EngineLogger("user_system_log")
user_log = EngineLogger("user_log")
user_normal_log = EngineLogger("user_normal_log")


def log_tofile(logger, filename):
    """Adds a file handler for `filename` to the logger and returns it."""
    handler = logging.FileHandler(filename, encoding="utf-8")
    logger.logger.addHandler(handler)
    return handler
