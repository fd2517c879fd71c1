"""Stock, option and futures quote requests: parameters, reply reading
(frames compared with the reference reader), hooks and bad replies."""
import collections
import json
import re
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from live import live_reference as ref
from live.conftest import OMIT, ApiDouble, json_reply, make_instrument, xml_reply
from orvane.utils.exception import APIException

T = pd.Timestamp
START, END = "20190821093000", "20190821150000"


def stock_request(lq, reply, hook=None, **inst):
    req = lq.StockBaseDataRequest(make_instrument(**inst), data_fix_fn=hook)
    req.kv_api = ApiDouble(reply)
    req.set_start(START)
    req.set_end(END)
    return req


def option_request(lq, reply, hook=None):
    req = lq.OptionBaseDataRequest(make_instrument("10003001.XSHG", "SHO", "10003001", "option"), data_fix_fn=hook)
    req.kv_api = ApiDouble(reply)
    req.set_start(START)
    req.set_end(END)
    return req


def future_request(lq, reply, market="SHFE", hook=None):
    req = lq.FutureBaseDataRequest(make_instrument("RB2010", market, "rb2010", "FUTURE"), data_fix_fn=hook)
    req.kv_api = ApiDouble(reply)
    req.set_start(START)
    req.set_end(END)
    return req


# ---------------------------------------------------------------- construction
def test_base_request(lq):
    inst = make_instrument()
    a, b = lq.BaseDataRequest(inst), lq.BaseDataRequest(inst)
    assert a.extra_params == {} and a.extra_params is not b.extra_params
    assert (a.symbol, a.type, a.start_date, a.end_dates, a.data_fix_fn) == ("000001.XSHE", "default", None, None, None)
    assert a.kv_api is lq.kv_api and lq.BaseDataRequest.__doc__ == "按合约处理"
    with pytest.raises(NotImplementedError):
        a.handle_minute()
    with pytest.raises(NotImplementedError):
        a.handle_daily()
    with pytest.raises(AttributeError):
        lq.BaseDataRequest(object())
    with pytest.raises(TypeError):
        lq.StockBaseDataRequest(inst, bogus=1)
    f1, f2 = lq.FutureBaseDataRequest(inst), lq.FutureBaseDataRequest(inst)
    assert f1.extra_params == {} and f1.extra_params is not f2.extra_params
    with pytest.raises(TypeError):
        lq.FutureBaseDataRequest(inst, {}, None)  # the hook only by keyword


def test_request_fields(lq):
    s = lq.StockBaseDataRequest(make_instrument())
    assert (s.symbol, s.type) == ("SZ(000001)", "stock") and s.fields is lq.STOCK_FIELDS_REMOTE
    o = lq.OptionBaseDataRequest(make_instrument("10003001.XSHG", "SHO", "10003001"))
    assert (o.symbol, o.symbol_hq, o.type) == ("10003001.XSHG", "SHO(10003001)", "option")
    f = lq.FutureBaseDataRequest(make_instrument("RB2010", None, None))
    assert (f.symbol, f.type) == ("RB2010", "futures")
    assert lq.FutureBaseDataRequest.brennic_quota.__doc__ == "中台获取期货实时行情"


# ---------------------------------------------------------------- parameters
def test_stock_parameters(lq, syslog):
    req = stock_request(lq, xml_reply([]))
    req.handle_minute()
    req.handle_daily()
    minute, daily = req.kv_api.calls
    assert minute == {"service": "quotation-level2.quota", "url": "vandrel", "data": {
        "method": "quote", "codelist": "SZ(000001)", "datetime": "12289(125348446-125348800)",
        "datatype": "5,1,7,8,9,11,13,19"}}
    assert list(minute["data"]) == ["method", "codelist", "datetime", "datatype"]
    assert daily["data"]["datetime"] == "16384(20190821-20190821)"
    bare = stock_request(lq, xml_reply([]), market_hq=None)
    bare.handle_minute()
    assert bare.kv_api.calls[0]["data"]["code"] == "000001" and "codelist" not in bare.kv_api.calls[0]["data"]
    [(_, key, extra)] = syslog.records[:1]
    assert key == "get_live_quotes_end" and list(extra) == ["usetime", "size", "tradeType"]
    assert extra["size"] == sys.getsizeof(xml_reply([])) and extra["tradeType"] == "stock"


