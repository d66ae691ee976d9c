#!/usr/bin/env python3
"""The real screen server on a host without an X display streams a virtual display of its own.

  virtual_e2e.py --binary SERVER

A viewer of "virtual" that reports a 1280x800 screen at scale 100 gets a 1280x800 stream (ffprobe on
the keyframes it received); RESOLUTION 1600x900 recreates it at that size, and scale 200 makes a HiDPI
display (192 dpi). The catalogue offers "virtual" and names the display's DISPLAY while it runs. The
display's Xvfb is gone once the stream stops, and after a kill -9 of the screen server.
"""

import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402
from stream_cases import Watcher, keyframe_size, pump  # noqa: E402
from desktop_e2e import xclip_in, xclip_out  # noqa: E402
from stream_e2e import nal_units  # noqa: E402
from viewer import mgmt  # noqa: E402


def children_xvfb(pid):
    """The pids of Xvfb processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid and os.path.basename(argv0) == b"Xvfb":
            out.append(int(entry))
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def send_resolution(viewer, width, height, scale):
    viewer.control += 1
    viewer.send(8, 0, 0, 0, viewer.control, mgmt(6, struct.pack("<HHHHH", width, height, 0, 0, scale)))


def report(watcher, width, height, scale):
    """Sends a RESOLUTION request now and again every second while it is called: one may be lost."""
    last = [0.0]

    def resend():
        if time.monotonic() - last[0] >= 1.0:
            send_resolution(watcher.viewer, width, height, scale)
            last[0] = time.monotonic()

    return resend


def send_clipboard(v, text):
    """A viewer clipboard transfer on the viewer's video stream, each chunk again until it is echoed."""
    chunks = v.clipboard_chunks(text)
    until = time.monotonic() + sp.DEADLINE
    while [c for c in chunks if (c[0], c[1]) not in v.clip_acked]:
        assert time.monotonic() < until, "clipboard chunks never echoed"
        for transfer, index, payload in chunks:
            if (transfer, index) not in v.clip_acked:
                v.send(26, v.video_stream, 0, index, transfer, payload)
        pump(time.monotonic() + 0.05, lambda: False)


def keyframes_of(work, watcher, after=-1):
    sizes = []
    for f in watcher.frames():
        unit = watcher.viewer.done.get(f)
        if f > after and unit and 5 in [t for t, _ in nal_units(unit, False)]:
            sizes.append((f, keyframe_size(work, unit)))
    return sizes


def wait_size(work, watcher, size, after=-1, resend=None):
    def seen():
        if resend:
            resend()
        return [f for f, s in keyframes_of(work, watcher, after) if s == size]

    assert pump(time.monotonic() + sp.DEADLINE, seen), "no keyframe of %dx%d: %s" % (
        size + (keyframes_of(work, watcher, after),))
    return seen()[0]


def virtual_row(ctl):
    rows = [e for e in ctl.request("list_sources")["entries"] if e["kind"] == "screen"]
    assert len(rows) == 1 and rows[0]["spec"] == "virtual", rows
    return rows[0]


