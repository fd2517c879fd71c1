"""The sweep harness itself: a module whose functions crash, hang, leave a
thread running, speak the binder's words on given values or use what a
re-entrant value freed or moved is reported case by case, and the cases
after a crash or a hang still run."""
import re
import textwrap

import hostile_sweep

TARGET = '''
import ctypes
import operator
import threading
import time


def crash(x):
    if isinstance(x, bytes) and b"\\0" in x:
        ctypes.string_at(0)


def hang(x):
    if x is None:
        time.sleep(3600)


def binder(x):
    if isinstance(x, float):
        raise TypeError("Unable to cast Python instance of type <class 'float'> to C++ type 'long'")
    if isinstance(x, str):
        raise SystemError("error return without exception set")
    raise TypeError("binder() wants a date")


def thread(x):
    threading.Thread(target=time.sleep, args=(3600,)).start()


def borrowed(record, flag):
    # Keeps a value of `record` as a borrowed reference would, runs the
    # truth test of `flag`, then uses the value: one the test dropped is
    # freed memory (a crash stands for what that would do).
    if not isinstance(record, dict) or "close" not in record:
        return
    held = id(record["close"])
    bool(flag)
    if held not in map(id, record.values()):
        ctypes.string_at(0)


def pointer(dividers, minute_val):
    # Takes the array's data pointer, then converts `minute_val`: a buffer
    # moved meanwhile is freed memory.
    import numpy as np
    if not isinstance(dividers, np.ndarray) or not dividers.size:
        return
    data = dividers.ctypes.data
    operator.index(minute_val)
    if dividers.ctypes.data != data:
        ctypes.string_at(0)


class Box(object):
    def __init__(self, size):
        self.size = size

    def _peek(self, key):
        if isinstance(key, list) and len(key) == 1000:
            raise ValueError("bad argument to internal function")
'''


def test_each_fault_is_reported_and_the_sweep_carries_on(tmp_path):
    (tmp_path / "sweep_target.py").write_text(textwrap.dedent(TARGET))
    run, = hostile_sweep.sweep(["sweep_target"], limit=2, extra_paths=[str(tmp_path)])
    got = {(f["callable"], f["value"], re.split(r" \(| after", f["outcome"])[0]) for f in run.findings}
    assert got == {
        ("crash", "b'a\\0b'", "crashed"),
        ("hang", "None", "timeout"),
        ("binder", "NaN", "binder text 'C++ type'"),
        ("binder", "np.float64(1.5)", "binder text 'C++ type'"),
        ("binder", "1.5", "binder text 'C++ type'"),
        ("binder", "'yes'", "SystemError"),
        ("binder", "'a\\0b'", "SystemError"),
        ("binder", "'x'", "SystemError"),
        ("Box._peek", "list whose len lies", "binder text 'bad argument to internal function'"),
        # Re-entrant values: a truth test that drops the other argument's
        # items, a conversion that moves the other argument's buffer.
        ("borrowed", "re-entrant value", "crashed"),
        ("pointer", "re-entrant value", "crashed"),
    }, hostile_sweep.format_run(run)
    assert {f["argument"] for f in run.findings if f["callable"] in ("borrowed", "pointer")} == {"flag", "minute_val"}
    # Every case ran once (the crash and the hang cost only their own):
    # the import and the run environment, then all-plain, no arguments, one
    # too many, each hostile value and the re-entrant ones (two for each
    # parameter, two more for a map) for each callable (Box._peek after
    # making its instance).
    hostile = len(hostile_sweep.hostile_values())
    params = 6 + 4   # one each, two for borrowed and pointer
    maps = 1         # borrowed's record
    assert run.cases == 2 + 8 * 3 + params * (hostile + 2) + maps * 2 + 1, hostile_sweep.format_run(run)
