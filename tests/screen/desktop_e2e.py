#!/usr/bin/env python3
"""The real screen server's cursor and clipboard channels on a private Xvfb, seen by Python viewers.

  desktop_e2e.py --binary SERVER CASE

  cursor     the root window's cursor set to the cursor font's watch, then hand2 (as `xsetroot -cursor_name`
             does, but from a client that stays connected: the X server refuses to read the image of a
             cursor whose client has gone): two shapes that match the reference images and hot spots,
             sent at least 100 ms apart; positions follow the pointer, at most 60 a second
  clipboard  host text (xclip) reaches the viewer once; a viewer's text is readable with `xclip -o` and is
             not echoed back; 1 MiB goes through INCR both ways; an image on the clipboard sends nothing

  power      `xset s activate` while a display streams: the screen saver is off again within the guard's
             second (read through MIT-SCREEN-SAVER); without DPMS one debug line; the sleep inhibitor
             runs while the stream does (or, without logind, its warning is logged once) and is gone after

  desktop_e2e.py --binary SERVER --record DIR cursor   writes the received shapes as reference PNGs
"""

import argparse
import os
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402
from PIL import Image, PngImagePlugin  # noqa: E402
from stream_cases import Watcher, pump  # noqa: E402

DATA = os.path.join(HERE, "data")
W, H = 640, 480


def run(cmd, env, **kw):
    return subprocess.run(cmd, capture_output=True, env=env, timeout=sp.DEADLINE, **kw)


def shape_image(shape):
    """A received shape as an RGBA image."""
    _, _, w, h, _, _, bgra = shape
    return Image.frombytes("RGBA", (w, h), bgra, "raw", "BGRA")


def save_reference(shape, path):
    info = PngImagePlugin.PngInfo()
    info.add_text("hot", "%d,%d" % (shape[4], shape[5]))
    shape_image(shape).save(path, pnginfo=info)


def matches_reference(shape, name):
    ref = Image.open(os.path.join(DATA, "cursor-%s.png" % name))
    hot = tuple(int(v) for v in ref.text["hot"].split(","))
    return (shape[4], shape[5]) == hot and shape_image(shape).tobytes() == ref.convert("RGBA").tobytes()


def case_cursor(s, env, record):
    ctl = s.connect()
    a = Watcher(ctl)
    v = a.viewer
    assert pump(time.monotonic() + sp.DEADLINE, lambda: v.shapes and v.positions), "no cursor records"
    first = len(v.shapes)
    from Xlib import display

    setter = display.Display(env["DISPLAY"])
    font = setter.open_font("cursor")
    for glyph in (150, 60):  # XC_watch, XC_hand2; the mask is the next glyph
        seen = v.positions[-1][1]
        cursor = font.create_glyph_cursor(font, glyph, glyph + 1, (0, 0, 0), (65535, 65535, 65535))
        setter.screen().root.change_attributes(cursor=cursor)
        setter.sync()
        # The position names a new shape as soon as the server read it; the shape itself may be held.
        assert pump(time.monotonic() + sp.DEADLINE, lambda: v.positions[-1][1] > seen), v.positions[-1]
    assert pump(time.monotonic() + sp.DEADLINE, lambda: len(v.shapes) >= first + 2), \
        "wanted two new shapes, got %r" % [sh[1:6] for sh in v.shapes]
    watch, hand = v.shapes[first], v.shapes[first + 1]
    assert hand[1] == watch[1] + 1, (watch[1], hand[1])
    if record:
        save_reference(watch, os.path.join(record, "cursor-watch.png"))
        save_reference(hand, os.path.join(record, "cursor-hand2.png"))
    else:
        assert matches_reference(watch, "watch"), watch[1:6]
        assert matches_reference(hand, "hand2"), hand[1:6]
    # The pacer holds the second shape back; arrival times carry some network jitter.
    assert hand[0] - watch[0] >= 0.08, "shapes %.3f s apart" % (hand[0] - watch[0])
    assert pump(time.monotonic() + sp.DEADLINE, lambda: v.positions[-1][1] == hand[1]), v.positions[-1]

    # Positions follow the pointer, the latest naming the current shape, and come at most 60 a second.
    d = display.Display(env["DISPLAY"])
    root = d.screen().root
    before = len(v.positions)
    start = time.monotonic()
    i = 0
    while time.monotonic() - start < 1.5:
        i += 1
        root.warp_pointer(100 + i % 300, 200)
        d.sync()
        time.sleep(0.002)
    root.warp_pointer(321, 123)
    d.sync()
    assert pump(time.monotonic() + sp.DEADLINE, lambda: v.positions[-1][2:5] == (321, 123, 1)), v.positions[-1]
    moved = [p for p in v.positions[before:] if p[0] <= start + 1.5]
    span = moved[-1][0] - moved[0][0] if len(moved) > 1 else 0
    assert len(moved) >= 10, "only %d positions while the pointer moved" % len(moved)
    assert len(moved) <= 60 * span + 3, "%d positions in %.2f s" % (len(moved), span)
    assert v.positions[-1][6:] == (W, H), v.positions[-1]
    d.close()
    setter.close()
    a.quiet()


def xclip_in(env, data, target="UTF8_STRING"):
    # xclip stays behind as the owner: it must not hold our pipes.
    out = subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i"], input=data, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=sp.DEADLINE)
    assert out.returncode == 0, out.returncode


