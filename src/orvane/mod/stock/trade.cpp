// core: fees
// The fill record.  `Trade` is a native type: the 13 fields live in the
// object itself (as member slots under their private names), the public
// ones are read-only properties, and the engine's factory, the state map and
// the display row are C functions, since the engine makes one per fill.
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <utility>

#include "cpython_private.hpp"
#include "fast_method.hpp"
#include "host_number.hpp"
#include "import_from.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"

#include <fees/formulas.hpp>
#include <fees/rules.hpp>

namespace py = pybind11;
using namespace orvane::bind;
namespace fees = orvane::fees;

namespace {

enum Field {
    F_CALENDAR_DT,
    F_TRADING_DT,
    F_PRICE,
    F_AMOUNT,
    F_ORDER_ID,
    F_COMMISSION,
    F_TAX,
    F_TRADE_ID,
    F_CLOSE_TODAY_AMOUNT,
    F_SIDE,
    F_POSITION_EFFECT,
    F_ORDER_BOOK_ID,
    F_FROZEN_PRICE,
    N_FIELDS
};

struct TradeObject {
    PyObject_HEAD PyObject* f[N_FIELDS];
    PyObject* dict;  // further attributes, as a plain object takes them
    PyObject* weakrefs;
};

const char* const kFieldNames[N_FIELDS] = {
    "_calendar_dt", "_trading_dt", "_price",          "_amount",        "_order_id", "_commission",   "_tax",
    "_trade_id",    "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price",
};

// State map keys in their order, with the field each one holds.
struct StateKey {
    const char* key;
    Field field;
};
constexpr StateKey kStateKeys[N_FIELDS] = {
    {"order_id", F_ORDER_ID},         {"calendar_dt", F_CALENDAR_DT},
    {"trading_dt", F_TRADING_DT},     {"order_book_id", F_ORDER_BOOK_ID},
    {"price", F_PRICE},               {"amount", F_AMOUNT},
    {"side", F_SIDE},                 {"position_effect", F_POSITION_EFFECT},
    {"frozen_price", F_FROZEN_PRICE}, {"commission", F_COMMISSION},
    {"tax", F_TAX},                   {"trade_id", F_TRADE_ID},
    {"close_today_amount", F_CLOSE_TODAY_AMOUNT},
};
PyObject* g_state_keys[N_FIELDS];
Py_hash_t g_state_hashes[N_FIELDS];

// Engine names, imported when the module loads.
PyTypeObject* g_trade_type = nullptr;
PyObject* g_SIDE = nullptr;
PyObject* g_POSITION_EFFECT = nullptr;
PyObject* g_id_gen = nullptr;
PyObject* g_properties = nullptr;
PyObject* g_Environment = nullptr;
// Name -> member maps of SIDE and POSITION_EFFECT when they are enum
// classes, whose members are fixed once the class exists; else null.
PyObject* g_side_members = nullptr;
PyObject* g_effect_members = nullptr;
PyObject* g_enum_base = nullptr;
PyObject* g_enum_meta = nullptr;
// The first entries of the two member maps, to find a member by its key object
// without hashing.
struct MemberKeys {
    static constexpr int kSize = 8;
    PyObject* name[kSize] = {};
    PyObject* member[kSize] = {};
    int used = 0;
};
MemberKeys g_side_keys, g_effect_keys;

inline TradeObject* as_trade(PyObject* o) { return reinterpret_cast<TradeObject*>(o); }
inline bool is_trade(PyObject* o) { return PyObject_TypeCheck(o, g_trade_type); }

void set_field(PyObject* self, int i, PyObject* v) {
    Py_INCREF(v);
    Py_XSETREF(as_trade(self)->f[i], v);
}

// A field as stored (new reference); a deleted slot reads as the host's
// missing attribute.
py::object field(PyObject* self, int i) {
    PyObject* v = as_trade(self)->f[i];
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                     kFieldNames[i]);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Trade as this module built it (only the id generator added since), so
// that its properties are known to give the fields.
TypeStamp g_plain_trade;

void stamp_plain_trade() {
    priv::assign_version_tag(g_trade_type, ORVANE_STR("last_price"));
    g_plain_trade.set(g_trade_type);
}

// A value the display row reads by its property name: straight from the
// slot for a plain Trade, through the property for subclasses or a class
// whose properties were replaced.
py::object read(PyObject* self, int i, PyObject* name) {
    if (Py_TYPE(self) == g_trade_type && g_plain_trade.same(g_trade_type)) return field(self, i);
    return getattr_(self, name);
}

// ---- member names of enumerations ---------------------------------------

// Enum members never change their name: remember the last few seen.
struct NameCache {
    static constexpr int kSize = 32;
    PyObject* member[kSize] = {};
    PyObject* name[kSize] = {};
    int used = 0;
};
NameCache g_names;

// A member's name from the cache (borrowed), or null.
PyObject* known_name(PyObject* v) {
    for (int k = 0; k < g_names.used; ++k)
        if (g_names.member[k] == v) return g_names.name[k];
    return nullptr;
}

py::object enum_name(PyObject* v) {
    if (PyObject* name = known_name(v)) return py::reinterpret_borrow<py::object>(name);
    // Held: reading the name runs host code, which may drop the trade's own reference.
    py::object member = borrow(v);
    py::object name = getattr_(v, ORVANE_STR("name"));
    if (g_names.used < NameCache::kSize && g_enum_base) {
        int r = PyObject_IsInstance(v, g_enum_base);
        if (r < 0) throw py::error_already_set();
        if (r) {
            Py_INCREF(v);
            g_names.member[g_names.used] = v;
            g_names.name[g_names.used] = name.inc_ref().ptr();
            ++g_names.used;
        }
    }
    return name;
}

py::object str_to_enum(PyObject* enum_class, PyObject* s) {
    PyObject* cached = enum_class == g_SIDE ? g_side_members : enum_class == g_POSITION_EFFECT ? g_effect_members : nullptr;
    if (cached) {
        PyObject* m = PyDict_GetItemWithError(cached, s);
        if (m) return py::reinterpret_borrow<py::object>(m);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, s);
        throw py::error_already_set();
    }
    py::object members = getattr_(enum_class, ORVANE_STR("__members__"));
    return own(PyObject_GetItem(members.ptr(), s));
}

