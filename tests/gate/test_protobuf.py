import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, symbol_database

from orvane.mod.tradeapi.sdk.protogen import logon_pb2 as pb
from orvane.mod.tradeapi.sdk.protogen import rpc_codec

NAMES = ["ProtocolConfirmReq", "ProtocolConfirmRsp", "ProtocolAuthReq", "ProtocolAuthRsp", "ClientAuthReq",
         "ClientAuthRsp"]
AUTH_TEXTS = "auth_code pc_name host_name local_ip version mac bios system_info disk_no".split()


def expected_file():
    """logon.proto's descriptor, built field by field from the definition."""
    T = descriptor_pb2.FieldDescriptorProto
    f = descriptor_pb2.FileDescriptorProto(name="logon.proto", package="gateway.auth", syntax="proto3")
    enum_name = ".gateway.auth.ProtocolConfirmRsp.EncryptionType"
    layout = [
        ("ProtocolConfirmReq", []),
        ("ProtocolConfirmRsp", [("protocol_type", T.TYPE_ENUM), ("protocol_content", T.TYPE_STRING),
                                ("compress_type", T.TYPE_INT32), ("encryption_type", T.TYPE_INT32)]),
        ("ProtocolAuthReq", [("content_pwd", T.TYPE_STRING)]),
        ("ProtocolAuthRsp", [("code", T.TYPE_INT32), ("message", T.TYPE_STRING)]),
        ("ClientAuthReq", [(n, T.TYPE_STRING) for n in AUTH_TEXTS]),
        ("ClientAuthRsp", [("code", T.TYPE_INT32), ("message", T.TYPE_STRING), ("socket_id", T.TYPE_UINT64)]),
    ]
    for name, fields in layout:
        m = f.message_type.add(name=name)
        for number, (field, kind) in enumerate(fields, 1):
            fd = m.field.add(name=field, number=number, label=T.LABEL_OPTIONAL, type=kind)
            if kind == T.TYPE_ENUM:
                fd.type_name = enum_name
        if name == "ProtocolConfirmRsp":
            e = m.enum_type.add(name="EncryptionType")
            e.value.add(name="RSA_DES", number=0)
            e.value.add(name="RSA_AES", number=1)
    return f.SerializeToString()


def test_descriptor_is_the_definition_and_lives_in_the_pool():
    serialized = expected_file()
    assert len(serialized) == 600
    assert pb.DESCRIPTOR.serialized_pb == serialized == pb._b(serialized.decode("latin-1"))
    pool = descriptor_pool.Default()
    assert pool.FindFileByName("logon.proto") is pb.DESCRIPTOR
    enum = pool.FindEnumTypeByName("gateway.auth.ProtocolConfirmRsp.EncryptionType")
    assert enum is pb._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE
    assert [(v.name, v.number) for v in enum.values] == [("RSA_DES", 0), ("RSA_AES", 1)]
    assert list(pb.DESCRIPTOR.message_types_by_name) == NAMES
    sym_db = symbol_database.Default()
    for name in NAMES:
        cls = getattr(pb, name)
        assert cls.__module__ == "logon_pb2"
        assert cls.DESCRIPTOR is getattr(pb, "_" + name.upper())
        assert cls.DESCRIPTOR.full_name == "gateway.auth." + name
        assert sym_db.GetSymbol("gateway.auth." + name) is cls
    assert not hasattr(pb, "RSA_DES")


@pytest.mark.parametrize("message,wire", [
    (pb.ProtocolConfirmReq(), b""),
    (pb.ProtocolConfirmRsp(protocol_type=0, compress_type=0), b""),
    (pb.ProtocolAuthRsp(code=0, message=""), b""),
    (pb.ProtocolConfirmRsp(protocol_type=1, protocol_content="k", compress_type=2, encryption_type=3),
     b"\x08\x01\x12\x01k\x18\x02\x20\x03"),
    (pb.ClientAuthRsp(code=-1), b"\x08" + b"\xff" * 9 + b"\x01"),
    (pb.ClientAuthRsp(socket_id=2 ** 63), b"\x18" + b"\x80" * 9 + b"\x01"),
    (pb.ClientAuthReq(**{n: n[0] for n in AUTH_TEXTS}),
     b"".join(bytes([(i << 3) | 2, 1]) + n[0].encode() for i, n in enumerate(AUTH_TEXTS, 1))),
])
def test_wire_encoding(message, wire):
    assert message.SerializeToString() == wire
    assert type(message).FromString(wire) == message


def test_open_enum_value_round_trips():
    m = pb.ProtocolConfirmRsp.FromString(b"\x08\x05")
    assert m.protocol_type == 5


def test_rpc_frame_layout_and_round_trip():
    frame = rpc_codec.encode(pb.ClientAuthReq(auth_code="c"))
    assert frame[:4] == b"\x1b\x00\x00\x00" and frame[4:31] == b"gateway.auth.ClientAuthReq\x00"
    empty = rpc_codec.encode(pb.ProtocolConfirmReq())
    assert empty == b"\x20\x00\x00\x00gateway.auth.ProtocolConfirmReq\x00"
    assert rpc_codec.decode(empty) == b""
    for name in NAMES:
        message = getattr(pb, name)()
        if "code" in message.DESCRIPTOR.fields_by_name:
            message.code = -7
        framed = rpc_codec.encode(s=message)
        assert rpc_codec.decode(s=framed) == message.SerializeToString()
        assert rpc_codec.decode(bytearray(framed)) == message.SerializeToString()


FRAME = rpc_codec.encode(pb.ProtocolAuthReq(content_pwd="secret"))
OFF = 4 + len("gateway.auth.ProtocolAuthReq") + 1


@pytest.mark.parametrize("data,message", [
    (b"", b""),
    (b"\x01", b""),
    (b"\x01\x00\x00\x00", b""),
    (FRAME[:20], b""),                    # cut inside the name
    (FRAME[:OFF - 1], b""),               # cut at the terminator
    (FRAME[:-2], FRAME[OFF:-2]),          # cut inside the message
    (b"\x00\x00\x00\x00abc", b"abc"),     # count 0: nothing skipped
    (b"\xff\xff\xff\xffabc", b""),        # a count far beyond the input
])
def test_rpc_decode_never_fails_on_bytes(data, message):
    assert rpc_codec.decode(data) == message


def test_rpc_encode_of_any_message_like_object():
    class Descriptor(object):
        full_name = "pkg.中"

    class Like(object):
        DESCRIPTOR = Descriptor()

        def SerializeToString(self):
            return b"\x08\x01"

    assert rpc_codec.encode(Like()) == b"\x08\x00\x00\x00pkg.\xe4\xb8\xad\x00\x08\x01"
    # Framed under the name the descriptor gives at each call.
    Descriptor.full_name = "pkg.Newer"
    assert rpc_codec.encode(Like()) == b"\x0a\x00\x00\x00pkg.Newer\x00\x08\x01"


def test_rpc_codec_errors():
    with pytest.raises(AttributeError):
        rpc_codec.encode(b"not a message")
    with pytest.raises(TypeError):
        rpc_codec.decode("text")
    with pytest.raises(TypeError):
        rpc_codec.decode(FRAME, FRAME)

