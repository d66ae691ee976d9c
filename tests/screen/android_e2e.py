#!/usr/bin/env python3
"""Android devices through the real adb and the real screen server.

A fake device (fake_adb_device.py) is reached with `adb connect`; the screen server finds Debian's adb
through QUARN_ADB and its own adb server port. What the device and adb cannot serve (the emulator
console, the emulator tool) comes from small fake scripts.

  android_e2e.py --binary SERVER CASE

  stream    the catalogue lists the device and a stopped emulator image; a viewer's units are the
            ffmpeg stream's access units byte for byte; a killed screenrecord restarts at a keyframe
  input     taps, drags, long press, scroll, keys and hostile texts arrive as literal `input` lines
  gone      the device vanishing mid-stream gives stream_error, ends the stream for its viewer and
            leaves the catalogue; asking for it again is answered with the gone status
  garbage   50 MiB without start codes cost the server at most the splitter's bound
  commands  emulator boot/shutdown, rotation and the path settings over the control socket
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_process as sp  # noqa: E402
from fake_adb_device import FakeDevice  # noqa: E402
from stream_cases import Watcher, pump  # noqa: E402

ADB = shutil.which("adb") or "/usr/bin/adb"
W, H = 320, 240


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def split_units(data):
    """The access units of an H.264 stream, cut as the screen server cuts them (the last one stays open)."""
    codes = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        codes.append((j - 1 if j > 0 and data[j - 1] == 0 else j, j + 3))
        i = j + 3
    units, start, vcl, boundary = [], codes[0][0], False, None
    for s, p in codes:
        t = data[p] & 0x1F
        if t in (1, 5):
            if vcl:
                end = boundary if boundary is not None else s
                units.append(data[start:end])
                start, boundary = end, None
            vcl = True
        elif vcl and boundary is None:
            boundary = s
    return units


class Rig:
    """The fake device, an adb server of the test's own, and a screen server that uses both."""

    def __init__(self, work, extra_env=None):
        self.work = work
        fixture = os.path.join(work, "fixture.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % (W, H), "-t", "8",
                        "-c:v", "libx264", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", "-y", fixture],
                       check=True, timeout=sp.DEADLINE)
        with open(fixture, "rb") as f:
            self.fixture = f.read()
        self.units = split_units(self.fixture)
        self.device = FakeDevice(os.path.join(work, "device"), fixture)
        self.serial = "127.0.0.1:%d" % self.device.port
        self.env = {"QUARN_ADB": ADB, "ANDROID_ADB_SERVER_PORT": str(free_tcp_port())}
        self.env.update(extra_env or {})
        self.adb("start-server")
        out = self.adb("connect", self.serial)
        assert "connected" in out, out
        until = time.monotonic() + sp.DEADLINE
        while "\tdevice" not in self.adb("devices"):
            assert time.monotonic() < until, self.adb("devices")
            time.sleep(0.1)
        self.server = sp.Server(env=self.env).start()
        self.ctl = self.server.connect()

    def adb(self, *args):
        env = dict(sp.without_android_tools(os.environ), **self.env)
        p = subprocess.run([ADB] + list(args), capture_output=True, text=True, env=env, timeout=sp.DEADLINE)
        return p.stdout + p.stderr

    def sources(self, want=lambda entries: True):
        """The catalogue once a background refresh has shown what `want` looks for."""
        until = time.monotonic() + sp.DEADLINE
        while True:
            entries = self.ctl.request("list_sources")["entries"]
            if want(entries) or time.monotonic() > until:
                return entries
            time.sleep(0.2)

    def watch(self):
        return Watcher(self.ctl, spec=("android:" + self.serial).encode(), label="android")

    def close(self, failed=False):
        try:
            if failed:
                # A failure on another machine can be read: what the server logged and what the device ran.
                print("--- the screen server's log:\n" + self.server.log_text()[-20000:], file=sys.stderr)
                print("--- the device's commands:\n" + "\n".join(self.device.commands()), file=sys.stderr)
            self.server.stop()
        finally:
            self.adb("kill-server")
            self.device.disappear()


def received(watcher):
    return [watcher.viewer.done[f] for f in watcher.frames()]


def index_of(units, unit, after=-1):
    for i in range(after + 1, len(units)):
        if units[i] == unit:
            return i
    return None


