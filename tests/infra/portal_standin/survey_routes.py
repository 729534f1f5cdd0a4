"""Routes of the portal stand-in for the survey export, the bridge portal status and the
learning API proxy (loaded by standin.py like every *_routes.py beside it: `handle` answers
this module's own routes, `fallback` runs after every module's `handle` declined).

    GET  /learning/api/admin/surveys/<id>/export.xlsx[?query]
         200 with a real workbook (a small .xlsx made here with the standard library, one sheet
         naming the survey id and the query) and "Content-Disposition: attachment;
         filename="survey-<id>.xlsx""; or what /__test/survey set for that survey id
    GET  /api/tg-groups/v1/portal-status/<id>
         200 {"portal": <id>, "state": "linked"}; or what /__test/portal-status set for it
    ANY  /learning/api/<path>   (GET, PUT, POST, PATCH, DELETE)
         200 {"method", "path"}; or what /__test/learning set for that path (query included)

Every request of any path (controls and the SCORM files aside) is recorded, so a test can show
that nothing reached a path outside the API prefix (for example "/_matrix/...").

Test controls:

    POST   /__test/survey         {"survey": id, "status"?: 200, "kind"?: "xlsx"|"html"|"text"|"zeros",
                                   "body"?: text, "size"?: bytes, "headers"?: {name: value}}
                                  "html": a web page; "text": `body` as given; "zeros": `size`
                                  bytes beginning with the ZIP signature, sent as it is made
    POST   /__test/portal-status  {"id", "status"?: 200, "body"?: text}
    POST   /__test/learning       {"path", "status"?: 200, "body"?: text, "headers"?: {...},
                                   "delay"?: seconds}
    GET    /__test/seen           every recorded request: {"method", "path", "headers", "body"}
    DELETE /__test/seen
"""

from __future__ import annotations

import io
import json
import threading
import time
import urllib.parse
import zipfile

LOCK = threading.Lock()
SEEN: list[dict] = []
SURVEYS: dict[str, dict] = {}
PORTALS: dict[str, dict] = {}
LEARNING: dict[str, dict] = {}

SURVEY_PREFIX = "/learning/api/admin/surveys/"
PORTAL_PREFIX = "/api/tg-groups/v1/portal-status/"
LEARNING_PREFIX = "/learning/api/"


def workbook(title: str, rows: list[list[str]]) -> bytes:
    """A minimal Office Open XML workbook with one sheet of inline strings."""
    def esc(t: str) -> str:
        return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")

    cells = []
    for r, row in enumerate(rows, start=1):
        cs = "".join(f'<c r="{chr(65 + c)}{r}" t="inlineStr"><is><t>{esc(v)}</t></is></c>' for c, v in enumerate(row))
        cells.append(f'<row r="{r}">{cs}</row>')
    parts = {
        "[Content_Types].xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            '</Types>',
        "_rels/.rels":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" '
            'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            f'<sheets><sheet name="{esc(title)}" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" '
            'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
            'Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            f'<sheetData>{"".join(cells)}</sheetData></worksheet>',
    }
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return b.getvalue()


def read_body(h) -> bytes:
    n = int(h.headers.get("Content-Length") or 0)
    return h.rfile.read(n) if n > 0 else b""


def record(h, method: str, body: bytes) -> None:
    with LOCK:
        SEEN.append({"method": method, "path": h.path,
                     "headers": {k.lower(): v for k, v in h.headers.items()},
                     "body": body.decode("utf-8", "replace")})


