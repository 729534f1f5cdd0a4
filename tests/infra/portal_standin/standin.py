#!/usr/bin/env python3
"""A stand-in for the company's portal server (the learning files of SCORM packages), for tests.

    standin.py [--port N] [--url-file F]

    GET /learning/files/<path>   the package stored under <path>: 200 with the ZIP archive, an
                                 "ETag" (the archive's SHA-256) and "Last-Modified"; 304 when
                                 "If-None-Match" names the current ETag; 404 for an unknown path

Built-in packages (made on first use):

    good/course.zip        a small course: imsmanifest.xml naming "index.html", the page, a
                           script and a style sheet; the page calls the SCORM runtime of its
                           parent and reports "cmi.core.lesson_status" = "completed"
    evil/dotdot.zip        a course with one more entry named "../../escape-dotdot.html"
    evil/absolute.zip      a course with an entry named "/tmp/morvex-scorm-escape-abs.html"
    evil/symlink.zip       a course with a symbolic link "link.html" → "../../../../etc/passwd"
    evil/nul.zip           a course with an entry whose name holds a NUL byte
    big/500mib.zip         one 500 MiB entry of zeros (about 500 KB compressed)

Test controls (no authentication, loopback only):

    POST   /__test/package   {"path", "files": {name: text}, "manifest_href"?}
                             stores (or replaces: a changed package under the same path) a
                             package made of these files
    POST   /__test/fault     {"path", "status", "count"?}   the next `count` (default 1)
                             requests of that path answer `status` with a short body
    GET    /__test/requests  every /learning/files request seen: {"path", "headers"}
    DELETE /__test/requests

Further routes live in the modules "*_routes.py" beside this script (each documents its own):
every module's handle(handler, method) is asked first, in file-name order, then every
module's fallback(handler, method) when it has one; the first that answers True has answered.

The URL (http://127.0.0.1:PORT) is written to --url-file, or else printed on standard output.
"""

from __future__ import annotations

import argparse
import email.utils
import hashlib
import io
import json
import os
import sys
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import glob
import importlib


def load_route_modules() -> list:
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    names = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(here, "*_routes.py")))
    return [importlib.import_module(n) for n in names]


ROUTE_MODULES = load_route_modules()


def routed(handler, method: str) -> bool:
    for m in ROUTE_MODULES:
        if m.handle(handler, method):
            return True
    for m in ROUTE_MODULES:
        if hasattr(m, "fallback") and m.fallback(handler, method):
            return True
    return False

LOCK = threading.Lock()
PACKAGES: dict[str, tuple[bytes, str]] = {}   # path -> (archive, last-modified)
REQUESTS: list[dict] = []
FAULTS: dict[str, list] = {}

