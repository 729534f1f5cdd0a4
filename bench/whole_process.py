#!/usr/bin/env python3
"""The whole headless process against a real Synapse, with matrix-nio as the reference.

    bench/whole_process.py --build BUILD [--before-build EARLIER] [--runs 3] [--rooms 1000] [--messages 20] [--paths plain,tls]
                           [--state-dir DIR] [--mail-rows 100000] [--no-nio] [--stop]
    bench/whole_process.py --install-nio      (once, with the network: wt --net NAME '...')

The account (1,000 rooms x 20 messages, the users "peak" and "peer") is the one that
bench/sync_peak_rss.py builds and keeps in ${XDG_CACHE_HOME:-~/.cache}/morvex/peak-rss-hs: it is
filled once (a few minutes) and reused by every later run of either script.

Each run of morvex (inside a fresh keyring session, tests/support/with-keyring.sh): BUILD/bench/
headless_signin signs "peak" in as a new device over an empty data directory; then
BUILD/tools/headless/morvex-headless is started and driven through its standard input:
ensure_session (the stored session restored), start_sync, list_rooms every 0.6 s until every
room is listed, room_previews for five rooms, room_unread_counts, a message from "peer" (waited
for in room_previews), 10 s idle, 20 list_rooms round trips, and last the mail cache:
mail_cache_upsert_list_v2 of --mail-rows rows in batches of 1,000, then --mail-idle s of idle.

Each run of matrix-nio 0.26 (in its own virtual environment in the cache folder, like Synapse):
a new device of "peak" syncs until every room is known, gets the peer's message, idles 10 s.

Both ways deployments are reached are measured in the same run: "plain" talks to Synapse over
http (morvex: through curl), "tls" through the stack's TLS + HTTP/2 front, nginx with a
certificate of the stack's own CA (morvex: its own HTTP/2 path; nio: aiohttp, HTTP/1.1 over
TLS). morvex-headless is the product's binary as it ships: on the tls path it and
headless_signin run under tests/infra/with-stack-ca.sh, which trusts the stack's CA for them
alone in a private mount namespace, and the figures are read from the morvex-headless process
itself, never from a wrapper.

Runs alternate (morvex plain, morvex tls, nio plain, nio tls, ...); the table shows the medians.
With --before-build, an earlier build of morvex runs first in every round (column "morvex
before"), so a change is measured against what it replaces in the same runs.
Figures:
  cpu_incl_s / cpu_excl_s  client CPU (user + system) from start_sync until all rooms are
                           listed, with the list_rooms polls and without them (each poll's
                           CPU, measured around it, taken off: that also takes off whatever the
                           sync threads did during the poll, so excl is a lower bound)
  cpu_settled_s            the same CPU up to the moment the process has gone quiet after all
                           rooms were listed (under 20 ms of CPU in 1 s, no polls meanwhile):
                           the sync work the "all listed" moment leaves undone included
  cpu_restore_s            CPU from the process's start until start_sync (ensure_session)
  cpu_signin_s             CPU of headless_signin (the new device's sign-in, a process of its own)
  polls / polls_cpu_s      the list_rooms polls until all rooms were listed, and their CPU
  faults_sync              minor page faults in the same span (in the run lines only)
  hwm_listed / hwm_idle / hwm_end  VmHWM (MiB) when all rooms are listed, after the 10 s idle,
                           at the end (after the round trips, before the mail rows)
  hwm_peak                 VmHWM at the very end, after the mail rows: the peak of the whole run
  rss_end / rss_mail / rss_mail_idle  VmRSS before the mail rows, right after them, and after
                           --mail-idle seconds (default 60) of nothing after them
  list_rooms_ms / list_rooms_cpu_ms  median round trip of list_rooms once all rooms are there,
                           as seen on the driver's pipes, and the process's CPU during it
  mail_rows_s              mail_cache_upsert_list_v2 rows per second through the driver
Not part of CTest. Only the standard library is used (and matrix-nio in the nio runs).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STACK = REPO / "tests" / "infra" / "synapse_stack.py"
WITH_KEYRING = REPO / "tests" / "support" / "with-keyring.sh"
WITH_STACK_CA = REPO / "tests" / "infra" / "with-stack-ca.sh"
NIO_VERSION = "0.26"
APP_ID = "raveda.quorvel.call.desktop"
TICK = os.sysconf("SC_CLK_TCK")


def cache_home() -> Path:
    return Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")


def nio_venv() -> Path:
    return cache_home() / "morvex" / f"matrix-nio-{NIO_VERSION}"


def install_nio() -> Path:
    venv = nio_venv()
    marker = venv / ".morvex-installed"
    if marker.exists():
        return venv
    subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--quiet", f"matrix-nio=={NIO_VERSION}.*"], check=True)
    marker.write_text(NIO_VERSION)
    return venv


# ---- process figures ----

def proc_cpu_s(pid: int) -> float:
    """User + system CPU of the whole process (every thread, live or ended)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_minor_faults(pid: int) -> int:
    """Minor page faults of the whole process so far (pages the process touched afresh)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def threads_cpu_ns(pid: int) -> int:
    """Run time of the process's live threads in ns (finer than proc_cpu_s, for short spans)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def process_of(root: int, exe_name: str, timeout: float = 30) -> int:
    """The process named exe_name that root is or has among its descendants (root itself when
    it runs the program; a wrapper's child otherwise), once it has started."""
    deadline = time.monotonic() + timeout
    while True:
        parents: dict[int, int] = {}
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open(f"/proc/{d}/stat") as f:
                        parents[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
                except (FileNotFoundError, ProcessLookupError, IndexError):
                    pass
        for pid in sorted(parents):
            p = pid
            while p in parents and p != root and p > 1:
                p = parents[p]
            if p == root:
                try:
                    if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == exe_name:
                        return pid
                except OSError:
                    pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {exe_name} process under {root}")
        time.sleep(0.02)


def vm_mib(pid: int, field: str) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return -1.0


# ---- the account ----

def login(base: str, name: str, device_name: str = "whole-process") -> dict:
    body = {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": name},
            "password": name + "-pass", "initial_device_display_name": device_name}
    req = urllib.request.Request(base + "/_matrix/client/v3/login", data=json.dumps(body).encode(), method="POST")
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def send_text(base: str, token: str, room: str, body: str) -> None:
    q = urllib.parse.quote(room)
    txn = f"w{os.getpid()}_{time.time_ns()}"
    req = urllib.request.Request(f"{base}/_matrix/client/v3/rooms/{q}/send/m.room.message/{txn}",
                                 data=json.dumps({"msgtype": "m.text", "body": body}).encode(), method="PUT")
    req.add_header("Authorization", "Bearer " + token)
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=60) as r:
        r.read()