def test_unset_bounds_send_nothing(lq):
    req = lq.StockBaseDataRequest(make_instrument())
    req.kv_api = ApiDouble(xml_reply([]))
    with pytest.raises(ValueError):
        req.handle_minute()
    with pytest.raises(ValueError):
        req.handle_daily()
    assert req.kv_api.calls == []


def test_option_parameters(lq, syslog):
    req = option_request(lq, xml_reply([]))
    assert req.gen_params("minute") == {"method": "quote", "codelist": "SHO(10003001)",
                                        "datetime": "12289(125348446-125348800)",
                                        "datatype": "1,7,8,9,11,13,18,19,72"}
    assert req.gen_params(fre_type="daily")["datetime"] == "16384(20190821-20190821)"
    assert req.gen_params("1d") == {}
    req.handle_daily()
    assert req.kv_api.calls[0]["service"] == "serv-shoptions.quota"
    assert syslog.records[0][2]["tradeType"] == "option"


@pytest.mark.parametrize("market, service", [("UGFF", "qrnhq-serv-ugf"), ("SHFE", "cnfutures.quota"),
                                             (None, "cnfutures.quota")])
def test_future_parameters(lq, syslog, market, service):
    req = future_request(lq, json_reply([]), market=market)
    assert req.handle_minute().empty and req.handle_daily().empty
    minute, daily = req.kv_api.calls
    assert minute["service"] == service and minute["url"] == "quote"
    key = "codelist" if market else "code"
    assert minute["data"] == {"method": "quote", key: req.symbol, "datetime": "12289(125348446-125348800)",
                              "datatype": "1,7,8,9,11,13,19,14,15,18,65"}
    assert daily["data"]["datatype"] == "1,7,8,9,11,13,19,65,72,54"
    assert daily["data"]["datetime"] == "16384(20190821-20190821)"
    assert syslog.records == []  # futures write no exchange record


def test_future_without_quote_attributes(lq):
    req = lq.FutureBaseDataRequest(make_instrument("RB2010", OMIT, OMIT, "FUTURE"))
    req.kv_api = ApiDouble(json_reply([]))
    req.set_start(START)
    req.set_end(END)
    assert req.handle_daily().empty
    assert req.kv_api.calls[0]["service"] == "cnfutures.quota" and req.kv_api.calls[0]["data"]["code"] == "RB2010"
    with pytest.raises(AttributeError):
        req.handle_minute()  # minutes read the market to choose the time reader


# ---------------------------------------------------------------- XML replies
STOCK_RECORDS = [
    [("5", "x"), ("1", "2908210931"), ("7", "10.1"), ("8", "10.3"), ("9", "10.0"), ("11", "10.2"),
     ("13", "500"), ("19", "5100.5")],
    [("1", "2908210932"), ("7", "abc"), ("8", None), ("11", " 10.4 "), ("13", "1e3")],
    [("1", "bad"), ("11", "nan"), ("11", "1_000.5")],  # a repeated id keeps its place, last value wins
    [],
]


@pytest.mark.parametrize("freq, reader, records", [
    ("m", ref.stock_minute_time, STOCK_RECORDS),
    ("d", ref.stock_daily_time, [[("5", "x"), ("1", "20190821"), ("11", "3.5")], [("1", "2019-08-22"), ("7", "")]]),
])
def test_stock_reply_matches_reference(lq, syslog, freq, reader, records):
    reply = xml_reply([("SZ(000001)", records), (None, records[:1])])
    got = stock_request(lq, reply).handle_minute(freq)
    want = ref.parse_xml(reply, ref.STOCK_FIELDS, ref.STOCK_IDS, reader, None)
    pd.testing.assert_frame_equal(got, want)
    hook = lambda row, last_symbol_dict: row  # noqa: E731
    pd.testing.assert_frame_equal(stock_request(lq, reply, hook).handle_minute(freq), want)


def test_stock_row_layout(lq, syslog):
    reply = xml_reply([("SZ(000001)", [[("5", "x"), ("1", "20190821"), ("11", "3.5")]])])
    frame = stock_request(lq, reply).handle_daily()
    assert list(frame.columns) == ["ticker", "trade_date", "close"]
    assert frame.iloc[0].tolist() == ["SZ(000001)", T("2019-08-21"), 3.5]


