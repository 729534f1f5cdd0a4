#!/usr/bin/env python3
"""Peak memory of an initial sync of 1,000 rooms x 20 messages against a real Synapse.

    bench/sync_peak_rss.py --driver BUILD/bench/sync_peak_rss [--rooms 1000] [--messages 20]
                           [--state-dir DIR] [--runs 3]

Starts a persistent private Synapse (tests/infra/synapse_stack.py) in DIR (default
${XDG_CACHE_HOME:-~/.cache}/morvex/peak-rss-hs), and fills it once: a user "peer" creates the
rooms, invites "peak", who joins; "peer" then sends the messages. Rooms are created, joined and
filled by 16 concurrent requests; filling 1,000 x 20 takes a few minutes the first time and is
kept for later runs (DIR/populated.json).

Then runs the driver (bench/sync_peak_rss.cpp) as a fresh device over an empty store, --runs
times, and once more over the last store (a restart), and prints each run's JSON line plus the
median of the fresh runs. The driver's process is the measured one: its VmHWM is the peak
resident set through the whole initial sync.

Not part of CTest (it takes minutes); the closing figures of the room-list work come from it.
Only the Python standard library is used.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STACK = REPO / "tests" / "infra" / "synapse_stack.py"


def cache_home() -> Path:
    return Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")


class Api:
    def __init__(self, base: str, token: str):
        self.base = base
        self.token = token
        self.txn = 0
        self.lock = threading.Lock()

    def call(self, method: str, path: str, body: dict | None = None) -> dict:
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.token)
        req.add_header("Content-Type", "application/json")
        for attempt in range(5):
            try:
                with urllib.request.urlopen(req, timeout=120) as r:
                    return json.loads(r.read() or b"{}")
            except urllib.error.HTTPError as e:
                if e.code == 429 or e.code >= 500:
                    time.sleep(0.5 * (attempt + 1))
                    continue
                raise
        raise RuntimeError(f"{method} {path} kept failing")

    def next_txn(self) -> str:
        with self.lock:
            self.txn += 1
            return f"t{os.getpid()}_{self.txn}_{time.time_ns()}"


def register(state_dir: Path, name: str) -> dict:
    out = subprocess.run([sys.executable, str(STACK), "register", str(state_dir), name, "--password", name + "-pass"],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def login(base: str, name: str) -> dict:
    body = {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": name},
            "password": name + "-pass", "initial_device_display_name": "peak-rss"}
    req = urllib.request.Request(base + "/_matrix/client/v3/login", data=json.dumps(body).encode(), method="POST")
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def populate(state_dir: Path, base: str, rooms: int, messages: int) -> dict:
    marker = state_dir / "populated.json"
    if marker.exists():
        info = json.loads(marker.read_text())
        if info.get("rooms") == rooms and info.get("messages") == messages:
            return info
        sys.exit(f"{state_dir} holds another account shape; pass another --state-dir")
    peer = register(state_dir, "peer")
    peak = register(state_dir, "peak")
    peer_api = Api(base, peer["access_token"])
    peak_api = Api(base, peak["access_token"])
    started = time.time()

    def make_room(i: int) -> str:
        body = {"preset": "private_chat", "name": f"Room {i:04d}", "invite": [peak["user_id"]]}
        room = peer_api.call("POST", "/_matrix/client/v3/createRoom", body)["room_id"]
        peak_api.call("POST", f"/_matrix/client/v3/join/{urllib.parse.quote(room)}", {})
        return room

    def fill(room: str) -> None:
        q = urllib.parse.quote(room)
        for m in range(messages):
            body = {"msgtype": "m.text", "body": f"Message {m} in {room}: the quick brown fox jumps over the lazy dog"}
            peer_api.call("PUT", f"/_matrix/client/v3/rooms/{q}/send/m.room.message/{peer_api.next_txn()}", body)

    with ThreadPoolExecutor(16) as pool:
        ids = list(pool.map(make_room, range(rooms)))
        print(f"[peak-rss] {rooms} rooms created in {time.time() - started:.0f}s", file=sys.stderr)
        list(pool.map(fill, ids))
    print(f"[peak-rss] {rooms} x {messages} messages in {time.time() - started:.0f}s", file=sys.stderr)
    info = {"rooms": rooms, "messages": messages, "peak_user": peak["user_id"]}
    marker.write_text(json.dumps(info))
    return info


def run_driver(driver: Path, base: str, session: dict, store: Path, rooms: int) -> dict:
    cmd = [str(driver), "--homeserver", base, "--user", session["user_id"], "--token", session["access_token"],
           "--device", session["device_id"], "--store", str(store), "--rooms", str(rooms)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        sys.exit(f"the driver failed ({out.returncode}): {out.stderr.strip()}")
    line = out.stdout.strip().splitlines()[-1]
    return json.loads(line)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True, type=Path)
    ap.add_argument("--rooms", type=int, default=1000)
    ap.add_argument("--messages", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--state-dir", type=Path, default=cache_home() / "morvex" / "peak-rss-hs")
    ap.add_argument("--stop", action="store_true", help="stop the homeserver afterwards")
    args = ap.parse_args()

    args.state_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(STACK), "start", str(args.state_dir), "--persistent", "--no-proxy"],
                   check=True, stdout=subprocess.DEVNULL)
    try:
        base = (args.state_dir / "base_url").read_text().strip()
        populate(args.state_dir, base, args.rooms, args.messages)
        fresh = []
        store = None
        session = None
        for _ in range(max(args.runs, 1)):
            if store:
                shutil.rmtree(store, ignore_errors=True)
            store = Path(tempfile.mkdtemp(prefix="peak-rss-store-"))
            session = login(base, "peak")  # a new device with an empty store
            r = run_driver(args.driver, base, session, store, args.rooms)
            print(json.dumps(r), flush=True)
            fresh.append(r)
        # The same device again over its store: what a restart costs.
        again = run_driver(args.driver, base, session, store, args.rooms)
        print(json.dumps(again))
        shutil.rmtree(store, ignore_errors=True)
        summary = {
            "fresh_vm_hwm_mib_median": statistics.median(r["vm_hwm_mib"] for r in fresh),
            "fresh_vm_rss_after_mib_median": statistics.median(r["vm_rss_mib"] for r in fresh),
            "fresh_seconds_median": statistics.median(r["seconds"] for r in fresh),
            "restart_vm_hwm_mib": again["vm_hwm_mib"],
        }
        print(json.dumps(summary))
    finally:
        if args.stop:
            subprocess.run([sys.executable, str(STACK), "stop", str(args.state_dir)], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
