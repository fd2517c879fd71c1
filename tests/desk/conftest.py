"""Fixtures of the desktop-client channel tests: the fake desktop client,
and sessions and clients that are closed (their threads ended) after each
test."""
import pytest

from desk.fake_desk import FakeDesk


@pytest.fixture
def desk():
    with FakeDesk() as fake:
        yield fake


@pytest.fixture
def channel():
    from orvane.mod.tradeapi.sdk import desk_channel

    return desk_channel


@pytest.fixture
def open_session(desk, channel):
    made = []

    def open_(**kwargs):
        s = channel.PelloraSession("127.0.0.1", desk.port, **kwargs)
        made.append(s)
        return s

    yield open_
    for s in made:
        s.close()
        s._recv_d.join(5)


@pytest.fixture
def open_client(desk):
    from orvane.mod.tradeapi.sdk.desk_client import PelloraClient

    made = []

    def open_(**kwargs):
        c = PelloraClient(port=desk.port, **kwargs)
        made.append(c)
        return c

    yield open_
    for c in made:
        c.close()
        c.session._recv_d.join(5)

