#!/usr/bin/env python3
"""The host desktop window as a user drives it: the application on a private Xvfb, driven with xdotool,
showing and controlling a second Xvfb that the real screen server streams, with a recorder window
(x_recorder.py) on that display.

  host_e2e.py --bin-dir DIR --screen-server PROGRAM CASE

  control  the video matches the streamed display's picture, letterboxed; pointer moves and clicks land
           at the mapped pixels; a press released outside the window is released at the clamped edge;
           typed keys, a held key's repeats and a chord with Shift reach the recorder; the host's cursor
           shape becomes the window's cursor
  fullscreen  under a window manager (openbox), a double click on the title bar fills the display and the
           title bar goes; the round button drags and opens the menu; four quick clicks in the video pulse
           it again (the pulses the application logs) and still reach the host

  loopback the application and its server on one machine, the host window on one display showing another:
           a click and typed keys reach an xterm there

The control and fullscreen cases drive the host from a viewer that is not on loopback, as one on another
machine is: they run in a network namespace of their own where the server has a test address (a dummy
interface, or the namespace's own loopback device when dummy interfaces are missing), and the application
reaches its local server there. Where no namespace can be made they are skipped with that reason.
"""

import glob
import math
import os
import shutil
import subprocess
import sys
import tempfile

from e2e_rig import (DEADLINE, DISPLAY_BUTTON, GREEN, SIDEBAR_RIGHT, SKIPPED, WIN_Y, Rig, Skip, colour_box, near,
                     open_debug_tab, run, wait_for)
from PIL import Image, ImageChops, ImageGrab

HERE = os.path.dirname(os.path.abspath(__file__))
# A documentation address (TEST-NET-1), only ever inside the test's own namespace.
TEST_ADDRESS = "192.0.2.1"
STREAMED_W, STREAMED_H = 640, 480
TITLE_BAR_H = 32
# The decoder's bound on a stream of smooth colours.
PSNR_BOUND = 35.0
IN_NAMESPACE = "QUARN_HOST_E2E_NETNS"


def enter_namespace():
    """Runs this script again in a network namespace of its own with the test address up; returns the
    exit code, or raises Skip."""
    try:
        p = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, text=True, timeout=DEADLINE)
    except FileNotFoundError:
        raise Skip("no unshare(1) to make a network namespace")
    if p.returncode != 0:
        raise Skip("a network namespace cannot be made here: " + p.stderr.strip())
    # "localhost" names the test address there, so that the application takes the server for its local
    # one and still reaches it from a non-loopback address; the displays' sockets are the namespace's own.
    hosts = os.path.join(tempfile.mkdtemp(prefix="quarn-host-e2e-hosts-", dir="/tmp"), "hosts")
    with open(hosts, "w") as f:
        f.write("%s localhost\n" % TEST_ADDRESS)
    script = """set -e
ip link set lo up
if ip link add qdummy0 type dummy 2>/dev/null; then
  ip addr add %(a)s/24 dev qdummy0; ip link set qdummy0 up
else
  ip addr add %(a)s/32 dev lo
fi
mount --bind %(h)s /etc/hosts
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
exec "$@"
""" % {"a": TEST_ADDRESS, "h": hosts}
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    try:
        return subprocess.run(["unshare", "--net", "--mount", "sh", "-c", script, "sh", sys.executable] + sys.argv,
                              env=env).returncode
    finally:
        shutil.rmtree(os.path.dirname(hosts), ignore_errors=True)


