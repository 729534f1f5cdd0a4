#!/usr/bin/env python3
"""HTTP/2 TLS test server for the HTTP client's tests, with a frame log and a stallable relay.

Run (Debian's python3 with python3-h2):
    h2_server.py --dir DIR [--max-streams N]

Makes a test CA and a certificate for 127.0.0.1 and localhost in DIR with the openssl CLI,
then listens on 127.0.0.1 on four ports and prints one JSON line:
    {"h2": PORT, "h1": PORT, "relay": PORT, "wild": PORT, "ca": "DIR/ca.pem"}
  h2     TLS, ALPN "h2" (HTTP/2 only); the certificate names 127.0.0.1, localhost and
         xn--e1aybc.example (the punycode form of an internationalised name)
  h1     TLS, ALPN "http/1.1" (a minimal HTTP/1.1 answerer: every request gets 200 and
         {"proto": "http/1.1", "path": ...})
  relay  plain TCP forwarder to the h2 port; "stall" makes it stop forwarding both ways
         while keeping every TCP connection open (what arrives meanwhile is held), "resume"
         lets bytes through again; the client closing its side is logged as RELAY_EOF
  wild   the h2 server with a certificate for "f*.example" (a partial wildcard) and
         "*.wild.example"

Commands on standard input, one a line, each answered by one JSON line on standard output:
    log        the frame log: [{"conn": N, "t": seconds, "frame": "PING", ...}, ...]
    clear      forget the log
    stall | resume
    drop       reset every relayed TCP connection (RST, no goodbye)
    goaway     send GOAWAY (NO_ERROR) on every open HTTP/2 connection
    throttle R the relay forwards at most R bytes a second each way (0: no limit); what
               arrives meanwhile queues in the relay without bound, as in the deep buffer
               of a slow link
    badacks on|off  answer PINGs with an ACK whose payload is not the PING's
    streams N  send SETTINGS with MAX_CONCURRENT_STREAMS N on every open HTTP/2 connection
               (new connections keep the limit of --max-streams); the client's ACK is
               logged as SETTINGS_ACK
    quit

HTTP/2 paths (query parameters in brackets):
    /echo                     200, JSON: method, path, headers, body (text)
    /bytes?n=N[&chunk=K][&delay_ms=D][&nolen=1][&status=S][&coding=C[&corrupt=1]]
                              N bytes of "0123456789" repeated, in pieces of K with a pause of D;
                              with C (gzip, deflate, br, identity, or raw-deflate: a bare deflate
                              stream labelled "deflate") sent in that content coding whatever the
                              request accepts, and with corrupt=1 cut in the middle
                              and followed by bytes no decoder takes, with cut=1 only cut
                              in the middle (content-length says the cut length);
                              [&layers=L] applies C L times (L names in one field,
                              or in L fields with fields=1); [&trail=T] puts T zero bytes
                              after the first (innermost) coded stream, inside the others
    /status?code=C[&body=B][&coding=C]  status C with body B (labelled with content coding C)
    /headers?count=N&size=S   200 with N header fields of S bytes each
    /pingflood?n=N            N PINGs at once, then 200 "ok"
    /hang                     never answers
    /empty?every_ms=D         head (200, no length), then an empty DATA frame every D ms, forever
    /early?len=N              answers the head (200, content-length N) as soon as the request's
                              head arrives, before its body, and then nothing
    /stall?n=N                head with content-length N and half the body, then nothing
    /refuse[?key=K&times=T&mode=M]  refuses the request: with M "goaway" (the default) by a
                              GOAWAY naming the stream before this one, with "rst" by
                              RST_STREAM (REFUSED_STREAM), with "late" by a head (200) and then
                              RST_STREAM (REFUSED_STREAM); with a key only its first T requests
                              (then it answers as /echo)
The server never logs bodies or header values.
"""

from __future__ import annotations

import argparse
import asyncio
import gzip
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

