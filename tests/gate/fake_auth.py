"""A stand-in for the web-API client's trade_api: auth replies whose code
is sealed under the key the platform derives for the user and expiry."""
import base64
import hashlib
import json

USER = "u-42"
EXP = "2026-12-31 23:59:59"
AUTH_CODE = b"auth-code-0001"


def auth_key(user=USER, exp=EXP):
    import orvane

    return hashlib.md5((user + exp + orvane.__version__).encode()).hexdigest()[8:16]


class FakeKvApi(object):
    """Stands in for kv_api: trade_api returns an auth reply whose code is
    sealed under the key the platform derives for USER and EXP."""

    def __init__(self, code=AUTH_CODE, hex_upper=True):
        from orvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64

        sealed = EncryptionDesBase64.encode(code, auth_key()).decode() if code else ""
        data = base64.b16encode(json.dumps({"auth_code": sealed}).encode()).decode()
        self.reply = {"data": data if hex_upper else data.lower(), "exp": EXP}
        self.calls = []

    def trade_api(self, **kwargs):
        self.calls.append(kwargs)
        return self.reply
