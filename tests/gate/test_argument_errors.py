"""Wrong calls of the gateway modules' plain functions get the host's
TypeError words, as a def of the same parameters would."""
import pytest

from orvane.mod.tradeapi.ctp import sysinfo_probe
from orvane.mod.tradeapi.sdk.common import encryption
from orvane.mod.tradeapi.sdk.protogen import logon_pb2


@pytest.mark.parametrize("func,args,kwargs,message", [
    (sysinfo_probe.get_system_info, (1,), {}, "get_system_info() takes 0 positional arguments but 1 was given"),
    (sysinfo_probe.get_system_info, (), {"x": 1}, "get_system_info() got an unexpected keyword argument 'x'"),
    (encryption.encryption_factory, (), {},
     "encryption_factory() missing 1 required positional argument: 'encryption_type'"),
    (encryption.encryption_factory, (1, 2), {}, "encryption_factory() takes 1 positional argument but 2 were given"),
    (logon_pb2._b, (), {}, "_b() missing 1 required positional argument: 's'"),
    (logon_pb2._b, ("a",), {"s": "b"}, "_b() got multiple values for argument 's'"),
])
def test_wrong_calls(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_calls():
    assert logon_pb2._b(s="\xff") == b"\xff"
    assert encryption.encryption_factory(encryption_type=encryption.EncryptionType.Base64) is encryption.EncryptionBase64
