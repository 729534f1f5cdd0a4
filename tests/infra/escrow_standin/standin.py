#!/usr/bin/env python3
"""A stand-in for the company's escrow and DLP service, for tests.

    standin.py [--homeserver-url URL] [--port N] [--url-file F] [--log F]

Every /v1/ request needs a bearer token. With --homeserver-url the token's user is asked of
the homeserver (/account/whoami, cached), so all devices of one user share one enrolment;
without it every token belongs to the one user "*".

    GET  /v1/recover                  404 when the user has no enrolment, else
                                      200 {"recovery_key": ...}
    POST /v1/enroll                   {"enrolled_device", "recovery_key"} → 200, stored
    POST /v1/xsreset                  drift-heal funnel step → 200
    POST /v1/desktop-migration        store-migration report → 200
    POST /v1/roomkeys/request         {"room_id", "session_id", "event_id"?} → 200 {}
    POST /v1/utd, /v1/dlp, /v1/beacon, /v1/logout, /v1/events, /v1/crash, /v1/usage → 200
    GET  /v1/dlp/admin-summary?days=N → {"days": N, "blocked": 0, "warned": 0}
    GET  /v1/dlp/admin-recent?limit=N → {"limit": N, "items": []}
    GET  /v1/dlp/screenshot/ID        the screenshot set for ID (a 2×2 PNG by default), else 404

Test controls (no authentication, loopback only):

    POST   /__test/enrollment   {"user"?, "recovery_key"}   the user's enrolled key ("*" default)
    DELETE /__test/enrollment   forgets every enrolment
    GET    /__test/enrollment   {"user": key, ...}
    POST   /__test/script       {"path", "method"?, "status"?, "body"?, "raw_b64"?, "headers"?,
                                 "count"?, "delay_ms"?, "content_length"?, "chunked"?}
                                answers the next `count` (default 1) matching requests so
                                (first live rule wins; "body" is sent as JSON, "raw_b64" as
                                bytes; "chunked" sends it without a length). The request is
                                still recorded, and an enrolment or a
                                report it scripts is not stored.
    DELETE /__test/script
    POST   /__test/screenshot   {"id", "png": {"width", "height", "size"?}} | {"id", "raw_b64"}
                                a PNG header of that size (padded to `size` bytes) or raw bytes
    GET    /__test/requests     requests seen: method, path, query, json body, whether a bearer
                                was sent (never its value); DELETE clears
"""

from __future__ import annotations

import argparse
import base64
import json
import struct
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPORT_PATHS = {"/v1/utd", "/v1/dlp", "/v1/beacon", "/v1/logout", "/v1/events", "/v1/crash",
                "/v1/usage", "/v1/xsreset", "/v1/desktop-migration"}


