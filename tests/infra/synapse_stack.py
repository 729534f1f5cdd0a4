#!/usr/bin/env python3
"""Runs a real Synapse homeserver on loopback for tests, with a fault proxy in front of it (and,
with --tls, a TLS + HTTP/2 reverse proxy: nginx).

    synapse_stack.py start STATE_DIR [--port N] [--server-name NAME] [--persistent]
                                     [--no-proxy] [--tls] [--config-overlay FILE.json]
                                     [--timeout S]
    synapse_stack.py stop STATE_DIR
    synapse_stack.py status STATE_DIR
    synapse_stack.py register STATE_DIR USERNAME [--password P] [--admin] [--displayname D]

`start` installs Synapse when missing (scripts/synapse/install.sh), writes a fresh config,
signing key and SQLite database into STATE_DIR (wiped first unless --persistent), starts the
server on 127.0.0.1 and returns once /_matrix/client/versions answers. It leaves these files:

    base_url        http://127.0.0.1:PORT of the homeserver (no trailing newline)
    server_name     the server name used in user ids (@alice:SERVER_NAME)
    shared_secret   registration shared secret for /_synapse/admin/v1/register
    pid             Synapse's process id
    proxy_url       http://127.0.0.1:PORT of the fault proxy forwarding to base_url
    proxy_pid       the proxy's process id
    tls_url         (--tls) https://127.0.0.1:PORT of nginx (TLS, HTTP/2 by ALPN) forwarding to base_url
    ca_file         the CA file a client must trust for tls_url (tls/ca.pem: the stack's own CA)
    tls_pid         nginx's process id
    stack.json      all of the above in one JSON object (and "tls_access_log")
    homeserver.log  Synapse's log; proxy.log the proxy's; tls/access.log one line per request
                    through nginx: '$msec $server_protocol $ssl_protocol $connection METHOD PATH
                    STATUS BYTES "ACCEPT-ENCODING"' (the path without its query)

`register` prints {"user_id", "access_token", "device_id", "password"} as JSON.
Only the Python standard library is used here; Synapse runs in its own virtual environment.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import owner_watch  # noqa: E402  (beside this file)

import make_ca  # noqa: E402  (beside this file)

REPO = Path(__file__).resolve().parents[2]
INSTALL_SCRIPT = REPO / "scripts" / "synapse" / "install.sh"
FAULT_PROXY = Path(__file__).resolve().parent / "fault_proxy.py"
NGINX_TEMPLATE = Path(__file__).resolve().parent / "nginx_tls.conf.in"
# Marks a state directory as ours: start wipes only directories that carry it.
STATE_MARKER = ".morvex-hs-state"

# Every client-facing rate limit lifted: tests send bursts no real user would.
UNLIMITED = {"per_second": 100000, "burst_count": 1000000}
RATE_LIMITS = {
    "rc_message": UNLIMITED,
    "rc_registration": UNLIMITED,
    "rc_registration_token_validity": UNLIMITED,
    "rc_login": {"address": UNLIMITED, "account": UNLIMITED, "failed_attempts": UNLIMITED},
    "rc_admin_redaction": UNLIMITED,
    "rc_joins": {"local": UNLIMITED, "remote": UNLIMITED},
    "rc_joins_per_room": UNLIMITED,
    "rc_3pid_validation": UNLIMITED,
    "rc_invites": {"per_room": UNLIMITED, "per_user": UNLIMITED, "per_issuer": UNLIMITED},
    "rc_third_party_invite": UNLIMITED,
    "rc_key_requests": UNLIMITED,
    "rc_media_create": UNLIMITED,
    "rc_presence": {"per_user": UNLIMITED},
    "rc_delayed_event_mgmt": UNLIMITED,
    "rc_room_creation": UNLIMITED,
    "rc_reports": UNLIMITED,
    "rc_user_directory": UNLIMITED,
    "rc_profile": UNLIMITED,
    "rc_federation": {"window_size": 1000, "sleep_limit": 10000, "sleep_delay": 1,
                      "reject_limit": 100000, "concurrent": 10000},
}

# Address ranges Synapse must never fetch URL previews from. Loopback is left out on purpose
# (and allowed explicitly below) so previews of pages served by a test's local HTTP server work.
PREVIEW_BLOCKLIST = [
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "192.0.0.0/24",
    "169.254.0.0/16", "192.88.99.0/24", "198.18.0.0/15", "192.0.2.0/24", "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4", "0.0.0.0/8", "::1/128", "fe80::/10", "fc00::/7",
    "2001:db8::/32", "ff00::/8", "fec0::/10",
]


def log(msg: str) -> None:
    print(f"[synapse-stack] {msg}", file=sys.stderr, flush=True)


def write_file(path: Path, text: str, mode: int = 0o644) -> None:
    tmp = path.with_name(path.name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_file(path: Path) -> str | None:
    try:
        return path.read_text().strip()
    except FileNotFoundError:
        return None


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # Servers listen with SO_REUSEADDR, so connections of a stopped one left in TIME_WAIT
        # do not make the port busy.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def http_json(method: str, url: str, body=None, token: str | None = None, timeout: float = 10):
    data = json.dumps(body).encode() if body is not None else None
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=timeout) as resp:
        return json.loads(resp.read() or b"{}")


def venv_python() -> Path:
    venv = os.environ.get("MORVEX_SYNAPSE_VENV_READY")
    if not venv:
        out = subprocess.run(["bash", str(INSTALL_SCRIPT)], check=True, stdout=subprocess.PIPE,
                             text=True)
        venv = out.stdout.strip().splitlines()[-1]
    return Path(venv) / "bin" / "python"


def process_alive(pid: int, marker: str) -> bool:
    """True when pid runs and its command line mentions marker (guards against pid reuse)."""
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return False
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        if stat.rsplit(")", 1)[1].split()[0] == "Z":
            return False
    except (FileNotFoundError, IndexError):
        return False
    return marker in cmdline


def kill_and_wait(pid_file: Path, marker: str, name: str, timeout: float = 15) -> None:
    text = read_file(pid_file)
    if not text:
        return
    pid = int(text)
    if process_alive(pid, marker):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while process_alive(pid, marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        if process_alive(pid, marker):
            log(f"{name} (pid {pid}) ignored SIGTERM, killing it")
            os.kill(pid, signal.SIGKILL)
            while process_alive(pid, marker):
                time.sleep(0.05)
    pid_file.unlink(missing_ok=True)


def log_tail(path: Path, lines: int = 60) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except FileNotFoundError:
        return "(no log)"


def make_config(state: Path, port: int, server_name: str, secret: str, overlay: dict) -> dict:
    base_url = f"http://127.0.0.1:{port}"
    config = {
        "server_name": server_name,
        "public_baseurl": base_url + "/",
        "serve_client_wellknown": True,
        "pid_file": str(state / "synapse.pid"),
        "listeners": [{
            "port": port,
            "bind_addresses": ["127.0.0.1"],
            "type": "http",
            "tls": False,
            "x_forwarded": False,
            "resources": [{"names": ["client", "openid"], "compress": False}],
        }],
        "database": {"name": "sqlite3", "args": {"database": str(state / "homeserver.db")}},
        "media_store_path": str(state / "media_store"),
        "signing_key_path": str(state / "signing.key"),
        "trusted_key_servers": [],
        "suppress_key_server_warning": True,
        "report_stats": False,
        "enable_metrics": False,
        "enable_registration": False,
        "registration_shared_secret": secret,
        "macaroon_secret_key": secrets.token_hex(32),
        "form_secret": secrets.token_hex(32),
        # Cheap password hashing: registrations and logins in tests stay fast.
        "bcrypt_rounds": 4,
        "url_preview_enabled": True,
        "url_preview_ip_range_blacklist": PREVIEW_BLOCKLIST,
        "url_preview_ip_range_whitelist": ["127.0.0.1"],
        # Push gateways run on loopback in tests.
        "ip_range_whitelist": ["127.0.0.1"],
        "max_upload_size": "120M",
        # Delayed events (used by calls) are off unless a maximum delay is set.
        "max_event_delay_duration": "24h",
        "user_directory": {"enabled": True, "search_all_users": True},
        **RATE_LIMITS,
    }
    config.update(overlay)
    return config


def write_signing_key(path: Path) -> None:
    seed = base64.b64encode(secrets.token_bytes(32)).decode().rstrip("=")
    write_file(path, f"ed25519 a_{secrets.token_hex(2)} {seed}\n", 0o600)


def wait_ready(base_url: str, proc: subprocess.Popen, timeout: float, context: ssl.SSLContext | None = None,
               check=None) -> bool:
    """True once base_url answers /_matrix/client/versions (and `check()` passes first)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            if check:
                check()
            with urllib.request.urlopen(base_url + "/_matrix/client/versions", timeout=2, context=context) as r:
                if r.status == 200:
                    return True
        except (urllib.error.URLError, ConnectionError, OSError):
            pass
        time.sleep(0.05)
    return False


