#!/usr/bin/env python3
"""A stand-in for the company's auth server and phone-login backend, for tests.

    standin.py --homeserver-url URL --server-name NAME --secret S
               [--port N] [--url-file F] [--log F]

It plays an OAuth 2.0 authorization server for a Synapse that delegates its authentication
(the `matrix_authentication_service` integration of Synapse):

    GET  /oauth2/keys.json                    the (empty) signing key set
    GET  /.well-known/openid-configuration    server metadata (the homeserver serves it again
                                              as /_matrix/client/v1/auth_metadata)
    POST /oauth2/registration                 dynamic client registration (RFC 7591)
    POST /connect/device_authorization        device authorization (RFC 8628)
    POST /connect/token                       device_code, authorization_code (PKCE S256) and
                                              refresh_token grants
    POST /oauth2/introspect                   token introspection (RFC 7662) for Synapse,
                                              authenticated with the shared secret
    POST /oauth2/revoke                       token revocation (RFC 7009); ends the session
    GET  /authorize, /device                  what a browser opens: a sign-in / approval form
    POST /authorize, /device                  the form's answer: the user (default "demo")
                                              signs in (redirect with code and state) or
                                              approves / denies the device code
    POST /v1/auth/phone/login/start           phone login: send a code
    POST /v1/auth/phone/login/verify          phone login: check the code, answer credentials

Users and devices are created on the homeserver on first use through Synapse's
/_synapse/mas/provision_user and /_synapse/mas/upsert_device (shared secret as bearer), so the
tokens issued here are accepted by that Synapse. Tokens carry the Matrix scopes
"urn:matrix:org.matrix.msc2967.client:api:*" and "...:device:<id>".

Test controls (no authentication, loopback only):

    POST   /__test/approve_device  {"user_code"|"device_code"|"verification_uri_complete", "user", "deny"?}
    POST   /__test/authorize       {"url": <authorization URL>, "user", "deny"?}
                                   → {"redirect": <redirect URI with code and state>}
    POST   /__test/phone/users     {"phone", "user", "code", "answer"?, "start_answer"?}
    POST   /__test/config          {"access_token_ttl", "device_expires_in", "device_interval",
                                    "enforce_interval"}
    POST   /__test/fault           {"path", "method"?, "status"?, "body"?, "raw"?,
                                    "content_type"?, "delay_ms"?, "count"?, "drop"?}
    DELETE /__test/fault
    GET    /__test/requests        requests seen (method, path, form/json fields, no secrets in
                                   headers); DELETE clears
    GET    /__test/tokens          {"access": n, "refresh": n} of active tokens
    GET    /__test/state           the last device authorization and phone verification
    POST   /__test/token           {"user"} → tokens of a new session of that user (API scope)

With --state-file, registered clients and live tokens are kept in that file (mode 0600) and
read back at start, so a restarted stand-in still honours the sessions it issued.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import html
import json
import math
import os
import secrets
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCOPE_API = "urn:matrix:org.matrix.msc2967.client:api:*"
SCOPE_DEVICE = "urn:matrix:org.matrix.msc2967.client:device:"
STABLE_SCOPE_API = "urn:matrix:client:api:*"
STABLE_SCOPE_DEVICE = "urn:matrix:client:device:"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


def log(msg: str) -> None:
    print(f"[auth-standin] {msg}", file=sys.stderr, flush=True)


def device_of(scope: str) -> str | None:
    for tok in scope.split():
        for prefix in (SCOPE_DEVICE, STABLE_SCOPE_DEVICE):
            if tok.startswith(prefix) and len(tok) > len(prefix):
                return tok[len(prefix):]
    return None


def has_api_scope(scope: str) -> bool:
    toks = scope.split()
    return SCOPE_API in toks or STABLE_SCOPE_API in toks


class State:
    def __init__(self, issuer: str, homeserver_url: str, server_name: str, secret: str):
        self.lock = threading.Lock()
        self.issuer = issuer
        self.homeserver_url = homeserver_url.rstrip("/")
        self.server_name = server_name
        self.secret = secret
        self.clients: dict[str, dict] = {}
        self.device_codes: dict[str, dict] = {}
        self.auth_codes: dict[str, dict] = {}
        self.access: dict[str, dict] = {}
        self.refresh: dict[str, dict] = {}
        self.phone_users: dict[str, dict] = {}
        self.verifications: dict[str, dict] = {}
        self.faults: list[dict] = []
        self.requests: list[dict] = []
        self.config = {"access_token_ttl": 300, "device_expires_in": 600, "device_interval": 1,
                       "enforce_interval": False}
        self.last_device: dict | None = None
        self.last_verification: dict | None = None
        self.state_file: str | None = None

    # --- persistence (--state-file) -------------------------------------------------------
    def load(self, path: str) -> None:
        self.state_file = path
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        self.clients = data.get("clients", {})
        self.access = data.get("access", {})
        self.refresh = data.get("refresh", {})

    def save(self) -> None:
        """Writes clients and tokens (call with the lock held)."""
        if not self.state_file:
            return
        tmp = self.state_file + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"clients": self.clients, "access": self.access, "refresh": self.refresh}, f)
        os.replace(tmp, self.state_file)

    # --- homeserver provisioning --------------------------------------------------------
    def _hs_post(self, path: str, body: dict) -> tuple[int, dict]:
        req = urllib.request.Request(
            self.homeserver_url + path, data=json.dumps(body).encode(), method="POST",
            headers={"Content-Type": "application/json",
                     "Authorization": f"Bearer {self.secret}"})
        try:
            with urllib.request.urlopen(req, timeout=15) as resp:
                return resp.status, json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, {"error": e.read().decode(errors="replace")}

    def provision(self, localpart: str, device_id: str, display_name: str | None = None) -> None:
        status, out = self._hs_post("/_synapse/mas/provision_user", {"localpart": localpart})
        if status not in (200, 201):
            raise RuntimeError(f"provision_user {status}: {out}")
        body = {"localpart": localpart, "device_id": device_id}
        if display_name:
            body["display_name"] = display_name
        status, out = self._hs_post("/_synapse/mas/upsert_device", body)
        if status not in (200, 201):
            raise RuntimeError(f"upsert_device {status}: {out}")

    def delete_device(self, localpart: str, device_id: str) -> None:
        self._hs_post("/_synapse/mas/delete_device", {"localpart": localpart, "device_id": device_id})

    # --- tokens ---------------------------------------------------------------------------
    def issue(self, user: str, scope: str, client_id: str, display_name: str | None = None) -> dict:
        """Issues an access and refresh token (lock not held: it talks to the homeserver)."""
        device = device_of(scope)
        if device is None:
            device = "".join(secrets.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(10))
            scope = f"{scope} {SCOPE_DEVICE}{device}".strip()
        self.provision(user, device, display_name)
        access, refresh = "mat_" + secrets.token_urlsafe(24), "mar_" + secrets.token_urlsafe(24)
        with self.lock:
            ttl = int(self.config["access_token_ttl"])
            session = {"user": user, "device": device, "scope": scope, "client_id": client_id}
            self.access[access] = dict(session, exp=time.time() + ttl, iat=time.time(),
                                       refresh=refresh)
            self.refresh[refresh] = dict(session, access=access)
            self.save()
        return {"access_token": access, "token_type": "Bearer", "expires_in": ttl,
                "refresh_token": refresh, "scope": scope}

    def end_session(self, access: str | None, refresh: str | None) -> tuple[str, str] | None:
        with self.lock:
            a = self.access.pop(access, None) if access else None
            r = self.refresh.pop(refresh, None) if refresh else None
            if a and a.get("refresh"):
                r = r or self.refresh.pop(a["refresh"], None)
            if r and r.get("access"):
                a = a or self.access.pop(r["access"], None)
            owner = a or r
            self.save()
        return (owner["user"], owner["device"]) if owner else None


STATE: State | None = None


def parse_form(body: bytes) -> dict[str, str]:
    out: dict[str, str] = {}
    for k, v in urllib.parse.parse_qsl(body.decode(errors="replace"), keep_blank_values=True):
        out.setdefault(k, v)
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "auth-standin/1"

    def log_message(self, fmt, *args):  # quiet: one line per request is noise in test logs
        pass

    # --- plumbing -------------------------------------------------------------------------
    def _read(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status: int, body, content_type="application/json", headers=None):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _oauth_error(self, status: int, error: str, description: str | None = None):
        body = {"error": error}
        if description:
            body["error_description"] = description
        self._send(status, body)

    def _record(self, path: str, raw: bytes):
        entry = {"method": self.command, "path": path}
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        entry["content_type"] = ctype
        if ctype == "application/x-www-form-urlencoded":
            entry["form"] = [[k, v] for k, v in urllib.parse.parse_qsl(raw.decode(errors="replace"),
                                                                     keep_blank_values=True)]
        elif ctype == "application/json":
            try:
                entry["json"] = json.loads(raw or b"null")
            except ValueError:
                entry["raw"] = raw.decode(errors="replace")
        entry["has_authorization"] = "Authorization" in self.headers
        with STATE.lock:
            STATE.requests.append(entry)
            del STATE.requests[:-1000]

    def _fault(self, path: str) -> bool:
        with STATE.lock:
            rule = None
            for f in STATE.faults:
                if path.startswith(f["path"]) and f.get("method", self.command) == self.command \
                        and f.get("count", 1) != 0:
                    rule = f
                    if "count" in f:
                        f["count"] -= 1
                    break
        if rule is None:
            return False
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000)
        if rule.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return True
        if "status" not in rule and "body" not in rule and "raw" not in rule:
            return False  # a pure delay: answer normally afterwards
        status = rule.get("status", 200)
        if "raw" in rule:
            self._send(status, rule["raw"], rule.get("content_type", "text/html"))
        else:
            self._send(status, rule.get("body", {}), rule.get("content_type", "application/json"))
        return True

    def _dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        raw = self._read()
        if not path.startswith("/__test/"):
            self._record(path, raw)
            if self._fault(path):
                return
        route = ROUTES.get((self.command, path))
        if route is None:
            self._send(404, {"errcode": "M_UNRECOGNIZED", "error": "not found"})
            return
        try:
            route(self, url, raw)
        except Exception as e:  # a stand-in bug must show up in the test, not hang it
            log(f"handler {path} failed: {e!r}")
            self._send(500, {"error": "server_error", "error_description": str(e)})

    do_GET = do_POST = do_DELETE = do_PUT = _dispatch

    # --- OAuth --------------------------------------------------------------------------
    def metadata(self, url, raw):
        iss = STATE.issuer
        self._send(200, {
            "issuer": iss,
            "authorization_endpoint": iss + "authorize",
            "token_endpoint": iss + "connect/token",
            "registration_endpoint": iss + "oauth2/registration",
            "device_authorization_endpoint": iss + "connect/device_authorization",
            "revocation_endpoint": iss + "oauth2/revoke",
            "introspection_endpoint": iss + "oauth2/introspect",
            "jwks_uri": iss + "oauth2/keys.json",
            "account_management_uri": iss + "account/",
            "account_management_actions_supported": ["org.matrix.sessions_list",
                                                     "org.matrix.session_end"],
            "response_types_supported": ["code"],
            "response_modes_supported": ["query", "fragment"],
            "grant_types_supported": ["authorization_code", "refresh_token", DEVICE_GRANT],
            "code_challenge_methods_supported": ["S256"],
            "token_endpoint_auth_methods_supported": ["none", "client_secret_basic",
                                                      "client_secret_post"],
            "scopes_supported": ["openid", SCOPE_API, SCOPE_DEVICE + "*"],
            "prompt_values_supported": ["create"],
            "authorization_response_iss_parameter_supported": True,
        })

    def keys(self, url, raw):
        # The stand-in signs no ID tokens; clients that read the key set find it empty.
        self._send(200, {"keys": []})

    def register(self, url, raw):
        try:
            meta = json.loads(raw or b"null")
        except ValueError:
            return self._oauth_error(400, "invalid_client_metadata", "body is not JSON")
        if not isinstance(meta, dict):
            return self._oauth_error(400, "invalid_client_metadata", "not an object")
        grants = meta.get("grant_types") or ["authorization_code"]
        redirects = meta.get("redirect_uris") or []
        if not isinstance(meta.get("client_uri"), str) or not meta["client_uri"]:
            return self._oauth_error(400, "invalid_client_metadata", "client_uri is required")
        if "authorization_code" in grants and not redirects:
            return self._oauth_error(400, "invalid_redirect_uri", "redirect_uris are required")
        client_id = "cl_" + secrets.token_hex(8)
        with STATE.lock:
            STATE.clients[client_id] = {"grant_types": grants, "redirect_uris": redirects,
                                        "metadata": meta}
            STATE.save()
        out = dict(meta, client_id=client_id, client_id_issued_at=int(time.time()),
                   token_endpoint_auth_method=meta.get("token_endpoint_auth_method", "none"))
        self._send(201, out)

    def device_authorization(self, url, raw):
        form = parse_form(raw)
        client_id, scope = form.get("client_id", ""), form.get("scope", "")
        with STATE.lock:
            client = STATE.clients.get(client_id)
            cfg = dict(STATE.config)
        if client is None:
            return self._oauth_error(401, "invalid_client", "unknown client")
        if DEVICE_GRANT not in client["grant_types"]:
            return self._oauth_error(400, "unauthorized_client",
                                     "client not registered for the device grant")
        if not has_api_scope(scope):
            return self._oauth_error(400, "invalid_scope", "the Matrix API scope is missing")
        device_code = secrets.token_urlsafe(32)
        alphabet = "BCDFGHJKLMNPQRSTVWXZ"
        user_code = "".join(secrets.choice(alphabet) for _ in range(4)) + "-" + \
            "".join(secrets.choice(alphabet) for _ in range(4))
        entry = {"client_id": client_id, "scope": scope, "user_code": user_code,
                 "expires_at": time.time() + cfg["device_expires_in"],
                 "interval": cfg["device_interval"], "status": "pending", "user": None,
                 "last_poll": 0.0}
        with STATE.lock:
            STATE.device_codes[device_code] = entry
            STATE.last_device = {"device_code": device_code, "user_code": user_code,
                                 "scope": scope, "client_id": client_id}
        self._send(200, {
            "device_code": device_code, "user_code": user_code,
            "verification_uri": STATE.issuer + "device",
            "verification_uri_complete": STATE.issuer + "device?code=" + user_code,
            "expires_in": cfg["device_expires_in"], "interval": cfg["device_interval"]})

    def token(self, url, raw):
        form = parse_form(raw)
        grant = form.get("grant_type", "")
        client_id = form.get("client_id", "")
        with STATE.lock:
            client = STATE.clients.get(client_id)
        if client is None:
            return self._oauth_error(401, "invalid_client", "unknown client")
        if grant == DEVICE_GRANT:
            return self._token_device(form, client_id)
        if grant == "authorization_code":
            return self._token_code(form, client_id, client)
        if grant == "refresh_token":
            return self._token_refresh(form, client_id)
        return self._oauth_error(400, "unsupported_grant_type")

    def _token_device(self, form, client_id):
        code = form.get("device_code", "")
        now = time.time()
        with STATE.lock:
            entry = STATE.device_codes.get(code)
            if entry is None or entry["client_id"] != client_id:
                return self._oauth_error(400, "invalid_grant", "unknown device code")
            too_fast = STATE.config["enforce_interval"] and \
                now - entry["last_poll"] < entry["interval"]
            entry["last_poll"] = now
            status = entry["status"]
            if status == "pending" and now > entry["expires_at"]:
                status = entry["status"] = "expired"
            if status == "approved":
                entry["status"] = "used"
        if status == "pending":
            if too_fast:
                return self._oauth_error(400, "slow_down")
            return self._oauth_error(400, "authorization_pending")
        if status == "denied":
            return self._oauth_error(400, "access_denied")
        if status == "expired":
            return self._oauth_error(400, "expired_token")
        if status == "used":
            return self._oauth_error(400, "invalid_grant", "device code already used")
        self._send(200, STATE.issue(entry["user"], entry["scope"], client_id))

    def _token_code(self, form, client_id, client):
        code = form.get("code", "")
        with STATE.lock:
            entry = STATE.auth_codes.pop(code, None)
        if entry is None or entry["client_id"] != client_id or time.time() > entry["expires_at"]:
            return self._oauth_error(400, "invalid_grant", "unknown or expired code")
        if form.get("redirect_uri") != entry["redirect_uri"]:
            return self._oauth_error(400, "invalid_grant", "redirect_uri mismatch")
        verifier = form.get("code_verifier", "")
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()) \
            .decode().rstrip("=")
        if not verifier or challenge != entry["code_challenge"]:
            return self._oauth_error(400, "invalid_grant", "PKCE verification failed")
        self._send(200, STATE.issue(entry["user"], entry["scope"], client_id))

    def _token_refresh(self, form, client_id):
        old = form.get("refresh_token", "")
        with STATE.lock:
            entry = STATE.refresh.get(old)
            if entry is None or entry["client_id"] != client_id:
                return self._oauth_error(400, "invalid_grant", "unknown refresh token")
            del STATE.refresh[old]
            STATE.access.pop(entry.get("access"), None)
        self._send(200, STATE.issue(entry["user"], entry["scope"], client_id))

    def introspect(self, url, raw):
        auth = self.headers.get("Authorization") or ""
        ok = auth == f"Bearer {STATE.secret}"
        if auth.startswith("Basic "):
            try:
                _, pw = base64.b64decode(auth[6:]).decode().split(":", 1)
                ok = pw == STATE.secret
            except (ValueError, UnicodeDecodeError):
                ok = False
        if not ok:
            return self._oauth_error(401, "invalid_client")
        token = parse_form(raw).get("token", "")
        with STATE.lock:
            entry = STATE.access.get(token)
            if entry is not None and time.time() >= entry["exp"]:
                entry = None
        if entry is None:
            return self._send(200, {"active": False})
        self._send(200, {
            "active": True, "scope": entry["scope"], "client_id": entry["client_id"],
            "username": entry["user"], "sub": entry["user"], "token_type": "access_token",
            "iat": int(entry["iat"]), "exp": int(entry["exp"]),
            "expires_in": max(0, math.ceil(entry["exp"] - time.time())), "device_id": entry["device"]})

    def revoke(self, url, raw):
        token = parse_form(raw).get("token", "")
        ended = STATE.end_session(token, token)
        if ended:
            STATE.delete_device(*ended)
        self._send(200, {})

    # --- the pages a browser opens ------------------------------------------------------------
    def _page(self, status: int, title: str, body: str, headers=None):
        self._send(status, "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
                   f"<title>{html.escape(title)}</title></head><body><h1>{html.escape(title)}</h1>"
                   f"{body}</body></html>", "text/html; charset=utf-8", headers)

    @staticmethod
    def _user_field(user: str = "demo") -> str:
        return ("<p><label>Пользователь <input name=\"user\" value=\"" + html.escape(user) +
                "\" required></label></p>")

    def authorize_page(self, url, raw):
        self._page(200, "Вход в Morvex (стенд)",
                   "<form method=\"post\" action=\"/authorize\">"
                   f"<input type=\"hidden\" name=\"url\" value=\"{html.escape(self.path)}\">"
                   + self._user_field() +
                   "<button name=\"action\" value=\"allow\">Войти</button> "
                   "<button name=\"action\" value=\"deny\">Отказать</button></form>")

    def authorize_submit(self, url, raw):
        form = parse_form(raw)
        target = STATE.issuer.rstrip("/") + form.get("url", "")
        out = self._authorize(target, form.get("user", "demo"), form.get("action") == "deny")
        if "redirect" not in out:
            return self._page(400, "Вход не удался", f"<p>{html.escape(json.dumps(out))}</p>")
        link = html.escape(out["redirect"])
        self._page(303, "Возвращаемся в приложение",
                   f"<p>Если приложение не открылось само, откройте <a href=\"{link}\">{link}</a> "
                   "или вставьте этот адрес в окно входа приложения.</p>",
                   {"Location": out["redirect"]})

    def device_page(self, url, raw):
        code = (urllib.parse.parse_qs(url.query).get("code") or [""])[0]
        self._page(200, "Подтверждение входа (стенд)",
                   "<form method=\"post\" action=\"/device\">"
                   "<p><label>Код <input name=\"user_code\" value=\"" + html.escape(code) +
                   "\" required></label></p>" + self._user_field() +
                   "<button name=\"action\" value=\"allow\">Подтвердить</button> "
                   "<button name=\"action\" value=\"deny\">Отказать</button></form>")

    def device_submit(self, url, raw):
        form = parse_form(raw)
        status, out = self._approve(form.get("user_code", "").strip().upper(), None,
                                    form.get("user", "demo"), form.get("action") == "deny")
        if status != 200:
            return self._page(404, "Код не найден", "<p>Нет ожидающего входа с таким кодом.</p>")
        self._page(200, "Вход отклонён" if form.get("action") == "deny" else "Вход подтверждён",
                   "<p>Можно вернуться в приложение.</p>")

    # --- phone login ----------------------------------------------------------------------
    def phone_start(self, url, raw):
        try:
            body = json.loads(raw or b"null")
        except ValueError:
            return self._send(400, {"message": "тело не JSON"})
        phone = body.get("phone") if isinstance(body, dict) else None
        with STATE.lock:
            user = STATE.phone_users.get(phone) if isinstance(phone, str) else None
        if user is None:
            return self._send(404, {"message": "Номер не найден"})
        if "start_answer" in user:
            return self._send(200, user["start_answer"])
        ref = "vr_" + secrets.token_hex(8)
        with STATE.lock:
            STATE.verifications[ref] = {"phone": phone, "expires_at": time.time() + 300}
            STATE.last_verification = {"verification_ref": ref, "phone": phone}
        masked = phone[:2] + " *** ***-**-" + phone[-2:] if len(phone) > 4 else phone
        self._send(200, {"verification_ref": ref, "expires_in": 300, "resend_after": 60,
                         "phone_masked": masked, "code_length": len(user["code"])})

    def phone_verify(self, url, raw):
        try:
            body = json.loads(raw or b"null")
        except ValueError:
            return self._send(400, {"message": "тело не JSON"})
        if not isinstance(body, dict):
            return self._send(400, {"message": "тело не объект"})
        ref, code = body.get("verification_ref"), body.get("code")
        with STATE.lock:
            ver = STATE.verifications.get(ref) if isinstance(ref, str) else None
            user = STATE.phone_users.get(ver["phone"]) if ver else None
        if ver is None or user is None or time.time() > ver["expires_at"]:
            return self._send(400, {"message": "Код устарел, запросите новый"})
        if code != user["code"]:
            return self._send(400, {"message": "Неверный код"})
        with STATE.lock:
            STATE.verifications.pop(ref, None)
        if "answer" in user:
            return self._send(200, user["answer"])
        device = body.get("device_id") if isinstance(body.get("device_id"), str) else None
        scope = SCOPE_API + (f" {SCOPE_DEVICE}{device}" if device else "")
        name = body.get("device_name") if isinstance(body.get("device_name"), str) else None
        tokens = STATE.issue(user["user"], scope, "phone-login", name)
        issued_device = device_of(tokens["scope"])
        self._send(200, {"access_token": tokens["access_token"],
                         "refresh_token": tokens["refresh_token"],
                         "user_id": f"@{user['user']}:{STATE.server_name}",
                         "device_id": issued_device})

    # --- test controls ----------------------------------------------------------------------
    @staticmethod
    def _approve(user_code, device_code, user, deny, expire=False) -> tuple[int, dict]:
        """The user approves (or denies) a pending device code: what the approval page does."""
        with STATE.lock:
            found = None
            for dc, e in STATE.device_codes.items():
                if dc == device_code or (user_code and e["user_code"] == user_code):
                    found = e
                    break
            if found is None or found["status"] != "pending":
                return 404, {"error": "no pending device code"}
            if deny:
                found["status"] = "denied"
            else:
                found["status"], found["user"] = "approved", user
            if expire:
                found["status"] = "expired"
        return 200, {"ok": True, "scope": found["scope"]}

    @staticmethod
    def _authorize(authorization_url: str, user: str, deny: bool) -> dict:
        """The user signs in on the authorization page: the redirect with code and state."""
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(authorization_url).query,
                                        keep_blank_values=True))
        with STATE.lock:
            client = STATE.clients.get(q.get("client_id", ""))
        if client is None:
            return {"error": "invalid_client"}
        redirect = q.get("redirect_uri", "")
        if redirect not in client["redirect_uris"]:
            return {"error": "invalid_request", "error_description": "redirect_uri"}
        if q.get("response_type") != "code" or q.get("code_challenge_method") != "S256" \
                or not q.get("code_challenge") or not q.get("state"):
            return {"error": "invalid_request", "error_description": "need code, S256 PKCE and state"}
        if not has_api_scope(q.get("scope", "")):
            return {"error": "invalid_scope"}
        sep = "&" if "?" in redirect else "?"
        if deny:
            params = {"error": "access_denied", "state": q["state"]}
        else:
            code = secrets.token_urlsafe(24)
            with STATE.lock:
                STATE.auth_codes[code] = {"client_id": q["client_id"], "redirect_uri": redirect,
                                          "scope": q["scope"], "user": user,
                                          "code_challenge": q["code_challenge"],
                                          "expires_at": time.time() + 600}
            params = {"code": code, "state": q["state"]}
        params["iss"] = STATE.issuer  # RFC 9207, as the metadata announces
        return {"redirect": redirect + sep + urllib.parse.urlencode(params), "scope": q.get("scope", "")}

    def t_approve_device(self, url, raw):
        body = json.loads(raw or b"{}")
        uc = body.get("user_code")
        if not uc and body.get("verification_uri_complete"):
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(body["verification_uri_complete"]).query)
            uc = (q.get("code") or [None])[0]
        status, out = self._approve(uc, body.get("device_code"), body.get("user"), body.get("deny"),
                                    body.get("expire"))
        self._send(status, out)

    def t_authorize(self, url, raw):
        body = json.loads(raw or b"{}")
        out = self._authorize(body["url"], body["user"], body.get("deny"))
        self._send(200 if "redirect" in out else 400, out)

    def t_token(self, url, raw):
        body = json.loads(raw or b"{}")
        self._send(200, STATE.issue(body["user"], SCOPE_API, "test-control"))

    def t_phone_users(self, url, raw):
        body = json.loads(raw or b"{}")
        with STATE.lock:
            STATE.phone_users[body["phone"]] = body
        self._send(200, {"ok": True})

    def t_config(self, url, raw):
        body = json.loads(raw or b"{}")
        with STATE.lock:
            STATE.config.update(body)
            cfg = dict(STATE.config)
        self._send(200, cfg)

    def t_fault_add(self, url, raw):
        with STATE.lock:
            STATE.faults.append(json.loads(raw or b"{}"))
        self._send(200, {"ok": True})

    def t_fault_clear(self, url, raw):
        with STATE.lock:
            STATE.faults.clear()
        self._send(200, {"ok": True})

    def t_requests(self, url, raw):
        with STATE.lock:
            out = list(STATE.requests)
        self._send(200, out)

    def t_requests_clear(self, url, raw):
        with STATE.lock:
            STATE.requests.clear()
        self._send(200, {"ok": True})

    def t_tokens(self, url, raw):
        with STATE.lock:
            self._send(200, {"access": len(STATE.access), "refresh": len(STATE.refresh)})

    def t_state(self, url, raw):
        with STATE.lock:
            self._send(200, {"device": STATE.last_device, "verification": STATE.last_verification})


ROUTES = {
    ("GET", "/.well-known/openid-configuration"): Handler.metadata,
    ("GET", "/oauth2/keys.json"): Handler.keys,
    ("POST", "/oauth2/registration"): Handler.register,
    ("POST", "/connect/device_authorization"): Handler.device_authorization,
    ("POST", "/connect/token"): Handler.token,
    ("POST", "/oauth2/introspect"): Handler.introspect,
    ("POST", "/oauth2/revoke"): Handler.revoke,
    ("GET", "/authorize"): Handler.authorize_page,
    ("POST", "/authorize"): Handler.authorize_submit,
    ("GET", "/device"): Handler.device_page,
    ("POST", "/device"): Handler.device_submit,
    ("POST", "/v1/auth/phone/login/start"): Handler.phone_start,
    ("POST", "/v1/auth/phone/login/verify"): Handler.phone_verify,
    ("POST", "/__test/approve_device"): Handler.t_approve_device,
    ("POST", "/__test/authorize"): Handler.t_authorize,
    ("POST", "/__test/phone/users"): Handler.t_phone_users,
    ("POST", "/__test/config"): Handler.t_config,
    ("POST", "/__test/fault"): Handler.t_fault_add,
    ("DELETE", "/__test/fault"): Handler.t_fault_clear,
    ("GET", "/__test/requests"): Handler.t_requests,
    ("DELETE", "/__test/requests"): Handler.t_requests_clear,
    ("GET", "/__test/tokens"): Handler.t_tokens,
    ("GET", "/__test/state"): Handler.t_state,
    ("POST", "/__test/token"): Handler.t_token,
}


def main() -> int:
    global STATE
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--homeserver-url", required=True)
    p.add_argument("--server-name", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--url-file")
    p.add_argument("--state-file")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    STATE = State(base, args.homeserver_url, args.server_name, args.secret)
    if args.state_file:
        STATE.load(args.state_file)
    if args.url_file:
        tmp = args.url_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(base.rstrip("/"))
        os.replace(tmp, args.url_file)
    log(f"listening at {base}")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
