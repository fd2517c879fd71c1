import gc
import time
import weakref

import pytest

from orvane.mod.kelvra.utils import memo_tools as mt


class Counter(object):
    """A class whose memoised attributes count their computations."""

    def __init__(self, result=None):
        self.calls = 0
        self.result = result

    def _compute(self):
        self.calls += 1
        return self.result


@pytest.fixture
def clock(monkeypatch):
    """The wall clock that the time-to-live reads, set by hand."""
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


# ---------------------------------------------------------------- lazy_property

def test_lazy_property_stores_on_instance():
    class C(Counter):
        @mt.lazy_property
        def value(self):
            return self._compute()

    c = C()
    assert (c.value, c.value, c.calls) == (None, None, 1)
    assert "value" in c.__dict__
    del c.value
    assert c.value is None and c.calls == 2
    assert mt.lazy_property.__doc__ == "lazy_property for lazy load only once"


def test_lazy_property_under_other_name_recomputes():
    def value(self):
        return self._compute()

    class C(Counter):
        other = mt.lazy_property(value)

    c = C(5)
    assert (c.other, c.other, c.calls, c.value) == (5, 5, 2, 5)


def test_lazy_property_read_through_class_fails():
    class C(object):
        @mt.lazy_property
        def value(self):
            return 1

    with pytest.raises(AttributeError):
        C.value


# --------------------------------------------------------- lazyval family

@pytest.mark.parametrize(
    "make",
    [mt.lazyval, mt.ttllazyval, mt.ttllazyval(), mt.ttllazyval(None), mt.ttllazyval(0), mt.ttllazyval(ttl=5)],
    ids=["lazyval", "ttl-direct", "ttl-empty", "ttl-none", "ttl-zero", "ttl-5"],
)
def test_instance_memo(make, clock):
    class C(Counter):
        value = make(lambda self: self._compute())

    a, b = C(), C()
    assert (a.value, a.value, a.calls, b.value, b.calls) == (None, None, 1, None, 1)
    assert isinstance(C.value, mt.lazyval)  # read through the class
    with pytest.raises(AttributeError, match=r"^Can't set read-only attribute\.$"):
        a.value = 1
    with pytest.raises(AttributeError):
        del a.value
    del C.value[a]
    assert a.value is None and a.calls == 2
    del C.value[a]
    with pytest.raises(KeyError):
        del C.value[a]


def test_entry_leaves_with_its_instance():
    class C(Counter):
        @mt.lazyval
        def value(self):
            return self._compute()

    c = C()
    c.value
    assert len(C.value._cache) == 1
    del c
    gc.collect()
    assert len(C.value._cache) == 0


def test_equal_instances_share_an_entry():
    class Key(Counter):
        def __eq__(self, other):
            return True

        def __hash__(self):
            return 1

        @mt.lazyval
        def value(self):
            return self._compute() or id(self)

    a, b = Key(), Key()
    assert a.value == b.value and b.calls == 0


@pytest.mark.parametrize("cls_form", [mt.classlazyval, mt.classttllazyval, mt.classttllazyval(10)])
def test_class_memo_per_class(cls_form, clock):
    calls = []

    class Base(object):
        value = cls_form(lambda cls: calls.append(cls) or cls.__name__)

    class Sub(Base):
        pass

    assert (Base.value, Base().value, Sub.value, Sub().value) == ("Base", "Base", "Sub", "Sub")
    assert calls == [Base, Sub]
    del Base.__dict__["value"][Sub]
    assert Sub.value == "Sub" and calls == [Base, Sub, Sub]


def test_ttl_expiry(clock):
    class C(Counter):
        @mt.ttllazyval(10)
        def value(self):
            return self._compute()

    c = C()
    c.value
    clock[0] += 10  # an age equal to the ttl is still fresh
    c.value
    assert c.calls == 1
    clock[0] += 0.001
    c.value
    assert c.calls == 2
    C.__dict__["value"].ttl = None  # read again at every lookup
    clock[0] += 1e6
    c.value
    assert c.calls == 2