START = time.monotonic()
LOG: list[dict] = []
CONNS: dict[int, "H2Conn"] = {}
RELAY_RUNNING: asyncio.Event | None = None
RELAY_CONNS: list = []
RELAY_RATE = 0  # bytes a second towards the client, 0: no limit
MAX_STREAMS = 100
BAD_ACKS = False
REFUSALS: dict[str, int] = {}


def log(conn: int, frame: str, **kw) -> None:
    entry = {"conn": conn, "t": round(time.monotonic() - START, 3), "frame": frame}
    entry.update(kw)
    LOG.append(entry)


def encode_layers(data: bytes, q: dict) -> tuple[bytes, list[str]]:
    names = []
    for i in range(int(q.get("layers", "1"))):
        data, name = encode(data, q["coding"], False)
        if i == 0 and "trail" in q:
            data += bytes(int(q["trail"]))
        names.append(name)
    if "corrupt" in q:
        data = data[:len(data) // 2] + b"\xff" * 64  # past any header, a block no decoder takes
    elif "cut" in q:
        data = data[:len(data) // 2]
    return data, names


def encode(data: bytes, coding: str, corrupt: bool) -> tuple[bytes, str]:
    if coding == "gzip":
        out = gzip.compress(data)
    elif coding == "deflate":
        out = zlib.compress(data)
    elif coding == "raw-deflate":
        c = zlib.compressobj(wbits=-15)
        out = c.compress(data) + c.flush()
        coding = "deflate"
    elif coding == "br":
        out = subprocess.run(["brotli", "-q", "5", "-c"], input=data, check=True, capture_output=True).stdout
    else:
        out = data
    if corrupt:
        out = out[:len(out) // 2] + b"\xff" * 64  # past any header, a block no decoder takes
    return out, coding


def make_certs(d: str) -> None:
    os.makedirs(d, exist_ok=True)
    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
        "-days", "2", "-subj", "/CN=Morvex test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr",
        "-subj", "/CN=localhost")
    # Both certificates share the server's key: a second key would slow every start.
    for name, names in (("server", "IP:127.0.0.1,DNS:localhost,DNS:xn--e1aybc.example"),
                        ("wild", "DNS:f*.example,DNS:*.wild.example")):
        with open(f"{d}/{name}.cnf", "w") as f:
            f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-out", f"{d}/{name}.pem", "-days", "2", "-extfile", f"{d}/{name}.cnf")


def tls_context(d: str, alpn: list[str], cert: str = "server") -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(f"{d}/{cert}.pem", f"{d}/server.key")
    ctx.set_alpn_protocols(alpn)
    return ctx


class H2Conn:
    next_id = 1

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.id = H2Conn.next_id
        H2Conn.next_id += 1
        self.reader = reader
        self.writer = writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        table = self.conn._frame_dispatch_table
        acked = table[hyperframe.frame.PingFrame]

        def receive_ping(frame):  # h2 answers PINGs itself; "badacks" spoils the payload
            frames, events = acked(frame)
            if BAD_ACKS:
                for f in frames:
                    f.opaque_data = bytes(b ^ 0xFF for b in f.opaque_data)
            return frames, events
        table[hyperframe.frame.PingFrame] = receive_ping
        self.window = asyncio.Event()
        self.requests: dict[int, dict] = {}
        self.tasks: set = set()

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    async def run(self) -> None:
        CONNS[self.id] = self
        log(self.id, "OPEN")
        self.conn.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: MAX_STREAMS})
        self.conn.initiate_connection()
        if MAX_STREAMS == 0:
            # 0 is advertised, but h2 would end the connection at the first stream: each stream
            # is refused (REFUSED_STREAM) by handle() instead, as the limit means.
            self.conn.local_settings = h2.settings.Settings(
                client=False, initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 2**31 - 1})
        self.flush()
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    log(self.id, "PROTOCOL_ERROR", why=str(e))
                    self.flush()
                    break
                for ev in events:
                    self.handle(ev)
                self.flush()
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            log(self.id, "CLOSED")
            CONNS.pop(self.id, None)
            for t in self.tasks:
                t.cancel()
            self.writer.close()

    def handle(self, ev) -> None:
        if isinstance(ev, h2.events.RequestReceived):
            h = dict(ev.headers)
            self.requests[ev.stream_id] = {"headers": ev.headers, "body": bytearray()}
            target = urllib.parse.urlsplit(h.get(":path", ""))
            log(self.id, "HEADERS", stream=ev.stream_id, path=target.path, end_stream=ev.stream_ended is not None)
            if target.path == "/early":
                q = {k: v[0] for k, v in urllib.parse.parse_qs(target.query).items()}
                self.head(ev.stream_id, 200, [("content-length", q.get("len", "0"))])
            if MAX_STREAMS == 0:
                self.requests.pop(ev.stream_id)
                self.conn.reset_stream(ev.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                log(self.id, "SENT_RST_STREAM", stream=ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            r = self.requests.get(ev.stream_id)
            if r is not None:
                r["body"] += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            log(self.id, "DATA", stream=ev.stream_id, length=len(ev.data))
        elif isinstance(ev, h2.events.StreamEnded):
            r = self.requests.get(ev.stream_id)
            if r is not None:
                t = asyncio.ensure_future(self.answer(ev.stream_id, r))
                self.tasks.add(t)
                t.add_done_callback(self.tasks.discard)
        elif isinstance(ev, h2.events.StreamReset):
            log(self.id, "RST_STREAM", stream=ev.stream_id, code=int(ev.error_code))
            self.requests.pop(ev.stream_id, None)
            self.window.set()
        elif isinstance(ev, h2.events.PingReceived):
            log(self.id, "PING", streams=len(self.requests))
        elif isinstance(ev, h2.events.PingAckReceived):
            log(self.id, "PING_ACK")
        elif isinstance(ev, h2.events.SettingsAcknowledged):
            log(self.id, "SETTINGS_ACK")
        elif isinstance(ev, h2.events.ConnectionTerminated):
            log(self.id, "GOAWAY", code=int(ev.error_code))
        elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            if isinstance(ev, h2.events.WindowUpdated):
                log(self.id, "WINDOW_UPDATE", stream=ev.stream_id)
            else:  # the client's bound of a header list tells the HTTP/2 path from curl
                limit = ev.changed_settings.get(h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE)
                log(self.id, "SETTINGS", max_header_list_size=limit.new_value if limit else None)
            self.window.set()

    async def send_body(self, sid: int, data: bytes, end: bool = True) -> None:
        while data:
            if sid not in self.requests:
                return
            n = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size, len(data))
            if n <= 0:
                self.window.clear()
                await self.window.wait()
                continue
            self.conn.send_data(sid, data[:n])
            self.flush()
            data = data[n:]
        if end:
            self.conn.end_stream(sid)
            self.flush()

    async def answer(self, sid: int, r: dict) -> None:
        try:
            await self.route(sid, r)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
            pass
        finally:
            self.requests.pop(sid, None)

    def head(self, sid: int, status: int, headers: list[tuple[str, str]], end: bool = False) -> None:
        self.conn.send_headers(sid, [(":status", str(status))] + headers, end_stream=end)
        self.flush()

    async def route(self, sid: int, r: dict) -> None:
        h = dict(r["headers"])
        url = urllib.parse.urlsplit(h.get(":path", "/"))
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        path = url.path
        if path == "/echo":
            body = json.dumps({"method": h.get(":method"), "path": h.get(":path"),
                               "headers": {k: v for k, v in r["headers"] if not k.startswith(":")},
                               "body": r["body"].decode("utf-8", "replace")}).encode()
            self.head(sid, 200, [("content-type", "application/json"), ("content-length", str(len(body))),
                                 ("x-proto", "h2")])
            await self.send_body(sid, body)
        elif path == "/bytes":
            n = int(q.get("n", "0"))
            chunk = int(q.get("chunk", "16384"))
            delay = int(q.get("delay_ms", "0")) / 1000
            data = (b"0123456789" * (n // 10 + 1))[:n]
            hdrs = [("content-type", "application/octet-stream")]
            if "coding" in q:
                data, names = encode_layers(data, q)
                if "fields" in q:
                    hdrs += [("content-encoding", n) for n in reversed(names)]
                else:
                    hdrs.append(("content-encoding", ", ".join(names)))
            if "nolen" not in q:
                hdrs.append(("content-length", str(len(data))))
            if h.get(":method") == "HEAD":
                self.head(sid, int(q.get("status", "200")), hdrs, end=True)
                return
            self.head(sid, int(q.get("status", "200")), hdrs, end=not data)
            for i in range(0, len(data), chunk):
                if delay:
                    await asyncio.sleep(delay)
                await self.send_body(sid, data[i:i + chunk], end=i + chunk >= len(data))
        elif path == "/status":
            body = q.get("body", "").encode()
            hdrs = [("content-length", str(len(body)))]
            if "coding" in q:
                hdrs.append(("content-encoding", q["coding"]))
            self.head(sid, int(q.get("code", "500")), hdrs, end=not body)
            if body:
                await self.send_body(sid, body)
        elif path == "/headers":
            size = int(q.get("size", "100"))
            fill = [(f"x-fill-{i}", "v" * size) for i in range(int(q.get("count", "1")))]
            self.head(sid, 200, [("content-length", "2")] + fill)
            await self.send_body(sid, b"ok")
        elif path == "/pingflood":
            for i in range(int(q.get("n", "5000"))):
                self.conn.ping(i.to_bytes(8, "big"))
            self.flush()
            self.head(sid, 200, [("content-length", "2")])
            await self.send_body(sid, b"ok")
        elif path in ("/hang", "/early"):
            await asyncio.sleep(3600)
        elif path == "/empty":
            self.head(sid, 200, [("content-type", "application/octet-stream")])
            while True:
                await asyncio.sleep(int(q.get("every_ms", "50")) / 1000)
                self.conn.send_data(sid, b"")
                self.flush()
        elif path == "/stall":
            n = int(q.get("n", "1000"))
            self.head(sid, 200, [("content-length", str(n))])
            await self.send_body(sid, b"x" * (n // 2), end=False)
            await asyncio.sleep(3600)
        elif path == "/refuse" and ("key" not in q or REFUSALS.get(q["key"], 0) < int(q.get("times", "1"))):
            if "key" in q:
                REFUSALS[q["key"]] = REFUSALS.get(q["key"], 0) + 1
            if q.get("mode") == "late":
                self.head(sid, 200, [("content-length", "100")])
            if q.get("mode") in ("rst", "late"):
                self.conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
                self.flush()
                log(self.id, "SENT_RST_STREAM", stream=sid)
                return
            self.conn.close_connection(last_stream_id=max(0, sid - 2))
            self.flush()
            log(self.id, "SENT_GOAWAY", last_stream=max(0, sid - 2))
        elif path == "/refuse":
            body = json.dumps({"method": h.get(":method"), "body": r["body"].decode("utf-8", "replace")}).encode()
            self.head(sid, 200, [("content-type", "application/json"), ("content-length", str(len(body)))])
            await self.send_body(sid, body)
        else:
            self.head(sid, 404, [("content-length", "0")], end=True)


async def serve_h2(reader, writer) -> None:
    await H2Conn(reader, writer).run()


async def serve_h1(reader, writer) -> None:
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target = lines[0].split(" ")[:2]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if length:
                await reader.readexactly(length)
            body = json.dumps({"proto": "http/1.1", "method": method, "path": target}).encode()
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-proto: http/1.1\r\n"
                         b"content-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
        pass
    finally:
        writer.close()


async def pipe(src: asyncio.StreamReader, dst: asyncio.StreamWriter, towards_client: bool) -> None:
    # Reads all the time and holds what it read while stalled or throttled: the queue is the
    # deep buffer of a slow link, and the client's side closing is seen even during a stall.
    queue: asyncio.Queue = asyncio.Queue()

    async def forward() -> None:
        while True:
            data = await queue.get()
            if data is None:
                break
            while data:
                await RELAY_RUNNING.wait()
                piece = data
                if RELAY_RATE:
                    piece = data[:max(1, RELAY_RATE // 50)]
                dst.write(piece)
                await dst.drain()
                data = data[len(piece):]
                if RELAY_RATE:
                    await asyncio.sleep(len(piece) / RELAY_RATE)

    sender = asyncio.ensure_future(forward())
    try:
        while True:
            data = await src.read(65536)
            if not data:
                break
            queue.put_nowait(data)
        if not towards_client:
            log(0, "RELAY_EOF")
        queue.put_nowait(None)
        await sender
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()
    finally:
        dst.close()


def relay_to(port: int):
    async def serve(reader, writer) -> None:
        up_r, up_w = await asyncio.open_connection("127.0.0.1", port)
        RELAY_CONNS.append(writer)
        await asyncio.gather(pipe(reader, up_w, False), pipe(up_r, writer, True))
    return serve


def command(line: str) -> object:
    global RELAY_RATE, BAD_ACKS
    word = line.strip()
    if word == "log":
        return LOG
    if word == "clear":
        LOG.clear()
        return {"ok": True}
    if word == "stall":
        RELAY_RUNNING.clear()
        return {"ok": True}
    if word == "resume":
        RELAY_RUNNING.set()
        return {"ok": True}
    if word == "drop":
        for w in RELAY_CONNS:
            w.transport.abort()
        RELAY_CONNS.clear()
        return {"ok": True}
    if word.startswith("throttle "):
        RELAY_RATE = int(word.split()[1])
        return {"ok": True}
    if word.startswith("streams "):
        n = int(word.split()[1])
        for c in list(CONNS.values()):
            c.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: n})
            c.flush()
        return {"ok": True}
    if word.startswith("badacks "):
        BAD_ACKS = word.split()[1] == "on"
        return {"ok": True}
    if word == "goaway":
        for c in list(CONNS.values()):
            c.conn.close_connection()
            c.flush()
            log(c.id, "SENT_GOAWAY")
        return {"ok": True}
    return {"error": "unknown command"}


async def run_command(line: str) -> object:
    return command(line)


async def main() -> None:
    global RELAY_RUNNING, MAX_STREAMS
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--max-streams", type=int, default=100)
    args = ap.parse_args()
    MAX_STREAMS = args.max_streams
    make_certs(args.dir)
    RELAY_RUNNING = asyncio.Event()
    RELAY_RUNNING.set()
    h2s = await asyncio.start_server(serve_h2, "127.0.0.1", 0, ssl=tls_context(args.dir, ["h2"]))
    h1s = await asyncio.start_server(serve_h1, "127.0.0.1", 0, ssl=tls_context(args.dir, ["http/1.1"]))
    wild = await asyncio.start_server(serve_h2, "127.0.0.1", 0, ssl=tls_context(args.dir, ["h2"], "wild"))
    h2_port = h2s.sockets[0].getsockname()[1]
    relay = await asyncio.start_server(relay_to(h2_port), "127.0.0.1", 0)
    print(json.dumps({"h2": h2_port, "h1": h1s.sockets[0].getsockname()[1],
                      "relay": relay.sockets[0].getsockname()[1], "wild": wild.sockets[0].getsockname()[1],
                      "ca": f"{args.dir}/ca.pem"}), flush=True)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()

    def read_stdin() -> None:
        for line in sys.stdin:
            if line.strip() == "quit":
                break
            fut = asyncio.run_coroutine_threadsafe(run_command(line), loop)
            print(json.dumps(fut.result()), flush=True)
        loop.call_soon_threadsafe(done.set)

    threading.Thread(target=read_stdin, daemon=True).start()
    await done.wait()


if __name__ == "__main__":
    asyncio.run(main())
