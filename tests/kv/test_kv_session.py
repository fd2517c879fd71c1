"""Web-API client: login, logout, the token files and the bearer-token cache."""
import base64
import json
import os
import pickle
import stat

import pytest
import requests

from orvane.utils.exception import APIException

NOT_LOGGED_IN = "账号未登录, 请先登录!"
AUTH_FAILED = "账号认证失败, 请重新登录!"


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# ---- import-time work, each in a fresh process


def test_import_without_auth_file_is_logged_out_and_sends_nothing(run_fresh, fake_api):
    proc = run_fresh(
        """
        from orvane.mod.kelvra.utils.kvrpc import kv_api
        from orvane.utils.exception import APIException
        assert kv_api._refresh_token is None
        try:
            kv_api.instruments()
        except APIException as e:
            print(e.error)
        """,
        env={"ORVANE_URL": fake_api.url},
    )
    assert proc.stdout.strip() == NOT_LOGGED_IN
    assert fake_api.requests == []


def test_login_outlives_the_process(run_fresh, fake_api, tmp_path):
    home = tmp_path / "home"
    (home / ".trovex").mkdir(parents=True)
    env = {"ORVANE_URL": fake_api.url}
    run_fresh("from orvane.mod.kelvra.utils.kvrpc import kv_api; assert kv_api.login('alice', 's3cret')",
              home=home, env=env)
    auth = home / ".trovex" / "auth"
    assert mode_of(auth) == 0o600
    proc = run_fresh("from orvane.mod.kelvra.utils.kvrpc import kv_api; print(kv_api.instruments(x=1)['user'])",
                     home=home, env=env)
    assert proc.stdout.strip() == "alice"
    refresh = fake_api.exchanges("refresh")
    assert [r.json["passport"] for r in refresh] == [auth.read_text()]


@pytest.mark.parametrize(
    "url, expected",
    [(None, "/sdk/"), ("http://127.0.0.1:9/x/", "http://127.0.0.1:9/x/"), ("", "")],
)
def test_api_root_comes_from_orvane_url_at_import(run_fresh, monkeypatch, url, expected):
    monkeypatch.delenv("ORVANE_URL", raising=False)
    proc = run_fresh(
        """
        import os
        from orvane.mod.kelvra.utils import kvrpc
        os.environ["ORVANE_URL"] = "http://changed/"
        print(repr(kvrpc.APIClient.base_url), repr(kvrpc.kv_api.base_url), repr(kvrpc.APIClient().base_url))
        print(repr(kvrpc.APIClient(base_url="").base_url), repr(kvrpc.APIClient(base_url="http://h/").base_url))
        """,
        env={} if url is None else {"ORVANE_URL": url},
    )
    assert proc.stdout.split() == [repr(expected)] * 4 + ["'http://h/'"]


def test_empty_root_fails_in_the_http_client(run_fresh, fake_api, tmp_path):
    home = tmp_path / "home"
    fake_api.seed_home(home)
    proc = run_fresh(
        """
        import requests
        from orvane.mod.kelvra.utils.kvrpc import kv_api
        try:
            kv_api.instruments()
        except requests.exceptions.RequestException as e:
            print(type(e).__name__)
        """,
        home=home,
        env={"ORVANE_URL": ""},
    )
    assert proc.stdout.strip() == "MissingSchema"


def test_stored_token_is_sent_unchanged_line_end_included(run_fresh, fake_api, tmp_path):
    home = tmp_path / "home"
    token = fake_api.issue_refresh_token()
    env = fake_api.seed_home(home, token=token + "\r\n")
    proc = run_fresh(
        """
        from orvane.mod.kelvra.utils.kvrpc import kv_api
        from orvane.utils.exception import APIException
        try:
            kv_api.instruments()
        except APIException as e:
            print(e.error)
        """,
        home=home,
        env=env,
    )
    # The fake knows the token without the line end, so the refresh fails.
    assert proc.stdout.strip() == AUTH_FAILED
    assert [r.json["passport"] for r in fake_api.exchanges()] == [token + "\r\n"]


