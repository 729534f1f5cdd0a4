#!/usr/bin/env python3
"""Runs the auth stand-in and a Synapse that delegates its authentication to it.

    delegated_stack.py start STATE_DIR [--timeout S] [--persistent]
    delegated_stack.py stop STATE_DIR
    delegated_stack.py register STATE_DIR LOCALPART    (provisions a user, prints its id)
    delegated_stack.py room STATE_DIR OWNER --name NAME [--invite USER_ID] [--message TEXT]
                                                       (OWNER makes a room, prints its id)

`start` wipes STATE_DIR, starts standin.py on a free loopback port and a second Synapse
(tests/infra/synapse_stack.py, state in STATE_DIR/hs) with the overlay

    matrix_authentication_service: {enabled: true, endpoint: <stand-in>, secret: <secret>}
    experimental_features: {msc4108_enabled: true}
    password_config: {enabled: false}

so that Synapse introspects every access token at the stand-in, serves the stand-in's metadata
as /_matrix/client/v1/auth_metadata and offers the MSC4108 rendezvous. It leaves:

    stack.json   {"standin_url", "homeserver_url", "server_name", "secret", "standin_pid"}
    standin.log  the stand-in's log; hs/ the homeserver's state (homeserver.log there)

With --persistent the state is kept: a stack that runs is left alone, and a stopped one is
started again on the same ports with the same secret, the homeserver's data and the
stand-in's clients and tokens (standin-state.json), so signed-in sessions survive.

Tests find the directory in MORVEX_TEST_DELEGATED_DIR.
"""

from __future__ import annotations

import argparse
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
STACK = HERE.parent / "synapse_stack.py"
STANDIN = HERE / "standin.py"
MARKER = ".morvex-delegated-state"

sys.path.insert(0, str(HERE.parent))
import synapse_stack  # noqa: E402


def log(msg: str) -> None:
    print(f"[delegated-stack] {msg}", file=sys.stderr, flush=True)


def start_standin(state: Path, hs_url: str, server_name: str, secret: str, port: int,
                  persistent: bool):
    """Starts the stand-in; its process and URL, or None when it did not come up."""
    url_file = state / "standin_url"
    url_file.unlink(missing_ok=True)
    cmd = [sys.executable, str(STANDIN), "--homeserver-url", hs_url, "--server-name",
           server_name, f"--secret={secret}", "--url-file", str(url_file), "--port", str(port)]
    if persistent:
        cmd += ["--state-file", str(state / "standin-state.json")]
    proc = synapse_stack.spawn(cmd, state / "standin.log", state)
    synapse_stack.write_file(state / "standin_pid", str(proc.pid))
    deadline = time.monotonic() + 10
    while not url_file.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    if not url_file.exists():
        log("stand-in did not start:\n" + synapse_stack.log_tail(state / "standin.log"))
        return None
    return proc, url_file.read_text().strip()


def pid_alive(pid_file: Path) -> bool:
    try:
        os.kill(int(pid_file.read_text().strip()), 0)
        return True
    except (OSError, ValueError):
        return False


def restart_persistent(args, state: Path) -> int:
    """Starts a stopped persistent stack again on its ports, with its data."""
    info = json.loads((state / "stack.json").read_text())
    hs_running = subprocess.run([sys.executable, str(STACK), "status", str(state / "hs")],
                                capture_output=True).returncode == 0
    if hs_running and pid_alive(state / "standin_pid"):
        log(f"already running: stand-in at {info['standin_url']}, Synapse at {info['homeserver_url']}")
        return 0
    cmd_stop(args)
    port = int(info["standin_url"].rsplit(":", 1)[1])
    started = start_standin(state, info["homeserver_url"], info["server_name"], info["secret"], port,
                            True)
    if started is None:
        cmd_stop(args)
        return 1
    rc = subprocess.run([sys.executable, str(STACK), "start", str(state / "hs"), "--persistent",
                         "--no-proxy", "--timeout", str(args.timeout)]).returncode
    if rc != 0:
        cmd_stop(args)
        return 1
    info["standin_pid"] = started[0].pid
    synapse_stack.write_file(state / "stack.json", json.dumps(info, indent=2) + "\n", 0o600)
    log(f"stand-in at {info['standin_url']}, delegated Synapse at {info['homeserver_url']}")
    return 0


