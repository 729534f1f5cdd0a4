#!/usr/bin/env python3
"""The test servers stop however their owner ends: with-private-synapse.sh killed outright with
its whole process tree (as CTest's time-out does), with-delegated-stack.sh sent TERM, and the
CTest fixture's Synapse (synapse_stack.py start --stop-with-parent) once its caller is killed,
and a stand-in started by a C++ test (tests/support/standin_process.h) once the test binary is
killed with SIGKILL (MVX_STANDIN_PROBE, the probe binary that CTest names).
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
PRIVATE = REPO / "tests/platform/matrix/with-private-synapse.sh"
DELEGATED = HERE / "auth_standin/with-delegated-stack.sh"
STACK = HERE / "synapse_stack.py"
sys.path.insert(0, str(HERE))
from unittest_main import main  # noqa: E402


def running(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def wait_file(path: Path, proc: subprocess.Popen, timeout: float = 120) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().strip():
            time.sleep(0.2)  # the writer's line is complete
            return path.read_text()
        if proc.poll() is not None:
            raise AssertionError(f"the owner ended early with {proc.returncode}")
        time.sleep(0.1)
    raise AssertionError(f"no {path.name} within {timeout:g} s")


def all_gone(pids: list[int], timeout: float = 30) -> list[int]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(running(p) for p in pids):
        time.sleep(0.2)
    return [p for p in pids if running(p)]


class StackCleanup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = Path(self.tmp.name) / "pids"

    def tearDown(self):
        self.tmp.cleanup()

    def owner(self, argv: list[str]) -> subprocess.Popen:
        return subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_wrappers_and_fixture_stop_their_servers(self):
        cases = [
            # (owner, its command line, the servers' pid files, how the owner ends, whether its
            # state folder goes too: the fixture's is in the build tree and stays)
            ("with-private-synapse.sh, tree killed",
             [str(PRIVATE), "sh", "-c", 'echo "$MORVEX_TEST_HS_DIR" > "$0"; sleep 600', str(self.out)],
             ["pid"], "killpg", True),
            ("with-delegated-stack.sh, TERM",
             [str(DELEGATED), "sh", "-c", 'echo "$MORVEX_TEST_DELEGATED_DIR" > "$0"; sleep 600', str(self.out)],
             ["standin_pid", "hs/pid"], "term", True),
            ("synapse_stack.py start --tls --stop-with-parent, caller killed",
             ["sh", "-c", f'"{sys.executable}" "{STACK}" start "$0/hs" --tls --stop-with-parent >/dev/null 2>&1 &&'
                          ' echo "$0/hs" > "$1"; sleep 600', self.tmp.name, str(self.out)],
             ["pid", "proxy_pid", "tls_pid"], "killpg", False),
        ]
        for name, argv, pid_files, how, removes_state in cases:
            with self.subTest(name):
                self.out.unlink(missing_ok=True)
                proc = self.owner(argv)
                state = Path(wait_file(self.out, proc).strip())
                pids = [int((state / f).read_text()) for f in pid_files]
                self.assertTrue(all(running(p) for p in pids), f"{name}: servers run")
                if how == "killpg":
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.send_signal(signal.SIGTERM)
                rc = proc.wait(timeout=60)
                if how == "term":
                    self.assertEqual(rc, 143, name)
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)  # the test's own sleep
                    except OSError:
                        pass
                self.assertEqual(all_gone(pids), [], f"{name}: servers left running")
                if removes_state:
                    deadline = time.monotonic() + 10
                    while state.exists() and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertFalse(state.exists(), f"{name}: {state} left behind")

    def test_cpp_standin_stops_when_its_test_binary_is_killed(self):
        probe = os.environ.get("MVX_STANDIN_PROBE")
        if not probe:
            self.skipTest("MVX_STANDIN_PROBE (tests/support/standin_probe.cpp's binary) is not set")
        proc = self.owner([probe, str(self.out)])
        pid_text, url = wait_file(self.out, proc).split()
        server = int(pid_text)
        self.assertTrue(running(server), "the stand-in runs")
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        proc.kill()  # SIGKILL: no destructor runs
        self.assertEqual(proc.wait(timeout=60), -signal.SIGKILL)
        self.assertEqual(all_gone([server]), [], "the stand-in outlived its test binary")


if __name__ == "__main__":
    main()
