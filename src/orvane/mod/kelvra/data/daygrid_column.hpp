// How the dispatch (_daygrid_bridge) calls an array search of _daygrid_core
// over column 0 of a table.  The dispatch makes the column view before the
// search reads the other arguments, and reading them may run host code
// (__index__, __int__, a collection) that resizes the table and frees the
// view's memory; each search therefore has a twin that is given the table
// too and, when host code ran, takes the column afresh.  _daygrid_core
// publishes the pairs in a capsule; the dispatch finds them by import.
#pragma once

#include <Python.h>

namespace orvane::daygrid {

// Called as the search's fast call, args[0] being the column view of `table`.
using ColumnSearchFn = PyObject* (*)(PyObject* table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct ColumnSearch {
    PyCFunction search;  // the module function's ml_meth
    ColumnSearchFn over_column;
};

struct ColumnSearches {
    const ColumnSearch* entries;
    int count;
};

inline constexpr const char* kColumnSearchesName = "orvane.mod.kelvra.data._daygrid_core._column_searches";

// The twin of `fn` when it is one of the array searches, else null.
inline ColumnSearchFn column_twin(const ColumnSearches& all, PyObject* fn) {
    if (!PyCFunction_Check(fn)) return nullptr;
    const PyCFunction meth = PyCFunction_GET_FUNCTION(fn);
    for (int i = 0; i < all.count; ++i)
        if (all.entries[i].search == meth) return all.entries[i].over_column;
    return nullptr;
}

}  // namespace orvane::daygrid
