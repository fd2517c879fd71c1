import subprocess
import sys
import textwrap

import pytest

from child_env import fresh_env
from orvane.mod.kelvra.utils.filelock import FileLock

HOLDER = textwrap.dedent(
    """
    import sys
    from orvane.mod.kelvra.utils.filelock import FileLock
    with FileLock(sys.argv[1], share=sys.argv[2] == "shared"):
        print("held", flush=True)
        sys.stdin.readline()
    """
)


@pytest.fixture
def holder(tmp_path):
    """Starts another process that holds a lock until told to let go."""
    procs = []

    def start(path, share):
        proc = subprocess.Popen(
            [sys.executable, "-c", HOLDER, str(path), "shared" if share else "exclusive"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=fresh_env(tmp_path),
        )
        procs.append(proc)
        assert proc.stdout.readline().strip() == "held"
        return proc

    yield start
    for proc in procs:
        proc.communicate("\n", timeout=30)


@pytest.mark.parametrize(
    "theirs_shared, ours_shared, admitted",
    [(True, True, True), (True, False, False), (False, True, False), (False, False, False)],
)
def test_across_processes(tmp_path, holder, theirs_shared, ours_shared, admitted):
    path = tmp_path / "store.lock"
    holder(path, theirs_shared)
    lock = FileLock(str(path), share=ours_shared)
    assert lock.acquire(blocking=False) is admitted
    lock.release()


def test_blocking_acquire_waits_for_release(tmp_path, holder):
    path = tmp_path / "sub" / "t.lock"
    path.parent.mkdir()
    proc = holder(path, False)
    assert path.exists()  # made by the first user
    proc.stdin.write("\n")
    proc.stdin.flush()
    with FileLock(str(path)):  # blocks until the holder has let go
        assert proc.wait(timeout=30) == 0
    assert path.exists()  # the lock file stays


def test_two_locks_in_one_process_exclude_each_other(tmp_path):
    path = str(tmp_path / "x.lock")
    with FileLock(path):
        assert FileLock(path, share=True).acquire(blocking=False) is False
    second = FileLock(path, share=True)
    assert second.acquire(blocking=False) is True
    assert FileLock(path, share=True).acquire(blocking=False) is True
    second.release()
