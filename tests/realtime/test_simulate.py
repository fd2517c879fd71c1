"""The simulated-run base: its tables, the configuration merge and the day
test."""
import pandas as pd
import pytest

from trovex.events import EVENT

PAPER = {"kelvra": {"enabled": True, "daily_collect_trade": False}, "stock_paper": {"enabled": True}}


@pytest.fixture
def simulate(user_root):
    from orvane.mod.kelvra import simulate

    return simulate


@pytest.fixture
def service(simulate):
    return simulate.SimulateService("STOCK", "DAILY", pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"))


@pytest.mark.parametrize(
    "frequency, minutes", [("MINUTE", 1), ("DAILY", 1440), ("TICK", 1440), ("minute", 1440), (None, 1440)]
)
def test_step_follows_the_frequency_word_exactly(simulate, frequency, minutes):
    s = simulate.SimulateService("STOCK", frequency, None, None)
    assert s.time_delta == pd.Timedelta(minutes=minutes)
    assert not hasattr(s, "frequency")


def test_tables_of_a_service_built_with_nothing(simulate, user_root):
    s = simulate.SimulateService(None, None, None, None)
    assert (s.stock_market, s.start_time, s.end_time) == (None, None, None)
    assert s.map_frequncy == {"DAILY": "1d", "MINUTE": "1m", "TICK": "tick"}
    words = ["stock", "futures", "stkfus", "metal", "forex", "tick", "fund"]
    assert list(s.market_accounts) == words == list(s.market_mod_config)
    bundle = str(user_root.parent / "bundle" / "trovex")
    assert s.market_mod_config["tick"]["base"]["data_bundle_path"] == bundle + "/tick"
    assert s.market_mod_config["futures"]["base"] == {"data_bundle_path": bundle + "/stock"}


@pytest.mark.parametrize(
    "market, account, base_extra, mods",
    [
        ("futures", "stock", {}, PAPER),
        ("stkfus", "stock", {}, PAPER),
        ("forex", "forex", {}, {"kelvra": {"enabled": True, "daily_collect_trade": False,
                                           "daily_last_event": EVENT.POST_SETTLEMENT},
                                "forex_paper": {"enabled": True}}),
        ("tick", "stock", {"frequency": "tick", "matching_type": "last"},
         {"kelvra": {"enabled": True}, "tick": {"enabled": True}, "memory": {"enabled": False}}),
        ("fund", "fund", {}, {"kelvra": {"enabled": True, "daily_collect_trade": False},
                              "fund_paper": {"enabled": True}}),
    ],
)
def test_gen_mod_config_merges_account_and_market_fragment(service, engine, market, account, base_extra, mods):
    from trovex.utils import config as engine_config

    base_config = {"base": {"start_date": "2024-01-02"}}
    result = service.gen_mod_config(base_config, market, 5000)
    base = dict(base_config["base"])
    assert base.pop("accounts") == {account: 5000}
    assert base.pop("data_bundle_path").endswith("/" + ("tick" if market == "tick" else account))
    assert base == dict({"start_date": "2024-01-02"}, **base_extra)
    assert base_config["mod"] == mods
    assert engine_config.calls[-1] == (base_config, {})
    assert result["mod"] == mods
    if market == "forex":
        assert base_config["mod"]["kelvra"]["daily_last_event"] is EVENT.POST_SETTLEMENT


def test_merge_keeps_the_pass_keys_and_passes_keywords_on(service, engine):
    from trovex.utils import config as engine_config

    base_config = {"mod": {"kelvra": {"enable_stream_sink": False}, "realtime": {"enabled": True}}}
    service.gen_mod_config(base_config, "stock", 1, source_code="x = 1")
    assert base_config["mod"]["kelvra"] == {"enable_stream_sink": False, "enabled": True, "daily_collect_trade": False}
    assert base_config["mod"]["realtime"] == {"enabled": True}
    assert engine_config.calls[-1][1] == {"source_code": "x = 1"}
    assert "source_code" not in base_config["base"]


def test_each_run_gets_its_own_copy_of_the_fragment(service, engine):
    first = {}
    service.gen_mod_config(first, "stock", 1)
    first["mod"]["stock_paper"]["enabled"] = False
    second = {}
    service.gen_mod_config(second, "stock", 1)
    assert second["mod"]["stock_paper"] == {"enabled": True}
    assert service.market_mod_config["stock"]["mod"]["stock_paper"] == {"enabled": True}


def test_unknown_market_word_fails_before_the_merge(service, engine):
    base_config = {"base": {"x": 1}}
    with pytest.raises(KeyError, match="STOCK"):
        service.gen_mod_config(base_config, "STOCK", 1)
    assert base_config == {"base": {"x": 1}}


@pytest.mark.parametrize("market", ["STOCK", "FUTURES", "STKFUS", "FUND"])
def test_day_test_reads_the_trading_calendar(simulate, calendar, market):
    s = simulate.SimulateService(market, "DAILY", None, None)
    assert s._is_trading_day(pd.Timestamp("2024-01-02")) is True
    assert s._is_trading_day(pd.Timestamp("2024-01-01")) is False
    assert s._is_trading_day(pd.Timestamp("2024-01-06")) is False


def test_day_test_of_an_unknown_market(simulate, calendar):
    with pytest.raises(KeyError, match="metal"):
        simulate.SimulateService("metal", "DAILY", None, None)._is_trading_day(pd.Timestamp("2024-01-02"))


def test_main_forwards_to_the_engine_entry(simulate, service, monkeypatch):
    calls = []
    monkeypatch.setattr(simulate, "main", lambda *a, **k: calls.append((a, k)) or "done")
    assert service.main(1, b=2) == "done"
    assert calls == [((1,), {"b": 2})]