def xclip_out(env):
    """The clipboard's text, or None. A read of an owner that hands the clipboard on and exits before it
    answers never returns (xclip -o has no time-out of its own): that read counts as none and the caller
    asks again."""
    try:
        out = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"], capture_output=True,
                             env=env, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return out.stdout.decode() if out.returncode == 0 else None


def send_clipboard(v, text):
    """Sends a viewer clipboard transfer, each chunk again until the server echoes it."""
    chunks = v.clipboard_chunks(text)
    until = time.monotonic() + sp.DEADLINE
    while True:
        left = [c for c in chunks if (c[0], c[1]) not in v.clip_acked]
        if not left:
            return
        assert time.monotonic() < until, "%d clipboard chunks never echoed" % len(left)
        for transfer, index, payload in left[:64]:
            v.send(26, 0, 0, index, transfer, payload)
        pump(time.monotonic() + 0.05, lambda: False)


def case_clipboard(s, env, record):
    ctl = s.connect()
    a = Watcher(ctl)
    v = a.viewer
    assert pump(time.monotonic() + sp.DEADLINE, lambda: v.positions), "the stream did not start"
    # Text on the clipboard when the watch starts is not sent: copy only once it watches.
    s.wait_log("clipboard watch started")

    def next_texts(count, what):
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(v.clip_texts) >= count), \
            "%s: viewer has %r" % (what, [t[:40] for t in v.clip_texts])
        return v.clip_texts[count - 1]

    # Host text reaches the viewer once: a later marker is the next text it gets.
    xclip_in(env, b"host text \xe2\x82\xac")
    assert next_texts(1, "host text") == "host text \u20ac"
    xclip_in(env, b"marker 1")
    assert next_texts(2, "marker 1") == "marker 1"

    # A viewer's text lands on the host and is not echoed back.
    send_clipboard(v, "from the viewer")
    assert pump(time.monotonic() + sp.DEADLINE, lambda: xclip_out(env) == "from the viewer"), xclip_out(env)
    xclip_in(env, b"marker 2")
    assert next_texts(3, "marker 2") == "marker 2", v.clip_texts

    # 1 MiB both ways (INCR on the X side).
    big = ("0123456789abcdef" * 65536)[:1048576 - 6] + "\u4e2d\u4e2d"
    xclip_in(env, big.encode())
    assert next_texts(4, "1 MiB from the host") == big
    big2 = "v" + big[1:]
    send_clipboard(v, big2)
    assert pump(time.monotonic() + sp.DEADLINE, lambda: xclip_out(env) == big2), "1 MiB did not reach the host"

    # An image sends nothing: the next text the viewer gets is the marker after it.
    xclip_in(env, b"\x89PNG\r\n\x1a\n", target="image/png")
    xclip_in(env, b"marker 3")
    assert next_texts(5, "marker 3") == "marker 3", [t[:40] for t in v.clip_texts]
    assert len(v.clip_texts) == 5, [t[:40] for t in v.clip_texts]
    a.quiet()


def inhibitors(server_pid):
    """The sleep-inhibitor children of the server process."""
    out = subprocess.run(["pgrep", "-P", str(server_pid), "-f", "systemd-inhibit"], capture_output=True, text=True)
    return out.stdout.split()


def case_power(s, env, record):
    from Xlib import display
    from Xlib.ext import screensaver

    ctl = s.connect()
    a = Watcher(ctl)
    assert pump(time.monotonic() + sp.DEADLINE, a.frames), "no video"
    d = display.Display(env["DISPLAY"])
    root = d.screen().root

    def saver_on():
        return root.screensaver_query_info().state == screensaver.StateOn

    for _ in range(3):
        out = run(["xset", "s", "activate"], env)
        assert out.returncode == 0, out.stderr
        assert pump(time.monotonic() + sp.DEADLINE, lambda: not saver_on()), "the screen saver stayed on"
    log = s.log_text()
    assert log.count("the X server has no DPMS") == 1, "DPMS note: %d" % log.count("the X server has no DPMS")
    logind = os.path.isdir("/run/systemd/system")
    if logind:
        assert pump(time.monotonic() + sp.DEADLINE, lambda: inhibitors(s.proc.pid)), "no inhibitor while streaming"
    else:
        assert log.count("IOPMAssertionCreateWithName(PreventUserIdleSystemSleep) failed") == 1, log[-2000:]
    a.quiet()
    assert pump(time.monotonic() + sp.DEADLINE, lambda: "stream pipeline stopped" in s.log_text()), "no stop"
    assert not inhibitors(s.proc.pid), "the inhibitor outlived the stream"
    d.close()


CASES = {"cursor": case_cursor, "clipboard": case_clipboard, "power": case_power}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--record")
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    x = sp.Xvfb("%dx%dx24" % (W, H))
    env = dict(os.environ, DISPLAY=x.display)
    s = sp.Server(args=("--standalone", "--fps", "30"), env={"DISPLAY": x.display})
    try:
        s.start()
        CASES[args.case](s, env, args.record)
    except AssertionError as e:
        traceback.print_exc()
        print("\n".join(line for line in s.log_text().splitlines() if "cursor" in line or "clipboard" in line)[-4000:])
        print("0 passed, 1 failed: %r" % (e,))
        return 1
    finally:
        s.stop()
        x.stop()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
