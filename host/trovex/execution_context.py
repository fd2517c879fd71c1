"""Stand-in for the engine's `trovex.execution_context`: the phase a strategy
is running in, and the rule that lets an API function run only in given
phases."""
from functools import wraps


class ExecutionContext(object):
    """Entering one sets the current phase until it is left."""

    _stack = []

    def __init__(self, phase):
        self.phase = phase

    def __enter__(self):
        ExecutionContext._stack.append(self.phase)
        return self

    def __exit__(self, *exc):
        ExecutionContext._stack.pop()

    @classmethod
    def current_phase(cls):
        return cls._stack[-1] if cls._stack else None

    @staticmethod
    def enforce_phase(*phases):
        def decorator(func):
            @wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext.current_phase()
                if phase not in phases:
                    raise RuntimeError("You cannot call {} when executing {}".format(func.__name__, phase))
                return func(*args, **kwargs)

            return wrapper

        return decorator
