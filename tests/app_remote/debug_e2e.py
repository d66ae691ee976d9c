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
  detach   every device vanishing: the window names the cause and no stream is started again and again
"""

import glob
import os
import signal
import sys
import time

from e2e_rig import (ANDROID_BUTTON, CYAN, DEBUG_TAB, DEV_H, DEV_W, DISPLAY_BUTTON, GREEN, MAGENTA,
                     SIDEBAR_RIGHT, WIN_Y, active_specs, colour_box, ctl_request, near, open_debug_tab, run,
                     tooltip_width, wait_for)


def case_host(rig, work):
    open_debug_tab(rig)
    # The Debug tab's tooltip is its text, "Debug", not its translation key.
    rig.xdo("mousemove", str(DEBUG_TAB[0]), str(DEBUG_TAB[1]))
    width = wait_for("the Debug tab's tooltip", lambda: tooltip_width(rig))
    assert width < 90, "a tooltip %d px wide: its key shows, not its text" % width
    rig.xdo("mousemove", "5", "5")
    display = wait_for("the display in the catalogue", lambda: next(
        (e["spec"] for e in ctl_request(rig, "list_sources")["entries"] if e["kind"] == "screen"), None))
    # The display button's tooltip shows while the pointer rests on it, and goes when its window opens.
    rig.xdo("mousemove", str(DISPLAY_BUTTON[0]), str(DISPLAY_BUTTON[1]))
    wait_for("the display button's tooltip", lambda: tooltip_width(rig))
    rig.click(*DISPLAY_BUTTON)
    box = wait_for("the host window", rig.other_window)
    wait_for("the tooltip to go with the window open", lambda: tooltip_width(rig) is None)
    # It opens over the sidebar: moved aside, as a user would, so that the bar can be clicked again.
    box = rig.move_other_window(SIDEBAR_RIGHT + 20, WIN_Y + 150)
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

    def settled_picture():
        # The first frames can show the picture while its box is still being laid out, and the window
        # takes the device's size once the stream tells it: its box is read again each time.
        box = rig.other_window()
        found = box and device_picture(rig, box)
        if not found:
            return None
        x0, y0, x1, y1 = found[2]
        return (found, box) if near((x1 - x0 + 1) / (y1 - y0 + 1), DEV_W / DEV_H, 0.03) else None

    (first, _, screen), box = wait_for("a device's video in the phone frame", settled_picture)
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

    # A drag: a chain of swipes from where the button went down to where it came up. Then again with the
    # application stopped while the pointer moves, as a loaded machine does: it gets the moves bunched and
    # lets only the first of them out, and the swipes must still end where the button came up.
    top, bottom = y0 + 30, y1 - 30
    start, end = device_point(cx, top), device_point(cx, bottom)
    for bunched in (False, True):
        seen = len(first.input_lines())
        rig.xdo("mousemove", str(x + cx), str(y + top), "mousedown", "1")
        if bunched:
            os.kill(rig.app.pid, signal.SIGSTOP)
        try:
            for step in range(1, 7):
                rig.xdo("mousemove", str(x + cx), str(y + top + (bottom - top) * step // 6))
                time.sleep(0.06)  # paces the movement like a hand: the swipes' segments are 50 ms apart
        finally:
            if bunched:
                os.kill(rig.app.pid, signal.SIGCONT)
        rig.xdo("mouseup", "1")

        def drag_done():
            swipes = [line.split() for line in first.input_lines()[seen:] if line.startswith("input swipe")]
            return swipes and near(int(swipes[-1][4]), end[0]) and near(int(swipes[-1][5]), end[1]) and swipes

        swipes = wait_for("the drag's swipes" + (" (moves bunched)" if bunched else ""), drag_done)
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

    # Typed text with Shift arrives as typed: "Hi!", never "hi1" with Shift tapped on its own.
    seen = len(first.input_lines())
    rig.click(x + cx, y + cy)
    new_lines(first, seen)
    seen = len(first.input_lines())
    rig.xdo("type", "--delay", "80", "Hi!")

    def typed():
        lines = first.input_lines()[seen:]
        text = "".join(line[len("input text "):].replace("\\", "") for line in lines if line.startswith("input text "))
        return text == "Hi!" and lines
    lines = wait_for("\"Hi!\" typed on the device", typed)
    assert not any(line.startswith("input keyevent") for line in lines), lines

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
    """The shown device vanishes: once the screen server gives its recording up it ends the stream for
    its viewer, the model drops the source, and the fresh list it asks for starts the remaining device
    in the window that stayed open."""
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


def stream_requests(rig, source_prefix):
    """The server's log lines of stream requests for sources starting with the prefix."""
    with open(rig.server_log, errors="replace") as f:
        return [line for line in f if "requested screen stream source=" + source_prefix in line]


def app_log_lines(rig, text):
    lines = []
    for path in glob.glob(os.path.join(rig.home, ".ostrelterminal", "logs", "quarn", "*.log")):
        with open(path, errors="replace") as f:
            lines += [line for line in f if text in line]
    return lines


def case_detach(rig, work):
    """Every device is detached while the window shows one: the window names the cause and the stream
    is not started again and again (at most one try on what is left, the catalogue's stand-in row)."""
    open_debug_tab(rig)
    rig.click(*ANDROID_BUTTON)
    box = wait_for("the Android window", rig.other_window)
    wait_for("a device's video in the phone frame", lambda: device_picture(rig, box))
    before = len(stream_requests(rig, "android"))
    for d in rig.devices:
        d.disappear()
    wait_for("the window to say no device is attached",
             lambda: app_log_lines(rig, "Android window: No Android device is attached"))
    # The window stays on it: lists keep coming (the stand-in row is asked for every 2 s) and start
    # nothing.
    settle = time.monotonic() + 8
    while time.monotonic() < settle:
        time.sleep(0.5)
    after = stream_requests(rig, "android")[before:]
    assert len(after) <= 1, after
    assert rig.other_window() is not None, "the Android window closed"
    picture = device_picture(rig, rig.other_window())
    assert picture is None, "a device's picture still shows"


if __name__ == "__main__":
    sys.exit(run({"host": case_host, "android": case_android, "gone": case_gone, "detach": case_detach}))
