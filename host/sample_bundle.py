"""Sample market-data bundle for tests, examples and the main job: a small,
deterministic data set written through the host's local stores.

    write_bundle(info_path, seed=0)       # returns a description (a dict)
    python -m sample_bundle INFO_PATH [--seed N]

Everything lands in the data-set folder `info_path`/"stock" (the folder the
data source opens under `INFO_PATH`). Contents:

- trading_dates.bcolz: weekdays from 2019-01-02 to 2022-06-30 without the
  exchange holidays of those years.
- instruments.pk; daily bars of every instrument on each of its listed
  trading days (from the calendar's first day for older stocks):
  stocks of both exchanges (main board, ChiNext, STAR), indexes ("INDX"),
  an ETF, a repo, futures ("FUTURE": products RB, AU, M and the index
  future IF, several contracts each, with main-contract flags) and options
  ("option") on the ETF.
- minute bars on the trading days of MINUTE_DAYS (night sessions included:
  AU's night session of Friday 2021-03-05 runs to 02:30 on Saturday and
  belongs to the trading day Monday 2021-03-08), ticks of two stocks on
  those days, dividends and splits, the eight extra tables.
"""
import argparse
import math
import os
import sys

import numpy as np
import pandas as pd

from orvane.mod.kelvra.data.bcolz_files import DATASET, NS_PER_DAY, kind_fields
from orvane.mod.kelvra.data.extra_bcolz_store import write_extra
from orvane.mod.kelvra.data.instrument_store import write_instruments
from orvane.mod.kelvra.data.trading_dates_store import write_trading_dates
from orvane.mod.stock.data.dividend_store import ex_price, write_dividends
from orvane.mod.stock.data.stock_bar_data_store import write_bars

FIRST_DAY, LAST_DAY = "2019-01-02", "2022-06-30"
STILL_LISTED = "2200-01-01"
HOLIDAYS = [
    ("2019-01-01", "2019-01-01"), ("2019-02-04", "2019-02-08"), ("2019-04-05", "2019-04-05"),
    ("2019-05-01", "2019-05-03"), ("2019-06-07", "2019-06-07"), ("2019-09-13", "2019-09-13"),
    ("2019-10-01", "2019-10-07"), ("2020-01-01", "2020-01-01"), ("2020-01-24", "2020-01-31"),
    ("2020-04-06", "2020-04-06"), ("2020-05-01", "2020-05-05"), ("2020-06-25", "2020-06-26"),
    ("2020-10-01", "2020-10-08"), ("2021-01-01", "2021-01-01"), ("2021-02-11", "2021-02-17"),
    ("2021-04-05", "2021-04-05"), ("2021-05-03", "2021-05-05"), ("2021-06-14", "2021-06-14"),
    ("2021-09-20", "2021-09-21"), ("2021-10-01", "2021-10-07"), ("2022-01-03", "2022-01-03"),
    ("2022-01-31", "2022-02-04"), ("2022-04-04", "2022-04-05"), ("2022-05-02", "2022-05-04"),
    ("2022-06-03", "2022-06-03"),
]
# Trading days with minute bars (and stock ticks); the night session of the
# trading day before each belongs to it.
MINUTE_DAYS = ("2021-03-04", "2021-03-05", "2021-03-08")
TICK_STOCKS = ("600000.XSHG", "000001.XSHE")

STOCKS = [
    # id, name, board, listed, start price, drift per day
    ("600000.XSHG", "浦江银行", "MainBoard", "1999-11-10", 11.5, 0.0000),
    ("600519.XSHG", "贵山酒业", "MainBoard", "2001-08-27", 620.0, 0.0012),
    ("000001.XSHE", "深发银行", "MainBoard", "1991-04-03", 12.6, 0.0004),
    ("000004.XSHE", "南华科技", "MainBoard", "1991-01-14", 18.0, -0.0008),
    ("300750.XSHE", "宁城新能", "ChiNext", "2018-06-11", 75.0, 0.0020),
    ("688981.XSHG", "中芯微电", "STAR", "2020-07-16", 82.0, -0.0003),
]
INDEXES = [("000300.XSHG", "沪深300", 3010.0, 0.0004), ("000016.XSHG", "上证50", 2330.0, 0.0003)]
ETF = ("510050.XSHG", "50ETF", 2.30, 0.0004)
REPO = ("204001.XSHG", "GC001")
SUSPENDED = ("300750.XSHE", "2020-03-02", "2020-03-06")
SPECIAL_TREATMENT = ("000004.XSHE", "2020-04-01", "2020-12-31")
DIVIDENDS = {
    "600000.XSHG": [{"ex_date": "2019-07-19", "amount": 0.589}, {"ex_date": "2020-07-23", "amount": 0.50},
                    {"ex_date": "2021-07-21", "amount": 0.42}],
    "600519.XSHG": [{"ex_date": "2020-06-24", "amount": 17.025, "dividend_ratio": 0.1}],
    "000001.XSHE": [{"ex_date": "2019-06-26", "amount": 0.145}, {"ex_date": "2020-05-28", "split_ratio": 0.5},
                    {"ex_date": "2021-05-14", "amount": 0.18}],
    "300750.XSHE": [{"ex_date": "2021-04-30", "amount": 0.2, "split_ratio": 1 / 1.8}],
}