def dpi(display):
    out = subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True, timeout=sp.DEADLINE)
    assert out.returncode == 0, out.stderr
    return re.search(r"resolution:\s+(\d+)x(\d+) dots per inch", out.stdout).groups()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quarn-virtual-")
    s = sp.Server(args=("--standalone", "--fps", "30"))  # no DISPLAY
    # The server's PATH leaves out folders with adb in them, which may hold Xvfb too: give it Xvfb alone.
    tools = os.path.join(work, "bin")
    os.makedirs(tools)
    os.symlink(shutil.which("Xvfb"), os.path.join(tools, "Xvfb"))
    s.env["PATH"] = s.env["PATH"] + os.pathsep + tools
    try:
        s.start()
        c = s.connect()
        row = virtual_row(c)
        assert row["title"] == "Virtual Display" and row["status"] == "available", row

        # The viewer reports its screen before it starts, as viewers do.
        w = Watcher(c, spec=b"virtual", before_start=lambda v: send_resolution(v, 1280, 800, 100))
        first = wait_size(work, w, (1280, 800), resend=report(w, 1280, 800, 100))
        row = virtual_row(c)
        display = re.fullmatch(r"Virtual Display \(DISPLAY=(:\d+)\)", row["title"]).group(1)
        assert (row["width"], row["height"], row["status"]) == (1280, 800, "streaming"), row
        assert dpi(display) != ("192", "192")
        xvfb = children_xvfb(s.proc.pid)
        assert len(xvfb) == 1, xvfb

        # The cursor and the clipboard are the virtual display's.
        v = w.viewer
        assert pump(time.monotonic() + sp.DEADLINE, lambda: v.positions and v.positions[-1][6:] == (1280, 800)), \
            v.positions[-1:]
        on_virtual = {"DISPLAY": display, "PATH": os.environ["PATH"]}
        xclip_in(on_virtual, b"on the virtual display")
        assert pump(time.monotonic() + sp.DEADLINE, lambda: "on the virtual display" in v.clip_texts), v.clip_texts
        send_clipboard(v, "from the viewer")  # on the stream's own id
        assert pump(time.monotonic() + sp.DEADLINE, lambda: xclip_out(on_virtual) == "from the viewer"), \
            xclip_out(on_virtual)

        # A new size recreates the display and the stream at it; a new scale makes it HiDPI.
        bigger = wait_size(work, w, (1600, 900), after=first, resend=report(w, 1600, 900, 100))
        assert not alive(xvfb[0]), "the old virtual display still runs"
        wait_size(work, w, (1600, 900), after=bigger, resend=report(w, 1600, 900, 200))
        s.wait_log("virtual display at the client-reported resolution client=1600x900 scale=2 hidpi=true")

        def hidpi_row():
            row = virtual_row(c)
            name = re.fullmatch(r"Virtual Display \(DISPLAY=(:\d+)\)", row["title"])
            return name and row["width"] == 1600 and dpi(name.group(1)) == ("192", "192") and name.group(1)

        assert pump(time.monotonic() + sp.DEADLINE, hidpi_row), virtual_row(c)
        hidpi = hidpi_row()

        # The viewer leaves: its stream stops and the display goes with it.
        running = children_xvfb(s.proc.pid)
        assert len(running) == 1, running
        w.quiet()
        w.viewer.send(7, 0, 0, 0, w.viewer.control + 1)  # DISCONNECT
        assert pump(time.monotonic() + sp.DEADLINE, lambda: not alive(running[0])), "Xvfb outlived its stream"
        assert virtual_row(c)["title"] == "Virtual Display"

        # A kill -9 of the screen server takes its virtual display along.
        w = Watcher(c, spec=b"virtual", before_start=lambda v: send_resolution(v, 1600, 900, 100))
        wait_size(work, w, (1600, 900), resend=report(w, 1600, 900, 100))
        orphan = children_xvfb(s.proc.pid)
        assert len(orphan) == 1, orphan
        w.quiet()
        os.kill(s.proc.pid, signal.SIGKILL)
        s.proc.wait(timeout=sp.DEADLINE)
        assert pump(time.monotonic() + sp.DEADLINE, lambda: not alive(orphan[0])), "Xvfb outlived the server"
        s.stop()

        # With the virtual-display switch the main display of a headless host is a virtual one too.
        s = sp.Server(args=("--standalone", "--fps", "30", "--virtual-display"))
        s.env["PATH"] = s.env["PATH"] + os.pathsep + tools
        s.start()
        c = s.connect()
        w = Watcher(c, spec=b"main", before_start=lambda v: send_resolution(v, 1280, 800, 100))
        wait_size(work, w, (1280, 800), resend=report(w, 1280, 800, 100))
        assert len(children_xvfb(s.proc.pid)) == 1
        w.quiet()
        print("virtual display: 1280x800, 1600x900, HiDPI %s; gone after stop and kill -9; main with the switch"
              % hidpi)
    except AssertionError as e:
        traceback.print_exc()
        print("0 passed, 1 failed: %r" % (e,))
        print("\n".join([line for line in s.log_text().splitlines() if "client RESOLUTION" not in line and "ListSources" not in line][-60:]))
        return 1
    finally:
        if s.proc and s.proc.poll() is None:
            s.stop()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