def test_ttl_time_taken_before_computing(clock):
    class C(Counter):
        @mt.ttllazyval(5)
        def value(self):
            clock[0] += 6  # outlasts the ttl
            return self._compute()

    c = C()
    c.value
    c.value
    assert c.calls == 2


def test_failures_store_nothing(clock):
    class C(Counter):
        @mt.lazyval
        def value(self):
            self._compute()
            raise ValueError("no")

        @mt.ttllazyval(1)
        def timed(self):
            if clock[0] > 1000:
                raise ValueError("no")
            return "first"

    c = C()
    for _ in range(2):
        with pytest.raises(ValueError):
            c.value
    assert c.calls == 2
    assert c.timed == "first"
    clock[0] += 2
    for _ in range(2):  # the expired pair stays, so each read tries again
        with pytest.raises(ValueError):
            c.timed


def test_unreferenceable_instance_and_missing_function():
    class Slotted(object):
        __slots__ = ()

        @mt.lazyval
        def value(self):
            raise AssertionError("never computed")

    with pytest.raises(TypeError):
        Slotted().value

    class NoFunction(object):
        value = mt.ttllazyval(5)

    with pytest.raises(AttributeError):
        NoFunction().value


def test_usage_texts():
    for cls in (mt.lazyval, mt.classlazyval, mt.ttllazyval, mt.classttllazyval):
        assert "memoized" in cls.__doc__
    assert "ttl" in mt.ttllazyval.__doc__
    assert mt.activedictval.__doc__ is None
    assert issubclass(mt.classttllazyval, mt.ttllazyval) and issubclass(mt.classlazyval, mt.lazyval)


# ------------------------------------------------------------- activedictval

def test_active_proxy_reads_fresh_value():
    maps = []

    class Source(object):
        @mt.activedictval
        def current(self):
            maps.append({"a": len(maps)})
            return maps[-1]

    s = Source()
    proxy = s.current
    assert proxy["a"] == 0 and proxy["a"] == 1
    assert proxy.missing is None  # falls back to the map's get
    assert proxy.keys() == {"a": 0}.keys()
    assert isinstance(proxy, dict)
    with pytest.raises(KeyError):
        proxy["b"]
    assert type(s.current) is not type(proxy)

    class Holder(object):
        held = proxy

    assert isinstance(Holder().held, dict)


def test_active_proxy_value_without_get():
    class Source(object):
        @mt.activedictval
        def current(self):
            return 5

    with pytest.raises(AttributeError):
        Source().current.nothing


def test_active_proxy_attribute_names_as_getattr_takes_them():
    class Source(object):
        @mt.activedictval
        def current(self):
            return {"a": 1}

    with pytest.raises(TypeError, match="attribute name must be string"):
        proxy = Source().current
        type(proxy).__getattribute__(proxy, 5)


# --------------------------------------------------------------- global_cache

def test_global_cache_key_and_hits():
    calls = []

    @mt.global_cache
    def twice(x, k=1):
        """doc"""
        calls.append((x, k))
        return None if x == 0 else [x, x]

    key = "%s.%s-(3,)-{}" % (__name__, twice.__qualname__)
    assert twice(3) == [3, 3] and key in mt.GLOBAL_CACHE
    assert twice(3) == [3, 3] and twice(0) is None and twice(0) is None
    twice(3, k=1)  # keyword given: another key

    class Same(object):
        def __repr__(self):
            return "Same"

    twice(Same())
    twice(Same())  # equal text forms share a key
    assert [repr(c[0]) for c in calls] == ["3", "0", "3", "Same"]
    assert twice.__name__ == "twice" and twice.__doc__ == "doc" and twice.__wrapped__ is not None


def test_global_cache_keeps_same_named_functions_apart():
    def make(scale):
        class Holder(object):
            @staticmethod
            @mt.global_cache
            def f(x):
                return x * scale

        return Holder.f

    assert make(2)(5) == 10

    @mt.global_cache
    def f(x):
        return -x

    assert f(5) == -5


def test_global_cache_name_read_error_propagates():
    class Flaky(object):
        armed = False

        def __call__(self, x):
            return x

        def __getattr__(self, name):
            if name == "__qualname__" and Flaky.armed:
                raise RuntimeError("qualname")
            raise AttributeError(name)

    cached = mt.global_cache(Flaky())
    Flaky.armed = True
    with pytest.raises(RuntimeError, match="qualname"):
        cached(1)