# Instrument records name their exchange in full, as the instrument file does.
EXCHANGE_NAMES = {"XSHG": "上海证券交易所", "XSHE": "深圳证券交易所"}

# product: name, exchange, delivery months, multiplier, tick, margin, fee mode,
# open/close/close-today fees, start price, drift, volatility, night session
FUTURES = {
    "RB": ("螺纹钢", "上海期货交易所", (1, 5, 10), 10, 1.0, 0.09, "按成交额", (1e-4, 1e-4, 1e-4), 3600.0, 0.0, 0.013,
           "23:00"),
    "AU": ("黄金", "上海期货交易所", (2, 4, 6, 8, 10, 12), 1000, 0.02, 0.08, "按手数", (10.0, 10.0, 0.0), 285.0, 0.0,
           0.009, "02:30"),
    "M": ("豆粕", "大连商品交易所", (1, 5, 9), 10, 1.0, 0.08, "按手数", (1.5, 1.5, 1.5), 2550.0, 0.0, 0.011, "23:00"),
    "IF": ("沪深300股指", "中国金融期货交易所", tuple(range(1, 13)), 300, 0.2, 0.12, "按成交额", (2.3e-5, 2.3e-5, 3.45e-4),
           3050.0, 0.0, 0.012, None),
}
# Days before its last trading day on which a contract hands the main flag on.
ROLL_DAYS = {"RB": 25, "AU": 25, "M": 25, "IF": 4}
OPTION_STRIKES = (3.4, 3.6)
OPTION_MONTHS = ((2021, 3), (2021, 6))

DAY_SESSIONS = {
    "stock": (("09:30", "11:30"), ("13:00", "15:00")),
    "commodity": (("09:00", "10:15"), ("10:30", "11:30"), ("13:30", "15:00")),
    "index_future": (("09:30", "11:30"), ("13:00", "15:00")),
}
MINUTE_NS = 60 * 10**9


# ---- calendar


def trading_days():
    days = pd.bdate_range(FIRST_DAY, LAST_DAY)
    off = set()
    for a, b in HOLIDAYS:
        off.update(pd.date_range(a, b))
    return pd.DatetimeIndex([d for d in days if d not in off])


def _ts(text):
    return pd.Timestamp(text)


def _hm(day, text):
    h, m = text.split(":")
    return day + pd.Timedelta(hours=int(h), minutes=int(m))


# ---- price paths


def trend_path(rng, n, start, drift, vol):
    """Closes of n days: a random walk whose drift flips between up and
    down trends every 40 to 110 days, plus noise, so that moving-average
    rules trade on it."""
    rets = np.empty(n)
    i, sign = 0, 1.0 if rng.rand() < 0.5 else -1.0
    while i < n:
        span = rng.randint(40, 111)
        strength = vol * rng.uniform(0.12, 0.3)
        rets[i:i + span] = drift + sign * strength
        sign = -sign
        i += span
    rets += rng.normal(0.0, vol, n)
    return start * np.exp(np.cumsum(rets))


def _round(x, tick):
    return np.round(np.asarray(x) / tick) * tick


def ohlc(rng, prev, close, vol, tick):
    """Open, high, low around a day's move from `prev` to `close`."""
    n = len(close)
    open_ = _round(prev * np.exp(rng.normal(0, vol * 0.3, n)), tick)
    close = _round(close, tick)
    top = np.maximum(open_, close) * np.exp(np.abs(rng.normal(0, vol * 0.5, n)))
    bottom = np.minimum(open_, close) * np.exp(-np.abs(rng.normal(0, vol * 0.5, n)))
    return open_, _round(top, tick), _round(bottom, tick), close


def _keys(days):
    # Keys are nanoseconds whatever unit pandas gives the times (newer
    # releases parse day texts to microseconds).
    return np.asarray(pd.DatetimeIndex(days).as_unit("ns").asi8, dtype="i8")


# ---- stocks, indexes, fund, repo