// ---- construction --------------------------------------------------------

PyObject* trade_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    for (int i = 0; i < N_FIELDS; ++i) {
        Py_INCREF(Py_None);
        as_trade(self)->f[i] = Py_None;
    }
    return self;
}

int trade_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_TypeError, "Trade.__init__() takes 1 positional argument but %zd were given",
                     PyTuple_GET_SIZE(args) + 1);
        return -1;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        PyDict_Next(kwargs, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "Trade.__init__() got an unexpected keyword argument '%S'", key);
        return -1;
    }
    for (int i = 0; i < N_FIELDS; ++i) set_field(self, i, Py_None);
    return 0;
}

int trade_traverse(PyObject* self, visitproc visit, void* arg) {
    for (PyObject* v : as_trade(self)->f) Py_VISIT(v);
    Py_VISIT(as_trade(self)->dict);
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));
#endif
    return 0;
}

int trade_clear(PyObject* self) {
    for (PyObject*& v : as_trade(self)->f) Py_CLEAR(v);
    Py_CLEAR(as_trade(self)->dict);
    return 0;
}

void trade_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_trade(self)->weakrefs) PyObject_ClearWeakRefs(self);
    trade_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The class-wide id generator lives on the class as `_trade_id_gen`. It is
// made once, when the class has none; an error of the generator itself is
// reported, never papered over with a new generator that would issue the
// same ids again.
py::object next_trade_id(PyObject* cls) {
    // A plain class attribute (the generator) is read from the class itself.
    PyObject* gen = priv::type_lookup(reinterpret_cast<PyTypeObject*>(cls), ORVANE_STR("_trade_id_gen"));
    if (gen && !Py_TYPE(gen)->tp_descr_get)
        Py_INCREF(gen);
    else
        gen = PyObject_GetAttr(cls, ORVANE_STR("_trade_id_gen"));
    if (!gen) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        gen = vcall(g_id_gen, nullptr, 0);
        if (!gen) throw py::error_already_set();
        const bool plain = cls == reinterpret_cast<PyObject*>(g_trade_type) && g_plain_trade.same(g_trade_type);
        if (PyObject_SetAttr(cls, ORVANE_STR("_trade_id_gen"), gen) < 0) {
            Py_DECREF(gen);
            throw py::error_already_set();
        }
        if (plain) stamp_plain_trade();
    }
    py::object holder = py::reinterpret_steal<py::object>(gen);
    if (!PyIter_Check(gen)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(gen)->tp_name);
        throw py::error_already_set();
    }
    PyObject* id = PyIter_Next(gen);
    if (!id) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the trade id generator is exhausted");
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(id);
}

