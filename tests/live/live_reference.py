"""Pure-Python reference of the live quote and bar repair rules: the oracle
of the tests and the baseline of bench/live.py.  It is written the plain way
(element tree, json, pandas' own parser, dict lookups)."""
import json
import math
import xml.etree.ElementTree as ET
from decimal import ROUND_HALF_UP, Decimal

import pandas as pd

FIXED_YEAR = 1900
FIXED_YEAR_OLD = 1990


# ---------------------------------------------------------------- time codes
def convert_dt(date_obj, binary=0):
    if isinstance(date_obj, str):
        ts = pd.Timestamp(date_obj)
        off = ts.year - FIXED_YEAR
        if not 0 <= off <= 255:
            raise ValueError("year outside the packed code")
        text = "0000{:08b}{:04b}{:05b}{:05b}{:06b}".format(off, ts.month, ts.day, ts.hour, ts.minute)
        return int(text, 2)
    if binary:
        if not 0 <= date_obj < 2 ** 28:
            raise ValueError("packed code out of range")
        b = bin(date_obj)[2:].rjust(28, "0")
        year = int(b[0:8], 2) + FIXED_YEAR
        text = "{}-{}-{} {}:{}".format(year, int(b[8:12], 2), int(b[12:17], 2), int(b[17:22], 2), int(b[22:28], 2))
        return pd.Timestamp(text)
    s = str(date_obj)
    year = int(s[:-8]) + FIXED_YEAR_OLD
    return pd.Timestamp("{}{} {}".format(year, s[-8:-4], s[-4:]))


# ---------------------------------------------------------------- XML replies
def reply_frame(rows):
    """The frame of the kept rows, bar times in nanoseconds (the unit of the
    system's time keys, which newer pandas no longer infers from times);
    times beyond that range stay as inferred."""
    frame = pd.DataFrame(rows)
    if "trade_date" in frame and frame["trade_date"].dtype.kind == "M" and frame["trade_date"].dt.unit != "ns":
        try:
            frame["trade_date"] = frame["trade_date"].dt.as_unit("ns")
        except pd.errors.OutOfBoundsDatetime:
            pass
    return frame


def parse_xml(reply, fields, fields_id, time_reader, hook):
    text = reply.decode("gb2312")
    if "<!DOCTYPE" in text:
        raise ET.ParseError("document type declarations are not accepted")
    root = ET.fromstring(text)
    rows = []
    data = root.find("DataResult")
    if data is None or len(data) == 0:
        return reply_frame(rows)
    last = {}
    for code in data.findall("CodeIndex"):
        for record in code.findall("Record"):
            row = {"ticker": code.get("Code")}
            for item in record.findall("Item"):
                fid = item.get("Id")
                if fid == "5":
                    continue
                try:
                    raw = item.find("Value").text
                    value = time_reader(raw) if fid == "1" else float(raw)
                except Exception:
                    value = None
                row[fields[fields_id.index(fid)]] = value
            if hook:
                try:
                    row = hook(row, last_symbol_dict=last)
                except Exception:
                    continue
            rows.append(row)
            last = row
    return reply_frame(rows)


def stock_minute_time(text):
    return convert_dt(int(text))


def stock_daily_time(text):
    return pd.Timestamp(text)


def option_time(text):
    if len(text) == 8:
        return pd.Timestamp(text).normalize()
    return convert_dt(int(text))


STOCK_FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
STOCK_IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]
OPTION_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"]
OPTION_IDS = ["1", "7", "8", "9", "11", "13", "18", "19", "72"]
FUTURE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size",
                 "deal_cnt", "open_interest"]
FUTURE_IDS = ["1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"]
FUTURE_DAILY = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "settle",
                "avg_price"]
FUTURE_DAILY_IDS = ["1", "7", "8", "9", "11", "13", "19", "65", "72", "54"]


# ---------------------------------------------------------------- JSON replies
def future_text_time(value):
    if value is None:
        raise TypeError("no time")
    return pd.Timestamp(str(value))


def future_packed_time(value):
    if isinstance(value, str):
        value = int(value)
    return convert_dt(value, 1)


def parse_json(reply, fields, fields_id, time_reader, hook):
    doc = json.loads(reply)
    if not isinstance(doc, dict) or "error" not in doc:
        raise ValueError("unreadable futures reply")
    if doc["error"] is not None:
        raise RuntimeError("refused: %r" % (doc["error"],))
    first = doc["result"]["data"][0]
    code, table = first["4"], first["table"]
    rows = []
    for record in table:
        row = {"ticker": code}
        for key, value in record.items():
            if key == "5":
                continue
            try:
                value = time_reader(value) if key == "1" else float(value)
            except Exception:
                value = None
            row[fields[fields_id.index(key)]] = value
        if hook:
            try:
                row = hook(row)
            except Exception:
                continue
        rows.append(row)
    return reply_frame(rows)


# ---------------------------------------------------------------- repairs
_MISSING = object()


def _get(d, k, default=_MISSING):
    return d.get(k, default) if default is not _MISSING else d.get(k)


def _base(d, key, fallback=None):
    """A change's base: the key's value, else the fallback map's, else none."""
    v = d.get(key, _MISSING)
    if v is _MISSING and fallback is not None:
        v = fallback.get(key, _MISSING)
    return None if v is _MISSING or v is None else v


