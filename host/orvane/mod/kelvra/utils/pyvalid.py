"""Stand-in for the package's argument checks `orvane.mod.kelvra.utils.pyvalid`.

`accepts(*rules)` checks the leading parameters of a function before its
body runs, one rule per parameter in order: a type, a tuple of types, or a
validator object with `check(value) -> bool`. Values left at their defaults
are not checked, nor None given for a parameter whose default is None. A refused value raises the engine's `KVInvalidArgument`.
"""
import datetime
import functools
import inspect

import numpy as np
import pandas as pd

from trovex.utils.exception import KVInvalidArgument


class DateValidator(object):
    """Lets None, date texts ("2024-01-02", "20240102", also with a time of
    day), an empty text (no bound), dates, date-times, timestamps and
    datetime64 values through."""

    def check(self, value):
        if value is None or isinstance(value, (datetime.date, np.datetime64)):
            return True
        if isinstance(value, str):
            if not value:
                return True
            try:
                return not pd.isna(pd.Timestamp(value))
            except (ValueError, TypeError, OverflowError):
                return False
        return False

    def __repr__(self):
        return "a date"


def _describe(rule):
    if isinstance(rule, tuple):
        return " or ".join(_describe(s) for s in rule)
    if isinstance(rule, type):
        return rule.__name__
    return repr(rule)


def accepts(*rules):
    def decorate(func):
        signature = inspect.signature(func)
        names = list(signature.parameters)[: len(rules)]
        null_default = {n for n in names if signature.parameters[n].default is None}

        @functools.wraps(func)
        def checked(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            for name, rule in zip(names, rules):
                if name not in bound.arguments:
                    continue
                value = bound.arguments[name]
                if value is None and name in null_default:
                    continue
                ok = rule.check(value) if hasattr(rule, "check") else isinstance(value, rule)
                if not ok:
                    raise KVInvalidArgument(
                        "{}() argument {} must be {}, not {!r}".format(func.__name__, name, _describe(rule), value)
                    )
            return func(*args, **kwargs)

        return checked

    return decorate
