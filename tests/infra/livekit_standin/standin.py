#!/usr/bin/env python3
"""LiveKit credentials stand-in: exchanges a homeserver OpenID token for a LiveKit URL and token.

    POST /lk-jwt/sfu/get   {"room", "openid_token": {"access_token", "matrix_server_name", ...},
                            "device_id"}
        The OpenID token is checked against the homeserver's
        /_matrix/federation/v1/openid/userinfo; only a token the homeserver vouches for, for a
        user of the expected server, gets an answer {"url", "jwt"}. The jwt is a LiveKit access
        token made with LiveKit's own server SDK (livekit-api): identity "<user>:<device>",
        grant to join the room named after the Matrix room id.
        401 {"errcode": "M_UNAUTHORIZED"} for a token the homeserver does not know.

    GET    /__test/requests   every /sfu/get request seen: {"path", "headers", "body"}
    DELETE /__test/requests
    POST   /__test/verify     {"jwt"} -> the token's claims, verified with the SDK and the
                              stand-in's key and secret ({"identity", "room", "room_join"}),
                              or 400 {"error"} when it does not verify.

Run with the Python of the venv made by install.sh:
    standin.py --homeserver URL --server-name NAME --livekit-url ws://... [--url-file F]
"""
import argparse
import json
import os
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from livekit import api

API_KEY = "morvex-test-key"
API_SECRET = "morvex-test-secret-0123456789abcdef0123456789"

CONFIG = {}
REQUESTS = []
LOCK = threading.Lock()


def userinfo(access_token):
    """The Matrix user the homeserver vouches for, or None."""
    q = urllib.parse.urlencode({"access_token": access_token})
    url = CONFIG["homeserver"] + "/_matrix/federation/v1/openid/userinfo?" + q
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            doc = json.loads(r.read().decode("utf-8"))
    except (urllib.error.URLError, ValueError, OSError):
        return None
    sub = doc.get("sub") if isinstance(doc, dict) else None
    return sub if isinstance(sub, str) else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, doc):
        body = json.dumps(doc).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return raw, json.loads(raw.decode("utf-8")) if raw else None
        except ValueError:
            return raw, None

    def do_GET(self):
        if self.path == "/__test/requests":
            with LOCK:
                return self._send(200, list(REQUESTS))
        self._send(404, {"errcode": "M_NOT_FOUND"})

    def do_DELETE(self):
        if self.path == "/__test/requests":
            with LOCK:
                REQUESTS.clear()
            return self._send(200, {})
        self._send(404, {"errcode": "M_NOT_FOUND"})

    def do_POST(self):
        raw, req = self._body()
        if self.path == "/__test/verify":
            try:
                claims = api.TokenVerifier(API_KEY, API_SECRET).verify(req["jwt"])
            except Exception as e:  # noqa: BLE001 - any failure to verify is the answer
                return self._send(400, {"error": str(e)})
            return self._send(200, {"identity": claims.identity, "room": claims.video.room,
                                    "room_join": bool(claims.video.room_join)})
        if self.path != "/lk-jwt/sfu/get":
            return self._send(404, {"errcode": "M_NOT_FOUND"})
        with LOCK:
            REQUESTS.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": req})
        if not isinstance(req, dict) or not isinstance(req.get("room"), str) \
                or not isinstance(req.get("openid_token"), dict):
            return self._send(400, {"errcode": "M_BAD_JSON"})
        token = req["openid_token"]
        if token.get("matrix_server_name") != CONFIG["server_name"] or not isinstance(token.get("access_token"), str):
            return self._send(401, {"errcode": "M_UNAUTHORIZED"})
        user = userinfo(token["access_token"])
        if user is None or not user.endswith(":" + CONFIG["server_name"]):
            return self._send(401, {"errcode": "M_UNAUTHORIZED"})
        device = req.get("device_id") if isinstance(req.get("device_id"), str) else ""
        jwt = (api.AccessToken(API_KEY, API_SECRET)
               .with_identity("%s:%s" % (user, device))
               .with_name(user)
               .with_grants(api.VideoGrants(room_join=True, room=req["room"]))
               .to_jwt())
        self._send(200, {"url": CONFIG["livekit_url"], "jwt": jwt})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--url-file")
    p.add_argument("--homeserver", required=True)
    p.add_argument("--server-name", required=True)
    p.add_argument("--livekit-url", default="ws://127.0.0.1:7880")
    a = p.parse_args()
    CONFIG.update(homeserver=a.homeserver.rstrip("/"), server_name=a.server_name, livekit_url=a.livekit_url)
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    url = "http://127.0.0.1:%d" % server.server_address[1]
    if a.url_file:
        tmp = a.url_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(url)
        os.replace(tmp, a.url_file)
    else:
        print(url, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
