#!/usr/bin/env python3
"""Viewers control a private Xvfb through the real screen server.

The viewers send from an address of a dummy network interface that the test creates (input from a
loopback viewer is injected only when it says its window is on another display); where the kernel or
the rights do not allow one, from an address the host already has; with neither the test is skipped
(exit 77).
A recorder window (python3-xlib) reports the keys, characters and buttons it receives; the pointer
is read back with `xdotool getmouselocation` and held keys with the server's key map.

  input_e2e.py --binary SERVER
"""

import argparse
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402
from stream_cases import Watcher, pump  # noqa: E402

SKIP = 77
W, H = 640, 480


def rec_move(x, y):
    return b"\x01" + x.to_bytes(4, "little", signed=True) + y.to_bytes(4, "little", signed=True)


def rec_relative(dx, dy):
    return b"\x06" + dx.to_bytes(4, "little", signed=True) + dy.to_bytes(4, "little", signed=True)


def rec_normalized(x, y):
    return b"\x08" + x.to_bytes(2, "little") + y.to_bytes(2, "little")


def rec_button(button, pressed):
    return bytes([7, button, 1 if pressed else 0])


def rec_scroll(dx, dy):
    return b"\x03" + dx.to_bytes(2, "little", signed=True) + dy.to_bytes(2, "little", signed=True)


def rec_key(usage, pressed):
    return b"\x0d" + usage.to_bytes(4, "little") + bytes([1 if pressed else 0])


def rec_text(text):
    data = text.encode()
    return b"\x05" + len(data).to_bytes(2, "little") + data


class Sender(Watcher):
    """A viewer that also sends input records, one packet at a time, each again until it is echoed."""

    number = 0

    def input(self, payload):
        Sender.number += 1
        n = Sender.number
        until = time.monotonic() + sp.DEADLINE
        while n not in self.viewer.echoed:
            assert time.monotonic() < until, "input %d was never echoed" % n
            self.viewer.send(3, 0, 0, 0, n, payload)
            pump(time.monotonic() + 0.1, lambda: n in self.viewer.echoed)


# ---- The recorder window ------------------------------------------------------------------------------


def recorder():
    from Xlib import X, display

    d = display.Display()
    screen = d.screen()
    win = screen.root.create_window(0, 0, W, H, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                    event_mask=X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask |
                                    X.ButtonReleaseMask, override_redirect=1)
    win.map()
    d.sync()
    print("window %d" % win.id, flush=True)
    while True:
        e = d.next_event()
        if e.type == X.MappingNotify:
            d.refresh_keyboard_mapping(e)
        elif e.type in (X.KeyPress, X.KeyRelease):
            ks = d.keycode_to_keysym(e.detail, 1 if e.state & X.ShiftMask else 0) or d.keycode_to_keysym(e.detail, 0)
            print("key %s 0x%x" % ("press" if e.type == X.KeyPress else "release", ks), flush=True)
        elif e.type in (X.ButtonPress, X.ButtonRelease):
            print("button %s %d" % ("press" if e.type == X.ButtonPress else "release", e.detail), flush=True)


class Recorder:
    def __init__(self, env):
        self.proc = subprocess.Popen([sys.executable, __file__, "--recorder"], stdout=subprocess.PIPE, text=True,
                                     env=env)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "window", line
        self.id = int(line[1])
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def read(self):
        with self.lock:
            return list(self.lines)

    def take(self, count, what=""):
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(self.read()) >= count), \
            "recorder saw %r, wanted %d lines %s" % (self.lines, count, what)
        with self.lock:
            out, self.lines = self.lines[:count], self.lines[count:]
        return out

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def keysym_char(ks):
    if ks == 0xff09:
        return "\t"
    if ks == 0xff0d:
        return "\n"
    if ks == 0x20ac:
        return "\u20ac"
    if ks & 0xff000000 == 0x01000000:
        return chr(ks & 0xffffff)
    return chr(ks) if ks < 0x100 else "<0x%x>" % ks


# ---- Cases ---------------------------------------------------------------------------------------------


def run(cmd, env):
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=sp.DEADLINE)