def spawn(cmd: list[str], log_path: Path, cwd: Path) -> subprocess.Popen:
    # Detached from the caller's session and pipes: CTest waits for its child's output pipes
    # to close, so the servers must not inherit them.
    with open(log_path, "ab") as log_file:
        return subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log_file,
                                stderr=subprocess.STDOUT, start_new_session=True)


def stack_running(state: Path) -> bool:
    pid = read_file(state / "pid")
    base_url = read_file(state / "base_url")
    if not pid or not base_url or not process_alive(int(pid), str(state / "homeserver.yaml")):
        return False
    try:
        with urllib.request.urlopen(base_url + "/_matrix/client/versions", timeout=2) as r:
            return r.status == 200
    except (urllib.error.URLError, OSError):
        return False


def start_proxy(state: Path, base_url: str, timeout: float) -> str:
    url_file = state / "proxy_url"
    url_file.unlink(missing_ok=True)
    proc = spawn([sys.executable, str(FAULT_PROXY), "--target", base_url,
                  "--url-file", str(url_file)], state / "proxy.log", state)
    write_file(state / "proxy_pid", str(proc.pid))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        url = read_file(url_file)
        if url:
            return url
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError("fault proxy did not start:\n" + log_tail(state / "proxy.log"))


def nginx_binary() -> str | None:
    return shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")


