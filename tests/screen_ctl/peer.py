#!/usr/bin/env python3
"""A screen-control peer of its own: frames are a 4-byte little-endian length and a compact JSON body.

  peer.py echo                 read frames on stdin until it ends; write each back, re-encoded by
                               Python's json module (compact, keys in their order), on stdout
  peer.py send MODE DIR        write the fixture frames of DIR (*.json, sorted) on stdout, as MODE says:
      all            every frame in one write
      bytes          every frame, one byte per write
      close_between  two whole frames, then the end
      close_in_length  one whole frame, then two bytes of a length
      close_in_body    one whole frame, then a length and half its body
      huge_length    a length of 0xFFFFFFFF and a few bytes
Exits 0 when done, 1 when a received frame is not one JSON object.
"""
import json
import os
import struct
import sys

CAP = 1048576


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def echo():
    inp = sys.stdin.buffer
    out = sys.stdout.buffer
    while True:
        head = read_exact(inp, 4)
        if len(head) < 4:
            return 0  # clean end between frames or inside a length
        (n,) = struct.unpack("<I", head)
        if n > CAP:
            print(f"frame length {n} exceeds the {CAP}-byte cap", file=sys.stderr)
            return 1
        body = read_exact(inp, n)
        if len(body) < n:
            print("stream ended inside a body", file=sys.stderr)
            return 1
        value = json.loads(body.decode("utf-8"), object_pairs_hook=no_duplicates)
        if not isinstance(value, dict):
            return 1
        again = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        out.write(frame(again))
        out.flush()


def send(mode, folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
    bodies = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            bodies.append(f.read().rstrip(b"\n"))
    out = sys.stdout.buffer
    if mode == "all":
        out.write(b"".join(frame(b) for b in bodies))
    elif mode == "bytes":
        for byte in b"".join(frame(b) for b in bodies):
            out.write(bytes([byte]))
            out.flush()
    elif mode == "close_between":
        out.write(frame(bodies[0]) + frame(bodies[1]))
    elif mode == "close_in_length":
        out.write(frame(bodies[0]) + frame(bodies[1])[:2])
    elif mode == "close_in_body":
        whole = frame(bodies[1])
        out.write(frame(bodies[0]) + whole[: 4 + len(bodies[1]) // 2])
    elif mode == "huge_length":
        out.write(struct.pack("<I", 0xFFFFFFFF) + b"{}{}")
    else:
        print(f"unknown mode {mode}", file=sys.stderr)
        return 2
    out.flush()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "echo":
        sys.exit(echo())
    sys.exit(send(sys.argv[2], sys.argv[3]))
