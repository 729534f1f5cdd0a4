#!/usr/bin/env python3
"""A stand-in for the company's mail and workspace backend (and its assistant), for tests.

    standin.py [--port N] [--url-file F]

Everything the client sends lives under the base path /email-api. Every request that reaches
the server, under the base or not (except /__test/), is recorded.

    ANY  /email-api/v1/...                       a scripted answer when one matches (see
                                                 /__test/answer), else one of the routes
                                                 below, else 200 with a JSON echo:
                                                 {"method", "path", "body"}
    GET  /email-api/v1/test-attachments/sized/N  N bytes, byte i = i % 251, generated on the fly
                                                 (?chunked=1: without Content-Length)
    GET  /email-api/v1/test-attachments/normal   the sized answer of 65,536 bytes
    GET  /email-api/v1/test-attachments/big      the sized answer of 200 MiB (209,715,200 bytes)
    GET  /email-api/v1/test-attachments/slow/N   N bytes as above, ?chunk=C bytes (default 1024)
                                                 every ?delay_ms=D (default 100)
    ANY  /email-api/v1/test-redirect             302 to ?to=URL, default: the other origin's
                                                 /email-api/v1/landed (see /__test/elsewhere)
    POST /email-api/v1/meeting-recording         a multipart form; records its parts and
                                                 answers 200 {"ok": true, "id": "rec-<n>"}
    ANY  /email-api/v1/talvik/stream/long        ?bytes=N (default 1 MiB) of UTF-8 text, mostly
                                                 Cyrillic (two-byte letters), sent chunked in
                                                 pieces of ?chunk=C bytes (default 4093, so
                                                 letters are split between pieces)
    ANY  /email-api/v1/talvik/stream/slow        ?pieces=P (default 50) pieces "часть <i>\\n",
                                                 one every ?delay_ms=D (default 100)
    ANY  /email-api/v1/talvik/stream/invalid     the pieces "Начало ", b"\\xd0", b"\\xb2\\xff ok",
                                                 b" \\xe2\\x82", b"\\xac конец" (a letter split between
                                                 two pieces, an invalid byte, a euro sign split)

Test controls (no authentication, loopback only):

    POST   /__test/answer     {"method"?, "path"?, "status"?, "body"?, "headers"?, "delay_ms"?,
                               "pieces_b64"?, "piece_delay_ms"?, "abort"?, "count"?}
                              the next `count` (default 1; 0 = every) requests that match
                              answer this: `method` exact; `path` the path after /email-api with
                              its query, exact, or a prefix when it ends in "*". `body` is sent
                              as text with Content-Length; `pieces_b64` are sent chunked one by
                              one, `piece_delay_ms` apart; `abort` drops the connection after
                              the pieces without ending the body.
    DELETE /__test/answer
    GET    /__test/requests   every request: {"method", "path", "headers" (lower-case names),
                              "body" (text, cut at 64 KiB), "body_bytes", "body_sha256"}
    DELETE /__test/requests
    GET    /__test/uploads    every meeting-recording form: {"headers", "parts": [{"name",
                              "filename", "content_type", "size", "sha256", "value" (text of
                              parts up to 64 KiB without a file name)}]}
    GET    /__test/streams    every streamed answer: {"path", "pieces_sent", "bytes_sent",
                              "finished", "broken"} (broken: the client went away)
    GET    /__test/text?bytes=N  the exact text that stream/long sends for N bytes
    GET    /__test/elsewhere  {"url", "requests"}: the other origin (a second port of this
                              process) that the redirect points to, and what reached it

The URL (http://127.0.0.1:PORT, without the base path) is written to --url-file, or else
printed on standard output.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import sys
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BASE = "/email-api"
KEEP_BODY = 64 * 1024
LOCK = threading.Lock()
REQUESTS: list[dict] = []
ANSWERS: list[dict] = []
UPLOADS: list[dict] = []
STREAMS: list[dict] = []
ELSEWHERE: dict = {"url": "", "requests": []}

TEXT_UNIT = "Ответ ассистента: всё идёт по плану, шаг за шагом. Stream ok 42. "


def long_text(n: int) -> bytes:
    """The first n bytes of the repeated unit (cut anywhere, even inside a letter)."""
    unit = TEXT_UNIT.encode()
    reps = n // len(unit) + 1
    return (unit * reps)[:n]


def pattern(start: int, n: int) -> bytes:
    return bytes((i % 251) for i in range(start, start + n))


CHUNK_1M = pattern(0, 251 * 4177)  # a whole number of periods, about 1 MiB


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- reading ----
    def _body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline().strip()
                size = int(line.split(b";")[0] or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    # ---- writing ----
    def _send(self, status: int, data: bytes, ctype="application/json", headers: dict | None = None):
        self.send_response(status)
        if data or status not in (204, 304):
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and status not in (204, 304):
            self.wfile.write(data)

    def _json(self, status: int, payload):
        self._send(status, json.dumps(payload, ensure_ascii=False).encode())

    def _chunk(self, data: bytes):
        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.flush()

    def _stream(self, path: str, pieces, delay_s: float = 0.0, abort: bool = False, status: int = 200,
                ctype="text/plain; charset=utf-8"):
        rec = {"path": path, "pieces_sent": 0, "bytes_sent": 0, "finished": False, "broken": False}
        with LOCK:
            STREAMS.append(rec)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        if abort:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.flush()
            for i, piece in enumerate(pieces):
                if i and delay_s:
                    time.sleep(delay_s)
                if not piece:
                    continue
                self._chunk(piece)
                with LOCK:
                    rec["pieces_sent"] += 1
                    rec["bytes_sent"] += len(piece)
            if abort:
                self.close_connection = True
                self.wfile.flush()
                try:
                    self.connection.shutdown(2)
                except OSError:
                    pass
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            with LOCK:
                rec["finished"] = True
        except (BrokenPipeError, ConnectionResetError, OSError):
            with LOCK:
                rec["broken"] = True
            self.close_connection = True

    def _sized(self, n: int, chunked: bool, chunk: int = 0, delay_s: float = 0.0):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        sent = 0
        try:
            while sent < n:
                if chunk:
                    piece = pattern(sent, min(chunk, n - sent))
                else:
                    off = sent % 251
                    piece = CHUNK_1M[off:] if off else CHUNK_1M
                    piece = piece[: n - sent]
                if chunked:
                    self._chunk(piece)
                else:
                    self.wfile.write(piece)
                sent += len(piece)
                if delay_s and sent < n:
                    self.wfile.flush()
                    time.sleep(delay_s)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

    # ---- dispatch ----
    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_PATCH(self):
        self._handle("PATCH")

    def do_DELETE(self):
        self._handle("DELETE")

    def _handle(self, method: str):
        if self.path.startswith("/__test/"):
            return self._control(method)
        body = self._body()
        with LOCK:
            REQUESTS.append({
                "method": method,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body[:KEEP_BODY].decode("utf-8", "replace"),
                "body_bytes": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
            })
        if not self.path.startswith(BASE + "/"):
            return self._json(404, {"error": "not under the mail API base"})
        rel = self.path[len(BASE):]
        spec = self._take_answer(method, rel)
        if spec is not None:
            return self._scripted(rel, spec)
        url = urlsplit(rel)
        q = {k: v[-1] for k, v in parse_qs(url.query).items()}
        p = url.path
        if p.startswith("/v1/test-attachments/"):
            return self._attachment(p[len("/v1/test-attachments/"):], q)
        if p == "/v1/test-redirect":
            to = q.get("to") or ELSEWHERE["url"] + BASE + "/v1/landed"
            return self._send(302, b"", headers={"Location": to})
        if p == "/v1/meeting-recording" and method == "POST":
            return self._meeting_recording(body)
        if p == "/v1/talvik/stream/long":
            n = int(q.get("bytes", 1 << 20))
            c = max(1, int(q.get("chunk", 4093)))
            text = long_text(n)
            return self._stream(rel, (text[i:i + c] for i in range(0, n, c)))
        if p == "/v1/talvik/stream/slow":
            count = int(q.get("pieces", 50))
            delay = int(q.get("delay_ms", 100)) / 1000.0
            return self._stream(rel, (("часть %d\n" % i).encode() for i in range(count)), delay)
        if p == "/v1/talvik/stream/invalid":
            return self._stream(rel, [b"\xd0\x9d\xd0\xb0\xd1\x87\xd0\xb0\xd0\xbb\xd0\xbe ", b"\xd0",
                                      b"\xb2\xff ok", b" \xe2\x82", b"\xac \xd0\xba\xd0\xbe\xd0\xbd\xd0\xb5\xd1\x86"],
                                0.02)
        self._json(200, {"method": method, "path": rel, "body": body.decode("utf-8", "replace")})

    def _take_answer(self, method: str, rel: str):
        with LOCK:
            for i, spec in enumerate(ANSWERS):
                if spec.get("method") and spec["method"] != method:
                    continue
                want = spec.get("path")
                if want is not None:
                    if want.endswith("*"):
                        if not rel.startswith(want[:-1]):
                            continue
                    elif rel != want:
                        continue
                if spec["count"] > 0:
                    spec["count"] -= 1
                    if spec["count"] == 0:
                        ANSWERS.pop(i)
                return dict(spec)
        return None

    def _scripted(self, rel: str, spec: dict):
        if spec.get("delay_ms"):
            time.sleep(spec["delay_ms"] / 1000.0)
        status = int(spec.get("status", 200))
        if "pieces_b64" in spec:
            pieces = [base64.b64decode(p) for p in spec["pieces_b64"]]
            return self._stream(rel, pieces, spec.get("piece_delay_ms", 0) / 1000.0, bool(spec.get("abort")),
                                status)
        body = spec.get("body", "")
        data = body.encode() if isinstance(body, str) else json.dumps(body, ensure_ascii=False).encode()
        headers = dict(spec.get("headers") or {})
        ctype = headers.pop("Content-Type", "text/plain; charset=utf-8")
        self._send(status, data, ctype, headers)

    def _attachment(self, name: str, q: dict):
        chunked = q.get("chunked") == "1"
        if name == "normal":
            return self._sized(65536, chunked)
        if name == "big":
            return self._sized(200 * 1024 * 1024, chunked)
        if name.startswith("sized/"):
            return self._sized(int(name[len("sized/"):]), chunked)
        if name.startswith("slow/"):
            return self._sized(int(name[len("slow/"):]), chunked, int(q.get("chunk", 1024)),
                               int(q.get("delay_ms", 100)) / 1000.0)
        self._json(404, {"error": "no such attachment"})

    def _meeting_recording(self, body: bytes):
        ctype = self.headers.get("Content-Type") or ""
        parts = []
        if ctype.lower().startswith("multipart/form-data"):
            msg = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            for part in msg.iter_parts() if msg.is_multipart() else []:
                data = part.get_payload(decode=True) or b""
                entry = {
                    "name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "content_type": part.get("Content-Type"),
                    "disposition": part.get("Content-Disposition"),
                    "size": len(data),
                    "sha256": hashlib.sha256(data).hexdigest(),
                }
                if entry["filename"] is None and len(data) <= KEEP_BODY:
                    entry["value"] = data.decode("utf-8", "replace")
                parts.append(entry)
        with LOCK:
            UPLOADS.append({"headers": {k.lower(): v for k, v in self.headers.items()}, "parts": parts})
            n = len(UPLOADS)
        if not parts:
            return self._json(400, {"error": "expected a multipart form"})
        self._json(200, {"ok": True, "id": "rec-%d" % n})

    def _control(self, method: str):
        body = self._body()
        url = urlsplit(self.path)
        q = {k: v[-1] for k, v in parse_qs(url.query).items()}
        p = url.path
        with LOCK:
            if p == "/__test/answer" and method == "POST":
                spec = json.loads(body or b"{}")
                spec.setdefault("count", 1)
                ANSWERS.append(spec)
                return self._json(200, {})
            if p == "/__test/answer" and method == "DELETE":
                ANSWERS.clear()
                return self._json(200, {})
            if p == "/__test/requests":
                if method == "DELETE":
                    REQUESTS.clear()
                    return self._json(200, {})
                return self._json(200, list(REQUESTS))
            if p == "/__test/uploads":
                return self._json(200, list(UPLOADS))
            if p == "/__test/streams":
                return self._json(200, [dict(s) for s in STREAMS])
            if p == "/__test/elsewhere":
                return self._json(200, {"url": ELSEWHERE["url"], "requests": list(ELSEWHERE["requests"])})
        if p == "/__test/text":
            return self._send(200, long_text(int(q.get("bytes", 1 << 20))), "text/plain; charset=utf-8")
        self._json(404, {"error": "not found"})


class ElsewhereHandler(BaseHTTPRequestHandler):
    """The other origin: records what reaches it (the headers tell whether a token came along)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _any(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        with LOCK:
            ELSEWHERE["requests"].append({"method": self.command, "path": self.path,
                                          "headers": {k.lower(): v for k, v in self.headers.items()}})
        data = b'{"landed": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--url-file")
    a = p.parse_args()
    ThreadingHTTPServer.daemon_threads = True
    elsewhere = ThreadingHTTPServer(("127.0.0.1", 0), ElsewhereHandler)
    # "localhost" rather than 127.0.0.1: another host name, so a client that drops credentials
    # on a host change is tested as such.
    ELSEWHERE["url"] = "http://localhost:%d" % elsewhere.server_address[1]
    threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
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
