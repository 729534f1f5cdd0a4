#!/usr/bin/env python3
"""Runs the auth stand-in and a Synapse that delegates its authentication to it.

    delegated_stack.py start STATE_DIR [--timeout S]
    delegated_stack.py stop STATE_DIR
    delegated_stack.py register STATE_DIR LOCALPART    (provisions a user, prints its id)

`start` wipes STATE_DIR, starts standin.py on a free loopback port and a second Synapse
(tests/infra/synapse_stack.py, state in STATE_DIR/hs) with the overlay

    matrix_authentication_service: {enabled: true, endpoint: <stand-in>, secret: <secret>}
    experimental_features: {msc4108_enabled: true}
    password_config: {enabled: false}

so that Synapse introspects every access token at the stand-in, serves the stand-in's metadata
as /_matrix/client/v1/auth_metadata and offers the MSC4108 rendezvous. It leaves:

    stack.json   {"standin_url", "homeserver_url", "server_name", "secret", "standin_pid"}
    standin.log  the stand-in's log; hs/ the homeserver's state (homeserver.log there)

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


def cmd_start(args) -> int:
    state = Path(args.state_dir).resolve()
    if state.exists() and any(state.iterdir()) and not (state / MARKER).exists():
        log(f"{state} is not empty and was not made by this tool; refusing to use it")
        return 1
    cmd_stop(args)
    shutil.rmtree(state, ignore_errors=True)
    state.mkdir(parents=True)
    (state / MARKER).touch()
    secret = secrets.token_urlsafe(32)
    server_name = "localhost"
    for attempt in range(3):
        hs_port = synapse_stack.free_port()
        hs_url = f"http://127.0.0.1:{hs_port}"
        url_file = state / "standin_url"
        url_file.unlink(missing_ok=True)
        proc = synapse_stack.spawn(
            [sys.executable, str(STANDIN), "--homeserver-url", hs_url, "--server-name",
             server_name, f"--secret={secret}", "--url-file", str(url_file)],
            state / "standin.log", state)
        synapse_stack.write_file(state / "standin_pid", str(proc.pid))
        deadline = time.monotonic() + 10
        while not url_file.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if not url_file.exists():
            log("stand-in did not start:\n" + synapse_stack.log_tail(state / "standin.log"))
            cmd_stop(args)
            return 1
        standin_url = url_file.read_text().strip()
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
                             "--timeout", str(args.timeout)]).returncode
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


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("state_dir")
    s.add_argument("--timeout", type=float, default=60)
    sub.add_parser("stop").add_argument("state_dir")
    r = sub.add_parser("register")
    r.add_argument("state_dir")
    r.add_argument("localpart")
    args = p.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return {"start": cmd_start, "stop": cmd_stop, "register": cmd_register}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