PyObject* trade_id_gen(PyObject* cls, PyObject*) {
    return guarded([&] { return next_trade_id(cls); });
}

const char* const kCreateNames[] = {"order_id", "price",    "amount",   "side",
                                    "position_effect", "order_book_id", "commission", "tax",
                                    "trade_id", "close_today_amount", "frozen_price"};
enum CreateArg { A_ORDER_ID, A_PRICE, A_AMOUNT, A_SIDE, A_EFFECT, A_OBID, A_COMMISSION, A_TAX, A_TRADE_ID, A_CT, A_FROZEN };
const Params kCreateParams{"__from_create__", kCreateNames, 11, 6, 1};

PyObject* g_zero_real = nullptr;
PyObject* g_zero_int = nullptr;

PyObject* from_create(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[11];
    if (!bind_args(kCreateParams, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] {
        py::object env = current_environment(g_Environment);
        py::object trade;
        if (cls == reinterpret_cast<PyObject*>(g_trade_type))
            trade = own(trade_new(g_trade_type, nullptr, nullptr));
        else
            trade = own(PyObject_CallObject(cls, nullptr));
        if (!is_trade(trade.ptr())) {
            PyErr_Format(PyExc_TypeError, "%.200s() did not build a Trade", reinterpret_cast<PyTypeObject*>(cls)->tp_name);
            throw py::error_already_set();
        }
        PyObject* t = trade.ptr();
        py::object calendar_dt = getattr_(env.ptr(), ORVANE_STR("calendar_dt"));
        py::object trading_dt = getattr_(env.ptr(), ORVANE_STR("trading_dt"));
        set_field(t, F_CALENDAR_DT, calendar_dt.ptr());
        set_field(t, F_TRADING_DT, trading_dt.ptr());
        set_field(t, F_PRICE, a[A_PRICE]);
        set_field(t, F_AMOUNT, a[A_AMOUNT]);
        set_field(t, F_ORDER_ID, a[A_ORDER_ID]);
        set_field(t, F_COMMISSION, a[A_COMMISSION] ? a[A_COMMISSION] : g_zero_real);
        set_field(t, F_TAX, a[A_TAX] ? a[A_TAX] : g_zero_real);
        if (!a[A_TRADE_ID] || a[A_TRADE_ID] == Py_None) {
            const bool plain = Py_TYPE(t) == g_trade_type && g_plain_trade.same(g_trade_type);
            py::object id = plain ? next_trade_id(cls) : call_method(t, ORVANE_STR("trade_id_gen"));
            set_field(t, F_TRADE_ID, id.ptr());
        } else {
            set_field(t, F_TRADE_ID, a[A_TRADE_ID]);
        }
        set_field(t, F_CLOSE_TODAY_AMOUNT, a[A_CT] ? a[A_CT] : g_zero_int);
        set_field(t, F_SIDE, a[A_SIDE]);
        set_field(t, F_POSITION_EFFECT, a[A_EFFECT]);
        set_field(t, F_ORDER_BOOK_ID, a[A_OBID]);
        set_field(t, F_FROZEN_PRICE, a[A_FROZEN] ? a[A_FROZEN] : g_zero_int);
        return trade;
    });
}

// ---- state map -----------------------------------------------------------

// Where a field stands in the state map.
constexpr int state_index(Field f) {
    int k = 0;
    while (kStateKeys[k].field != f) ++k;
    return k;
}
constexpr int K_SIDE = state_index(F_SIDE);
constexpr int K_EFFECT = state_index(F_POSITION_EFFECT);

PyObject* get_state(PyObject* self, PyObject*) {
    return guarded([&] {
        // Presized, and filled with our interned keys and their known
        // hashes: no resize and no text compares.
        py::object d = own(priv::presized_dict(N_FIELDS));
        for (int k = 0; k < N_FIELDS; ++k) {
            const Field f = kStateKeys[k].field;
            PyObject* v = as_trade(self)->f[f];
            if (!v) field(self, f);  // raises the missing attribute
            py::object name;
            if (k == K_SIDE || (k == K_EFFECT && v != Py_None)) {
                if (PyObject* known = known_name(v))
                    v = known;
                else
                    v = (name = enum_name(v)).ptr();
            }
            if (priv::dict_set_hashed(d.ptr(), g_state_keys[k], v, g_state_hashes[k]) < 0)
                throw py::error_already_set();
        }
        return d;
    });
}

const char* const kStateNames[] = {"d"};
const Params kSetStateParams{"set_state", kStateNames, 1, 1, 1};

