#!/usr/bin/env python3
"""End-to-end benchmark of quarn-server's client connections over loopback, through the full path (TLS,
WebSocket, Noise, dispatch, session, PTY): keystroke round trip (Input -> echoed Output) median and p99,
and the throughput of `cat` of a large file to one attached client. The bare PTY read loop is the
ceiling and tmux in control mode (`tmux -C attach`, reading %output) the comparison, in the same run.

  connection_bench.py --server build/bin/quarn-server [--megabytes 100] [--keystrokes 1000]"""

import argparse
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from quarn_client import Client, message_body, message_name  # noqa: E402
from server_fixture import Server  # noqa: E402

MARK = b"QUARN_BENCH_DONE"


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def make_file(megabytes):
    path = os.path.join(tempfile.mkdtemp(prefix="quarn-bench-"), "data.txt")
    line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[:99] + b"\n"
    block = line * 10000
    with open(path, "wb") as f:
        for _ in range(megabytes * 1024 * 1024 // len(block)):
            f.write(block)
    return path


def bare_pty(path):
    """Seconds for `cat` of the file through a PTY read loop, and the bytes read."""
    pid, master = pty.fork()
    if pid == 0:
        os.execvp("cat", ["cat", path])
    total, start = 0, time.perf_counter()
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
    elapsed = time.perf_counter() - start
    os.waitpid(pid, 0)
    os.close(master)
    return elapsed, total


class QuarnSession:
    def __init__(self, server):
        self.primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 50, "cols": 200}, "env": {}}})
        self.session = self.primary.recv_until("SessionCreated")["session_id"]
        self.terminal = Client.connect("127.0.0.1", server.port, server.secret, kind="Terminal",
                                       token=self.primary.hello_ack["auth_token"], session=self.session,
                                       binary=True)
        self.terminal.send({"StreamStart": {"session_id": self.session,
                                            "initial_size": {"rows": 50, "cols": 200}}})
        self.type(b"PS1='$ '; echo READY\r")
        self.read_until(b"READY\r\n")

    def type(self, data):
        self.terminal.send({"Input": {"session_id": self.session, "data": list(data)}})

    def read_until(self, needle, count_only=False):
        seen, total = b"", 0
        while True:
            message = self.terminal.recv()
            if message_name(message) != "Output":
                continue
            data = bytes(message_body(message)["data"])
            total += len(data)
            seen = (seen + data)[-4096:]
            if needle in seen:
                return total

    def keystrokes(self, n):
        samples = []
        for i in range(n):
            key = b"x"
            start = time.perf_counter()
            self.type(key)
            while True:
                message = self.terminal.recv()
                if message_name(message) == "Output" and message_body(message)["data"]:
                    break
            samples.append((time.perf_counter() - start) * 1000)
        return samples

    def cat(self, path):
        start = time.perf_counter()
        # The typed line must not hold the marker itself: printf puts it together.
        self.type(b"\x15cat " + path.encode() + b"; printf 'QUARN_BENCH_%s\\n' DONE\r")
        total = self.read_until(MARK)
        return time.perf_counter() - start, total

    def close(self):
        self.primary.send({"CloseSession": {"session_id": self.session}})
        self.terminal.close()
        self.primary.close()


class TmuxSession:
    def __init__(self):
        self.socket = "quarn-bench-%d" % os.getpid()
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50",
                        "/bin/sh"], check=True, env=dict(os.environ, PS1="$ "))
        self.proc = subprocess.Popen(["tmux", "-L", self.socket, "-C", "attach"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=0)
        self.buffer = b""
        self.command(b"send-keys -l \"PS1='$ '; echo READY\" ; send-keys Enter")
        self.read_until(b"READY\\015\\012")

    def command(self, line):
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def _lines(self):
        while True:
            while b"\n" not in self.buffer:
                chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    raise EOFError("tmux ended")
                self.buffer += chunk
            line, _, self.buffer = self.buffer.partition(b"\n")
            yield line

    def read_until(self, needle):
        """Reads %output lines until the (escaped) needle shows; the unescaped byte count."""
        total, tail = 0, b""
        for line in self._lines():
            if not line.startswith(b"%output "):
                continue
            payload = line.split(b" ", 2)[2]
            total += len(payload) - 3 * payload.count(b"\\")
            tail = (tail + payload)[-4096:]
            if needle in tail:
                return total

    def keystrokes(self, n):
        samples = []
        for i in range(n):
            key = b"send-keys x"
            start = time.perf_counter()
            self.command(key)
            for line in self._lines():
                if line.startswith(b"%output "):
                    break
            samples.append((time.perf_counter() - start) * 1000)
        return samples

    def cat(self, path):
        start = time.perf_counter()
        self.command(b"send-keys C-u ; send-keys -l \"cat " + path.encode() + b"; printf 'QUARN_BENCH_%s\\\\n' DONE\" ; send-keys Enter")
        total = self.read_until(MARK)
        return time.perf_counter() - start, total

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], check=False)
        self.proc.wait(timeout=10)


def report(name, samples):
    print(f"{name}: median {statistics.median(samples):.3f} ms, p99 {percentile(samples, 0.99):.3f} ms "
          f"({len(samples)} keystrokes)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--keystrokes", type=int, default=1000)
    args = parser.parse_args()

    path = make_file(args.megabytes)
    size = os.path.getsize(path)
    try:
        pty_seconds, _ = bare_pty(path)
        pty_rate = size / pty_seconds / 1e6
        print(f"bare PTY read loop: {pty_rate:.1f} MB/s ({size / 1e6:.0f} MB in {pty_seconds:.2f} s)")

        server = Server(args.server)
        try:
            session = QuarnSession(server)
            report("quarn keystroke round trip", session.keystrokes(args.keystrokes))
            seconds, _ = session.cat(path)
            rate = size / seconds / 1e6
            print(f"quarn cat throughput: {rate:.1f} MB/s ({seconds:.2f} s), {rate / pty_rate * 100:.0f}% of bare PTY")
            session.close()
        finally:
            server.stop()

        tmux = TmuxSession()
        try:
            report("tmux -C keystroke round trip", tmux.keystrokes(args.keystrokes))
            seconds, _ = tmux.cat(path)
            rate = size / seconds / 1e6
            print(f"tmux -C cat throughput: {rate:.1f} MB/s ({seconds:.2f} s), {rate / pty_rate * 100:.0f}% of bare PTY")
        finally:
            tmux.close()
    finally:
        os.remove(path)
        os.rmdir(os.path.dirname(path))


if __name__ == "__main__":
    main()
