#!/usr/bin/env python3
"""More of the real screen server streaming a private Xvfb to Python viewers.

  stream_cases.py --binary SERVER --paint X_PAINT CASE

  two_viewers   of two viewers of one stream, the one that stops answering is timed out after about
                4 s and the other's video goes on
  window_resize `xdotool windowsize` on a streamed window: the next keyframe's SPS has the new size
  window_move   `xdotool windowmove` on the streamed display shows within three frames
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import media_e2e  # noqa: E402
import server_process as sp  # noqa: E402
from PIL import Image  # noqa: E402
from stream_e2e import nal_units, run, write  # noqa: E402


SO_TIMESTAMPNS = 35  # Linux; the kernel's receive time of each datagram comes with it


def kernel_arrival(ancillary):
    """The monotonic time at which the kernel received the datagram, from its SO_TIMESTAMPNS record:
    a busy test process reads it later, and arrival gaps must not shrink by that."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack("qq", data[:16])
            return time.monotonic() - (time.time() - (sec + nsec * 1e-9))
    return None


class Receiver:
    """Receives a viewer's datagrams on a thread of its own: it answers keep-alives and acknowledges
    video, as a viewer does, until told to go quiet. Each datagram carries its kernel arrival time."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.viewer.sock.settimeout(0.2)
        self.viewer.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.running = True
        self.errors = []
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while self.running:
            try:
                data, ancillary, _, _ = self.viewer.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            self.viewer.arrival = kernel_arrival(ancillary)
            try:
                self.viewer.receive(data)
            except Exception as e:  # noqa: BLE001 a datagram the viewer cannot use; the stream goes on
                self.errors.append(repr(e))

    def quiet(self):
        self.running = False
        self.thread.join(timeout=5)


class Watcher(Receiver):
    """A viewer granted a token of its own, handshaken and started, with its receiving thread."""

    def __init__(self, ctl, spec=b"main", label="e2e", bind="127.0.0.1", server=None, before_start=None,
                 viewer_screen=None):
        """`viewer_screen`: (X display, host) where the viewer says its own window is."""
        token = os.urandom(16)
        place = {}
        if viewer_screen:
            place = {"viewer_display": viewer_screen[0], "viewer_host": viewer_screen[1]}
        assert ctl.request("grant_token", token=token.hex(), sources=[spec.decode()], client_label=label,
                           ttl_ms=60000, client_addr=None, **place)["granted"] is True
        viewer = media_e2e.Viewer(server or ("127.0.0.1", ctl.hello["udp_port"]), token, spec=spec, bind=bind)
        viewer.handshake()
        if before_start:
            before_start(viewer)
        viewer.start()
        super().__init__(viewer)

    def addr(self):
        return "%s:%d" % self.viewer.sock.getsockname()

    def frames(self):
        return sorted(list(self.viewer.done))


def pump(until, stop):
    while time.monotonic() < until and not stop():
        time.sleep(0.05)
    return stop()


def paint(proc, command):
    proc.stdin.write(command + "\n")
    proc.stdin.flush()
    line = proc.stdout.readline().strip()
    return line


def last_picture(work, watcher):
    """The last decoded picture of everything received so far."""
    path = os.path.join(work, "stream.h264")
    write(path, watcher.viewer, watcher.frames())
    png = os.path.join(work, "last.png")
    out = run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-update", "1", "-y", png])
    assert out.returncode == 0, out.stderr
    return Image.open(png).convert("RGB")


def mean(img, box):
    x, y, w, h = box
    px = img.crop((x + 8, y + 8, x + w - 8, y + h - 8)).resize((1, 1), Image.BOX).getpixel((0, 0))
    return px


def green(c):
    return c[1] > 150 and c[0] < 60 and c[2] < 60


def case_two_viewers(args, work, x, env):
    s = sp.Server(args=("--standalone", "--fps", "30"), env={"DISPLAY": x.display})
    painter = subprocess.Popen([args.paint, "320", "240"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=env)
    try:
        s.start()
        c = s.connect()
        a, b = Watcher(c, label="a"), Watcher(c, label="b")
        # The screen keeps changing so that video keeps flowing.
        changing = [True]

        def animate():
            n = 0
            while changing[0]:
                paint(painter, "solid %06x" % (0x101010 * (n % 15)))
                n += 1
                time.sleep(0.05)

        animator = threading.Thread(target=animate, daemon=True)
        animator.start()
        assert pump(time.monotonic() + sp.DEADLINE, lambda: a.frames() and b.frames()), "no video at both"
        b.quiet()
        went_quiet = time.monotonic()
        gone = c.wait_event("client_disconnected", timeout=sp.DEADLINE)
        waited = time.monotonic() - went_quiet
        assert gone["addr"] == b.addr(), (gone, b.addr())
        assert waited >= 3.5, "timed out after %.2f s" % waited
        seen = len(a.frames())
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(a.frames()) >= seen + 10), "a's video stopped"
        changing[0] = False
        animator.join(timeout=10)
        a.quiet()
        print("two_viewers timed_out_after=%.2fs frames_after=%d" % (waited, len(a.frames()) - seen))
    finally:
        painter.stdin.close()
        painter.wait(timeout=10)
        s.stop()


SIZES = {}


def keyframe_size(work, unit):
    key = hash(unit)
    if key in SIZES:
        return SIZES[key]
    path = os.path.join(work, "key.h264")
    with open(path, "wb") as f:
        f.write(unit)
    probe = run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path]).stdout
    w, h = probe.strip().split(",")[:2]
    SIZES[key] = (int(w), int(h))
    return SIZES[key]


def case_window_resize(args, work, x, env):
    painter = subprocess.Popen([args.paint, "640", "480"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=env)
    s = None
    try:
        assert paint(painter, "solid 2060a0") == "ready"
        xid = int(paint(painter, "id"))
        spec = ("window:%d" % xid).encode()
        s = sp.Server(args=("--standalone", "--fps", "30"), env={"DISPLAY": x.display})
        s.start()
        c = s.connect()
        w = Watcher(c, spec=spec)
        assert pump(time.monotonic() + sp.DEADLINE, lambda: w.frames()), "no video"
        first = w.viewer.done[w.frames()[0]]
        assert keyframe_size(work, first) == (640, 480)
        before = w.frames()[-1]
        out = subprocess.run(["xdotool", "windowsize", str(xid), "400", "300"], capture_output=True, text=True,
                             env=env, timeout=sp.DEADLINE)
        assert out.returncode == 0, out.stderr
        assert paint(painter, "solid 20a060") == "ready"

        # A recovery keyframe may still come at the old size while the resize is on its way; the
        # encoder rebuilt for the new size starts with a keyframe whose SPS has it.
        def keyframes():
            return [f for f in w.frames()
                    if f > before and 5 in [t for t, _ in nal_units(w.viewer.done[f], False)]]

        def resized():
            return [f for f in keyframes() if keyframe_size(work, w.viewer.done[f]) == (400, 300)]

        assert pump(time.monotonic() + sp.DEADLINE, resized), "no keyframe of the new size"
        key = resized()[0]
        later = [keyframe_size(work, w.viewer.done[f]) for f in keyframes() if f > key]
        assert all(size == (400, 300) for size in later), later
        size = (400, 300)
        w.quiet()
        print("window_resize keyframe=%d size=%dx%d" % (key, size[0], size[1]))
    finally:
        painter.stdin.close()
        painter.wait(timeout=10)
        if s:
            s.stop()


def case_window_move(args, work, x, env):
    out = run(["xsetroot", "-display", x.display, "-solid", "#000080"])
    assert out.returncode == 0, out.stderr
    painter = subprocess.Popen([args.paint, "200", "200"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=env)
    s = sp.Server(args=("--standalone", "--fps", "30"), env={"DISPLAY": x.display})
    try:
        assert paint(painter, "solid 00c000") == "ready"
        xid = int(paint(painter, "id"))
        s.start()
        c = s.connect()
        w = Watcher(c)
        old, new = (0, 0, 200, 200), (400, 240, 200, 200)
        assert pump(time.monotonic() + sp.DEADLINE, lambda: w.frames() and green(mean(last_picture(work, w), old))), \
            "the window never showed"
        # Still for a moment, so that every frame after this one comes from the move.
        time.sleep(0.5)
        before = w.frames()[-1]
        out = subprocess.run(["xdotool", "windowmove", str(xid), "400", "240"], capture_output=True, text=True,
                             env=env, timeout=sp.DEADLINE)
        assert out.returncode == 0, out.stderr

        def moved():
            if not w.frames() or w.frames()[-1] <= before:
                return False
            img = last_picture(work, w)
            return green(mean(img, new)) and not green(mean(img, old))

        assert pump(time.monotonic() + sp.DEADLINE, moved), "the move did not show"
        took = len([f for f in w.frames() if f > before])
        assert took <= 3, "the move took %d frames" % took
        w.quiet()
        print("window_move frames=%d" % took)
    finally:
        painter.stdin.close()
        painter.wait(timeout=10)
        s.stop()


CASES = {"two_viewers": case_two_viewers, "window_resize": case_window_resize, "window_move": case_window_move}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--paint", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quarn-stream-")
    x = sp.Xvfb("800x600x24" if args.case == "window_resize" else "640x480x24")
    env = dict(os.environ, DISPLAY=x.display)
    try:
        CASES[args.case](args, work, x, env)
    except AssertionError as e:
        print("0 passed, 1 failed: %s %r" % (args.case, e))
        return 1
    finally:
        x.stop()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
