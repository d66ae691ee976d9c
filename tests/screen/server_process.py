#!/usr/bin/env python3
"""quarn-screen-server as its supervisor meets it: the real binary, its command line, the lifetime pipe
on standard input, the control socket (through ctl_client.py), its log folder and its viewers.

  server_process.py --binary PATH CASE     runs one case; prints "1 passed, 0 failed" or the failure
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ctl_client import Closed, Ctl  # noqa: E402

DEADLINE = 60.0
BINARY = None


def wait_for(what, check, timeout=DEADLINE):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def without_android_tools(env):
    """The environment without any Android SDK: no adb on PATH, no SDK variables; a test that wants adb
    names it with QUARN_ADB."""
    env = dict(env)
    for name in ("QUARN_ADB", "QUARN_EMULATOR", "ANDROID_HOME", "ANDROID_SDK_ROOT", "QUARN_SCREEN_SHARING_AGENT"):
        env.pop(name, None)
    folders = env.get("PATH", "").split(os.pathsep)
    env["PATH"] = os.pathsep.join(f for f in folders if f and not os.path.isfile(os.path.join(f, "adb")))
    return env


class Server:
    """One screen server in a home of its own."""

    def __init__(self, args=("--standalone",), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=None):
        self.root = tempfile.mkdtemp(prefix="quarn-screen-test-")
        self.home = os.path.join(self.root, "home")
        self.run = os.path.join(self.root, "run")
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.home)
        os.makedirs(self.run, mode=0o700)
        self.socket = os.path.join(self.run, "quarn-screen-ctl.sock")
        self.env = dict(without_android_tools(os.environ), HOME=self.home, XDG_RUNTIME_DIR=self.run,
                        QUARN_SCREEN_LOG_DIR=self.logs)
        self.env.pop("QUARN_SCREEN_CTL_ENDPOINT", None)
        # Headless unless a test gives a display: the catalogue then has its one "virtual" row.
        self.env.pop("DISPLAY", None)
        self.env.update(env or {})
        self.args = list(args)
        self.stdin, self.stdout = stdin, stdout
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([BINARY] + self.args, stdin=self.stdin, stdout=self.stdout,
                                     stderr=subprocess.PIPE, env=self.env)
        return self

    def connect(self):
        def attempt():
            if self.proc.poll() is not None:
                raise AssertionError("screen server exited with %s: %s" % (self.proc.returncode, self.stderr()))
            try:
                return Ctl(self.socket)
            except (FileNotFoundError, ConnectionRefusedError):
                return None

        return wait_for("the control socket", attempt)

    def log_text(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.logs, "quarn-screen-*.log"))):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def wait_log(self, pattern, timeout=DEADLINE):
        return wait_for("log line /%s/" % pattern, lambda: re.search(pattern, self.log_text()), timeout)

    def stderr(self):
        return self.proc.stderr.read().decode(errors="replace") if self.proc.stderr else ""

    def wait(self, timeout=DEADLINE):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Xvfb:
    """A private X server for one test, kept up between clients (-noreset)."""

    def __init__(self, size="1280x720x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp",
                                      "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run_cli(args, env=None):
    root = tempfile.mkdtemp(prefix="quarn-screen-cli-")
    env = dict(without_android_tools(os.environ), HOME=root, QUARN_SCREEN_LOG_DIR=os.path.join(root, "logs"),
               **(env or {}))
    try:
        p = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=DEADLINE, env=env,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr
    finally:
        shutil.rmtree(root, ignore_errors=True)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- Cases -------------------------------------------------------------------------------------------


def case_cli():
    table = [
        (["--port", "5000", "-V"], 0, "quarn-screen-server 1.0.0\n", ""),
        (["--frobnicate", "--version"], 0, "quarn-screen-server 1.0.0\n", ""),
        (["--port", "70000"], 2, "", "bad --port\n"),
        (["--fps", "x"], 2, "", "bad --fps\n"),
        (["--bitrate", "-1"], 2, "", "bad --bitrate\n"),
        (["--codec", "H264"], 2, "", "unknown codec 'H264'\n"),
        (["--format", "yuv"], 2, "", "unknown format 'yuv'\n"),
        (["--source", "bogus"], 2, "", "bad --source 'bogus': invalid source spec 'bogus'\n"),
        (["--port"], 2, "", "--port needs a value\n"),
        (["--standalone", "--fps"], 2, "", "--fps needs a value\n"),
        (["--frobnicate"], 2, "", "unknown option '--frobnicate'\n"),
        (["--install"], 1, "", "services are Windows-only in v1 (use --standalone)\n"),
        (["--standalone", "--stop"], 1, "", "services are Windows-only in v1\n"),
        (["--service"], 1, "", "--service is Windows-only (use --standalone)\n"),
        (["--worker"], 1, "", "--worker is Windows-only\n"),
        (["--install", "--list"], 0, None, ""),
    ]
    for args, status, out, err in table:
        got = run_cli(args)
        assert got[0] == status, (args, got)
        if out is not None:
            assert got[1] == out, (args, got)
        else:
            assert all(not line or not line.startswith("quarn-screen-server") for line in got[1].splitlines())
        assert got[2] == err, (args, got)


def case_control():
    s = Server().start()
    try:
        a = s.connect()
        hello = a.hello
        assert hello["protocol"] == 1 and hello["version"] == "1.0.0", hello
        assert hello["capabilities"] == ["v4", "tokens", "multi-source"], hello
        assert hello["pid"] == s.proc.pid and hello["udp_port"] > 0, hello
        assert oct(stat.S_IMODE(os.stat(s.socket).st_mode)) == "0o600"

        status = a.request("get_status")
        assert status["result"] == "status" and status["udp_port"] == hello["udp_port"], status
        assert status["active_streams"] == [] and set(status["paths"]) == {"sdk", "adb", "agent_dir"}, status
        assert a.request("get_paths")["result"] == "paths"
        # Without a display the catalogue offers the virtual one.
        virtual = {"spec": "virtual", "kind": "screen", "title": "Virtual Display", "status": "available",
                   "width": None, "height": None, "primary": False}
        assert a.request("list_sources") == {"id": 3, "result": "sources", "entries": [virtual]}

        # Two requests back to back are answered in order, each with its own id.
        a.send({"id": 100, "cmd": "get_paths"})
        a.send({"id": 101, "cmd": "get_encoders"})
        assert a.read_frame()["id"] == 100 and a.read_frame()["id"] == 101

        token = "00112233445566778899aabbccddeeff"
        grant = dict(token=token, sources=["main"], client_label="laptop", ttl_ms=60000, client_addr=None)
        assert a.request("grant_token", **grant)["granted"] is True
        bad = a.request("grant_token", **dict(grant, token=token[:31]))
        assert bad["result"] == "error" and bad["message"] == 'bad token (want 32 hex chars): "%s"' % token[:31], bad
        bad = a.request("grant_token", **dict(grant, client_addr="127.0.0.1:5000"))
        assert bad["message"].startswith("bad client_addr: "), bad
        assert a.request("grant_token", **dict(grant, client_addr="::1"))["granted"] is True
        assert a.request("revoke_token", token="ffeeddccbbaa99887766554433221100")["result"] == "ok"
        assert a.request("revoke_tokens", client_label="laptop")["result"] == "ok"
        s.wait_log(r"tokens revoked by label label=laptop removed=1")

        r = a.request("set_stream_config", encoder="auto", fps=25, max_resolution=None, bitrate_kbps=None,
                      virtual_display=None)
        assert r["message"] == "unsupported fps 25 (want one of [15, 30, 60])", r
        r = a.request("set_stream_config", encoder=None, fps=None, max_resolution=None, bitrate_kbps=7000,
                      virtual_display=None)
        assert r["message"] == "unsupported bitrate 7000 kbps (want 0 or one of [50, 45, 40, 35, 30, 25, 20, 15, " \
                               "10, 5, 3] \u00d7 1000)", r
        r = a.request("set_stream_config", encoder=" NVENC ", fps=30, max_resolution="2.5K", bitrate_kbps=50000,
                      virtual_display=True)
        assert r == {"id": r["id"], "result": "stream_config", "encoder": "vendor", "fps": 30,
                     "max_resolution": "2.5k", "bitrate_kbps": 50000, "virtual_display": True}, r
        enc = a.request("get_encoders")
        assert [e["id"] for e in enc["entries"]] == ["auto", "vendor", "d3d12", "mf"], enc
        assert enc["current"] == "vendor" and enc["fps"] == 30 and enc["fps_override"] == 30, enc

        r = a.request("get_input_status")
        assert r["result"] == "input_status" and r["detail"].startswith("input is injected through XTest"), r
        assert r["uinput_exists"] == os.path.exists("/dev/uinput"), r
        assert a.request("reset_screen_consent")["message"] == "screen-recording consent is not needed on X11"
        assert a.request("service_status")["message"] == "service management is Windows-only"
        r = a.request("shutdown_android_emulator", serial="R58M123")
        assert r["message"] == "capture error: only emulators can be shut down from the host (serial 'R58M123' " \
                               "is not an emulator)", r
        assert a.request("boot_simulator", udid="X")["message"] == "capture error: simulator X not found"
        assert a.request("rotate_android_device", serial="emulator-5554")["message"].startswith(
            "capture source not found: adb binary not found")

        # set_config answers with the paths and every connection hears paths_changed.
        b = s.connect()
        r = a.request("set_config", sdk_path=None, adb_path=None, agent_dir=None, clear_sdk=True)
        assert r["result"] == "config_applied", r
        assert b.wait_event("paths_changed")["paths"] == r["paths"]
        a.wait_event("paths_changed")

        assert a.request("shutdown")["result"] == "ok"
        assert s.wait() == 0
        assert not os.path.exists(s.socket)
        log = s.log_text()
        assert "coordinator requested shutdown" in log and "ctl: listening on " + s.socket in log
    finally:
        s.stop()


def case_hostile():
    s = Server().start()
    try:
        bodies = [
            ("a length of 0", struct.pack("<I", 0)),
            ("a length of 1,048,577", struct.pack("<I", 1048577)),
            ("invalid JSON", struct.pack("<I", 5) + b"{oops"),
            ("a duplicate key", None, b'{"id":1,"id":2,"cmd":"get_status"}'),
            ("an unknown command", None, b'{"cmd":"nope"}'),
            ("an unknown command with an id", None, b'{"id":7,"cmd":"nope"}'),
            ("a length, then the end", struct.pack("<I", 40), "eof"),
        ]
        keep = s.connect()
        for case in bodies:
            c = s.connect()
            if len(case) == 3 and case[1] is None:
                c.send_raw(struct.pack("<I", len(case[2])) + case[2])
            else:
                c.send_raw(case[1])
                if len(case) == 3:
                    c.sock.shutdown(socket.SHUT_WR)
            assert c.closed_by_peer(DEADLINE), "connection not closed after " + case[0]
            c.close()
            assert keep.request("get_status")["result"] == "status", case[0]
        # A frame of exactly the cap is read whole (and is not a request).
        c = s.connect()
        c.send_raw(struct.pack("<I", 1048576) + b" " * 1048574 + b"{}")
        assert c.closed_by_peer(DEADLINE)
        assert keep.request("get_status")["result"] == "status"
    finally:
        s.stop()


def case_stalled_peer():
    s = Server().start()
    try:
        stalled = s.connect()  # reads its hello, then nothing more
        busy = s.connect()

        def reader():  # the busy peer reads everything it is sent
            try:
                while True:
                    busy.read_frame(DEADLINE)
            except (Closed, TimeoutError, OSError):
                pass

        threading.Thread(target=reader, daemon=True).start()
        sent = 0
        until = time.monotonic() + DEADLINE
        while time.monotonic() < until and "stopped reading" not in s.log_text():
            batch = b""
            for _ in range(200):
                sent += 1
                body = ('{"id":%d,"cmd":"set_config","clear_sdk":true}' % sent).encode()
                batch += struct.pack("<I", len(body)) + body
            busy.send_raw(batch)
            time.sleep(0.05)
        s.wait_log("dropping a connection that stopped reading")
        assert stalled.closed_by_peer(DEADLINE)
        probe = s.connect()
        started = time.monotonic()
        assert probe.request("get_status")["result"] == "status"
        assert time.monotonic() - started < 10, "get_status slow after the drop"
    finally:
        s.stop()


def case_stdin_close():
    s = Server().start()
    try:
        s.connect().request("get_status")
        s.proc.stdin.close()
        assert s.wait() == 0
        s.wait_log(r"supervisor lifetime pipe closed \(quarn-server gone\); shutting down", 5)
        assert not os.path.exists(s.socket)
    finally:
        s.stop()


def case_port_busy():
    """A configured port that another program holds, or another screen server (whose viewers would go
    to the newer socket on a shared port), is tried again and then left for an ephemeral one."""
    port = free_udp_port()
    holder = subprocess.Popen(["socat", "-u", "UDP4-RECVFROM:%d,fork" % port, "/dev/null"])
    other = Server()
    try:
        wait_for("socat to hold the port", lambda: busy(port))
        other.start()
        for busy_port in (port, other.connect().hello["udp_port"]):
            s = Server(args=["--standalone", "--port", str(busy_port)]).start()
            try:
                hello = s.connect().hello
                assert hello["udp_port"] not in (0, busy_port), hello
                log = s.log_text()
                for n in (1, 2, 3):
                    assert "UDP port %d still in use; retrying (%d/3)" % (busy_port, n) in log, log
                assert "UDP port %d stayed busy; fell back to an ephemeral port" % busy_port in log, log
            finally:
                s.stop()
    finally:
        other.stop()
        holder.kill()
        holder.wait()


def busy(port):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def case_crash():
    s = Server().start()
    try:
        s.connect()
        os.kill(s.proc.pid, signal.SIGSEGV)
        assert s.wait() == -signal.SIGSEGV
        assert "FATAL SIGNAL: " in s.stderr()
        crashes = glob.glob(os.path.join(s.logs, "fatal_*.log"))
        assert len(crashes) == 1, crashes
        assert stat.S_IMODE(os.stat(crashes[0]).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(s.logs).st_mode) == 0o700
        # The socket file the dead process left does not keep the next one from listening.
        assert os.path.exists(s.socket)
        s.start()
        assert s.connect().hello["pid"] == s.proc.pid
    finally:
        s.stop()


def case_log_cleanup():
    s = Server()
    os.makedirs(s.logs, mode=0o700)
    now = time.time()
    old = now - 16 * 86400

    def touch(name, when):
        path = os.path.join(s.logs, name)
        open(path, "w").close()
        os.utime(path, (when, when))
        return path

    old_log = touch("quarn-screen-20200101-000000-pid1.log", old)
    young_log = touch("quarn-screen-20200101-000000-pid2.log", now - 14 * 86400)
    crashes = [touch("fatal_%02d_sigsegv_1.log" % i, old - i * 60) for i in range(40)]
    os.makedirs(os.path.join(s.logs, "sub"))
    os.utime(os.path.join(s.logs, "sub"), (old, old))
    s.start()
    try:
        s.connect()
        s.wait_log(r"Cleaned up old quarn-screen log files removed=11 failed=0")
        assert not os.path.exists(old_log) and os.path.exists(young_log)
        assert [os.path.exists(c) for c in crashes] == [True] * 30 + [False] * 10
        assert os.path.isdir(os.path.join(s.logs, "sub"))
    finally:
        s.stop()


def case_log_fallback():
    # A log folder that cannot be created (its parent is a file): the per-user runtime folder takes over.
    s = Server(env={"QUARN_SCREEN_LOG_DIR": "/dev/null/logs"})
    s.logs = os.path.join(s.run, "quarn", "screen-logs")
    s.start()
    try:
        s.connect().request("shutdown")
        assert s.wait() == 0
        assert "log dir /dev/null/logs not writable; falling back to %s\n" % s.logs in s.stderr()
        files = glob.glob(os.path.join(s.logs, "quarn-screen-*-pid%d.log" % s.proc.pid))
        assert len(files) == 1, os.listdir(s.logs)
        assert stat.S_IMODE(os.stat(files[0]).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(s.logs).st_mode) == 0o700
        assert "==== quarn-screen-server launched (pid=%d) ====" % s.proc.pid in s.log_text()
    finally:
        s.stop()


def case_stdout_unread():
    # The supervisor keeps the pipe but never reads it: the console copy fills the pipe, the file goes on.
    s = Server(stdout=subprocess.PIPE).start()
    try:
        c = s.connect()
        batch = b""
        for i in range(1, 3001):
            body = ('{"id":%d,"cmd":"list_sources"}' % i).encode()
            batch += struct.pack("<I", len(body)) + body
        c.send_raw(batch)
        c.response(3000)
        c.request("revoke_tokens", client_label="marker-after-flood")
        s.wait_log(r"label=marker-after-flood removed=0")
        assert s.log_text().count("ListSources: 1 entries") >= 1000
        assert c.request("get_status")["result"] == "status"
    finally:
        s.stop()


def case_viewer_goodbye():
    import media_e2e  # the Python viewer of the media transport

    s = Server().start()
    try:
        c = s.connect()
        token = os.urandom(16)
        r = c.request("grant_token", token=token.hex(), sources=["main"], client_label="viewer-1", ttl_ms=60000,
                      client_addr=None)
        assert r["granted"] is True, r
        viewer = media_e2e.Viewer(("127.0.0.1", c.hello["udp_port"]), token)
        viewer.handshake()
        viewer.start()
        connected = c.wait_event("client_connected")
        assert connected["client_label"] == "viewer-1", connected
        status = wait_for("the viewer in the status", lambda: c.request("get_status"))
        assert status["udp_port"] == c.hello["udp_port"]
        assert c.request("shutdown")["result"] == "ok"
        disconnects = 0
        viewer.sock.settimeout(1.0)
        until = time.monotonic() + DEADLINE
        while time.monotonic() < until:
            try:
                data, _ = viewer.sock.recvfrom(65536)
            except socket.timeout:
                if s.proc.poll() is not None:
                    break
                continue
            _, plain = viewer.cipher.open(data)
            disconnects += sum(1 for p in media_e2e.v.inner_packets(plain) if p[0] == 7)
        assert s.wait() == 0
        assert disconnects == 3, disconnects
    finally:
        s.stop()


def case_display_sources():
    # Under an X display the catalogue lists its monitor; --list prints the same row.
    x = Xvfb()
    try:
        status, out, _ = run_cli(["--list"], env={"DISPLAY": x.display})
        assert status == 0, out
        rows = [line for line in out.splitlines() if line.startswith("display:")]
        assert len(rows) == 1, out
        assert re.fullmatch(r"display:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} Display "
                            r"Display \d+ \(Available\)", rows[0]), rows[0]
        s = Server(env={"DISPLAY": x.display}).start()
        try:
            entries = s.connect().request("list_sources")["entries"]
            assert len(entries) == 1, entries
            e = entries[0]
            assert e["spec"] == rows[0].split()[0] and e["kind"] == "screen" and e["status"] == "available", e
            assert (e["width"], e["height"], e["primary"]) == (1280, 720, True), e
            assert e["title"] == rows[0].split(" ", 2)[2].rsplit(" (", 1)[0], (e, rows[0])
        finally:
            s.stop()
    finally:
        x.stop()


def main():
    global BINARY
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("case")
    args = ap.parse_args()
    BINARY = os.path.abspath(args.binary)
    try:
        globals()["case_" + args.case]()
    except AssertionError as e:
        print("0 passed, 1 failed: %s %r" % (args.case, e))
        raise
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
