#!/usr/bin/env python3
"""An independent viewer of the screen media transport, on python3-cryptography.

It derives the handshake boxes, the session keys and the packet-number bases with its own HKDF,
X25519 and ChaCha20-Poly1305, and seals and opens envelopes as a viewer does. The HKDF labels are read
from src/screen/common/labels.hpp, their only definition.

  viewer.py vectors   reads "name hex" lines on stdin, prints "name hex" lines of what it derived
  viewer.py seeds DIR writes the input and management payloads a viewer sends as fuzz seeds
"""

import hashlib
import os
import re
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read_labels():
    text = open(os.path.join(ROOT, "src/screen/common/labels.hpp")).read()
    found = dict(re.findall(r'inline constexpr std::string_view (k\w+) = "([^"]*)";', text))
    return {k: v.encode("ascii") for k, v in found.items()}


LABELS = read_labels()


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def public_of(private):
    key = X25519PrivateKey.from_private_bytes(private)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def exchange(private, peer_public):
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(peer_public))


def hs1_box(token, viewer_public):
    salt = LABELS["kHs1Salt"]
    return hkdf(salt, token, viewer_public, 32), hkdf(salt, token, LABELS["kNonceInfo"], 12)


def hs2_box(shared, token, server_public):
    salt = LABELS["kHs2Salt"]
    ikm = shared + token
    return hkdf(salt, ikm, server_public, 32), hkdf(salt, ikm, LABELS["kNonceInfo"], 12)


def seal_box(key_nonce, public, body):
    key, nonce = key_nonce
    return public + ChaCha20Poly1305(key).encrypt(nonce, body, public)


def open_box(key_nonce, datagram):
    key, nonce = key_nonce
    return ChaCha20Poly1305(key).decrypt(nonce, datagram[32:], datagram[:32])


def session_keys(hs1, hs2, shared, token):
    salt = hashlib.sha256(hs1 + hs2).digest()
    return hkdf(salt, shared + token, LABELS["kSessionInfo"], 88)


def pn_bases(keys):
    raw = hkdf(LABELS["kPacketNumberSalt"], keys[0:32] + keys[32:64], LABELS["kSessionInfo"], 19)
    mask = (1 << 59) - 1
    video, seq = struct.unpack_from("<QQ", raw)
    epoch = raw[16]
    (tag_mask,) = struct.unpack_from("<H", raw, 17)
    return video & mask, seq & mask, epoch, tag_mask


def nonce(epoch, tag, pn, base):
    block = struct.pack("<BHQB", epoch, tag, pn, 0)
    return bytes(a ^ b for a, b in zip(block, base))


class ViewerCipher:
    """The viewer's half of a session: sends with the viewer-to-server key and base."""

    def __init__(self, keys):
        self.send_key, self.recv_key = keys[0:32], keys[32:64]
        self.send_base, self.recv_base = keys[64:76], keys[76:88]

    def seal(self, cid, epoch, tag, pn, plaintext):
        header = struct.pack("<IBHQ", cid, epoch, tag, pn)
        return header + ChaCha20Poly1305(self.send_key).encrypt(nonce(epoch, tag, pn, self.send_base), plaintext, header)

    def open(self, datagram):
        header = datagram[:15]
        cid, epoch, tag, pn = struct.unpack("<IBHQ", header)
        plain = ChaCha20Poly1305(self.recv_key).decrypt(nonce(epoch, tag, pn, self.recv_base), datagram[15:], header)
        return (cid, epoch, tag, pn), plain


def inner_packet(ptype, stream, aux, index, number, payload):
    return struct.pack("<BHHHIH", ptype, stream, aux, index, number, len(payload)) + payload


def inner_packets(plain):
    out = []
    while len(plain) > 12:
        ptype, stream, aux, index, number, length = struct.unpack_from("<BHHHIH", plain)
        if 13 + length > len(plain):
            break
        out.append((ptype, stream, aux, index, number, plain[13 : 13 + length]))
        plain = plain[13 + length :]
    return out


