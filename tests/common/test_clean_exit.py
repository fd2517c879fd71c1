"""Every module imports, and the process ends cleanly afterwards: nothing a
module keeps for the life of the process is released once the interpreter
has gone (that crashes at exit, after every test has passed)."""
import os
import sys

import orvane


def _module_names():
    names = set()
    for base in orvane.__path__:
        for folder, _, files in os.walk(base):
            for f in files:
                if f.endswith(".so") and not f.startswith("lib"):
                    rel = os.path.relpath(os.path.join(folder, f.split(".")[0]), os.path.dirname(base))
                    names.add(rel.replace(os.sep, "."))
    return sorted(names)


def test_every_module_imports_and_the_process_exits_cleanly(run_fresh):
    names = _module_names()
    assert len(names) >= 45, names
    code = """
    import importlib, sys
    names = %r
    for name in names:
        importlib.import_module(name)
    print(len(names))
    sys.exit(0)
    """ % (names,)
    proc = run_fresh(code)
    assert proc.returncode == 0 and proc.stdout.strip() == str(len(names)), proc.stderr