def stock_daily(rng, days, oid, start, drift, limit, events, suspended=None, st=None):
    """Daily bars of a stock from raw prices: ex-dates move the previous
    close to its ex-rights price; suspended days repeat the close with no
    volume."""
    n = len(days)
    path = trend_path(rng, n, start, drift, 0.018)
    moves = np.r_[1.0, path[1:] / path[:-1]]
    ev = {day: e for day, e in ((_ts(e["ex_date"]), e) for e in events)}
    paused = np.zeros(n, bool)
    if suspended is not None:
        paused = (days >= _ts(suspended[0])) & (days <= _ts(suspended[1]))
    is_st = np.zeros(n)
    if st is not None:
        is_st[(days >= _ts(st[0])) & (days <= _ts(st[1]))] = 1.0
    prev_close = np.empty(n)
    close = np.empty(n)
    factor = np.empty(n)
    last, fac = round(start, 2), 1.0
    for i, d in enumerate(days):
        pc = last
        if d in ev:
            row = [0.0] + [float(ev[d].get(f, v)) for f, v in (
                ("amount", 0.0), ("dividend_ratio", 0.0), ("split_ratio", 1.0), ("allotment_price", 0.0),
                ("allotment_num", 0.0), ("consideration_cash", 0.0), ("consideration_num", 0.0),
                ("share_split_num", 1.0))]
            ex = round(ex_price(row, last), 2)
            fac *= last / ex
            pc = ex
        prev_close[i] = pc
        close[i] = pc if paused[i] else round(pc * moves[i], 2)
        factor[i] = fac
        last = close[i]
    open_, high, low, close = ohlc(rng, prev_close, close, 0.018, 0.01)
    for a in (open_, high, low):
        a[paused] = close[paused]
    high = np.maximum.reduce([high, open_, close])
    low = np.minimum.reduce([low, open_, close])
    lim = np.where(is_st > 0, 0.05, limit)
    volume = np.where(paused, 0.0, np.round(rng.lognormal(16, 0.4, n) / max(start, 1.0) * 10) * 100)
    avg = np.round((high + low + close) / 3, 2)
    cols = {
        "trade_date": _keys(days), "open": open_, "high": high, "low": low, "close": close, "volume": volume,
        "is_paused": paused.astype(float), "high_limit": np.round(prev_close * (1 + lim), 2),
        "low_limit": np.round(prev_close * (1 - lim), 2), "quote_rate": np.round((close / prev_close - 1) * 100, 4),
        "turnover_rate": np.round(volume / 1e9 * 100, 4), "amp_rate": np.round((high - low) / prev_close * 100, 4),
        "factor": factor, "avg_price": avg, "prev_close": prev_close, "turnover": np.round(volume * avg, 2),
        "is_st": is_st,
    }
    return cols


def listed_days(days, listed):
    return days[days >= max(_ts(listed), days[0])]


# ---- futures


def _last_trading_day(days, year, month, product):
    if product == "IF":
        # The third Friday of the month, or the next trading day.
        first = pd.Timestamp(year, month, 1)
        friday = first + pd.Timedelta(days=(4 - first.weekday()) % 7 + 14)
        later = days[days >= friday]
        return later[0] if len(later) else None
    fifteenth = pd.Timestamp(year, month, 15)
    earlier = days[days <= fifteenth]
    return earlier[-1] if len(earlier) and earlier[-1].month == month else None


def futures_contracts(days):
    """{product: [(id, listed day, last trading day, delisted day), ...]}
    in delivery order; only contracts whose whole life fits the calendar's
    end, listed no earlier than its first day."""
    out = {}
    for product, params in FUTURES.items():
        months = params[2]
        items = []
        for year in range(2019, 2023):
            for month in months:
                last = _last_trading_day(days, year, month, product)
                if last is None or last >= days[-1]:
                    continue
                if product == "IF":
                    opens = pd.Timestamp(year, month, 1) - pd.DateOffset(months=2)
                else:
                    opens = pd.Timestamp(year, month, 1) - pd.DateOffset(months=12)
                later = days[days >= opens]
                listed = later[0]
                if listed >= last:
                    continue
                delisted = days[days > last][0]
                oid = "%s%02d%02d" % (product, year % 100, month)
                items.append((oid, listed, last, delisted))
        out[product] = items
    return out


def main_flags(days, contracts, roll):
    """The main contract of each day: the nearest listed contract with more
    than `roll` trading days left; the flag only moves forward."""
    pos = {d: i for i, d in enumerate(days)}
    main = {}
    for i, d in enumerate(days):
        for oid, listed, last, _ in contracts:
            if listed <= d and pos[last] - i > roll:
                main[d] = oid
                break
    return main


