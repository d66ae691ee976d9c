#!/usr/bin/env python3
"""A fake Android device that the real adb reaches with `adb connect 127.0.0.1:<port>`.

It speaks adb's transport protocol over TCP (CNXN without authentication, OPEN/OKAY/WRTE/CLSE) and serves
the `shell:` and `exec:` services. Shell lines run in a real sh whose `getprop`, `wm`, `settings` and
`input` are functions over a state folder: `input` appends its arguments to input.log, and the
interactive shell runs with an empty PATH, so any command a line injects shows in shell.err.
`exec:screenrecord ...` streams an H.264 file at real-time pace (or garbage, when told to).
"""

import os
import socket
import struct
import subprocess
import threading
import time

A_CNXN, A_OPEN, A_OKAY, A_CLSE, A_WRTE = 0x4E584E43, 0x4E45504F, 0x59414B4F, 0x45534C43, 0x45545257
VERSION = 0x01000001
MAX_DATA = 256 * 1024

PRELUDE = r"""
getprop() { case "$1" in ro.product.model) read -r m < "$STATE/model"; echo "$m";; *) echo;; esac; }
wm() { case "$1" in size) read -r s < "$STATE/size"; echo "Physical size: $s";; density) echo "Physical density: 320";; esac; }
settings() {
  if [ "$1" = get ]; then if [ -f "$STATE/$2.$3" ]; then read -r v < "$STATE/$2.$3"; echo "$v"; else echo 0; fi
  elif [ "$1" = put ]; then echo "$4" > "$STATE/$2.$3"; fi
}
input() { { printf 'input'; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$STATE/input.log"; }
screenrecord() { :; }
"""


def header(cmd, a0, a1, data):
    return struct.pack("<6I", cmd, a0, a1, len(data), sum(data) & 0xFFFFFFFF, cmd ^ 0xFFFFFFFF)


class Stream:
    def __init__(self, device, local, remote):
        self.device, self.local, self.remote = device, local, remote
        self.okay = threading.Event()
        self.okay.set()
        self.closed = threading.Event()
        self.on_data = None
        self.pending = []  # what the host wrote before the service took over the stream
        self.data_lock = threading.Lock()

    def deliver(self, data):
        with self.data_lock:
            if self.on_data:
                self.on_data(data)
            else:
                self.pending.append(data)

    def take_data(self, on_data):
        with self.data_lock:
            for data in self.pending:
                on_data(data)
            self.pending.clear()
            self.on_data = on_data

    def write(self, data):
        """Sends data, one WRTE at a time, each after the host's OKAY of the previous one."""
        for i in range(0, len(data), 64 * 1024):
            while not self.okay.wait(0.1):
                if self.closed.is_set() or self.device.gone.is_set():
                    return False
            if self.closed.is_set():
                return False
            self.okay.clear()
            self.device.send(A_WRTE, self.local, self.remote, data[i:i + 64 * 1024])
        return True

    def close(self):
        if not self.closed.is_set():
            self.closed.set()
            self.device.send(A_CLSE, self.local, self.remote, b"")