def test_unreadable_auth_file_fails_the_import(run_fresh, tmp_path):
    home = tmp_path / "home"
    (home / ".trovex" / "auth").mkdir(parents=True)
    proc = run_fresh("import orvane.mod.kelvra.utils.kvrpc", home=home, check=False)
    assert proc.returncode != 0
    assert "IsADirectoryError" in proc.stderr


# ---- login and logout


@pytest.mark.parametrize("notice, expected", [(None, None), ("", ""), ("系统维护通知", "系统维护通知")])
def test_accepted_login_stores_token_owner_only_and_notice(fake_api, make_client, root, notice, expected):
    fake_api.notice = notice
    client = make_client(logged_in=False)
    old_umask = os.umask(0)  # the file must be owner-only whatever the umask
    try:
        assert client.login("alice", "s3cret") is True
    finally:
        os.umask(old_umask)
    auth = root / "auth"
    assert auth.read_text() == client._refresh_token
    assert mode_of(auth) == 0o600
    notice_file = root / "notice"
    if expected is None:
        assert not notice_file.exists()
    else:
        assert notice_file.read_text() == expected
    passport = fake_api.exchanges("login")[0].json["passport"]
    raw = base64.b64decode(passport, validate=True)
    assert raw[:2] == b"\x80\x04" and pickle.loads(raw) == ("alice", "s3cret")


def test_login_tightens_an_existing_auth_file(make_client, root):
    auth = root / "auth"
    auth.write_text("old token that is longer than the new one" * 3)
    os.chmod(auth, 0o644)
    client = make_client(logged_in=False)
    client.login("alice", "s3cret")
    assert mode_of(auth) == 0o600
    assert auth.read_text() == client._refresh_token


def test_paths_holding_nul_are_refused(fake_api, make_client, kvrpc, root, monkeypatch):
    from orvane.mod.kelvra import setting

    victim = root / "victim"
    victim.write_text("kept")
    client = make_client(logged_in=False)
    monkeypatch.setattr(setting, "ROOT_PATH", str(victim) + "\0/elsewhere")
    with pytest.raises(ValueError, match="embedded null byte"):
        kvrpc.APIClient(base_url=fake_api.url)
    client._token_file = str(victim) + "\0"
    with pytest.raises(ValueError, match="embedded null byte"):
        client.login("alice", "s3cret")
    assert victim.read_text() == "kept"


@pytest.mark.parametrize(
    "reply, message",
    [
        ({"meta": {"code": 401, "message": "密码错误"}, "data": None}, "密码错误"),
        ({"meta": {"code": 401, "message": "密码错误"}, "data": ""}, "密码错误"),
        ({"meta": {"code": 403, "message": "m"}, "data": "账号已冻结"}, "账号已冻结"),
        ({"meta": {"code": "200", "message": "text code"}, "data": None}, "text code"),
    ],
)
def test_refused_login_changes_nothing(fake_api, make_client, root, reply, message, monkeypatch):
    monkeypatch.setattr(fake_api, "_login", lambda request: (200, reply))
    client = make_client()
    before = client._refresh_token
    with pytest.raises(APIException) as info:
        client.login("alice", "s3cret")
    assert info.value.error == message
    assert client._refresh_token == before
    assert not (root / "auth").exists() and not (root / "notice").exists()


def test_wrong_password_is_refused_with_the_server_message(make_client):
    with pytest.raises(APIException) as info:
        make_client(logged_in=False).login("alice", "wrong")
    assert info.value.error == "用户名或密码错误"


@pytest.mark.parametrize("reply", [{"meta": {}}, {"meta": {"code": 200}, "data": {}}, {"meta": {"code": 500}}])
def test_incomplete_login_reply_raises_key_error(fake_api, make_client, root, reply, monkeypatch):
    monkeypatch.setattr(fake_api, "_login", lambda request: (200, reply))
    with pytest.raises(KeyError):
        make_client(logged_in=False).login("alice", "s3cret")
    assert not (root / "auth").exists()


def test_login_reply_that_is_not_json(fake_api, make_client):
    fake_api.arm("malformed", op="login", body=b"<html>")
    with pytest.raises(ValueError):
        make_client(logged_in=False).login("alice", "s3cret")


def test_login_clears_the_token_cache(fake_api, make_client):
    client = make_client(logged_in=False)
    client.login("alice", "s3cret")
    assert client.instruments()["user"] == "alice"
    client.login("bob", "hunter2")
    assert client.instruments()["user"] == "bob"
    assert len(fake_api.exchanges("refresh")) == 2