def send_zeros(h, status: int, size: int, headers: dict) -> None:
    h.send_response(status)
    h.send_header("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    h.send_header("Content-Length", str(size))
    for k, v in headers.items():
        h.send_header(k, v)
    h.end_headers()
    head = b"PK\x03\x04"
    h.wfile.write(head)
    left = size - len(head)
    chunk = bytes(1 << 20)
    try:
        while left > 0:
            n = min(left, len(chunk))
            h.wfile.write(chunk[:n])
            left -= n
    except (BrokenPipeError, ConnectionResetError):
        pass


def survey(h, parsed) -> None:
    rest = parsed.path[len(SURVEY_PREFIX):]
    sid = rest.split("/", 1)[0]
    if not rest.endswith("/export.xlsx") or rest.count("/") != 1:
        return h.answer(404, b'{"error":"not found"}')
    with LOCK:
        conf = dict(SURVEYS.get(sid) or {})
    status = int(conf.get("status", 200))
    headers = dict(conf.get("headers") or {})
    kind = conf.get("kind", "xlsx")
    if kind == "zeros":
        return send_zeros(h, status, int(conf.get("size", 0)), headers)
    if kind == "html":
        return h.answer(status, b"<!DOCTYPE html><html><body>sign in</body></html>", "text/html", headers)
    if kind == "text":
        return h.answer(status, conf.get("body", "").encode(), headers.pop("Content-Type", "application/json"), headers)
    headers.setdefault("Content-Disposition", f'attachment; filename="survey-{sid}.xlsx"')
    data = workbook(f"Опрос {sid}", [["survey", sid], ["query", parsed.query]])
    return h.answer(status, data, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", headers)


def portal(h, parsed) -> None:
    pid = urllib.parse.unquote(parsed.path[len(PORTAL_PREFIX):])
    with LOCK:
        conf = PORTALS.get(pid)
    if conf is None:
        return h.answer(200, json.dumps({"portal": pid, "state": "linked"}).encode())
    return h.answer(int(conf.get("status", 200)), conf.get("body", "").encode(), "text/plain")


def learning(h, method: str, parsed) -> None:
    key = h.path[len("/learning/api"):]
    with LOCK:
        conf = LEARNING.get(key)
    if conf is None:
        return h.answer(200, json.dumps({"method": method, "path": key}).encode())
    if conf.get("delay"):
        time.sleep(float(conf["delay"]))
    headers = dict(conf.get("headers") or {})
    ctype = headers.pop("Content-Type", "application/json")
    return h.answer(int(conf.get("status", 200)), conf.get("body", "").encode(), ctype, headers)


def control(h, method: str, parsed, body: bytes) -> bool:
    if method == "GET" and parsed.path == "/__test/seen":
        with LOCK:
            h.answer(200, json.dumps(SEEN).encode())
        return True
    if method == "DELETE" and parsed.path == "/__test/seen":
        with LOCK:
            SEEN.clear()
        h.answer(200, b"{}")
        return True
    tables = {"/__test/survey": (SURVEYS, "survey"), "/__test/portal-status": (PORTALS, "id"),
              "/__test/learning": (LEARNING, "path")}
    if method == "POST" and parsed.path in tables:
        table, key = tables[parsed.path]
        try:
            conf = json.loads(body or b"{}")
        except ValueError:
            h.answer(400, b'{"error":"bad json"}')
            return True
        with LOCK:
            table[str(conf[key])] = conf
        h.answer(200, b"{}")
        return True
    return False


def handle(h, method: str) -> bool:
    """Answers the controls, the survey export and the portal status."""
    parsed = urllib.parse.urlsplit(h.path)
    if parsed.path in ("/__test/seen", "/__test/survey", "/__test/portal-status", "/__test/learning"):
        return control(h, method, parsed, read_body(h) if method == "POST" else b"")
    if method == "GET" and parsed.path.startswith(SURVEY_PREFIX) and parsed.path.endswith("/export.xlsx"):
        record(h, method, b"")
        survey(h, parsed)
        return True
    if method == "GET" and parsed.path.startswith(PORTAL_PREFIX):
        record(h, method, b"")
        portal(h, parsed)
        return True
    return False


def fallback(h, method: str) -> bool:
    """After every module's routes: any other learning API path, and a recorded 404 for every
    path outside the known prefixes (controls and the SCORM files are left to standin.py)."""
    parsed = urllib.parse.urlsplit(h.path)
    if parsed.path.startswith("/__test/") or parsed.path.startswith("/learning/files/"):
        return False
    body = read_body(h) if method in ("POST", "PUT", "PATCH", "DELETE") else b""
    record(h, method, body)
    if parsed.path.startswith(LEARNING_PREFIX):
        learning(h, method, parsed)
    else:
        h.answer(404, b'{"error":"not found"}')
    return True
