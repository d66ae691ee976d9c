#!/usr/bin/env python3
"""The sidebar's debug tab as a user drives it: the application on a private Xvfb, clicked with xdotool,
connected to the real quarn-server whose real screen server streams a second Xvfb and two fake Android
devices that Debian's adb reaches (tests/screen/fake_adb_device.py).

  debug_e2e.py --bin-dir DIR --screen-server PROGRAM CASE

  host     the Debug tab's tooltip is its text; the screen bar has the display's button and an Android
           button, none for iOS; the display's button opens the host window on the display's picture,
           and a second click closes it and ends the stream
  android  the Android window shows the device's video in the phone frame; clicks, a drag and wheel
           turns arrive as `input` lines at the mapped device pixels; Back/Home/Recents as keyevents
           4/3/187; the device list switches to the other device's stream, the first one's ended
  gone     the shown device vanishing leaves the window open on the other device's stream
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN_TESTS = os.path.join(HERE, "..", "screen")
sys.path.insert(0, SCREEN_TESTS)
from ctl_client import Ctl  # noqa: E402
from fake_adb_device import FakeDevice  # noqa: E402
from PIL import ImageGrab  # noqa: E402

DEADLINE = 120.0
ADB = shutil.which("adb") or "/usr/bin/adb"
# The device's screen: portrait, so that the phone frame keeps its upright body.
DEV_W, DEV_H = 240, 400
# Where the application's window is put, and the sidebar's Debug tab in it.
WIN_X, WIN_Y, WIN_W, WIN_H = 100, 100, 900, 600
DEBUG_TAB = (WIN_X + 120, WIN_Y + 56)
# The two devices' pictures: one plain colour each.
MAGENTA, CYAN = (255, 0, 255), (0, 255, 255)
# The streamed display's background.
GREEN = (0, 200, 0)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, done, limit=DEADLINE):
    until = time.monotonic() + limit
    while True:
        got = done()
        if got:
            return got
        if time.monotonic() > until:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def retry(attempt):
    """The attempt's result, or None when it timed out."""
    try:
        return attempt()
    except AssertionError:
        return None


def near(a, b, tol=3):
    return abs(a - b) <= tol


