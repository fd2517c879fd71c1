// The one place where the modules reach CPython's private API and object
// layouts.  Each use sits behind a PY_VERSION_HEX guard with a public-API
// fallback, and every helper here also takes its public path when the
// environment holds ORVANE_PUBLIC_API=1 as a module loads: the suite runs
// the hot modules that way too (tests/bind), so each fast path is checked
// against its slow one.  Modules include this only for a path that a
// benchmark names; anything else uses pybind11 objects.
#pragma once

#include <Python.h>
#include <structmember.h>

namespace orvane::bind::priv {

// False when ORVANE_PUBLIC_API=1: every helper below takes its public path.
bool fast_paths();

// PyObject_Vectorcall, public from 3.9 (3.8 has the same call under a
// private name).
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

// The type flag of objects called through their vectorcall slot (public
// from 3.9 under this name).
#if PY_VERSION_HEX >= 0x03090000
constexpr unsigned long kHaveVectorcall = Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long kHaveVectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif

// A new dict sized for `n` entries up front.
inline PyObject* presized_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000
    if (fast_paths()) return _PyDict_NewPresized(n);
#endif
    return PyDict_New();
}

// d[key] = v for a text key whose hash is already known.  The 3.13 headers
// no longer offer the known-hash store: there it hashes (a cached hash
// for texts) as any store does.
inline int dict_set_hashed(PyObject* d, PyObject* key, PyObject* v, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030D0000
    if (fast_paths()) return _PyDict_SetItem_KnownHash(d, key, v, hash);
#endif
    (void)hash;
    return PyDict_SetItem(d, key, v);
}

// The class attribute `name` as attribute lookup finds it along the MRO
// (borrowed, or null without an error set when there is none).
PyObject* type_lookup_public(PyTypeObject* type, PyObject* name);
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    if (fast_paths()) return _PyType_Lookup(type, name);
    return type_lookup_public(type, name);
}

// A class's current version tag, or 0 when it has none.  The tag changes
// whenever the class or a base changes.  Before 3.13 a flag says whether the
// tag is valid; from 3.13 a valid tag is any tag but 0.
inline unsigned int version_tag(PyTypeObject* t) {
    if (!fast_paths()) return 0;
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag;
#else
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

// Gives a class a version tag if it has none (a lookup through the type
// cache does that).
inline void assign_version_tag(PyTypeObject* t, PyObject* any_name) {
    if (!fast_paths()) return;
#if PY_VERSION_HEX >= 0x030C0000
    (void)any_name;
    PyUnstable_Type_AssignVersionTag(t);
#else
    _PyType_Lookup(t, any_name);
#endif
}

// Remembers a class as it was: while its version tag is unchanged it holds
// the same attributes.  Never "same" without fast paths.
class TypeStamp {
public:
    bool same(PyTypeObject* t) const { return t == type_ && tag_ != 0 && version_tag(t) == tag_; }
    void set(PyTypeObject* t) {
        const unsigned int tag = version_tag(t);
        if (!tag) return;
        type_ = t;
        tag_ = tag;
    }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
};

// Offset in the instance of the __slots__ member that `descr` (a member
// descriptor of an object slot) reads, or -1 to read it as an attribute.
inline Py_ssize_t slot_offset(PyObject* descr) {
    if (!fast_paths() || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
    const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (m->type != T_OBJECT_EX || (m->flags & READONLY)) return -1;
    return m->offset;
}

// The object a slot at `offset` holds (borrowed; null when empty).
inline PyObject* slot_value(PyObject* self, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

// Where a heap type made by PyType_FromSpec keeps the instance __dict__ and
// the weak reference list (0: none).  Set once, before any instance exists;
// a PyType_Spec names them itself only from 3.9 (members __dictoffset__ and
// __weaklistoffset__), and 3.8 is the host's version.
inline void set_instance_offsets(PyTypeObject* type, Py_ssize_t dict_offset, Py_ssize_t weaklist_offset) {
    if (dict_offset) type->tp_dictoffset = dict_offset;
    if (weaklist_offset) type->tp_weaklistoffset = weaklist_offset;
}

// Subtypes of a built-in type with C data of their own: the data follows the
// base's instance layout.  The offset of the first byte past it:
inline Py_ssize_t base_size(PyTypeObject* base) { return base->tp_basicsize; }

// array[:, 0] of a NumPy array (`index` is that index pair).  For a plain
// two-dimensional array with a column 0 the view is built from the array's
// fields (pybind11's view of NumPy's layout) with what basic indexing gives
// it (shape, stride, dtype, writeability, base), skipping the parse of the
// index; anything else goes through indexing.  New reference or null.
inline bool raw_numpy_views() { return fast_paths(); }
PyObject* numpy_column(PyObject* array, PyTypeObject* ndarray, PyObject* index);

// What the calendar searches read of a NumPy array (an ndarray instance):
// read from NumPy's layout, or through pybind11's public array type without
// fast paths.  `data` stays valid while the array lives and no host code
// runs (a resize moves it).
struct ArrayFields {
    int nd;
    const char* data;
    Py_ssize_t size0;    // length of the first dimension (nd >= 1)
    Py_ssize_t stride0;  // its stride in bytes
    int type_num;        // NumPy's type number of the elements
    char byteorder;      // '=', '<', '>' or '|'
    PyObject* descr;     // the dtype (borrowed)
};
// False with a Python error set when the fields cannot be read.
bool numpy_fields(PyObject* array, ArrayFields* out);

}  // namespace orvane::bind::priv
