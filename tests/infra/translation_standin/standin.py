#!/usr/bin/env python3
"""A stand-in for the company's translation service, for tests.

    standin.py [--port N] [--url-file F]

    POST /translate     {"format", "q", "source", "target"} → {"translatedText": "[<target>] <q>"}
                        (a JSON body other than an object with a string "q" answers 400)

Test controls (no authentication, loopback only):

    POST   /__test/answer    {"status"?, "body"?, "raw"?, "delay_ms"?, "count"?}
                             the next `count` (default 1; 0 = every) /translate calls answer
                             this instead: `body` as JSON, or `raw` as text
    DELETE /__test/answer
    GET    /__test/requests  every /translate request seen: {"path", "headers", "body"}
    DELETE /__test/requests

The URL (http://127.0.0.1:PORT) is written to --url-file, or else printed on standard output.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS: list[dict] = []
ANSWERS: list[dict] = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status: int, payload, raw: str | None = None):
        data = raw.encode() if raw is not None else json.dumps(payload, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if raw is None else "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__test/requests":
            with LOCK:
                return self._send(200, list(REQUESTS))
        self._send(404, {"error": "not found"})

    def do_DELETE(self):
        with LOCK:
            if self.path == "/__test/requests":
                REQUESTS.clear()
            elif self.path == "/__test/answer":
                ANSWERS.clear()
            else:
                return self._send(404, {"error": "not found"})
        self._send(200, {})

    def do_POST(self):
        body = self._body()
        if self.path == "/__test/answer":
            spec = json.loads(body or b"{}")
            spec.setdefault("count", 1)
            with LOCK:
                ANSWERS.append(spec)
            return self._send(200, {})
        if self.path != "/translate":
            return self._send(404, {"error": "not found"})
        text = body.decode("utf-8", "replace")
        with LOCK:
            REQUESTS.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": text})
            spec = None
            if ANSWERS:
                spec = ANSWERS[0]
                if spec["count"] > 0:
                    spec["count"] -= 1
                    if spec["count"] == 0:
                        ANSWERS.pop(0)
        if spec is not None:
            if spec.get("delay_ms"):
                time.sleep(spec["delay_ms"] / 1000.0)
            return self._send(spec.get("status", 200), spec.get("body"), spec.get("raw"))
        try:
            req = json.loads(text)
        except ValueError:
            return self._send(400, {"error": "body is not JSON"})
        if not isinstance(req, dict) or not isinstance(req.get("q"), str):
            return self._send(400, {"error": "q missing"})
        self._send(200, {"translatedText": "[%s] %s" % (req.get("target"), req["q"]),
                         "detectedLanguage": {"language": "en", "confidence": 90}})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--url-file")
    a = p.parse_args()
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
