"""The order relay over recording trade-API doubles, and the broker account
sync into the engine's stock account."""
import pytest

from trovex.portfolio import Portfolio, StockAccount

from rt_doubles import Cash, Holding, TradeApi


@pytest.fixture
def relay(user_root):
    from orvane.mod.realtime import order_relay

    return order_relay


def test_one_object_or_a_list(relay):
    a, b = TradeApi("a"), TradeApi("b")
    one = relay.TradeProxy(a)
    assert (one.trade_api, one.trade_apis, one.signal_mode) == (a, None, True)
    assert one.order("000001.XSHE", 100, price=10.5) == "a-1"
    apis = [a, b]
    many = relay.TradeProxy(apis, False)
    assert many.trade_api is a and many.trade_apis is apis and many.signal_mode is False
    assert many.order("000001.XSHE", -100, 10.5) == ["a-2", "b-1"]
    assert a.orders[-1] == b.orders[-1] == (("000001.XSHE", -100, 10.5), {})
    assert relay.TradeProxy([b]).order("x", 1, 1) == ["b-2"]


def test_a_tuple_is_one_object_and_an_empty_list_no_relay(relay):
    with pytest.raises(AttributeError):
        relay.TradeProxy((TradeApi("a"), TradeApi("b"))).order("x", 1, 1)
    with pytest.raises(IndexError):
        relay.TradeProxy([])


@pytest.mark.parametrize("member", ["order", "portfolio", "positions"])
def test_relay_over_nothing(relay, member):
    proxy = relay.TradeProxy(None)
    with pytest.raises(AttributeError):
        getattr(proxy, member)() if member == "order" else getattr(proxy, member)


def test_every_account_is_asked_and_one_error_names_them(relay):
    a, r, b = TradeApi("a"), TradeApi("r", refuse=ValueError("limit")), TradeApi("b")
    with pytest.raises(RuntimeError) as info:
        relay.TradeProxy([a, r, b]).order("x", 1, 2.0)
    assert [len(x.orders) for x in (a, r, b)] == [1, 1, 1]
    err = info.value
    assert str(err) == ("order refused by 1 of 3 trade APIs; placed with: [0] TradeApi('a') -> a-1; "
                        "[2] TradeApi('b') -> b-1; refused by: [1] TradeApi('r'): ValueError: limit")
    assert err.results == ["a-1", None, "b-1"] and err.errors[1] is r.refuse and err.__cause__ is r.refuse


class NoText(object):
    """A broker answer without a text form."""

    def __str__(self):
        raise ValueError("no text")

    __repr__ = __str__


class Answering(TradeApi):
    def order(self, *args, **kwargs):
        TradeApi.order(self, *args, **kwargs)
        return self.answer


def test_an_answer_without_text_counts_as_placed(relay):
    odd = Answering("odd")
    odd.answer = NoText()
    assert relay.TradeProxy([odd, TradeApi("b")]).order("x", 1, 2.0) == [odd.answer, "b-1"]
    with pytest.raises(RuntimeError) as info:
        relay.TradeProxy([odd, TradeApi("r", refuse=ValueError("limit"))]).order("x", 1, 2.0)
    assert str(info.value) == ("order refused by 1 of 2 trade APIs; placed with: [0] TradeApi('odd') -> "
                               "<NoText object>; refused by: [1] TradeApi('r'): ValueError: limit")
    assert info.value.results == [odd.answer, None]


def test_interrupts_are_not_collected(relay):
    a, b = TradeApi("a", refuse=KeyboardInterrupt()), TradeApi("b")
    with pytest.raises(KeyboardInterrupt):
        relay.TradeProxy([a, b]).order("x", 1, 2.0)
    assert b.orders == []


def test_account_views_come_from_the_primary_or_its_inner_object(relay):
    inner = TradeApi("inner", cash=Cash(5, 1))
    outer = TradeApi("outer")
    outer.trade_api = inner
    proxy = relay.TradeProxy([outer, TradeApi("b")])
    assert proxy.portfolio is inner.portfolio and proxy.positions is inner.positions
    proxy.order("x", 1, 1)
    assert outer.orders and not inner.orders


def test_order_policy(relay):
    p = relay.OrderPolicy("000001.XSHE", 100, price=10.5)
    assert (p.symbol, p.get_vary_amount(), p.get_vary_price()) == ("000001.XSHE", 100, 10.5)
    with pytest.raises(TypeError):
        relay.OrderPolicy("000001.XSHE", 100)


