"""`realtime_trade` and its market schedules, the paper-account view and
the portfolio measure lookup."""
import datetime
import gc

import pandas as pd
import pytest

from trovex.environment import Environment


@pytest.fixture
def recorded_start(realtime, monkeypatch):
    calls = []

    class Service(realtime.RealtimeService):
        def start(self, target_time, recover_dt=False):
            calls.append((self, target_time, recover_dt))
            return "started"

    monkeypatch.setattr(realtime, "RealtimeService", Service)
    return calls


KW = dict(name="entry", source_code="", capital_base=1, benchmark=None)


@pytest.mark.parametrize(
    "args, window, points",
    [
        ((), ("04:00:00", "15:30:00"), ["04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00",
                                        "15:15:00", "15:30:00"]),
        (("STKFUS",), ("04:00:00", "21:01:00"), ["04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00",
                                                 "09:30:00", "09:31:00", "15:15:00", "15:30:00", "20:30:00",
                                                 "21:01:00"]),
        (("FUTURES", "MINUTE"), ("04:00:00", "21:01:00"), []),
        (("FUND",), ("09:00:00", "15:30:00"), ["09:00:00", "09:31:00", "15:15:00", "15:30:00"]),
    ],
)
def test_schedules_reach_the_service(realtime, recorded_start, calendar, args, window, points):
    assert realtime.realtime_trade(*args, **KW) == "started"
    ((service, target, mode),) = recorded_start
    assert (service.start_time, service.end_time) == tuple(pd.Timedelta(w) for w in window)
    assert target == [pd.Timedelta(p) for p in points] and mode is False
    assert service.stock_market == (args[0] if args else "STOCK")


def test_mode_reaches_start_unchanged_and_dry_run_starts_nothing(realtime, recorded_start, calendar):
    realtime.realtime_trade("STOCK", "DAILY", False, "today", **KW)
    assert recorded_start[-1][2] == "today"
    s = realtime.realtime_trade(dry_run=True, **KW)
    assert isinstance(s, realtime.RealtimeService) and len(recorded_start) == 1


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        (("FUND", "MINUTE"), {}, KeyError, "MINUTE"),
        (("stock",), {}, KeyError, "stock"),
        (("STOCK", "TICK"), {}, KeyError, "TICK"),
        ((), {"start_time": 1}, TypeError, "multiple values for keyword argument 'start_time'"),
        (("STOCK", "DAILY", True, False, 1), {}, TypeError,
         r"^realtime_trade\(\) takes from 0 to 4 positional arguments but 5 were given$"),
        (("STOCK",), {"stock_market": "FUND"}, TypeError,
         r"^realtime_trade\(\) got multiple values for argument 'stock_market'$"),
    ],
)
def test_refused_calls_build_nothing(realtime, calendar, user_root, args, kwargs, error, match):
    with pytest.raises(error, match=match):
        realtime.realtime_trade(*args, **dict(KW, **kwargs))
    assert not (user_root / "persist").exists()


def test_entry_signature(realtime):
    import inspect

    assert str(inspect.signature(realtime.realtime_trade)) == (
        "(stock_market='STOCK', frequency='DAILY', dry_run=False, recover_dt=False, **kwargs)")


# ---- paper-account view ----------------------------------------------------------


class FixedNow(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 1, 3, 10, 15, 30, 123456)


@pytest.fixture
def ztpaper(user_root, monkeypatch):
    from orvane.mod.kelvra.modules.ztcelery_utils import ztpaper

    monkeypatch.setattr(ztpaper, "datetime", FixedNow)
    saved = Environment._env
    yield ztpaper
    Environment._env = saved


@pytest.fixture
def loads(ztpaper, monkeypatch):
    keys = []
    base = ztpaper.DiskPersistProvider

    class Counting(base):
        def load(self, key):
            keys.append(key)
            return base.load(self, key)

    monkeypatch.setattr(ztpaper, "DiskPersistProvider", Counting)
    return keys


def test_fresh_store_and_one_build(ztpaper, loads, tmp_path):
    view = ztpaper.ZtPaper("STOCK", "DAILY", "p1", 5000, str(tmp_path))
    assert not hasattr(view, "_own_env")
    assert (view.total_asset_value, view.ending_cash, view.market_value, view.profit_and_loss) == (5000, 5000, 0, 0)
    assert view.positions == []
    assert loads == ["portfolio", "broker"]
    env = Environment.get_instance()
    assert env.portfolio is view.portfolio and env.calendar_dt == FixedNow.now()
    assert env.bar_dict.frequency == "1d" and env.bar_dict.dt == FixedNow.now()


def test_stored_state_is_restored(ztpaper, loads, make_service, clock, engine, tmp_path):
    from trovex.portfolio import Portfolio, StockAccount

    account = StockAccount(800)
    pos = account.positions.get_or_create("000001.XSHE")
    pos._quantity, pos._avg_price = 20, 10.0
    (tmp_path / "portfolio").write_bytes(Portfolio({"STOCK": account}).get_state())
    (tmp_path / "broker").write_bytes(b'{"orders": 3}')
    view = ztpaper.ZtPaper("FUTURES", "MINUTE", "p1", 5000, str(tmp_path))
    assert (view.total_asset_value, view.ending_cash, view.market_value) == (1000.0, 800, 200.0)
    assert view.positions == [{"symbol_ty": "CUSTOM", "asset_code": "000001.XSHE", "avg_price": 10.0, "pos_amount": 20,
                               "pos_value": 200.0, "pos_type": "STOCK", "position_date": "2024-01-03T10:15:30"}]
    assert Environment.get_instance().broker.state_conf == {"orders": 3}


