// Binding pieces shared by the futures and the option position modules:
// the native object that holds a position's parcels and sums (kept in a
// slot of the type()-built position class), conversions of fill values and
// parcel lists, the open-order sums, and the class namespace built in
// member order.  Header-only: each module links src/core/positions itself.
#pragma once

#include <Python.h>

#include "fast_method.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"

#include <positions/parcels.hpp>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bind::positions {

namespace py = pybind11;
namespace core = orvane::positions;

// ---- numbers ---------------------------------------------------------------

inline double real(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

inline py::object real_obj(double v) { return own(PyFloat_FromDouble(v)); }
inline py::object int_obj(long long v) { return own(PyLong_FromLongLong(v)); }

// A count of contracts: an integer, or a real with a whole value.  `what`
// names the value in the error.
inline long long whole(PyObject* o, const char* what) {
    if (PyLong_Check(o)) {
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) {
            PyErr_Format(PyExc_ValueError, "%s must be a whole number of contracts, got %R", what, o);
            throw py::error_already_set();
        }
        return static_cast<long long>(d);
    }
    PyObject* index = PyNumber_Index(o);
    if (!index) {
        // Only "no integer" is ours to word; any other error of __index__ is the caller's.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a number of contracts, got %R", what, o);
        throw py::error_already_set();
    }
    py::object holder = py::reinterpret_steal<py::object>(index);
    long long v = PyLong_AsLongLong(index);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// ---- parcel lists ------------------------------------------------------------

inline py::object parcel_tuple(const core::Parcel& p) {
    py::object price = real_obj(p.price), qty = int_obj(p.quantity);
    return own(PyTuple_Pack(2, price.ptr(), qty.ptr()));
}

// A new list of (price, quantity) tuples of `lists`, one after the other.
// Read from a copy: making the tuples may run the garbage collector, whose
// finalizers may replace the position's lists.
inline py::object parcel_list(std::initializer_list<const core::Parcels*> lists) {
    core::Parcels all;
    for (const core::Parcels* l : lists) all.insert(all.end(), l->begin(), l->end());
    py::object out = own(PyList_New(static_cast<Py_ssize_t>(all.size())));
    Py_ssize_t k = 0;
    for (const core::Parcel& p : all) PyList_SET_ITEM(out.ptr(), k++, parcel_tuple(p).release().ptr());
    return out;
}

// The `n` items of a record (a sequence of exactly `n`), each held: a
// conversion may run host code that changes the record.  `what` names the
// record in the errors.
template <size_t N>
void record_items(PyObject* record, const char* what, py::object (&items)[N]) {
    py::object fast = own(PySequence_Fast(record, what));
    if (PySequence_Fast_GET_SIZE(fast.ptr()) != static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_ValueError, "%s, got %R", what, record);
        throw py::error_already_set();
    }
    for (size_t k = 0; k < N; ++k) items[k] = borrow(PySequence_Fast_GET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(k)));
}

// Calls each(item) for the items of any iterable, each held and the length
// read again, as a host loop over a list that changes meanwhile.
template <class Each>
void for_items(PyObject* seq, const char* what, Each each) {
    py::object fast = own(PySequence_Fast(seq, what));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i)
        each(borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i)).ptr());
}

// Parcels from any iterable of pairs (price, quantity).
inline core::Parcels parcels_from(PyObject* seq, const char* what) {
    core::Parcels out;
    for_items(seq, what, [&](PyObject* item) {
        py::object v[2];
        record_items(item, "a parcel must be a (price, quantity) pair", v);
        out.push_back(core::Parcel{real(v[0].ptr()), whole(v[1].ptr(), "a parcel quantity")});
    });
    return out;
}

// ---- the native holder of a position's state ----------------------------------

// `Book` is the module's plain state struct (it may hold py::object members).
template <class Book>
struct Holder {
    PyObject_HEAD Book book;
};

// The holder type of one module: its book is copied and pickled through
// `pack` (the book as a tuple of plain values) and `unpack`, and rebuilt by
// the module's function `_restore_book`.
template <class Book>
struct HolderType {
    static inline PyTypeObject* type = nullptr;
    static inline py::object (*pack)(const Book&) = nullptr;
    static inline void (*unpack)(Book&, PyObject* values) = nullptr;
    static inline PyObject* restore = nullptr;