def check_order(units, got):
    """Each received unit is one of the stream's units, later than the one before, or the stream's first
    unit again (a restarted screenrecord begins the file anew). The indices, for the messages."""
    order, at = [], -1
    for n, u in enumerate(got):
        i = index_of(units, u, at)
        if i is None and units[0] == u:
            i = 0
        assert i is not None, "unit %d is not the stream's next one (after %d; order %s)" % (n, at, order[-8:])
        order.append(i)
        at = i
    return order


def case_stream(work):
    emulator = os.path.join(work, "emulator")
    with open(emulator, "w") as f:
        f.write("#!/bin/sh\n[ \"$1\" = -list-avds ] && echo Pixel_Test\n")
    os.chmod(emulator, 0o755)
    rig = Rig(work, {"QUARN_EMULATOR": emulator})
    try:
        spec = "android:" + rig.serial
        entries = rig.sources(lambda es: any(e["spec"] == spec for e in es))
        row = next(e for e in entries if e["spec"] == spec)
        assert (row["kind"], row["status"], row["width"], row["height"]) == ("android_device", "available", W, H), row
        assert row["title"] == "Quarn Test Phone", row
        avd = next(e for e in entries if e["spec"] == "avd:Pixel_Test")
        assert avd["status"] == "unavailable" and avd["reason"] == "emulator is not running", avd

        w = rig.watch()
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(w.frames()) >= 45), "only %d units" % len(w.frames())
        got = received(w)
        first = index_of(rig.units, got[0])
        assert first is not None, "the first unit is none of the stream's"
        assert got[0] == rig.units[first] and first % 30 == 0, "the stream starts at a keyframe (unit %d)" % first
        order = check_order(rig.units, got)
        stream = os.path.join(work, "received.h264")
        with open(stream, "wb") as f:
            f.write(b"".join(got))
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", stream],
                               capture_output=True, text=True, timeout=sp.DEADLINE)
        assert "codec_name=h264" in probe.stdout and "width=%d" % W in probe.stdout, probe.stdout + probe.stderr
        assert "nb_read_frames=%d" % len(got) in probe.stdout, (probe.stdout, len(got))

        # screenrecord dies on the device: the server says so, starts it again, and the stream goes
        # on from a keyframe.
        before = len(w.frames())
        rig.device.kill_screenrecord()
        err = rig.ctl.wait_event("stream_error")
        assert "screenrecord exited early" in err["message"], err
        # Units of the old recording still on their way may come first.
        restarted = lambda: any(index_of(rig.units, unit) == 0 for unit in received(w)[before:])
        assert pump(time.monotonic() + sp.DEADLINE, restarted), "no video from the start after the restart"
        got = received(w)
        restart = next(i for i in range(before, len(got)) if index_of(rig.units, got[i]) == 0)
        order = check_order(rig.units, got)
        print("units=%d restart_at=%d order=%s" % (len(got), restart, order))

        # Turning the device restarts the recording with the sides swapped.
        rig.adb("-s", rig.serial, "shell", "settings put system user_rotation 1")
        # adb quotes each argument of an exec line for the device's shell.
        turned = lambda: any("--size %dx%d" % (H, W) in c.replace("'", "") for c in rig.device.commands()
                             if c.startswith("exec:"))
        assert pump(time.monotonic() + sp.DEADLINE, turned), [c for c in rig.device.commands() if "exec:" in c]
        w.quiet()
    finally:
        rig.close(failed=sys.exc_info()[0] is not None)


def touch(action, x, y, pointer=0):
    return bytes([9, action]) + pointer.to_bytes(4, "little") + x.to_bytes(2, "little") + y.to_bytes(2, "little")


def norm(px, size):
    return round(px / size * 32767)


def mobile_key(code):
    return b"\x0a" + code.to_bytes(4, "little") + b"\x01" + b"\x0a" + code.to_bytes(4, "little") + b"\x00"


def text(t):
    data = t.encode()
    return b"\x05" + len(data).to_bytes(2, "little") + data


