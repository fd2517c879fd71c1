"""Stand-in for the host data layer's file helpers, shared by the local
market-data stores: where the data-set folder lies, how a time becomes an
int64 nanosecond key, and how a bcolz store is written whole (to a temporary
folder, synced, renamed into place) and read back.

Layout under the data-set folder (`INFO_PATH`/"stock" unless a store is
given another root): one bcolz store per kind and order book id,
`<root>/<kind>/<order_book_id>`, with the field names of the columnar
cache's kind table (`KvBcolz.name_config`)."""
import os
import shutil

import numpy as np
import pandas as pd

DATASET = "stock"
NS_PER_DAY = 86400 * 10**9


def data_root(root=None):
    """The data-set folder: `root` when given, else `INFO_PATH`/"stock" as
    the setting module holds it now."""
    if root is not None:
        return str(root)
    from orvane.mod.kelvra import setting

    return os.path.join(setting.INFO_PATH, DATASET)


def kind_fields(kind):
    """The column names of a kind, in column order (a new list)."""
    from orvane.mod.kelvra.utils.kvbcolz import KvBcolz

    try:
        return list(KvBcolz.name_config[kind]["fields"])
    except KeyError:
        raise KeyError("unknown data kind %r" % (kind,)) from None


def time_key(value):
    """int64 nanoseconds since the epoch of a time (anything pandas reads as
    a timestamp; an integer is taken as nanoseconds already). None stays
    None. A time zone is refused: keys are wall-clock times."""
    if value is None:
        return None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return int(value)
    if isinstance(value, np.str_):
        value = str(value)
    ts = pd.Timestamp(value)
    if ts is pd.NaT:
        return None
    if ts.tzinfo is not None:
        raise ValueError("time keys are wall-clock times; got a time with a zone: %r" % (value,))
    return int(ts.value)


def day_key(value):
    """The key of midnight of the calendar day of a time (None stays None)."""
    key = time_key(value)
    return None if key is None else key - key % NS_PER_DAY


def check_name(name):
    """An order book id or table name used as one folder name."""
    if not isinstance(name, str):
        raise TypeError("a store name must be text, not %s" % type(name).__name__)
    if name in ("", ".", "..") or "/" in name or "\0" in name or name.startswith(".") or os.sep in name:
        raise ValueError("%r cannot name a store folder" % (name,))
    return name


def _fsync_tree(path):
    for folder, _dirs, files in os.walk(path):
        for f in files:
            fd = os.open(os.path.join(folder, f), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _fsync_dir(folder)


def _fsync_dir(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_store(rootdir, make, sync=True):
    """Writes one bcolz store whole: `make(tmpdir)` builds it in a temporary
    folder beside `rootdir`; the folder is synced (unless `sync` is false:
    for throw-away data) and renamed into place, so a reader sees the old
    store or the new one, never half of one."""
    rootdir = os.path.abspath(str(rootdir))
    parent, name = os.path.split(rootdir)
    os.makedirs(parent, exist_ok=True)
    tmp = os.path.join(parent, ".%s.tmp-%d" % (name, os.getpid()))
    old = os.path.join(parent, ".%s.old-%d" % (name, os.getpid()))
    for p in (tmp, old):
        if os.path.exists(p):
            shutil.rmtree(p)
    try:
        store = make(tmp)
        store.flush()
        del store
        if sync:
            _fsync_tree(tmp)
        if os.path.exists(rootdir):
            # A folder cannot be renamed over a full one: move the old store
            # aside first, then drop it once the new one is in place.
            os.rename(rootdir, old)
        os.rename(tmp, rootdir)
        if sync:
            _fsync_dir(parent)
    finally:
        if os.path.exists(tmp):
            shutil.rmtree(tmp)
    if os.path.exists(old):
        shutil.rmtree(old)
    return rootdir


def write_carray(rootdir, array, sync=True):
    """Writes a numpy array as one bcolz carray store."""
    import bcolz

    array = np.ascontiguousarray(array)
    return write_store(rootdir, lambda tmp: bcolz.carray(array, rootdir=tmp, mode="w"), sync)


def write_ctable(rootdir, columns, names, sync=True):
    """Writes named columns as one bcolz ctable store."""
    import bcolz

    cols = [np.ascontiguousarray(c) for c in columns]
    return write_store(rootdir, lambda tmp: bcolz.ctable(columns=cols, names=list(names), rootdir=tmp, mode="w"),
                       sync)


def read_store(rootdir):
    """The whole content of a bcolz store: an ndarray for a carray, a map
    of column name to ndarray for a ctable; None when there is no store."""
    import bcolz

    if not os.path.isdir(rootdir):
        return None
    store = bcolz.open(rootdir, "r")
    if isinstance(store, bcolz.ctable):
        return {n: store[n][:] for n in store.names}
    return store[:]


def read_cached(cache, folder, name, empty):
    """The store `folder`/`name` through a per-name cache; `empty()` stands
    for a store that does not exist."""
    value = cache.get(name)
    if value is None:
        value = read_store(os.path.join(folder, check_name(name)))
        if value is None:
            value = empty()
        cache[name] = value
    return value


def frame_columns(columns, fields, length=None):
    """Float columns in the order of `fields` from a mapping of name to
    values (a missing field is NaN), as one 2-D float64 array."""
    unknown = [k for k in columns if k not in fields]
    if unknown:
        raise KeyError("fields %s are not columns of this kind (%s)" % (unknown, ", ".join(fields)))
    if length is None:
        length = max([len(np.atleast_1d(v)) for v in columns.values()] or [0])
    out = np.full((length, len(fields)), np.nan, dtype="f8")
    for i, f in enumerate(fields):
        if f in columns:
            v = columns[f]
            if isinstance(v, pd.Series):
                v = v.values
            v = np.asarray(v)
            if v.dtype.kind == "M":
                v = v.astype("datetime64[ns]").astype("i8")
            out[:, i] = v
    return out
