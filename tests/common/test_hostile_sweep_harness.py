"""The sweep harness itself: a module whose functions crash, hang, leave a
thread running or speak the binder's words on given values is reported
case by case, and the cases after a crash or a hang still run."""
import re
import textwrap

import hostile_sweep

TARGET = '''
import ctypes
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
    }, hostile_sweep.format_run(run)
    # Every case ran once (the crash and the hang cost only their own):
    # the import and the run environment, then all-plain, no arguments, one
    # too many and each value for six callables (Box._peek after making its
    # instance).
    per_callable = 3 + len(hostile_sweep.hostile_values())
    assert run.cases == 2 + 6 * per_callable + 1, hostile_sweep.format_run(run)
