"""Stand-in for the engine's mod manager `trovex.mod`: starts the mods that
the run configuration's section `mod` switches on, in priority order."""
from trovex.interface import AbstractMod
from trovex.portfolio import PaperBroker


class PaperMod(AbstractMod):
    """A paper-trading mod (`stock_paper`, `fund_paper`, ...): installs the
    paper broker."""

    def start_up(self, env, mod_config):
        env.broker = PaperBroker(env)

    def tear_down(self, code, exception=None):
        pass


class IdleMod(AbstractMod):
    """A mod whose work lies outside these stand-ins (`kelvra`, `tick`, ...)."""

    def start_up(self, env, mod_config):
        pass

    def tear_down(self, code, exception=None):
        pass


def _realtime_mod():
    from orvane.mod.realtime.mod import RealtimeTradeMod

    return RealtimeTradeMod()


# Mod name -> factory; tests may add their own.
MOD_FACTORIES = {
    "stock_paper": PaperMod,
    "fund_paper": PaperMod,
    "metal_paper": PaperMod,
    "forex_paper": PaperMod,
    "kelvra": IdleMod,
    "tick": IdleMod,
    "memory": IdleMod,
    "realtime": _realtime_mod,
}


class ModHandler(object):
    def __init__(self):
        self._env = None
        self._mods = []

    def set_env(self, env):
        self._env = env

    def start_up(self):
        sections = self._env.config["mod"] if self._env.config else {}
        enabled = [(name, section) for name, section in sections.items() if section.get("enabled", False)]
        enabled.sort(key=lambda item: item[1].get("priority", 100))
        for name, section in enabled:
            mod = MOD_FACTORIES[name]()
            mod.start_up(self._env, section)
            self._mods.append(mod)

    def tear_down(self, code, exception=None):
        for mod in reversed(self._mods):
            mod.tear_down(code, exception)
