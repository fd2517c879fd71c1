import datetime
import os
import pathlib

import numpy as np
import openpyxl
import pandas as pd
import pytest


@pytest.fixture
def report():
    from orvane.mod.analyser import report

    return report


def sheet_rows(path, name):
    wb = openpyxl.load_workbook(path)
    try:
        return [[c.value for c in row] for row in wb[name].iter_rows()]
    finally:
        wb.close()


def sheet_names(path):
    wb = openpyxl.load_workbook(path)
    try:
        return wb.sheetnames
    finally:
        wb.close()


def read(path, encoding="utf-8"):
    with open(path, "rb") as f:
        return f.read().decode(encoding)


def futures_result():
    """What a small futures backtest hands over: summary, daily portfolio and
    futures account, daily holdings (one row per contract and day) and the
    fills."""
    days = pd.to_datetime(["2024-01-02 15:00", "2024-01-03 15:00", "2024-01-04 15:00"])
    portfolio = pd.DataFrame({"cash": [1e6, 982000.5, 990100.25], "total_value": [1e6, 1001200.0, 999800.75],
                              "unit_net_value": [1.0, 1.0012, 0.99980075], "static_unit_net_value": [1.0, 1.0, 1.0012]},
                             index=pd.Index(days, name="date"))
    account = portfolio[["cash", "total_value"]].assign(margin=[0.0, 18000.0, 9500.0])
    holdings = pd.DataFrame({"order_book_id": ["RB2405", "RB2405", "TA2405"],
                             "buy_quantity": [0, 2, 1], "sell_quantity": [0, 0, 0],
                             "buy_avg_open_price": [np.nan, 3900.0, 5800.0], "symbol": ["螺纹钢2405"] * 2 + ["PTA2405"]},
                            index=pd.Index(days[[0, 1, 2]], name="date"))
    trades = pd.DataFrame({"datetime": pd.to_datetime(["2024-01-03 09:31:00", "2024-01-04 14:50:00"]),
                           "order_book_id": ["RB2405", "TA2405"], "side": ["BUY", "BUY"],
                           "position_effect": ["OPEN", "OPEN"], "last_price": [3900.0, 5800.0],
                           "last_quantity": [2, 1], "transaction_cost": [23.4, 3.0],
                           "order_id": ["17040000001", "17040000002"], "exec_id": ["e1", "e2"],
                           "trading_datetime": pd.to_datetime(["2024-01-03 09:31:00", "2024-01-04 14:50:00"])},
                          index=pd.Index([0, 1], name=None))
    summary = {"strategy_name": "rb_trend", "start_date": datetime.date(2024, 1, 2), "end_date": "2024-01-04",
               "total_returns": -0.0002, "annualized_returns": 1e-05, "sharpe": 1.25, "run_type": "BACKTEST",
               "future_starting_cash": 1000000, "max_drawdown": 0.12}
    return {"summary": summary, "portfolio": portfolio, "future_account": account,
            "futures_holdings": holdings, "trades": trades, "ignored": pd.DataFrame({"x": [1]})}