def futures_daily(rng, days, product, contracts, main):
    name, exch, _, mult, tick, margin, _, _, start, drift, vol, _ = FUTURES[product]
    path = trend_path(rng, len(days), start, drift, vol)
    out = {}
    pos = {d: i for i, d in enumerate(days)}
    for k, (oid, listed, last, _) in enumerate(contracts):
        life = days[(days >= listed) & (days <= last)]
        idx = np.array([pos[d] for d in life])
        left = (pos[last] - idx) / 250.0
        basis = rng.uniform(-0.04, 0.04)
        close_raw = path[idx] * np.exp(basis * left + rng.normal(0, vol * 0.15, len(idx)))
        prev_raw = np.r_[close_raw[0] * np.exp(rng.normal(0, vol * 0.5)), close_raw[:-1]]
        open_, high, low, close = ohlc(rng, prev_raw, close_raw, vol, tick)
        prev_close = np.r_[open_[0], close[:-1]]
        settle = _round((high + low + 2 * close) / 4, tick)
        prev_settle = np.r_[open_[0], settle[:-1]]
        is_main = np.array([main.get(d) == oid for d in life], dtype=float)
        rank = np.array([sum(1 for c in contracts if c[1] <= d and c[2] >= d and c[2] < last) for d in life])
        oi = np.where(is_main > 0, 6e5, 2.4e5 / (1 + rank)) * np.clip(left * 4, 0.05, 1.0)
        oi = np.round(oi * np.exp(rng.normal(0, 0.05, len(idx))))
        volume = np.round(oi * rng.uniform(0.3, 0.9, len(idx)))
        avg = _round((high + low + close) / 3, tick)
        out[oid] = {
            "trade_date": _keys(life), "open": open_, "high": high, "low": low, "close": close,
            "high_limit": _round(prev_settle * 1.07, tick), "low_limit": _round(prev_settle * 0.93, tick),
            "volume": volume, "turnover": volume * avg * mult, "change": close - prev_settle,
            "change1": close - prev_close, "quote_rate": np.round((close / prev_settle - 1) * 100, 4),
            "open_interest": oi, "avg_price": avg, "settle": settle, "prev_settle": prev_settle,
            "pos_change": np.r_[0.0, np.diff(oi)], "amp_rate": np.round((high - low) / prev_settle * 100, 4),
            "prev_close": prev_close, "main_contract": is_main, "buy_margin": np.full(len(idx), margin),
            "sell_margin": np.full(len(idx), margin),
        }
    return out


def futures_records(contracts):
    rows = []
    for product, items in contracts.items():
        name, exch, _, mult, tick, margin, mode, fees, *_ = FUTURES[product]
        for oid, listed, last, delisted in items:
            rows.append({
                "order_book_id": oid, "symbol": oid, "name": "%s%s" % (name, oid[len(product):]), "type": "FUTURE",
                "exchange": exch, "underlying_symbol": product, "futures_variety_code": product,
                "futures_variety_name": name, "contract_multiplier": mult, "min_price_change": tick,
                "margin": margin, "transaction_fee": fees[0], "account_type": mode, "open_position_fee": fees[0],
                "close_position_fee": fees[1], "close_today_position_fee": fees[2], "round_lot": 1,
                "listed_date": listed, "de_listed_date": delisted, "maturity_date": last,
            })
    return rows


# ---- options


def _bs(spot, strike, t, vol, call):
    if t <= 0:
        return max(spot - strike, 0.0) if call else max(strike - spot, 0.0)
    d1 = (math.log(spot / strike) + 0.5 * vol * vol * t) / (vol * math.sqrt(t))
    d2 = d1 - vol * math.sqrt(t)
    n = lambda x: 0.5 * (1 + math.erf(x / math.sqrt(2)))  # noqa: E731
    if call:
        return spot * n(d1) - strike * n(d2), n(d1)
    return strike * n(-d2) - spot * n(-d1), n(d1) - 1


def option_contracts(days):
    """[(id, name, call, strike, listed, last, delisted)]; the last trading
    day is the fourth Wednesday of the month."""
    out, serial = [], 10003001
    for year, month in OPTION_MONTHS:
        first = pd.Timestamp(year, month, 1)
        wed = first + pd.Timedelta(days=(2 - first.weekday()) % 7 + 21)
        last = days[days <= wed][-1]
        listed = days[days >= pd.Timestamp(year, month, 1) - pd.DateOffset(months=3)][0]
        delisted = days[days > last][0]
        for call in (True, False):
            for strike in OPTION_STRIKES:
                name = "50ETF%s%dM%04d" % ("C" if call else "P", month, int(round(strike * 1000)))
                out.append(("%d.XSHG" % serial, name, call, strike, listed, last, delisted))
                serial += 1
    return out


