#!/usr/bin/env python3
"""Stand-in for the log endpoint of the escrow and DLP service, for the log-upload tests.

    volq_standin.py --port-file FILE [--token TOKEN]

Listens on 127.0.0.1 (a free port, written to FILE once it listens) and serves
  POST /volq/v1/logs   records the JSON body and answers the configured status (default 200);
                       answers 401 when --token is given and the bearer differs
  POST /__status       {"status": N} sets the status of the log endpoint
  GET  /__received     the recorded bodies, oldest first, with the Authorization header seen
It exits on SIGTERM or when its parent's stdin closes.
"""
import argparse
import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

state = {"status": 200, "received": [], "lock": threading.Lock()}


class Handler(BaseHTTPRequestHandler):
    expected_token = None

    def log_message(self, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _answer(self, status, payload=None):
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self._body()
        if self.path == "/__status":
            with state["lock"]:
                state["status"] = int(json.loads(body or b"{}").get("status", 200))
            return self._answer(200, {})
        if self.path == "/volq/v1/logs":
            auth = self.headers.get("Authorization", "")
            if self.expected_token is not None and auth != "Bearer " + self.expected_token:
                return self._answer(401, {"error": "bad token"})
            try:
                parsed = json.loads(body)
            except ValueError:
                return self._answer(400, {"error": "not json"})
            with state["lock"]:
                state["received"].append({"authorization": auth, "body": parsed, "raw": body.decode("utf-8")})
                status = state["status"]
            return self._answer(status, {"ok": status < 300})
        self._answer(404, {"error": "no such path"})

    def do_GET(self):
        if self.path == "/__received":
            with state["lock"]:
                return self._answer(200, state["received"])
        self._answer(404, {"error": "no such path"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--token")
    args = ap.parse_args()
    Handler.expected_token = args.token
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
