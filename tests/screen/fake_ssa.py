#!/usr/bin/env python3
"""A stand-in for Android Studio's screen-sharing agent, written from its wire format as the screen
server speaks it: it connects its channels to the TCP port in its --socket argument (what `adb reverse`
would do for it), sends an H.264 stream in 44-byte-header packets on the video channel, records every
byte of the control channel, and sends clipboard changes on request.

  fake_ssa.py STATE_DIR H264_FILE [agent arguments...]

STATE_DIR holds what it was asked for and what it did:
  control.bin   every byte the server wrote to the control channel
  units.bin     the access units it sent, each as 4-byte length + bytes
  clipboard     written by a test: claimed by renaming it, its text is sent as a clipboard change
  geometry      optional "WIDTH HEIGHT O C" for the packet headers (default 1080 2400 0 0)
  audio         present: an audio channel is opened too
"""

import os
import socket
import struct
import sys
import threading
import time


def uvarint(v):
    out = b""
    v &= 0xFFFFFFFF
    while v >= 0x80:
        out += bytes([v & 0x7F | 0x80])
        v >>= 7
    return out + bytes([v])


def nal_units(data):
    """(start, payload) of each start code, as the server finds them."""
    codes, i = [], 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            return codes
        codes.append((j - 1 if j > 0 and data[j - 1] == 0 else j, j + 3))
        i = j + 3


def access_units(data):
    """The parameter sets, then each picture as one unit (SEI and delimiters stay with the picture)."""
    codes = nal_units(data)
    params, units, start = b"", [], None
    for n, (s, p) in enumerate(codes):
        end = codes[n + 1][0] if n + 1 < len(codes) else len(data)
        t = data[p] & 0x1F
        if t in (7, 8):
            params += data[s:end]
            continue
        if start is None:
            start = s
        if t in (1, 5):
            units.append(data[start:end])
            start = None
    return params, units


def header(geometry, stamp, size):
    w, h, o, c = geometry
    return b"\0" * 4 + struct.pack("<ii", w, h) + bytes([o, c]) + b"\0" * 18 + struct.pack("<Qi", stamp, size)


def main():
    state, h264 = sys.argv[1], sys.argv[2]
    args = " ".join(sys.argv[3:])
    port = int(args.split("--socket=quarn-ssa-")[1].split()[0])
    geometry = (1080, 2400, 0, 0)
    path = os.path.join(state, "geometry")
    if os.path.exists(path):
        geometry = tuple(int(x) for x in open(path).read().split())

    def connect(marker):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(marker)
        return s

    video = connect(b"V" + b"video/avc".ljust(20, b"\0"))
    control = connect(b"C")
    audio = connect(b"A") if os.path.exists(os.path.join(state, "audio")) else None

    def record_control():
        with open(os.path.join(state, "control.bin"), "ab", buffering=0) as out:
            while True:
                try:
                    data = control.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                out.write(data)

    threading.Thread(target=record_control, daemon=True).start()

    def clipboard_requests():
        # The request is claimed by renaming it, so a request written after the claim is a new one.
        request, claimed = os.path.join(state, "clipboard"), os.path.join(state, "clipboard.claimed")
        while True:
            try:
                os.rename(request, claimed)
            except FileNotFoundError:
                time.sleep(0.02)
                continue
            text = open(claimed, "rb").read()
            control.sendall(uvarint(23) + uvarint(len(text)) + text)

    threading.Thread(target=clipboard_requests, daemon=True).start()

    params, units = access_units(open(h264, "rb").read())
    video.sendall(header(geometry, 0, len(params)) + params)
    with open(os.path.join(state, "units.bin"), "ab", buffering=0) as sent:
        stamp = 1
        while True:
            for unit in units:
                video.sendall(header(geometry, stamp, len(unit)) + unit)
                sent.write(struct.pack("<I", len(unit)) + unit)
                stamp += 1
                time.sleep(1 / 30)
    if audio:
        audio.close()


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass
