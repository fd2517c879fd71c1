"""A fake of the broker directory and gateway-configuration services: one
real HTTP server on 127.0.0.1 answering GET requests from `routes`, a map of
path (with query) to (status, body bytes). Unknown paths get 404. Every
request path is kept in `requests`."""
import http.server
import json
import threading

INFO_PATH = "/futures/ctp_address.xml"
SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}"

BROKERS = [
    {"qsname": "华泰期货", "qsid": "1001", "wtid": "w1"},
    {"qsname": "中信期货", "qsid": "1002", "wtid": "w2"},
    {"qsname": "中信建投期货", "qsid": "1003", "wtid": "w3"},
]
SITE = {"ip": "10.0.0.1", "port": "41205", "name": "main"}


def directory(*entries):
    """A broker directory document of attribute maps."""
    rows = "".join("<broker %s/>" % " ".join('%s="%s"' % kv for kv in e.items()) for e in entries)
    return ('<?xml version="1.0" encoding="UTF-8"?><brokers>%s</brokers>' % rows).encode("utf-8")


def site_reply(*groups, code=0):
    """A site-list reply whose first data element maps g0, g1... to `groups`."""
    return json.dumps({"code": code, "data": [{"g%d" % i: g for i, g in enumerate(groups)}]}).encode()


class FakeSites(object):
    def __init__(self):
        self.routes = {}
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                fake.requests.append(self.path)
                status, body = fake.routes.get(self.path, (404, b"not found"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    @property
    def root(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def set_directory(self, body, status=200):
        self.routes[INFO_PATH] = (status, body)

    def set_sites(self, qsid, body, status=200):
        self.routes[SITE_PATH.format(qsid)] = (status, body)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