    static PyObject* tp_new(PyTypeObject* t, PyObject*, PyObject*) {
        PyObject* self = t->tp_alloc(t, 0);
        if (!self) return nullptr;
        try {
            new (&reinterpret_cast<Holder<Book>*>(self)->book) Book();
        } catch (...) {
            Py_DECREF(self);
            PyErr_NoMemory();
            return nullptr;
        }
        return self;
    }
    static void tp_dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        reinterpret_cast<Holder<Book>*>(self)->book.~Book();
        tp->tp_free(self);
        Py_DECREF(tp);
    }
    static Book& book(PyObject* holder) { return reinterpret_cast<Holder<Book>*>(holder)->book; }
    static py::object create() { return own(tp_new(type, nullptr, nullptr)); }
    static py::object from_values(PyObject* values) {
        py::object holder = create();
        unpack(book(holder.ptr()), values);
        return holder;
    }
    static py::object copy(PyObject* holder) { return from_values(pack(book(holder)).ptr()); }

    static PyObject* reduce(PyObject* self, PyObject*) {
        return guarded([&]() -> py::object {
            py::object values = pack(book(self));
            return py::make_tuple(py::handle(restore), py::make_tuple(values));
        });
    }
    static PyObject* restore_fn(PyObject*, PyObject* values) {
        return guarded([&] { return from_values(values); });
    }

    // Makes the type and the module function that rebuilds a holder.
    static void make(py::module_& m, const char* qualified, py::object (*p)(const Book&),
                     void (*u)(Book&, PyObject*)) {
        pack = p;
        unpack = u;
        static PyMethodDef methods[] = {
            {"__reduce__", reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        static PyType_Spec spec{qualified, sizeof(Holder<Book>), 0, Py_TPFLAGS_DEFAULT, slots};
        type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpec(&spec)).release().ptr());
        static PyMethodDef restore_def{"_restore_book", restore_fn, METH_O, nullptr};
        py::object fn = own(PyCFunction_NewEx(&restore_def, nullptr, m.attr("__name__").ptr()));
        m.attr("_restore_book") = fn;
        restore = fn.release().ptr();
    }
};

// The state of a position instance, from its slot `_book` (or whatever
// the class or a subclass resolves that name to).
template <class Book>
class BookSlot {
public:
    void bind(py::handle cls) { slot_.bind(cls, "_book"); }
    // The holder object (kept alive by the caller) and its book.
    Book& of(PyObject* self, py::object& keep) {
        keep = slot_.get(self);
        if (Py_TYPE(keep.ptr()) != HolderType<Book>::type) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object holds no position state", Py_TYPE(self)->tp_name);
            throw py::error_already_set();
        }
        return reinterpret_cast<Holder<Book>*>(keep.ptr())->book;
    }
    void set(PyObject* self, PyObject* holder) {
        if (PyObject_SetAttr(self, slot_.name(), holder) < 0) throw py::error_already_set();
    }

private:
    SlotField slot_;
};

// A copy of a position: a new instance of its class with a copy of its
// attribute map and its own copy of the state (a shallow copy of a plain
// object would share the parcel lists).
template <class Book>
py::object copy_position(PyObject* self, BookSlot<Book>& slot) {
    py::object keep;
    slot.of(self, keep);
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    py::object copy = call_method(cls, ORVANE_STR("__new__"), cls);
    if (PyObject* d = PyObject_GenericGetDict(self, nullptr)) {
        py::object src = py::reinterpret_steal<py::object>(d);
        py::object mine = own(PyObject_GenericGetDict(copy.ptr(), nullptr));
        if (PyDict_Update(mine.ptr(), src.ptr()) < 0) throw py::error_already_set();
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();  // no attribute map to copy
    }
    slot.set(copy.ptr(), HolderType<Book>::copy(keep.ptr()).ptr());
    return copy;
}

// ---- engine services -----------------------------------------------------------