def cmd_start(args) -> int:
    state = Path(args.state_dir).resolve()
    if state.exists() and any(state.iterdir()) and not (state / MARKER).exists():
        log(f"{state} is not empty and was not made by this tool; refusing to use it")
        return 1
    if args.persistent and (state / "stack.json").exists():
        return restart_persistent(args, state)
    cmd_stop(args)
    shutil.rmtree(state, ignore_errors=True)
    state.mkdir(parents=True)
    os.chmod(state, 0o700)
    (state / MARKER).touch()
    secret = secrets.token_urlsafe(32)
    server_name = "localhost"
    for attempt in range(3):
        hs_port = synapse_stack.free_port()
        hs_url = f"http://127.0.0.1:{hs_port}"
        started = start_standin(state, hs_url, server_name, secret, 0, args.persistent)
        if started is None:
            cmd_stop(args)
            return 1
        proc, standin_url = started
        overlay = {
            "matrix_authentication_service": {"enabled": True, "endpoint": standin_url + "/",
                                              "secret": secret},
            "experimental_features": {"msc4108_enabled": True},
            "password_config": {"enabled": False},
        }
        synapse_stack.write_file(state / "overlay.json", json.dumps(overlay, indent=2), 0o600)
        rc = subprocess.run([sys.executable, str(STACK), "start", str(state / "hs"), "--port",
                             str(hs_port), "--server-name", server_name, "--no-proxy",
                             "--config-overlay", str(state / "overlay.json"),
                             "--timeout", str(args.timeout)]
                            + (["--persistent"] if args.persistent else [])).returncode
        if rc == 0:
            break
        cmd_stop(args)
        hs_log = synapse_stack.log_tail(state / "hs" / "homeserver.log")
        if "Address already in use" not in hs_log:
            return 1
        log(f"port {hs_port} was taken meanwhile, retrying (attempt {attempt + 1})")
    else:
        return 1
    info = {"standin_url": standin_url, "homeserver_url": hs_url, "server_name": server_name,
            "secret": secret, "standin_pid": proc.pid}
    synapse_stack.write_file(state / "stack.json", json.dumps(info, indent=2) + "\n", 0o600)
    log(f"stand-in at {standin_url}, delegated Synapse at {hs_url}")
    return 0


def cmd_stop(args) -> int:
    state = Path(args.state_dir).resolve()
    if not state.exists():
        return 0
    if (state / "hs").exists():
        subprocess.run([sys.executable, str(STACK), "stop", str(state / "hs")])
    synapse_stack.kill_and_wait(state / "standin_pid", str(STANDIN), "stand-in")
    return 0


def cmd_register(args) -> int:
    """Provisions a user on the delegated Synapse (as the stand-in would on first sign-in)."""
    info = json.loads((Path(args.state_dir) / "stack.json").read_text())
    req = urllib.request.Request(
        info["homeserver_url"] + "/_synapse/mas/provision_user",
        data=json.dumps({"localpart": args.localpart}).encode(), method="POST",
        headers={"Content-Type": "application/json", "Authorization": f"Bearer {info['secret']}"})
    with urllib.request.urlopen(req, timeout=15):
        pass
    print(f"@{args.localpart}:{info['server_name']}")
    return 0


def cmd_room(args) -> int:
    """OWNER (provisioned on first use) makes a room, invites a user directly, says hello."""
    info = json.loads((Path(args.state_dir) / "stack.json").read_text())

    def post(url: str, body: dict, token: str | None = None, method: str = "POST") -> dict:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        req = urllib.request.Request(url, data=json.dumps(body).encode(), method=method,
                                     headers=headers)
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read() or b"{}")

    token = post(info["standin_url"] + "/__test/token", {"user": args.owner})["access_token"]
    hs = info["homeserver_url"] + "/_matrix/client/v3"
    body = {"name": args.name, "preset": "private_chat"}
    if args.invite:
        body.update(invite=[args.invite], is_direct=True)
    room = post(hs + "/createRoom", body, token)["room_id"]
    if args.message:
        txn = secrets.token_hex(8)
        post(f"{hs}/rooms/{urllib.parse.quote(room)}/send/m.room.message/{txn}",
             {"msgtype": "m.text", "body": args.message}, token, "PUT")
    print(room)
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("state_dir")
    s.add_argument("--timeout", type=float, default=60)
    s.add_argument("--persistent", action="store_true")
    sub.add_parser("stop").add_argument("state_dir")
    r = sub.add_parser("register")
    r.add_argument("state_dir")
    r.add_argument("localpart")
    m = sub.add_parser("room")
    m.add_argument("state_dir")
    m.add_argument("owner")
    m.add_argument("--name", required=True)
    m.add_argument("--invite")
    m.add_argument("--message")
    args = p.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return {"start": cmd_start, "stop": cmd_stop, "register": cmd_register,
            "room": cmd_room}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