def option_daily(rng, days, etf_close, contracts):
    pos = {d: i for i, d in enumerate(days)}
    out = {}
    for oid, name, call, strike, listed, last, _ in contracts:
        life = days[(days >= listed) & (days <= last)]
        idx = np.array([pos[d] for d in life])
        t = (pos[last] - idx) / 244.0
        vals = [_bs(etf_close[i], strike, tt, 0.22, call) for i, tt in zip(idx, t)]
        close = np.maximum(np.round([v[0] if isinstance(v, tuple) else v for v in vals], 4), 0.0001)
        delta = np.array([v[1] if isinstance(v, tuple) else (1.0 if close[k] > 0.0001 else 0.0)
                          for k, v in enumerate(vals)])
        prev_close = np.r_[close[0], close[:-1]]
        open_, high, low, close = ohlc(rng, prev_close, close, 0.05, 0.0001)
        settle = close.copy()
        prev_settle = np.r_[settle[0], settle[:-1]]
        volume = np.round(rng.lognormal(9, 0.6, len(idx)))
        volume[rng.rand(len(idx)) < 0.03] = 0.0
        out[oid] = {
            "date": _keys(life), "prev_settle": prev_settle, "open": open_, "high": high, "low": low,
            "close": close, "settle": settle, "prev_close": prev_close, "change": close - prev_settle,
            "change1": close - prev_close, "quote_rate": np.round((close / prev_settle - 1) * 100, 4),
            "volume": volume, "turnover": np.round(volume * close * 10000, 2), "delta": np.round(delta, 4),
            "implied_volatility": np.full(len(idx), 0.22), "exercise_amount": np.zeros(len(idx)),
        }
    return out


# ---- minutes and ticks


def session_minutes(day, sessions):
    """Bar times (end of each minute) of the given sessions of a day."""
    out = []
    for a, b in sessions:
        t0, t1 = _hm(day, a), _hm(day, b)
        out.extend(pd.date_range(t0 + pd.Timedelta(minutes=1), t1, freq="1min"))
    return out


def futures_minutes(product, day, prev_day):
    night = FUTURES[product][11]
    kind = "index_future" if product == "IF" else "commodity"
    times = []
    if night is not None:
        end = _hm(prev_day, night)
        if end <= _hm(prev_day, "21:00"):
            end += pd.Timedelta(days=1)
        times.extend(pd.date_range(_hm(prev_day, "21:01"), end, freq="1min"))
    times.extend(session_minutes(day, DAY_SESSIONS[kind]))
    return times


def bridge(rng, start, end, n, vol):
    """n values that walk from near `start` to exactly `end`."""
    steps = rng.normal(0, vol, n)
    walk = np.cumsum(steps)
    line = np.linspace(0, 1, n)
    return start * np.exp(walk - line * walk[-1] + line * math.log(end / start))


def minute_bars(rng, times, open_, close, tick, volume):
    n = len(times)
    path = bridge(rng, open_, close, n, 0.0012)
    closes = _round(path, tick)
    closes[-1] = close
    opens = np.r_[open_, closes[:-1]]
    highs = _round(np.maximum(opens, closes) * (1 + np.abs(rng.normal(0, 0.0006, n))), tick)
    lows = _round(np.minimum(opens, closes) * (1 - np.abs(rng.normal(0, 0.0006, n))), tick)
    w = rng.uniform(0.5, 1.5, n)
    vols = np.floor(volume * w / w.sum())
    vols[-1] += volume - vols.sum()
    return _keys(times), opens, highs, lows, closes, vols


def _merge_day(cols, i, key_times, o, h, l, c, v):
    """Makes a daily bar agree with its minute bars."""
    cols["open"][i] = o[0]
    cols["high"][i] = max(h.max(), o[0], c[-1])
    cols["low"][i] = min(l.min(), o[0], c[-1])
    cols["close"][i] = c[-1]
    cols["volume"][i] = v.sum()


def ticks_of_day(rng, day, minute_keys, minute_close, open_, prev_close, tick=0.01):
    """3-second snapshots from 09:30:03 to 15:00:00, following the minute
    closes; volume, amount and deal count are running totals."""
    times = []
    for a, b in DAY_SESSIONS["stock"]:
        times.extend(pd.date_range(_hm(day, a) + pd.Timedelta(seconds=3), _hm(day, b), freq="3s"))
    keys = _keys(times)
    anchor_t = np.r_[keys[0] - 3 * 10**9, minute_keys]
    anchor_p = np.r_[open_, minute_close]
    current = np.interp(keys, anchor_t, anchor_p) * (1 + rng.normal(0, 0.0004, len(keys)))
    current = _round(current, tick)
    # A snapshot at a minute's end shows that minute's close.
    at = np.searchsorted(keys, minute_keys)
    ok = at < len(keys)
    current[at[ok]] = minute_close[ok]
    n = len(keys)
    step_vol = np.round(rng.lognormal(7, 0.8, n) / 100) * 100
    cols = {"trade_date": keys, "prev_close": np.full(n, prev_close), "open": np.full(n, open_),
            "high": np.maximum.accumulate(np.maximum(current, open_)),
            "low": np.minimum.accumulate(np.minimum(current, open_)), "current": current,
            "volume": np.cumsum(step_vol), "amount": np.cumsum(step_vol * current), "cjcs": np.cumsum(
                rng.randint(1, 30, n)).astype(float)}
    bid_total = np.zeros(n)
    ask_total = np.zeros(n)
    for lvl in range(1, 11):
        bv = np.round(rng.lognormal(8, 0.7, n) / 100) * 100
        av = np.round(rng.lognormal(8, 0.7, n) / 100) * 100
        cols["b%d_p" % lvl] = np.round(current - tick * lvl, 2)
        cols["b%d_v" % lvl] = bv
        cols["a%d_p" % lvl] = np.round(current + tick * (lvl - 1) + tick, 2)
        cols["a%d_v" % lvl] = av
        bid_total += bv
        ask_total += av
    cols["total_bid"], cols["total_ask"] = bid_total, ask_total
    cols["average_bid"] = np.round(current - tick * 5, 3)
    cols["average_ask"] = np.round(current + tick * 5, 3)
    return cols


