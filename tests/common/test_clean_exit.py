"""Every module imports, and the process ends cleanly afterwards: nothing a
module keeps for the life of the process is released once the interpreter
has gone (that crashes at exit, after every test has passed)."""
from child_env import module_names


def test_every_module_imports_and_the_process_exits_cleanly(run_fresh):
    names = module_names()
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