def test_futures_backtest_report_reads_back(report, tmp_path):
    result = futures_result()
    before = {k: v.copy() for k, v in result.items() if isinstance(v, pd.DataFrame)}
    assert report.generate_report(result, str(tmp_path)) is None
    folder = tmp_path / "rb_trend"
    assert sorted(os.listdir(folder)) == ["future_account.csv", "futures_holdings.csv", "portfolio.csv",
                                          "report.xlsx", "summary.csv", "trades.csv"]
    xlsx = str(folder / "report.xlsx")
    assert sheet_names(xlsx) == ["summary", "portfolio", "future_account", "futures_holdings", "trades"]

    assert read(folder / "summary.csv").split("\n") == [
        "annualized_returns,1e-05", "end_date,2024-01-04", "future_starting_cash,1000000", "max_drawdown,0.12",
        "run_type,BACKTEST", "sharpe,1.25", "start_date,2024-01-02", "strategy_name,rb_trend",
        "total_returns,-0.0002"]
    summary = sheet_rows(xlsx, "summary")
    assert summary[0] == [None, "val"]
    assert [r[0] for r in summary[1:]] == sorted(result["summary"])
    assert dict((r[0], r[1]) for r in summary[1:])["sharpe"] == 1.25

    portfolio = pd.read_csv(folder / "portfolio.csv", index_col="date")
    assert list(portfolio.index) == ["2024-01-02", "2024-01-03", "2024-01-04"]
    assert np.allclose(portfolio["unit_net_value"], result["portfolio"]["unit_net_value"])
    rows = sheet_rows(xlsx, "portfolio")
    assert rows[0] == ["date", "cash", "total_value", "unit_net_value", "static_unit_net_value"]
    assert [r[0] for r in rows[1:]] == ["2024-01-02", "2024-01-03", "2024-01-04"]

    holdings_csv = read(folder / "futures_holdings.csv")
    assert holdings_csv.splitlines()[0] == "date,order_book_id,buy_quantity,sell_quantity,buy_avg_open_price,symbol"
    assert holdings_csv.splitlines()[1] == "2024-01-02,RB2405,0,0,,螺纹钢2405"
    assert sheet_rows(xlsx, "futures_holdings")[3][0] == "2024-01-04"

    trades = pd.read_csv(folder / "trades.csv", index_col=0, dtype={"order_id": str})
    assert list(trades["order_book_id"]) == ["RB2405", "TA2405"] and list(trades["order_id"]) == ["17040000001",
                                                                                                   "17040000002"]
    assert list(trades["datetime"]) == ["2024-01-03 09:31:00", "2024-01-04 14:50:00"]
    trade_rows = sheet_rows(xlsx, "trades")
    assert trade_rows[0][:3] == [None, "datetime", "order_book_id"]
    assert trade_rows[1][1] == datetime.datetime(2024, 1, 3, 9, 31)

    for key, frame in before.items():
        pd.testing.assert_frame_equal(result[key], frame)  # the caller's tables are untouched
    assert not [n for n in os.listdir(folder) if n.startswith(".")]


def test_summary_only_and_line_sorting(report, tmp_path):
    report.generate_report({"summary": {"strategy_name": "s", "b": 2, "a b": "x,y", "a": 1}}, str(tmp_path))
    folder = tmp_path / "s"
    assert sorted(os.listdir(folder)) == ["report.xlsx", "summary.csv"]
    # whole lines sort: the space of "a b" comes before the comma of "a,1"
    assert read(folder / "summary.csv") == "a b,x,y\na,1\nb,2\nstrategy_name,s"
    assert [r[0] for r in sheet_rows(str(folder / "report.xlsx"), "summary")[1:]] == ["a", "a b", "b",
                                                                                        "strategy_name"]


def test_only_date_named_index_is_converted_and_empty_table_kept(report, tmp_path):
    when = pd.Timestamp("2020-01-02 09:30")
    frames = {
        "portfolio": pd.DataFrame({"v": [1]}, index=pd.Index([when], name="Date")),
        "stock_account": pd.DataFrame({"v": [1], "date": [when]}),
        "trades": pd.DataFrame({"a": [], "b": []}),
    }
    report.generate_report(dict(frames, summary={"strategy_name": "s"}), str(tmp_path))
    folder = tmp_path / "s"
    assert read(folder / "portfolio.csv").splitlines()[1] == "2020-01-02 09:30:00,1"
    assert read(folder / "stock_account.csv").splitlines()[1] == "0,1,2020-01-02 09:30:00"
    assert read(folder / "trades.csv") == ",a,b\n"
    assert sheet_names(str(folder / "report.xlsx")) == ["summary", "portfolio", "stock_account", "trades"]