# ---- the bundle


def _concat(parts):
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def write_bundle(info_path, seed=0):
    """Writes the sample data set into `info_path`/"stock" and returns a
    description of it: {"root", "calendar", "stocks", "indexes", "etf",
    "repo", "options", "futures" (product -> contract ids in delivery
    order), "main_contracts" (product -> {day: id}), "minute_days",
    "tick_stocks", "suspended", "special_treatment", "dividends",
    "friday_night"}."""
    root = os.path.join(os.fspath(info_path), DATASET)
    os.makedirs(root, exist_ok=True)
    rng = np.random.RandomState(seed)
    days = trading_days()
    write_trading_dates(os.path.join(root, "trading_dates.bcolz"), days)
    minute_days = [_ts(d) for d in MINUTE_DAYS]
    prev_of = {d: days[days < d][-1] for d in minute_days}
    records = []
    daily_close = {}

    # Stocks and indexes: daily bars, then minutes (and ticks) that agree.
    for oid, name, board, listed, start, drift in STOCKS:
        life = listed_days(days, listed)
        limit = 0.2 if board in ("ChiNext", "STAR") else 0.1
        cols = stock_daily(rng, life, oid, start, drift, limit, DIVIDENDS.get(oid, []),
                           SUSPENDED[1:] if oid == SUSPENDED[0] else None,
                           SPECIAL_TREATMENT[1:] if oid == SPECIAL_TREATMENT[0] else None)
        _stock_minutes(rng, oid, life, cols, minute_days, "minute", oid in TICK_STOCKS, root)
        write_bars("daily", oid, cols, root=root, sync=False)
        daily_close[oid] = cols["close"]
        records.append({"order_book_id": oid, "symbol": name, "name": name, "type": "stock",
                        "exchange": EXCHANGE_NAMES[oid[-4:]], "board_type": board,
                        "round_lot": 200 if board == "STAR" else 100,
                        "listed_date": listed, "de_listed_date": STILL_LISTED})
    for oid, name, start, drift in INDEXES:
        cols = stock_daily(rng, days, oid, start, drift, 1.0, [])
        _stock_minutes(rng, oid, days, cols, minute_days, "minute", False, root)
        write_bars("daily", oid, cols, root=root, sync=False)
        records.append({"order_book_id": oid, "symbol": name, "name": name, "type": "INDX",
                        "exchange": EXCHANGE_NAMES["XSHG"],
                        "listed_date": "2005-04-08", "de_listed_date": STILL_LISTED})
    for oid, records_ in DIVIDENDS.items():
        write_dividends(oid, records_, root=root, sync=False)

    # The ETF (fund kind: daily_fund, minutes in the stock minute store).
    etf_id, etf_name, etf_start, etf_drift = ETF
    cols = stock_daily(rng, days, etf_id, etf_start, etf_drift, 0.1, [])
    cols.pop("is_st")
    cols["close"] = np.round(cols["close"], 3)
    _stock_minutes(rng, etf_id, days, cols, minute_days, "minute", False, root, tick=0.001)
    write_bars("daily_fund", etf_id, cols, root=root, sync=False)
    etf_close = cols["close"]
    records.append({"order_book_id": etf_id, "symbol": etf_name, "name": etf_name, "type": "fund",
                    "exchange": EXCHANGE_NAMES["XSHG"], "round_lot": 100, "listed_date": "2005-02-23",
                    "de_listed_date": STILL_LISTED})

    # The repo: a rate around 2.5, daily and minute bars.
    repo_id, repo_name = REPO
    rate = np.round(2.5 + 0.8 * np.sin(np.arange(len(days)) / 17.0) + rng.normal(0, 0.3, len(days)), 3)
    rate = np.maximum(rate, 0.1)
    prev = np.r_[rate[0], rate[:-1]]
    vol = np.round(rng.lognormal(14, 0.3, len(days)))
    repo = {"trade_date": _keys(days), "open": prev, "high": np.maximum(prev, rate) + 0.2,
            "low": np.maximum(np.minimum(prev, rate) - 0.2, 0.001), "close": rate, "volume": vol,
            "quote_rate": np.round((rate / prev - 1) * 100, 4), "factor": np.ones(len(days)), "prev_close": prev,
            "turnover": vol * 1000}
    write_bars("daily_repo", repo_id, repo, root=root, sync=False)
    parts = []
    for d in minute_days:
        i = days.get_loc(d)
        t, o, h, l, c, v = minute_bars(rng, session_minutes(d, DAY_SESSIONS["stock"]), repo["open"][i],
                                       repo["close"][i], 0.001, repo["volume"][i])
        parts.append({"trade_date": t, "open": o, "high": h, "low": l, "close": c, "volume": v,
                      "prev_close": np.full(len(t), repo["prev_close"][i]), "turnover": v * 1000})
    write_bars("minute_repo", repo_id, _concat(parts), root=root, sync=False)
    records.append({"order_book_id": repo_id, "symbol": repo_name, "name": repo_name, "type": "repo",
                    "exchange": EXCHANGE_NAMES["XSHG"], "round_lot": 10, "listed_date": "2006-05-08",
                    "de_listed_date": STILL_LISTED})

    # Futures.
    contracts = futures_contracts(days)
    mains = {}
    for product, items in contracts.items():
        main = main_flags(days, items, ROLL_DAYS[product])
        mains[product] = main
        bars = futures_daily(rng, days, product, items, main)
        tick = FUTURES[product][4]
        for oid, listed, last, _ in items:
            cols = bars[oid]
            life_keys = cols["trade_date"]
            parts = []
            for d in minute_days:
                if not (listed <= d <= last):
                    continue
                i = int(np.searchsorted(life_keys, d.value))
                times = futures_minutes(product, d, prev_of[d])
                t, o, h, l, c, v = minute_bars(rng, times, cols["open"][i], cols["close"][i], tick,
                                               cols["volume"][i])
                _merge_day(cols, i, t, o, h, l, c, v)
                n = len(t)
                oi = np.round(cols["open_interest"][i] + np.cumsum(rng.normal(0, 50, n)))
                parts.append({"trade_date": t, "open": o, "high": h, "low": l, "close": c, "volume": v,
                              "turnover": v * c * FUTURES[product][3], "out_size": np.floor(v / 2),
                              "in_size": v - np.floor(v / 2), "deal_cnt": np.ceil(v / 3), "open_interest": oi})
            write_bars("daily_futures", oid, cols, root=root, sync=False)
            if parts:
                write_bars("minute_futures", oid, _concat(parts), root=root, sync=False)
    records.extend(futures_records(contracts))

    # Options on the ETF.
    options = option_contracts(days)
    opt_bars = option_daily(rng, days, etf_close, options)
    for oid, name, call, strike, listed, last, delisted in options:
        cols = opt_bars[oid]
        parts = []
        for d in minute_days:
            if not (listed <= d <= last):
                continue
            i = int(np.searchsorted(cols["date"], d.value))
            t, o, h, l, c, v = minute_bars(rng, session_minutes(d, DAY_SESSIONS["stock"]), cols["open"][i],
                                           cols["close"][i], 0.0001, cols["volume"][i])
            _merge_day(cols, i, t, o, h, l, c, v)
            n = len(t)
            parts.append({"trade_date": t, "prev_close": np.full(n, cols["prev_close"][i]), "open": o, "high": h,
                          "low": l, "close": c, "avg_price": np.round((h + l + c) / 3, 4),
                          "quote_rate": np.round((c / cols["prev_close"][i] - 1) * 100, 4), "volume": v,
                          "volume_num": np.ceil(v / 5), "turnover": np.round(v * c * 10000, 2)})
        write_bars("daily_option", oid, cols, root=root, sync=False)
        if parts:
            write_bars("minute_option", oid, _concat(parts), root=root, sync=False)
        records.append({"order_book_id": oid, "symbol": oid, "name": name, "type": "option",
                        "exchange": EXCHANGE_NAMES["XSHG"],
                        "underlying_symbol": etf_id, "option_type": "C" if call else "P", "strike_price": strike,
                        "contract_multiplier": 10000, "round_lot": 1, "listed_date": listed,
                        "de_listed_date": delisted, "maturity_date": last, "expiry_date": last})

    _extra_tables(rng, days, root)
    write_instruments(os.path.join(root, "instruments.pk"), records)
    return {
        "root": root, "calendar": days, "stocks": [s[0] for s in STOCKS], "indexes": [i[0] for i in INDEXES],
        "etf": etf_id, "repo": repo_id, "options": [o[0] for o in options],
        "futures": {p: [c[0] for c in items] for p, items in contracts.items()}, "main_contracts": mains,
        "minute_days": minute_days, "tick_stocks": list(TICK_STOCKS), "suspended": SUSPENDED,
        "special_treatment": SPECIAL_TREATMENT, "dividends": DIVIDENDS,
        "friday_night": (_ts("2021-03-05 21:00"), _ts("2021-03-06 02:30"), _ts("2021-03-08")),
    }


