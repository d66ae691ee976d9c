#!/usr/bin/env python3
"""A control client of quarn-screen-server, on nothing but the standard library.

Frames are a 4-byte little-endian length and that many bytes of JSON; the first frame the server sends
on every connection is {"hello": {...}}. Requests are {"id": N, "cmd": ...}; responses carry the same id
and a "result"; events carry an "event" and may arrive between responses.
"""

import json
import socket
import struct
import time


class Closed(Exception):
    pass


class Ctl:
    def __init__(self, path, deadline=30.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(deadline)
        self.sock.connect(path)
        self.deadline = deadline
        self.buf = b""
        self.next_id = 1
        self.events = []
        self.hello = self.read_frame()["hello"]

    def close(self):
        self.sock.close()

    def _fill(self, n, until):
        while len(self.buf) < n:
            left = until - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.buf += chunk

    def read_frame(self, timeout=None):
        until = time.monotonic() + (timeout or self.deadline)
        self._fill(4, until)
        (n,) = struct.unpack("<I", self.buf[:4])
        self._fill(4 + n, until)
        body, self.buf = self.buf[4 : 4 + n], self.buf[4 + n :]
        return json.loads(body)

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, obj):
        body = json.dumps(obj).encode()
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def request(self, command, **fields):
        rid = self.next_id
        self.next_id += 1
        self.send(dict({"id": rid, "cmd": command}, **fields))
        return self.response(rid)

    def response(self, rid, timeout=None):
        while True:
            frame = self.read_frame(timeout)
            if "event" in frame:
                self.events.append(frame)
            elif frame.get("id") == rid:
                return frame

    def wait_event(self, name, timeout=None):
        until = time.monotonic() + (timeout or self.deadline)
        while True:
            for e in self.events:
                if e["event"] == name:
                    self.events.remove(e)
                    return e
            frame = self.read_frame(max(0.01, until - time.monotonic()))
            if "event" in frame:
                self.events.append(frame)

    def closed_by_peer(self, timeout):
        """True when the server ends the connection within `timeout`, reading whatever comes first."""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            self.sock.settimeout(max(0.01, until - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False