@pytest.mark.parametrize("action", ["login", "refresh"])
def test_login_and_refresh_time_out_after_the_setting(fake_api, make_client, kvrpc, monkeypatch, action):
    assert kvrpc.LOGIN_TIMEOUT == 10
    monkeypatch.setattr(kvrpc, "LOGIN_TIMEOUT", 0.3)
    fake_api.arm("slow", op="login", seconds=3)
    client = make_client()
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.login("alice", "s3cret") if action == "login" else client.instruments()
    assert len(fake_api.exchanges()) == 1  # no retry


def test_logout(fake_api, make_client, root):
    client = make_client(logged_in=False)
    client.login("alice", "s3cret")
    client.instruments()
    assert client.logout() is None
    assert not (root / "auth").exists()
    assert client.logout() is False
    with pytest.raises(APIException) as info:
        client.instruments()
    assert info.value.error == NOT_LOGGED_IN
    assert len(fake_api.calls()) == 1


def test_secrets_are_never_logged_or_shown(fake_api, make_client, caplog, capsys):
    caplog.set_level("DEBUG")
    client = make_client(logged_in=False)
    client.login("alice", "s3cret")
    client.instruments()
    with pytest.raises(APIException) as refused:
        client.login("alice", "pa55-wrong")
    secrets = ["s3cret", "pa55-wrong", client._refresh_token]
    secrets += [r.json["passport"] for r in fake_api.exchanges()]
    secrets += [r.headers["Authorization"] for r in fake_api.calls()]
    shown = caplog.text + "".join(capsys.readouterr()) + repr(client) + str(refused.value) + repr(refused.value)
    for secret in secrets:
        assert secret not in shown


# ---- bearer-token cache


@pytest.fixture
def clock(kvrpc, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(kvrpc, "_clock", lambda: now[0])
    return now


def test_bearer_token_is_cached_for_two_hours(fake_api, client, clock):
    client.instruments()
    clock[0] += 7199.9
    client.instruments()
    assert len(fake_api.exchanges("refresh")) == 1
    clock[0] += 0.1
    client.instruments()
    assert len(fake_api.exchanges("refresh")) == 2


def test_refresh_rotates_the_token_in_memory_only(fake_api, make_client, root, clock):
    client = make_client(logged_in=False)
    client.login("alice", "s3cret")
    stored = client._refresh_token
    assert client._get_token() == client._refresh_token != stored
    clock[0] += 7200
    first = client._refresh_token
    client._get_token()
    assert [r.json["passport"] for r in fake_api.exchanges("refresh")] == [stored, first]
    assert (root / "auth").read_text() == stored


def test_two_clients_evict_each_other(fake_api, make_client, clock):
    a, b = make_client(user="alice"), make_client(user="bob")
    for _ in range(2):
        assert a.instruments()["user"] == "alice"
        assert b.instruments()["user"] == "bob"
    assert len(fake_api.exchanges("refresh")) == 4


def test_refused_refresh_is_never_cached(fake_api, client):
    token = client._refresh_token
    fake_api.refuse_refresh = True
    for _ in range(2):
        with pytest.raises(APIException) as info:
            client.instruments()
        assert info.value.error == AUTH_FAILED
    assert client._refresh_token == token
    assert len(fake_api.exchanges("refresh")) == 2 and fake_api.calls() == []
    fake_api.refuse_refresh = False
    assert client.instruments()["user"] == "alice"


@pytest.mark.parametrize("fault", ["drop", "malformed"])
def test_failed_refresh_exchange_propagates(fake_api, client, fault):
    fake_api.arm(fault, op="login", body=b"not json")
    with pytest.raises((requests.exceptions.ConnectionError, ValueError)):
        client.instruments()
    assert fake_api.calls() == []
    assert client.instruments()["user"] == "alice"


def test_notice_of_a_refresh_is_written(fake_api, client, root):
    fake_api.notice = "服务将于今晚升级"
    client.instruments()
    assert (root / "notice").read_text() == "服务将于今晚升级"
    assert json.loads(fake_api.exchanges("refresh")[0].body)["action"] == "refresh"
