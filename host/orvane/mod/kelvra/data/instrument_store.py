"""Stand-in for the host's instrument store
`orvane.mod.kelvra.data.instrument_store`: the instrument file
"instruments.pk", a pickle of a list of plain records (maps of field name to
text, number, boolean or None; dates as "YYYY-MM-DD" text). It is read
without resolving any global, so a file cannot make the reader build or call
anything."""
import io
import os
import pickle
import tempfile
from datetime import date, datetime

import numpy as np
import pandas as pd

_PLAIN = (str, int, float, bool, type(None))


class _PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("instruments file refers to %s.%s; only plain records are read" % (module, name))


def _is_date_field(name):
    return name.endswith("_date")


class InstrumentStore(object):
    """Built with (path of "instruments.pk", market word, record class);
    reads the file at once (FileNotFoundError naming it when absent).
    Date fields (names ending in "_date") become pandas timestamps."""

    def __init__(self, path, market="stock", record_class=None):
        self.path = str(path)
        self.market = market
        if record_class is None:
            from orvane.mod.stock.model import Instrument as record_class
        self._record_class = record_class
        if not os.path.exists(self.path):
            raise FileNotFoundError(2, "instrument file not found", self.path)
        with open(self.path, "rb") as f:
            raw = _PlainUnpickler(io.BytesIO(f.read())).load()
        if not isinstance(raw, list) or not all(isinstance(r, dict) for r in raw):
            raise ValueError("%s: expected a list of records" % self.path)
        self._records = [self._record_class(self._fields(r)) for r in raw]

    @staticmethod
    def _fields(raw):
        out = {}
        for k, v in raw.items():
            if _is_date_field(k) and isinstance(v, str) and v:
                v = pd.Timestamp(v)
            out[k] = v
        return out

    def get_all_instruments(self):
        """Every record, in file order (a new list)."""
        return list(self._records)


def _plain(name, value):
    if isinstance(value, (pd.Timestamp, datetime, date, np.datetime64)):
        return pd.Timestamp(value).strftime("%Y-%m-%d")
    if isinstance(value, np.generic):
        value = value.item()
    if not isinstance(value, _PLAIN):
        raise TypeError("field %r holds %s; records hold only text, numbers, booleans and None"
                        % (name, type(value).__name__))
    return value


def write_instruments(path, records):
    """Writes "instruments.pk" from records (maps, or objects whose
    attribute map is their field map), in the given order."""
    rows = []
    for r in records:
        fields = r if isinstance(r, dict) else vars(r)
        rows.append({str(k): _plain(k, v) for k, v in fields.items()})
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".instruments.", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            pickle.dump(rows, f, protocol=2)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return path
