"""Portal uploads and portal files, for the portal stand-in (loaded by standin.py).

    POST /learning/api/admin/materials/upload      multipart uploads: the body is spooled to disk
    POST /learning/api/admin/hr-news/files          (any size; the tests send up to 150 MB), parsed
    POST /learning/api/admin/kb/docs/<n>/files      and recorded; answered 200 {"ok":true,"n":<count>}
    POST /learning/api/vacancies/files              unless an answer is set (below)
    GET  /learning/api/vacancies/files/<n>          the file stored for that path (below)
    GET  /kb/<anything>                             the same, for knowledge-base links

Test controls:

    POST   /__test/upload-answer {"status", "body", "headers"?, "count"?}   the next `count`
                             (default 1) uploads answer this instead
    GET    /__test/uploads   every upload seen: {"path", "headers" (lower-case names),
                             "content_type", "size", "parts": [{"name", "filename"?,
                             "content_type"?, "disposition", "size", "sha256", "value"?}]}
                             ("value": the part's text when it is UTF-8 of at most 4096 bytes)
    DELETE /__test/uploads
    POST   /__test/file      {"path", "size"?, "text"?, "status"?, "location"?, "delay_ms"?}
                             what GET of `path` answers: `text`, or `size` bytes of a fixed
                             pattern (sent in pieces), with `status` (default 200) and a
                             "Location" header when given; `delay_ms` before the body
    GET    /__test/file-requests   every GET of a stored path: {"path", "headers"}
"""

from __future__ import annotations

import hashlib
import json
import mmap
import re
import tempfile
import threading
import time
import urllib.parse

LOCK = threading.Lock()
UPLOADS: list[dict] = []
ANSWERS: list[list] = []          # [status, body, headers, count]
FILES: dict[str, dict] = {}
FILE_REQUESTS: list[dict] = []

UPLOAD_PATHS = re.compile(r"^/learning/api/(admin/materials/upload|admin/hr-news/files|admin/kb/docs/[^/]+/files|"
                          r"vacancies/files)$")
PATTERN = bytes(range(256)) * 4096   # 1 MiB


def answer(h, status: int, body: bytes = b"", headers=None, ctype: str = "application/json") -> bool:
    h.send_response(status)
    h.send_header("Content-Type", ctype)
    h.send_header("Content-Length", str(len(body)))
    for k, v in (headers or {}).items():
        h.send_header(k, v)
    h.end_headers()
    h.wfile.write(body)
    return True


def read_json(h):
    n = int(h.headers.get("Content-Length") or 0)
    try:
        return json.loads(h.rfile.read(n) or b"{}")
    except ValueError:
        return None


def parse_part(m, start: int, end: int) -> dict:
    head_end = m.find(b"\r\n\r\n", start, end)
    if head_end < 0:
        return {"error": "no part head"}
    head = m[start:head_end].decode("utf-8", "replace")
    content_start = head_end + 4
    part = {"size": end - content_start}
    for line in head.split("\r\n"):
        name, _, value = line.partition(":")
        value = value.strip()
        if name.lower() == "content-disposition":
            part["disposition"] = value
            mo = re.search(r'\bname="([^"]*)"', value)
            if mo:
                part["name"] = mo.group(1)
            mo = re.search(r'\bfilename="([^"]*)"', value)
            if mo:
                part["filename"] = mo.group(1)
        elif name.lower() == "content-type":
            part["content_type"] = value
    digest = hashlib.sha256()
    for at in range(content_start, end, 1 << 20):
        digest.update(m[at:min(end, at + (1 << 20))])
    part["sha256"] = digest.hexdigest()
    if part["size"] <= 4096:
        try:
            part["value"] = m[content_start:end].decode("utf-8")
        except UnicodeDecodeError:
            pass
    return part


def parse_multipart(f, size: int, content_type: str) -> list[dict]:
    mo = re.search(r"boundary=([^;\s]+)", content_type or "")
    if not mo or size == 0:
        return []
    delim = b"--" + mo.group(1).encode()
    parts = []
    with mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ) as m:
        at = m.find(delim)
        while at >= 0:
            after = at + len(delim)
            if m[after:after + 2] == b"--":
                break
            nxt = m.find(b"\r\n" + delim, after)
            if nxt < 0:
                parts.append({"error": "unterminated part"})
                break
            parts.append(parse_part(m, after + 2, nxt))
            at = nxt + 2
    return parts


def receive_upload(h, path: str) -> bool:
    n = int(h.headers.get("Content-Length") or 0)
    with tempfile.TemporaryFile() as f:
        left = n
        while left > 0:
            chunk = h.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            f.write(chunk)
            left -= len(chunk)
        f.flush()
        parts = parse_multipart(f, n - left, h.headers.get("Content-Type"))
    record = {"path": path, "headers": {k.lower(): v for k, v in h.headers.items()},
              "content_type": h.headers.get("Content-Type"), "size": n - left, "parts": parts}
    with LOCK:
        UPLOADS.append(record)
        count = len(UPLOADS)
        canned = None
        if ANSWERS:
            canned = ANSWERS[0]
            canned[3] -= 1
            if canned[3] <= 0:
                ANSWERS.pop(0)
    if canned:
        return answer(h, canned[0], canned[1].encode(), canned[2])
    return answer(h, 200, json.dumps({"ok": True, "n": count}).encode())


def serve_file(h, path: str) -> bool:
    with LOCK:
        spec = FILES.get(path)
        if spec is None:
            return False
        FILE_REQUESTS.append({"path": path, "headers": {k.lower(): v for k, v in h.headers.items()}})
    status = int(spec.get("status", 200))
    headers = {"Location": spec["location"]} if spec.get("location") else {}
    if "text" in spec:
        return answer(h, status, spec["text"].encode(), headers, "application/octet-stream")
    size = int(spec.get("size", 0))
    h.send_response(status)
    h.send_header("Content-Type", "application/octet-stream")
    h.send_header("Content-Length", str(size))
    for k, v in headers.items():
        h.send_header(k, v)
    h.end_headers()
    if spec.get("delay_ms"):
        time.sleep(int(spec["delay_ms"]) / 1000)
    left = size
    try:
        while left > 0:
            piece = PATTERN[:min(left, len(PATTERN))]
            h.wfile.write(piece)
            left -= len(piece)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return True


def handle(h, method: str, parsed=None) -> bool:
    path = (parsed or urllib.parse.urlsplit(h.path)).path
    if method == "POST" and UPLOAD_PATHS.match(path):
        return receive_upload(h, path)
    if method == "GET" and (path.startswith("/learning/api/vacancies/files/") or path.startswith("/kb/")):
        return serve_file(h, urllib.parse.unquote(path)) or answer(h, 404, b'{"error":"not found"}')
    if path == "/__test/uploads":
        with LOCK:
            if method == "DELETE":
                UPLOADS.clear()
                return answer(h, 200, b"{}")
            return answer(h, 200, json.dumps(UPLOADS).encode())
    if path == "/__test/file-requests" and method == "GET":
        with LOCK:
            return answer(h, 200, json.dumps(FILE_REQUESTS).encode())
    if method == "POST" and path in ("/__test/upload-answer", "/__test/file"):
        body = read_json(h)
        if not isinstance(body, dict):
            return answer(h, 400, b'{"error":"bad json"}')
        with LOCK:
            if path == "/__test/upload-answer":
                ANSWERS.append([int(body.get("status", 200)), body.get("body", ""), body.get("headers") or {},
                                int(body.get("count", 1))])
            else:
                FILES[body["path"]] = body
        return answer(h, 200, b"{}")
    return False
