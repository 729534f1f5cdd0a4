#!/usr/bin/env python3
"""morvex-headless end to end over the test stack's TLS + HTTP/2 front, as deployments are
reached: the stored session restored, sync, a message sent and one received; then the
connection silenced by a path that drops every packet (no FIN, no RST) and replaced within the
keep-alive's interval + timeout, with the message sent meanwhile arriving.

    headless_tls_e2e.py --build BUILD        (MORVEX_TEST_HS_DIR names the running stack)

The process is the product's binary as it ships: it trusts the stack's CA through the CA file
its TLS libraries read, replaced for it alone in a private mount namespace
(tests/infra/with-stack-ca.sh); exits 77 (skipped) where no namespace can be made. The program
reaches the front through tests/infra/silence_relay.py; the other user talks to Synapse over
plain http. Runs inside a fresh keyring session (tests/support/with-keyring.sh), like the app.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
INFRA = REPO / "tests" / "infra"
sys.path.insert(0, str(INFRA))
sys.path.insert(0, str(REPO / "bench"))
import synapse_stack  # noqa: E402
from whole_process import Headless  # noqa: E402  (the driver on pipes)

APP_ID = "raveda.quorvel.call.desktop"
SKIP = 77
# The product's keep-alive of its Matrix connections (session/build_client.cpp): a PING every
# 15 s, 20 s to answer. The product has no setting for them, so the test waits them out.
KEEPALIVE_S = 15 + 20
# Scheduling on a loaded two-core machine, and the engine's retry after the failure.
SLACK_S = 8


def log(msg: str) -> None:
    print(f"[headless-tls] {msg}", file=sys.stderr, flush=True)


def api(base: str, method: str, path: str, token: str, body=None) -> dict:
    req = urllib.request.Request(base + path, method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    req.add_header("Authorization", "Bearer " + token)
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


def send_text(base: str, token: str, room: str, body: str) -> None:
    q = urllib.parse.quote(room)
    api(base, "PUT", f"/_matrix/client/v3/rooms/{q}/send/m.room.message/t{uuid.uuid4().hex}", token,
        {"msgtype": "m.text", "body": body})


def wait_for(what: str, pred, seconds: float, every: float = 0.2):
    until = time.monotonic() + seconds
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > until:
            raise AssertionError(f"{what}: not within {seconds:g} s")
        time.sleep(every)


class Relay:
    def __init__(self, target: str):
        self.proc = subprocess.Popen([sys.executable, str(INFRA / "silence_relay.py"), "--target", target],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def ask(self, word: str):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def front_requests(access_log: Path) -> list[dict]:
    """The TLS front's access log: '$msec $server_protocol $ssl_protocol $connection METHOD PATH
    STATUS BYTES "ACCEPT-ENCODING"'."""
    out = []
    for line in access_log.read_text().splitlines():
        head, _, coding = line.partition(' "')
        words = head.split()
        if len(words) >= 8:
            out.append({"protocol": words[1], "conn": words[3], "method": words[4], "path": words[5],
                        "status": words[6], "coding": coding.rstrip('"')})
    return out


def ours_h2(r: dict) -> bool:
    """Sent by the product's HTTP/2 path: HTTP/2, and not curl's coding list (which adds zstd)."""
    return r["protocol"] == "HTTP/2.0" and "zstd" not in r["coding"]


