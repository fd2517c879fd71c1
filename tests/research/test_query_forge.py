import ast
import copy
import datetime
import decimal
import fractions
import pickle

import pytest


@pytest.fixture(scope="module")
def qf():
    from orvane.mod.kelvra.research.normal_query import query_forge

    return query_forge


@pytest.fixture
def col(qf):
    return qf.StrModelAttr("t", "k")


class Indexed(object):
    """Walkable only by index: not an Iterable."""

    def __getitem__(self, i):
        if i < 2:
            return i
        raise IndexError

    def __str__(self):
        return "ix"


def test_catalogue_and_exports(qf):
    names = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast",
             "operating", "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq",
             "asharevalue", "ashareoperate", "asharedebt", "ashareprofit"]
    assert qf.__all__ == names
    for n in names:
        table = getattr(qf, n)
        assert type(table) is qf.StrModel and table.name == n and str(table) == n
    ns = {}
    exec("from orvane.mod.kelvra.research.normal_query.query_forge import *", ns)
    assert "StrQuery" not in ns and "valuation" in ns


@pytest.mark.parametrize("build, text", [
    (lambda c: str(c), "t.k"),
    (lambda c: c == "abc", "t.k=='abc'"),
    (lambda c: c != None, "t.k!=None"),  # noqa: E711
    (lambda c: c > 1.5, "t.k>1.5"),
    (lambda c: c <= True, "t.k<=True"),
    (lambda c: c >= 0, "t.k>=0"),
    (lambda c: c < decimal.Decimal("1.10"), "t.k<1.10"),
    (lambda c: 10 < c, "t.k>10"),
    (lambda c: "x" == c, "t.k=='x'"),
    (lambda c: c.in_(["a", "b"]), "t.k.in_(['a', 'b'])"),
    (lambda c: c.in_(("a", 1, None)), "t.k.in_(['a', 1, None])"),
    (lambda c: c.in_([["a"], (2, 3)]), "t.k.in_([['a'], [2, 3]])"),
    (lambda c: c.in_({"x": 1}), "t.k.in_(['x'])"),
    (lambda c: c.in_(b"ab"), "t.k.in_([97, 98])"),
    (lambda c: c.in_(x for x in range(2)), "t.k.in_([0, 1])"),
    (lambda c: c.in_([]), "t.k.in_([])"),
    (lambda c: c.in_(["it's"]), "t.k.in_([\"it's\"])"),
    (lambda c: c == datetime.date(2020, 1, 2), "t.k=='2020-01-02'"),
    (lambda c: c.in_([datetime.date(2020, 1, 2)]), "t.k.in_(['2020-01-02'])"),
    (lambda c: c.any_(Indexed()), "t.k.any_('ix')"),
    (lambda c: c.all_(fractions.Fraction(1, 3)), "t.k.all_(1/3)"),
    (lambda c: c.is_(None), "t.k.is_(None)"),
    (lambda c: c.label("x"), "t.k.label('x')"),
    (lambda c: c.asc(), "t.k.asc()"),
    (lambda c: c.desc(), "t.k.desc()"),
    (lambda c: c == "", "t.k==''"),
])
def test_expression_texts(col, build, text):
    assert build(col) == text


def test_column_value_is_quoted_text(qf, col):
    assert (col == qf.StrModelAttr("u", "m")) == "t.k=='u.m'"
    assert (qf.valuation.a == qf.income.b) == "valuation.a=='income.b'"


@pytest.mark.parametrize("value", ["it's", "back\\slash", "line\nbreak\r\tend", "nul\x00bel\x07del\x7f",
                                   "c1\x85\x9f", "中文'\\", "\\'", "'"])
def test_quoted_text_reads_back_with_a_literal_parser(col, value):
    text = col == value
    assert text.startswith("t.k==")
    assert ast.literal_eval(text[len("t.k=="):]) == value
    assert "\n" not in text and "\x00" not in text


def test_encode_levels(col):
    assert col._encode("a", 0) == "a" and col._encode("a", top=None) == "a"
    assert col._encode(o="a") == "'a'"
    for v in (None, True, False, 3, 2.5, 1j):
        assert col._encode(v) is v
    assert col._encode([["x", "y'"]]) == [["x", "y'"]]


def test_subclass_encoder_is_used(qf):
    class Upper(qf.StrModelAttr):
        def _encode(self, o, top=1):
            return "<%s>" % o

    c = Upper("t", "k")
    assert (c == 1) == "t.k==<1>" and c.in_([1]) == "t.k.in_(<[1]>)"


def test_self_containing_list_ends_in_recursion_error(col):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        col.in_(loop)