@pytest.fixture
def portfolio():
    account = StockAccount(5000)
    for code, qty in (("000001.XSHE", 100), ("600000.XSHG", 200)):
        pos = account.positions.get_or_create(code)
        pos._quantity, pos._avg_price, pos._transaction_cost, pos._non_closable = qty, 9.0, 3.5, 10
    return Portfolio({"STOCK": account, "FUTURE": StockAccount(7)})


def test_sync_mirrors_the_broker(relay, portfolio):
    kept = portfolio.stock_account.positions["000001.XSHE"]
    api = TradeApi("a", cash=Cash(1000, 200),
                   holdings=[Holding("000001.XSHE", 300, 10.25, 100), Holding("000002.XSHE", 0, 8.0)])
    proxy = relay.TradeProxy(api)
    assert proxy.sync_to_portfolio(portfolio) is portfolio
    account = portfolio.stock_account
    assert (account._frozen_cash, account._total_cash) == (200, 1200)
    assert sorted(account.positions) == ["000001.XSHE", "000002.XSHE"]
    assert account.positions["000001.XSHE"] is kept
    for code, values in (("000001.XSHE", (300, 10.25, 0, 100, 0)), ("000002.XSHE", (0, 8.0, 0, 0, 0))):
        p = account.positions[code]
        assert (p._quantity, p._avg_price, p._non_closable, p._frozen, p._transaction_cost) == values
    assert portfolio.accounts["FUTURE"]._total_cash == 7
    proxy.sync_to_portfolio(portfolio)
    assert sorted(account.positions) == ["000001.XSHE", "000002.XSHE"] and account._total_cash == 1200


def test_sync_with_empty_broker_holdings(relay, portfolio):
    relay.TradeProxy(TradeApi("a", cash=Cash(1, 2))).sync_to_portfolio(portfolio_obj=portfolio)
    assert dict(portfolio.stock_account.positions) == {} and portfolio.stock_account._total_cash == 3


@pytest.mark.parametrize("broken", ["cash", "holding", "symbol", "positions"])
def test_sync_checks_the_broker_views_before_writing(relay, portfolio, broken):
    api = TradeApi("a", cash=Cash(1000, 200), holdings=[Holding("000001.XSHE", 300, 10.25)])
    if broken == "cash":
        api.portfolio = Cash(1000, None)
    elif broken == "holding":
        del api.positions["000001.XSHE"].cost_basis
    elif broken == "symbol":
        api.positions["000001.XSHE"].symbol = "600000.XSHG"
    else:
        api.positions = None
    with pytest.raises((TypeError, AttributeError, ValueError)):
        relay.TradeProxy(api).sync_to_portfolio(portfolio)
    account = portfolio.stock_account
    assert (account._total_cash, sorted(account.positions)) == (5000, ["000001.XSHE", "600000.XSHG"])
    assert account.positions["000001.XSHE"]._quantity == 100


def test_module_functions(relay, portfolio):
    account = portfolio.stock_account
    relay._async_account(account, real_account=Cash(10, 5))
    assert (account._frozen_cash, account._total_cash) == (5, 15)
    relay._clean_positions(account._positions, {"600000.XSHG": None})
    assert list(account.positions) == ["600000.XSHG"]
    pos = account.positions["600000.XSHG"]
    relay._async_position(position=pos, real_position=Holding("600000.XSHG", 1, 2.0, 3))
    assert (pos._quantity, pos._avg_price, pos._non_closable, pos._frozen, pos._transaction_cost) == (1, 2.0, 0, 3, 0)
    with pytest.raises(TypeError, match=r"^_async_account\(\) missing 1 required positional argument: 'real_account'$"):
        relay._async_account(account)
    with pytest.raises(TypeError, match=r"^_clean_positions\(\) takes 2 positional arguments but 3 were given$"):
        relay._clean_positions(1, 2, 3)


def test_sync_reads_each_broker_view_once(relay, portfolio):
    class Counting(TradeApi):
        reads = {"portfolio": 0, "positions": 0}

        def __getattribute__(self, name):
            if name in ("portfolio", "positions"):
                Counting.reads[name] += 1
            return object.__getattribute__(self, name)

    api = Counting("a", cash=Cash(1, 2), holdings=[Holding("000001.XSHE", 5, 1.0)])
    relay.TradeProxy(api).sync_to_portfolio(portfolio)
    assert Counting.reads == {"portfolio": 1, "positions": 1}