def test_global_cache_lru_and_retry_after_error():
    mt.GLOBAL_CACHE.clear()
    failing = [True]

    @mt.global_cache
    def ident(x):
        if failing[0]:
            failing[0] = False
            raise RuntimeError("once")
        return x

    with pytest.raises(RuntimeError):
        ident(-1)
    assert len(mt.GLOBAL_CACHE) == 0
    assert ident(-1) == -1  # called again after the failure
    for i in range(127):
        ident(i)
    ident(-1)  # a hit on the oldest saves it ...
    ident(1000)  # ... so the next oldest goes
    args = [k.rsplit("-(", 1)[1] for k in mt.GLOBAL_CACHE]
    assert len(args) == 128 and "-1,)-{}" in args and "0,)-{}" not in args


def test_global_cache_method_binds():
    class C(object):
        @mt.global_cache
        def m(self, x):
            return (self.tag, x)

        tag = "t"

    assert C().m(1) == ("t", 1)


def test_copy_val_hands_out_shallow_copies():
    inner = [1]
    source = {"a": inner}
    get = mt.copy_val(lambda: source)
    first = get()
    assert first == source and first is not source and first["a"] is inner
    assert get() is not first


# -------------------------------------------------------------------- retry

class Recorder(object):
    def __init__(self):
        self.texts = []

    def warn(self, text):
        self.texts.append(text)


@pytest.fixture
def sleeps(monkeypatch):
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits


def flaky(failures, exc=ValueError("bad"), result="done"):
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) <= failures:
            raise exc
        return result

    return f, calls


@pytest.mark.parametrize(
    "tries, failures, outcome, texts, waits",
    [
        (1, 1, ValueError, [], []),
        (3, 2, "done", ["bad, Retrying in 1 seconds...", "bad, Retrying in 2 seconds..."], [1, 2.5]),
        (3, 5, ValueError, ["bad, Retrying in 1 seconds...", "bad, Retrying in 2 seconds..."], [1, 2.5]),
        (0, 0, "done", [], []),
    ],
)
def test_retry_counts(sleeps, tries, failures, outcome, texts, waits):
    log = Recorder()
    f, calls = flaky(failures)
    decorated = mt.retry(ValueError, tries, 1, 2.5, log)(f)
    if outcome is ValueError:
        with pytest.raises(ValueError):
            decorated(1, k=2)
    else:
        assert decorated(1, k=2) == outcome
    assert len(calls) == min(max(tries, 1), failures + 1)
    assert all(c == ((1,), {"k": 2}) for c in calls)
    assert (log.texts, sleeps) == (texts, waits)


def test_retry_waits_show_whole_seconds(sleeps):
    log = Recorder()
    f, _ = flaky(4, exc=KeyError())
    assert mt.retry((TypeError, LookupError), tries=5, delay=1, backoff=1.5, logger=log)(f)() == "done"
    assert sleeps == [1, 1.5, 2.25, 3.375]
    assert [t.split("in ")[1] for t in log.texts] == ["1 seconds..."] * 2 + ["2 seconds...", "3 seconds..."]
    assert log.texts[0].startswith(", Retrying in ")  # KeyError() has empty text

    sleeps.clear()
    f, _ = flaky(1)
    mt.retry(tries=2, delay=0.5, logger=log)(f)()
    assert sleeps == [0.5] and log.texts[-1] == "bad, Retrying in 0 seconds..."


def test_retry_unmatched_and_bad_settings(sleeps):
    log = Recorder()
    f, calls = flaky(1, exc=KeyError("k"))
    with pytest.raises(KeyError):
        mt.retry(ValueError, 3, logger=log)(f)()
    assert len(calls) == 1 and log.texts == [] and sleeps == []

    with pytest.raises(TypeError, match="BaseException"):
        mt.retry("ValueError", 3, logger=log)(flaky(1)[0])()
    with pytest.raises(AttributeError):
        mt.retry(ValueError, 3, logger=object())(flaky(1)[0])()
    with pytest.raises(TypeError):
        mt.retry(ValueError, 3, delay="1", logger=log)(flaky(1)[0])()