// The member of SIDE or POSITION_EFFECT named by an exact text, from the
// remembered name map: runs no host code.  Null when that does not apply.
PyObject* cached_member(PyObject* enum_class, PyObject* s) {
    const bool side = enum_class == g_SIDE;
    PyObject* members = side ? g_side_members : g_effect_members;
    if (!members || !PyUnicode_CheckExact(s)) return nullptr;
    // A name that get_state gave out is the map's own key object.
    const MemberKeys& keys = side ? g_side_keys : g_effect_keys;
    for (int k = 0; k < keys.used; ++k)
        if (keys.name[k] == s) return keys.member[k];
    return PyDict_GetItemWithError(members, s);  // exact text: no error, no host code
}

// The entries of a map made by get_state, which holds our own key objects
// in order: walked instead of looked up.  False for any other map.
bool walk_own_map(PyObject* d, PyObject** v) {
    if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) != N_FIELDS) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    for (int k = 0; k < N_FIELDS; ++k)
        if (!PyDict_Next(d, &pos, &key, &v[k]) || key != g_state_keys[k]) return false;
    return true;
}

// Stores the converted entries, then lets go of the old values: releasing
// one may run host code, which must not see a half-stored trade.
void store_state(PyObject* self, PyObject* const* v) {
    PyObject* old[N_FIELDS];
    TradeObject* t = as_trade(self);
    for (int k = 0; k < N_FIELDS; ++k) {
        const Field f = kStateKeys[k].field;
        Py_INCREF(v[k]);
        old[k] = t->f[f];
        t->f[f] = v[k];
    }
    for (PyObject* o : old) Py_XDECREF(o);
}

PyObject* set_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* d;
    if (!bind_args(kSetStateParams, args, nargs, kwnames, &d)) return nullptr;
    // Every entry is read and converted first, so a map with a missing key
    // or an unknown member name leaves the trade as it was.
    PyObject* v[N_FIELDS];
    // A map made by get_state with member names as exact texts runs no
    // host code before the store, so it needs no hold on its entries.
    if (walk_own_map(d, v)) {
        PyObject* side = cached_member(g_SIDE, v[K_SIDE]);
        PyObject* effect = v[K_EFFECT] == Py_None ? Py_None : cached_member(g_POSITION_EFFECT, v[K_EFFECT]);
        if (side && effect) {
            v[K_SIDE] = side;  // owned by the name maps
            v[K_EFFECT] = effect;
            store_state(self, v);
            Py_RETURN_NONE;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return guarded([&] {
        // Each entry is held as soon as it is read: looking up a later key
        // may run host code (a key's __eq__) that replaces earlier entries.
        py::object held[N_FIELDS];
        const bool plain = PyDict_CheckExact(d);
        for (int k = 0; k < N_FIELDS; ++k) {
            PyObject* key = g_state_keys[k];
            if (plain) {
                PyObject* entry = PyDict_GetItemWithError(d, key);
                if (!entry) {
                    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
                    throw py::error_already_set();
                }
                held[k] = borrow(entry);
            } else {
                held[k] = own(PyObject_GetItem(d, key));
            }
            v[k] = held[k].ptr();
        }
        // The side and position effect by name.
        for (int k : {K_SIDE, K_EFFECT}) {
            if (k == K_EFFECT && v[k] == Py_None) continue;
            PyObject* enum_class = k == K_SIDE ? g_SIDE : g_POSITION_EFFECT;
            if (PyObject* m = cached_member(enum_class, v[k])) {
                v[k] = m;  // owned by the name map
                continue;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            held[k] = str_to_enum(enum_class, v[k]);
            v[k] = held[k].ptr();
        }
        store_state(self, v);
        return py::none();
    });
}

const char* const kEnumToStrNames[] = {"v"};
const Params kEnumToStrParams{"_enum_to_str", kEnumToStrNames, 1, 1, 0};

PyObject* enum_to_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v;
    if (!bind_args(kEnumToStrParams, args, nargs, kwnames, &v)) return nullptr;
    return guarded([&] { return enum_name(v); });
}

const char* const kStrToEnumNames[] = {"enum_class", "s"};
const Params kStrToEnumParams{"_str_to_enum", kStrToEnumNames, 2, 2, 0};

PyObject* str_to_enum_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!bind_args(kStrToEnumParams, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] { return str_to_enum(a[0], a[1]); });
}

