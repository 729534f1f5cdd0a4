#!/usr/bin/env python3
"""Proves the test homeserver is usable by client tests: users, rooms, messages, both sync
flavours, media, URL previews of loopback pages and lifted rate limits.

Needs a running stack: MORVEX_TEST_HS_DIR names its state directory.
"""

from __future__ import annotations

import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import synapse_stack  # noqa: E402
from unittest_main import main  # noqa: E402

SLIDING_SYNC = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync"


def wait_for_line(path: Path, wanted, seconds: float = 30) -> list[str]:
    """The lines of a server's log once one of them is `wanted`; fails after `seconds`."""
    until = time.monotonic() + seconds
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        if any(wanted(l) for l in lines):
            return lines
        if time.monotonic() > until:
            raise AssertionError(f"no such line in {path} within {seconds:g} s; its end: {lines[-5:]}")
        time.sleep(0.05)


def call(method, url, body=None, token=None, raw=None, content_type="application/json"):
    """Returns (status, parsed JSON or bytes); HTTP errors are returned, not raised."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    headers = {"Content-Type": content_type}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            status, payload, ctype = resp.status, resp.read(), resp.headers.get_content_type()
    except urllib.error.HTTPError as e:
        status, payload, ctype = e.code, e.read(), e.headers.get_content_type()
    return status, (json.loads(payload) if ctype == "application/json" else payload)


class SynapseSmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        hs_dir = os.environ.get("MORVEX_TEST_HS_DIR")
        if not hs_dir:
            raise unittest.SkipTest("MORVEX_TEST_HS_DIR is not set")
        state = Path(hs_dir)
        cls.info = json.loads((state / "stack.json").read_text())
        cls.base = (state / "base_url").read_text().strip()
        secret = (state / "shared_secret").read_text().strip()
        suffix = uuid.uuid4().hex[:8]
        cls.alice = synapse_stack.register(cls.base, secret, f"alice-{suffix}", "alice-pw",
                                           admin=True)
        cls.bob = synapse_stack.register(cls.base, secret, f"bob-{suffix}", "bob-pw")

    def url(self, path, **query):
        return self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")

    def create_joined_room(self):
        status, room = call("POST", self.url("/_matrix/client/v3/createRoom"),
                            {"preset": "private_chat", "invite": [self.bob["user_id"]],
                             "name": "smoke"}, self.alice["access_token"])
        self.assertEqual(status, 200, room)
        room_id = room["room_id"]
        status, out = call("POST", self.url(f"/_matrix/client/v3/join/{room_id}"), {},
                           self.bob["access_token"])
        self.assertEqual(status, 200, out)
        return room_id

    def send_text(self, room_id, text):
        txn = uuid.uuid4().hex
        path = f"/_matrix/client/v3/rooms/{room_id}/send/m.room.message/{txn}"
        return call("PUT", self.url(path), {"msgtype": "m.text", "body": text},
                    self.alice["access_token"])

    def test_registration_gives_distinct_users_and_working_password_login(self):
        self.assertNotEqual(self.alice["user_id"], self.bob["user_id"])
        self.assertTrue(self.alice["user_id"].endswith(":" + self.info["server_name"]))
        self.assertTrue(self.alice["device_id"])
        localpart = self.bob["user_id"][1:].split(":")[0]
        status, out = call("POST", self.url("/_matrix/client/v3/login"), {
            "type": "m.login.password",
            "identifier": {"type": "m.id.user", "user": localpart},
            "password": "bob-pw"})
        self.assertEqual(status, 200, out)
        self.assertEqual(out["user_id"], self.bob["user_id"])
        status, _ = call("POST", self.url("/_matrix/client/v3/login"), {
            "type": "m.login.password",
            "identifier": {"type": "m.id.user", "user": localpart}, "password": "wrong"})
        self.assertEqual(status, 403)
        # Admin flag honoured: only alice may use the admin API.
        status, _ = call("GET", self.url("/_synapse/admin/v1/server_version"))
        self.assertEqual(status, 200)
        status, _ = call("GET", self.url(f"/_synapse/admin/v2/users/{self.bob['user_id']}"),
                         token=self.alice["access_token"])
        self.assertEqual(status, 200)
        status, _ = call("GET", self.url(f"/_synapse/admin/v2/users/{self.alice['user_id']}"),
                         token=self.bob["access_token"])
        self.assertEqual(status, 403)

    def test_open_registration_is_closed(self):
        status, out = call("POST", self.url("/_matrix/client/v3/register"),
                           {"username": "intruder", "password": "x"})
        self.assertEqual(status, 403, out)

    def test_message_reaches_sync_v2_and_sliding_sync(self):
        room_id = self.create_joined_room()
        status, sent = self.send_text(room_id, "hello bob")
        self.assertEqual(status, 200, sent)

        status, sync = call("GET", self.url("/_matrix/client/v3/sync", timeout="0"),
                            token=self.bob["access_token"])
        self.assertEqual(status, 200, sync)
        timeline = sync["rooms"]["join"][room_id]["timeline"]["events"]
        self.assertIn(sent["event_id"], [e["event_id"] for e in timeline])
        since = sync["next_batch"]

        status, sent2 = self.send_text(room_id, "second")
        self.assertEqual(status, 200, sent2)
        status, sync = call("GET", self.url("/_matrix/client/v3/sync", since=since,
                                            timeout="10000"), token=self.bob["access_token"])
        self.assertEqual(status, 200, sync)
        events = sync["rooms"]["join"][room_id]["timeline"]["events"]
        self.assertEqual([e["event_id"] for e in events], [sent2["event_id"]])

        body = {"lists": {"all": {"ranges": [[0, 20]], "timeline_limit": 5,
                                  "required_state": [["m.room.name", ""],
                                                     ["m.room.member", "$LAZY"]]}},
                "extensions": {"to_device": {"enabled": True}, "e2ee": {"enabled": True}}}
        status, ss = call("POST", self.url(SLIDING_SYNC, timeout="0"), body,
                          self.bob["access_token"])
        self.assertEqual(status, 200, ss)
        self.assertIn("pos", ss)
        self.assertGreaterEqual(ss["lists"]["all"]["count"], 1)
        room = ss["rooms"][room_id]
        self.assertEqual(room.get("name"), "smoke")
        self.assertIn(sent2["event_id"], [e["event_id"] for e in room["timeline"]])

        status, ss2 = call("POST", self.url(SLIDING_SYNC, pos=ss["pos"], timeout="0"), body,
                           self.bob["access_token"])
        self.assertEqual(status, 200, ss2)
        self.assertNotIn(room_id, ss2.get("rooms", {}))

    def test_message_bursts_are_not_rate_limited(self):
        room_id = self.create_joined_room()
        # The stock limit allows a burst of 10 messages; 40 in a row must all go through.
        for i in range(40):
            status, out = self.send_text(room_id, f"burst {i}")
            self.assertEqual(status, 200, out)

    def test_media_upload_and_authenticated_download(self):
        blob = os.urandom(4096)
        status, up = call("POST", self.url("/_matrix/media/v3/upload", filename="x.bin"),
                          raw=blob, token=self.alice["access_token"],
                          content_type="application/octet-stream")
        self.assertEqual(status, 200, up)
        server, media_id = up["content_uri"][len("mxc://"):].split("/")
        path = f"/_matrix/client/v1/media/download/{server}/{media_id}"
        status, data = call("GET", self.url(path), token=self.bob["access_token"])
        self.assertEqual((status, data), (200, blob))
        status, _ = call("GET", self.url(path))
        self.assertEqual(status, 401)

    def test_url_preview_of_a_loopback_page(self):
        page = (b"<html><head><title>t</title><meta property='og:title' content='Loopback page'>"
                b"</head><body>hi</body></html>")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            target = f"http://127.0.0.1:{server.server_address[1]}/page"
            status, out = call("GET", self.url("/_matrix/client/v1/media/preview_url",
                                               url=target), token=self.alice["access_token"])
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(status, 200, out)
        self.assertEqual(out.get("og:title"), "Loopback page")

    def test_advertised_features_and_proxy_passthrough(self):
        status, versions = call("GET", self.url("/_matrix/client/versions"))
        self.assertEqual(status, 200)
        features = versions["unstable_features"]
        self.assertTrue(features.get("org.matrix.simplified_msc3575"))
        self.assertTrue(features.get("org.matrix.msc4140"))  # delayed events
        proxy = self.info.get("proxy_url")
        if proxy:
            status, via_proxy = call("GET", proxy + "/_matrix/client/versions")
            self.assertEqual((status, via_proxy["versions"]), (200, versions["versions"]))

    def test_tls_front_speaks_http2_with_the_stacks_own_ca_only(self):
        tls_url = self.info.get("tls_url")
        if not tls_url:
            self.skipTest("the stack runs without its TLS front")
        host, port = tls_url.removeprefix("https://").rsplit(":", 1)
        ours = ssl.create_default_context(cafile=self.info["ca_file"])
        ours.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection((host, int(port)), timeout=10) as raw, \
                ours.wrap_socket(raw, server_hostname=host) as tls:
            self.assertEqual(tls.selected_alpn_protocol(), "h2")
        # The machine's CA store does not know the stack's CA: nothing trusts it by accident.
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection((host, int(port)), timeout=10) as raw:
                ssl.create_default_context().wrap_socket(raw, server_hostname=host).close()
        # A request over HTTP/1.1 through the front reaches Synapse; its access-log line says
        # which protocol carried it (the TLS suites read the same log to see HTTP/2).
        token = self.alice["access_token"]
        req = urllib.request.Request(tls_url + "/_matrix/client/v3/account/whoami",
                                     headers={"Authorization": f"Bearer {token}"})
        with urllib.request.urlopen(req, timeout=30, context=ssl.create_default_context(
                cafile=self.info["ca_file"])) as r:
            self.assertEqual(json.loads(r.read())["user_id"], self.alice["user_id"])
        # The front writes the line once the request is done, which may be after the client has
        # read the answer.
        log = wait_for_line(Path(self.info["tls_access_log"]),
                            lambda l: " HTTP/1.1 " in l and "/account/whoami 200" in l)
        self.assertFalse(any(token in l for l in log), "the access log holds a token")
        # Plain HTTP to the TLS port is refused, not served.
        status, _ = call("GET", "http://" + tls_url.removeprefix("https://") + "/_matrix/client/versions")
        self.assertEqual(status, 400)


if __name__ == "__main__":
    main()
