"""The modules' fast paths (CPython's private layouts, cached class
lookups, views built from NumPy's fields) against their public ones: the
suites of the modules that use them pass with every fast path turned off."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_suites_pass_on_the_public_paths():
    suites = [os.path.join(ROOT, "tests", d) for d in ("fees", "logs", "daygrid", "bind/test_native_function.py")]
    env = dict(os.environ, ORVANE_PUBLIC_API="1")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *suites], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