class Xvfb:
    def __init__(self, w, h):
        r, wfd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "%dx%dx24" % (w, h),
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(wfd,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(wfd)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Rig:
    """Two displays, two fake devices behind an adb server of the test's own, the server, the app."""

    def __init__(self, work, bin_dir, screen_server):
        self.work = work
        self.procs = []
        self.devices = []
        self.app_x = Xvfb(1280, 900)
        self.streamed_x = Xvfb(640, 480)
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % GREEN], env=dict(os.environ, DISPLAY=self.streamed_x.name),
                       check=True, timeout=DEADLINE)
        self.adb_env = {"QUARN_ADB": ADB, "ANDROID_ADB_SERVER_PORT": str(free_port())}
        for name, colour in (("Quarn Test Phone", MAGENTA), ("Quarn Second Phone", CYAN)):
            fixture = os.path.join(work, "%s.h264" % name.split()[1].lower())
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                            "color=c=0x%02x%02x%02x:size=%dx%d:rate=30" % (colour + (DEV_W, DEV_H)), "-t", "4",
                            "-c:v", "libx264", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", "-y",
                            fixture], check=True, timeout=DEADLINE)
            device = FakeDevice(os.path.join(work, name.replace(" ", "-")), fixture, model=name,
                                size="%dx%d" % (DEV_W, DEV_H))
            device.serial = "127.0.0.1:%d" % device.port
            self.devices.append(device)
        self.adb("start-server")
        for d in self.devices:
            assert "connected" in self.adb("connect", d.serial)
        wait_for("adb to list both devices", lambda: self.adb("devices").count("\tdevice") == 2)

        # The server and the application share a home; the server runs first, so that the application
        # connects to it rather than starting one of its own.
        self.home = os.path.join(work, "home")
        config = os.path.join(self.home, ".ostrelterminal")
        os.makedirs(os.path.join(config, "bin"), mode=0o700)
        os.chmod(config, 0o700)
        os.symlink(screen_server, os.path.join(config, "bin", "quarn-screen-server"))
        self.port = free_port()
        with open(os.path.join(config, "server.json"), "w") as f:
            f.write('{"server": {"relay_port": %d, "secret_key": "correct-horse-42", "log_to_file": false}, '
                    '"remote_desktop": {"screen_virtual_display": false}}' % self.port)
        self.ctl_path = os.path.join(work, "ctl.sock")
        base = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SHELL": "/bin/sh",
                "PORT": str(self.port), "CONFIG_PORT": str(free_port())}
        server_env = dict(base, DISPLAY=self.streamed_x.name, QUARN_SCREEN_CTL_ENDPOINT=self.ctl_path,
                          QUARN_SCREEN_LOG_DIR=os.path.join(work, "screen-logs"), **self.adb_env)
        self.server_log = os.path.join(work, "server.log")
        self.server = self.spawn([os.path.join(bin_dir, "quarn-server")], server_env, self.server_log)
        wait_for("the server to listen", lambda: self.listening(self.port))
        app_env = dict(base, DISPLAY=self.app_x.name, LIBGL_ALWAYS_SOFTWARE="1", HISTFILE="")
        self.app = self.spawn([os.path.join(bin_dir, "quarn")], app_env, os.path.join(work, "app.log"))
        self.main = wait_for("the application's window", lambda: self.windows()[0] if len(self.windows()) == 1 else None)
        self.xdo("windowmove", self.main, str(WIN_X), str(WIN_Y))
        self.xdo("windowsize", self.main, str(WIN_W), str(WIN_H))

    def spawn(self, argv, env, log):
        out = open(log, "wb")
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        return p

    @staticmethod
    def listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def adb(self, *args):
        env = dict(os.environ, **self.adb_env)
        p = subprocess.run([ADB] + list(args), capture_output=True, text=True, env=env, timeout=DEADLINE)
        return p.stdout + p.stderr

    def xdo(self, *args):
        p = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=DEADLINE,
                           env=dict(os.environ, DISPLAY=self.app_x.name))
        return p.stdout

    def click(self, x, y, button=1):
        self.xdo("mousemove", str(x), str(y), "click", str(button))

    def windows(self):
        return self.xdo("search", "--onlyvisible", "--pid", str(self.app.pid)).split()

    def other_window(self):
        """The one visible named window besides the main one (popups and tooltips have no name), as
        (x, y, w, h)."""
        others = [w for w in self.windows() if w != self.main and self.xdo("getwindowname", w).strip()]
        if len(others) != 1:
            return None
        geo = {}
        for line in self.xdo("getwindowgeometry", "--shell", others[0]).splitlines():
            key, _, value = line.partition("=")
            geo[key] = int(value) if value.isdigit() else value
        if not all(k in geo for k in ("X", "Y", "WIDTH", "HEIGHT")):
            return None
        return geo["X"], geo["Y"], geo["WIDTH"], geo["HEIGHT"]

    def move_other_window(self, x, y):
        others = [w for w in self.windows() if w != self.main and self.xdo("getwindowname", w).strip()]
        self.xdo("windowmove", others[0], str(x), str(y))

    def grab(self, box):
        x, y, w, h = box
        return ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=self.app_x.name)

    def ctl(self):
        return wait_for("the screen server's control socket", lambda: self.try_ctl())

    def try_ctl(self):
        try:
            return Ctl(self.ctl_path)
        except OSError:
            return None

    def close(self):
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.adb("kill-server")
        for d in self.devices:
            d.disappear()
        self.app_x.close()
        self.streamed_x.close()