def psnr(a, b):
    """PSNR in dB of two RGB images of one size."""
    hist = ImageChops.difference(a, b).histogram()
    sq = sum(count * ((i % 256) ** 2) for i, count in enumerate(hist))
    mse = sq / (a.width * a.height * 3)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def smooth_picture(path):
    """Gradients in three directions: they survive the encoder, and every region differs."""
    img = Image.new("RGB", (STREAMED_W, STREAMED_H))
    px = img.load()
    for y in range(STREAMED_H):
        for x in range(STREAMED_W):
            px[x, y] = (x * 255 // STREAMED_W, y * 255 // STREAMED_H, 255 - (x + y) * 255 // (STREAMED_W + STREAMED_H))
    img.save(path)
    return img


def fit_rect(area, fw, fh):
    x, y, w, h = area
    s = min(w / fw, h / fh)
    vw, vh = int(s * fw), int(s * fh)
    return x + (w - vw) // 2, y + (h - vh) // 2, vw, vh


class HostRig(Rig):
    def __init__(self, work, bin_dir, screen_server):
        super().__init__(work, bin_dir, screen_server, streamed_size=(STREAMED_W, STREAMED_H))
        self.recorder_log = os.path.join(work, "recorder.log")
        smooth_picture(os.path.join(work, "picture.png"))
        env = dict(os.environ, DISPLAY=self.streamed_x.name)
        self.procs.append(subprocess.Popen([sys.executable, os.path.join(HERE, "x_recorder.py"), self.recorder_log,
                                            os.path.join(work, "picture.png")], env=env, process_group=0))
        wait_for("the recorder window", lambda: "ready" in self.recorded())
        # The streamed pointer starts in a corner, out of the way of the picture's comparison.
        self.streamed_xdo("mousemove", str(STREAMED_W - 1), str(STREAMED_H - 1))

    def set_root_cursor(self, name):
        """`xsetroot -cursor_name`: the cursor's client has gone by the time the screen server reads it."""
        subprocess.run(["xsetroot", "-cursor_name", name], env=dict(os.environ, DISPLAY=self.streamed_x.name),
                       check=True, timeout=DEADLINE)

    def recorded(self):
        try:
            with open(self.recorder_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def streamed_xdo(self, *args):
        p = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=DEADLINE,
                           env=dict(os.environ, DISPLAY=self.streamed_x.name))
        return p.stdout

    def streamed_pointer(self):
        fields = dict(kv.split(":") for kv in self.streamed_xdo("getmouselocation").split()[:2])
        return int(fields["x"]), int(fields["y"])

    def new_records(self, seen, want, what):
        """The recorder's lines after the first `seen` once `want(lines)` holds."""
        return wait_for(what, lambda: (lines := self.recorded()[seen:]) and want(lines) and lines)


def open_host_window(rig):
    open_debug_tab(rig)
    rig.click(*DISPLAY_BUTTON)
    wait_for("the host window", rig.other_window)
    return rig.move_other_window(SIDEBAR_RIGHT + 20, WIN_Y)


def video_rect(box, fullscreen=False):
    x, y, w, h = box
    top = 0 if fullscreen else TITLE_BAR_H
    return fit_rect((x, y + top, w, h - top), STREAMED_W, STREAMED_H)


def to_screen(video, fx, fy):
    """The application's screen point over the streamed pixel (fx, fy)."""
    vx, vy, vw, vh = video
    return vx + (fx * vw + vw // 2) // STREAMED_W, vy + (fy * vh + vh // 2) // STREAMED_H


def streamed_picture(rig, video):
    """The streamed display's own screenshot at the video's size."""
    reference = ImageGrab.grab(bbox=(0, 0, STREAMED_W, STREAMED_H), xdisplay=rig.streamed_x.name)
    return reference.convert("RGB").resize(video[2:], Image.BILINEAR)


def check_video(rig, video, top=0):
    """The letterboxed video against the streamed display's own screenshot, inside a margin that keeps
    rounding at the edges out; `top` rows more are left out at the top."""
    vx, vy, vw, vh = video
    m = 4
    reference = streamed_picture(rig, video).crop((m, m + top, vw - m, vh - m))
    best = [0.0]

    def matches():
        shot = rig.grab((vx + m, vy + m + top, vw - 2 * m, vh - 2 * m - top)).convert("RGB")
        best[0] = max(best[0], psnr(shot, reference))
        return best[0] >= PSNR_BOUND

    try:
        wait_for("the video to match the streamed display", matches)
    except AssertionError:
        raise AssertionError("best PSNR %.1f dB, want %.1f" % (best[0], PSNR_BOUND))


def check_pointer(rig, video):
    # Moves land at the mapped pixels, corners and middle; clicks are pressed and released there.
    for fx, fy in ((40, 30), (600, 30), (320, 240), (40, 450), (600, 450)):
        rig.xdo("mousemove", *map(str, to_screen(video, fx, fy)))
        wait_for("the streamed pointer at %d,%d" % (fx, fy),
                 lambda: (p := rig.streamed_pointer()) and near(p[0], fx) and near(p[1], fy))
    for button, (fx, fy) in ((1, (100, 100)), (3, (500, 300))):
        seen = len(rig.recorded())
        rig.xdo("mousemove", *map(str, to_screen(video, fx, fy)))
        rig.xdo("click", str(button))
        lines = rig.new_records(seen, lambda ls: any(l.startswith("button-release") for l in ls),
                                "button %d's click on the streamed display" % button)
        press = next(l.split() for l in lines if l.startswith("button-press"))
        assert press[1] == str(button) and near(int(press[2]), fx) and near(int(press[3]), fy), (lines, fx, fy)


def check_release_outside(rig, video, box):
    """A press in the video released outside the window comes up at the clamped edge."""
    vx, vy, vw, vh = video
    seen = len(rig.recorded())
    rig.xdo("mousemove", *map(str, to_screen(video, 600, 200)), "mousedown", "1")
    rig.new_records(seen, lambda ls: any(l.startswith("button-press 1") for l in ls), "the press")
    x, y, w, h = box
    rig.xdo("mousemove", str(x + w + 60), str(vy + vh // 2))
    rig.xdo("mouseup", "1")
    lines = rig.new_records(seen, lambda ls: any(l.startswith("button-release 1") for l in ls), "the release")
    release = next(l.split() for l in lines if l.startswith("button-release 1"))
    assert int(release[2]) >= STREAMED_W - 3, lines


def key_presses(lines):
    return [l.split()[1] for l in lines if l.startswith("key-press")]


def check_keys(rig, video):
    # The window has the keyboard once clicked.
    rig.xdo("mousemove", *map(str, to_screen(video, 320, 240)), "click", "1")
    seen = len(rig.recorded())
    rig.xdo("type", "--delay", "40", "quarn")
    # The last key's release may come after its press has been recorded: both are waited for.
    rig.new_records(seen, lambda ls: "".join(key_presses(ls)) == "quarn" and
                    sum(1 for l in ls if l.startswith("key-release")) >= 5, "typed keys and their releases")

    # A held key repeats on the host, and comes up once let go.
    seen = len(rig.recorded())
    rig.xdo("keydown", "x")
    rig.new_records(seen, lambda ls: key_presses(ls).count("x") >= 3, "a held key's repeats")
    rig.xdo("keyup", "x")
    lines = rig.new_records(seen, lambda ls: ls[-1].startswith("key-release x"), "the held key's release")
    after = len(rig.recorded())
    # Nothing stays held: the next key arrives alone.
    rig.xdo("key", "y")
    lines = rig.new_records(after, lambda ls: "y" in key_presses(ls), "the next key")
    assert key_presses(lines) == ["y"], lines

    # A chord with left Shift held: Delete arrives with Shift, Control and Alt down.
    seen = len(rig.recorded())
    rig.xdo("key", "shift+ctrl+alt+Delete")
    lines = rig.new_records(seen, lambda ls: any(l.startswith("key-release Delete") for l in ls), "the chord")
    delete = next(l.split() for l in lines if l.startswith("key-press Delete"))
    state = int(delete[2], 16)
    assert state & 0x1 and state & 0x4 and state & 0x8, lines  # Shift, Control, Mod1


def cursor_mask(xdisplay):
    """The current cursor of a display as a 1-bit mask image and its hot spot. The X server refuses the
    read (BadAccess) while the cursor's client has gone and its slot is free; further connections take
    the free slots until the read passes, as the screen server does."""
    from Xlib import display, error
    d = display.Display(xdisplay)
    fillers = []
    try:
        d.xfixes_query_version()
        while True:
            try:
                img = d.xfixes_get_cursor_image(d.screen().root)
                break
            except error.BadAccess:
                if len(fillers) == 32:
                    raise
                fillers.append(display.Display(xdisplay))
        w, h = img.width, img.height
        mask = Image.new("1", (w, h))
        mask.putdata([1 if (p >> 24) & 0xff > 127 else 0 for p in img.cursor_image])
        return mask, (img.xhot, img.yhot)
    finally:
        for f in fillers:
            f.close()
        d.close()


def same_shape(a, b):
    """Intersection over union of two masks, each cropped to its set pixels (the window's cursor is the
    host's cropped to its visible pixels), b scaled to a's size."""
    a, b = a.crop(a.getbbox() or (0, 0) + a.size), b.crop(b.getbbox() or (0, 0) + b.size)
    b = b.resize(a.size)
    both = sum(1 for p, q in zip(a.getdata(), b.getdata()) if p and q)
    either = sum(1 for p, q in zip(a.getdata(), b.getdata()) if p or q)
    return either and both / either


def check_cursor(rig, video):
    # Two still shapes of the cursor theme (an animated one changes while it is compared).
    for name in ("pirate", "fleur"):
        before = list(cursor_mask(rig.streamed_x.name)[0].getdata())
        rig.set_root_cursor(name)
        host = wait_for("the %s cursor on the streamed display" % name,
                        lambda: (m := cursor_mask(rig.streamed_x.name)[0]) and list(m.getdata()) != before and m)
        seen = {}

        def shown():
            # The hand moves a little over the video, as it does while a user watches the host.
            seen["step"] = 1 - seen.get("step", 0)
            rig.xdo("mousemove", *map(str, to_screen(video, 320 + 8 * seen["step"], 240)))
            local = cursor_mask(rig.app_x.name)[0]
            seen["iou"], seen["size"] = same_shape(host, local), local.size
            return seen["iou"] > 0.7

        try:
            wait_for("the %s cursor in the host window" % name, shown)
        except AssertionError as e:
            raise AssertionError("%s: the window's cursor %r matches the host's %r by %.2f"
                                 % (e, seen.get("size"), host.size, seen.get("iou", 0)))


# The round button of full screen: 40 px, centred, 16 px below the top; its halo reaches 14 px further.
BUTTON, BUTTON_TOP, HALO = 40, 16, 14


def difference(rig, video, picture, centre, half=BUTTON // 2):
    """The mean difference per channel between the screen and the streamed picture in a square around a
    screen point: a few units where the video shows, tens where the button is drawn over it."""
    cx, cy = centre
    vx, vy = video[:2]
    shot = rig.grab((cx - half, cy - half, 2 * half, 2 * half)).convert("RGB")
    under = picture.crop((cx - half - vx, cy - half - vy, cx + half - vx, cy + half - vy))
    hist = ImageChops.difference(shot, under).histogram()
    return sum(count * (i % 256) for i, count in enumerate(hist)) / (4 * half * half * 3)


def presses(lines, button="1"):
    return [l for l in lines if l.startswith("button-press %s " % button)]


def case_fullscreen(rig, work):
    box = open_host_window(rig)
    check_video(rig, video_rect(box))
    # Full screen is the window manager's to grant: a small one that follows the desktop standard.
    if not shutil.which("openbox"):
        raise Skip("no openbox(1) to grant the window full screen")
    # Undecorated windows keep the places and sizes the application gave them.
    config = os.path.join(work, "openbox.xml")
    with open(config, "w") as f:
        f.write('<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc"><applications>'
                '<application class="*"><decor>no</decor></application></applications></openbox_config>\n')
    rig.procs.append(subprocess.Popen(["openbox", "--sm-disable", "--config-file", config],
                                      env=dict(os.environ, DISPLAY=rig.app_x.name),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0))
    # The manager announces itself before it has taken the windows already shown: a click while it
    # reparents the host window is lost, so the double click waits for the window in its client list.
    def managed():
        others = rig.named_others()
        listed = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], capture_output=True, text=True,
                                timeout=DEADLINE, env=dict(os.environ, DISPLAY=rig.app_x.name)).stdout
        ids = {int(word.rstrip(","), 16) for word in listed.split() if word.startswith("0x")}
        return len(others) == 1 and int(others[0]) in ids and rig.other_window()

    box = wait_for("the window manager to take the host window", managed)
    x, y, w, h = box
    # A double click on the title bar: the window fills the display and the title bar goes; the picture
    # starts at the top (the round button's strip aside).
    rig.xdo("mousemove", str(x + w // 3), str(y + TITLE_BAR_H // 2), "click", "--repeat", "2", "--delay", "80", "1")
    screen = (0, 0) + tuple(map(int, rig.xdo("getdisplaygeometry").split()))
    last = {}

    def filled():
        last["box"] = rig.other_window()
        return last["box"] == screen and screen

    try:
        full = wait_for("the window to fill the display", filled)
    except AssertionError as e:
        raise AssertionError("%s: the window at %r" % (e, last.get("box")))
    box = full
    # Full screen begins with a pulse of the round button.
    wait_for("the round button's first pulse", lambda: pulses(rig))
    video = video_rect(box, fullscreen=True)
    check_video(rig, video, top=BUTTON_TOP + BUTTON + HALO)
    picture = streamed_picture(rig, video)

    # The round button: drawn over the picture where the title bar was, dragged by its user.
    button = (box[0] + box[2] // 2, box[1] + BUTTON_TOP + BUTTON // 2)
    far = (button[0] - 300, button[1] + 200)
    assert all(box[0] + 30 < p[0] < box[0] + box[2] - 30 for p in (button, far)), (box, button, far)
    wait_for("the round button", lambda: difference(rig, video, picture, button) > 12)
    rig.xdo("mousemove", *map(str, button), "mousedown", "1")
    for step in range(1, 6):
        rig.xdo("mousemove", str(button[0] - 60 * step), str(button[1] + 40 * step))
    rig.xdo("mouseup", "1")
    wait_for("the button at its dragged place",
             lambda: difference(rig, video, picture, far) > 12 and difference(rig, video, picture, button) < 6)

    # A click on it opens the menu, in a window of its own; a click in the picture closes it.
    windows = len(rig.windows())
    rig.xdo("mousemove", *map(str, far), "click", "1")
    wait_for("the menu", lambda: len(rig.windows()) > windows)
    rig.xdo("mousemove", *map(str, to_screen(video, 100, 250)), "click", "1")
    wait_for("the menu to close", lambda: len(rig.windows()) == windows)

    # Four quick presses in the picture: each reaches the host, and the button pulses again. The pulse is
    # waited for in the application's log: on screen it lasts 3.4 s, which grabs on a loaded machine can
    # miss (the host panel's tests check how a pulse is drawn).
    pulsed = len(pulses(rig))
    seen = len(rig.recorded())
    quick_clicks(rig, to_screen(video, 160, 200), 4)
    wait_for("the button to pulse again", lambda: len(pulses(rig)) > pulsed)
    lines = rig.new_records(seen, lambda ls: len([l for l in ls if l.startswith("button-release 1 ")]) == 4,
                            "the four clicks on the streamed display")
    assert len(presses(lines)) == 4, lines
    for p in presses(lines):
        assert near(int(p.split()[2]), 160) and near(int(p.split()[3]), 200), lines


def quick_clicks(rig, point, count):
    """`count` left clicks at a screen point, handed to the X server in one go: xdotool's pauses between
    clicks stretch on a loaded machine, to more than the second that four quick presses may take."""
    from Xlib import X, display
    from Xlib.ext import xtest
    d = display.Display(rig.app_x.name)
    try:
        xtest.fake_input(d, X.MotionNotify, x=point[0], y=point[1])
        for _ in range(count):
            xtest.fake_input(d, X.ButtonPress, 1)
            xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
    finally:
        d.close()


def pulses(rig):
    """The application's log lines of the round button's pulses started so far."""
    lines = []
    for path in glob.glob(os.path.join(rig.home, ".ostrelterminal", "logs", "quarn", "*.log")):
        with open(path, errors="replace") as f:
            lines += [line for line in f if "the round button pulses" in line]
    return lines


class XtermRig(Rig):
    """An xterm on the streamed display, read back through what its shell writes; the application reaches
    its server on loopback, on another display than the streamed one."""

    def __init__(self, work, bin_dir, screen_server):
        super().__init__(work, bin_dir, screen_server, streamed_size=(STREAMED_W, STREAMED_H))
        self.typed = os.path.join(work, "typed.txt")
        shell = "IFS= read -r line; printf '%%s\\n' \"$line\" > %s.part && mv %s.part %s; sleep 600" % (
            self.typed, self.typed, self.typed)
        env = dict(os.environ, DISPLAY=self.streamed_x.name)
        self.procs.append(subprocess.Popen(["xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c", shell], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0))
        wait_for("the xterm", lambda: self.streamed_xdo("search", "--class", "xterm").split())

    def streamed_xdo(self, *args):
        p = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=DEADLINE,
                           env=dict(os.environ, DISPLAY=self.streamed_x.name))
        return p.stdout

    def streamed_pointer(self):
        fields = dict(kv.split(":") for kv in self.streamed_xdo("getmouselocation").split()[:2])
        return int(fields["x"]), int(fields["y"])


def case_loopback(rig, work):
    """The application and the server on one machine, the host window on one display showing another:
    a click and typed keys reach an xterm there (only input that would come back to the viewer's own
    display is dropped)."""
    box = open_host_window(rig)
    video = video_rect(box)
    # The streamed display's green around the xterm's white: once they show, the stream runs.
    wait_for("the xterm in the host window",
             lambda: (g := rig.grab(video).convert("RGB")) and colour_box(g, GREEN) and colour_box(g, (255, 255, 255)))
    target = (120, 90)
    rig.xdo("mousemove", *map(str, to_screen(video, *target)), "click", "1")
    wait_for("the click's pointer on the streamed display at %d,%d" % target,
             lambda: (p := rig.streamed_pointer()) and near(p[0], target[0]) and near(p[1], target[1]))
    rig.xdo("type", "--delay", "60", "quarn typed it")
    rig.xdo("key", "Return")

    def typed():
        try:
            with open(rig.typed) as f:
                return f.read()
        except FileNotFoundError:
            return None
    assert wait_for("the typed line in the xterm", typed) == "quarn typed it\n", typed()
    # Nothing was dropped on the way: the screen server said nothing to the window.
    logs = glob.glob(os.path.join(work, "screen-logs", "*.log"))
    dropped = [line for path in logs for line in open(path, errors="replace") if "dropped: its window" in line]
    assert not dropped, dropped


def case_control(rig, work):
    box = open_host_window(rig)
    video = video_rect(box)
    check_video(rig, video)
    check_pointer(rig, video)
    check_release_outside(rig, video, box)
    check_keys(rig, video)
    check_cursor(rig, video)


if __name__ == "__main__":
    if "loopback" in sys.argv:
        sys.exit(run({"loopback": case_loopback}, make_rig=XtermRig))
    if os.environ.get(IN_NAMESPACE) != "1":
        try:
            sys.exit(enter_namespace())
        except Skip as e:
            print("0 passed, 0 failed, 1 skipped: %s" % e)
            sys.exit(SKIPPED)
    sys.exit(run({"control": case_control, "fullscreen": case_fullscreen}, make_rig=HostRig))
