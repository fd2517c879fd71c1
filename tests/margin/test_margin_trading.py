import pandas as pd
import pytest

from orvane.mod.tradeapi.api import trade_app

TOKEN = "tok-SECRET-42"
RATE_MESSAGE = "该查询函数使用最小间隔为3秒，请稍后重试。"


@pytest.fixture
def mt():
    from orvane.mod.tradeapi.api import margin_trading

    return margin_trading


@pytest.fixture
def log(monkeypatch, mt):
    fake = trade_app.SystemLog()
    monkeypatch.setattr(mt, "system_log", fake)
    return fake


_epoch = [0.0]


@pytest.fixture
def clock(monkeypatch):
    # Each test starts far beyond the last one, so the shared limiter of
    # secondary_orders admits its first call.
    _epoch[0] += 1000.0
    now = [_epoch[0]]
    monkeypatch.setattr(trade_app, "clock", lambda: now[0])
    return now


@pytest.fixture
def account(mt, log, monkeypatch, clock):
    monkeypatch.setitem(trade_app.TradeAPI.tokens, "A1", TOKEN)
    return mt.TradeCredit("A1")


def ok(rows, **extra):
    result = {"Array": rows} if rows is not None else {"Count": 0}
    result.update(extra)
    return {"result": result}


def keys(log):
    return [(level, key) for level, key, _ in log.records]


FUNDS = {"EnableBalance": 1000.5, "FundAsset": 5000, "MarketValue": 4000, "FrozenBalance": 10,
         "FinCompactalance": 1, "SloCompactBalance": 2, "TotalDebit": 3, "WT_ZJ_JZC": 4,
         "FinEnableQuota": 5, "AvailableMargin": 6}


def position(code, **over):
    row = {"SecurityID": code, "Symbol": "name" + code, "ActualAmt": 200, "FrozenAmt": 0, "AvailableAmt": 200,
           "OutMainCntryUIndex": 2100, "AvgPx": 10.0, "LastPx": 10.5, "NetMoney": 0}
    row.update(over)
    return row


def test_module_surface(mt):
    assert mt.__all__ == ["TradeCredit"]
    assert issubclass(mt.TradeCredit, trade_app.TradeAPI)
    assert mt.TradeCredit.MARKET is mt.MARKET and issubclass(mt.MARKET, trade_app.TradeAPI.MARKET)
    assert list(mt.MARKET.re_convert.items()) == [
        (r"^(.+)\.SZ$", 81), (r"^(.+)\.SH$", 82), (r"^(1.+)\.OF$", 81), (r"^(5.+)\.OF$", 82)]
    for name in ("TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"):
        assert hasattr(mt, name)
    assert mt.pd is pd and mt.traceback.__name__ == "traceback"


def test_constructor(mt, account):
    assert account._trade_type == "2" and account.account_id == "A1"
    assert account._trader_rpc.requests == []
    assert mt.TradeCredit(account_id="B")._trade_type == "2"
    with pytest.raises(TypeError):
        mt.TradeCredit()
    with pytest.raises(TypeError):
        mt.TradeCredit("a", "b")


def test_portfolio_success(account, log):
    account._trader_rpc.answer(ok([FUNDS, {"EnableBalance": 0, "FundAsset": 0}]))
    p = account.portfolio
    assert isinstance(p, trade_app.NameDict)
    assert list(p.items()) == [
        ("available_cash", 1000.5), ("market_value", 4000), ("total_value", 5000), ("frozen_cash", 10),
        ("finance_debt", 1), ("stock_debt", 2), ("total_debt", 3), ("net_assets", 4),
        ("finance_available", 5), ("available_margin", 6)]
    assert p.available_cash == 1000.5 and p.frozen_cash == 10
    assert account._trader_rpc.requests == [
        {"ReqType": 1205, "method": "stockqrn", "params": {"FunID": 501001, "fund_token": TOKEN}}]
    assert log.records == [("info", "portfolio_success",
                            {"status": "success", "ReqType": 1205, "method": "stockqrn",
                             "params": {"FunID": 501001}})]


def test_portfolio_defaults_missing_fields_to_zero(account):
    account._trader_rpc.answer(ok([{"EnableBalance": 1, "FundAsset": 2}]))
    p = account.portfolio
    assert p.market_value == 0 and type(p.market_value) is int and p.available_margin == 0


