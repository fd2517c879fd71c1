"""Live bars end to end: the real web-API client against the loopback fake,
whose quote services answer only the bars inside the requested range."""
import json

import numpy as np
import pandas as pd
import pytest

from live import live_reference as ref
from live.conftest import make_instrument, xml_reply
from orvane.mod.stock import model

T = pd.Timestamp
DAY_MINUTES = [T("2019-08-21 09:30") + pd.Timedelta(minutes=i) for i in range(0, 121)]
NIGHT = [T("2019-08-20 21:00") + pd.Timedelta(minutes=i) for i in range(0, 5)]


def requested_range(data):
    """The bounds a request asks for, as timestamps (whole days for daily)."""
    kind, rest = data["datetime"].split("(")
    lo, hi = rest.rstrip(")").split("-")
    if kind == "12289":
        return ref.convert_dt(int(lo), 1), ref.convert_dt(int(hi), 1)
    return T(lo), T(hi) + pd.Timedelta(hours=23, minutes=59)


class Quotes(object):
    """The three quote services of the fake, over fixed bars."""

    def __init__(self):
        self.asked = []

    def __call__(self, kwargs):
        service, data = kwargs["service"], kwargs["data"]
        self.asked.append((service, kwargs["url"], data))
        lo, hi = requested_range(data)
        if service in ("quotation-level2.quota", "serv-shoptions.quota"):
            minute = data["datetime"].startswith("12289")
            times = DAY_MINUTES if minute else [T("2019-08-20"), T("2019-08-21")]
            records = []
            for i, t in enumerate(times):
                if lo <= t <= hi:
                    stamp = "%d%s" % (t.year - 1990, t.strftime("%m%d%H%M")) if minute else t.strftime("%Y%m%d")
                    records.append([("5", "x"), ("1", stamp), ("11", "%.2f" % (10 + i / 100)), ("13", "100"),
                                    ("19", "1000")])
            code = data.get("codelist", data.get("code"))
            return xml_reply([(code, records)])
        if service in ("cnfutures.quota", "qrnhq-serv-ugf"):
            table = [{"1": t.strftime("%Y-%m-%d %H:%M:%S"), "11": 3500 + i, "65": 1000 + i}
                     for i, t in enumerate(NIGHT + DAY_MINUTES) if lo <= t <= hi]
            return json.dumps({"error": None, "result": {"data": [{"4": "rb2010", "table": table}]}}).encode()
        raise KeyError(service)


@pytest.fixture
def wired(fake_api, monkeypatch, tmp_path, lq, syslog):
    from orvane.mod.kelvra import setting
    from orvane.mod.kelvra.utils import kvrpc

    folder = tmp_path / "dot_trovex"
    folder.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(folder))
    client = kvrpc.APIClient(base_url=fake_api.url)
    client._refresh_token = fake_api.issue_refresh_token("alice")
    monkeypatch.setattr(lq, "kv_api", client)
    quotes = Quotes()
    fake_api.on("brennic_request", quotes)
    fake_api.quotes = quotes
    return fake_api


def ns(text):
    return T(text).value


def test_stock_minutes_end_to_end(lb, wired, syslog):
    inst = make_instrument("000001.XSHE", "SZ", "000001", "stock")
    last = np.array([[ns("2019-08-20 15:00"), 9.9]])
    out = lb.quotation_get_remote(inst, "2019-08-21 09:30", "2019-08-21 09:35", last, "1m", ["trade_date", "close"])
    assert out[1:, 0].tolist() == [ns(t) for t in ["2019-08-21 09:31", "2019-08-21 09:32", "2019-08-21 09:33",
                                                   "2019-08-21 09:34", "2019-08-21 09:35"]]
    assert out[1:, 1].tolist() == [10.01, 10.02, 10.03, 10.04, 10.05]
    [(service, url, data)] = wired.quotes.asked
    assert (service, url, data["codelist"]) == ("quotation-level2.quota", "vandrel", "SZ(000001)")
    assert syslog.keys() == ["get_data_real_start", "get_live_quotes_end"]


def test_futures_minutes_end_to_end(lb, wired, syslog):
    inst = make_instrument("RB2010", "SHFE", "rb2010", model.INSTRUMENT_TYPE.FUTURES.value)
    last = np.array([[ns("2019-08-20 15:00"), 3400.0, 900.0, 0.0]])
    out = lb.quotation_get_remote(inst, "2019-08-20 21:00", "2019-08-20 21:03", last, "1m",
                                  ["trade_date", "close", "open_interest", "pos_change"])
    # 21:00 is the opening bar of the fetch: dropped
    assert out[1:].tolist() == [[ns("2019-08-20 21:01"), 3501.0, 1001.0, 101.0],
                                [ns("2019-08-20 21:02"), 3502.0, 1002.0, 102.0],
                                [ns("2019-08-20 21:03"), 3503.0, 1003.0, 103.0]]
    assert wired.quotes.asked[0][0] == "cnfutures.quota"


def test_option_daily_end_to_end(lb, wired, syslog):
    inst = make_instrument("10003001.XSHG", "SHO", "10003001", "option")
    last = np.array([[ns("2019-08-20"), 10.0]])
    out = lb.quotation_get_remote(inst, "2019-08-21", "2019-08-21 15:00", last, "1d", ["date", "close"])
    assert out.tolist() == [[ns("2019-08-20"), 10.0], [ns("2019-08-21"), 10.01]]
    assert wired.quotes.asked[0][2]["datetime"] == "16384(20190821-20190821)"


def test_dead_service_is_retried_then_last_data(lb, wired, syslog):
    wired.arm("status", times=3, op="brennic_request", code=502, body=b"bad gateway")
    inst = make_instrument("RB2010", "SHFE", "rb2010", model.INSTRUMENT_TYPE.FUTURES.value)
    last = np.array([[ns("2019-08-20"), 1.0]])
    assert lb.quotation_get_remote(inst, "2019-08-21", "2019-08-21", last, "1d", ["trade_date", "close"]) is last
    assert syslog.keys("warn") == ["get_live_quotes_retry"] * 3
    [(_, _, extra)] = [r for r in syslog.records if r[0] == "error"]
    assert "bad gateway" in extra["reason"]
    assert len(wired.calls("brennic_request")) == 3


def test_refused_futures_reply_is_retried(lb, lq, wired, syslog):
    answers = [json.dumps({"error": "busy"}).encode()]
    quotes = wired.quotes
    wired.on("brennic_request", lambda kw: answers.pop() if answers else quotes(kw))
    inst = make_instrument("RB2010", "SHFE", "rb2010", model.INSTRUMENT_TYPE.FUTURES.value)
    req = lq.FutureBaseDataRequest(inst)
    frame = lq.RealData(syslog, req).get_live_quotes(T("2019-08-21 09:30"), T("2019-08-21 09:31"), "minute")
    assert frame["close"].tolist() == [3505.0, 3506.0]
    assert [e["times"] for lv, _, e in syslog.records if lv == "warn"] == [1]
