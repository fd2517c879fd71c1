"""Test set-up: the host stand-ins and, when present, the development build
folder go first on sys.path; otherwise the installed modules are used."""
import os
import subprocess
import sys
import textwrap

import pytest

from child_env import PATHS, fresh_env

for p in reversed(PATHS):
    if p not in sys.path:
        sys.path.insert(0, p)


@pytest.fixture
def run_fresh(tmp_path):
    """Runs a code text in a new interpreter with a temporary HOME; returns
    the completed process (stdout, stderr, returncode)."""

    def run(code, home=None, env=None, check=True, timeout=120):
        home = home or (tmp_path / "home")
        os.makedirs(home, exist_ok=True)
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=fresh_env(home, **(env or {})),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            raise AssertionError("child failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
        return proc

    return run