def _div(a, b):
    if b == 0:
        if a == 0 or a != a:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def limit(price, ratio):
    if price is None or ratio != ratio:
        return math.nan
    price = float(price)
    if not math.isfinite(price):
        return price * float(ratio)
    exact = Decimal(repr(price)) * Decimal(ratio)
    return float(exact.quantize(Decimal("0.01"), rounding=ROUND_HALF_UP))


def data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]):
    R, L, P = symbol_dict, last_data, last_symbol_dict
    if R["trade_date"].strftime("%H%M") in rm_mins:
        raise ValueError("useless value.")
    is_daily = not rm_mins
    if not L.get("high_limit"):
        ratio = None
    elif L["order_book_id"].endswith(".BJ"):
        ratio = ("1.3", "0.7")
    elif R["ticker"].startswith(("30", "688", "689")):
        ratio = ("1.2", "0.8")
    elif L.get("is_st"):
        ratio = ("1.05", "0.95")
    else:
        ratio = ("1.1", "0.9")
    close = _base(L, "close")
    out = {}
    out["high_limit"] = limit(close, ratio[0]) if ratio else math.nan
    out["low_limit"] = limit(close, ratio[1]) if ratio else math.nan
    out["factor"] = L.get("factor")
    if is_daily:
        out["prev_close"] = L.get("pre_field_fn", lambda x: x)(L.get("close"))
    else:
        out["prev_close"] = P.get("close", L.get("close"))
    if R.get("volume"):
        out["is_paused"] = 0.0
    elif P.get("volume"):
        out["is_paused"] = 0.0
    else:
        flag = L.get("is_paused")
        out["is_paused"] = 1.0 if flag is None else float(flag)
    out["is_st"] = L.get("is_st")
    if R.get("volume", 1):
        out["avg_price"] = _div(R.get("turnover", 0), R.get("volume", 1))
    else:
        out["avg_price"] = P.get("avg_price", L.get("avg_price", 1))
    out["quote_rate"] = (_div(R.get("close", 0), close) - 1) * 100 if close is not None else math.nan
    prev_volume = P.get("volume", L.get("volume", 1))
    if R.get("volume", 1) and prev_volume:
        rate = P.get("turnover_rate", L.get("turnover_rate", 0))
        out["turnover_rate"] = _div(R.get("volume", 0) * rate, prev_volume)
    else:
        out["turnover_rate"] = P.get("turnover_rate", L.get("turnover_rate", 1))
    amp_base = _base(P, "close", L)
    amp = R.get("high", 0) - R.get("low", 0)
    out["amp_rate"] = _div(amp, amp_base) * 100 if amp_base is not None else math.nan
    R.update(out)
    return R


FUTURE_COPIED = ["buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
                 "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]


def data_future_fix(symbol_dict, last_data):
    R, L = symbol_dict, last_data
    if R["trade_date"].strftime("%H%M") in ("0900", "0930", "2100") and "rm_before_dt" not in L:
        L["rm_before_dt"] = True
        raise ValueError("useless value.")
    S = R["settle"] if R.get("settle") else R.get("close", 0)
    ls = _base(L, "settle")
    close = R.get("close", 0)
    out = {}
    out["change"] = close - ls if ls is not None else math.nan
    out["change1"] = S - ls if ls is not None else math.nan
    out["amp_rate"] = _div(R.get("high", 0) - R.get("low", 0), ls) * 100 if ls is not None else math.nan
    out["high_limit"] = math.nan
    out["low_limit"] = math.nan
    out["settle"] = S
    out["prev_close"] = L.get("close", 0)
    out["prev_settle"] = L.get("settle", 0)
    for k in FUTURE_COPIED:
        out[k] = L.get(k, 0)
    out["quote_rate"] = (_div(close, ls) - 1) * 100 if ls is not None else math.nan
    out["main_contract"] = L.get("main_contract", 0)
    out["pos_change"] = R.get("open_interest", 0) - L.get("open_interest", 0)
    R.update(out)
    return R


def data_option_fix(symbol_dict, last_data, last_symbol_dict):
    R, L, P = symbol_dict, last_data, last_symbol_dict
    if R["trade_date"].strftime("%H%M") == "0930":
        raise ValueError("useless value.")
    S = R["settle"] if R.get("settle") else R.get("close", 0)
    ls = _base(L, "settle")
    qb = ls if "settle" in L else _base(L, "close")
    close = R.get("close", 0)
    out = {}
    out["change"] = close - ls if ls is not None else math.nan
    out["change1"] = S - ls if ls is not None else math.nan
    out["prev_close"] = L.get("close", 0)
    out["prev_settle"] = L.get("settle", 0)
    out["quote"] = close - qb if qb is not None else math.nan
    out["quote_rate"] = (_div(close, qb) - 1) * 100 if qb is not None else math.nan
    out["settle"] = S
    if R.get("volume", 1):
        out["avg_price"] = _div(_div(R.get("turnover", 0), R.get("volume", 1)), 10000)
    else:
        out["avg_price"] = P.get("avg_price", L.get("avg_price", 1))
    out["date"] = R.get("trade_date", 0)
    for k in ("delta", "implied_volatility", "exercise_amount", "volume_num"):
        out[k] = R.get(k, 0)
    R.update(out)
    return R


# ---------------------------------------------------------------- factors
def real_factor(cache, symbol, day):
    """Warm look-up of the day's factor in a TTLCache."""
    value = cache.get("{}-{}".format(day, symbol))
    try:
        return float(value)
    except (TypeError, ValueError):
        return None