// Copies and pickles take the fields as a plain object's slots would be
// taken: (attribute map or None, {private name: value}), restored by
// setting each attribute.
PyObject* getstate(PyObject* self, PyObject*) {
    return guarded([&] {
        py::dict slots;
        for (int i = 0; i < N_FIELDS; ++i)
            if (PyObject* v = as_trade(self)->f[i]) slots[kFieldNames[i]] = py::reinterpret_borrow<py::object>(v);
        PyObject* dict = as_trade(self)->dict;
        py::object attrs = dict && PyDict_GET_SIZE(dict) ? py::reinterpret_borrow<py::object>(dict) : py::none();
        return py::object(py::make_tuple(attrs, slots));
    });
}

PyObject* simple_object(PyObject* self, PyObject*) {
    return guarded([&] { return call(g_properties, self); });
}

// ---- display row ---------------------------------------------------------

void put(PyObject* d, PyObject* key, PyObject* v) {
    if (PyDict_SetItem(d, key, v) < 0) throw py::error_already_set();
}

py::object round2(PyObject* x) {
    if (PyFloat_CheckExact(x)) return own(PyFloat_FromDouble(fees::round_decimal(PyFloat_AS_DOUBLE(x), 2)));
    py::object two = own(PyLong_FromLong(2));
    return call_method(x, ORVANE_STR("__round__"), two.ptr());
}

// SIDE.BUY of the SIDE bound at the call: enum members are fixed, so it is
// remembered for as long as the same class comes back.
py::object side_buy(PyObject* SIDE) {
    static PyObject* last_side = nullptr;
    static PyObject* last_buy = nullptr;
    if (SIDE != last_side || !last_buy) {
        py::object buy = getattr_(SIDE, ORVANE_STR("BUY"));
        if (!py::isinstance(py::handle(SIDE), py::handle(g_enum_meta))) return buy;
        Py_XDECREF(last_side);
        Py_XDECREF(last_buy);
        last_side = SIDE;
        Py_INCREF(SIDE);
        last_buy = buy.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(last_buy);
}

PyObject* output_json(PyObject* self, PyObject*) {
    return guarded([&] {
        // The row's outside names are imported at the call, as a function-level import would.
        py::object SIDE = import_from(ORVANE_STR("trovex.const"), ORVANE_STR("SIDE"));
        py::object in_future = import_from(ORVANE_STR("orvane.mod.stock.model"), ORVANE_STR("INST_TYPE_IN_FUTURE_ACCOUNT"));
        py::object in_option = import_from(ORVANE_STR("orvane.mod.stock.model"), ORVANE_STR("INST_TYPE_IN_OPTION_ACCOUNT"));
        py::object env = current_environment(g_Environment);
        py::object BUY = side_buy(SIDE.ptr());

        py::object side = read(self, F_SIDE, ORVANE_STR("side"));
        const bool buy = equal(side.ptr(), BUY.ptr());
        py::object qty = read(self, F_AMOUNT, ORVANE_STR("last_quantity"));
        py::object signed_qty =
            host_eval([&](const auto& q) { return fees::signed_quantity(q, buy); }, qty.ptr());
        if (PyFloat_Check(signed_qty.ptr())) signed_qty = round2(signed_qty.ptr());
        py::object price = read(self, F_PRICE, ORVANE_STR("last_price"));
        py::object oid = read(self, F_ORDER_BOOK_ID, ORVANE_STR("order_book_id"));

        // Its ten keys in order, and "margin" for futures.
        py::object row = own(priv::presized_dict(11));
        PyObject* r = row.ptr();
        put(r, ORVANE_STR("symbol_ty"), ORVANE_STR("CUSTOM"));
        put(r, ORVANE_STR("dt"), read(self, F_TRADING_DT, ORVANE_STR("trading_datetime")).ptr());
        put(r, ORVANE_STR("order_id"), read(self, F_TRADE_ID, ORVANE_STR("exec_id")).ptr());
        put(r, ORVANE_STR("asset_code"), oid.ptr());
        put(r, ORVANE_STR("trade_price"), price.ptr());
        put(r, ORVANE_STR("commissions"), read(self, F_COMMISSION, ORVANE_STR("commission")).ptr());
        put(r, ORVANE_STR("trade_amount"), signed_qty.ptr());
        put(r, ORVANE_STR("trade_value"),
            host_eval([&](const auto& q, const auto& p) { return fees::trade_value(q, p, buy); }, qty.ptr(), price.ptr())
                .ptr());
        put(r, ORVANE_STR("operation_type"), buy ? ORVANE_STR("BUY") : ORVANE_STR("SALE"));
        if (fees::row_shows_cost(buy)) {
            py::object tax = read(self, F_TAX, ORVANE_STR("tax"));
            put(r, ORVANE_STR("cost"), own(PyNumber_Absolute(tax.ptr())).ptr());
        } else {
            put(r, ORVANE_STR("cost"), Py_None);
        }

        py::object dp = getattr_(env.ptr(), ORVANE_STR("data_proxy"));
        py::object inst = call_method(dp.ptr(), ORVANE_STR("instruments"), oid.ptr());
        py::object kind = getattr_(inst.ptr(), ORVANE_STR("enum_type"));
        const bool future = contains(in_future.ptr(), kind.ptr());
        switch (fees::row_extra(future, !future && contains(in_option.ptr(), kind.ptr()))) {
            case fees::RowExtra::Margin: {
                // The direction follows the stored side, whatever the side property shows.
                py::object raw_side = getattr_(self, ORVANE_STR("_side"));
                static PyObject* const directions[2] = {PyUnicode_InternFromString(fees::margin_direction(false)),
                                                        PyUnicode_InternFromString(fees::margin_direction(true))};
                PyObject* direction = directions[equal(raw_side.ptr(), BUY.ptr()) ? 1 : 0];
                py::object broker = getattr_(env.ptr(), ORVANE_STR("broker"));
                py::object rate = call_method(broker.ptr(), ORVANE_STR("get_margin_rate"), oid.ptr(), direction);
                py::object frozen = read(self, F_FROZEN_PRICE, ORVANE_STR("frozen_price"));
                put(r, ORVANE_STR("margin"),
                    host_eval([](const auto& q, const auto& fp, const auto& mr) { return fees::margin(q, fp, mr); },
                              qty.ptr(), frozen.ptr(), rate.ptr())
                        .ptr());
                break;
            }
            case fees::RowExtra::OptionValue: {
                py::object mult = getattr_(inst.ptr(), ORVANE_STR("contract_multiplier"));
                put(r, ORVANE_STR("trade_value"),
                    host_eval([&](const auto& q, const auto& p,
                                  const auto& m) { return fees::option_trade_value(q, p, m, buy); },
                              qty.ptr(), price.ptr(), mult.ptr())
                        .ptr());
                break;
            }
            case fees::RowExtra::None:
                break;
        }
        return row;
    });
}

// ---- properties ----------------------------------------------------------

// ---- properties ----------------------------------------------------------

PyObject* not_a_trade(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "descriptor requires a 'Trade' object but received a '%.200s'", Py_TYPE(self)->tp_name);
    return nullptr;
}

