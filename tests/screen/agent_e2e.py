#!/usr/bin/env python3
"""Android streams through the screen-sharing agent, with the real screen server, a fake adb
(fake_adb_agent.py, through QUARN_ADB) and a fake agent (fake_ssa.py) that it starts.

  agent_e2e.py --binary SERVER CASE

  agent     the agent is pushed and reached through `adb reverse`; the viewer's units are the agent's;
            a rotated display maps touches; two fingers, a dropped third, keys and text arrive as agent
            messages; clipboard text goes both ways and the device's echo of a viewer's text is
            swallowed; a connection from another user is refused and the stream still starts
  fallback  without an agent folder the device is streamed through screenrecord and not asked for its ABI
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402
from input_e2e import Sender  # noqa: E402
from stream_cases import pump  # noqa: E402
from android_e2e import touch, text  # noqa: E402

W, H = 320, 240


def uvarint(v):
    out = b""
    v &= 0xFFFFFFFF
    while v >= 0x80:
        out += bytes([v & 0x7F | 0x80])
        v >>= 7
    return out + bytes([v])


def motion(pointers, action):
    out = uvarint(1) + uvarint(len(pointers))
    for x, y, pid in pointers:
        out += uvarint(x) + uvarint(y) + uvarint(pid) + uvarint(0)
    return out + uvarint(action) + b"\0\0\0" + b"\0"


def send_clipboard(v, text):
    """A viewer clipboard transfer on the viewer's stream, each chunk again until the server echoes it."""
    chunks = v.clipboard_chunks(text)
    until = time.monotonic() + sp.DEADLINE
    while True:
        left = [c for c in chunks if (c[0], c[1]) not in v.clip_acked]
        if not left:
            return
        assert time.monotonic() < until, "%d clipboard chunks never echoed" % len(left)
        for transfer, index, payload in left:
            v.send(26, v.video_stream, 0, index, transfer, payload)
        pump(time.monotonic() + 0.05, lambda: False)


class Rig:
    def __init__(self, work, agent=True, foreign=False):
        self.work = work
        self.state = os.path.join(work, "adb")
        os.makedirs(self.state)
        self.h264 = os.path.join(work, "fixture.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % (W, H), "-t", "4",
                        "-c:v", "libx264", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", "-y", self.h264],
                       check=True, timeout=sp.DEADLINE)
        adb = os.path.join(work, "adb.sh")
        with open(adb, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (sys.executable, os.path.join(HERE, "fake_adb_agent.py")))
        os.chmod(adb, 0o755)
        env = {"QUARN_ADB": adb, "FAKE_ADB_DIR": self.state, "FAKE_ADB_H264": self.h264}
        if foreign:
            env["FAKE_ADB_FOREIGN"] = foreign
        if agent:
            studio = os.path.join(work, "studio")
            os.makedirs(os.path.join(studio, "arm64-v8a"))
            with open(os.path.join(studio, "screen-sharing-agent.jar"), "wb") as f:
                f.write(b"not a real jar")
            with open(os.path.join(studio, "arm64-v8a", "libscreen-sharing-agent.so"), "wb") as f:
                f.write(b"not a real library")
            env["QUARN_SCREEN_SHARING_AGENT"] = studio
        self.server = sp.Server(env=env).start()
        self.ctl = self.server.connect()

    def calls(self):
        path = os.path.join(self.state, "calls.txt")
        return open(path).read().splitlines() if os.path.exists(path) else []

    def control(self):
        path = os.path.join(self.state, "control.bin")
        return open(path, "rb").read() if os.path.exists(path) else b""

    def sent_units(self):
        path = os.path.join(self.state, "units.bin")
        data = open(path, "rb").read() if os.path.exists(path) else b""
        units, i = [], 0
        while i + 4 <= len(data):
            n = struct.unpack_from("<I", data, i)[0]
            units.append(data[i + 4:i + 4 + n])
            i += 4 + n
        return units

    def device_clipboard(self, text):
        # Written whole under another name first: the agent must never read a half-written request.
        path = os.path.join(self.state, "clipboard")
        with open(path + ".new", "wb") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def wait_control(self, want, what):
        assert pump(time.monotonic() + sp.DEADLINE, lambda: want in self.control()), \
            "%s: the agent has %s" % (what, self.control().hex(" "))

    def close(self):
        if sys.exc_info()[0] is not None:  # failing: what the server and adb saw
            print("\n".join(self.server.log_text().splitlines()[-400:]))
            print("adb calls:", "\n".join(self.calls()[-30:]))
            print("control:", self.control().hex(" "))
            err = os.path.join(self.state, "agent.err")
            print("agent stderr:", open(err).read()[-3000:] if os.path.exists(err) else "")
        self.server.stop()