class FailingLookup(object):
    """A broker member whose lookup fails with `error`."""

    def __init__(self, error):
        self.error = error

    def __get__(self, obj, kind=None):
        raise self.error


@pytest.mark.parametrize("member", [None, FailingLookup(RuntimeError("lookup")), FailingLookup(KeyboardInterrupt())])
def test_broker_without_state_of_its_own(ztpaper, loads, tmp_path, monkeypatch, member):
    """A broker lacking `set_state_conf`, or whose lookup of it fails, keeps
    no state of its own; an interruption of the lookup is no absence."""
    from trovex import mod
    from trovex.portfolio import PaperBroker

    class Plain(object):
        def __init__(self, env):
            self._p = PaperBroker(env).get_portfolio()

        def get_portfolio(self):
            return self._p

    if member is not None:
        Plain.set_state_conf = member

    class PlainMod(mod.PaperMod):
        def start_up(self, env, mod_config):
            env.broker = Plain(env)

    monkeypatch.setitem(mod.MOD_FACTORIES, "stock_paper", PlainMod)
    view = ztpaper.ZtPaper("STOCK", "DAILY", "p1", 5000, str(tmp_path))
    if isinstance(getattr(member, "error", None), KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            view.portfolio
        return
    view.portfolio
    assert loads == ["portfolio"] and Environment.get_instance().portfolio is None


@pytest.mark.parametrize("frequency, market, error", [("daily", "STOCK", KeyError), (None, "STOCK", KeyError),
                                                      ("DAILY", "METALS", KeyError), ("DAILY", None, AttributeError)])
def test_bad_words_fail_before_any_environment(ztpaper, tmp_path, frequency, market, error):
    Environment._env = None
    view = ztpaper.ZtPaper(market, frequency, "p1", 5000, str(tmp_path))
    for _ in range(2):
        with pytest.raises(error):
            view.total_asset_value
    assert Environment._env is None


class Rows(object):
    def __init__(self, *rows):
        self.rows = rows

    def output_json(self):
        return list(self.rows)


class FakePortfolio(object):
    def __init__(self, positions):
        self.positions = positions


def test_position_rows(ztpaper, tmp_path):
    import collections

    kept = {"asset_code": "B", "position_date": "old", "pos_amount": 1}
    view = ztpaper.ZtPaper("STOCK", "DAILY", "p1", 1, str(tmp_path))
    view.portfolio = FakePortfolio(collections.OrderedDict(
        [("a", Rows({"asset_code": "A1"}, [("asset_code", "A2")])), ("b", Rows(kept)), ("c", Rows())]))
    rows = view.positions
    assert rows == [{"asset_code": "A1", "position_date": "2024-01-03T10:15:30"},
                    {"asset_code": "A2", "position_date": "2024-01-03T10:15:30"},
                    {"asset_code": "B", "position_date": "2024-01-03T10:15:30", "pos_amount": 1}]
    assert list(rows[2]) == ["asset_code", "position_date", "pos_amount"] and kept["position_date"] == "old"
    view.portfolio = FakePortfolio({"x": Rows(None)})
    with pytest.raises(TypeError):
        view.positions


def test_destructor_drops_only_its_own_environment(ztpaper, tmp_path):
    Environment._env = None
    first = ztpaper.ZtPaper("STOCK", "DAILY", "p1", 1, str(tmp_path))
    first.portfolio
    second = ztpaper.ZtPaper("STOCK", "DAILY", "p2", 1, str(tmp_path))
    second.portfolio
    newest = Environment.get_instance()
    del first
    gc.collect()
    assert Environment.get_instance() is newest
    idle = ztpaper.ZtPaper("STOCK", "DAILY", "p3", 1, str(tmp_path))
    del idle
    gc.collect()
    assert Environment.get_instance() is newest
    del second
    gc.collect()
    assert Environment.get_instance() is None


def test_persist_gives_a_new_view_each_time(make_service, ztpaper):
    s = make_service("viewed")
    a, b = s.persist, s.persist
    assert a is not b and a.paper_id == "viewed" and (a.stock_market, a.frequency, a.capital_base) == \
        ("STOCK", "DAILY", 100000)


# ---- portfolio measure ---------------------------------------------------------------


def test_portfolio_measure(user_root):
    from orvane.mod.kelvra.modules.ztcelery_utils import book_util
    from orvane.mod.kelvra.modules.ztcelery_utils.PortfolioMeasureKV import PortfolioMeasureSTOCK

    assert list(book_util.Market_Portfolio_Measure) == [None, "STOCK", "FUTURES", "STKFUS"]
    made = [book_util.get_portfolio_measure(), book_util.get_portfolio_measure("FUTURES"),
            book_util.get_portfolio_measure(market="STKFUS"), book_util.get_portfolio_measure(None)]
    assert all(type(m) is PortfolioMeasureSTOCK for m in made) and len(set(map(id, made))) == 4
    for market in ("FUND", "stock"):
        with pytest.raises(KeyError, match=market):
            book_util.get_portfolio_measure(market)
    with pytest.raises(TypeError, match=r"^get_portfolio_measure\(\) takes from 0 to 1 positional arguments but 2 were"):
        book_util.get_portfolio_measure("STOCK", "x")


def test_portfolio_measure_load_fails_with_the_sibling(run_fresh):
    proc = run_fresh(
        """
        import sys
        from orvane.mod.kelvra.modules.ztcelery_utils import PortfolioMeasureKV
        del PortfolioMeasureKV.PortfolioMeasureSTOCK
        try:
            from orvane.mod.kelvra.modules.ztcelery_utils import book_util
        except ImportError as e:
            print(type(e).__name__, e)
        """
    )
    assert proc.stdout.strip().startswith("ImportError cannot import name 'PortfolioMeasureSTOCK'")
