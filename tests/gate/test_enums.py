import pytest

from orvane.mod.tradeapi.sdk.common import desk_enums, enums

TABLES = [
    (enums.CompressType, [("Normal", 0), ("Snappy", 1), ("Zip", 2), ("LZ", 3)]),
    (enums.ProtocolType, [("Json", 0), ("Protobuf", 1), ("Binary", 2)]),
    (enums.EncryptionType, [("Normal", 0), ("Base64", 1), ("RsaBase64", 2), ("DesBase64", 3), ("AesBase64", 4)]),
    (enums.PacketType, [(n, i) for i, n in enumerate(
        "NONE ProtocolConfirm ProtocolAuth Auth Login Logout Heartbeat Request Response Push Notice Upload kill".split())]),
    (desk_enums.PacketType, [("Request", 1), ("Response", 2), ("Push", 4)]),
]


@pytest.mark.parametrize("cls,members", TABLES, ids=lambda v: getattr(v, "__qualname__", ""))
def test_members_in_order_as_plain_enum(cls, members):
    import enum

    assert [(m.name, m.value) for m in cls] == members
    assert cls.__bases__ == (enum.Enum,)
    assert cls.__qualname__ == cls.__name__
    name, value = members[0]
    assert cls(value) is getattr(cls, name)
    assert getattr(cls, name) != value  # not an integer
    with pytest.raises(ValueError):
        cls(len(members) + 10)


def test_module_names_and_unrelated_namesakes():
    assert enums.EncryptionType.__module__ == "orvane.mod.tradeapi.sdk.common.enums"
    assert desk_enums.PacketType.__module__ == "orvane.mod.tradeapi.sdk.common.desk_enums"
    assert enums.Enum is desk_enums.Enum
    assert enums.EncryptionType.Normal != enums.CompressType.Normal
    assert enums.PacketType(0) is enums.PacketType.NONE
    assert enums.PacketType(12) is enums.PacketType.kill
    with pytest.raises(ValueError):
        desk_enums.PacketType(3)
    assert desk_enums.PacketType.Request != enums.PacketType.Request
    assert {enums.EncryptionType.DesBase64: 1}.get(3) is None
