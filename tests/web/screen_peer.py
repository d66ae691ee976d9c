"""A stand-in screen server on the control socket, for the answers a real one never gives: it greets
each connection with a Hello, answers every command from `answers` and records what it was sent.
Frames are a 4-byte little-endian length and that many bytes of JSON."""

import copy
import json
import os
import socket
import struct
import threading
import time

PATHS = {
    "sdk": {"value": "/opt/android-sdk", "origin": "override", "valid": True, "detail": "platform-tools found"},
    "adb": {"value": "/opt/android-sdk/platform-tools/adb", "origin": "auto", "valid": True, "detail": ""},
    "agent_dir": {"value": None, "origin": "auto", "valid": False, "detail": "no Android Studio found"},
}
ENCODERS = {"result": "encoders",
            "entries": [{"id": "auto", "label": "Automatic", "available": True, "reason": ""},
                        {"id": "vendor", "label": "Vendor", "available": False, "reason": "no vendor encoder"}],
            "current": "auto", "fps": 60, "fps_override": None, "max_resolution": "4k", "bitrate_kbps": None,
            "virtual_display": None}


def applied_paths(command):
    """set_config's answer: the paths as the command left them."""
    paths = copy.deepcopy(PATHS)
    for key, field, clear in (("sdk", "sdk_path", "clear_sdk"), ("adb", "adb_path", "clear_adb"),
                              ("agent_dir", "agent_dir", "clear_agent")):
        if command.get(field) is not None:
            paths[key] = {"value": command[field], "origin": "override", "valid": False, "detail": "not checked"}
        elif command.get(clear):
            paths[key] = {"value": None, "origin": "auto", "valid": False, "detail": "cleared"}
    return {"result": "config_applied", "paths": paths}


def stream_config(command):
    return {"result": "stream_config", "encoder": command["encoder"], "fps": command["fps"],
            "max_resolution": command["max_resolution"], "bitrate_kbps": command["bitrate_kbps"] or None,
            "virtual_display": command["virtual_display"]}


def default_answers():
    windows_only = {"result": "error", "message": "service management is Windows-only"}
    return {
        "get_paths": dict({"result": "paths"}, **PATHS),
        "set_config": applied_paths,
        "set_stream_config": stream_config,
        "get_encoders": ENCODERS,
        "get_input_status": {"result": "input_status", "uinput_exists": True, "uinput_accessible": False,
                             "detail": "input is injected through XTest", "accessibility_trusted": True},
        "warmup_input": {"result": "warmup_input", "granted": True, "message": "input is ready"},
        "reset_screen_consent": {"result": "screen_consent_reset", "cleared": 2},
        "service_status": windows_only,
        "service_install": windows_only,
        "service_remove": windows_only,
        "shutdown": {"result": "ok"},
    }


def send_frame(sock, obj):
    body = json.dumps(obj).encode()
    sock.sendall(struct.pack("<I", len(body)) + body)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class ScreenPeer:
    def __init__(self, path):
        self.path = path
        self.cond = threading.Condition()
        self.commands = []
        self.connections = 0
        self.answers = default_answers()
        self.refusing = False
        self.open = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.cond:
                if self.refusing:
                    conn.close()
                    continue
                self.connections += 1
                self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            send_frame(conn, {"hello": {"protocol": 1, "version": "1.0.0", "pid": os.getpid(), "session_id": 7,
                                        "udp_port": 47000, "capabilities": []}})
            while True:
                head = read_exact(conn, 4)
                body = head and read_exact(conn, struct.unpack("<I", head)[0])
                if body is None:
                    return
                command = json.loads(body)
                with self.cond:
                    self.commands.append(command)
                    self.cond.notify_all()
                    answer = self.answers.get(command["cmd"], {"result": "error", "message": "not scripted"})
                if callable(answer):
                    answer = answer(command)
                send_frame(conn, dict({"id": command["id"]}, **answer))
        except OSError:
            pass
        finally:
            with self.cond:
                if conn in self.open:
                    self.open.remove(conn)
                self.cond.notify_all()
            conn.close()

    def answer(self, name, result):
        with self.cond:
            self.answers[name] = result

    def reset_answers(self):
        with self.cond:
            self.answers = default_answers()

    def mark(self):
        """The position after the commands received so far."""
        with self.cond:
            return len(self.commands)

    def received(self, name, since=0):
        with self.cond:
            return [c for c in self.commands[since:] if c["cmd"] == name]

    def wait_for(self, name, since=0, timeout=60.0):
        """The commands named `name` received after `since`, once there is at least one."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [c for c in self.commands[since:] if c["cmd"] == name]
                if found or time.monotonic() >= deadline:
                    return found
                self.cond.wait(deadline - time.monotonic())

    def wait_unused(self, timeout=60.0):
        """True once no connection is open."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.open:
                if time.monotonic() >= deadline:
                    return False
                self.cond.wait(deadline - time.monotonic())
            return True

    def go_away(self):
        """Ends every connection and refuses new ones, as a screen server that is gone."""
        with self.cond:
            self.refusing = True
            for conn in self.open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def come_back(self):
        with self.cond:
            self.refusing = False

    def stop(self):
        self.go_away()
        self.listener.close()
