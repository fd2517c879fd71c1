"""Values a caller did not expect: wrong arguments, texts without a UTF-8
form, NaT and float time fields, settings that are no numbers, attributes
that raise. Each gets the host's answer or an ordinary error."""
import types

import numpy as np
import pandas as pd
import pytest

from live.conftest import ApiDouble, Recorder, json_reply, make_instrument, xml_reply

T = pd.Timestamp
LONE = "\ud800"  # a text the UTF-8 codec refuses


def request(lq, cls, reply=b"<R/>", **inst):
    req = getattr(lq, cls)(make_instrument(**inst))
    req.kv_api = ApiDouble(reply)
    req.set_start("20190821093000")
    req.set_end("20190821150000")
    return req


@pytest.mark.parametrize("call, message", [
    (lambda lq: request(lq, "StockBaseDataRequest").set_start(), "set_start() missing 1 required positional "
                                                                 "argument: 'start'"),
    (lambda lq: request(lq, "StockBaseDataRequest").handle_minute("m", 1), "handle_minute() takes from 1 to 2 "
                                                                           "positional arguments but 3 were given"),
    (lambda lq: request(lq, "OptionBaseDataRequest").gen_params(), "gen_params() missing 1 required positional "
                                                                   "argument: 'fre_type'"),
    (lambda lq: request(lq, "OptionBaseDataRequest").base(1), "base() takes 1 positional argument but 2 were given"),
    (lambda lq: request(lq, "FutureBaseDataRequest").brennic_quota(), "brennic_quota() missing 1 required "
                                                                      "positional argument: 'freq'"),
    (lambda lq: lq.RealData(), "__init__() missing 2 required positional arguments: 'logger' and 'request'"),
    (lambda lq: lq.RealData(None, None).get_live_quotes(T(0), T(0)), "get_live_quotes() missing 1 required "
                                                                     "positional argument: 'date_type'"),
    (lambda lq: lq.RealData(None, None).set_cache_data(key="k"), "set_cache_data() missing 1 required positional "
                                                                 "argument: 'data'"),
])
def test_wrong_arguments_in_the_hosts_words(lq, call, message):
    with pytest.raises(TypeError) as info:
        call(lq)
    assert str(info.value) == message


def test_methods_take_their_arguments_by_name(lq):
    req = request(lq, "OptionBaseDataRequest", xml_reply([]))
    req.set_start(start="20190821093000")
    assert req.gen_params(fre_type="daily")["datetime"] == "16384(20190821-20190821)"
    assert req.base(**req.gen_params("daily")).shape == (0, 0)
    assert req.kv_api.calls[0]["data"]["codelist"] == "SZ(000001)"
    fut = request(lq, "FutureBaseDataRequest", json_reply([{"11": 1}]))
    assert fut.brennic_quota(freq="d", method="quote")["close"].tolist() == [1.0]


@pytest.mark.parametrize("call, want", [
    (lambda lq: lq.trans_kelvra_code(make_instrument(market_hq=LONE), True), LONE + "(000001)"),
    (lambda lq: lq.is_valid_future_date(pd.NaT), False),
    (lambda lq: lq.is_valid_stock_date(types.SimpleNamespace(weekday=lambda: 2.0, minute=0.0, hour=10.0)), True),
    (lambda lq: request(lq, "StockBaseDataRequest", xml_reply([])).handle_minute(LONE).shape, (0, 0)),
    (lambda lq: request(lq, "OptionBaseDataRequest").gen_params(LONE), {}),
    (lambda lq: request(lq, "FutureBaseDataRequest", json_reply([]), market_hq=LONE).handle_minute().shape, (0, 0)),
    (lambda lq: lq.RealData(None, types.SimpleNamespace(type=LONE)).get_cache_data("k"), None),
])
def test_outside_values_answered_as_the_host_answers(lq, call, want):
    assert call(lq) == want


@pytest.mark.parametrize("call, error, match", [
    (lambda lq: lq._convert_dt("NaT"), ValueError, "names no minute"),
    (lambda lq: lq._convert_dt(""), ValueError, "names no minute"),
    (lambda lq: lq.RealData(Recorder(), request(lq, "StockBaseDataRequest")).get_live_quotes(T(0), T(0), LONE),
     NotImplementedError, ""),
    (lambda lq: request(lq, "FutureBaseDataRequest", '{"error": null, "result": {"data": [{"4": "X", "table": '
                                                     '[{"\\ud800": 1}]}]}}').handle_minute(),
     ValueError, "is not in list"),
])
def test_outside_values_give_ordinary_errors(lq, call, error, match):
    with pytest.raises(error, match=match):
        call(lq)


def test_a_range_bound_of_another_kind_is_written_as_the_host_formats_it(lq):
    req = request(lq, "StockBaseDataRequest", xml_reply([]))
    req.set_start(2908210930)  # a decimal time code: decoded, then written
    req.handle_minute()
    assert req.kv_api.calls[0]["data"]["datetime"] == "12289(2019-08-21 09:30:00-125348800)"


class Raising(object):
    """An attribute read that raises `error`."""

    def __init__(self, error):
        self.error = error

    def __get__(self, obj, owner=None):
        raise self.error


def test_attribute_errors_other_than_missing_pass(lq, lb, monkeypatch):
    class Instrument(object):
        order_book_id = "RB2010"
        symbol_hq = "rb2010"
        market_hq = "SHFE"

    req = lq.FutureBaseDataRequest(Instrument())
    req.kv_api = ApiDouble(json_reply([]))
    req.set_start("20190821093000")
    req.set_end("20190821150000")
    type(req.instrument).market_hq = Raising(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        req.brennic_quota("m")

    class Broken(object):
        enum_type = Raising(ValueError("no kind"))
        order_book_id = Raising(KeyboardInterrupt())

    monkeypatch.setattr(lb, "system_log", Recorder())
    with pytest.raises(KeyboardInterrupt):
        lb.quotation_get_remote(Broken(), "2019", "2019", np.array([[1.0]]), "1d", ["close"])


@pytest.mark.parametrize("held, kept", [(10 ** 30, 0), (-10 ** 30, 1)])
def test_held_time_beyond_64_bits(lb, lq, monkeypatch, held, kept):
    monkeypatch.setattr(lq, "kv_api", ApiDouble(json_reply([{"1": "2019-08-21 10:30:00", "11": 1}])))
    monkeypatch.setattr(lb, "system_log", Recorder())
    last = np.array([[held, 1.0]], dtype=object)
    inst = make_instrument("RB2010", "SHFE", "rb2010", "FUTURE")
    out = lb.futures_minute_quotation_get(inst, "2019-08-21", "2019-08-21", ["trade_date", "close"], last)
    assert len(out) == 1 + kept


def test_repair_of_a_time_whose_text_has_no_utf8(lb):
    odd = types.SimpleNamespace(strftime=lambda fmt: LONE)
    assert lb._data_future_fix({"trade_date": odd, "close": 1.0}, {})["settle"] == 1.0
    assert "quote_rate" in lb._data_fix({"trade_date": odd, "close": 1.0}, {}, {}, rm_mins=["0930"])
    with pytest.raises(ValueError, match="useless value."):
        lb._data_fix({"trade_date": odd}, {}, {}, rm_mins=[LONE])