# ---- morvex-headless ----

class Headless:
    """morvex-headless on pipes: calls by id, answers collected by a reader thread."""

    ID_RE = re.compile(rb'^\{"id":(\d+),')

    def __init__(self, exe: Path, env: dict, wrap: list[str] | None = None):
        self.proc = subprocess.Popen((wrap or []) + [str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        # The figures are the program's: under a wrapper that starts it as a child, its pid.
        self.program_pid = self.proc.pid if not wrap else process_of(self.proc.pid, exe.name)
        self.next_id = 0
        self.answers: dict[int, tuple[float, bytes]] = {}
        self.cv = threading.Condition()
        self.events = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        """Reads what the pipe holds into one buffer kept for the whole run and takes the lines
        out of it; a line's time is that of the read that brought its end. (Iterating the pipe's
        file object reads a long answer 8 KiB at a time, and a fresh bytes object per os.read
        costs more than the answer's own copy: either would be timed as the process's.)"""
        fd = self.proc.stdout.fileno()
        buf = bytearray(1 << 21)
        start = end = 0  # buf[start:end] holds what is read and not yet taken as lines
        while True:
            if end == len(buf):
                if start > 0:
                    buf[: end - start] = buf[start:end]
                    end -= start
                    start = 0
                else:
                    buf.extend(bytes(len(buf)))
            with memoryview(buf) as free:
                n = os.readv(fd, [free[end:]])
            if n == 0:
                return
            now = time.perf_counter()
            scan = end
            end += n
            while (nl := buf.find(b"\n", scan, end)) >= 0:
                line = bytes(buf[start:nl])
                start = scan = nl + 1
                m = self.ID_RE.match(line)
                with self.cv:
                    if m:
                        self.answers[int(m.group(1))] = (now, line)
                        self.cv.notify_all()
                    else:
                        self.events += 1
            if start == end:
                start = end = 0

    @property
    def pid(self) -> int:
        return self.program_pid

    def send(self, cmd: str, args: dict | None = None) -> tuple[int, float]:
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}).encode() + b"\n"
        sent = time.perf_counter()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        return self.next_id, sent

    def wait(self, call_id: int, timeout: float = 120) -> tuple[float, dict]:
        with self.cv:
            if not self.cv.wait_for(lambda: call_id in self.answers, timeout):
                raise RuntimeError(f"no answer to call {call_id}")
            at, line = self.answers.pop(call_id)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise RuntimeError(f"call {call_id} failed: {answer.get('error')}")
        return at, answer["result"]

    def call(self, cmd: str, args: dict | None = None, timeout: float = 120):
        call_id, _ = self.send(cmd, args)
        return self.wait(call_id, timeout)[1]

    def timed(self, cmd: str, args: dict | None = None) -> tuple[float, float, object]:
        """(round trip s, the process's CPU s during it, result)."""
        before = threads_cpu_ns(self.pid)
        call_id, sent = self.send(cmd, args)
        at, result = self.wait(call_id)
        return at - sent, (threads_cpu_ns(self.pid) - before) / 1e9, result

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def mail_page(batch: int, size: int) -> str:
    items = []
    for i in range(batch * size, (batch + 1) * size):
        items.append({"id": f"m{i}", "subject": f"Subject {i}", "from": {"name": "Sender", "email": "sender@example.org"},
                      "preview": "A short preview of the message body", "ts": "2026-01-01T10:00:00Z",
                      "conversation_id": f"c{i // 10}", "sort_key": i, "is_read": i % 3 == 0})
    return json.dumps({"folder": f"f{batch % 20}", "items": items})


