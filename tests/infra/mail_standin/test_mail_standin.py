#!/usr/bin/env python3
"""Smoke test of the mail backend stand-in: the routes the C++ tests lean on behave as its
docstring says (sizes and patterns, scripted answers, the redirect, multipart, streams)."""

import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    with tempfile.TemporaryDirectory() as d:
        url_file = os.path.join(d, "url")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "standin.py"), "--url-file", url_file])
        try:
            for _ in range(200):
                if os.path.exists(url_file):
                    break
                time.sleep(0.025)
            base = open(url_file).read().strip()
            run(base)
        finally:
            proc.terminate()
            proc.wait()
    print("ok")


def get(url, data=None, headers=None, method=None):
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None


def run(base):
    api = base + "/email-api"
    st, body, _ = get(api + "/v1/test-attachments/sized/1000")
    assert st == 200 and body == bytes(i % 251 for i in range(1000)), st

    get(base + "/__test/answer", json.dumps({"method": "GET", "path": "/v1/mail/x*", "status": 404,
                                               "body": "not found"}).encode())
    st, body, _ = get(api + "/v1/mail/x?y=1")
    assert (st, body) == (404, b"not found"), (st, body)
    st, body, _ = get(api + "/v1/mail/x?y=1")
    assert st == 200 and json.loads(body)["path"] == "/v1/mail/x?y=1"

    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(api + "/v1/test-redirect")
        raise AssertionError("no redirect")
    except urllib.error.HTTPError as e:
        assert e.code == 302 and e.headers["Location"].endswith("/email-api/v1/landed")

    boundary = "XyZ"
    form = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.webm\"\r\n"
            b"Content-Type: video/webm\r\n\r\n" + b"\0" * 300 + b"\r\n--XyZ\r\n"
            b"Content-Disposition: form-data; name=\"started_ms\"\r\n\r\n17\r\n--XyZ--\r\n")
    st, body, _ = get(api + "/v1/meeting-recording", form,
                      {"Content-Type": "multipart/form-data; boundary=" + boundary})
    assert st == 200, body
    _, up, _ = get(base + "/__test/uploads")
    parts = json.loads(up)[0]["parts"]
    assert parts[0]["filename"] == "a.webm" and parts[0]["size"] == 300, parts
    assert parts[1]["value"] == "17", parts

    u = urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port)
    conn.request("POST", "/email-api/v1/talvik/stream/long?bytes=50000&chunk=999")
    r = conn.getresponse()
    text = r.read()
    _, want, _ = get(base + "/__test/text?bytes=50000")
    assert text == want and len(text) == 50000
    text.decode("utf-8", "ignore")
    _, streams, _ = get(base + "/__test/streams")
    s = json.loads(streams)[-1]
    assert s["finished"] and s["pieces_sent"] == 51, s

    _, reqs, _ = get(base + "/__test/requests")
    reqs = json.loads(reqs)
    assert reqs[-1]["path"].startswith("/email-api/v1/talvik/stream/long"), reqs[-1]
    assert reqs[0]["body_sha256"] == hashlib.sha256(b"").hexdigest()


if __name__ == "__main__":
    main()