@pytest.mark.parametrize("reply, tail", [
    ({"result": None, "id": 7, "error": {"message": "余额不足"}}, "账号资金查询失败(7): 余额不足"),
    ({"result": {}, "id": 7}, "账号资金查询失败(7): 参数输入有误"),
    ({"result": [], "error": {"message": ""}}, "账号资金查询失败(None): 参数输入有误"),
    ({}, "账号资金查询失败(None): 参数输入有误"),
])
def test_rejected_reply(account, log, mt, reply, tail):
    account._trader_rpc.answer(reply)
    with pytest.raises(trade_app.TradeException) as info:
        account.portfolio
    # The text the host prints for this exception raised with no frame
    # between raise and catch: the head, then the exception's line.
    assert str(info.value) == ("账号资金查询失败: Traceback (most recent call last):\n"
                               "orvane.mod.tradeapi.api.trade_app.TradeException: " + tail + "\n")
    assert info.value.__cause__ is None
    assert keys(log) == [("error", "portfolio_fail")]
    assert log.records[0][2] == {"status": "fail", "ReqType": 1205, "method": "stockqrn",
                                 "params": {"FunID": 501001}}


@pytest.mark.parametrize("reply", [
    ok([]),                               # no first row
    ok(None),                             # no "Array"
    ok([{"FundAsset": 1}]),               # no "EnableBalance"
    ok([{"EnableBalance": 1}]),           # no "FundAsset"
])
def test_funds_rows_that_do_not_build_log_failure_only(account, log, reply):
    account._trader_rpc.answer(reply)
    with pytest.raises(trade_app.TradeException, match="^账号资金查询失败: Traceback \\(most recent call last\\):\n"):
        account.portfolio
    assert keys(log) == [("error", "portfolio_fail")]


def test_token_never_leaves_the_query(account, log):
    account._trader_rpc.answer(RuntimeError("connection to broker with " + TOKEN + " lost"),
                               {"result": None, "id": 3, "error": {"message": "bad token " + TOKEN}})
    for frame in ("in call_rpc_json", None):
        with pytest.raises(trade_app.TradeException) as info:
            account.positions
        assert str(info.value).startswith("账号持仓查询失败: Traceback (most recent call last):\n")
        assert (frame in str(info.value)) if frame else ("File " not in str(info.value))
        assert TOKEN not in str(info.value) and "***" in str(info.value)
    assert TOKEN not in repr(log.records)


def test_token_failure_passes_through(mt, log, monkeypatch, clock):
    class Boom(Exception):
        pass

    def broken(self):
        raise Boom("no token")

    monkeypatch.setattr(trade_app.TradeAPI, "_get_account_token", broken)
    account = mt.TradeCredit("A1")
    with pytest.raises(Boom):
        account.portfolio
    assert log.records == [] and account._trader_rpc.requests == []


def test_positions(account, log):
    account._trader_rpc.answer(ok([
        position("600000"),
        position("000001", NetMoney=12.345678, AvgPx=0, LastPx=3),
        position("ABC", ActualAmt=3, AvgPx=2, LastPx=2.5, NetMoney=None),
    ]))
    p = account.positions
    assert type(p) is dict and list(p) == ["600000.XSHG", "000001.XSHE", "ABC"]
    first = p["600000.XSHG"]
    assert isinstance(first, trade_app.NameDict)
    assert list(first) == ["symbol", "name", "amount", "frozen_amount", "available_amount", "market_value",
                           "cost_basis", "last_price", "pnl", "profit_rate"]
    assert (first.symbol, first.amount, first.cost_basis, first.pnl, first.profit_rate) == (
        "600000.XSHG", 200, 10.0, 100.0, 0.05)
    assert (p["000001.XSHE"].pnl, p["000001.XSHE"].profit_rate, p["000001.XSHE"].cost_basis) == (12.3457, None, 0)
    assert (p["ABC"].pnl, p["ABC"].profit_rate) == (1.5, 0.25)
    assert keys(log) == [("info", "positions_success")]


def test_positions_without_array_is_empty(account, log):
    account._trader_rpc.answer(ok(None))
    assert account.positions == {}
    assert keys(log) == [("info", "positions_success")]


def test_duplicate_position_symbol_later_row_stands_and_is_logged(account, log):
    account._trader_rpc.answer(ok([position("600000", ActualAmt=1), position("600000", ActualAmt=2)]))
    p = account.positions
    assert list(p) == ["600000.XSHG"] and p["600000.XSHG"].amount == 2
    assert keys(log) == [("warn", "positions_replaced"), ("info", "positions_success")]
    assert log.records[0][2] == {"symbol": "600000.XSHG"}


@pytest.mark.parametrize("bad", [{"AvgPx": None}, {"LastPx": "x"}, {"Symbol": KeyError}])
def test_position_row_errors(account, log, bad):
    row = position("600000", **bad)
    for k, v in bad.items():
        if v is KeyError:
            del row[k]
    del_avg = position("600001")
    del del_avg["AvgPx"]
    account._trader_rpc.answer(ok([row]), ok([del_avg]))
    for _ in range(2):
        with pytest.raises(trade_app.TradeException, match="^账号持仓查询失败: "):
            account.positions
    assert keys(log) == [("error", "positions_fail")] * 2


