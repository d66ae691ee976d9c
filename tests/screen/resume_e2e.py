#!/usr/bin/env python3
"""A viewer goes on streaming when the screen server is killed, or shut down, and started again.

The real server streams a private Xvfb on a fixed UDP port to the Python viewer. The test kills it with
SIGKILL at a random moment, starts a new one on the same port and resumable-sessions file, then asks
that one to shut down and starts a third. The viewer never sends another HS1: it must receive video
again after each restart, and no packet number it received before a restart (a nonce under the
session's one key) may come again after it.

  resume_e2e.py --binary SERVER --paint X_PAINT
"""

import argparse
import os
import random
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

W, H = 640, 480


class Recorder(threading.Thread):
    """Feeds every datagram to the viewer and files its (epoch, tag, packet number) under the phase
    current when it was read."""

    def __init__(self, viewer):
        super().__init__(daemon=True)
        self.viewer = viewer
        self.phase = 0
        self.nonces = {}  # phase -> set of (epoch, tag, pn)
        self.frames = {}  # phase -> set of completed frame numbers
        self.last_read = time.monotonic()
        self.error = None
        self.running = True
        self.lock = threading.Lock()

    def run(self):
        self.viewer.sock.settimeout(0.1)
        while self.running:
            try:
                data, _ = self.viewer.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                (_, epoch, tag, pn), _ = self.viewer.cipher.open(data)
            except Exception:
                continue  # not sealed under this session's keys
            with self.lock:
                self.last_read = time.monotonic()
                self.nonces.setdefault(self.phase, set()).add((epoch, tag, pn))
                before = set(self.viewer.done)
                try:
                    self.viewer.receive(data)
                except AssertionError as e:
                    self.error = e
                    return
                self.frames.setdefault(self.phase, set()).update(set(self.viewer.done) - before)

    def next_phase(self):
        with self.lock:
            self.phase += 1

    def quiet_for(self, seconds):
        with self.lock:
            return time.monotonic() - self.last_read >= seconds


class Painter(threading.Thread):
    """Changes the screen's colour all along, so that every pipeline has frames to send."""

    def __init__(self, paint):
        super().__init__(daemon=True)
        self.paint = paint
        self.running = True

    def run(self):
        k = 0
        while self.running:
            k += 1
            self.paint.stdin.write("solid %02x%02x%02x\n" % (k * 37 % 256, k * 91 % 256, k * 13 % 256))
            self.paint.stdin.flush()
            if self.paint.stdout.readline().strip() != "ready":
                return
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--paint", required=True)
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quarn-resume-")
    state = os.path.join(work, "state", "resumable-sessions.json")
    port = sp.free_udp_port()

    x = sp.Xvfb("%dx%dx24" % (W, H))
    env = dict(os.environ, DISPLAY=x.display)
    paint = subprocess.Popen([args.paint, str(W), str(H)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=env)
    painter = Painter(paint)
    servers = []

    def server():
        s = sp.Server(args=("--standalone", "--port", str(port), "--fps", "30", "--bitrate", "2000"),
                      env={"DISPLAY": x.display, "QUARN_SCREEN_SESSION_STATE": state})
        servers.append(s)
        return s.start()

    recorder = None
    try:
        painter.start()
        s = server()
        c = s.connect()
        token = os.urandom(16)
        assert c.request("grant_token", token=token.hex(), sources=["main"], client_label="e2e", ttl_ms=60000,
                         client_addr=None)["granted"] is True
        viewer = media_e2e.Viewer(("127.0.0.1", port), token)
        viewer.handshake()
        viewer.start()
        recorder = Recorder(viewer)
        recorder.start()
        sp.wait_for("the first frames", lambda: len(recorder.frames.get(0, ())) >= 3)
        assert os.stat(state).st_mode & 0o777 == 0o600, oct(os.stat(state).st_mode)

        def restart(stop, what):
            stop()
            # Datagrams the old process sent may still wait in the viewer's socket: they count as before.
            sp.wait_for("the old datagrams read", lambda: recorder.quiet_for(0.5))
            recorder.next_phase()
            phase = recorder.phase
            s = server()
            ctl = s.connect()
            s.wait_log("resumed media sessions from the previous worker")
            sp.wait_for("video after the %s" % what, lambda: recorder.error or len(recorder.frames.get(phase, ())) >= 3)
            assert recorder.error is None, recorder.error
            with recorder.lock:
                before = set().union(*(recorder.nonces.get(p, set()) for p in range(phase)))
                after = recorder.nonces[phase]
                old_frames = set().union(*(recorder.frames.get(p, set()) for p in range(phase)))
                new_frames = recorder.frames[phase]
            repeated = before & after
            assert not repeated, "%d nonces repeated after the %s, e.g. %r" % (len(repeated), what, sorted(repeated)[:3])
            assert min(new_frames) > max(old_frames), (max(old_frames), min(new_frames))
            print("%s: %d datagrams before, %d after, frames %d..%d then %d.." % (
                what, len(before), len(after), min(old_frames), max(old_frames), min(new_frames)))
            return s, ctl

        # SIGKILL at a random moment of the stream.
        time.sleep(random.uniform(0.2, 2.0))

        def kill():
            s.proc.kill()
            s.proc.wait()

        s, c = restart(kill, "kill -9")

        # A clean shutdown writes the file last and resumes the same way.
        def shutdown():
            assert c.request("shutdown")["result"] == "ok"
            assert s.wait() == 0

        restart(shutdown, "shutdown")
    except AssertionError as e:
        print("0 passed, 1 failed: %r" % (e,))
        return 1
    finally:
        if recorder:
            recorder.running = False
        painter.running = False
        for s in servers:
            s.stop()
        paint.stdin.close()
        paint.kill()
        paint.wait(timeout=10)
        x.stop()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
