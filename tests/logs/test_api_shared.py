import pytest

from trovex.const import EXECUTION_PHASE
from trovex.execution_context import ExecutionContext
from trovex.utils.exception import KVInvalidArgument

ENABLE_ERROR = "enable_profile 参数不是 list() 类型"


@pytest.fixture
def on_init():
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        yield


def test_module_surface(api):
    assert api.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    assert api.set_benchmark.__name__ == "set_benchmark"
    assert api.set_benchmark.__doc__ == "\n    设置基准\n    "
    assert api.enable_profile.__name__ == "enable_profile" and api.enable_profile.__doc__ is None
    from orvane.mod.kelvra.utils import recorder

    assert api.log is recorder.log and api.in_log is recorder.in_log
    assert api.noop(1, a=2) is None


def test_export_as_api_publishes_engine_wrapped(api, monkeypatch):
    monkeypatch.setattr(api, "__all__", list(api.__all__))

    def helper():
        return 7

    published = api.export_as_api(helper)
    assert api.__all__[-1] == "helper"
    assert published is not helper and published.__wrapped__ is helper and published() == 7


# ---- enable_profile -------------------------------------------------------


def test_enable_profile_passes_the_list_itself(api, env):
    functions = ["f", "g"]
    assert api.enable_profile(functions) is None
    assert env.config.extra.enable_profiler is True
    assert env.config.extra.profiler_functions is functions
    functions.append("h")
    assert env.config.extra.profiler_functions[-1] == "h"


def test_enable_profile_default_is_fresh_empty_list(api, env):
    api.enable_profile()
    first = env.config.extra.profiler_functions
    first.append("leak")
    api.enable_profile()
    assert env.config.extra.profiler_functions == [] and env.config.extra.enable_profiler is True


@pytest.mark.parametrize("value", [("f",), "f", len, None])
def test_enable_profile_refuses_non_list(api, env, user_log, value):
    assert api.enable_profile(value) is None
    assert user_log.calls == [("error", (ENABLE_ERROR,), {})]
    assert env.config.extra == {}


def test_enable_profile_refusal_inside_handler_reraises(api, env, user_log):
    with pytest.raises(KeyError, match="strategy's own"):
        try:
            raise KeyError("strategy's own")
        except KeyError:
            api.enable_profile(("f",))
    assert user_log.messages() == [ENABLE_ERROR]


def test_enable_profile_argument_errors(api, env):
    with pytest.raises(TypeError, match="takes from 0 to 1"):
        api.enable_profile([], [])
    with pytest.raises(TypeError, match="unexpected keyword"):
        api.enable_profile(functions=[])


@pytest.mark.parametrize("value", [["f"], ("f",)])
def test_enable_profile_in_resume_mode_does_nothing(api, make_env, user_log, value):
    env = make_env(resume_mode=True)
    assert api.enable_profile(value) is None
    assert env.config.extra == {} and user_log.calls == []


# ---- set_benchmark --------------------------------------------------------


def test_set_benchmark_in_backtest(api, env, in_log, on_init):
    assert api.set_benchmark("000300.XSHG") is None
    assert env.config.base.benchmark == "000300.XSHG"
    assert in_log.calls == [("info", ("000300.XSHG",), {"type": "BENCHMARK"})]


def test_set_benchmark_writes_through_internal_log(api, env, user_log, on_init):
    api.set_benchmark("IF88.CCFX")
    assert user_log.calls == [("info", ("IF88.CCFX",), {})]


def test_set_benchmark_invalid_id(api, env, in_log, on_init):
    env.config.base.benchmark = "old.XSHG"
    with pytest.raises(KVInvalidArgument, match="order_book_id") as err:
        api.set_benchmark("not an id")
    assert err.value.api_name == "set_benchmark"
    assert env.config.base.benchmark == "old.XSHG" and in_log.calls == []


@pytest.mark.parametrize("resume_mode", [False, True])
def test_set_benchmark_outside_init_refused(api, make_env, in_log, resume_mode):
    env = make_env(resume_mode=resume_mode)
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        with pytest.raises(RuntimeError, match="set_benchmark"):
            api.set_benchmark("000300.XSHG")
    assert "benchmark" not in env.config.base and in_log.calls == []


def test_set_benchmark_in_resume_mode(api, make_env, in_log, on_init):
    env = make_env(resume_mode=True)
    assert api.set_benchmark("not an id") is None
    assert "benchmark" not in env.config.base and in_log.calls == []


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a.X", "b.X"), {}), ((), {"order_book_id": "a.X"})])
def test_set_benchmark_takes_one_positional(api, env, on_init, args, kwargs):
    with pytest.raises(TypeError, match="set_benchmark"):
        api.set_benchmark(*args, **kwargs)


# ---- record, record_json ---------------------------------------------------


def test_record_merges_values(api, env):
    api.record(a=1)
    api.record(a=2, b=3)
    assert env.record_dict == {"a": 2, "b": 3}


def test_record_after_clear_starts_new_mapping(api, env):
    api.record(a=1)
    cleared = env.record_dict = {}
    api.record(b=2)
    assert env.record_dict == {"b": 2} and env.record_dict is not cleared and cleared == {}


def test_record_keeps_its_own_copy(api, env):
    values = {"a": 1}
    api.record(**values)
    values["a"] = 2
    assert env.record_dict == {"a": 1}


def test_record_without_values_while_unset(api, env):
    assert not hasattr(env, "record_dict")
    api.record()
    assert env.record_dict == {}


def test_record_outside_run(api):
    from trovex.environment import Environment

    assert Environment._env is None
    assert api.record(a=1) is None


@pytest.mark.parametrize("name", ["record", "record_json"])
def test_record_refuses_positional(api, env, name):
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given") as err:
        getattr(api, name)({"a": 1})
    assert err.value.api_name == name and not hasattr(env, "record_dict")


def test_record_json_stores_json_texts(api, env):
    api.record_json(text="s", nums=[1, 2.5], nan=float("nan"), name="中", m={"k": None})
    assert env.record_dict == {"text": '"s"', "nums": "[1, 2.5]", "nan": "NaN", "name": '"\\u4e2d"',
                               "m": '{"k": null}'}


def test_record_json_unencodable_value_stores_nothing(api, env):
    with pytest.raises(TypeError, match="not JSON serializable"):
        api.record_json(a=1, b=object(), c=2)
    assert not hasattr(env, "record_dict")


# ---- run-mode decorators --------------------------------------------------


@pytest.fixture
def probe(api):
    calls = []

    class Probe(object):
        @api.backtest_mode_noeffect
        def live_only(self, x, y=0):
            """doc"""
            calls.append((x, y))
            return x + y

        @api.resume_mode_noeffect
        def backtest_only(self, x):
            calls.append(x)
            return x

    return Probe(), calls


def test_mode_wrappers_keep_function_and_bind(probe):
    obj, _ = probe
    method = type(obj).live_only
    assert method.__name__ == "live_only" and method.__doc__ == "doc"
    assert method.__qualname__.endswith("Probe.live_only") and method.__wrapped__.__name__ == "live_only"
    assert obj.live_only.__self__ is obj


@pytest.mark.parametrize("resume_mode, live, backtest", [(False, None, 5), (True, 3, None)])
def test_mode_read_at_each_call(probe, make_env, resume_mode, live, backtest):
    obj, calls = probe
    make_env(resume_mode=resume_mode)
    assert obj.live_only(1, y=2) == live
    assert obj.backtest_only(5) == backtest
    assert len(calls) == 1
