"""Starts the real quarn-server binary in a temporary home with free ports and waits until it listens."""

import argparse
import fcntl
import json
import os
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from quarn_client import DEADLINE

SERVER_BINARY = None


def run_tests(verbosity=2):
    """Runs the calling module's tests against the binary named by --server."""
    global SERVER_BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args, rest = parser.parse_known_args()
    SERVER_BINARY = args.server
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=verbosity)


# Ports this process has reserved: each lock is held until the process ends.
_RESERVATIONS = []


def reserve_port(port):
    """Whether `port` is now reserved for this process. Every test that picks ports at random from the
    same range, in this worktree or another, takes the same lock, so two tests running at the same time
    never get the same port: a bind check alone passes for both while neither server has bound it yet,
    and the later one then shares the port, or half of it, with the earlier one."""
    folder = f"/tmp/quarn-test-ports-{os.getuid()}"
    os.makedirs(folder, mode=0o700, exist_ok=True)
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise RuntimeError(f"{folder} is not a private folder of this user")
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _RESERVATIONS.append(fd)
    return True


def free_port():
    """A port free on both IPv4 and IPv6 at the moment of the call and reserved for this process, below
    the kernel's ephemeral range so that no outgoing connection of a parallel test takes it before the
    server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    high = max(11000, ephemeral_low)
    for _ in range(200):
        port = random.randrange(10000, high)
        if not reserve_port(port):
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as v4:
                v4.bind(("0.0.0.0", port))
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as v6:
                    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    v6.bind(("::", port))
            return port
        except OSError:
            os.close(_RESERVATIONS.pop())
    raise RuntimeError("no free port")


class Server:
    """A quarn-server in a private home: `binary`, else the one named on the command line (run_tests)."""

    def __init__(self, binary=None, secret="correct-horse-42", trust_local_peers=False, extra_env=None,
                 write_config=True, user=None, config=None, prepare=None, port=None):
        """write_config=False starts from a missing server.json: the server's very first start. `user`
        (uid, gid) runs the server as that user through setpriv (the test runs as root). `config` adds
        sections to server.json, and keys to its "server" one. `prepare` is called with the home before
        the server starts. `port` reuses a client port (a restart), else a free one is taken."""
        self.binary = binary or SERVER_BINARY
        self.secret = secret
        self.home = tempfile.mkdtemp(prefix="quarn-client-test-")
        os.chmod(self.home, 0o700)
        folder = os.path.join(self.home, ".ostrelterminal")
        os.makedirs(folder, mode=0o700)
        if write_config:
            document = {"server": {"secret_key": secret, "trust_local_peers": trust_local_peers,
                                   "log_to_file": False}}
            # The MCP host of each test server on a port of its own, not the shared default.
            document["mcp"] = {"port": free_port()}
            for section, values in (config or {}).items():
                if section == "server":
                    document["server"].update(values)
                else:
                    document[section] = values
            with open(os.path.join(folder, "server.json"), "w") as f:
                json.dump(document, f)
        self.port = port or free_port()
        self.config_port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("TERMINAL_SERVER_CONFIG_FILE", "USERPROFILE", "PORT", "CONFIG_PORT", "TLS_CERT_FILE",
                            "TLS_KEY_FILE", "DISPLAY", "WAYLAND_DISPLAY", "QUARN_LATENCY_LOG")}
        env.update({"HOME": self.home, "PORT": str(self.port), "CONFIG_PORT": str(self.config_port),
                    "SPDLOG_LEVEL": "info", "SHELL": "/bin/sh"})
        env.update(extra_env or {})
        command = [self.binary]
        if user is not None:
            uid, gid = user
            for root, dirs, files in os.walk(self.home):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, uid, gid)
            command = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + command
        if prepare:
            prepare(self.home)
        self.command, self.env = command, env
        self.lines = []
        self.cond = threading.Condition()
        self._start()

    def _start(self):
        # Counted before the start: the reader may take the new line in before this thread runs again.
        listening = f"Server listening on 0.0.0.0:{self.port}"
        with self.cond:
            seen = sum(1 for line in self.lines if listening in line)
        self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.wait_for_count(listening, seen + 1):
            self.stop()
            raise RuntimeError("server did not start:\n" + "\n".join(self.lines))

    def restart(self):
        """Stops the process and starts it again in the same home and on the same ports; the log goes on."""
        self._terminate()
        self._start()

    def wait_for_count(self, text, count, timeout=DEADLINE):
        """Whether `count` log lines containing `text` appear within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(1 for line in self.lines if text in line) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None and not self.reader.is_alive():
                    return False
                self.cond.wait(remaining)
            return True

    def _read(self):
        for raw in self.process.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, text, timeout=DEADLINE):
        """The first log line containing `text`, waiting for it up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None and not self.reader.is_alive():
                    return None
                self.cond.wait(remaining)

    def log_text(self):
        with self.cond:
            return "\n".join(self.lines)

    def _terminate(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=10)
        self.process.stdout.close()

    def stop(self):
        self._terminate()
        shutil.rmtree(self.home, ignore_errors=True)