def test_retry_default_logger_is_engine_system_log(sleeps, monkeypatch):
    from trovex.utils import logger

    texts = []
    monkeypatch.setattr(logger.system_log, "warn", texts.append)
    assert mt.retry(tries=2)(flaky(1)[0])() == "done"
    assert texts == ["bad, Retrying in 1 seconds..."]


@pytest.mark.parametrize(
    "results, except_return, tries, outcome, n_calls, n_texts",
    [
        ([0, 0, 5], None, 3, 5, 3, 2),
        ([0, 0, 0], None, 3, 0, 3, 2),
        ([0, 0, 0], "fallback", 3, "fallback", 3, 2),
        ([0], "fallback", 1, "fallback", 1, 0),
        ([7], "fallback", 3, 7, 1, 0),
    ],
)
def test_retry_on_result(sleeps, results, except_return, tries, outcome, n_calls, n_texts):
    log = Recorder()
    feed = iter(results)
    calls = []

    def f():
        calls.append(1)
        return next(feed)

    assert mt.retry_on_result(0, except_return, tries, 0.5, 2, log)(f)() == outcome
    assert len(calls) == n_calls
    assert log.texts == ["Retrying in 0 seconds...", "Retrying in 1 seconds..."][:n_texts]
    assert sleeps == [0.5, 1.0][:n_texts]


def test_retry_on_result_passes_errors(sleeps):
    class NoTruth(object):
        def __eq__(self, other):
            return self

        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        mt.retry_on_result(0, tries=3, logger=Recorder())(NoTruth)()
    f, calls = flaky(1)
    with pytest.raises(ValueError):
        mt.retry_on_result(None, tries=3, logger=Recorder())(f)()
    assert len(calls) == 1


@pytest.mark.parametrize("call, words", [
    (lambda: mt.global_cache(), "global_cache() missing 1 required positional argument: 'f'"),
    (lambda: mt.copy_val(len, len), "copy_val() takes 1 positional argument but 2 were given"),
    (lambda: mt.retry(tries=2, wait=1), "retry() got an unexpected keyword argument 'wait'"),
    (lambda: mt.retry_on_result(), "retry_on_result() missing 1 required positional argument: 'except_result'"),
    (lambda: mt.retry()(len, len), "deco_retry() takes 1 positional argument but 2 were given"),
])
def test_wrong_calls_get_the_hosts_words(call, words):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == words


def test_retry_wrappers_look_like_the_function():
    def fetch(a):
        """Fetches."""
        return a

    for deco in (mt.retry(), mt.retry_on_result(None), mt.global_cache, mt.copy_val):
        w = deco(fetch)
        assert (w.__name__, w.__doc__, w.__module__, w.__wrapped__) == ("fetch", "Fetches.", __name__, fetch)

    class C(object):
        @mt.retry(tries=2)
        def m(self, x):
            return x

    assert C().m(3) == 3


def test_wrappers_are_collected():
    class Token(object):
        pass

    def make():
        token = Token()

        def f():
            return g, token  # the wrapper and its function refer to each other

        g = mt.retry()(f)
        return weakref.ref(token)

    ref = make()
    gc.collect()
    assert ref() is None


@mt.global_cache
def cached_at_module_level(x):
    return x


@mt.copy_val
def copied_at_module_level(x):
    return x


@mt.retry(tries=2)
def retried_at_module_level(x):
    return x


@mt.retry_on_result(None)
def retried_on_result_at_module_level(x):
    return x


@pytest.mark.parametrize("wrapper", [cached_at_module_level, copied_at_module_level, retried_at_module_level,
                                     retried_on_result_at_module_level])
def test_wrappers_pickle_by_reference_and_copy_to_themselves(wrapper):
    import copy
    import pickle

    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(wrapper, protocol)) is wrapper
    assert copy.copy(wrapper) is wrapper and copy.deepcopy(wrapper) is wrapper
    assert copy.deepcopy({"f": [wrapper]})["f"][0] is wrapper