def children_cpu_s() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def settle(pid: int, quiet_cpu_s: float = 0.02, window_s: float = 1.0, limit_s: float = 60) -> float:
    """Waits until the process used less than quiet_cpu_s of CPU in window_s; its CPU then."""
    until = time.monotonic() + limit_s
    last = proc_cpu_s(pid)
    while time.monotonic() < until:
        time.sleep(window_s)
        now = proc_cpu_s(pid)
        if now - last < quiet_cpu_s:
            return now
        last = now
    return last


def morvex_run(args) -> dict:
    """One run of the scenario; runs inside with-keyring.sh (HOME and XDG_* are private)."""
    build = Path(args.build)
    config = Path(os.environ["XDG_CONFIG_HOME"]) / APP_ID
    config.mkdir(parents=True, exist_ok=True)
    (config / "settings.json").write_text(json.dumps({"homeserverUrl": args.base}))
    env = dict(os.environ)
    # The tls path: the product's binaries trust the stack's CA (and nothing is changed in them).
    trust = [str(WITH_STACK_CA), args.ca_file] if args.ca_file else []
    before = children_cpu_s()
    signed = subprocess.run(trust + [str(build / "bench" / "headless_signin"), "peak", "peak-pass"], env=env,
                            capture_output=True, text=True, timeout=120)
    if signed.returncode != 0:
        sys.exit(f"headless_signin failed: {signed.stderr.strip()[-2000:]}")
    signin_cpu = children_cpu_s() - before
    me = json.loads(signed.stdout.strip().splitlines()[-1])["user_id"]

    wrap = trust + (["heaptrack", "-o", args.heaptrack] if args.heaptrack else [])
    hl = Headless(build / "tools" / "headless" / "morvex-headless", env, wrap or None)
    out: dict = {"cpu_signin_s": round(signin_cpu, 3)}
    try:
        if hl.call("ensure_session") is not True:
            sys.exit("ensure_session did not restore the session")
        out["rss_restored"] = round(vm_mib(hl.pid, "VmRSS"), 1)  # before any sync: what the rest stands on
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-F", "4999", "--call-graph", "dwarf,16384", "-p", str(hl.pid), "-o", args.perf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        cpu0 = proc_cpu_s(hl.pid)
        faults0 = proc_minor_faults(hl.pid)
        hl.call("start_sync")
        polls_cpu = 0.0
        polls = 0
        rows: list = []
        deadline = time.monotonic() + 600
        while True:
            _, cpu, rows = hl.timed("list_rooms")
            polls_cpu += cpu
            polls += 1
            if len(rows) >= args.rooms:
                break
            if time.monotonic() > deadline:
                sys.exit(f"only {len(rows)} rooms listed after 600 s")
            time.sleep(0.6)
        incl = proc_cpu_s(hl.pid) - cpu0
        faults = proc_minor_faults(hl.pid) - faults0
        if perf:
            perf.send_signal(2)
            perf.wait()
        out.update(cpu_incl_s=round(incl, 3), cpu_excl_s=round(incl - polls_cpu, 3), polls=polls,
                   polls_cpu_s=round(polls_cpu, 3), cpu_restore_s=round(cpu0, 3), faults_sync=faults,
                   hwm_listed=round(vm_mib(hl.pid, "VmHWM"), 1))
        out["cpu_settled_s"] = round(settle(hl.pid) - cpu0, 3)
        ids = [r["id"] for r in rows]
        hl.call("room_previews", {"roomIds": ids[:5]})
        # The counts are one initial /sync of every room, which the homeserver may take longer
        # to answer than the command's 30 s (Synapse on SQLite here: about 34 s for 1,000
        # rooms): the run goes on and says so.
        try:
            hl.call("room_unread_counts", timeout=90)
            out["unread_counts"] = "ok"
        except RuntimeError as e:
            out["unread_counts"] = str(e)

        # The other user talks to Synapse itself, on either path.
        peer = login(args.plain, "peer")
        text = f"peer says hello {time.time_ns()}"
        send_text(args.plain, peer["access_token"], ids[0], text)
        until = time.monotonic() + 30
        while text not in json.dumps(hl.call("room_previews", {"roomIds": ids[:1]}), ensure_ascii=False):
            if time.monotonic() > until:
                sys.exit("the peer's message did not arrive in 30 s")
            time.sleep(0.2)
        time.sleep(10)
        out["hwm_idle"] = round(vm_mib(hl.pid, "VmHWM"), 1)

        trips = [hl.timed("list_rooms")[:2] for _ in range(20)]
        out["list_rooms_ms"] = round(statistics.median(t for t, _ in trips) * 1000, 2)
        out["list_rooms_cpu_ms"] = round(statistics.median(c for _, c in trips) * 1000, 2)
        out["hwm_end"] = round(vm_mib(hl.pid, "VmHWM"), 1)
        out["rss_end"] = round(vm_mib(hl.pid, "VmRSS"), 1)

        if args.mail_rows > 0:
            scope = hl.call("mail_cache_scope")
            batches = max(args.mail_rows // 1000, 1)
            pages = [mail_page(b, 1000) for b in range(batches)]
            started = time.perf_counter()
            for b, page in enumerate(pages):
                res = hl.call("mail_cache_upsert_list_v2",
                              {"accountId": "acc0", "expectUser": me, "gen": scope["epoch"], "itemsJson": page})
                if b == 0 and not (isinstance(res, dict) and res.get("saved", True)):
                    sys.exit(f"the mail rows were not saved: {res}")
            out["mail_rows_s"] = round(batches * 1000 / (time.perf_counter() - started))
            out["rss_mail"] = round(vm_mib(hl.pid, "VmRSS"), 1)
        out["hwm_peak"] = round(vm_mib(hl.pid, "VmHWM"), 1)
        if args.mail_rows > 0 and args.mail_idle > 0:
            # What the process keeps once the mail work is over and nothing happens.
            time.sleep(args.mail_idle)
            out["rss_mail_idle"] = round(vm_mib(hl.pid, "VmRSS"), 1)
    finally:
        hl.close()
    return out


# ---- matrix-nio ----

async def nio_scenario(base: str, plain: str, ca_file: str | None, rooms: int, store: str) -> dict:
    import ssl
    from nio import AsyncClient, AsyncClientConfig, RoomMessageText  # type: ignore

    def hwm() -> float:
        return round(vm_mib(os.getpid(), "VmHWM"), 1)

    tls = ssl.create_default_context(cafile=ca_file) if ca_file else None
    client = AsyncClient(base, "peak", store_path=store, config=AsyncClientConfig(store_sync_tokens=False), ssl=tls)
    await client.login("peak-pass", device_name="whole-process-nio")
    out: dict = {}
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    first = True
    while len(client.rooms) < rooms:
        await client.sync(timeout=0 if first else 30000, full_state=first)
        first = False
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    out.update(cpu_incl_s=round(cpu, 3), cpu_excl_s=round(cpu, 3), hwm_listed=hwm())

    got = asyncio.Event()
    text = f"peer says hello to nio {time.time_ns()}"

    def on_message(_room, event) -> None:
        if getattr(event, "body", "") == text:
            got.set()

    client.add_event_callback(on_message, RoomMessageText)
    room = sorted(client.rooms)[0]
    peer = login(plain, "peer")
    await asyncio.get_running_loop().run_in_executor(None, send_text, plain, peer["access_token"], room, text)
    until = time.monotonic() + 30
    while not got.is_set() and time.monotonic() < until:
        await client.sync(timeout=1000)
    idle_end = time.monotonic() + 10
    while time.monotonic() < idle_end:
        await client.sync(timeout=int(max(idle_end - time.monotonic(), 0.1) * 1000))
    out["hwm_idle"] = hwm()
    out["hwm_end"] = hwm()
    await client.close()
    return out


def nio_run(args) -> dict:
    store = tempfile.mkdtemp(prefix="nio-store-")
    try:
        return asyncio.run(nio_scenario(args.base, args.plain, args.ca_file, args.rooms, store))
    finally:
        shutil.rmtree(store, ignore_errors=True)


# ---- the whole bench ----

def child(cmd: list[str]) -> dict:
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        sys.exit(f"{' '.join(cmd[:3])} failed ({out.returncode}): {out.stderr.strip()[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(runs: list[dict], key: str):
    vals = [r[key] for r in runs if key in r]
    return round(statistics.median(vals), 3) if vals else None


PATHS = ("plain", "tls")


def table(runs: dict[tuple[str, str], list[dict]]) -> str:
    """One column per client and path; runs[(who, path)] are that column's run lines."""
    cols = [(who, path) for who in ("morvex-before", "morvex", "nio") for path in PATHS if runs.get((who, path))]

    def m(col, key):
        v = median_of(runs[col], key)
        return "—" if v is None else f"{v:g}"

    def cell(col, *keys, sep=" / "):
        return sep.join(m(col, k) for k in keys)
    rows = [
        ("client CPU start_sync → all rooms listed, polls incl / excl (s)",
         lambda c: cell(c, "cpu_incl_s", "cpu_excl_s") if c[0] != "nio" else m(c, "cpu_incl_s")),
        ("client CPU start_sync → quiet after all rooms listed (s)", lambda c: m(c, "cpu_settled_s")),
        ("list_rooms polls until all listed: count / their CPU (s)", lambda c: cell(c, "polls", "polls_cpu_s")),
        ("CPU of the restore (ensure_session) / of headless_signin (s)", lambda c: cell(c, "cpu_restore_s", "cpu_signin_s")),
        ("VmHWM at all rooms / after 10 s idle / at the end (MiB)", lambda c: cell(c, "hwm_listed", "hwm_idle", "hwm_end")),
        ("VmHWM of the whole run, mail rows included (MiB)", lambda c: m(c, "hwm_peak")),
        ("VmRSS at the end / after the mail rows / after the idle time that follows (MiB)",
         lambda c: cell(c, "rss_end", "rss_mail", "rss_mail_idle")),
        ("list_rooms round trip through the driver (ms, CPU ms)",
         lambda c: f"{m(c, 'list_rooms_ms')}, {m(c, 'list_rooms_cpu_ms')} CPU"),
        ("mail_cache_upsert_list_v2 through the driver (rows/s)", lambda c: m(c, "mail_rows_s")),
    ]
    names = {"plain": "http", "tls": "TLS + HTTP/2 front"}
    who_names = {"morvex-before": "morvex before", "morvex": "morvex", "nio": "matrix-nio"}
    head = " | ".join(f"{who_names[w]}, {names[p]}" for w, p in cols)
    lines = [f"| measure | {head} |", "|---" * (len(cols) + 1) + "|"]
    for label, fn in rows:
        lines.append(f"| {label} | " + " | ".join(fn(c) for c in cols) + " |")
    plain, tls = runs.get(("morvex", "plain")), runs.get(("morvex", "tls"))
    if plain and tls:
        ratios = []
        for key in ("cpu_incl_s", "cpu_excl_s", "cpu_settled_s"):
            a, b = median_of(plain, key), median_of(tls, key)
            if a and b:
                ratios.append(f"{key} {b / a:.2f}")
        lines.append("")
        lines.append("morvex CPU, TLS + HTTP/2 front over http (medians): " + ", ".join(ratios))
    for who in ("morvex-before", "morvex"):
        for path in PATHS:
            mine, theirs = runs.get((who, path)), runs.get(("nio", path))
            if mine and theirs:
                a, b = median_of(mine, "cpu_incl_s"), median_of(theirs, "cpu_incl_s")
                if a and b:
                    lines.append(f"matrix-nio CPU over {who_names[who]}'s, {names[path]} (medians of cpu_incl_s): "
                                 f"{b / a:.1f}x")
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=REPO / "build")
    ap.add_argument("--rooms", type=int, default=1000)
    ap.add_argument("--messages", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mail-rows", type=int, default=100000)
    ap.add_argument("--mail-idle", type=float, default=60,
                    help="seconds of idle after the mail rows before the last VmRSS (0: none)")
    ap.add_argument("--state-dir", type=Path, default=cache_home() / "morvex" / "peak-rss-hs")
    ap.add_argument("--paths", default=",".join(PATHS), help="which of plain,tls to measure (default both)")
    ap.add_argument("--no-nio", action="store_true", help="leave the reference out")
    ap.add_argument("--before-build", type=Path,
                    help="an earlier build of morvex, run in the same loop before BUILD (column \"morvex before\")")
    ap.add_argument("--stop", action="store_true", help="stop the homeserver afterwards")
    ap.add_argument("--install-nio", action="store_true", help="install matrix-nio and exit")
    ap.add_argument("--perf", help="record the morvex process with perf from start_sync until all rooms are listed "
                    "into this file (a profile run: its CPU figures are not comparable)")
    ap.add_argument("--heaptrack", help="run morvex-headless under heaptrack, its profile into this file (a profile "
                    "run: the process figures are heaptrack's)")
    ap.add_argument("--role", choices=["morvex", "nio"], help=argparse.SUPPRESS)
    ap.add_argument("--base", help=argparse.SUPPRESS)
    ap.add_argument("--plain", help=argparse.SUPPRESS)
    ap.add_argument("--ca-file", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.install_nio:
        print(install_nio())
        return 0
    if args.role:
        result = morvex_run(args) if args.role == "morvex" else nio_run(args)
        print(json.dumps(result), flush=True)
        return 0

    sys.path.insert(0, str(REPO / "bench"))
    import sync_peak_rss  # the shared account

    paths = [p for p in args.paths.split(",") if p]
    if not paths or any(p not in PATHS for p in paths):
        sys.exit(f"--paths takes plain and/or tls, not {args.paths!r}")
    args.state_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(STACK), "start", str(args.state_dir), "--persistent", "--no-proxy"]
                   + (["--tls"] if "tls" in paths else []), check=True, stdout=subprocess.DEVNULL)
    try:
        info = json.loads((args.state_dir / "stack.json").read_text())
        base = info["base_url"]
        sync_peak_rss.populate(args.state_dir, base, args.rooms, args.messages)
        nio_python = None
        if not args.no_nio:
            venv = nio_venv()
            if not (venv / ".morvex-installed").exists():
                sys.exit(f"matrix-nio is not installed: run {sys.argv[0]} --install-nio with the network")
            nio_python = str(venv / "bin" / "python")
        me = str(Path(__file__).resolve())
        common = ["--plain", base, "--rooms", str(args.rooms),
                  "--mail-rows", str(args.mail_rows), "--mail-idle", str(args.mail_idle)] + (["--perf", str(Path(args.perf).resolve())] if args.perf else []) \
            + (["--heaptrack", str(Path(args.heaptrack).resolve())] if args.heaptrack else [])
        via = {"plain": ["--base", base], "tls": ["--base", info.get("tls_url", ""), "--ca-file", info.get("ca_file", "")]}
        runs: dict[tuple[str, str], list[dict]] = {}
        for i in range(max(args.runs, 1)):
            for who in ("morvex-before", "morvex", "nio"):
                if (who == "nio" and not nio_python) or (who == "morvex-before" and not args.before_build):
                    continue
                build = args.before_build if who == "morvex-before" else args.build
                role = "nio" if who == "nio" else "morvex"
                for path in paths:
                    cmd = (["sh", str(WITH_KEYRING), sys.executable, me] if role == "morvex" else [nio_python, me])
                    r = child(cmd + ["--role", role, "--build", str(build.resolve())] + common + via[path])
                    print(json.dumps({"run": i, "who": who, "path": path, **r}), flush=True)
                    runs.setdefault((who, path), []).append(r)
        print(table(runs))
    finally:
        stop_stack(args)
    return 0


def stop_stack(args) -> None:
    if args.stop:
        subprocess.run([sys.executable, str(STACK), "stop", str(args.state_dir)], check=False)


if __name__ == "__main__":
    sys.exit(main())
