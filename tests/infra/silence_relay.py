#!/usr/bin/env python3
"""A TCP relay on loopback whose connections can be silenced: a path that drops every packet.

    silence_relay.py --target HOST:PORT

Prints {"port": N} once it listens, then reads commands on standard input, one a line, and
answers each with one JSON line:
    silence   every connection open now goes silent: what either side sends is read and dropped,
              nothing is forwarded, nothing is closed (no FIN, no RST), as when a route dies.
              Connections opened afterwards are forwarded as before.
    conns     [{"id", "opened", "closed", "closed_by", "silenced", "up", "down"}] of every
              connection so far: times in time.time() seconds, "closed_by" "client" or
              "target", byte counts forwarded each way (up: client to target).
It ends when its standard input closes, so a test killed outright leaves no relay behind.
Only the standard library is used.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
import threading
import time


class Conn:
    def __init__(self, ident: int):
        self.id = ident
        self.opened = time.time()
        self.closed: float | None = None
        self.closed_by: str | None = None
        self.silenced: float | None = None
        self.up = 0
        self.down = 0

    def record(self) -> dict:
        return {"id": self.id, "opened": self.opened, "closed": self.closed, "closed_by": self.closed_by,
                "silenced": self.silenced, "up": self.up, "down": self.down}


CONNS: list[Conn] = []


async def pump(conn: Conn, src: asyncio.StreamReader, dst: asyncio.StreamWriter, side: str) -> None:
    try:
        while True:
            data = await src.read(65536)
            if not data:
                break
            if conn.silenced is not None:
                continue  # dropped on the dead path
            dst.write(data)
            await dst.drain()
            if side == "client":
                conn.up += len(data)
            else:
                conn.down += len(data)
    except (ConnectionError, OSError):
        pass
    if conn.closed is None:
        conn.closed, conn.closed_by = time.time(), side
    if conn.silenced is None:
        dst.close()


def serve_to(host: str, port: int):
    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        conn = Conn(len(CONNS) + 1)
        CONNS.append(conn)
        try:
            up_r, up_w = await asyncio.open_connection(host, port)
        except OSError:
            writer.close()
            conn.closed, conn.closed_by = time.time(), "target"
            return
        try:
            await asyncio.gather(pump(conn, reader, up_w, "client"), pump(conn, up_r, writer, "target"))
        except asyncio.CancelledError:
            pass  # the relay ends
        writer.close()
        up_w.close()
    return serve


def command(word: str) -> object:
    if word == "silence":
        now = time.time()
        for c in CONNS:
            if c.closed is None and c.silenced is None:
                c.silenced = now
        return {"ok": True, "at": now}
    if word == "conns":
        return [c.record() for c in CONNS]
    return {"error": f"unknown command {word!r}"}


async def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--target", required=True, help="HOST:PORT to forward to")
    args = ap.parse_args()
    host, port = args.target.rsplit(":", 1)
    server = await asyncio.start_server(serve_to(host, int(port)), "127.0.0.1", 0)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()

    def read_stdin() -> None:
        for line in sys.stdin:
            if not line.strip():
                continue
            # Commands run on the loop's thread, between the relay's reads.
            fut = asyncio.run_coroutine_threadsafe(_run(line.strip()), loop)
            print(json.dumps(fut.result()), flush=True)
        loop.call_soon_threadsafe(done.set)

    threading.Thread(target=read_stdin, daemon=True).start()
    await done.wait()


async def _run(word: str) -> object:
    return command(word)


if __name__ == "__main__":
    asyncio.run(main())