def test_existing_folder_reused(report, tmp_path):
    folder = tmp_path / "s"
    folder.mkdir()
    (folder / "trades.csv").write_text("old")
    (folder / "summary.csv").write_text("old")
    report.generate_report({"summary": {"strategy_name": "s"}}, str(tmp_path))
    assert read(folder / "trades.csv") == "old" and read(folder / "summary.csv") == "strategy_name,s"


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "/abs", "a\0b"])
def test_bad_strategy_names_refused_before_anything(report, tmp_path, name):
    with pytest.raises(ValueError):
        report.generate_report({"summary": {"strategy_name": name}}, str(tmp_path / "t"))
    assert not (tmp_path / "t").exists() and os.listdir(tmp_path) == []


@pytest.mark.parametrize("name, as_bytes", [
    (pathlib.Path(".."), False), (pathlib.PurePosixPath("a/b"), False), (b"..", True), (b"a/b", True),
    (b"a\0b", True)])
def test_bad_strategy_names_of_any_path_kind_refused(report, tmp_path, name, as_bytes):
    target = tmp_path / "t"
    target.mkdir()
    with pytest.raises(ValueError):
        report.generate_report({"summary": {"strategy_name": name}}, os.fsencode(target) if as_bytes else str(target))
    assert os.listdir(tmp_path) == ["t"] and os.listdir(target) == []


@pytest.mark.parametrize("name, as_bytes", [(pathlib.Path("s"), False), (b"s", True)])
def test_path_kind_strategy_names_accepted(report, tmp_path, name, as_bytes):
    report.generate_report({"summary": {"strategy_name": name}}, os.fsencode(tmp_path) if as_bytes else str(tmp_path))
    assert sorted(os.listdir(tmp_path / "s")) == ["report.xlsx", "summary.csv"]


class _Items(dict):
    def __init__(self, items):
        super().__init__(strategy_name="s")
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize("items, error, words", [
    ([["strategy_name", "s"]], None, None),
    ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_summary_entries_unpack_as_pairs(report, tmp_path, items, error, words):
    call = lambda: report.generate_report({"summary": _Items(items)}, str(tmp_path))
    if error is None:
        call()
        assert read(tmp_path / "s" / "summary.csv") == "strategy_name,s"
    else:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == words


def test_failures(report, tmp_path):
    with pytest.raises(KeyError):
        report.generate_report({}, str(tmp_path))
    with pytest.raises(KeyError):
        report.generate_report({"summary": {}}, str(tmp_path))
    with pytest.raises(FileNotFoundError):
        report.generate_report({"summary": {"strategy_name": "s"}}, str(tmp_path / "missing"))
    with pytest.raises(TypeError, match=r"^generate_report\(\) missing 1 required positional argument: "
                                        "'target_report_csv_path'$"):
        report.generate_report({"summary": {"strategy_name": "s"}})
    with pytest.raises(TypeError, match=r"^generate_report\(\) got an unexpected keyword argument 'other'$"):
        report.generate_report({"summary": {"strategy_name": "s"}}, str(tmp_path), other=1)


@pytest.mark.parametrize("bad, error", [
    ({"portfolio": None}, AttributeError),
    ({"portfolio": pd.DataFrame({"v": [1]}, index=pd.Index(["2020-01-02"], name="date"))}, AttributeError),
    ({"trades": pd.DataFrame({"v": [1]}, index=pd.Index([pd.NaT], name="date"))}, ValueError),
])
def test_failed_table_leaves_no_workbook(report, tmp_path, bad, error):
    folder = tmp_path / "s"
    folder.mkdir()
    (folder / "report.xlsx").write_bytes(b"earlier run")
    good = pd.DataFrame({"v": [1.5]}, index=pd.Index([pd.Timestamp("2020-01-02")], name="date"))
    with pytest.raises(error):
        report.generate_report(dict(bad, summary={"strategy_name": "s"}, stock_account=good), str(tmp_path))
    assert (folder / "report.xlsx").read_bytes() == b"earlier run"
    assert (folder / "summary.csv").exists()
    assert not [n for n in os.listdir(folder) if n.startswith(".")]