def pointer(env):
    out = run(["xdotool", "getmouselocation"], env).stdout
    m = re.search(r"x:(-?\d+) y:(-?\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def held(env, keycode):
    """Whether the X server has the key down."""
    from Xlib import display

    d = display.Display(env["DISPLAY"])
    keys = d.query_keymap()
    d.close()
    return bool(keys[keycode // 8] & (1 << (keycode % 8)))


def all_held(env):
    from Xlib import display

    d = display.Display(env["DISPLAY"])
    keys = d.query_keymap()
    d.close()
    return [k for k in range(256) if keys[k // 8] & (1 << (k % 8))]


def check_pointer(a, env):
    for record, want in ((rec_move(100, 120), (100, 120)), (rec_normalized(16384, 16384), (320, 240)),
                         (rec_relative(-20, 10), (300, 250)), (rec_relative(-100000, 0), (0, 250))):
        a.input(record)
        assert pump(time.monotonic() + sp.DEADLINE, lambda: pointer(env) == want), (want, pointer(env))


def check_buttons_and_scroll(a, rec):
    for button, x_button in ((0, 1), (2, 2), (1, 3)):
        a.input(rec_button(button, True))
        a.input(rec_button(button, False))
        assert rec.take(2) == ["button press %d" % x_button, "button release %d" % x_button]
    for dx, dy, x_button, count in ((0, 2, 4, 2), (0, -1, 5, 1), (3, 0, 7, 3), (-1, 0, 6, 1)):
        a.input(rec_scroll(dx, dy))
        assert rec.take(2 * count) == ["button press %d" % x_button, "button release %d" % x_button] * count


KEYS = [(0x04, False, 0x61), (0x04, True, 0x41), (0x1E, False, 0x31), (0x27, False, 0x30), (0x28, False, 0xff0d),
        (0x2B, False, 0xff09), (0x29, False, 0xff1b), (0x4F, False, 0xff53), (0x50, False, 0xff51),
        (0x51, False, 0xff54), (0x52, False, 0xff52), (0x58, False, 0xff8d)] + \
       [(0x3A + i, False, 0xffbe + i) for i in range(12)]


def check_keys(a, rec):
    for usage, shift, keysym in KEYS:
        if shift:
            a.input(rec_key(0xE1, True))
        a.input(rec_key(usage, True) + rec_key(usage, False))
        if shift:
            a.input(rec_key(0xE1, False))
        got = [line for line in rec.take(4 if shift else 2, hex(usage)) if not line.endswith(" 0xffe1")]
        assert got == ["key press 0x%x" % keysym, "key release 0x%x" % keysym], (hex(usage), got)


TEXT = "a\u00e9\u20ac\t\u4e2d\U0001F600"


def check_text(a, rec, env, layout):
    out = run(["setxkbmap", layout], env)
    assert out.returncode == 0, out.stderr
    before = run(["xmodmap", "-pke"], env).stdout
    a.input(rec_text(TEXT))
    lines = rec.take(2 * len(TEXT))
    typed = "".join(keysym_char(int(line.split()[2], 16)) for line in lines if line.startswith("key press"))
    assert typed == TEXT, (layout, typed, lines)
    assert pump(time.monotonic() + sp.DEADLINE, lambda: run(["xmodmap", "-pke"], env).stdout == before), \
        "the spare keycodes were not restored under " + layout


def check_held_keys(ctl, address, port, env):
    shift, a_key = 50, 38  # the X keycodes of left Shift and A
    assert not all_held(env), all_held(env)
    va = Sender(ctl, bind=address, server=(address, port), label="held-a")
    vb = Sender(ctl, bind=address, server=(address, port), label="held-b")
    va.input(rec_key(0xE1, True))
    vb.input(rec_key(0xE1, True) + rec_key(0x04, True))
    assert pump(time.monotonic() + sp.DEADLINE, lambda: held(env, shift) and held(env, a_key)), "keys not down"
    vb.quiet()  # B stops answering and times out
    gone = ctl.wait_event("client_disconnected", timeout=sp.DEADLINE)
    assert gone["addr"] == vb.addr(), gone
    assert pump(time.monotonic() + sp.DEADLINE, lambda: not held(env, a_key)), "A stayed down after B left"
    assert held(env, shift), "Shift was released while viewer A still holds it"
    va.quiet()
    gone = ctl.wait_event("client_disconnected", timeout=sp.DEADLINE)
    assert gone["addr"] == va.addr(), gone
    assert pump(time.monotonic() + sp.DEADLINE, lambda: not held(env, shift)), "Shift stayed down: %r" % all_held(env)


def dummy_interface():
    name = "qin%06x" % random.getrandbits(24)
    address = "10.%d.%d.%d" % (random.randint(64, 127), random.randint(0, 255), random.randint(1, 254))
    for cmd in (["ip", "link", "add", name, "type", "dummy"], ["ip", "addr", "add", address + "/32", "dev", name],
                ["ip", "link", "set", name, "up"]):
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode != 0:
            subprocess.run(["ip", "link", "del", name], capture_output=True)
            return None, None, out.stderr.strip()
    return name, address, None


def host_address():
    """A global IPv4 address of this host, or None."""
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True)
    m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out.stdout)
    return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--recorder", action="store_true")
    args = ap.parse_args()
    if args.recorder:
        recorder()
        return 0
    name, address, why = dummy_interface()
    if not name:
        address = host_address()
        if not address:
            print("skipped: the dummy network interface could not be created (%s) and the host has no other "
                  "address; the injector tests run alone" % why)
            return SKIP
        print("no dummy interface (%s); sending from the host's %s" % (why, address))
    sp.BINARY = os.path.abspath(args.binary)
    x = sp.Xvfb("%dx%dx24" % (W, H))
    env = dict(os.environ, DISPLAY=x.display)
    s = sp.Server(args=("--standalone", "--fps", "30"), env={"DISPLAY": x.display})
    rec = None
    try:
        s.start()
        ctl = s.connect()
        port = ctl.hello["udp_port"]
        warm = ctl.request("warmup_input")
        assert warm["granted"] is True, warm
        lo = Sender(ctl)
        assert pump(time.monotonic() + sp.DEADLINE, lo.frames), "no video"
        a = Sender(ctl, bind=address, server=(address, port))
        assert pump(time.monotonic() + sp.DEADLINE, a.frames), "no video"
        rec = Recorder(env)
        out = run(["xdotool", "windowfocus", "--sync", str(rec.id)], env)
        assert out.returncode == 0, out.stderr

        check_pointer(a, env)
        # A loopback viewer that does not say where its window is may be looking at this display: its
        # move, echoed and so queued before the next move of the other viewer, leaves no trace, and it
        # is told so once.
        lo.input(rec_move(5, 5))
        lo.input(rec_move(6, 6))
        a.input(rec_relative(1, 1))
        assert pump(time.monotonic() + sp.DEADLINE, lambda: pointer(env) == (1, 251)), pointer(env)
        assert pump(time.monotonic() + sp.DEADLINE, lambda: lo.viewer.notices), "no notice"
        assert len(lo.viewer.notices) == 1 and lo.viewer.notices[0][1].startswith("Input is not sent"), \
            lo.viewer.notices
        # One on this machine whose window is on another display drives this one; one on this display
        # does not.
        here = socket.gethostname()
        other = Sender(ctl, label="other-display", viewer_screen=(":4242", here))
        same = Sender(ctl, label="same-display", viewer_screen=(x.display + ".0", here))
        assert pump(time.monotonic() + sp.DEADLINE, lambda: other.frames() and same.frames()), "no video"
        other.input(rec_move(30, 40))
        assert pump(time.monotonic() + sp.DEADLINE, lambda: pointer(env) == (30, 40)), pointer(env)
        same.input(rec_move(50, 60))
        a.input(rec_relative(1, 1))
        assert pump(time.monotonic() + sp.DEADLINE, lambda: pointer(env) == (31, 41)), pointer(env)
        assert pump(time.monotonic() + sp.DEADLINE, lambda: same.viewer.notices), "no notice for the same display"
        assert not other.viewer.notices, other.viewer.notices
        other.quiet()
        same.quiet()
        ctl.wait_event("client_disconnected", timeout=sp.DEADLINE)
        ctl.wait_event("client_disconnected", timeout=sp.DEADLINE)
        check_buttons_and_scroll(a, rec)
        check_keys(a, rec)
        for layout in ("us", "de"):
            check_text(a, rec, env, layout)
        lo.quiet()
        a.quiet()
        ctl.wait_event("client_disconnected", timeout=sp.DEADLINE)
        ctl.wait_event("client_disconnected", timeout=sp.DEADLINE)
        check_held_keys(ctl, address, port, env)
        print("input_e2e via %s" % address)
    except AssertionError as e:
        traceback.print_exc()
        print("\n".join(line for line in s.log_text().splitlines() if "input" in line or "stream" in line)[-4000:])
        print("0 passed, 1 failed: %r" % (e,))
        return 1
    finally:
        if rec:
            rec.stop()
        s.stop()
        x.stop()
        if name:
            subprocess.run(["ip", "link", "del", name], capture_output=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
