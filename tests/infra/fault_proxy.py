#!/usr/bin/env python3
"""HTTP/1.1 forwarding proxy that injects faults on request, for tests of network code.

Run:
    fault_proxy.py --target http://127.0.0.1:8008 [--port 0] [--port-file F] [--url-file F]

Listens on 127.0.0.1 only and forwards every request to the target (one upstream connection
per request; client connections are kept alive). Faults are set at run time through a small
control API on the same port; Matrix paths never start with "/__", so the two cannot clash:

    POST   /__fault          add a rule (JSON body, see below) -> {"id": N}
    GET    /__fault          list rules with their hit counters
    DELETE /__fault          remove every rule
    DELETE /__fault/N        remove rule N
    GET    /__requests       the last 1000 forwarded requests: method, path (no query), fault, status
    DELETE /__requests       forget them

A rule:
    {"kind": "delay",      "ms": 500}                       wait, then forward normally
    {"kind": "drop"}                                         close the connection, no answer
    {"kind": "drop", "phase": "response"}                    forward, then close without answering
    {"kind": "status",     "status": 503, "body": {...}}     answer this status (JSON body optional)
    {"kind": "rate_limit", "retry_after_ms": 1500}           429, Retry-After, M_LIMIT_EXCEEDED
    {"kind": "truncate",   "bytes": 10}                      forward, send only the first N body bytes
                                                             (Content-Length keeps the full size)
Optional fields of every rule:
    "path_prefix": "/_matrix/client/v3/sync"   match only these paths (query string ignored)
    "method": "PUT"                             match only this method
    "skip": 2                                   let the first 2 matching requests through
    "count": 1                                  affect only the next K matching requests (default: all)
    "delay_ms": 200                             wait this long before applying the fault
The first live rule that matches a request applies; rules used up by "count" stay listed with
"remaining": 0 and no longer match.

The proxy never logs query strings or bodies, so tokens and message contents stay out of its log.
Only the Python standard library is used.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import os
import signal
import sys
import urllib.parse
import urllib.request
from dataclasses import dataclass, field

HOP_BY_HOP = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "proxy-connection",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "content-length",
    "host",
    "expect",
}
KINDS = {"delay", "drop", "status", "rate_limit", "truncate"}
MAX_HEADER_BYTES = 64 * 1024
REQUEST_LOG_SIZE = 1000
REASONS = {
    200: "OK",
    400: "Bad Request",
    404: "Not Found",
    429: "Too Many Requests",
    500: "Internal Server Error",
    502: "Bad Gateway",
    503: "Service Unavailable",
    504: "Gateway Timeout",
}


class BadMessage(Exception):
    pass


@dataclass
class Message:
    start_line: str
    headers: list[tuple[str, str]]
    body: bytes = b""

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None


@dataclass
class Rule:
    id: int
    kind: str
    spec: dict
    path_prefix: str = ""
    method: str | None = None
    skip: int = 0
    remaining: int | None = None
    hits: int = 0
    seen: int = field(default=0)

    def matches(self, method: str, path: str) -> bool:
        if self.remaining is not None and self.remaining <= 0:
            return False
        if self.method and self.method.upper() != method.upper():
            return False
        return path.startswith(self.path_prefix)

    def describe(self) -> dict:
        d = dict(self.spec)
        d.update(id=self.id, hits=self.hits, remaining=self.remaining)
        return d


def parse_rule(rule_id: int, spec: dict) -> Rule:
    if not isinstance(spec, dict):
        raise ValueError("rule must be a JSON object")
    kind = spec.get("kind")
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {sorted(KINDS)}")
    count = spec.get("count")
    if count is not None and (not isinstance(count, int) or count < 1):
        raise ValueError("count must be a positive integer")
    skip = spec.get("skip", 0)
    if not isinstance(skip, int) or skip < 0:
        raise ValueError("skip must be a non-negative integer")
    if kind == "truncate" and not isinstance(spec.get("bytes"), int):
        raise ValueError("truncate needs an integer 'bytes'")
    if kind == "status":
        status = spec.get("status", 500)
        if not isinstance(status, int) or not 100 <= status <= 599:
            raise ValueError("status must be an HTTP status code")
    if spec.get("phase", "request") not in ("request", "response"):
        raise ValueError("phase must be 'request' or 'response'")
    return Rule(
        id=rule_id,
        kind=kind,
        spec=spec,
        path_prefix=spec.get("path_prefix", ""),
        method=spec.get("method"),
        skip=skip,
        remaining=count,
    )


class FaultState:
    def __init__(self) -> None:
        self.rules: list[Rule] = []
        self.next_id = 1
        self.requests: list[dict] = []

    def add(self, spec: dict) -> Rule:
        rule = parse_rule(self.next_id, spec)
        self.next_id += 1
        self.rules.append(rule)
        return rule

    def take(self, method: str, path: str) -> Rule | None:
        for rule in self.rules:
            if not rule.matches(method, path):
                continue
            rule.seen += 1
            if rule.seen <= rule.skip:
                continue
            rule.hits += 1
            if rule.remaining is not None:
                rule.remaining -= 1
            return rule
        return None

    def record(self, entry: dict) -> None:
        self.requests.append(entry)
        if len(self.requests) > REQUEST_LOG_SIZE:
            del self.requests[: len(self.requests) - REQUEST_LOG_SIZE]


async def read_head(reader: asyncio.StreamReader) -> Message | None:
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise BadMessage("connection closed inside a message head") from e
    except asyncio.LimitOverrunError as e:
        raise BadMessage("message head too large") from e
    lines = raw.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise BadMessage("malformed header line")
        headers.append((name.strip(), value.strip()))
    return Message(lines[0], headers)


async def read_chunked(reader: asyncio.StreamReader) -> bytes:
    out = bytearray()
    while True:
        size_line = await reader.readuntil(b"\r\n")
        try:
            size = int(size_line.split(b";", 1)[0].strip(), 16)
        except ValueError as e:
            raise BadMessage("bad chunk size") from e
        if size == 0:
            # Trailers end with an empty line.
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(out)
        out += await reader.readexactly(size)
        await reader.readexactly(2)


async def read_body(reader: asyncio.StreamReader, msg: Message, until_eof: bool) -> bytes:
    te = (msg.header("transfer-encoding") or "").lower()
    if "chunked" in te:
        return await read_chunked(reader)
    length = msg.header("content-length")
    if length is not None:
        try:
            n = int(length)
        except ValueError as e:
            raise BadMessage("bad Content-Length") from e
        return await reader.readexactly(n)
    if until_eof:
        return await reader.read()
    return b""


def serialise(start_line: str, headers: list[tuple[str, str]], body: bytes) -> bytes:
    head = start_line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode("latin-1") + body


def json_response(status: int, payload, keep_alive: bool, extra=()) -> bytes:
    body = json.dumps(payload).encode()
    headers = [
        ("Content-Type", "application/json"),
        ("Content-Length", str(len(body))),
        ("Connection", "keep-alive" if keep_alive else "close"),
        *extra,
    ]
    return serialise(f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}", headers, body)


class Proxy:
    def __init__(self, target: str) -> None:
        u = urllib.parse.urlsplit(target)
        if u.scheme != "http" or not u.hostname:
            raise ValueError("target must be an http:// URL")
        self.target_host = u.hostname
        self.target_port = u.port or 80
        self.target_netloc = u.netloc
        self.state = FaultState()

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                req = await read_head(reader)
                if req is None:
                    break
                if (req.header("expect") or "").lower() == "100-continue":
                    # Clients such as libcurl otherwise wait a second before sending the body.
                    writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                    await writer.drain()
                req.body = await read_body(reader, req, until_eof=False)
                parts = req.start_line.split(" ")
                if len(parts) != 3:
                    raise BadMessage("malformed request line")
                method, target, version = parts
                path = urllib.parse.urlsplit(target).path
                conn = (req.header("connection") or "").lower()
                keep_alive = (
                    "close" not in conn if version == "HTTP/1.1" else "keep-alive" in conn
                )
                if path.startswith("/__"):
                    writer.write(self.control(method, path, req.body, keep_alive))
                    await writer.drain()
                else:
                    keep_alive = await self.serve(method, target, path, req, keep_alive, writer)
                if not keep_alive:
                    break
        except (BadMessage, ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    def control(self, method: str, path: str, body: bytes, keep_alive: bool) -> bytes:
        st = self.state
        if path == "/__fault" and method == "POST":
            try:
                rule = st.add(json.loads(body or b"null"))
            except (ValueError, json.JSONDecodeError) as e:
                return json_response(400, {"error": str(e)}, keep_alive)
            return json_response(200, {"id": rule.id}, keep_alive)
        if path == "/__fault" and method == "GET":
            return json_response(200, {"rules": [r.describe() for r in st.rules]}, keep_alive)
        if path == "/__fault" and method == "DELETE":
            st.rules.clear()
            return json_response(200, {}, keep_alive)
        if path.startswith("/__fault/") and method == "DELETE":
            rid = path[len("/__fault/"):]
            before = len(st.rules)
            st.rules = [r for r in st.rules if str(r.id) != rid]
            return json_response(200 if len(st.rules) < before else 404, {}, keep_alive)
        if path == "/__requests" and method == "GET":
            return json_response(200, {"requests": st.requests}, keep_alive)
        if path == "/__requests" and method == "DELETE":
            st.requests.clear()
            return json_response(200, {}, keep_alive)
        return json_response(404, {"error": "unknown control endpoint"}, keep_alive)

    async def forward(self, method: str, target: str, req: Message) -> Message:
        up_reader, up_writer = await asyncio.open_connection(
            self.target_host, self.target_port, limit=MAX_HEADER_BYTES
        )
        try:
            headers = [(k, v) for k, v in req.headers if k.lower() not in HOP_BY_HOP]
            headers += [
                ("Host", self.target_netloc),
                ("Content-Length", str(len(req.body))),
                ("Connection", "close"),
            ]
            up_writer.write(serialise(f"{method} {target} HTTP/1.1", headers, req.body))
            await up_writer.drain()
            while True:
                resp = await read_head(up_reader)
                if resp is None:
                    raise BadMessage("upstream closed without answering")
                status = int(resp.start_line.split(" ", 2)[1])
                if status >= 200 or status == 101:
                    break  # skip 1xx interim answers
            if method != "HEAD" and status not in (204, 304):
                resp.body = await read_body(up_reader, resp, until_eof=True)
            return resp
        finally:
            up_writer.close()

    async def serve(
        self,
        method: str,
        target: str,
        path: str,
        req: Message,
        keep_alive: bool,
        writer: asyncio.StreamWriter,
    ) -> bool:
        """Answers one request; returns whether the client connection stays open."""
        rule = self.state.take(method, path)
        entry = {"method": method, "path": path, "fault": rule.kind if rule else None}
        self.state.record(entry)
        spec = rule.spec if rule else {}
        if spec.get("delay_ms"):
            await asyncio.sleep(spec["delay_ms"] / 1000)
        kind = rule.kind if rule else None

        if kind == "delay":
            await asyncio.sleep(spec.get("ms", 0) / 1000)
        if kind == "drop" and spec.get("phase", "request") == "request":
            writer.transport.abort()
            return False
        if kind == "status":
            status = spec.get("status", 500)
            payload = spec.get("body", {"errcode": "M_UNKNOWN", "error": "Injected fault"})
            entry["status"] = status
            writer.write(json_response(status, payload, keep_alive))
            await writer.drain()
            return keep_alive
        if kind == "rate_limit":
            ms = int(spec.get("retry_after_ms", 1000))
            payload = {"errcode": "M_LIMIT_EXCEEDED", "error": "Too Many Requests",
                       "retry_after_ms": ms}
            entry["status"] = 429
            extra = [("Retry-After", str(max(1, math.ceil(ms / 1000))))]
            writer.write(json_response(429, payload, keep_alive, extra))
            await writer.drain()
            return keep_alive

        try:
            resp = await self.forward(method, target, req)
        except (OSError, BadMessage, asyncio.IncompleteReadError, ValueError):
            entry["status"] = 502
            writer.write(json_response(502, {"errcode": "M_UNKNOWN",
                                             "error": "Upstream unreachable"}, keep_alive))
            await writer.drain()
            return keep_alive
        status_text = resp.start_line.split(" ", 1)[1]
        entry["status"] = int(status_text.split(" ", 1)[0])
        if kind == "drop":  # phase "response": the upstream handled it, the answer is lost
            writer.transport.abort()
            return False
        headers = [(k, v) for k, v in resp.headers if k.lower() not in HOP_BY_HOP]
        if method == "HEAD":
            cl = resp.header("content-length")
            if cl is not None:
                headers.append(("Content-Length", cl))
        else:
            headers.append(("Content-Length", str(len(resp.body))))
        body = resp.body
        if kind == "truncate":
            body = body[: max(0, spec["bytes"])]
            keep_alive = False
        headers.append(("Connection", "keep-alive" if keep_alive else "close"))
        writer.write(serialise(f"HTTP/1.1 {status_text}", headers, body))
        await writer.drain()
        return keep_alive


def write_file(path: str, text: str) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


async def run(args: argparse.Namespace) -> None:
    proxy = Proxy(args.target)
    server = await asyncio.start_server(
        proxy.handle, "127.0.0.1", args.port, limit=MAX_HEADER_BYTES
    )
    port = server.sockets[0].getsockname()[1]
    url = f"http://127.0.0.1:{port}"
    if args.port_file:
        write_file(args.port_file, str(port))
    if args.url_file:
        write_file(args.url_file, url)
    print(f"[fault-proxy] listening on {url}, forwarding to {args.target}", file=sys.stderr,
          flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


def control(url: str, method: str, path: str, payload=None) -> dict:
    data = json.dumps(payload).encode() if payload is not None else None
    req = urllib.request.Request(url.rstrip("/") + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read() or b"{}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    sub = p.add_subparsers(dest="cmd")
    p.add_argument("--target", help="http://host:port to forward to")
    p.add_argument("--port", type=int, default=0, help="listen port (default: a free one)")
    p.add_argument("--port-file", help="write the listen port here")
    p.add_argument("--url-file", help="write the proxy's base URL here")
    ctl = sub.add_parser("ctl", help="control a running proxy")
    ctl.add_argument("url", help="the proxy's base URL")
    ctl.add_argument("action", choices=["add", "list", "clear", "requests"])
    ctl.add_argument("rule", nargs="?", help="JSON rule for 'add'")
    args = p.parse_args()
    if args.cmd == "ctl":
        if args.action == "add":
            out = control(args.url, "POST", "/__fault", json.loads(args.rule or "null"))
        elif args.action == "list":
            out = control(args.url, "GET", "/__fault")
        elif args.action == "clear":
            out = control(args.url, "DELETE", "/__fault")
        else:
            out = control(args.url, "GET", "/__requests")
        print(json.dumps(out, indent=2))
        return 0
    if not args.target:
        p.error("--target is required")
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
