#!/usr/bin/env python3
"""Independent computation of the fixed vectors in vectors_test.cpp (Python 3 with the
`cryptography` package). Run it and compare its output with the constants in the test."""
import base64
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b64(b):
    return base64.b64encode(b).decode().rstrip("=")


def recovery_key(key):
    raw = bytes([0x8B, 0x01]) + key
    parity = 0
    for x in raw:
        parity ^= x
    raw += bytes([parity])
    n, s = int.from_bytes(raw, "big"), ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return " ".join(s[i:i + 4] for i in range(0, len(s), 4))


def aes_hmac_sha2(key, name, plaintext, iv):
    okm = HKDF(hashes.SHA256(), 64, bytes(32), name.encode()).derive(key)
    enc = Cipher(algorithms.AES(okm[:32]), modes.CTR(iv)).encryptor()
    ct = enc.update(plaintext) + enc.finalize()
    return {"iv": b64(iv), "ciphertext": b64(ct), "mac": b64(hmac.new(okm[32:], ct, "sha256").digest())}


def pk_backup(private_key, ephemeral_private, plaintext, mac_over_ciphertext=False):
    priv = X25519PrivateKey.from_private_bytes(private_key)
    eph = X25519PrivateKey.from_private_bytes(ephemeral_private)
    shared = eph.exchange(priv.public_key())
    okm = HKDF(hashes.SHA256(), 80, b"\x00", b"").derive(shared)
    aes_key, mac_key, iv = okm[:32], okm[32:64], okm[64:]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    mac_input = ct if mac_over_ciphertext else b""  # deployed behaviour: MAC of nothing
    mac = hmac.new(mac_key, mac_input, "sha256").digest()[:8]
    raw = lambda k: k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return {"public_key": b64(raw(priv)), "ephemeral": b64(raw(eph)), "ciphertext": b64(ct), "mac": b64(mac)}


key = bytes(range(32))
print("recovery key of 00..1f:", recovery_key(key))
iv = bytes([0x11] * 8 + [0x7F] + [0x22] * 7)  # bit 63 cleared
print("secret m.cross_signing.master:", aes_hmac_sha2(key, "m.cross_signing.master", b"c2VjcmV0IGtleQ", iv))
print("key check:", aes_hmac_sha2(key, "", bytes(32), iv))
backup_key = bytes(range(0x40, 0x60))
eph = bytes(range(0x80, 0xA0))
body = b'{"algorithm":"m.megolm.v1.aes-sha2","session_key":"x"}'
print("pk backup:", pk_backup(backup_key, eph, body))
print("pk backup, MAC over ciphertext:", pk_backup(backup_key, eph, body, True)["mac"])
