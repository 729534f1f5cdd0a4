#!/usr/bin/env python3
"""Stops test servers once the process that owns them is gone, however it ended.

    owner_watch.py OWNER_PID [--remove DIR] PID [PID...]

Detaches itself (a new session, its parent returns at once), then waits while OWNER_PID runs;
when it ends (or when every PID has ended already), the PIDs still running get SIGTERM, then
SIGKILL after 10 s, and DIR is removed. Processes are recognised by their start time as well
as their id, so a reused id is never signalled.

A test run that ends normally stops its servers itself; this covers the paths where no clean-up
code runs: the wrapper or CTest killed by SIGKILL (CTest's time-out kills the test's whole
process tree, but the servers were started in sessions of their own and are not in it).
"""

from __future__ import annotations

import os
import shutil
import signal
import sys
import time
from pathlib import Path


def start_time(pid: int) -> str | None:
    """The process's start time (clock ticks after boot), None when it no longer runs."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return fields[19]


def alive(pid: int, started: str | None) -> bool:
    return started is not None and start_time(pid) == started


def signal_running(known: dict[int, str | None], sig: int) -> None:
    for pid, started in known.items():
        if alive(pid, started):
            try:
                os.kill(pid, sig)
            except OSError:
                pass


def watch(owner: int, targets: list[int], remove: str | None) -> None:
    owner_started = start_time(owner)
    known = {pid: start_time(pid) for pid in targets}
    while alive(owner, owner_started) and any(alive(p, s) for p, s in known.items()):
        time.sleep(0.5)
    signal_running(known, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(alive(p, s) for p, s in known.items()):
        time.sleep(0.1)
    signal_running(known, signal.SIGKILL)
    if remove:
        shutil.rmtree(remove, ignore_errors=True)


def spawn(owner: int, targets: list[int], remove: str | None = None) -> None:
    """Starts a detached watcher (for callers in Python)."""
    import subprocess
    cmd = [sys.executable, str(Path(__file__).resolve()), str(owner)]
    if remove:
        cmd += ["--remove", remove]
    subprocess.run(cmd + [str(p) for p in targets], check=False)


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    owner = int(argv[0])
    rest = argv[1:]
    remove = None
    if rest[0] == "--remove":
        remove, rest = rest[1], rest[2:]
    targets = [int(p) for p in rest]
    # Double fork: the watcher is nobody's child, so a kill of the caller's process tree (as
    # CTest does on a time-out) does not reach it.
    if os.fork() > 0:
        return 0
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    watch(owner, targets, remove)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