# Input records as a viewer sends them (tag, then little-endian fields).
INPUT_SAMPLES = {
    "mouse-move": struct.pack("<Bii", 1, 640, -3),
    "button-at": struct.pack("<BBBii", 2, 1, 1, 10, 20),
    "scroll": struct.pack("<Bhh", 3, 0, -2),
    "text": struct.pack("<BH", 5, 6) + "héllo".encode(),
    "relative": struct.pack("<Bii", 6, -5, 7),
    "button-here": struct.pack("<BBB", 7, 0, 1),
    "normalized": struct.pack("<BHH", 8, 16383, 32767),
    "touch": struct.pack("<BBIHH", 9, 2, 3, 100, 200),
    "mobile-key": struct.pack("<BIB", 10, 4, 1),
    "mobile-button": struct.pack("<BBB", 11, 2, 0),
    "rotate": struct.pack("<BB", 12, 1),
    "key-hid": struct.pack("<BIB", 13, 0x04, 1),
    "key-state": struct.pack("<BHII", 14, 2, 0xE1, 0x04),
    "no-keys": struct.pack("<BH", 14, 0),
}
INPUT_SAMPLES["mixed"] = b"".join(INPUT_SAMPLES[k] for k in ("touch", "text", "key-hid", "button-here"))


def mgmt(code, fields=b"", pad=True):
    """A management request padded to the 65 bytes viewers send."""
    body = bytes([code]) + fields
    return body + bytes(65 - len(body)) if pad else body


MGMT_SAMPLES = {
    "video-off": mgmt(0, b"\0"),
    "audio-on": mgmt(1, b"\1"),
    "quality": mgmt(3, b"\x08"),
    "refresh-all": mgmt(5),
    "refresh-stream": mgmt(5, struct.pack("<H", 2)),
    "resolution": mgmt(6, struct.pack("<HHHHH", 1920, 1080, 3840, 2160, 200)),
    "paste": mgmt(9, struct.pack("<H", 5) + b"hello"),
    "subscribe": mgmt(10, struct.pack("<H", 9) + b"display:2", pad=False),
    "unsubscribe": mgmt(11, struct.pack("<H", 1)),
    "list": mgmt(12),
    "rekey": mgmt(13, bytes(range(12)) + b"\x05"),
    "ping": mgmt(14, struct.pack("<HQ", 9, 123456789)),
}


def write_seeds(folder):
    for kind, samples in (("screen_input_event_fuzz", INPUT_SAMPLES), ("screen_mgmt_request_fuzz", MGMT_SAMPLES)):
        os.makedirs(os.path.join(folder, kind, "seeds"), exist_ok=True)
        for name, data in samples.items():
            with open(os.path.join(folder, kind, "seeds", name), "wb") as f:
                f.write(data)


def vectors(lines):
    """The whole handshake and one envelope each way from fixed inputs."""
    i = {}
    for line in lines:
        if line.strip():
            name, value = line.split()
            i[name] = bytes.fromhex(value)
    token = i["token"]
    viewer_public = public_of(i["viewer_private"])
    server_public = public_of(i["server_private"])
    hs1 = seal_box(hs1_box(token, viewer_public), viewer_public, i["hs1_body"])
    assert open_box(hs1_box(token, viewer_public), hs1) == i["hs1_body"]
    shared = exchange(i["viewer_private"], server_public)
    assert shared == exchange(i["server_private"], viewer_public)
    hs2 = seal_box(hs2_box(shared, token, server_public), server_public, i["hs2_body"])
    keys = session_keys(hs1, hs2, shared, token)
    video, seq, epoch, mask = pn_bases(keys)
    cipher = ViewerCipher(keys)
    (cid,) = struct.unpack("<I", i["cid"])
    (pn,) = struct.unpack("<Q", i["pn"])
    plain = inner_packet(3, 0, 0, 0, 7, i["payload"])
    out = {
        "hs1": hs1,
        "hs2": hs2,
        "keys": keys,
        "pn_bases": struct.pack("<QQBH", video, seq, epoch, mask),
        "viewer_envelope": cipher.seal(cid, epoch, mask, pn, plain),
        "inner": plain,
    }
    if "server_envelope" in i:
        header, opened = cipher.open(i["server_envelope"])
        out["server_header"] = struct.pack("<IBHQ", *header)
        out["server_plain"] = opened
    return "".join(f"{k} {v.hex()}\n" for k, v in out.items())


if __name__ == "__main__":
    if sys.argv[1:] == ["vectors"]:
        sys.stdout.write(vectors(sys.stdin.read().splitlines()))
    elif len(sys.argv) == 3 and sys.argv[1] == "seeds":
        write_seeds(sys.argv[2])
    else:
        sys.exit(__doc__)