def test_deep_list_in_a_small_thread_stack_ends_in_recursion_error(run_fresh):
    # In a child: a native stack overflow would take the process down.
    run_fresh("""
    import threading
    from orvane.mod.kelvra.research.normal_query import query_forge as qf

    deep = cur = []
    for _ in range(100000):
        cur.append([])
        cur = cur[0]
    seen = []

    def encode():
        try:
            qf.valuation.x.in_(deep)
        except RecursionError as e:
            seen.append(e)

    threading.stack_size(1 << 20)
    t = threading.Thread(target=encode)
    t.start()
    t.join()
    assert len(seen) == 1, seen
    """)


def test_column_protocols(qf, col):
    with pytest.raises(TypeError):
        hash(col)
    with pytest.raises(TypeError):
        col.in_()
    with pytest.raises(TypeError):
        col.in_(1, 2)
    with pytest.raises(TypeError):
        qf.StrModelAttr("t")
    assert (col.name, col.key) == ("t", "k")
    assert bool(col == 1) and col in [1]


def test_table_attributes(qf):
    v = qf.valuation
    a, b = v.pe_ratio, v.pe_ratio
    assert type(a) is qf.StrModelAttr and a is not b and (a.name, a.key) == ("valuation", "pe_ratio")
    assert v._private.key == "_private"
    with pytest.raises(AttributeError):
        v.__foo__
    with pytest.raises(AttributeError):
        v.__missing
    t = qf.StrModel("extra")
    assert str(t.c) == "extra.c"
    assert copy.copy(t).name == "extra" and pickle.loads(pickle.dumps(t)).name == "extra"
    bare = qf.StrModel.__new__(qf.StrModel)
    with pytest.raises(AttributeError):
        bare.anything
    with pytest.raises(TypeError):
        str(qf.StrModel(5))


def test_table_attribute_names_of_any_text(qf):
    assert getattr(qf.valuation, "\udc80").key == "\udc80"
    with pytest.raises(AttributeError, match="startswith"):
        qf.valuation.__getattr__(5)

    class Guarded(qf.StrModel):
        @property
        def __dict__(self):
            raise RuntimeError("guarded")

    with pytest.raises(RuntimeError, match="guarded"):
        Guarded("t").c


def test_worked_query(qf):
    v, i = qf.valuation, qf.income
    q = qf.StrQuery(v, v.a)
    assert str(q) == "query(valuation, valuation.a).filter()"
    assert q.filter(v.a > 10) is q
    q.filter(i.b < 5)
    assert str(q) == "query(valuation, valuation.a).filter(valuation.a>10, income.b<5)"
    q.order_by(v.a.asc()).order_by(v.a.desc(), i.b.asc())
    q.limit(50).offset(100)
    expected = ("query(valuation, valuation.a).filter(valuation.a>10, income.b<5)"
                ".order_by(valuation.a.desc(),income.b.asc()).limit(50).offset(100)")
    assert str(q) == expected and str(q) == expected
    q.limit(None).offset(limit=None)
    assert str(q).endswith(".order_by(valuation.a.desc(),income.b.asc())")


@pytest.mark.parametrize("build, text", [
    (lambda qf: qf.StrQuery(), "query().filter()"),
    (lambda qf: qf.StrQuery(qf.valuation), "query(valuation).filter()"),
    (lambda qf: qf.StrQuery("x.y").order_by(), "query(x.y).filter().order_by()"),
    (lambda qf: qf.StrQuery().limit(0).offset(0), "query().filter().limit(0).offset(0)"),
    (lambda qf: qf.StrQuery().offset(5), "query().filter().offset(5)"),
    (lambda qf: qf.StrQuery().limit("10"), "query().filter().limit(10)"),
    (lambda qf: qf.StrQuery(1, None).filter(), "query(1, None).filter()"),
])
def test_query_edge_texts(qf, build, text):
    assert str(build(qf)) == text


def test_query_failures(qf):
    q = qf.StrQuery().filter(qf.valuation.a)
    with pytest.raises(TypeError):
        str(q)
    with pytest.raises(TypeError):
        str(qf.StrQuery().order_by(qf.valuation))
    with pytest.raises(TypeError):
        qf.StrQuery(x=1)
    with pytest.raises(TypeError):
        qf.StrQuery().offset(offset=1)
    with pytest.raises(TypeError):
        qf.StrQuery().limit()
    q = qf.StrQuery()
    assert repr(q).startswith("<orvane.mod.kelvra.research.normal_query.query_forge.StrQuery object")
    assert (q.fields, q.filters, q._order, q._limit, q._offset) == ((), [], None, None, None)