def test_option_reply_matches_reference(lq, syslog):
    records = [[("5", "x"), ("1", "20190821"), ("11", "3.5")], [("1", "2908210930"), ("7", None), ("72", "0.2")],
               [("1", "2019-8-1"), ("18", "4")], [("1", "123")]]
    reply = xml_reply([("SHO(10003001)", records)])
    for req in (option_request(lq, reply), option_request(lq, reply, lambda r, last_symbol_dict: r)):
        got = req.handle_minute()
        pd.testing.assert_frame_equal(got, ref.parse_xml(reply, ref.OPTION_FIELDS, ref.OPTION_IDS, ref.option_time,
                                                         None))
    assert got["trade_date"].tolist()[:3] == [T("2019-08-21"), T("2019-08-21 09:30"), T("2019-08-01")]


def test_hook_sees_last_kept_row(lq, syslog):
    seen = []

    def hook(row, last_symbol_dict):
        seen.append(dict(last_symbol_dict))
        if row["close"] == 2.0:
            raise ValueError("useless value.")
        row["seen"] = len(seen)
        return row

    recs = [[("11", "1.0")], [("11", "2.0")], [("11", "3.0")]]
    reply = xml_reply([("A", recs), ("B", [[("11", "4.0")]])])
    for req in (stock_request(lq, reply, hook), option_request(lq, reply, hook)):
        seen.clear()
        frame = req.handle_minute()
        assert frame["close"].tolist() == [1.0, 3.0, 4.0]
        assert [s.get("close") for s in seen] == [None, 1.0, 1.0, 3.0]


class RowMap(collections.UserDict):
    """A mapping that is no plain dict: the frame library reads the rows."""


@pytest.mark.parametrize("time_text, hook", [
    ("21 Aug 2019", None),  # parsed by the host's time parser
    ("20190821", lambda row, last_symbol_dict: RowMap(row)),
    ("20190821", lambda row, last_symbol_dict: dict(row, trade_date=np.datetime64("2019-08-21"))),
], ids=["host-parsed", "mapping rows", "day-unit time"])
def test_bar_times_in_nanoseconds(lq, syslog, time_text, hook):
    """Whatever unit the frame library would infer from the times."""
    reply = xml_reply([("SZ(000001)", [[("1", time_text), ("11", "3.5")], [("1", "20190822"), ("11", "3")]])])
    got = stock_request(lq, reply, hook).handle_daily()
    assert got["trade_date"].dtype == "datetime64[ns]" and got["trade_date"][0] == T("2019-08-21")
    pd.testing.assert_frame_equal(got, ref.parse_xml(reply, ref.STOCK_FIELDS, ref.STOCK_IDS, ref.stock_daily_time,
                                                     hook))


@pytest.mark.parametrize("reply", [
    b"<Root/>",
    b"<Root><DataResult/></Root>",
    b"<Root><Other/><DataResult></DataResult><DataResult><CodeIndex/></DataResult></Root>",
    xml_reply([("A", [])]),
])
def test_empty_replies(lq, syslog, reply):
    frame = stock_request(lq, reply).handle_minute()
    assert frame.empty and list(frame.columns) == []
    assert option_request(lq, reply).handle_minute().shape == (0, 0)
    assert syslog.keys() == ["get_live_quotes_end", "get_live_quotes_end"]


def test_hook_dropping_everything(lq, syslog):
    def hook(row, last_symbol_dict):
        raise KeyError("x")

    assert stock_request(lq, xml_reply([("A", [[("11", "1")]])]), hook).handle_minute().shape == (0, 0)


def test_hook_interrupt_passes(lq, syslog):
    def hook(row, last_symbol_dict):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        stock_request(lq, xml_reply([("A", [[("11", "1")]])]), hook).handle_minute()