def case_agent(work):
    # Another user's connection needs root to make one; the server's PATH may lack /usr/bin.
    foreign = shutil.which("setpriv") if os.getuid() == 0 else None
    rig = Rig(work, foreign=foreign)
    # The agent reports a 1080 x 2400 display turned by 90 degrees (bytes 12 and 13 = 3 and 2).
    with open(os.path.join(rig.state, "geometry"), "w") as f:
        f.write("1080 2400 3 2")
    try:
        w = Sender(rig.ctl, spec=b"android:fake1", label="android")
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(w.frames()) >= 20), "only %d units" % len(w.frames())
        calls = rig.calls()
        assert any(c.startswith("-s fake1 push ") and c.endswith("/data/local/tmp/.studio/screen-sharing-agent.jar")
                   for c in calls), calls
        assert any(c.startswith("-s fake1 reverse localabstract:quarn-ssa-") for c in calls), calls

        # The viewer's units are the agent's, keyframes with the parameter sets in front.
        sent = rig.sent_units()
        got = [w.viewer.done[f] for f in w.frames()]
        for n, unit in enumerate(got):
            assert any(unit == s or unit.endswith(s) and unit[:len(unit) - len(s)].startswith(b"\0\0\0\x01\x67")
                       for s in sent), "unit %d is none of the agent's" % n

        # The first sync carries no seed yet.
        rig.wait_control(bytes.fromhex("0A 88 27 00"), "clipboard sync at connection")

        # Touches: the frame is 2400 x 1080; its top left is the display's top right.
        w.input(touch(0, 0, 0, pointer=3))
        rig.wait_control(motion([(1079, 0, 3)], 0), "first finger")
        w.input(touch(0, 16384, 16384, pointer=7))
        rig.wait_control(motion([(1079, 0, 3), (539, 1200, 7)], 261), "second finger")
        w.input(touch(0, 100, 100, pointer=9))
        w.input(touch(1, 0, 0, pointer=3))
        rig.wait_control(motion([(1079, 0, 3), (539, 1200, 7)], 6), "first finger up")
        assert "agent multi-touch is limited to 2 pointers" in rig.server.log_text()
        w.input(text("\u00e9"))
        rig.wait_control(bytes.fromhex("03 02 E9 01"), "text")

        # Device to viewer, and a viewer's text to the device once: its echo is swallowed.
        rig.device_clipboard("from the device \u20ac".encode())
        assert pump(time.monotonic() + sp.DEADLINE, lambda: "from the device \u20ac" in w.viewer.clip_texts), \
            w.viewer.clip_texts
        send_clipboard(w.viewer, "from the viewer")
        rig.wait_control(bytes.fromhex("0A 88 27 0F") + b"from the viewer", "viewer clipboard")
        assert rig.control().count(b"from the viewer") == 1
        rig.device_clipboard(b"from the viewer")
        rig.device_clipboard(b"marker")
        assert pump(time.monotonic() + sp.DEADLINE, lambda: "marker" in w.viewer.clip_texts), w.viewer.clip_texts
        assert "from the viewer" not in w.viewer.clip_texts, w.viewer.clip_texts

        if foreign:
            assert "of another user refused" in rig.server.log_text(), "the foreign connection was taken"
        w.quiet()
    finally:
        rig.close()


def case_fallback(work):
    rig = Rig(work, agent=False)
    try:
        w = Sender(rig.ctl, spec=b"android:fake1", label="android")
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(w.frames()) >= 10), "only %d units" % len(w.frames())
        calls = rig.calls()
        assert any("exec-out screenrecord" in c for c in calls), calls
        assert not any("getprop ro.product.cpu" in c for c in calls), calls
        w.quiet()
    finally:
        rig.close()


CASES = {"agent": case_agent, "fallback": case_fallback}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as work:
        CASES[args.case](work)
    print("ok")


if __name__ == "__main__":
    main()
