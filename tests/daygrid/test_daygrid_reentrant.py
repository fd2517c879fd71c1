"""Numbers whose conversion resizes the very array being searched: the
searches read the array as it is once every argument is converted (in a
child interpreter: reading the freed data crashes or answers from it)."""
import json

import numpy as np
import pytest

import daygrid_reference as ref

ROWS = 20000  # large enough that the resized data moves to a fresh block
KEY = 1045

CHILD = """
import json
import numpy as np
from orvane.mod.kelvra.data import _daygrid_bridge, _daygrid_core

ROWS = %d


class Resizing:
    # Its conversion grows `table` (moving its data) to ROWS rows whose
    # keys are 1000, 1010, ...
    def __init__(self, table, value):
        self.table, self.value = table, value

    def __index__(self):
        t = self.table
        t.resize((ROWS,) + t.shape[1:], refcheck=False)
        keys = t if t.ndim == 1 else t[:, 0]
        keys[:] = 1000 + 10 * np.arange(ROWS)
        return self.value


out = []
for module, name, kind, args, which in %r:
    shape = (8,) if module == "core" else (8, 2)
    table = np.zeros(shape, dtype="int64" if kind == "idx" else "float64")
    (table if table.ndim == 1 else table[:, 0])[:] = 10 * np.arange(8)
    given = [Resizing(table, a) if i == which else a for i, a in enumerate(args)]
    fn = getattr(_daygrid_core if module == "core" else _daygrid_bridge, "%%s_%%s" %% (name, kind))
    try:
        out.append(fn(table, *given))
    except Exception as e:
        out.append("%%s: %%s" %% (type(e).__name__, e))
print(json.dumps(out))
"""

ARGS = {"previous_bar": (KEY, 5), "ensure_divider": (KEY, 1, 2)}
REF = {"get_divider": ref.get, "next_divider": ref.next_, "previous_divider": ref.previous,
       "previous_bar": ref.previous_bar, "ensure_divider": ref.ensure}
CASES = [
    (module, name, kind, ARGS.get(name, (KEY,)), which)
    for module, names in [("core", list(REF)), ("bridge", ["get_divider", "next_divider", "previous_divider",
                                                           "ensure_divider"])]
    for name in names
    for kind in ("idx", "fdx")
    for which in range(len(ARGS.get(name, (KEY,))))
]


def test_conversion_that_resizes_the_array(run_fresh):
    out = json.loads(run_fresh(CHILD % (ROWS, CASES)).stdout)
    keys = 1000 + 10 * np.arange(ROWS)
    expected = [REF[name](keys.astype(np.int64 if kind == "idx" else np.float64), *args)
                for _, name, kind, args, _ in CASES]
    assert list(zip(CASES, out)) == list(zip(CASES, expected))