def tls_ready(url: str, ca_file: Path, proc: subprocess.Popen, timeout: float) -> bool:
    """True once nginx answers /_matrix/client/versions over TLS with our CA, and its handshake
    picks h2 when a client offers it."""
    alpn = ssl.create_default_context(cafile=str(ca_file))
    alpn.set_alpn_protocols(["h2", "http/1.1"])
    host, port = url.removeprefix("https://").rsplit(":", 1)

    def picks_h2() -> None:
        with socket.create_connection((host, int(port)), timeout=2) as raw, \
                alpn.wrap_socket(raw, server_hostname=host) as tls:
            if tls.selected_alpn_protocol() != "h2":
                raise RuntimeError("the TLS front did not pick h2")
    return wait_ready(url, proc, timeout, ssl.create_default_context(cafile=str(ca_file)), picks_h2)


def start_tls(state: Path, base_url: str, timeout: float) -> dict:
    """nginx as a TLS + HTTP/2 reverse proxy on loopback in front of base_url, with a
    certificate of the stack's own CA; the stack.json keys it adds."""
    nginx = nginx_binary()
    if not nginx:
        raise RuntimeError("nginx is not installed (Debian package nginx-light, scripts/packages.txt)")
    tls_dir = state / "tls"
    if tls_dir.exists():
        shutil.rmtree(tls_dir)
    made = make_ca.make_ca(tls_dir)
    conf = tls_dir / "nginx.conf"
    upstream = base_url.rsplit(":", 1)[1]
    for attempt in range(3):
        port = free_port()
        text = NGINX_TEMPLATE.read_text()
        for key, value in {"DIR": str(tls_dir), "PORT": str(port), "UPSTREAM_PORT": upstream}.items():
            text = text.replace(f"@{key}@", value)
        write_file(conf, text)
        proc = spawn([nginx, "-c", str(conf), "-p", str(tls_dir), "-e", str(tls_dir / "error.log")],
                     state / "tls.log", state)
        write_file(state / "tls_pid", str(proc.pid))
        url = f"https://127.0.0.1:{port}"
        if tls_ready(url, made["ca"], proc, timeout):
            write_file(state / "tls_url", url)
            write_file(state / "ca_file", str(made["ca"]))
            return {"tls_url": url, "ca_file": str(made["ca"]), "tls_pid": proc.pid,
                    "tls_access_log": str(tls_dir / "access.log")}
        failed = log_tail(tls_dir / "error.log") + "\n" + log_tail(state / "tls.log")
        kill_and_wait(state / "tls_pid", str(conf), "nginx")
        if "Address already in use" in failed:
            log(f"port {port} was taken meanwhile, retrying (attempt {attempt + 1})")
            continue
        raise RuntimeError("nginx did not start:\n" + failed)
    raise RuntimeError("nginx: could not find a free port")