def case_input(work):
    from input_e2e import Sender
    rig = Rig(work)
    try:
        rig.sources(lambda es: any(e["spec"] == "android:" + rig.serial for e in es))
        w = Sender(rig.ctl, spec=("android:" + rig.serial).encode(), label="android")
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(w.frames()) >= 5), "no video"
        expected = []

        def expect(*lines):
            expected.extend(lines)

        # A tap, and a long press that stays within 10 pixels: both are taps where they went down.
        w.input(touch(0, norm(100, W), norm(50, H)) + touch(1, norm(100, W), norm(50, H)))
        expect("input tap 100 50")
        w.input(touch(0, norm(200, W), norm(100, H)))
        time.sleep(0.6)
        w.input(touch(2, norm(204, W), norm(103, H)))
        w.input(touch(1, norm(204, W), norm(103, H)))
        expect("input tap 200 100")
        # A drag: segments of at least 50 ms, each from where the last one ended, then the rest.
        w.input(touch(0, norm(10, W), norm(10, H)))
        w.input(touch(2, norm(10, W), norm(60, H)))
        time.sleep(0.08)
        w.input(touch(2, norm(10, W), norm(110, H)))
        w.input(touch(2, norm(10, W), norm(160, H)))
        w.input(touch(1, norm(10, W), norm(160, H)))
        expect("DRAG")
        w.input(b"\x03" + (0).to_bytes(2, "little") + (3).to_bytes(2, "little", signed=True))
        expect("input swipe 160 72 160 168 150")
        for code in (4, 3, 187):
            w.input(mobile_key(code))
            expect("input keyevent %d" % code)
        hostile = ["a\nreboot", "$(id)", "`id`", "; rm -rf /sdcard", "*", "~", "#x", "it's"]
        for t in hostile:
            w.input(text(t))
        expect("input text a", "input keyevent 66", "input text reboot", "input text $(id)", "input text `id`",
               "input text ;%srm%s-rf%s/sdcard", "input text *", "input text ~", "input text #x", "input text it's")
        pump(time.monotonic() + sp.DEADLINE, lambda: any(line.endswith("it's") for line in rig.device.input_lines()))
        lines = rig.device.input_lines()
        # The drag's segments depend on the round trips' timing: a chain of 50 ms swipes from the
        # first contact to the last position, each from where the one before ended.
        drag = [line for line in lines if line.startswith("input swipe") and line.endswith(" 50")]
        at = (10, 10)
        for line in drag:
            x0, y0, x1, y1 = map(int, line.split()[2:6])
            assert (x0, y0) == at and x1 == 10, drag
            at = (x1, y1)
        assert drag and at == (10, 160), drag
        lines = ["DRAG" if line == drag[0] else line for line in lines if line not in drag[1:]]
        assert lines == expected, "\n".join(["got:"] + lines + ["want:"] + expected)
        assert rig.device.shell_errors() == "", rig.device.shell_errors()
        w.quiet()
    finally:
        rig.close(failed=sys.exc_info()[0] is not None)