// Value of a property: index of the field, or -1 for transaction_cost.
PyObject* property_value(PyObject* self, int index) {
    if (index >= 0) {
        PyObject* v = as_trade(self)->f[index];
        if (v) {
            Py_INCREF(v);
            return v;
        }
        return guarded([&] { return field(self, index); });  // deleted slot: the missing attribute
    }
    return guarded([&] {
        py::object tax = field(self, F_TAX), commission = field(self, F_COMMISSION);
        return host_eval([](const auto& t, const auto& c) { return t + c; }, tax.ptr(), commission.ptr());
    });
}

template <int I>
PyObject* prop_get(PyObject*, PyObject* self) {
    return is_trade(self) ? property_value(self, I) : not_a_trade(self);
}

// The read-only properties are host properties (their fget is the C getter
// above) whose descriptor reads the field straight from a trade, so the
// models' reads cost no function call.
Py_ssize_t g_index_offset = 0;
PyTypeObject* g_field_property = nullptr;

// The slot holds the field index plus one.  Copies made with .getter,
// .setter, .deleter or type(p)(...) are zero-filled: they hold functions of
// their own and behave as plain properties.
PyObject* field_property_get(PyObject* self, PyObject* obj, PyObject* type) {
    const int slot = *reinterpret_cast<int*>(reinterpret_cast<char*>(self) + g_index_offset);
    if (slot == 0 || !obj || obj == Py_None || !is_trade(obj) || !priv::fast_paths())
        return PyProperty_Type.tp_descr_get(self, obj, type);
    return property_value(obj, slot - 1);
}