BAD_XML = [
    (xml_reply([("A", [[("99", "1")]])]), ValueError),
    (xml_reply([("A", [[(None, "1")]])]), ValueError),
    (b"not xml at all", ET.ParseError),
    (b"<Root><DataResult></Root>", ET.ParseError),
    (b"<Root a='1' a='2'/>", ET.ParseError),
    (b"<Root>&bogus;</Root>", ET.ParseError),
    (b"<Root/><Root/>", ET.ParseError),
    (b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>', ET.ParseError),
    (b"<Root>\xff\xfe</Root>", UnicodeDecodeError),  # not GB2312
    (xml_reply([("A", [[("11", "1")]])])[:-9], ET.ParseError),  # truncated
    ("<Root/>", AttributeError),  # a text, not bytes
]


@pytest.mark.parametrize("reply, error", BAD_XML)
def test_bad_xml_replies(lq, syslog, reply, error):
    with pytest.raises(error):
        stock_request(lq, reply).handle_minute()
    with pytest.raises(error):
        option_request(lq, reply).parse_result(reply)


DEEP_CHILD = """
import threading
import xml.etree.ElementTree as ET
from orvane.mod.stock.data import live_quotes as lq
from orvane.mod.stock.model import Instrument

class Api(object):
    def brennic_request(self, **kwargs):
        return reply

inst = Instrument({"order_book_id": "RB2010", "market_hq": "SHFE", "symbol_hq": "rb2010", "type": "FUTURE"})
results = []

def fetch(make, kind):
    req = make(inst)
    req.kv_api = Api()
    req.set_start("20190821093000")
    req.set_end("20190821150000")
    try:
        results.append(len(req.handle_minute()))
    except ET.ParseError:
        results.append("ParseError")
    except ValueError as e:
        results.append(type(e).__name__)

threading.stack_size(1 << 20)  # the smallest a host gives its threads
for depth in (190, 4000, 50000):
    xml = "<a>" * depth + "</a>" * depth
    reply = ("<R><DataResult><CodeIndex><Record><Item Id='11'><Value>1%s</Value></Item></Record></CodeIndex>"
             "</DataResult></R>" % xml).encode()
    run = threading.Thread(target=fetch, args=(lq.StockBaseDataRequest, "xml"))
    run.start()
    run.join()
    arrays = "[" * depth + "]" * depth
    reply = '{"error": null, "result": {"data": [{"4": "X", "table": [{"11": 1, "7": %s}]}]}}' % arrays
    run = threading.Thread(target=fetch, args=(lq.FutureBaseDataRequest, "json"))
    run.start()
    run.join()
print(results)
"""


def test_deep_replies_refused_in_a_small_thread_stack(run_fresh):
    # Replies have a handful of levels: a deeper one is malformed, and reading
    # it must not overflow a thread's stack.
    done = run_fresh(DEEP_CHILD, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == str([1, 1] + ["ParseError", "JSONDecodeError"] * 2)


def test_integer_beyond_the_host_digit_limit(lq):
    # The host's JSON reader refuses the whole reply, wherever the integer is.
    big = "1" + "0" * 4999
    for table, code in (('[{"11": %s}]' % big, '"X"'), ('[{"11": 1}]', big)):
        reply = '{"error": null, "result": {"data": [{"4": %s, "table": %s}]}}' % (code, table)
        try:
            json.loads(reply)
        except ValueError as e:
            with pytest.raises(ValueError, match=re.escape(str(e)[:30])):
                future_request(lq, reply).handle_minute()
        else:
            assert len(future_request(lq, reply).handle_minute()) == 1
    with pytest.raises(ValueError):
        future_request(lq, '{"error": %s}' % big).handle_minute()


def test_xml_text_forms(lq, syslog):
    """Entities, CDATA, comments and GB2312 text in the reply."""
    body = ('<?xml version="1.0" encoding="GB2312"?><!-- c --><R><DataResult>'
            '<CodeIndex Code="&#x41;&amp;中"><Record>'
            '<Item Id="11"><Value><![CDATA[1.]]><!-- x -->5<b/>9</Value><Value>7</Value></Item>'
            '<Item Id="7"><Value>&#50;</Value></Item>'
            '</Record></CodeIndex></DataResult></R>').encode("gb2312")
    got = stock_request(lq, body).handle_minute()
    assert got.iloc[0].tolist() == ["A&中", 1.5, 2.0]
    pd.testing.assert_frame_equal(got, ref.parse_xml(body, ref.STOCK_FIELDS, ref.STOCK_IDS, ref.stock_minute_time,
                                                     None))


def test_transport_error_propagates_without_record(lq, syslog):
    req = stock_request(lq, APIException("boom"))
    with pytest.raises(APIException):
        req.handle_minute()
    assert syslog.records == []


# ---------------------------------------------------------------- JSON replies
FUTURE_TABLE = [
    {"1": "2019-08-21 10:30:00", "5": "x", "7": 3500, "8": "3510.5", "9": None, "11": 3505.0, "13": True,
     "19": "", "14": [1], "15": "1e2", "18": "nan", "65": 12},
    {"1": 20190821, "11": "3.5", "11 ": None} if False else {"1": 20190821, "11": "3.5"},
    {"1": "20190821103100", "7": 1, "7": 2},  # noqa: F601  (a repeated key: the last value)
    {"1": None, "65": 1e400},
    {"1": "garbage"},
]


@pytest.mark.parametrize("as_bytes", [False, True])
def test_future_reply_matches_reference(lq, as_bytes):
    reply = json_reply(FUTURE_TABLE)
    reply = reply.encode("utf-8") if as_bytes else reply
    got = future_request(lq, reply).handle_minute()
    want = ref.parse_json(reply, ref.FUTURE_FIELDS, ref.FUTURE_IDS, ref.future_text_time, None)
    pd.testing.assert_frame_equal(got, want)
    hooked = future_request(lq, reply, hook=lambda row: row).handle_minute()
    pd.testing.assert_frame_equal(hooked, want)
    assert got["ticker"].tolist() == ["RB2010"] * 5


def test_future_packed_times(lq):
    code = lq._convert_dt("2019-08-21 10:30")
    table = [{"1": code, "11": 1}, {"1": str(code), "11": 2}, {"1": 0}, {"1": "x"}, {"1": 1.5}]
    reply = json_reply(table)
    got = future_request(lq, reply, market="UGFF").handle_minute()
    assert got["trade_date"].tolist()[:2] == [T("2019-08-21 10:30")] * 2
    assert got["trade_date"].isna().tolist() == [False, False, True, True, True]
    pd.testing.assert_frame_equal(got, ref.parse_json(reply, ref.FUTURE_FIELDS, ref.FUTURE_IDS,
                                                      ref.future_packed_time, None))
    # daily bars of the same market read their time as text
    daily = future_request(lq, json_reply([{"1": 20190821}]), market="UGFF").handle_daily()
    assert daily["trade_date"].tolist() == [T("2019-08-21")]


def test_future_daily_row(lq):
    got = future_request(lq, json_reply([{"1": 20190821, "5": 1, "11": "3.5"}], code="ABC")).handle_daily()
    assert list(got.columns) == ["ticker", "trade_date", "close"]
    assert got.iloc[0].tolist() == ["ABC", T("2019-08-21"), 3.5]
    assert future_request(lq, json_reply([{"1": 20190821}])).brennic_quota("x").columns.tolist() == [
        "ticker", "trade_date"]


def test_future_hook(lq):
    seen = []

    def hook(row):
        seen.append(row)
        if row["close"] == 2:
            raise ValueError("useless value.")
        return row

    got = future_request(lq, json_reply([{"11": 1}, {"11": 2}, {"11": 3}]), hook=hook).handle_minute()
    assert got["close"].tolist() == [1.0, 3.0] and len(seen) == 3


@pytest.mark.parametrize("reply, error", [
    (json_reply([], error="quota refused"), APIException),
    (json_reply([], error=0), APIException),
    (json_reply([], error=""), APIException),
    ("not json", ValueError),
    (b"\xff\xfe\x00", ValueError),
    ("[1, 2]", ValueError),
    ('{"result": {}}', ValueError),
    ('{"error": null}', KeyError),
    ('{"error": null, "result": {"data": []}}', IndexError),
    (json_reply([{"99": 1}]), ValueError),
    (json_reply([{"1": "2019-08-21", "14": 1}]), None),  # daily: 14 is a minute field
    (json_reply([{"11": 1}])[:-3], ValueError),  # truncated
    (12, TypeError),
])
def test_bad_future_replies(lq, reply, error):
    req = future_request(lq, reply)
    with pytest.raises(error or ValueError):
        (req.handle_daily if error is None else req.handle_minute)()


def test_future_transport_error_reaches_caller(lq):
    with pytest.raises(APIException):
        future_request(lq, APIException("dead")).handle_minute()
    with pytest.raises(KeyboardInterrupt):
        future_request(lq, KeyboardInterrupt()).handle_minute()


def test_requests_copy_and_pickle_as_plain_objects(lq):
    import copy
    import pickle

    req = lq.StockBaseDataRequest(make_instrument(), data_fix_fn=None)
    req.kv_api = None
    req.set_start(START)
    twin = pickle.loads(pickle.dumps(req))
    assert type(twin) is lq.StockBaseDataRequest and twin.__dict__.keys() == req.__dict__.keys()
    assert twin.start_date == START and copy.copy(req).symbol == "SZ(000001)"

    class Mine(lq.OptionBaseDataRequest):
        def gen_params(self, fre_type):
            return {"method": "mine"}

    mine = Mine(make_instrument())
    mine.kv_api = ApiDouble(xml_reply([]))
    mine.handle_minute()
    assert mine.kv_api.calls[0]["data"] == {"method": "mine"}