class FakeDevice:
    def __init__(self, state_dir, h264_path, model="Quarn Test Phone", size="320x240"):
        self.state = state_dir
        os.makedirs(state_dir, exist_ok=True)
        with open(os.path.join(state_dir, "model"), "w") as f:
            f.write(model + "\n")
        with open(os.path.join(state_dir, "size"), "w") as f:
            f.write(size + "\n")
        for name in ("input.log", "shell.err", "commands.log"):
            open(os.path.join(state_dir, name), "w").close()
        with open(h264_path, "rb") as f:
            self.h264 = f.read()
        self.fps = 30
        self.garbage = 0  # bytes of garbage the next screenrecord writes instead of video
        self.garbage_sent = 0
        self.recordings = []  # the Stream of each running screenrecord
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.gone = threading.Event()
        self.lock = threading.Lock()
        self.conns = []
        self.next_id = 1
        threading.Thread(target=self._accept, daemon=True).start()

    # ---- transport -------------------------------------------------------------------------------

    def _accept(self):
        while not self.gone.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def send(self, cmd, a0, a1, data):
        with self.lock:
            for c in self.conns:
                try:
                    c.sendall(header(cmd, a0, a1, data) + data)
                except OSError:
                    pass

    def _read(self, conn, n):
        out = b""
        while len(out) < n:
            chunk = conn.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def _serve(self, conn):
        streams = {}
        try:
            while not self.gone.is_set():
                cmd, a0, a1, length, _, _ = struct.unpack("<6I", self._read(conn, 24))
                data = self._read(conn, length) if length else b""
                if cmd == A_CNXN:
                    with self.lock:
                        self.conns = [conn]
                    banner = b"device::ro.product.name=quarn;ro.product.model=QuarnTest;ro.product.device=quarn;features=\0"
                    self.send(A_CNXN, VERSION, MAX_DATA, banner)
                elif cmd == A_OPEN:
                    with self.lock:
                        local = self.next_id
                        self.next_id += 1
                    s = Stream(self, local, a0)
                    streams[local] = s
                    service = data.rstrip(b"\0").decode("utf-8", "replace")
                    self.send(A_OKAY, local, a0, b"")
                    threading.Thread(target=self._service, args=(s, service), daemon=True).start()
                elif cmd == A_OKAY:
                    s = streams.get(a1)
                    if s:
                        s.okay.set()
                elif cmd == A_WRTE:
                    s = streams.get(a1)
                    if s:
                        self.send(A_OKAY, s.local, s.remote, b"")
                        s.deliver(data)
                elif cmd == A_CLSE:
                    s = streams.pop(a1, None)
                    if s:
                        s.closed.set()
                        s.deliver(None)
        except (EOFError, OSError):
            pass
        finally:
            for s in streams.values():
                s.closed.set()
                s.deliver(None)
            conn.close()

    def disappear(self):
        """The device goes away: its connection drops and no new one is taken."""
        self.gone.set()
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    # ---- services --------------------------------------------------------------------------------

    def log_command(self, service):
        with open(os.path.join(self.state, "commands.log"), "a") as f:
            f.write(service + "\n")

    def _service(self, s, service):
        self.log_command(service)
        if service == "shell:":
            return self._interactive(s)
        kind, _, command = service.partition(":")
        if kind == "exec" and command.startswith("screenrecord"):
            return self._screenrecord(s)
        if kind in ("shell", "exec"):
            env = dict(os.environ, STATE=self.state)
            p = subprocess.run(["/bin/sh", "-c", PRELUDE + command], capture_output=True, env=env, timeout=30)
            s.write(p.stdout + p.stderr)
        s.close()

    def _interactive(self, s):
        env = {"STATE": self.state, "PATH": "/nonexistent"}
        err = open(os.path.join(self.state, "shell.err"), "ab")
        p = subprocess.Popen(["/bin/sh", "-s"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, env=env)
        p.stdin.write(PRELUDE.encode())
        p.stdin.flush()

        def on_data(data):
            try:
                if data is None:
                    p.stdin.close()
                else:
                    p.stdin.write(data)
                    p.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        s.take_data(on_data)
        s.closed.wait()
        try:
            p.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        p.wait(timeout=30)
        err.close()

    def _screenrecord(self, s):
        self.recordings.append(s)
        try:
            if self.garbage:
                total, self.garbage = self.garbage, 0
                block = bytes([0xAB]) * (64 * 1024)
                while self.garbage_sent < total and s.write(block):
                    self.garbage_sent += len(block)
                s.closed.wait(5)
                return
            # The stream at its own pace: one frame's share of the bytes every frame time.
            frames = self.frame_count()
            per_frame = len(self.h264) // frames + 1
            start = time.monotonic()
            for i in range(0, len(self.h264), per_frame):
                delay = start + (i // per_frame) / self.fps - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if not s.write(self.h264[i:i + per_frame]):
                    return
            s.closed.wait(600)
        finally:
            s.close()

    def frame_count(self):
        n = self.h264.count(b"\x00\x00\x01\x65") + self.h264.count(b"\x00\x00\x01\x41")
        return max(n, 1)

    def kill_screenrecord(self):
        """Ends the running screenrecord as if the tool had died on the device."""
        for s in list(self.recordings):
            s.close()
        self.recordings.clear()

    def input_lines(self):
        """The `input` commands run so far. The shell writes a line in pieces: one without its line feed
        yet is still being written and is left out."""
        with open(os.path.join(self.state, "input.log")) as f:
            text = f.read()
        return text[:text.rfind("\n") + 1].splitlines()

    def shell_errors(self):
        with open(os.path.join(self.state, "shell.err")) as f:
            return f.read()

    def commands(self):
        with open(os.path.join(self.state, "commands.log")) as f:
            return f.read().splitlines()