def colour_box(image, colour, tol=40):
    """The bounding box (x0, y0, x1, y1) of the pixels close to `colour`, or None."""
    px = image.load()
    xs, ys = [], []
    for y in range(image.height):
        for x in range(image.width):
            p = px[x, y]
            if all(abs(p[i] - colour[i]) <= tol for i in range(3)):
                xs.append(x)
                ys.append(y)
    if len(xs) < 100:
        return None
    return min(xs), min(ys), max(xs), max(ys)


# The screen bar on screen: the sidebar's right end and the bar's middle row. With one display and
# Android devices its buttons end 12 px before the right end: the display's 68 px before it, Android's
# 38 px; an iOS button would stand where the display's is now.
SIDEBAR_RIGHT = WIN_X + 220
BAR_Y = WIN_Y + 93
DISPLAY_BUTTON = (SIDEBAR_RIGHT - 55, BAR_Y)
ANDROID_BUTTON = (SIDEBAR_RIGHT - 25, BAR_Y)
IOS_PLACE = (SIDEBAR_RIGHT - 85, BAR_Y)


def inked(rig, centre, half=10):
    """Pixels around a point that differ from the bar's background (taken at the bar's middle)."""
    x, y = centre
    shot = rig.grab((x - half, y - half, 2 * half, 2 * half))
    bg = rig.grab((SIDEBAR_RIGHT - 120, BAR_Y - 15, 1, 1)).getpixel((0, 0))
    return sum(1 for p in shot.getdata() if max(abs(p[i] - bg[i]) for i in range(3)) > 24)


def open_debug_tab(rig):
    """Opens the Debug tab and waits for the screen bar's display and Android buttons."""
    def shown():
        # (A click before the window takes input is lost: it is clicked again.)
        rig.click(*DEBUG_TAB)
        rig.xdo("mousemove", "5", "5")
        return wait_for("", lambda: inked(rig, DISPLAY_BUTTON) > 10 and inked(rig, ANDROID_BUTTON) > 10, 5)
    wait_for("the screen bar's display and Android buttons", lambda: retry(shown))
    assert inked(rig, IOS_PLACE) == 0, "a button where none should be (iOS has no source here)"


def ctl_request(rig, command):
    """One request on a control connection of its own (the server closes quiet ones)."""
    ctl = rig.ctl()
    try:
        return ctl.request(command)
    finally:
        ctl.close()


def active_specs(rig):
    return [s["source"] for s in ctl_request(rig, "get_status")["active_streams"]]


def tooltip_width(rig):
    """The width of the one nameless visible window (the tooltip), if there is one."""
    nameless = [w for w in rig.windows() if w != rig.main and not rig.xdo("getwindowname", w).strip()]
    if len(nameless) != 1:
        return None
    for line in rig.xdo("getwindowgeometry", "--shell", nameless[0]).splitlines():
        if line.startswith("WIDTH="):
            return int(line[6:])
    return None


def case_host(rig, work):
    open_debug_tab(rig)
    # The Debug tab's tooltip is its text, "Debug", not its translation key.
    rig.xdo("mousemove", str(DEBUG_TAB[0]), str(DEBUG_TAB[1]))
    width = wait_for("the Debug tab's tooltip", lambda: tooltip_width(rig))
    assert width < 90, "a tooltip %d px wide: its key shows, not its text" % width
    rig.xdo("mousemove", "5", "5")
    display = wait_for("the display in the catalogue", lambda: next(
        (e["spec"] for e in ctl_request(rig, "list_sources")["entries"] if e["kind"] == "screen"), None))
    rig.click(*DISPLAY_BUTTON)
    box = wait_for("the host window", rig.other_window)
    # It opens over the sidebar: moved aside, as a user would, so that the bar can be clicked again.
    rig.move_other_window(SIDEBAR_RIGHT + 20, WIN_Y + 150)
    box = wait_for("the host window to move", lambda: (b := rig.other_window()) and b[0] > SIDEBAR_RIGHT and b)
    # The streamed display's picture fills the window's body.
    wait_for("the display's picture in the host window", lambda: colour_box(rig.grab(box), GREEN))
    assert display in active_specs(rig), active_specs(rig)
    rig.click(*DISPLAY_BUTTON)
    wait_for("the host window to close", lambda: rig.other_window() is None)
    wait_for("the display's stream to end", lambda: display not in active_specs(rig))


