from types import SimpleNamespace

import pytest

from trovex.events import EVENT, Event

ORDER_EVENTS = [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
                EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS, EVENT.ORDER_CANCELLATION_REJECT,
                EVENT.ORDER_UNSOLICITED_UPDATE]


@pytest.fixture
def hooks():
    from orvane.mod.kelvra import event_hooks

    return event_hooks


@pytest.fixture
def run(env, hooks):
    """A run whose strategy globals are `scope`; `start()` registers the
    hooks and publishes PRE_STRATEGY_RUN."""
    calls = []
    strategy = SimpleNamespace(scope={}, user_context="context")
    env.user_strategy = strategy

    def start():
        hooks.EventFunc(env).register_event()
        env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))

    def on_order(context, order):
        calls.append(("order", context, order))
        return "order result"

    def on_trade(context, trade):
        calls.append(("trade", context, trade))

    return SimpleNamespace(env=env, bus=env.event_bus, strategy=strategy, calls=calls, start=start,
                           on_order=on_order, on_trade=on_trade)


def hook_listeners(bus):
    return {e: bus.listeners(e) for e in ORDER_EVENTS + [EVENT.TRADE] if bus.listeners(e)}


@pytest.mark.parametrize("names", [(), ("on_order",), ("on_trade",), ("on_order", "on_trade")])
def test_listeners_added_per_hook(run, names):
    for name in names:
        run.strategy.scope[name] = getattr(run, name)
    run.start()
    found = hook_listeners(run.bus)
    expected = set(ORDER_EVENTS) if "on_order" in names else set()
    if names:
        expected.add(EVENT.TRADE)
    assert set(found) == expected
    if "on_order" in names:
        # One listener object for every order event and the fill.
        assert len({id(found[e][0]) for e in found}) == 1
    assert len(found.get(EVENT.TRADE, [])) == len(names)
    assert len(run.bus.listeners(EVENT.PRE_STRATEGY_RUN)) == 1


def test_hooks_called_with_context_and_event_field(run):
    run.strategy.scope.update(on_order=run.on_order, on_trade=run.on_trade)
    run.start()
    for event_type in ORDER_EVENTS:
        run.bus.publish_event(Event(event_type, order=event_type.name))
    run.bus.publish_event(Event(EVENT.TRADE, order="fill order", trade="fill"))
    expected = [("order", "context", e.name) for e in ORDER_EVENTS]
    # On a fill the order hook comes first.
    expected += [("order", "context", "fill order"), ("trade", "context", "fill")]
    assert run.calls == expected


def test_listener_hands_back_hook_result(run):
    run.strategy.scope.update(on_order=run.on_order, on_trade=run.on_trade)
    run.start()
    order_listener, trade_listener = run.bus.listeners(EVENT.TRADE)
    event = Event(EVENT.TRADE, order=1, trade=2)
    assert order_listener(event) == "order result"
    assert trade_listener(event) is None


@pytest.mark.parametrize("value", [None, 0, ""])
def test_false_values_are_no_hooks(run, value):
    run.strategy.scope.update(on_order=value, on_trade=value)
    run.start()
    assert hook_listeners(run.bus) == {}


def test_context_read_at_each_event(run):
    run.strategy.scope["on_trade"] = run.on_trade
    run.start()
    run.strategy.user_context = "new context"
    run.bus.publish_event(Event(EVENT.TRADE, trade="t"))
    assert run.calls == [("trade", "new context", "t")]


def test_hook_error_reaches_publisher_and_listeners_stay(run):
    def on_order(context, order):
        raise ValueError("strategy bug")

    run.strategy.scope["on_order"] = on_order
    run.start()
    before = hook_listeners(run.bus)
    with pytest.raises(ValueError, match="strategy bug"):
        run.bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order=1))
    assert hook_listeners(run.bus) == before


def test_non_callable_hook_fails_at_event(run):
    run.strategy.scope["on_trade"] = "not a function"
    run.start()
    with pytest.raises(TypeError):
        run.bus.publish_event(Event(EVENT.TRADE, trade=1))


@pytest.mark.parametrize("event_kwargs, missing", [({}, "order"), ({"order": 1}, None)])
def test_missing_event_field_or_context(run, event_kwargs, missing):
    run.strategy.scope["on_order"] = run.on_order
    run.start()
    if missing is None:
        del run.strategy.user_context
        missing = "user_context"
    with pytest.raises(AttributeError, match=missing):
        run.bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, **event_kwargs))
    assert run.calls == []


def test_strategy_without_scope_fails_load(run):
    run.env.user_strategy = SimpleNamespace(user_context=None)
    with pytest.raises(AttributeError, match="scope"):
        run.start()
    assert hook_listeners(run.bus) == {}


def test_failed_trade_lookup_keeps_order_listeners(run):
    class Scope(object):
        def get(self, name):
            if name == "on_trade":
                raise KeyError(name)
            return run.on_order

    run.strategy.scope = Scope()
    with pytest.raises(KeyError):
        run.start()
    found = hook_listeners(run.bus)
    assert set(found) == set(ORDER_EVENTS) | {EVENT.TRADE} and len(found[EVENT.TRADE]) == 1


def test_load_strategy_ignores_event(run, hooks):
    run.strategy.scope["on_trade"] = run.on_trade
    hooks.EventFunc(env=run.env).load_strategy(None)
    assert len(run.bus.listeners(EVENT.TRADE)) == 1


def test_class_surface(hooks, env):
    cls = hooks.EventFunc
    assert cls.__bases__ == (object,) and cls.load_strategy.__doc__ == "加载用户策略内事件函数\n        "
    assert hooks.EventFunc(env)._env is env
    with pytest.raises(TypeError, match="env"):
        cls()
    with pytest.raises(TypeError):
        cls(env, env)
    with pytest.raises(TypeError):
        cls(env).load_strategy()


@pytest.mark.parametrize("name, attr", [(None, "hook"), ("other", "other"), ("", "hook")])
def test_register_sets_static_method(hooks, env, name, attr):
    class Sub(hooks.EventFunc):
        pass

    def hook(*args):
        return args

    decorator = Sub.register(name) if name is not None else Sub(env).register()
    assert decorator.__name__ == "_wrapper"
    assert decorator(hook) is hook
    assert Sub.__dict__[attr].__func__ is hook and not hasattr(hooks.EventFunc, attr)
    assert getattr(Sub(env), attr)(1, 2) == (1, 2)
    Sub.register(attr)(len)
    assert getattr(Sub, attr)("abc") == 3
