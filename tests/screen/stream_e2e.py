#!/usr/bin/env python3
"""The real screen server streams a private Xvfb to the Python viewer.

A test X client paints a reference picture (colour bars, fine text, gradients); the viewer writes the
Annex-B units it receives; ffprobe reads the codec, the size and B-frames, and ffmpeg's psnr filter
compares the decoded picture with the reference. Then the screen changes and the change must show
within three frames.

  stream_e2e.py --binary SERVER --paint X_PAINT CODEC [--no-padding]
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import media_e2e  # noqa: E402
import server_process as sp  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

W, H = 640, 480
FPS = 60
BITRATE = 5000  # kbit/s; the encoder runs at twice that for this size
BUDGET = 2 * BITRATE * 125 // FPS


def reference(path_png, path_raw):
    img = Image.new("RGB", (W, H))
    d = ImageDraw.Draw(img)
    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
            (0, 0, 0)]
    for i, c in enumerate(bars):
        d.rectangle([i * W // 8, 0, (i + 1) * W // 8 - 1, H // 3], fill=c)
    for y in range(H // 3, 2 * H // 3):
        d.line([(0, y), (W, y)], fill=(235, 235, 235))
    for row in range(8):
        d.text((8, H // 3 + 4 + row * 19), "quarn screen %d: the quick brown fox jumps over the lazy dog 0123" % row,
               fill=(20, 20, 20))
    for x in range(W):
        v = x * 255 // (W - 1)
        d.line([(x, 2 * H // 3), (x, H)], fill=(v, 255 - v, (x * 3) % 256 if x < W // 2 else v // 2))
    img.save(path_png)
    with open(path_raw, "wb") as f:
        f.write(img.tobytes())


def nal_units(data, hevc):
    """(type, offset) of each NAL unit of an Annex-B unit."""
    out = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            return out
        k = j + 3
        if k < len(data):
            out.append(((data[k] >> 1) & 0x3F if hevc else data[k] & 0x1F, j - 1 if j > 0 and data[j - 1] == 0 else j))
        i = k


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=sp.DEADLINE)


def decoded_colour(path, hevc):
    """The mean colour of the last decoded picture."""
    out = run(["ffmpeg", "-v", "error", "-f", "hevc" if hevc else "h264", "-i", path, "-vf", "scale=1:1",
               "-update", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", path + ".rgb"])
    assert out.returncode == 0, out.stderr
    with open(path + ".rgb", "rb") as f:
        return tuple(f.read()[-3:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--paint", required=True)
    ap.add_argument("codec", choices=["h264", "hevc"])
    ap.add_argument("--no-padding", action="store_true")
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    hevc = args.codec == "hevc"
    work = tempfile.mkdtemp(prefix="quarn-stream-")
    ref_png, ref_raw = os.path.join(work, "ref.png"), os.path.join(work, "ref.rgb")
    reference(ref_png, ref_raw)

    x = sp.Xvfb("%dx%dx24" % (W, H))
    env = dict(os.environ, DISPLAY=x.display)
    paint = subprocess.Popen([args.paint, str(W), str(H)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=env)
    server_env = {"DISPLAY": x.display}
    if args.no_padding:
        server_env["QUARN_VT_CBR_PADDING"] = "0"
    s = sp.Server(args=("--standalone", "--codec", args.codec, "--fps", str(FPS), "--bitrate", str(BITRATE)),
                  env=server_env)
    try:
        paint.stdin.write("image %s\n" % ref_raw)
        paint.stdin.flush()
        assert paint.stdout.readline().strip() == "ready"
        s.start()
        c = s.connect()
        token = os.urandom(16)
        assert c.request("grant_token", token=token.hex(), sources=["main"], client_label="e2e", ttl_ms=60000,
                         client_addr=None)["granted"] is True
        viewer = media_e2e.Viewer(("127.0.0.1", c.hello["udp_port"]), token)
        viewer.handshake()
        viewer.start()
        viewer.sock.settimeout(0.2)

        # The viewer answers keep-alives and acknowledges video all along, also while ffmpeg runs.
        running = [True]

        def receive_all():
            while running[0]:
                try:
                    data, _ = viewer.sock.recvfrom(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                viewer.receive(data)

        receiver = threading.Thread(target=receive_all, daemon=True)
        receiver.start()

        def pump(until, stop=lambda: False):
            while time.monotonic() < until and not stop():
                time.sleep(0.05)

        # The first picture, then a second of stillness.
        pump(time.monotonic() + sp.DEADLINE, lambda: len(viewer.done) > 0)
        assert viewer.done, "no video arrived"
        pump(time.monotonic() + 1.5)
        still = sorted(list(viewer.done))
        stream = os.path.join(work, "stream." + args.codec)
        write(stream, viewer, still)

        probe = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,has_b_frames",
                     "-of", "default=nw=1", stream]).stdout
        assert "codec_name=%s" % ("hevc" if hevc else "h264") in probe, probe
        assert "width=%d" % W in probe and "height=%d" % H in probe, probe
        assert "has_b_frames=0" in probe, probe

        decoded = os.path.join(work, "last.png")
        out = run(["ffmpeg", "-v", "error", "-i", stream, "-update", "1", "-y", decoded])
        assert out.returncode == 0, out.stderr
        out = run(["ffmpeg", "-v", "info", "-i", decoded, "-i", ref_png, "-lavfi", "psnr", "-f", "null", "-"])
        m = re.search(r"PSNR .* average:([0-9.]+|inf)", out.stderr)
        assert m, out.stderr
        psnr = float(m.group(1))
        assert psnr >= 35, "PSNR %.2f dB" % psnr

        # A change on screen shows within three frames.
        before = max(list(viewer.done))
        paint.stdin.write("solid 00c000\n")
        paint.stdin.flush()
        assert paint.stdout.readline().strip() == "ready"

        def green():
            frames = sorted(list(viewer.done))
            if not frames or frames[-1] <= before:
                return False
            write(stream + ".tail", viewer, frames)
            r, g, b = decoded_colour(stream + ".tail", hevc)
            return g > 150 and r < 40 and b < 40

        pump(time.monotonic() + sp.DEADLINE, green)
        assert green(), "the change did not arrive (frames %s)" % sorted(viewer.done)[-6:]
        new = [f for f in sorted(list(viewer.done)) if f > before]
        assert len(new) <= 3, "the change took %d frames" % len(new)

        units = [viewer.done[f] for f in sorted(list(viewer.done))]
        for i, u in enumerate(units):
            nals = nal_units(u, hevc)
            types = [t for t, _ in nals]
            assert (35 if hevc else 9) not in types, "access-unit delimiter in unit %d" % i
            key = any(16 <= t <= 21 for t in types) if hevc else 5 in types
            if key:
                assert types[0] == (32 if hevc else 7), "keyframe %d starts with NAL %d" % (i, types[0])
            filler = 38 if hevc else 12
            if args.no_padding:
                assert filler not in types, "padding in unit %d" % i
            elif filler in types:
                assert len(u) == BUDGET, "padded unit %d has %d bytes, want %d" % (i, len(u), BUDGET)
            else:
                assert len(u) >= BUDGET - 8, "unit %d of %d bytes is under the budget unpadded" % (i, len(u))
        print("%s psnr=%.2f frames=%d change_frames=%d" % (args.codec, psnr, len(units), len(new)))
        running[0] = False
        receiver.join(timeout=5)
    except AssertionError as e:
        print("0 passed, 1 failed: %s %r" % (args.codec, e))
        return 1
    finally:
        paint.stdin.close()
        paint.wait(timeout=10)
        s.stop()
        x.stop()
    print("1 passed, 0 failed")
    return 0


def write(path, viewer, frames):
    with open(path, "wb") as f:
        for n in frames:
            f.write(viewer.done[n])


if __name__ == "__main__":
    sys.exit(main())
