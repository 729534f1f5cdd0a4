#!/usr/bin/env python3
"""Makes a certificate authority of the test stack's own and a server certificate it signs.

    make_ca.py DIR [--days N]

Writes into DIR (created when missing), with the openssl CLI:
    ca.pem       the CA certificate (the file clients trust: ClientOptions::ca_file)
    ca.key       its key (mode 0600)
    server.pem   the server certificate for IP 127.0.0.1 and DNS localhost, then the CA
                 certificate (the chain a TLS server sends)
    server.key   its key (mode 0600)

Keys are P-256 (fast to make and to handshake with). The CA is new at every call: nothing
outside DIR trusts it, and the machine's CA store is never touched.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
"""


def _openssl(*args: str) -> None:
    done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def make_ca(directory: Path, days: int = 7) -> dict[str, Path]:
    """Makes the CA and the server certificate in `directory`; their paths by role."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    ca_key, ca_pem = d / "ca.key", d / "ca.pem"
    key, csr, leaf, chain = d / "server.key", d / "server.csr", d / "server.leaf.pem", d / "server.pem"
    ext = d / "server.ext"
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    old = os.umask(0o077)  # the keys are readable by their owner only
    try:
        _openssl("req", "-x509", *curve, "-keyout", str(ca_key), "-out", str(ca_pem), "-days", str(days),
                 "-subj", "/CN=Morvex test stack CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-new", *curve, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
    finally:
        os.umask(old)
    ca_pem.chmod(0o644)
    ext.write_text(SERVER_EXTENSIONS)
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_pem), "-CAkey", str(ca_key), "-set_serial",
             str(int.from_bytes(os.urandom(8), "big")), "-days", str(days), "-sha256", "-extfile", str(ext),
             "-out", str(leaf))
    chain.write_text(leaf.read_text() + ca_pem.read_text())
    for p in (csr, ext, leaf):
        p.unlink()
    return {"ca": ca_pem, "ca_key": ca_key, "cert": chain, "key": key}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("dir", type=Path)
    ap.add_argument("--days", type=int, default=7)
    args = ap.parse_args()
    try:
        made = make_ca(args.dir, args.days)
    except (RuntimeError, OSError) as e:
        print(f"[make-ca] {e}", file=sys.stderr)
        return 1
    print(made["ca"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
