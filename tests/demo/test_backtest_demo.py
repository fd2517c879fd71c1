"""The main job (examples/backtest_demo.py) run once as a newcomer runs it, in
a child interpreter with its own HOME; its report is read back and checked
against the fills of the run (the run log) and against an account ledger
of its own."""
import csv
import os
import re
import subprocess
import sys

import openpyxl
import pandas as pd
import pytest

from child_env import ROOT, fresh_env

SCRIPT = os.path.join(ROOT, "examples", "backtest_demo.py")
FILL_LINE = re.compile(r"^(BUY|SELL) (OPEN|CLOSE) (\d+) (\S+) @ (\S+), fee (\S+)$")


def run_demo(home, *args):
    return subprocess.run([sys.executable, SCRIPT] + [str(a) for a in args], env=fresh_env(home),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)


def tree(path):
    """Every path under `path` with its size and modification time."""
    out = {}
    for base, dirs, files in os.walk(str(path)):
        for name in dirs + files:
            p = os.path.join(base, name)
            st = os.lstat(p)
            out[os.path.relpath(p, str(path))] = (st.st_size, st.st_mtime_ns)
    return out


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    out = tmp_path_factory.mktemp("demo") / "out"
    done = run_demo(home, out)
    assert done.returncode == 0, done.stderr
    return {"home": home, "out": out, "stdout": done.stdout, "report": out / "report" / "ma_cross_demo"}


def sheet(path, name):
    wb = openpyxl.load_workbook(str(path), read_only=True)
    try:
        return [list(r) for r in wb[name].iter_rows(values_only=True)]
    finally:
        wb.close()


def test_prints_the_four_steps_and_progress(demo):
    text = demo["stdout"]
    for mark in ("[1/4]", "[2/4]", "[3/4]", "[4/4]", "trading days 847/847", "dominant RB contract on 2021-03-04",
                 "calendar_date", "cash_dividends", str(demo["report"])):
        assert mark in text, mark
    assert not os.listdir(str(demo["home"]))  # nothing written outside the named folder


def test_report_agrees_with_the_fills_of_the_run(demo):
    folder = demo["report"]
    assert sorted(os.listdir(str(folder))) == ["future_account.csv", "futures_holdings.csv", "portfolio.csv",
                                               "report.xlsx", "summary.csv", "trades.csv"]
    with open(str(demo["out"] / "logs" / "run.log"), encoding="utf-8") as f:
        logged = [FILL_LINE.match(line.rstrip("\n")) for line in f]
    logged = [m.groups() for m in logged if m]
    fees = sum(float(m[5]) for m in logged)
    assert len(logged) > 50

    trades = pd.read_csv(str(folder / "trades.csv"), index_col=0)
    assert len(trades) == len(logged)
    assert list(zip(trades["side"], trades["position_effect"], trades["last_quantity"], trades["order_book_id"])) == \
        [(m[0], m[1], int(m[2]), m[3]) for m in logged]
    assert trades["transaction_cost"].sum() == pytest.approx(fees, rel=1e-12)

    xlsx = folder / "report.xlsx"
    rows = sheet(xlsx, "trades")
    header, body = rows[0], rows[1:]
    assert len(body) == len(logged)
    assert sum(r[header.index("transaction_cost")] for r in body) == pytest.approx(fees, rel=1e-12)

    with open(str(folder / "summary.csv"), newline="") as f:
        summary = dict(csv.reader(f))
    assert int(summary["fills"]) == len(logged) and float(summary["fees"]) == pytest.approx(fees, rel=1e-12)
    assert dict((r[0], r[1]) for r in sheet(xlsx, "summary")[1:])["fills"] == len(logged)
    assert "fills %d, fees paid %.2f" % (len(logged), fees) in demo["stdout"]
    for name in ("portfolio", "future_account", "futures_holdings"):
        frame = pd.read_csv(str(folder / (name + ".csv")))
        assert len(sheet(xlsx, name)) == len(frame) + 1
        assert name == "futures_holdings" or (len(frame), frame["date"].iloc[0]) == (847, "2019-01-02")


def test_account_ledger(demo):
    """Each day's value less the starting cash is what the fills paid and
    got, plus what is held at the day's settlement price, less fees."""
    folder = demo["report"]
    from orvane.mod.kelvra.data.instrument_store import InstrumentStore

    records = InstrumentStore(str(demo["out"] / "info" / "stock" / "instruments.pk")).get_all_instruments()
    mult = {r.order_book_id: r.contract_multiplier for r in records if r.type == "FUTURE"}
    trades = pd.read_csv(str(folder / "trades.csv"), index_col=0)
    holdings = pd.read_csv(str(folder / "futures_holdings.csv"))
    account = pd.read_csv(str(folder / "future_account.csv"), index_col="date")
    start = float(dict(csv.reader(open(str(folder / "summary.csv"))))["future_starting_cash"])
    trades["day"] = trades["datetime"].str[:10]
    trades["flow"] = (-trades["side"].map({"BUY": 1, "SELL": -1}) * trades["last_quantity"] * trades["last_price"]
                      * trades["order_book_id"].map(mult) - trades["transaction_cost"])
    holdings["value"] = ((holdings["buy_quantity"] - holdings["sell_quantity"]) * holdings["settle_price"]
                         * holdings["order_book_id"].map(mult))
    flows = trades.groupby("day")["flow"].sum().reindex(account.index, fill_value=0.0).cumsum()
    held = holdings.groupby("date")["value"].sum().reindex(account.index, fill_value=0.0)
    gap = (account["total_value"] - start) - (flows + held)
    assert gap.abs().max() < 1e-4
    assert (holdings.groupby("date")["order_book_id"].count() <= 4).all()  # one contract per product


def test_second_run_into_the_same_folder(demo, tmp_path):
    again = run_demo(demo["home"], demo["out"])
    assert again.returncode == 0, again.stderr
    first = [l for l in demo["stdout"].splitlines() if l.startswith("  fills ")]
    assert first == [l for l in again.stdout.splitlines() if l.startswith("  fills ")]


def _file(tmp_path):
    p = tmp_path / "a_file"
    p.write_text("x")
    return p


def _under_file(tmp_path):
    return _file(tmp_path) / "out"


def _foreign(tmp_path):
    p = tmp_path / "mine"
    p.mkdir()
    (p / "notes.txt").write_text("keep")
    return p


def _read_only(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("permissions do not bind the superuser")
    p = tmp_path / "ro"
    p.mkdir()
    p.chmod(0o500)
    return p


@pytest.mark.parametrize("make, message", [
    (_file, "is not a folder"),
    (_under_file, "does not exist"),
    (lambda t: t / "missing" / "out", "does not exist"),
    (_foreign, "already holds something else (notes.txt)"),
    (_read_only, "cannot write into"),
])
def test_bad_output_folder_refused_before_any_work(tmp_path, make, message):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    target = make(work)
    before = tree(tmp_path)
    done = run_demo(home, target)
    assert done.returncode == 2 and message in done.stderr and done.stdout == ""
    assert tree(tmp_path) == before