def _stock_minutes(rng, oid, life, cols, minute_days, kind, with_ticks, root, tick=0.01):
    parts, tick_parts = [], []
    keys = cols["trade_date"]
    for d in minute_days:
        i = int(np.searchsorted(keys, d.value))
        if i >= len(keys) or keys[i] != d.value:
            continue
        times = session_minutes(d, DAY_SESSIONS["stock"])
        if cols["is_paused"][i]:
            continue
        t, o, h, l, c, v = minute_bars(rng, times, cols["open"][i], cols["close"][i], tick, cols["volume"][i])
        _merge_day(cols, i, t, o, h, l, c, v)
        n = len(t)
        parts.append({"trade_date": t, "open": o, "high": h, "low": l, "close": c, "volume": v,
                      "turnover": np.round(v * c, 2), "turnover_rate": np.round(v / 1e9 * 100, 6),
                      "factor": np.full(n, cols["factor"][i]), "is_paused": np.zeros(n)})
        if with_ticks:
            tick_parts.append(ticks_of_day(rng, d, t, c, o[0], cols["prev_close"][i]))
    if parts:
        write_bars(kind, oid, _concat(parts), root=root, sync=False)
    if tick_parts:
        write_bars("tick", oid, _concat(tick_parts), root=root, sync=False)