// The open orders' unfilled quantities of one side whose `effect_attr`
// equals one of `effects`, summed from the integer 0 with the host's
// addition.
inline py::object order_sum(PyObject* orders, PyObject* side, PyObject* effect_attr,
                            std::initializer_list<PyObject*> effects) {
    py::object iter = own(PyObject_GetIter(orders));
    py::object sum = int_obj(0);
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object order = py::reinterpret_steal<py::object>(raw);
        py::object s = getattr_(order.ptr(), ORVANE_STR("side"));
        if (!equal(s.ptr(), side)) continue;
        py::object e = getattr_(order.ptr(), effect_attr);
        bool match = false;
        for (PyObject* want : effects)
            if ((match = equal(e.ptr(), want))) break;
        if (!match) continue;
        py::object q = getattr_(order.ptr(), ORVANE_STR("unfilled_quantity"));
        sum = own(PyNumber_Add(sum.ptr(), q.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return sum;
}

// trade_amount less the old quantity of the side a closing order of
// `trade_side` works on, not below 0 (host arithmetic on the amount).
inline py::object close_today_amount(PyObject* trade_amount, long long old_quantity) {
    py::object old = int_obj(old_quantity);
    py::object x = own(PyNumber_Subtract(trade_amount, old.ptr()));
    py::object zero = int_obj(0);
    int below = PyObject_RichCompareBool(x.ptr(), zero.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    return below ? zero : x;
}

// ---- fills and engine lookups ---------------------------------------------------

inline py::object order_book_id_of(PyObject* self) { return getattr_(self, ORVANE_STR("_order_book_id")); }
// One member call of a position (with the members it reads on the way,
// the value guard's reads included) asks the engine for the current
// environment and for an instrument record once: what the first lookup
// gave is kept until the outermost call returns.  Every call asks anew.
struct InstrumentMemo {
    static inline int depth = 0;
    static inline PyObject* current = nullptr;  // the environment of the call
    static inline PyObject* env = nullptr;      // the instrument record's lookup
    static inline PyObject* id = nullptr;
    static inline PyObject* inst = nullptr;
};
class CallScope {
public:
    CallScope() { ++InstrumentMemo::depth; }
    ~CallScope() {
        using M = InstrumentMemo;
        if (--M::depth > 0) return;
        PyObject* held[] = {M::current, M::env, M::id, M::inst};
        M::current = M::env = M::id = M::inst = nullptr;
        for (PyObject* o : held) Py_XDECREF(o);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

inline py::object scoped_environment(PyObject* environment_class) {
    using M = InstrumentMemo;
    if (M::current) return py::reinterpret_borrow<py::object>(M::current);
    py::object env = current_environment(environment_class);
    if (M::depth > 0) M::current = env.inc_ref().ptr();
    return env;
}

inline py::object instrument_of(PyObject* env, PyObject* id) {
    using M = InstrumentMemo;
    if (M::inst && M::env == env && M::id == id) return py::reinterpret_borrow<py::object>(M::inst);
    py::object inst = call_method(env, ORVANE_STR("get_instrument"), id);
    if (M::depth > 0 && !M::inst) {
        Py_INCREF(env);
        Py_INCREF(id);
        M::env = env;
        M::id = id;
        M::inst = inst.inc_ref().ptr();
    }
    return inst;
}
inline py::object open_orders_of(PyObject* env, PyObject* id) {
    py::object broker = getattr_(env, ORVANE_STR("broker"));
    return call_method(broker.ptr(), ORVANE_STR("get_open_orders"), id);
}

// The members of SIDE and of the stock-side POSITION_EFFECT a fill may carry.
struct FillNames {
    PyObject* buy;
    PyObject* sell;
    PyObject* open;
    PyObject* close;
    PyObject* close_today;
    PyObject* close_only_today;
};

// A fill as a position reads it.
struct Fill {
    bool buy;
    PyObject* effect;  // the member it equals
    long long quantity;
    double price;
};

// Reads a fill, refusing before anything changes one whose side or
// position effect is none of the known members or whose quantity is not a
// whole number of contracts at least 0.
inline Fill read_fill(PyObject* trade, const FillNames& n) {
    Fill f;
    py::object qty = getattr_(trade, ORVANE_STR("last_quantity"));
    py::object side = getattr_(trade, ORVANE_STR("side"));
    py::object effect = getattr_(trade, ORVANE_STR("position_effect"));
    f.buy = equal(side.ptr(), n.buy);
    if (!f.buy && !equal(side.ptr(), n.sell)) {
        PyErr_Format(PyExc_ValueError, "unknown side of a fill: %R", side.ptr());
        throw py::error_already_set();
    }
    f.effect = nullptr;
    for (PyObject* m : {n.open, n.close, n.close_today, n.close_only_today})
        if (equal(effect.ptr(), m)) {
            f.effect = m;
            break;
        }
    if (!f.effect) {
        PyErr_Format(PyExc_ValueError, "unknown position effect of a fill: %R", effect.ptr());
        throw py::error_already_set();
    }
    f.quantity = whole(qty.ptr(), "fill quantity");
    if (f.quantity < 0) {
        PyErr_Format(PyExc_ValueError, "fill quantity must not be negative, got %R", qty.ptr());
        throw py::error_already_set();
    }
    f.price = real(getattr_(trade, ORVANE_STR("last_price")).ptr());
    return f;
}

// The average open price after an opening fill, a zero divisor (possible
// only with restored negative parcels) refused as the host divides.
inline double blended_open_price(const core::Side& s, long long quantity, double price) {
    try {
        return core::blended_open_price(s.avg_open_price, s.quantity(), quantity, price);
    } catch (const std::domain_error& e) {
        raise(PyExc_ZeroDivisionError, e.what());
    }
}

// ---- member bodies -----------------------------------------------------------------

// Runs a member body: a count of contracts beyond 64 bits (the parcel
// rules throw std::overflow_error) is the host's OverflowError.
template <class F>
PyObject* member_call(F&& body) noexcept {
    return guarded([&]() -> py::object {
        try {
            return body();
        } catch (const std::overflow_error& e) {
            raise(PyExc_OverflowError, e.what());
        }
    });
}

// A getter (METH_O, the instance as its argument) whose body sees the
// instance `self` and its state `b`.
#define ORVANE_POSITION_GETTER(Book, slot, fname, ...)     \
    PyObject* fname(PyObject*, PyObject* self) {           \
        return member_call([&]() -> py::object {           \
            CallScope scope_;                              \
            py::object keep_;                              \
            Book& b = slot.of(self, keep_);                \
            (void)b;                                       \
            __VA_ARGS__                                    \
        });                                                \
    }

// A method (fast call) binding the parameters named after `func` (the
// list ends with nullptr) as a def does, then running body(self, args).
#define ORVANE_POSITION_METHOD(fname, body, func, ...)                                                                 \
    PyObject* fname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
        static const char* const names_[] = {__VA_ARGS__};                                             \
        static const Params params_{func, names_, sizeof(names_) / sizeof(names_[0]) - 1,              \
                                    sizeof(names_) / sizeof(names_[0]) - 1, 1};                        \
        PyObject* a[8] = {};                                                                           \
        if (!bind_args(params_, args, nargs, kwnames, a)) return nullptr;                              \
        return member_call([&]() -> py::object {                                                       \
            CallScope scope_;                                                                          \
            return body(self, a);                                                                      \
        });                                                                                            \
    }


inline PyCFunction fc(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) { return as_cfunction(f); }
inline PyCFunction as_getter(PyObject* (*f)(PyObject*, PyObject*)) { return f; }
inline PyCFunction as_setter(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

inline void put(PyObject* d, PyObject* key, PyObject* v) {
    if (PyDict_SetItem(d, key, v) < 0) throw py::error_already_set();
}

// A map of fixed keys in a fixed order: copies of a template that holds
// them already, so filling one in never grows it.
class KeyedMap {
public:
    void add(PyObject* key) {
        if (!tmpl_) tmpl_ = own(PyDict_New()).release().ptr();
        put(tmpl_, key, Py_None);
    }
    py::object fresh() const { return own(PyDict_Copy(tmpl_)); }

private:
    PyObject* tmpl_ = nullptr;
};

// Reads of the guarded values by the other members, always through the
// attribute: when the guard gave the getter back unchanged and the class of
// the instance still resolves the name to that attribute, the getter the
// attribute would run is called directly.
class GuardedReads {
public:
    void add(py::handle cls, const char* name, PyCFunction fn, bool direct) {
        entries_.push_back(Entry{PyUnicode_InternFromString(name), direct ? fn : nullptr, OwnMethod()});
        entries_.back().own.bind(cls, name);
    }
    py::object get(PyObject* self, PyObject* name) {
        for (Entry& e : entries_)
            if (e.name == name) {
                if (e.fn && e.own.is_own(self)) return own(e.fn(nullptr, self));
                break;
            }
        return getattr_(self, name);
    }

private:
    struct Entry {
        PyObject* name;
        PyCFunction fn;
        OwnMethod own;
    };
    std::vector<Entry> entries_;
};

// ---- building the class ----------------------------------------------------------

// One member of the class namespace, in definition order.
struct Member {
    enum Kind { Method, Getter, Field, Guarded } kind;
    const char* name;
    PyCFunction fn;     // Method: fastcall body; Getter/Field/Guarded: METH_O getter
    PyCFunction set_fn = nullptr;  // Field: fastcall (obj, value)
    const char* doc = nullptr;
};

// Builds the class `name`(base) with `members` in order: getters become
// read-only properties, fields properties with a setter, guarded getters
// pass once through `guard` (the value guard) first, methods the
// interpreter's own method descriptors.  The state slot `_book` is added.
inline py::object build_position_class(const char* name, const char* module, py::handle base, py::handle guard,
                                       std::vector<Member>& members, std::vector<PyMethodDef>& defs, py::dict extra,
                                       GuardedReads* reads = nullptr) {
    py::object property = py::module_::import("builtins").attr("property");
    py::object modname = py::str(module);
    defs.clear();
    defs.reserve(members.size() * 2);  // addresses must stay put
    py::dict ns;
    std::vector<bool> direct;  // per guarded member: the guard gave the getter back
    for (auto item : extra) ns[item.first] = item.second;
    auto cfunc = [&](const char* n, PyCFunction fn, int flags, const char* doc) {
        defs.push_back(PyMethodDef{n, fn, flags, doc});
        return own(PyCFunction_NewEx(&defs.back(), nullptr, modname.ptr()));
    };
    for (Member& m : members) {
        py::object doc = m.doc ? py::object(py::str(m.doc)) : py::object(py::none());
        switch (m.kind) {
            case Member::Method:
                ns[m.name] = py::none();  // placeholder: keeps the order, replaced below
                break;
            case Member::Getter:
                ns[m.name] = property(cfunc(m.name, m.fn, METH_O, nullptr), py::none(), py::none(), doc);
                break;
            case Member::Guarded: {
                py::object getter = cfunc(m.name, m.fn, METH_O, nullptr);
                py::object guarded_getter = guard(getter);
                direct.push_back(guarded_getter.is(getter));
                ns[m.name] = property(guarded_getter, py::none(), py::none(), doc);
                break;
            }
            case Member::Field:
                ns[m.name] = property(cfunc(m.name, m.fn, METH_O, nullptr),
                                      cfunc(m.name, m.set_fn, METH_FASTCALL, nullptr), py::none(), doc);
                break;
        }
    }
    ns["__slots__"] = py::make_tuple("_book");
    py::object cls = make_type(name, py::make_tuple(base), ns, module);
    size_t k = 0;
    for (Member& m : members) {
        if (m.kind == Member::Method) {
            defs.push_back(PyMethodDef{m.name, m.fn, METH_FASTCALL | METH_KEYWORDS, m.doc});
            add_method(cls, &defs.back());
        } else if (m.kind == Member::Guarded && reads) {
            reads->add(cls, m.name, m.fn, direct[k++]);
        }
    }
    return cls;
}

}  // namespace orvane::bind::positions