def tls_running(state: Path) -> bool:
    pid = read_file(state / "tls_pid")
    return bool(pid) and process_alive(int(pid), str(state / "tls" / "nginx.conf"))


def ensure_tls(state: Path, args: argparse.Namespace) -> int:
    """A persistent stack already running gets its TLS front when it has none (an older start)."""
    if not args.tls or tls_running(state):
        return 0
    try:
        info = json.loads((state / "stack.json").read_text())
        info.update(start_tls(state, read_file(state / "base_url"), 10))
    except (RuntimeError, OSError, ValueError) as e:
        log(str(e))
        return 1
    write_file(state / "stack.json", json.dumps(info, indent=2) + "\n", 0o600)
    log(f"TLS + HTTP/2 at {info['tls_url']}")
    return 0


def cmd_start(args: argparse.Namespace) -> int:
    state = Path(args.state_dir).resolve()
    config_path = state / "homeserver.yaml"
    started = time.monotonic()
    if args.persistent and stack_running(state):
        log(f"already running at {read_file(state / 'base_url')}")
        return ensure_tls(state, args)
    ours = (state / STATE_MARKER).exists() or (
        (state / "homeserver.yaml").exists() and (state / "shared_secret").exists())
    if state.exists() and any(state.iterdir()) and not ours:
        log(f"{state} is not empty and was not made by this tool; refusing to use it")
        return 1
    cmd_stop(args)
    if not args.persistent and state.exists():
        shutil.rmtree(state)
    state.mkdir(parents=True, exist_ok=True)
    (state / STATE_MARKER).touch()
    (state / "media_store").mkdir(exist_ok=True)
    python = venv_python()
    overlay = json.loads(Path(args.config_overlay).read_text()) if args.config_overlay else {}

    reuse = args.persistent and config_path.exists() and read_file(state / "shared_secret")
    for attempt in range(3):
        if reuse:
            config = json.loads(config_path.read_text())
            port = config["listeners"][0]["port"]
            if not port_free(port):
                log(f"port {port} of the persistent stack is taken by another program")
                return 1
        else:
            port = args.port if args.port else free_port()
            if args.port and not port_free(port):
                log(f"port {port} is taken")
                return 1
            secret = secrets.token_urlsafe(32)
            config = make_config(state, port, args.server_name, secret, overlay)
            # JSON is valid YAML, and keeps this tool free of a YAML dependency.
            write_file(config_path, json.dumps(config, indent=2) + "\n", 0o600)
            write_file(state / "shared_secret", secret, 0o600)
            if not (state / "signing.key").exists():
                write_signing_key(state / "signing.key")
        base_url = f"http://127.0.0.1:{port}"
        log_path = state / "homeserver.log"
        proc = spawn([str(python), "-m", "synapse.app.homeserver", "--config-path",
                      str(config_path)], log_path, state)
        write_file(state / "pid", str(proc.pid))
        if wait_ready(base_url, proc, args.timeout):
            break
        exited = proc.poll() is not None
        failed_log = log_tail(log_path)
        kill_and_wait(state / "pid", str(config_path), "synapse")
        if "Address already in use" in failed_log and not args.port and not reuse:
            log(f"port {port} was taken meanwhile, retrying (attempt {attempt + 1})")
            continue
        why = "exited during start-up" if exited else \
            f"did not become ready within {args.timeout:g} s"
        log(f"Synapse {why}; log tail:\n{failed_log}")
        return 1
    else:
        log("could not find a free port")
        return 1

    info = {
        "base_url": base_url,
        "server_name": config["server_name"],
        "shared_secret": read_file(state / "shared_secret"),
        "pid": proc.pid,
    }
    write_file(state / "base_url", base_url)
    write_file(state / "server_name", config["server_name"])
    if not args.no_proxy:
        try:
            info["proxy_url"] = start_proxy(state, base_url, 10)
            info["proxy_pid"] = int(read_file(state / "proxy_pid"))
        except RuntimeError as e:
            log(str(e))
            cmd_stop(args)
            return 1
    if args.tls:
        try:
            info.update(start_tls(state, base_url, 10))
        except (RuntimeError, OSError) as e:
            log(str(e))
            cmd_stop(args)
            return 1
    write_file(state / "stack.json", json.dumps(info, indent=2) + "\n", 0o600)
    if args.stop_with_parent:
        # CTest's fixture clean-up does not run when CTest itself is killed.
        owner_watch.spawn(os.getppid(), [info[k] for k in ("pid", "proxy_pid", "tls_pid") if k in info])
    log(f"Synapse ready at {base_url} in {time.monotonic() - started:.1f} s"
        + (f", fault proxy at {info['proxy_url']}" if "proxy_url" in info else "")
        + (f", TLS + HTTP/2 at {info['tls_url']}" if "tls_url" in info else ""))
    return 0


