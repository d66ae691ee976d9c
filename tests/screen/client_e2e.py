#!/usr/bin/env python3
"""The application's media client against the real screen server streaming a private Xvfb.

A test X client keeps changing the screen; the server gets a grant through its control socket;
screen_client_probe connects with it, starts the session and writes the frames it delivers; ffprobe
decodes them; the probe's DISCONNECT ends the session on the server, which reports client_disconnected
on the control connection.

With --clipboard the probe instead keeps a second Xvfb's clipboard (the viewer's) in step: host text
set with xclip reaches the viewer's clipboard and is not sent back within the echo window, and text
copied on the viewer reaches the host's clipboard.

  client_e2e.py --binary SERVER --paint X_PAINT --probe PROBE [--clipboard]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402

FRAMES = 20
W, H = 640, 480


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--paint", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--clipboard", action="store_true")
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    if args.clipboard:
        return clipboard(args)
    work = tempfile.mkdtemp(prefix="quarn-client-")
    x = sp.Xvfb("%dx%dx24" % (W, H))
    paint = subprocess.Popen([args.paint, str(W), str(H)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, DISPLAY=x.display))
    s = sp.Server(args=("--standalone", "--codec", "h264", "--fps", "30", "--bitrate", "2000"),
                  env={"DISPLAY": x.display})
    painting = [True]

    def repaint():
        # The screen changes all along, so that the server keeps encoding.
        i = 0
        while painting[0]:
            i += 1
            paint.stdin.write("solid %02x%02x%02x\n" % (i * 37 % 256, i * 91 % 256, i * 13 % 256))
            paint.stdin.flush()
            if paint.stdout.readline().strip() != "ready":
                return
            time.sleep(0.05)

    painter = threading.Thread(target=repaint, daemon=True)
    try:
        painter.start()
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
        painting[0] = False
        painter.join(timeout=10)
        paint.stdin.close()
        paint.wait(timeout=10)
        s.stop()
        x.stop()
    print("1 passed, 0 failed")
    return 0


def xclip_in(display, data):
    # xclip stays behind as the owner: it must not hold our pipes.
    out = subprocess.run(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"], input=data,
                         env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         timeout=sp.DEADLINE)
    assert out.returncode == 0, out.returncode


def xclip_out(display):
    out = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"], capture_output=True,
                         env=dict(os.environ, DISPLAY=display), timeout=sp.DEADLINE)
    return out.stdout.decode() if out.returncode == 0 else None


def wait_for(what, check, timeout=sp.DEADLINE):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def clipboard(args):
    host = sp.Xvfb("320x240x24")
    viewer = sp.Xvfb("320x240x24")
    s = sp.Server(args=("--standalone", "--fps", "10"), env={"DISPLAY": host.display})
    probe = None
    try:
        s.start()
        c = s.connect()
        token = os.urandom(16)
        assert c.request("grant_token", token=token.hex(), sources=["main"], client_label="probe", ttl_ms=60000,
                         client_addr=None)["granted"] is True
        probe = subprocess.Popen([args.probe, "127.0.0.1", str(c.hello["udp_port"]), token.hex(), "main", "1",
                                  os.devnull, str(sp.DEADLINE)], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, DISPLAY=viewer.display))
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(probe.stdout.readline, "")), daemon=True)
        reader.start()
        wait_for("the session", lambda: "connected\n" in lines)
        c.wait_event("client_connected")

        # Host text reaches the viewer's clipboard and is not sent back. The server's clipboard thread
        # starts with the stream (after the first frame) and takes what it finds as its baseline, so
        # the host text is set again, changed, until the viewer has one.
        wait_for("the first frame", lambda: any(l.startswith("frame ") for l in lines))
        texts = []

        def host_text_arrived():
            got = [l for l in lines if l.startswith("clipboard-in host text")]
            if got:
                return True
            texts.append("host text \u20ac %d" % len(texts))
            xclip_in(host.display, texts[-1].encode())
            time.sleep(1)
            return False

        wait_for("host text on the viewer", host_text_arrived)
        received = [l for l in lines if l.startswith("clipboard-in host text")][0][len("clipboard-in "):-1]
        assert received in texts, (received, texts)
        wait_for("host text in the viewer's clipboard", lambda: xclip_out(viewer.display) == received)
        time.sleep(2.5)  # the echo window and some polls of the watcher after it
        assert not any(l.startswith("clipboard-out") for l in lines), lines

        # Text copied on the viewer reaches the host, once.
        xclip_in(viewer.display, b"from the viewer")
        wait_for("viewer text on the host", lambda: xclip_out(host.display) == "from the viewer")
        wait_for("the probe's report of its transfer", lambda: "clipboard-out 1\n" in lines)
        assert [l for l in lines if l.startswith("clipboard-out")] == ["clipboard-out 1\n"], lines
        print("clipboard round trip")
    except AssertionError as e:
        print("0 passed, 1 failed: %r" % (e,))
        return 1
    finally:
        if probe:
            probe.terminate()
            probe.wait(timeout=10)
        s.stop()
        host.stop()
        viewer.stop()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
