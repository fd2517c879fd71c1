"""Every public callable of every module, called with values of kinds the
caller did not expect, one argument at a time, and with re-entrant values
that free or move what the other arguments hold: no crash, no hang, no
SystemError and no binder text (the sweep runs in child processes; see
tests/hostile_sweep.py)."""
import pytest

import hostile_sweep
from child_env import module_names

MODULES = module_names()


@pytest.fixture(scope="module")
def sweep_runs():
    return {r.module: r for r in hostile_sweep.sweep(MODULES)}


@pytest.mark.parametrize("module", MODULES)
def test_hostile_values_neither_crash_hang_nor_speak_binder(sweep_runs, module):
    run = sweep_runs[module]
    assert run.cases > 0
    if run.findings:
        pytest.fail(hostile_sweep.format_run(run), pytrace=False)