def png_bytes(width: int, height: int, size: int | None = None) -> bytes:
    """A PNG signature and IHDR for width×height, a 1-pixel IDAT and IEND, padded to `size`."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    body = chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"IEND", b"")
    out = head + body
    if size is not None:
        if size < len(out):
            out = out[:size]
        else:
            pad = size - len(out) - 12
            if pad >= 0:
                out = head + chunk(b"peNd", b"\x00" * pad) + body
            else:
                out = out + b"\x00" * (size - len(out))
    return out


class State:
    def __init__(self, homeserver: str | None):
        self.lock = threading.Lock()
        self.homeserver = homeserver
        self.enrolments: dict[str, str] = {}
        self.scripts: list[dict] = []
        self.screenshots: dict[str, bytes] = {"1": png_bytes(2, 2)}
        self.requests: list[dict] = []
        self.users: dict[str, str] = {}

    def user_of(self, token: str) -> str | None:
        if not self.homeserver:
            return "*"
        with self.lock:
            if token in self.users:
                return self.users[token]
        req = urllib.request.Request(self.homeserver.rstrip("/") + "/_matrix/client/v3/account/whoami",
                                     headers={"Authorization": "Bearer " + token})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                user = json.loads(resp.read()).get("user_id")
        except (urllib.error.URLError, ValueError, OSError):
            return None
        if user:
            with self.lock:
                self.users[token] = user
        return user

    def take_script(self, method: str, path: str) -> dict | None:
        with self.lock:
            for rule in self.scripts:
                if rule.get("count", 1) <= 0:
                    continue
                if rule.get("method") and rule["method"] != method:
                    continue
                if not path.startswith(rule["path"]):
                    continue
                rule["count"] = rule.get("count", 1) - 1
                return dict(rule)
        return None


STATE: State


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet unless --log
        if LOG:
            LOG.write("%s %s\n" % (self.address_string(), fmt % args))
            LOG.flush()

    # --- plumbing ---
    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status: int, payload: bytes = b"", content_type: str = "application/json",
              headers: dict | None = None, content_length: int | None = None, chunked: bool = False):
        self.send_response(status)
        if chunked:
            self.send_header("Content-Type", content_type)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for at in range(0, len(payload), 65536):
                    part = payload[at:at + 65536]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(content_length if content_length is not None else len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _json(self, status: int, value) -> None:
        self._send(status, json.dumps(value).encode())

    def _route(self, method: str):
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, urllib.parse.parse_qs(parsed.query)
        raw = self._body()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        if path.startswith("/__test/"):
            return self._control(method, path, body)
        auth = self.headers.get("Authorization", "")
        with STATE.lock:
            STATE.requests.append({"method": method, "path": path, "query": parsed.query, "json": body,
                                   "bearer": auth.startswith("Bearer ")})
        if not auth.startswith("Bearer ") or len(auth) <= len("Bearer "):
            return self._json(401, {"error": "no bearer"})
        rule = STATE.take_script(method, path)
        if rule:
            if rule.get("delay_ms"):
                time.sleep(rule["delay_ms"] / 1000.0)
            if rule.get("status") is not None:
                payload = base64.b64decode(rule["raw_b64"]) if "raw_b64" in rule else (
                    json.dumps(rule["body"]).encode() if "body" in rule else b"")
                return self._send(rule["status"], payload,
                                  content_type=rule.get("content_type", "application/json"),
                                  headers=rule.get("headers"), content_length=rule.get("content_length"),
                                  chunked=bool(rule.get("chunked")))
        user = STATE.user_of(auth[len("Bearer "):])
        if user is None:
            return self._json(401, {"error": "unknown token"})
        return self._service(method, path, query, body, user)

    def _service(self, method, path, query, body, user):
        if method == "GET" and path == "/v1/recover":
            with STATE.lock:
                key = STATE.enrolments.get(user)
            if key is None:
                return self._json(404, {"error": "not enrolled"})
            return self._json(200, {"recovery_key": key})
        if method == "POST" and path == "/v1/enroll":
            if not isinstance(body, dict) or not isinstance(body.get("recovery_key"), str):
                return self._json(400, {"error": "bad enrolment"})
            with STATE.lock:
                STATE.enrolments[user] = body["recovery_key"]
            return self._json(200, {})
        if method == "POST" and path == "/v1/roomkeys/request":
            return self._json(200, {})
        if method == "POST" and path in REPORT_PATHS:
            return self._json(200, {})
        if method == "GET" and path == "/v1/dlp/admin-summary":
            return self._json(200, {"days": int(query.get("days", ["0"])[0]), "blocked": 0, "warned": 0})
        if method == "GET" and path == "/v1/dlp/admin-recent":
            return self._json(200, {"limit": int(query.get("limit", ["0"])[0]), "items": []})
        if method == "GET" and path.startswith("/v1/dlp/screenshot/"):
            with STATE.lock:
                shot = STATE.screenshots.get(path.rsplit("/", 1)[1])
            if shot is None:
                return self._json(404, {"error": "no such record"})
            return self._send(200, shot, content_type="image/png")
        return self._json(404, {"error": "unknown path"})

    def _control(self, method, path, body):
        body = body or {}
        if path == "/__test/enrollment":
            with STATE.lock:
                if method == "POST":
                    STATE.enrolments[body.get("user", "*")] = body["recovery_key"]
                elif method == "DELETE":
                    STATE.enrolments.clear()
                return self._json(200, dict(STATE.enrolments))
        if path == "/__test/script":
            with STATE.lock:
                if method == "POST":
                    STATE.scripts.append(dict(body))
                elif method == "DELETE":
                    STATE.scripts.clear()
            return self._json(200, {})
        if path == "/__test/screenshot" and method == "POST":
            if "raw_b64" in body:
                data = base64.b64decode(body["raw_b64"])
            else:
                png = body["png"]
                data = png_bytes(png["width"], png["height"], png.get("size"))
            with STATE.lock:
                STATE.screenshots[str(body["id"])] = data
            return self._json(200, {"size": len(data)})
        if path == "/__test/requests":
            with STATE.lock:
                if method == "DELETE":
                    STATE.requests.clear()
                return self._json(200, list(STATE.requests))
        return self._json(404, {"error": "unknown control"})

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def do_PUT(self):
        self._route("PUT")

    def do_DELETE(self):
        self._route("DELETE")


LOG = None


def main() -> int:
    global STATE, LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--homeserver-url")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--url-file")
    ap.add_argument("--log")
    args = ap.parse_args()
    STATE = State(args.homeserver_url)
    if args.log:
        LOG = open(args.log, "a", encoding="utf-8")
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    url = "http://127.0.0.1:%d" % server.server_address[1]
    if args.url_file:
        tmp = args.url_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(url)
        import os
        os.replace(tmp, args.url_file)
    else:
        print(url, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