PyTypeObject* make_field_property(const char* qualified) {
    static PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(field_property_get)},
        {0, nullptr},
    };
    // Layout: the host property, the instance map (the property initialiser
    // of a subclass files __doc__ there), the field index.
    const Py_ssize_t dict_offset = priv::base_size(&PyProperty_Type);
    g_index_offset = dict_offset + static_cast<Py_ssize_t>(sizeof(PyObject*));
    static PyType_Spec spec{qualified, static_cast<int>(g_index_offset + sizeof(int)), 0, Py_TPFLAGS_DEFAULT, slots};
    py::object bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type)));
    auto* type = reinterpret_cast<PyTypeObject*>(own(PyType_FromSpecWithBases(&spec, bases.ptr())).release().ptr());
    priv::set_instance_offsets(type, dict_offset, 0);
    return type;
}

PyMethodDef kPropertyDefs[] = {
    {"order_book_id", prop_get<F_ORDER_BOOK_ID>, METH_O, nullptr},
    {"trading_datetime", prop_get<F_TRADING_DT>, METH_O, nullptr},
    {"datetime", prop_get<F_CALENDAR_DT>, METH_O, nullptr},
    {"order_id", prop_get<F_ORDER_ID>, METH_O, nullptr},
    {"last_price", prop_get<F_PRICE>, METH_O, nullptr},
    {"last_quantity", prop_get<F_AMOUNT>, METH_O, nullptr},
    {"commission", prop_get<F_COMMISSION>, METH_O, nullptr},
    {"tax", prop_get<F_TAX>, METH_O, nullptr},
    {"transaction_cost", prop_get<-1>, METH_O, nullptr},
    {"side", prop_get<F_SIDE>, METH_O, nullptr},
    {"position_effect", prop_get<F_POSITION_EFFECT>, METH_O, nullptr},
    {"exec_id", prop_get<F_TRADE_ID>, METH_O, nullptr},
    {"frozen_price", prop_get<F_FROZEN_PRICE>, METH_O, nullptr},
    {"close_today_amount", prop_get<F_CLOSE_TODAY_AMOUNT>, METH_O, nullptr},
};