def order(**over):
    row = {"SecurityID": 600000, "Symbol": "浦发银行", "OrderID": "o1", "OrderQty": 100, "Side": "1",
           "Price": 9.5, "OrderTypeMsg": "限价", "TradeDate": "20240102", "OrderEntryTime": "09:30:01",
           "OrderStatusMsg": "已成", "TradeVolume": 100, "AvgPx": 9.49}
    row.update(over)
    return row


def test_secondary_orders_rows(account, log, clock):
    bare = order(TradeDate="", SecurityID="X1", Side="2")
    del bare["OrderTypeMsg"], bare["OrderStatusMsg"]
    account._trader_rpc.answer(ok([order(), bare, order(TradeDate=None), order()]))
    rows = account.secondary_orders()
    assert len(rows) == 4 and all(isinstance(r, trade_app.NameDict) for r in rows)
    assert list(rows[0]) == ["symbol", "name", "secondary_order_id", "amount", "side", "price", "price_type",
                             "datetime", "status", "trade_amount", "trade_price"]
    assert rows[0].symbol == "600000.XSHG" and rows[0].side == "BUY"
    assert rows[0].datetime == pd.Timestamp("2024-01-02 09:30:01")
    assert (rows[1].symbol, rows[1].side, rows[1].price_type, rows[1].status) == ("X1", "SELL", None, None)
    today = pd.Timestamp("09:30:01")
    assert rows[1].datetime == today and rows[2].datetime == today
    assert rows[3] == rows[0]
    assert account._trader_rpc.requests[0]["ReqType"] == 1204
    assert keys(log) == [("info", "orders_success")]


def test_secondary_orders_rate_limited(account, log, clock):
    account._trader_rpc.answer(*[ok([])] * 4)
    assert account.secondary_orders() == []
    clock[0] += 2.9
    with pytest.raises(Exception) as info:
        account.secondary_orders()
    assert str(info.value) == RATE_MESSAGE
    assert len(account._trader_rpc.requests) == 1 and keys(log) == [("info", "orders_success")]
    clock[0] += 0.2
    assert account.secondary_orders() == []
    with pytest.raises(TypeError, match=r"^secondary_orders\(\) takes 1 positional argument but 2 were given$"):
        clock[0] += 10
        account.secondary_orders(1)
    # the other queries are not limited
    assert account.get_stocks() == [] and account.get_stocks() == []


def test_missing_time_field_fails_after_rows_start(account, log, clock):
    row = order()
    del row["OrderEntryTime"]
    account._trader_rpc.answer(ok([order(), row]))
    with pytest.raises(trade_app.TradeException, match="^账号委托查询失败: "):
        account.secondary_orders()
    assert keys(log) == [("error", "orders_fail")]


def test_tradelogs_and_stocks(account, log):
    fill = {"SecurityID": "000002", "Symbol": "万科A", "OrderID": "o9", "TradeVolume": 300, "Side": "2",
            "AvgPx": 8.1, "SettleDate": "2024-01-03", "TransactTime": "10:00:00"}
    account._trader_rpc.answer(ok([fill]), ok([{"SecurityID": "510300", "Symbol": "ETF", "MarketName": "沪A"}]))
    (t,) = account.get_tradelogs()
    assert list(t.items()) == [("symbol", "000002.XSHE"), ("name", "万科A"), ("secondary_order_id", "o9"),
                               ("amount", 300), ("side", "SELL"), ("trade_price", 8.1),
                               ("datetime", pd.Timestamp("2024-01-03 10:00:00"))]
    (s,) = account.get_stocks()
    assert list(s.items()) == [("symbol", "510300.XSHG"), ("name", "ETF"), ("market", "沪A")]
    assert [r["ReqType"] for r in account._trader_rpc.requests] == [1208, 1435]
    assert keys(log) == [("info", "tradelogs_success"), ("info", "stocks_success")]


def test_bad_timestamp_text_fails_whole_query(account, log):
    fill = {"SecurityID": "000002", "Symbol": "x", "OrderID": "o", "TradeVolume": 1, "Side": "1",
            "AvgPx": 1, "SettleDate": "notadate", "TransactTime": "??"}
    account._trader_rpc.answer(ok([fill]))
    with pytest.raises(trade_app.TradeException, match="^账号成交查询失败: "):
        account.get_tradelogs()
    assert keys(log) == [("error", "tradelogs_fail")]


def test_account_without_token_keeps_error_text(mt, log, monkeypatch, clock):
    monkeypatch.setitem(trade_app.TradeAPI.tokens, "A2", None)
    account = mt.TradeCredit("A2")
    account._trader_rpc.answer({"result": None})
    with pytest.raises(trade_app.TradeException) as info:
        account.portfolio
    assert str(info.value).rstrip().endswith("账号资金查询失败(None): 参数输入有误")
    assert account._trader_rpc.requests[0]["params"]["fund_token"] is None
