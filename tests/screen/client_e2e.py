#!/usr/bin/env python3
"""The application's media client against the real screen server streaming a private Xvfb.

The server gets a grant through its control socket; screen_client_probe connects with it, starts the
session and writes the frames it delivers; ffprobe decodes them; the probe's DISCONNECT ends the
session on the server, which reports client_disconnected on the control connection.

  client_e2e.py --binary SERVER --probe PROBE
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402

FRAMES = 30


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--probe", required=True)
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quarn-client-")
    x = sp.Xvfb("640x480x24")
    s = sp.Server(args=("--standalone", "--codec", "h264", "--fps", "30", "--bitrate", "2000"),
                  env={"DISPLAY": x.display})
    try:
        s.start()
        c = s.connect()
        token = os.urandom(16)
        assert c.request("grant_token", token=token.hex(), sources=["main"], client_label="probe", ttl_ms=60000,
                         client_addr=None)["granted"] is True
        out = os.path.join(work, "stream.h264")
        probe = subprocess.run([args.probe, "127.0.0.1", str(c.hello["udp_port"]), token.hex(), "main", str(FRAMES),
                                out], capture_output=True, text=True, timeout=sp.DEADLINE)
        assert probe.returncode == 0, (probe.returncode, probe.stdout[-500:], probe.stderr[-2000:])
        assert "connected" in probe.stdout and "done" in probe.stdout, probe.stdout
        connected = c.wait_event("client_connected")
        assert connected["client_label"] == "probe", connected
        c.wait_event("client_disconnected")

        info = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                               "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", out],
                              capture_output=True, text=True, timeout=sp.DEADLINE)
        assert info.returncode == 0, info.stderr
        assert "codec_name=h264" in info.stdout and "width=640" in info.stdout and "height=480" in info.stdout, \
            info.stdout
        decoded = int(info.stdout.split("nb_read_frames=")[1].split()[0])
        # Frames before the first key frame of a running stream cannot be decoded; the rest must be.
        assert decoded >= FRAMES // 2, info.stdout
        print("frames=%d decoded=%d" % (FRAMES, decoded))
    except AssertionError as e:
        print("0 passed, 1 failed: %r" % (e,))
        return 1
    finally:
        s.stop()
        x.stop()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
