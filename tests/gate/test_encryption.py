import base64

import pytest
from Crypto.Cipher import DES
from Crypto.PublicKey import RSA

from orvane.mod.tradeapi.sdk.common import encryption as enc
from orvane.mod.tradeapi.sdk.common.enums import EncryptionType

KEY = "k%W2p7Rz"
D = enc.EncryptionDesBase64


@pytest.fixture(scope="module")
def rsa_keys():
    key = RSA.generate(1024)
    return key.publickey().export_key(), key.export_key()


def raw_des(plain, key=KEY):
    """A DES/ECB ciphertext of `plain` as is (no pad added), in Base64."""
    return base64.b64encode(DES.new(key.encode(), DES.MODE_ECB).encrypt(plain))


@pytest.mark.parametrize("payload,size", [(b"", 12), (b"1234567", 12), (b"12345678", 24), ("密码".encode(), 12)])
def test_des_round_trip(payload, size):
    code = D.encode(payload, KEY)
    assert isinstance(code, bytes) and len(code) == size
    assert D.decode(code, KEY) == payload
    assert D.decode(code.decode(), token=KEY) == payload


@pytest.mark.parametrize("empty", ["", b"", None])
def test_des_decode_of_nothing_returns_it_without_a_key(empty):
    assert D.decode(empty, "bad key length") is empty


@pytest.mark.parametrize("plain", [
    b"1234567\x00",          # pad value 0
    b"12345678" * 2 + b"\x09" * 8,  # pad longer than a block
    b"abcdexy\x03",          # pad bytes that differ from the value
])
def test_des_decode_refuses_a_bad_pad(plain):
    with pytest.raises(ValueError, match="PKCS#5"):
        D.decode(raw_des(plain), KEY)


@pytest.mark.parametrize("code,token,error", [
    (b"abc", KEY, ValueError),              # wrong Base64 padding
    (raw_des(b"1234567\x01")[:-4] + b"AA==", KEY, ValueError),  # not a whole block
    (b"////", KEY, ValueError),             # decodes to 3 bytes
    (D.encode(b"x", KEY), "short", ValueError),  # key of the wrong length
    (D.encode(b"x", KEY), 12345678, AttributeError),
])
def test_des_decode_errors(code, token, error):
    before = dict(D.key_store)
    with pytest.raises(error):
        D.decode(code, token)
    if token != KEY:
        assert D.key_store == before  # a failed build caches nothing


@pytest.mark.parametrize("block,error", [
    (0, ValueError), (-8, ValueError), (256, ValueError), (2 ** 64, OverflowError), ("8", TypeError)])
def test_des_block_size_a_pad_byte_cannot_hold(block, error):
    class Odd(D):
        _block_size = block

    with pytest.raises(error):
        Odd.encode(b"x", KEY)
    with pytest.raises(error):
        Odd.decode(D.encode(b"x", KEY), KEY)


def test_des_encode_refuses_text():
    with pytest.raises(TypeError):
        D.encode("text", KEY)


def test_cipher_cache_one_entry_per_key_argument(rsa_keys):
    D.encode(b"a", KEY)
    cipher = D.key_store[KEY]
    D.decode(D.encode(b"b", KEY), KEY)
    assert D.key_store[KEY] is cipher
    pub, _ = rsa_keys
    store = enc.EncryptionRsaBase64.key_store
    enc.EncryptionRsaBase64.encode(b"x", pub)
    enc.EncryptionRsaBase64.encode(b"x", pub.decode())
    assert pub in store and pub.decode() in store
    assert store is not D.key_store


def test_rsa_round_trip_random_pad_and_errors(rsa_keys):
    pub, pri = rsa_keys
    R = enc.EncryptionRsaBase64
    a, b = R.encode(b"payload", pub), R.encode(data=b"payload", pub_key=pub)
    assert a != b
    assert R.decode(a, pri) == R.decode(b.decode(), pri_key=pri) == b"payload"
    key = RSA.import_key(pri)
    no_pad = pow(12345, key.e, key.n).to_bytes(key.size_in_bytes(), "big")
    assert R.decode(base64.b64encode(no_pad), pri) == "ERROR"
    with pytest.raises(ValueError):
        R.decode("", pri)
    with pytest.raises(ValueError):
        R.encode(b"x" * 200, pub)
    with pytest.raises(TypeError):
        R.decode(a, pub)
    with pytest.raises(ValueError):
        R.encode(b"x", b"not a key")


def test_plain_and_base64_codecs():
    payload = object()
    assert enc.EncryptionNormal.encode(payload, "key", 3) is payload
    assert enc.EncryptionNormal.decode(s=payload) is payload
    assert enc.EncryptionBase64.encode(b"\xff\x00", 1, 2) == b"/wA="
    assert enc.EncryptionBase64.decode("/w\nA=") == enc.EncryptionBase64.decode(b"/wA=") == b"\xff\x00"
    with pytest.raises(TypeError):
        enc.EncryptionBase64.encode(b"x", key=1)
    with pytest.raises(TypeError):
        enc.EncryptionBase64.encode("text")
    with pytest.raises(ValueError):
        enc.EncryptionBase64.decode("认证")


def test_factory_table():
    assert enc.support_encryption == {
        EncryptionType.Normal: enc.EncryptionNormal,
        EncryptionType.Base64: enc.EncryptionBase64,
        EncryptionType.RsaBase64: enc.EncryptionRsaBase64,
        EncryptionType.DesBase64: enc.EncryptionDesBase64,
    }
    assert enc.encryption_factory(EncryptionType(3)) is D
    for missing in (EncryptionType.AesBase64, 3):
        with pytest.raises(KeyError):
            enc.encryption_factory(missing)
    assert D.__doc__.split() == ["des", "ecb加密", "padding:", "PKCS5"]
    assert D._block_size == 8
