"""The rig of the on-screen tests of the remote-screen windows: the application on a private Xvfb,
clicked with xdotool, connected to the real quarn-server whose real screen server streams a second Xvfb
and two fake Android devices that Debian's adb reaches (tests/screen/fake_adb_device.py)."""

import argparse
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN_TESTS = os.path.join(HERE, "..", "screen")
sys.path.insert(0, SCREEN_TESTS)
from ctl_client import Ctl  # noqa: E402
from fake_adb_device import FakeDevice  # noqa: E402
from PIL import ImageGrab  # noqa: E402

DEADLINE = 120.0
# The whole case, rig included: below CTest's 600 s, so that a case that runs out of time still prints
# where it stood, saves its logs and stops its programs (which a killed script leaves running).
CASE_LIMIT = 450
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

    def __init__(self, work, bin_dir, screen_server, streamed_size=(640, 480), server_host=None):
        """`server_host`: the address the application reaches the server at (the local server's
        entry when None)."""
        self.work = work
        self.procs = []
        self.devices = []
        self.app_x = self.streamed_x = self.adb_env = None
        try:
            self.start(bin_dir, screen_server, streamed_size, server_host)
        except BaseException:
            self.close()
            raise

    def start(self, bin_dir, screen_server, streamed_size, server_host):
        work = self.work
        self.app_x = Xvfb(1280, 900)
        self.streamed_x = Xvfb(*streamed_size)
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
        if server_host:
            with open(os.path.join(config, "client.json"), "w") as f:
                f.write('{"server_index": 0, "servers": [{"id": "e2e", "name": "E2E", "host": "wss://%s:%d", '
                        '"secret_key": "correct-horse-42"}]}' % (server_host, self.port))
        self.ctl_path = os.path.join(work, "ctl.sock")
        base = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SHELL": "/bin/sh",
                "PORT": str(self.port), "CONFIG_PORT": str(free_port())}
        server_env = dict(base, DISPLAY=self.streamed_x.name, QUARN_SCREEN_CTL_ENDPOINT=self.ctl_path,
                          QUARN_SCREEN_LOG_DIR=os.path.join(work, "screen-logs"), **self.adb_env)
        # SPDLOG_LEVEL=trace in the test's environment makes the programs log every input frame.
        if os.environ.get("SPDLOG_LEVEL"):
            server_env["SPDLOG_LEVEL"] = os.environ["SPDLOG_LEVEL"]
        self.server_log = os.path.join(work, "server.log")
        self.server = self.spawn([os.path.join(bin_dir, "quarn-server")], server_env, self.server_log)
        wait_for("the server to listen", lambda: self.listening(self.port))
        app_env = dict(base, DISPLAY=self.app_x.name, LIBGL_ALWAYS_SOFTWARE="1", HISTFILE="")
        if os.environ.get("SPDLOG_LEVEL"):
            app_env["SPDLOG_LEVEL"] = os.environ["SPDLOG_LEVEL"]
        self.app = self.spawn([os.path.join(bin_dir, "quarn")], app_env, os.path.join(work, "app.log"))
        self.main = wait_for("the application's window", lambda: self.windows()[0] if len(self.windows()) == 1 else None)
        self.xdo("windowmove", self.main, str(WIN_X), str(WIN_Y))
        self.xdo("windowsize", self.main, str(WIN_W), str(WIN_H))

    def spawn(self, argv, env, log):
        out = open(log, "wb")
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             process_group=0)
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

    def named_others(self):
        """The visible windows besides the main one that have a name (popups and tooltips have none)."""
        return [w for w in self.windows() if w != self.main and self.xdo("getwindowname", w).strip()]

    def other_window(self):
        """The one visible named window besides the main one (popups and tooltips have no name), as
        (x, y, w, h)."""
        others = self.named_others()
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
        """Moves the other window to (x, y) and returns its box once it stands there. (The move is made
        again while it does not: one made before the program has placed the window is undone.)"""
        def moved():
            others = self.named_others()
            if len(others) == 1:
                self.xdo("windowmove", others[0], str(x), str(y))
            box = self.other_window()
            return box if box and box[:2] == (x, y) else None
        return wait_for("the window to move to (%d, %d)" % (x, y), moved)

    def grab(self, box):
        x, y, w, h = box
        return ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=self.app_x.name)

    def ctl(self):
        self.ctl_error = None
        try:
            return wait_for("the screen server's control socket", lambda: self.try_ctl())
        except AssertionError as e:
            # Which of gone, dead or wedged the screen server is: no file, a refusal or no hello.
            raise AssertionError("%s (last attempt: %r)" % (e, self.ctl_error)) from None

    def try_ctl(self):
        try:
            return Ctl(self.ctl_path)
        except OSError as e:
            self.ctl_error = e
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
        if self.adb_env:
            self.adb("kill-server")
        for d in self.devices:
            d.disappear()
        for x in (self.app_x, self.streamed_x):
            if x:
                x.close()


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