COURSE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css">
<script src="course.js"></script></head>
<body><h1 id="title">Курс</h1></body></html>
"""
COURSE_JS = """(function () {
  var api = window.parent && (window.parent.API || window.parent.API_1484_11);
  window.addEventListener("load", function () {
    if (!api) { document.title = "no-api"; return; }
    api.LMSInitialize("");
    api.LMSSetValue("cmi.core.lesson_status", "completed");
    document.title = "reported:" + api.LMSGetValue("cmi.core.lesson_status");
  });
})();
"""


def manifest(href: str) -> str:
    return ('<?xml version="1.0"?><manifest><resources>'
            f'<resource identifier="r1" type="webcontent" href="{href}"/></resources></manifest>')


def course_files(href: str = "index.html") -> dict[str, str]:
    return {"imsmanifest.xml": manifest(href), "index.html": COURSE_PAGE, "course.js": COURSE_JS,
            "style.css": "h1{color:#333}"}


def make_zip(files: dict[str, str], extra=None) -> bytes:
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)
        if extra:
            extra(z)
    return b.getvalue()


def raw_name(z: zipfile.ZipFile, name: str, text: str) -> None:
    # zipfile refuses absolute and ".." names in ZipInfo only on extraction; it writes them as given.
    zi = zipfile.ZipInfo(name)
    zi.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(zi, text)


def symlink(z: zipfile.ZipFile) -> None:
    zi = zipfile.ZipInfo("link.html")
    zi.create_system = 3
    zi.external_attr = (0o120777 << 16)
    z.writestr(zi, "../../../../etc/passwd")


def nul_package() -> bytes:
    data = make_zip(course_files(), lambda z: raw_name(z, "evilXname.html", "x"))
    # zipfile cuts names at a NUL; put it into both headers by hand.
    return data.replace(b"evilXname.html", b"evil\x00name.html")


def bomb() -> bytes:
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("index.html", COURSE_PAGE)
        zi = zipfile.ZipInfo("zeros.bin")
        zi.compress_type = zipfile.ZIP_DEFLATED
        with z.open(zi, "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            for _ in range(500):
                f.write(chunk)
    return b.getvalue()


BUILTIN = {
    "good/course.zip": lambda: make_zip(course_files()),
    "evil/dotdot.zip": lambda: make_zip(course_files(), lambda z: raw_name(z, "../../escape-dotdot.html", "x")),
    "evil/absolute.zip": lambda: make_zip(course_files(),
                                          lambda z: raw_name(z, "/tmp/morvex-scorm-escape-abs.html", "x")),
    "evil/symlink.zip": lambda: make_zip(course_files(), symlink),
    "evil/nul.zip": nul_package,
    "big/500mib.zip": bomb,
}


def now_http_date() -> str:
    return email.utils.formatdate(time.time(), usegmt=True)


def package(path: str):
    with LOCK:
        if path in PACKAGES:
            return PACKAGES[path]
    make = BUILTIN.get(path)
    if not make:
        return None
    data = make()
    with LOCK:
        PACKAGES.setdefault(path, (data, now_http_date()))
        return PACKAGES[path]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def answer(self, status: int, body: bytes = b"", ctype: str = "application/json", headers=None):
        self.send_response(status)
        if status != 304:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if status != 304 and self.command != "HEAD":
            self.wfile.write(body)

    def read_json(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            return json.loads(self.rfile.read(n) or b"{}")
        except ValueError:
            return None

    def do_GET(self):
        if routed(self, "GET"):
            return
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/__test/requests":
            with LOCK:
                return self.answer(200, json.dumps(REQUESTS).encode())
        prefix = "/learning/files/"
        if not parsed.path.startswith(prefix):
            return self.answer(404, b"{}")
        path = urllib.parse.unquote(parsed.path[len(prefix):])
        with LOCK:
            REQUESTS.append({"path": path, "headers": {k.lower(): v for k, v in self.headers.items()}})
            fault = FAULTS.get(path)
            if fault and fault[1] > 0:
                fault[1] -= 1
                status = fault[0]
            else:
                status = None
        if status:
            return self.answer(status, b'{"error":"fault"}')
        found = package(path)
        if not found:
            return self.answer(404, b'{"error":"not found"}')
        data, modified = found
        etag = '"' + hashlib.sha256(data).hexdigest() + '"'
        headers = {"ETag": etag, "Last-Modified": modified}
        if self.headers.get("If-None-Match") == etag:
            return self.answer(304, headers=headers)
        return self.answer(200, data, "application/zip", headers)

    def do_POST(self):
        if routed(self, "POST"):
            return
        body = self.read_json()
        if not isinstance(body, dict):
            return self.answer(400, b'{"error":"bad json"}')
        if self.path == "/__test/package":
            files = body.get("files") or {}
            if body.get("manifest_href"):
                files = dict(files, **{"imsmanifest.xml": manifest(body["manifest_href"])})
            data = make_zip(files)
            with LOCK:
                PACKAGES[body["path"]] = (data, now_http_date())
            return self.answer(200, json.dumps({"etag": hashlib.sha256(data).hexdigest()}).encode())
        if self.path == "/__test/fault":
            with LOCK:
                FAULTS[body["path"]] = [int(body.get("status", 500)), int(body.get("count", 1))]
            return self.answer(200, b"{}")
        return self.answer(404, b"{}")

    def do_PUT(self):
        if not routed(self, "PUT"):
            self.answer(404, b"{}")

    def do_PATCH(self):
        if not routed(self, "PATCH"):
            self.answer(404, b"{}")

    def do_DELETE(self):
        if routed(self, "DELETE"):
            return
        if self.path == "/__test/requests":
            with LOCK:
                REQUESTS.clear()
            return self.answer(200, b"{}")
        return self.answer(404, b"{}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--url-file")
    a = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    url = f"http://127.0.0.1:{server.server_address[1]}"
    if a.url_file:
        tmp = a.url_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(url)
        os.replace(tmp, a.url_file)
    else:
        print(url, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