def cmd_stop(args: argparse.Namespace) -> int:
    state = Path(args.state_dir).resolve()
    if not state.exists():
        return 0
    kill_and_wait(state / "tls_pid", str(state / "tls" / "nginx.conf"), "nginx")
    kill_and_wait(state / "proxy_pid", str(FAULT_PROXY), "fault proxy")
    kill_and_wait(state / "pid", str(state / "homeserver.yaml"), "synapse")
    return 0


def cmd_status(args: argparse.Namespace) -> int:
    state = Path(args.state_dir).resolve()
    if stack_running(state):
        print(read_file(state / "base_url"))
        return 0
    print("stopped")
    return 1


def register(base_url: str, shared_secret: str, username: str, password: str,
             admin: bool = False, displayname: str | None = None) -> dict:
    """Creates a user through the shared-secret registration API."""
    url = base_url + "/_synapse/admin/v1/register"
    nonce = http_json("GET", url)["nonce"]
    mac = hmac.new(shared_secret.encode(), digestmod=hashlib.sha1)
    mac.update(b"\0".join([nonce.encode(), username.encode(), password.encode(),
                           b"admin" if admin else b"notadmin"]))
    body = {"nonce": nonce, "username": username, "password": password, "admin": admin,
            "mac": mac.hexdigest()}
    if displayname:
        body["displayname"] = displayname
    out = http_json("POST", url, body)
    return {"user_id": out["user_id"], "access_token": out["access_token"],
            "device_id": out["device_id"], "password": password}


def cmd_register(args: argparse.Namespace) -> int:
    state = Path(args.state_dir).resolve()
    base_url, secret = read_file(state / "base_url"), read_file(state / "shared_secret")
    if not base_url or not secret:
        log(f"no running stack in {state}")
        return 1
    password = args.password or secrets.token_urlsafe(16)
    try:
        user = register(base_url, secret, args.username, password, args.admin, args.displayname)
    except urllib.error.HTTPError as e:
        log(f"registration failed: HTTP {e.code} {e.read().decode(errors='replace')}")
        return 1
    print(json.dumps(user))
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("state_dir")
    s.add_argument("--port", type=int, default=0, help="fixed port (default: a free one)")
    s.add_argument("--server-name", default="localhost")
    s.add_argument("--persistent", action="store_true",
                   help="keep config and database between runs; no-op when already running")
    s.add_argument("--no-proxy", action="store_true", help="do not start the fault proxy")
    s.add_argument("--tls", action="store_true",
                   help="also start a TLS + HTTP/2 reverse proxy (nginx) with a CA of the stack's own")
    s.add_argument("--config-overlay", help="JSON file merged over the generated config")
    s.add_argument("--timeout", type=float, default=60)
    s.add_argument("--stop-with-parent", action="store_true",
                   help="stop the servers once the calling process has ended, however it ended")
    for name in ("stop", "status"):
        sub.add_parser(name).add_argument("state_dir")
    r = sub.add_parser("register")
    r.add_argument("state_dir")
    r.add_argument("username")
    r.add_argument("--password")
    r.add_argument("--admin", action="store_true")
    r.add_argument("--displayname")
    args = p.parse_args()
    return {"start": cmd_start, "stop": cmd_stop, "status": cmd_status,
            "register": cmd_register}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