def device_picture(rig, box):
    """(device, its colour, the picture's box in the window) of the device whose video shows."""
    shot = rig.grab(box)
    for device, colour in zip(rig.devices, (MAGENTA, CYAN)):
        found = colour_box(shot, colour)
        if found:
            return device, colour, found
    return None


def new_lines(device, seen, count=1):
    """The device's `input` lines after the first `seen`, once there are `count` of them."""
    return wait_for("%d input line(s) on %s" % (count, device.serial),
                    lambda: (lines := device.input_lines()[seen:]) and len(lines) >= count and lines)


def screenrecords(device):
    return sum(1 for c in device.commands() if c.startswith("exec:screenrecord"))


def case_android(rig, work):
    open_debug_tab(rig)
    rig.click(*ANDROID_BUTTON)
    wait_for("the Android window", rig.other_window)
    rig.move_other_window(SIDEBAR_RIGHT + 20, WIN_Y)
    box = wait_for("the Android window to move", lambda: (b := rig.other_window()) and b[0] > SIDEBAR_RIGHT and b)
    def settled_picture():
        # The first frames can show the picture while its box is still being laid out.
        found = device_picture(rig, box)
        if not found:
            return None
        x0, y0, x1, y1 = found[2]
        return found if near((x1 - x0 + 1) / (y1 - y0 + 1), DEV_W / DEV_H, 0.03) else None

    first, _, screen = wait_for("a device's video in the phone frame", settled_picture)
    assert screenrecords(first) >= 1
    x, y, w, h = box
    x0, y0, x1, y1 = screen
    # The picture keeps the device's aspect.
    assert near((x1 - x0 + 1) / (y1 - y0 + 1), DEV_W / DEV_H, 0.03), screen

    def device_point(wx, wy):
        return (round((wx - x0 + 0.5) / (x1 - x0 + 1) * DEV_W), round((wy - y0 + 0.5) / (y1 - y0 + 1) * DEV_H))

    def expect_tap(wx, wy):
        seen = len(first.input_lines())
        rig.click(x + wx, y + wy)
        line = new_lines(first, seen)[0].split()
        assert line[:2] == ["input", "tap"], line
        want = device_point(wx, wy)
        assert near(int(line[2]), want[0]) and near(int(line[3]), want[1]), (line, want)

    # Clicks at the picture's corners and centre are taps at the mapped device pixels.
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
    for wx, wy in ((x0 + 2, y0 + 2), (x1 - 2, y0 + 2), (x0 + 2, y1 - 2), (x1 - 2, y1 - 2), (cx, cy)):
        expect_tap(wx, wy)

    # A drag: a chain of swipes from where the button went down to where it came up.
    seen = len(first.input_lines())
    top, bottom = y0 + 30, y1 - 30
    rig.xdo("mousemove", str(x + cx), str(y + top), "mousedown", "1")
    for step in range(1, 7):
        rig.xdo("mousemove", str(x + cx), str(y + top + (bottom - top) * step // 6))
        time.sleep(0.06)  # paces the movement like a hand: the swipes' segments are 50 ms apart
    rig.xdo("mouseup", "1")
    start, end = device_point(cx, top), device_point(cx, bottom)

    def drag_done():
        swipes = [line.split() for line in first.input_lines()[seen:] if line.startswith("input swipe")]
        return swipes and near(int(swipes[-1][4]), end[0]) and near(int(swipes[-1][5]), end[1]) and swipes

    swipes = wait_for("the drag's swipes", drag_done)
    assert near(int(swipes[0][2]), start[0]) and near(int(swipes[0][3]), start[1]), (swipes, start)
    assert all(s[2:4] == p[4:6] for p, s in zip(swipes, swipes[1:])), swipes
    assert not any(line.startswith("input tap") for line in first.input_lines()[seen:])

    # Wheel turns up and down: swipes through the screen's middle, one way and the other.
    scrolls = []
    for button in ("4", "5"):
        seen = len(first.input_lines())
        rig.click(x + cx, y + cy, button)
        scrolls.append(new_lines(first, seen)[0])
    mid, d = DEV_H // 2, round(DEV_H * 0.2)
    way = ["input swipe %d %d %d %d 150" % (DEV_W // 2, a, DEV_W // 2, b) for a, b in ((mid - d, mid + d),
                                                                                         (mid + d, mid - d))]
    assert sorted(scrolls) == sorted(way), scrolls

    # Back, Home and Recents: the first three buttons of the toolbar.
    for i, code in enumerate((4, 3, 187)):
        seen = len(first.input_lines())
        rig.click(x + (w - 192) // 2 + 40 * i + 16, y + h - 21)
        assert new_lines(first, seen) == ["input keyevent %d" % code], first.input_lines()[seen:]
    assert first.shell_errors() == "", first.shell_errors()

    # The device list: both devices run (one group); the other one is chosen and its stream replaces the first's.
    second = rig.devices[1] if first is rig.devices[0] else rig.devices[0]
    records = screenrecords(second)
    rig.click(x + 40, y + 53)
    rows = [(y + 68 + 18 + 26 * i + 13) for i in range(2)]

    def tinted(row_y):
        """The row's saturated pixels: the selected row is drawn in the accent colour."""
        shot = rig.grab((x + 10, row_y - 8, w - 20, 16))
        return sum(1 for p in shot.getdata() if max(p) - min(p) > 80)

    # (Until the list shows, the rows' place holds the video: both saturated.)
    marks = wait_for("the device list with one row marked",
                     lambda: (m := [tinted(r) for r in rows]) and min(m) == 0 and max(m) > 10 and m)
    rig.click(x + w // 2, rows[marks.index(0)])
    wait_for("the other device's video", lambda: (p := device_picture(rig, box)) and p[0] is second)
    assert screenrecords(second) > records
    wait_for("the first device's stream to end", lambda: "android:" + first.serial not in active_specs(rig))


def case_gone(rig, work):
    """The shown device vanishes: the window stays open, and the fresh list the model asks for starts
    the remaining device. (Not run yet: the screen server gives the recording up after its retries but
    the viewer's stream stays open, so the model never learns that the source is gone.)"""
    open_debug_tab(rig)
    rig.click(*ANDROID_BUTTON)
    box = wait_for("the Android window", rig.other_window)
    first, _, _ = wait_for("a device's video in the phone frame", lambda: device_picture(rig, box))
    other = rig.devices[1] if first is rig.devices[0] else rig.devices[0]
    records = screenrecords(other)
    first.disappear()
    wait_for("the other device's video", lambda: (p := device_picture(rig, box)) and p[0] is other)
    assert screenrecords(other) > records
    assert rig.other_window() is not None, "the Android window closed"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--screen-server", required=True)
    ap.add_argument("case")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="quarn-debug-", dir="/tmp")
    rig = None
    try:
        rig = Rig(work, os.path.abspath(args.bin_dir), os.path.abspath(args.screen_server))
        globals()["case_" + args.case](rig, work)
    except AssertionError as e:
        import traceback
        traceback.print_exc()
        if rig:
            rig.grab((0, 0, 1280, 900)).save(os.path.join(os.getcwd(), "debug_e2e-%s-failure.png" % args.case))
            with open(rig.server_log, errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
        print("0 passed, 1 failed: %s %r" % (args.case, e))
        return 1
    finally:
        if rig:
            rig.close()
        if not os.environ.get("QUARN_KEEP_TEST_WORK"):
            shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
