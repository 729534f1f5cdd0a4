#!/usr/bin/env python3
"""The system browser of the browser sign-in test, registered for http and https links.

    browser_standin.py URL

URL is the auth stand-in's authorization page. Does what the user does in a browser: posts
the page's form as the user $MORVEX_TEST_BROWSER_USER (default "demo") and, as a browser does
with a redirect to a scheme it does not serve, hands the redirect's target to the desktop
(xdg-open, else gio open), which opens it with the application's desktop entry. Exits with the
opener's status; prints why on standard error when the page refuses.
"""
import http.client
import os
import shutil
import subprocess
import sys
import urllib.parse


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: browser_standin.py URL", file=sys.stderr)
        return 2
    url = urllib.parse.urlsplit(sys.argv[1])
    if url.scheme != "http" or url.path != "/authorize":
        print(f"[browser] not a sign-in page: {url.scheme}://{url.netloc}{url.path}", file=sys.stderr)
        return 2
    form = urllib.parse.urlencode({"url": url.path + "?" + url.query,
                                   "user": os.environ.get("MORVEX_TEST_BROWSER_USER", "demo"),
                                   "action": "allow"})
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    conn.request("POST", "/authorize", form, {"Content-Type": "application/x-www-form-urlencoded"})
    answer = conn.getresponse()
    answer.read()
    target = answer.getheader("Location")
    if answer.status != 303 or not target:
        print(f"[browser] the sign-in page answered {answer.status}", file=sys.stderr)
        return 1
    opener = ["xdg-open", target] if shutil.which("xdg-open") else ["gio", "open", target]
    return subprocess.call(opener)


if __name__ == "__main__":
    sys.exit(main())