def run(build: Path) -> int:
    state = Path(os.environ["MORVEX_TEST_HS_DIR"])
    info = json.loads((state / "stack.json").read_text())
    if "tls_url" not in info:
        raise AssertionError("the test stack has no TLS front (is nginx-light installed?)")
    plain, secret = info["base_url"], info["shared_secret"]
    suffix = uuid.uuid4().hex[:8]
    me = synapse_stack.register(plain, secret, f"hl{suffix}", f"hl-{suffix}-pw")
    peer = synapse_stack.register(plain, secret, f"hlpeer{suffix}", f"hlpeer-{suffix}-pw")
    room = api(plain, "POST", "/_matrix/client/v3/createRoom", me["access_token"],
               {"preset": "private_chat", "name": "over tls", "invite": [peer["user_id"]]})["room_id"]
    api(plain, "POST", f"/_matrix/client/v3/join/{urllib.parse.quote(room)}", peer["access_token"], {})

    relay = Relay(info["tls_url"].removeprefix("https://"))
    base = f"https://127.0.0.1:{relay.port}"
    config = Path(os.environ["XDG_CONFIG_HOME"]) / APP_ID
    config.mkdir(parents=True, exist_ok=True)
    (config / "settings.json").write_text(json.dumps({"homeserverUrl": base}))
    trust = [str(INFRA / "with-stack-ca.sh"), info["ca_file"]]

    signed = subprocess.run(trust + [str(build / "bench" / "headless_signin"), me["user_id"].split(":")[0][1:],
                                     me["password"]], capture_output=True, text=True, timeout=120)
    if signed.returncode == SKIP:
        log(signed.stderr.strip())
        return SKIP
    if signed.returncode != 0:
        raise AssertionError(f"headless_signin failed: {signed.stderr.strip()[-2000:]}")

    hl = Headless(build / "tools" / "headless" / "morvex-headless", dict(os.environ), trust)
    try:
        # Restore, sync.
        assert hl.call("ensure_session") is True, "the stored session was not restored"
        hl.call("start_sync")
        wait_for("the room in list_rooms", lambda: any(r["id"] == room for r in hl.call("list_rooms")), 60, 0.5)

        # Send: the other user reads it from Synapse.
        nonce = hl.call("whoami")["sessionNonce"]
        txn = f"tls-{suffix}"
        hl.call("send_message", {"roomId": room, "body": "over tls and http/2", "txn": txn, "session": nonce}, 60)

        def peer_sees(body: str):
            msgs = api(plain, "GET", f"/_matrix/client/v3/rooms/{urllib.parse.quote(room)}/messages?dir=b&limit=20",
                       peer["access_token"])
            return any(e.get("content", {}).get("body") == body for e in msgs.get("chunk", []))
        wait_for("our message at the other user", lambda: peer_sees("over tls and http/2"), 30)

        # Receive.
        def shown(body: str) -> bool:
            return body in json.dumps(hl.call("room_previews", {"roomIds": [room]}), ensure_ascii=False)
        send_text(plain, peer["access_token"], room, "hello over tls")
        wait_for("the other user's message in room_previews", lambda: shown("hello over tls"), 30)

        # Those requests came through the product's HTTP/2 path: our send's request, and the
        # engine's sync requests, on one HTTP/2 connection.
        # The front logs a request once its stream has closed, which may come after the client
        # has read the answer: the lines are waited for.
        def our_send_and_syncs():
            reqs = front_requests(Path(info["tls_access_log"]))
            sends = [r for r in reqs if r["path"].endswith(f"/send/m.room.message/{txn}")]
            on_conn = [r for r in reqs if sends and r["conn"] == sends[0]["conn"]]
            syncs = [r for r in on_conn if r["path"].endswith("/sync")]
            return (reqs, sends, on_conn, syncs) if syncs else None
        reqs, sends, on_conn, syncs = wait_for("our send and a sync request on its connection in the front's log",
                                               our_send_and_syncs, 30, 0.25)
        assert len(sends) == 1, f"our send at the front: {sends}"
        assert all(ours_h2(r) for r in on_conn), [r for r in on_conn if not ours_h2(r)]
        log(f"{len(on_conn)} requests on one HTTP/2 connection, {len(syncs)} of them sync requests")

        # The path dies silently; a message sent meanwhile still arrives once the connection is
        # replaced.
        before = {c["id"] for c in relay.ask("conns")}
        silenced_at = relay.ask("silence")["at"]
        send_text(plain, peer["access_token"], room, "sent while the path was dead")
        wait_for("the message sent during the silence", lambda: shown("sent while the path was dead"),
                 KEEPALIVE_S + 3 * SLACK_S, 0.25)
        arrived = time.time() - silenced_at
        conns = relay.ask("conns")
        silenced = [c for c in conns if c["id"] in before and c["silenced"]]
        fresh = [c for c in conns if c["id"] not in before]
        assert silenced and fresh, f"connections: {conns}"
        closed = [c["closed"] - silenced_at for c in silenced if c["closed_by"] == "client"]
        replaced = min(c["opened"] for c in fresh) - silenced_at
        log(f"silenced connection closed by the client after {', '.join(f'{s:.1f}' for s in closed)} s, "
            f"a new one opened after {replaced:.1f} s, the message shown after {arrived:.1f} s "
            f"(interval + timeout {KEEPALIVE_S} s)")
        assert closed and max(closed) <= KEEPALIVE_S + SLACK_S, f"the dead connection was not closed in time: {silenced}"
        assert replaced <= KEEPALIVE_S + SLACK_S, f"no new connection within {KEEPALIVE_S} s + slack: {replaced:.1f} s"
        # The new connection is our HTTP/2 path's: sync requests of that path on a connection the
        # front had not seen before. The log is the shared stack's, so other tests' requests are
        # in it too; and the front logs a request once its stream has closed, which may come
        # after the client has read the answer (a long poll closes when its time-out ends).
        known = {r["conn"] for r in reqs}

        def syncs_on_new_connections():
            return [r for r in front_requests(Path(info["tls_access_log"]))[len(reqs):]
                    if r["path"].endswith("/sync") and ours_h2(r) and r["conn"] not in known]
        wait_for("our path's sync on a new connection in the front's log", syncs_on_new_connections, 45, 0.25)
    finally:
        hl.close()
        relay.close()
    log("ok")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--build", type=Path, required=True)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.inside:
        if not os.environ.get("MORVEX_TEST_HS_DIR"):
            log("MORVEX_TEST_HS_DIR is not set")
            return 1
        return subprocess.run(["sh", str(REPO / "tests" / "support" / "with-keyring.sh"), sys.executable,
                               str(Path(__file__).resolve()), "--build", str(args.build.resolve()), "--inside"]).returncode
    try:
        return run(args.build)
    except AssertionError as e:
        log(f"FAILED: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
