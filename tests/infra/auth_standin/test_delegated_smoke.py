#!/usr/bin/env python3
"""Proves that tokens of the auth stand-in are accepted by the delegated Synapse: device grant,
authorization code with PKCE, refresh, revocation and the phone login each end in a working
/whoami, and the homeserver serves the stand-in's metadata and the MSC4108 rendezvous.

Needs a running delegated stack: MORVEX_TEST_DELEGATED_DIR names its state directory
(with-delegated-stack.sh sets it).
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import secrets
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from unittest_main import main  # noqa: E402

API = "urn:matrix:org.matrix.msc2967.client:api:*"
DEVICE = "urn:matrix:org.matrix.msc2967.client:device:"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
REDIRECT = "raveda.quorvel.call.desktop:/oidc-callback"


def call(method, url, body=None, form=None, token=None, headers=None):
    """Returns (status, parsed JSON or raw bytes, headers); HTTP errors are returned."""
    h = dict(headers or {})
    data = None
    if form is not None:
        data = urllib.parse.urlencode(form).encode()
        h["Content-Type"] = "application/x-www-form-urlencoded"
    elif body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    if token:
        h["Authorization"] = f"Bearer {token}"
    req = urllib.request.Request(url, data=data, method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            status, payload, hdrs = r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        status, payload, hdrs = e.code, e.read(), e.headers
    if hdrs.get_content_type() == "application/json" and payload:
        return status, json.loads(payload), hdrs
    return status, payload, hdrs


class DelegatedSmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = os.environ.get("MORVEX_TEST_DELEGATED_DIR")
        if not d:
            raise unittest.SkipTest("MORVEX_TEST_DELEGATED_DIR is not set")
        info = json.loads((Path(d) / "stack.json").read_text())
        cls.hs, cls.auth, cls.server = info["homeserver_url"], info["standin_url"], info["server_name"]
        st, reg, _ = call("POST", cls.auth + "/oauth2/registration", {
            "application_type": "native", "client_name": "smoke", "client_uri": cls.auth + "/",
            "redirect_uris": [REDIRECT], "token_endpoint_auth_method": "none",
            "grant_types": ["authorization_code", DEVICE_GRANT, "refresh_token"],
            "response_types": ["code"]})
        assert st == 201, reg
        cls.client_id = reg["client_id"]

    def whoami(self, token):
        return call("GET", self.hs + "/_matrix/client/v3/account/whoami", token=token)[:2]

    def device_grant(self, user, device):
        st, dev, _ = call("POST", self.auth + "/connect/device_authorization",
                          form={"client_id": self.client_id, "scope": f"{API} {DEVICE}{device}"})
        self.assertEqual(st, 200, dev)
        poll = {"grant_type": DEVICE_GRANT, "device_code": dev["device_code"],
                "client_id": self.client_id}
        st, out, _ = call("POST", self.auth + "/connect/token", form=poll)
        self.assertEqual((st, out["error"]), (400, "authorization_pending"))
        st, out, _ = call("POST", self.auth + "/__test/approve_device",
                          {"verification_uri_complete": dev["verification_uri_complete"],
                           "user": user})
        self.assertEqual(st, 200, out)
        st, tokens, _ = call("POST", self.auth + "/connect/token", form=poll)
        self.assertEqual(st, 200, tokens)
        st, again, _ = call("POST", self.auth + "/connect/token", form=poll)
        self.assertEqual((st, again["error"]), (400, "invalid_grant"))
        return tokens

    def test_metadata_is_served_by_the_homeserver(self):
        st, meta, _ = call("GET", self.hs + "/_matrix/client/v1/auth_metadata")
        self.assertEqual(st, 200, meta)
        self.assertEqual(meta["issuer"], self.auth + "/")
        self.assertEqual(meta["device_authorization_endpoint"], self.auth + "/connect/device_authorization")
        self.assertIn("S256", meta["code_challenge_methods_supported"])

    def test_device_grant_token_works_refreshes_and_is_revoked(self):
        user, device = "dg" + secrets.token_hex(4), "DEV" + secrets.token_hex(4).upper()
        tokens = self.device_grant(user, device)
        st, me = self.whoami(tokens["access_token"])
        self.assertEqual(st, 200, me)
        self.assertEqual(me, {"user_id": f"@{user}:{self.server}", "is_guest": False,
                              "device_id": device})

        st, new, _ = call("POST", self.auth + "/connect/token", form={
            "grant_type": "refresh_token", "refresh_token": tokens["refresh_token"],
            "client_id": self.client_id})
        self.assertEqual(st, 200, new)
        self.assertNotEqual(new["refresh_token"], tokens["refresh_token"])
        self.assertEqual(self.whoami(new["access_token"])[1]["device_id"], device)
        st, reused, _ = call("POST", self.auth + "/connect/token", form={
            "grant_type": "refresh_token", "refresh_token": tokens["refresh_token"],
            "client_id": self.client_id})
        self.assertEqual((st, reused["error"]), (400, "invalid_grant"))

        # Revoking ends the session and deletes the device, which the homeserver notices
        # even while it still caches the token's introspection.
        st, _, _ = call("POST", self.auth + "/oauth2/revoke",
                        form={"token": new["refresh_token"], "client_id": self.client_id})
        self.assertEqual(st, 200)
        st, out = self.whoami(new["access_token"])
        self.assertEqual((st, out["errcode"]), (401, "M_UNKNOWN_TOKEN"))

    def test_device_grant_denied(self):
        st, dev, _ = call("POST", self.auth + "/connect/device_authorization",
                          form={"client_id": self.client_id, "scope": f"{API} {DEVICE}DENIED1"})
        call("POST", self.auth + "/__test/approve_device",
             {"user_code": dev["user_code"], "deny": True})
        st, out, _ = call("POST", self.auth + "/connect/token", form={
            "grant_type": DEVICE_GRANT, "device_code": dev["device_code"],
            "client_id": self.client_id})
        self.assertEqual((st, out["error"]), (400, "access_denied"))

    def test_authorization_code_with_pkce(self):
        user, device = "ac" + secrets.token_hex(4), "ACDEV" + secrets.token_hex(3).upper()
        verifier = secrets.token_urlsafe(48)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()) \
            .decode().rstrip("=")
        state = secrets.token_urlsafe(12)
        url = self.auth + "/authorize?" + urllib.parse.urlencode({
            "response_type": "code", "client_id": self.client_id, "redirect_uri": REDIRECT,
            "scope": f"{API} {DEVICE}{device}", "state": state, "code_challenge": challenge,
            "code_challenge_method": "S256"})
        st, out, _ = call("POST", self.auth + "/__test/authorize", {"url": url, "user": user})
        self.assertEqual(st, 200, out)
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(out["redirect"]).query))
        self.assertEqual(q["state"], state)
        exchange = {"grant_type": "authorization_code", "code": q["code"],
                    "redirect_uri": REDIRECT, "client_id": self.client_id}
        st, bad, _ = call("POST", self.auth + "/connect/token",
                          form=dict(exchange, code_verifier="wrong" + verifier))
        self.assertEqual((st, bad["error"]), (400, "invalid_grant"))
        # The failed attempt used the code up, as a real server would; authorise again.
        st, out, _ = call("POST", self.auth + "/__test/authorize", {"url": url, "user": user})
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(out["redirect"]).query))
        st, tokens, _ = call("POST", self.auth + "/connect/token",
                             form=dict(exchange, code=q["code"], code_verifier=verifier))
        self.assertEqual(st, 200, tokens)
        self.assertEqual(self.whoami(tokens["access_token"])[1]["user_id"],
                         f"@{user}:{self.server}")

    def test_phone_login_credentials_work(self):
        user, phone = "ph" + secrets.token_hex(4), "+7900" + secrets.token_hex(3)
        call("POST", self.auth + "/__test/phone/users", {"phone": phone, "user": user,
                                                         "code": "123456"})
        st, start, _ = call("POST", self.auth + "/v1/auth/phone/login/start", {"phone": phone})
        self.assertEqual(st, 200, start)
        self.assertEqual(start["code_length"], 6)
        st, wrong, _ = call("POST", self.auth + "/v1/auth/phone/login/verify",
                            {"verification_ref": start["verification_ref"], "code": "000000"})
        self.assertEqual(st, 400, wrong)
        st, creds, _ = call("POST", self.auth + "/v1/auth/phone/login/verify", {
            "verification_ref": start["verification_ref"], "code": "123456",
            "device_name": "pc — Morvex", "device_id": "STICKY01"})
        self.assertEqual(st, 200, creds)
        self.assertEqual(creds["device_id"], "STICKY01")
        st, me = self.whoami(creds["access_token"])
        self.assertEqual(me, {"user_id": creds["user_id"], "is_guest": False,
                              "device_id": "STICKY01"})

    def test_rendezvous_is_offered(self):
        st, out, hdrs = call("POST", self.hs + "/_matrix/client/unstable/org.matrix.msc4108/rendezvous",
                             headers={"Content-Type": "text/plain"})
        self.assertEqual(st, 201, out)
        self.assertTrue(hdrs.get("ETag"))
        self.assertIn("/_synapse/client/rendezvous/", out["url"])

    def test_password_login_is_off(self):
        st, out, _ = call("POST", self.hs + "/_matrix/client/v3/login",
                          {"type": "m.login.password", "user": "x", "password": "y"})
        self.assertNotEqual(st, 200, out)


if __name__ == "__main__":
    main()
