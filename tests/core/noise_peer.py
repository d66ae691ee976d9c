#!/usr/bin/env python3
"""A small, separate Noise_XX_25519_ChaChaPoly_BLAKE2s responder with the VNH1/VNE1/VNF1 framing,
written from the Noise Protocol Framework text. It talks over stdin/stdout with frames behind a
4-byte big-endian length: it answers the handshake, then sends back every plaintext it receives,
reversed, cut into fragments on its own. A zero-length frame ends the session."""

import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

NAME = b"Noise_XX_25519_ChaChaPoly_BLAKE2s"


def blake2s(data):
    return hashlib.blake2s(data).digest()


def hkdf(ck, ikm, n):
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    outs, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac.new(temp, prev + bytes([i]), hashlib.blake2s).digest()
        outs.append(prev)
    return outs


class Cipher:
    def __init__(self, key=None):
        self.key, self.n = key, 0

    def _nonce(self):
        return b"\x00" * 4 + struct.pack("<Q", self.n)

    def encrypt(self, ad, pt):
        if self.key is None:
            return pt
        ct = ChaCha20Poly1305(self.key).encrypt(self._nonce(), pt, ad or None)
        self.n += 1
        return ct

    def decrypt(self, ad, ct):
        if self.key is None:
            return ct
        pt = ChaCha20Poly1305(self.key).decrypt(self._nonce(), ct, ad or None)
        self.n += 1
        return pt


def pub(priv):
    return priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(priv, pub_bytes):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub_bytes))


class Responder:
    def __init__(self):
        self.h = blake2s(NAME) if len(NAME) > 32 else NAME.ljust(32, b"\x00")
        self.ck = self.h
        self.mix_hash(b"")  # empty prologue
        self.c = Cipher()
        self.s = X25519PrivateKey.generate()
        self.e = X25519PrivateKey.generate()

    def mix_hash(self, data):
        self.h = blake2s(self.h + data)

    def mix_key(self, ikm):
        self.ck, k = hkdf(self.ck, ikm, 2)
        self.c = Cipher(k)

    def enc_hash(self, pt):
        ct = self.c.encrypt(self.h, pt)
        self.mix_hash(ct)
        return ct

    def dec_hash(self, ct):
        pt = self.c.decrypt(self.h, ct)
        self.mix_hash(ct)
        return pt

    def read1(self, msg):  # -> e
        self.re = msg[:32]
        self.mix_hash(self.re)
        self.dec_hash(msg[32:])

    def write2(self):  # <- e, ee, s, es
        out = pub(self.e)
        self.mix_hash(out)
        self.mix_key(dh(self.e, self.re))
        out += self.enc_hash(pub(self.s))
        self.mix_key(dh(self.s, self.re))
        return out + self.enc_hash(b"")

    def read3(self, msg):  # -> s, se
        self.rs = self.dec_hash(msg[:48])
        self.mix_key(dh(self.e, self.rs))
        self.dec_hash(msg[48:])
        k1, k2 = hkdf(self.ck, b"", 2)
        return Cipher(k2), Cipher(k1)  # responder sends with the second key


def read_frame():
    head = sys.stdin.buffer.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack(">I", head)
    return sys.stdin.buffer.read(n)


def write_frame(data):
    sys.stdout.buffer.write(struct.pack(">I", len(data)) + data)
    sys.stdout.buffer.flush()


def main():
    hs = Responder()
    m1 = read_frame()
    assert m1[:4] == b"VNH1"
    hs.read1(m1[4:])
    write_frame(b"VNH1" + hs.write2())
    m3 = read_frame()
    assert m3[:4] == b"VNH1"
    send, recv = hs.read3(m3[4:])

    next_id, pending = 0, {}
    while True:
        frame = read_frame()
        if not frame:
            return
        if frame[:4] == b"VNE1":
            plain = recv.decrypt(b"", frame[4:])
        else:
            assert frame[:4] == b"VNF1"
            mid, idx, count = struct.unpack(">IHH", frame[4:12])
            parts = pending.setdefault(mid, {})
            parts[idx] = recv.decrypt(b"", frame[12:])
            if len(parts) < count:
                continue
            plain = b"".join(parts[i] for i in range(count))
            del pending[mid]
        answer = plain[::-1]
        if len(answer) <= 65519:
            write_frame(b"VNE1" + send.encrypt(b"", answer))
        else:
            pieces = [answer[i:i + 65000] for i in range(0, len(answer), 65000)]
            for idx, piece in enumerate(pieces):
                head = b"VNF1" + struct.pack(">IHH", next_id, idx, len(pieces))
                write_frame(head + send.encrypt(b"", piece))
            next_id += 1


if __name__ == "__main__":
    main()