// What inspect.signature(Trade) reads, "()": from 3.13 the class's text
// signature (the type keeps it from the PyType_Spec doc, and inspect refuses a
// method descriptor as __init__ there); before, an __init__ method that
// carries it, beside the slot, which Trade() still runs.
#if PY_VERSION_HEX >= 0x030D0000
constexpr const char* kTypeDoc = "Trade()\n--\n\n";
#else
PyObject* init_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (trade_init(self, args, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}
#endif

PyMethodDef kMethods[] = {
#if PY_VERSION_HEX < 0x030D0000
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(init_method)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, "__init__($self, /)\n--\n\n"},
#endif
    {"__from_create__", as_cfunction(from_create), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "__from_create__($cls, /, order_id, price, amount, side, position_effect, order_book_id, commission=0.0, "
     "tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)\n--\n\n"},
    {"trade_id_gen", trade_id_gen, METH_NOARGS | METH_CLASS,
     "trade_id_gen($cls, /)\n--\n\n"},
    {"get_state", get_state, METH_NOARGS,
     "get_state($self, /)\n--\n\n"},
    {"set_state", as_cfunction(set_state), METH_FASTCALL | METH_KEYWORDS,
     "set_state($self, /, d)\n--\n\n"},
    {"_enum_to_str", as_cfunction(enum_to_str), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_enum_to_str(v)\n--\n\n"},
    {"_str_to_enum", as_cfunction(str_to_enum_fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_str_to_enum(enum_class, s)\n--\n\n"},
    {"__simple_object__", simple_object, METH_NOARGS,
     "__simple_object__($self, /)\n--\n\n"},
    {"__getstate__", getstate, METH_NOARGS,
     "__getstate__($self, /)\n--\n\n"},
    {"output_json", output_json, METH_NOARGS,
     "output_json($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[N_FIELDS + 1];
PyGetSetDef kGetSets[] = {
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_trade_type(const char* qualified) {
    for (int i = 0; i < N_FIELDS; ++i)
        kMembers[i] = PyMemberDef{const_cast<char*>(kFieldNames[i]), T_OBJECT_EX,
                                  static_cast<Py_ssize_t>(offsetof(TradeObject, f) + i * sizeof(PyObject*)), 0,
                                  nullptr};
    kMembers[N_FIELDS] = PyMemberDef{nullptr, 0, 0, 0, nullptr};
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(trade_new)},
        {Py_tp_init, reinterpret_cast<void*>(trade_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(trade_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(trade_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(trade_clear)},
        {Py_tp_methods, kMethods},
        {Py_tp_members, kMembers},
        {Py_tp_getset, kGetSets},
#if PY_VERSION_HEX >= 0x030D0000
        {Py_tp_doc, const_cast<char*>(kTypeDoc)},
#endif
        {0, nullptr},
    };
    static PyType_Spec spec{qualified, sizeof(TradeObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type) {
        // Set before any instance exists (the spec has no portable way to
        // name them on every supported host).
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        priv::set_instance_offsets(t, offsetof(TradeObject, dict), offsetof(TradeObject, weakrefs));
#if PY_VERSION_HEX >= 0x030D0000
        // The text signature stays with the type; the class has no doc.
        if (PyObject_SetAttrString(type, "__doc__", Py_None) < 0) Py_CLEAR(type);
#endif
    }
    return type;
}

}  // namespace

ORVANE_MODULE(trade, m) {
    // The engine's names, in the order the record needs them.
    py::object SIDE = import_attr("trovex.const", "SIDE");
    py::object POSITION_EFFECT = import_attr("trovex.const", "POSITION_EFFECT");
    py::object id_gen = import_attr("trovex.utils", "id_gen");
    py::object property_repr = import_attr("trovex.utils.repr", "property_repr");
    py::object properties = import_attr("trovex.utils.repr", "properties");
    py::object Environment = import_attr("trovex.environment", "Environment");
    m.attr("SIDE") = SIDE;
    m.attr("POSITION_EFFECT") = POSITION_EFFECT;
    m.attr("id_gen") = id_gen;
    m.attr("property_repr") = property_repr;
    m.attr("properties") = properties;
    m.attr("Environment") = Environment;

    g_SIDE = keep(SIDE);
    g_POSITION_EFFECT = keep(POSITION_EFFECT);
    g_id_gen = keep(id_gen);
    g_properties = keep(properties);
    g_Environment = keep(Environment);
    g_zero_real = PyFloat_FromDouble(0.0);
    g_zero_int = PyLong_FromLong(0);
    for (int k = 0; k < N_FIELDS; ++k) {
        g_state_keys[k] = PyUnicode_InternFromString(kStateKeys[k].key);
        g_state_hashes[k] = PyObject_Hash(g_state_keys[k]);
    }

    py::module_ enum_mod = py::module_::import("enum");
    g_enum_base = keep(enum_mod.attr("Enum"));
    py::object enum_meta = enum_mod.attr("EnumMeta");
    g_enum_meta = py::object(enum_meta).inc_ref().ptr();
    auto members_dict = [&](PyObject* cls) -> PyObject* {
        if (!py::isinstance(py::handle(cls), enum_meta)) return nullptr;
        return py::dict(getattr_(cls, ORVANE_STR("__members__"))).release().ptr();
    };
    g_side_members = members_dict(g_SIDE);
    g_effect_members = members_dict(g_POSITION_EFFECT);
    for (auto [members, keys] : {std::make_pair(g_side_members, &g_side_keys), std::make_pair(g_effect_members, &g_effect_keys)}) {
        Py_ssize_t pos = 0;
        PyObject *name, *member;
        while (members && keys->used < MemberKeys::kSize && PyDict_Next(members, &pos, &name, &member)) {
            keys->name[keys->used] = name;  // owned by the map, kept for the process
            keys->member[keys->used++] = member;
        }
    }

    py::object type = own(make_trade_type("orvane.mod.stock.trade.Trade"));
    g_trade_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    type.inc_ref();  // kept for the life of the process, like the module
    g_field_property = make_field_property("orvane.mod.stock.trade.FieldProperty");
    const int indices[] = {F_ORDER_BOOK_ID, F_TRADING_DT, F_CALENDAR_DT, F_ORDER_ID, F_PRICE,
                           F_AMOUNT, F_COMMISSION, F_TAX, -1, F_SIDE,
                           F_POSITION_EFFECT, F_TRADE_ID, F_FROZEN_PRICE, F_CLOSE_TODAY_AMOUNT};
    int k = 0;
    for (PyMethodDef& def : kPropertyDefs) {
        py::object getter = own(PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr()));
        py::object prop = call(reinterpret_cast<PyObject*>(g_field_property), getter.ptr());
        *reinterpret_cast<int*>(reinterpret_cast<char*>(prop.ptr()) + g_index_offset) = indices[k++] + 1;
        py::setattr(type, def.ml_name, prop);
    }
    type.attr("__repr__") = property_repr;
    m.attr("Trade") = type;
    stamp_plain_trade();
}