def debug_tab_shown(rig):
    """Whether the sidebar shows its Debug tab: the tab's button has a background (off its icon's strokes)
    that the tab row has not."""
    button = rig.grab((DEBUG_TAB[0] - 9, DEBUG_TAB[1] - 8, 1, 1)).getpixel((0, 0))
    row = rig.grab((WIN_X + 150, DEBUG_TAB[1], 1, 1)).getpixel((0, 0))
    return max(abs(button[i] - row[i]) for i in range(3)) > 12


def open_debug_tab(rig):
    """Opens the Debug tab and waits for the screen bar's display and Android buttons, and none for iOS."""
    def bar_shown():
        # Ink at the buttons' places alone is no proof: the Recent tab's search icon stands at Android's,
        # and a frame drawn for the window's first size has other ink there.
        return (debug_tab_shown(rig) and inked(rig, DISPLAY_BUTTON) > 10 and inked(rig, ANDROID_BUTTON) > 10
                and inked(rig, IOS_PLACE) == 0)

    def shown():
        # (A click before the window takes input is lost: it is clicked again. A click on the shown tab
        # changes nothing.)
        rig.click(*DEBUG_TAB)
        rig.xdo("mousemove", "5", "5")
        return wait_for("", bar_shown, 5)
    wait_for("the Debug tab's screen bar with the display's and Android's buttons and none for iOS",
             lambda: retry(shown))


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


class OutOfTime(Exception):
    """The case ran past its limit (not an AssertionError: the waits that retry on those must not swallow it)."""


def out_of_time(signum, frame):
    raise OutOfTime("the case ran past its %d s" % CASE_LIMIT)


class Skip(Exception):
    """The case cannot run here; its text says why."""


# Per-unit and keep-alive lines left out of the logs a failed case prints.
NOISE = ("AU split", "CMD_PING", "CMD_PONG")

# ctest's SKIP_RETURN_CODE of these tests.
SKIPPED = 77


def run(cases, make_rig=Rig):
    """The scripts' entry: `--bin-dir DIR --screen-server PROGRAM CASE` runs `cases[CASE](rig, work)` on
    a rig of `make_rig(work, bin_dir, screen_server)`; prints one closing line and returns the exit code."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--screen-server", required=True)
    ap.add_argument("case", choices=sorted(cases))
    args = ap.parse_args()
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    work = tempfile.mkdtemp(prefix="quarn-%s-" % name, dir="/tmp")
    rig = None
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(CASE_LIMIT)
    try:
        rig = make_rig(work, os.path.abspath(args.bin_dir), os.path.abspath(args.screen_server))
        cases[args.case](rig, work)
    except Skip as e:
        print("0 passed, 0 failed, 1 skipped: %s" % e)
        return SKIPPED
    except Exception as e:
        signal.alarm(0)
        traceback.print_exc()
        if rig:
            rig.grab((0, 0, 1280, 900)).save(os.path.join(os.getcwd(), "%s-%s-failure.png" % (name, args.case)))
            with open(rig.server_log, errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
            # The screen server's own log, a crash report if it wrote one, and the application's output
            # and log, each without its per-unit and keep-alive lines.
            logs = sorted(glob.glob(os.path.join(work, "screen-logs", "*.log")))
            logs += [os.path.join(work, "app.log")]
            app_logs = os.path.join(getattr(rig, "home", work), ".ostrelterminal", "logs", "quarn", "*.log")
            logs += sorted(glob.glob(app_logs))
            for path in logs:
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        kept = "".join(line for line in f if not any(s in line for s in NOISE))
                    sys.stderr.write("\n== %s\n%s" % (os.path.basename(path), kept[-5000:]))
            # Where each of the application's threads stands, for a hang.
            app = getattr(rig, "app", None)
            if app and app.poll() is None and shutil.which("gdb"):
                try:
                    bt = subprocess.run(["gdb", "-p", str(app.pid), "-batch", "-nx", "-ex", "thread apply all bt 30"],
                                        capture_output=True, text=True, timeout=60)
                    stacks = "\n".join(l[:240] for l in bt.stdout.splitlines() if l.startswith(("Thread", "#")))
                    sys.stderr.write("\n== threads of quarn\n%s\n" % stacks)
                except subprocess.TimeoutExpired:
                    sys.stderr.write("\n== threads of quarn: gdb timed out\n")
        print("0 passed, 1 failed: %s %r" % (args.case, e))
        return 1
    finally:
        signal.alarm(0)
        if rig:
            rig.close()
        if not os.environ.get("QUARN_KEEP_TEST_WORK"):
            shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0
