"""Stand-in for the engine's entry `trovex.main`: `run` carries out one
engine pass over a run configuration (as `parse_config` makes it).

It records every call in `runs`; `fail_with` set to an exception makes the
following runs raise it. A pass makes the run environment, starts the mods
the configuration switches on (the paper broker, the real-time trading mod),
restores the stored portfolio when the pass resumes, publishes
POST_USER_INIT, runs `on_pass(env)` (the strategy's work: tests publish
fills there) and stores the portfolio and broker states through the
environment's persist provider when the pass persists."""
from trovex.data_proxy import DataProxy
from trovex.environment import Environment
from trovex.events import EVENT, Event
from trovex.mod import ModHandler

runs = []
fail_with = None
on_pass = None
# Instruments of the runs' data proxy, and its trading days (sorted dates).
instruments = []
trading_dates = []


def run(config, source_code=None, **kwargs):
    runs.append({"config": config, "source_code": source_code, "kwargs": kwargs})
    if fail_with is not None:
        raise fail_with
    env = Environment(config)
    env.data_proxy = DataProxy(instruments)
    env.data_proxy.trading_dates = list(trading_dates)
    handler = ModHandler()
    handler.set_env(env)
    handler.start_up()
    env.portfolio = env.broker.get_portfolio()
    base = config["base"]
    provider = env.persist_provider
    if base.get("resume_mode") and provider is not None:
        state = provider.load("portfolio")
        if state is not None:
            env.portfolio.set_state(state)
    env.calendar_dt = env.trading_dt = base.get("current_dt")
    env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
    if on_pass is not None:
        on_pass(env)
    if base.get("persist") and provider is not None:
        provider.store("portfolio", env.portfolio.get_state())
        provider.store("broker", env.broker.get_state_conf())
    handler.tear_down(0)
    return env