def _extra_tables(rng, days, root):
    keys = days[::60]
    members = ["600000.XSHG", "600519.XSHG", "000001.XSHE", "300750.XSHE"]
    lists = [",".join(members + (["688981.XSHG"] if d >= _ts("2020-12-14") else [])) for d in keys]
    write_extra("index_stocks", "000300.XSHG", {"date": keys, "stock_symbols": lists}, root=root, sync=False)
    write_extra("index_weight", "000300.XSHG",
                {"date": keys, "symbol_weight": [",".join("%s:%.2f" % (s, 1.0 + j) for j, s in enumerate(m.split(",")))
                                                 for m in lists]}, root=root, sync=False)
    write_extra("industry_stocks", "801780", {"date": keys[:3], "stock_symbols": ["600000.XSHG,000001.XSHE"] * 3},
                root=root, sync=False)
    write_extra("concept_stocks", "GN0001", {"date": keys[:2], "stock_symbols": ["300750.XSHE,688981.XSHG"] * 2},
                root=root, sync=False)
    ind_fields = kind_fields("symbol_industry")[1:]
    for oid, *_ in STOCKS:
        write_extra("symbol_industry", oid, dict({"date": [days[0]]}, **{f: ["%s_%s" % (f[:2].upper(), oid[:3])]
                                                                         for f in ind_fields}), root=root, sync=False)
    n = len(days)
    for oid in ("600000.XSHG", "000001.XSHE"):
        mtss = {"date": days}
        for f in kind_fields("mtss")[1:]:
            mtss[f] = np.round(rng.lognormal(18, 0.2, n), 2)
        write_extra("mtss", oid, mtss, root=root, sync=False)
        flow = {"date": days}
        for f in kind_fields("money_flow")[1:]:
            flow[f] = np.round(rng.normal(0, 1e7, n), 2)
        write_extra("money_flow", oid, flow, root=root, sync=False)
    nav = np.round(1 + np.cumsum(rng.normal(0.0002, 0.01, n)), 4)
    write_extra("fund_net_value", ETF[0], {
        "date": days, "unit_net_value": nav, "acc_net_value": nav + 0.5, "pre_net_value": np.r_[nav[0], nav[:-1]],
        "fund_unit_income": np.zeros(n), "seven_day_annual_rate_return": np.zeros(n), "size": np.full(n, 5e10),
    }, root=root, sync=False)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m sample_bundle", description="Writes the sample data set.")
    parser.add_argument("info_path", help="the information folder (INFO_PATH); data lands in INFO_PATH/stock")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    info = write_bundle(args.info_path, seed=args.seed)
    print("sample data written to %s (%d trading days, %s to %s)" % (
        info["root"], len(info["calendar"]), info["calendar"][0].date(), info["calendar"][-1].date()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
