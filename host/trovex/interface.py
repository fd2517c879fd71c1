"""Stand-in for the engine's `trovex.interface`: the mod base class."""
import abc


class AbstractMod(abc.ABC):
    """An engine extension: `start_up(env, mod_config)` at the start of a
    run, `tear_down(code, exception=None)` at its end."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, code, exception=None):
        raise NotImplementedError