def case_gone(work):
    rig = Rig(work)
    try:
        spec = "android:" + rig.serial
        rig.sources(lambda es: any(e["spec"] == spec for e in es))
        w = rig.watch()
        assert pump(time.monotonic() + sp.DEADLINE, lambda: len(w.frames()) >= 5), "no video"
        rig.device.disappear()
        err = rig.ctl.wait_event("stream_error")
        assert rig.serial in err["message"], err
        # Once the recording is given up the stream ends, and its viewer is told so.
        rig.ctl.wait_event("stream_stopped")
        ended = lambda: [r for r in w.viewer.subscribe_results if r[1] != 0]
        assert pump(time.monotonic() + sp.DEADLINE, ended), w.viewer.subscribe_results
        assert ended()[0][1:] == (1, spec), ended()
        entries = rig.sources(lambda es: not any(e["spec"] == spec for e in es))
        assert not any(e["spec"] == spec for e in entries), entries
        w.quiet()
        # A viewer asking for the vanished device again is told that it is gone, not to retry.
        again = rig.watch()
        refused = lambda: [r for r in again.viewer.subscribe_results if r[1] != 0]
        assert pump(time.monotonic() + sp.DEADLINE, refused), again.viewer.subscribe_results
        assert refused()[0][1:] == (1, spec), refused()
        again.quiet()
    finally:
        rig.close(failed=sys.exc_info()[0] is not None)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def case_garbage(work):
    rig = Rig(work)
    try:
        spec = "android:" + rig.serial
        rig.sources(lambda es: any(e["spec"] == spec for e in es))
        total = 50 << 20
        rig.device.garbage = total
        w = rig.watch()
        pid = rig.server.proc.pid
        peak, base = 0, rss_kib(pid)
        until = time.monotonic() + sp.DEADLINE
        while rig.device.garbage_sent < total:
            assert time.monotonic() < until, "only %d bytes of garbage went out" % rig.device.garbage_sent
            peak = max(peak, rss_kib(pid))
            time.sleep(0.02)
        peak = max(peak, rss_kib(pid))
        grown = (peak - base) // 1024
        print("rss base=%d MiB peak=%d MiB" % (base // 1024, peak // 1024))
        assert grown < 40, "the server grew by %d MiB on garbage" % grown
        w.quiet()
    finally:
        rig.close(failed=sys.exc_info()[0] is not None)


def case_commands(work):
    calls = os.path.join(work, "adb-calls")
    fake_adb = os.path.join(work, "adb")
    with open(fake_adb, "w") as f:
        f.write("#!/bin/sh\necho \"$*\" >> %s\ncase \"$*\" in *'get system user_rotation') echo 3;; esac\n" % calls)
    emulator = os.path.join(work, "emulator")
    booted = os.path.join(work, "booted")
    with open(emulator, "w") as f:
        f.write("#!/bin/sh\n[ \"$1\" = -list-avds ] && exit 0\necho \"$$ $*\" > %s.tmp\n/bin/mv %s.tmp %s\n" % (booted, booted, booted))
    os.chmod(fake_adb, 0o755)
    os.chmod(emulator, 0o755)
    s = sp.Server(env={"QUARN_ADB": fake_adb, "QUARN_EMULATOR": emulator}).start()
    try:
        c = s.connect()

        def adb_calls():
            return open(calls).read().splitlines() if os.path.exists(calls) else []

        r = c.request("shutdown_android_emulator", serial="R58M123")
        assert r["message"] == ("capture error: only emulators can be shut down from the host (serial 'R58M123' "
                                "is not an emulator)"), r
        assert not any("R58M123" in line for line in adb_calls()), adb_calls()
        assert c.request("shutdown_android_emulator", serial="emulator-5554")["result"] == "ok"
        assert "-s emulator-5554 emu kill" in adb_calls(), adb_calls()
        assert c.request("rotate_android_device", serial="emulator-5554")["result"] == "ok"
        assert "-s emulator-5554 shell settings put system user_rotation 0" in adb_calls(), adb_calls()

        r = c.request("boot_android_emulator", avd="../x")
        assert r["message"] == "capture error: invalid emulator image name '../x'", r
        assert not os.path.exists(booted)
        assert c.request("boot_android_emulator", avd="Pixel_Test")["result"] == "ok"
        assert pump(time.monotonic() + sp.DEADLINE, lambda: os.path.exists(booted))
        pid = int(open(booted).read().split()[0])
        # Reaped once it ended: no zombie child of the server stays.
        assert pump(time.monotonic() + sp.DEADLINE, lambda: not os.path.exists("/proc/%d" % pid)), "zombie emulator"

        # Paths: a bad SDK stops set_config before the adb override; clearing puts the env back.
        paths = c.request("get_paths")
        assert paths["adb"]["origin"] == "env" and paths["adb"]["value"] == fake_adb, paths
        assert paths["sdk"]["origin"] == "auto" and not paths["sdk"]["valid"], paths
        r = c.request("set_config", sdk_path=os.path.join(work, "nosdk"), adb_path=ADB, agent_dir=None)
        assert r["result"] == "error" and "is not a directory" in r["message"], r
        assert c.request("get_paths")["adb"] == paths["adb"]
        r = c.request("set_config", sdk_path=None, adb_path=ADB, agent_dir=None)
        assert r["paths"]["adb"]["origin"] == "override" and r["paths"]["adb"]["value"] == ADB, r
        c.wait_event("paths_changed")
        r = c.request("set_config", sdk_path=None, adb_path=None, agent_dir=None, clear_adb=True)
        assert r["paths"]["adb"] == paths["adb"], r
    finally:
        s.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("case")
    args = ap.parse_args()
    sp.BINARY = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quarn-android-")
    try:
        globals()["case_" + args.case](work)
    except AssertionError as e:
        import traceback
        traceback.print_exc()
        print("0 passed, 1 failed: %s %r" % (args.case, e))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
