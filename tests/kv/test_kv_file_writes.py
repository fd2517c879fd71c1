"""Files a later run reads back (the configuration, the token and notice
files, SQL cache entries) are replaced whole: a write that fails part way
leaves the old file as it was and no temporary file behind.

The failure is a real one: the child process may not write files beyond a
few bytes (RLIMIT_FSIZE), so the new content cannot reach the disk."""
import os

import pytest

LIMITED = """
import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
def limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (8, resource.RLIM_INFINITY))
"""

WRITERS = {
    "config": """
from orvane.mod.kelvra import setting
limit()
try:
    setting.confile.set("k", "x" * 100)
except OSError as e:
    print(e.errno, e.filename)
""",
    "auth": """
from orvane.mod.kelvra.utils import kvrpc
client = kvrpc.APIClient(base_url=os.environ["API_URL"])
limit()
try:
    client.login("alice", "s3cret")
except OSError as e:
    print(e.errno, e.filename)
""",
    "notice": """
from orvane.mod.kelvra.utils import kvrpc
client = kvrpc.APIClient(base_url=os.environ["API_URL"])
client._refresh_token = os.environ["REFRESH"]
limit()
try:
    client._get_token()
except OSError as e:
    print(e.errno, e.filename)
""",
}


@pytest.mark.parametrize("name", sorted(WRITERS))
def test_failed_write_keeps_the_old_file_whole(run_fresh, fake_api, tmp_path, name):
    home = tmp_path / "home"
    root = home / ".trovex"
    root.mkdir(parents=True)
    target = {"config": "config.yml", "auth": "auth", "notice": "notice"}[name]
    old = "k: old\n" if name == "config" else "the old content of the file"
    (root / target).write_text(old)
    fake_api.notice = "系统维护通知，今晚升级" * 4
    env = {"API_URL": fake_api.url, "REFRESH": fake_api.issue_refresh_token("alice")}
    proc = run_fresh(LIMITED + WRITERS[name], home=home, env=env)
    errno_, filename = proc.stdout.split()
    assert int(errno_) == 27 and filename == str(root / target)  # EFBIG, named by the file itself
    assert (root / target).read_text() == old
    assert os.listdir(root) == [target]


def test_missing_folder_is_reported_for_the_configuration_file(tmp_path, monkeypatch):
    from orvane.mod.kelvra import setting

    path = tmp_path / "missing" / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    with pytest.raises(FileNotFoundError) as info:
        setting.confile.set("a", 1)
    assert info.value.filename == str(path)


def test_sql_cache_entry_is_written_whole(run_fresh, fake_api, tmp_path):
    # A store that cannot be written returns the frame, logs, and leaves
    # neither an entry nor a temporary file.
    home = tmp_path / "home"
    (home / ".trovex").mkdir(parents=True)
    info = tmp_path / "info"
    code = LIMITED + """
import pandas as pd
from orvane.mod.kelvra import setting
from orvane.mod.kelvra.data import side_hdf_cache
from orvane.mod.kelvra.utils import kvrpc
setting.INFO_PATH = os.environ["INFO"]
client = kvrpc.APIClient(base_url=os.environ["API_URL"])
client._refresh_token = os.environ["REFRESH"]
side_hdf_cache.kv_api = client
store = side_hdf_cache.SideHDFCache()
store.__enter__()
limit()
frame = store.read("select 1")
print(len(frame), os.listdir(store.path))
"""
    fake_api.fmt = "pickle"
    fake_api.on("side_hdf_cache", lambda kw: __import__("pandas").DataFrame({"a": list(range(50))}))
    env = {"API_URL": fake_api.url, "REFRESH": fake_api.issue_refresh_token("alice"), "INFO": str(info)}
    proc = run_fresh(code, home=home, env=env)
    assert proc.stdout.split() == ["50", "[]"]
