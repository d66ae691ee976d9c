"""Side doors into the owner's terminals, tried against the real quarn-server as another local user
(nobody, through runuser) and as a page of another local site: a port forward of the MCP port, set-up
commands that would carry the MCP token, a page that opens the addon bridge, a second daemon for a
connected addon, and sockets that children inherit. Exits 77 (skipped) unless run as root.
Run: test_side_doors.py --server PATH [unittest options]."""

import base64
import hashlib
import http.client
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from quarn_client import DEADLINE, OP_TEXT, Client, WebSocket
import server_fixture
from server_fixture import Server, free_port, run_tests
from vrq_client import RequestConnection

# Fresh each run: another run's curl on this machine must not show the watcher this run's token.
TOKEN = secrets.token_hex(16)
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "side-door", "version": "1"}}})


def wait_until(condition, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def curl_status(*args, user=None):
    command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", *args]
    if user:
        command = ["runuser", "-u", user, "--"] + command
    done = subprocess.run(command, capture_output=True, text=True)
    return int(done.stdout or 0)


def sign_in(server):
    """The Web UI cookie of a running server, from the ticket `quarn-server --open` prints (its opener is a
    stand-in that opens nothing)."""
    tools = tempfile.mkdtemp(prefix="quarn-side-door-tools-")
    try:
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o700)
        env = dict(server.env, PATH=tools + os.pathsep + server.env.get("PATH", ""))
        done = subprocess.run([server.binary, "--open"], env=env, capture_output=True, text=True, timeout=DEADLINE)
    finally:
        shutil.rmtree(tools, ignore_errors=True)
    target = re.search(r"^Web UI: http://localhost:\d+(/\?ticket=\S+)$", done.stdout, re.M).group(1)
    connection = http.client.HTTPConnection("127.0.0.1", server.config_port, timeout=DEADLINE)
    connection.request("GET", target, headers={"Host": f"localhost:{server.config_port}"})
    cookie = connection.getresponse().getheader("Set-Cookie").split(";")[0]
    connection.close()
    return cookie


def web_call(server, cookie, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.config_port, timeout=DEADLINE)
    connection.request(method, path, body=None if body is None else json.dumps(body),
                       headers={"Host": f"localhost:{server.config_port}", "Cookie": cookie,
                                "Content-Type": "application/json"})
    answer = connection.getresponse()
    data = answer.read()
    connection.close()
    return answer.status, json.loads(data) if data.startswith(b"{") else data


def bridge_socket(port, origin=None):
    """A WebSocket to the addon bridge, or the status line that refused the upgrade."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    key = base64.b64encode(os.urandom(16)).decode()
    head = (f"GET /addon/bridge HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
    if origin:
        head += f"Origin: {origin}\r\n"
    sock.sendall((head + "\r\n").encode())
    ws = WebSocket(sock)
    while b"\r\n\r\n" not in ws.buffer:
        ws._fill()
    answer, _, rest = bytes(ws.buffer).partition(b"\r\n\r\n")
    ws.buffer = bytearray(rest)
    status = answer.split(b"\r\n")[0].decode()
    if " 101 " not in status:
        sock.close()
        return status
    expected = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    assert expected in answer
    return ws


def text_frame(ws):
    """The next text frame's JSON, or None when the connection closes first."""
    try:
        while True:
            opcode, payload = ws.recv_frame()
            if opcode == OP_TEXT:
                return json.loads(payload)
            if opcode == 8:
                return None
    except (OSError, ConnectionError, Exception):  # noqa: BLE001  a closed connection is the answer
        return None


def socket_inodes(pid):
    """The socket inodes among the open descriptors of a process."""
    found = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for name in names:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(target)
    return found


class SideDoorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mcp_port = free_port()
        cls.proxy_start = free_port()
        while cls.in_proxy_range(cls.mcp_port):
            cls.proxy_start = free_port()
        cls.work = tempfile.mkdtemp(prefix="quarn-side-doors-")
        os.chmod(cls.work, 0o755)

        # A stand-in screen server that writes down what it inherited, then waits.
        def install(home):
            bin_dir = os.path.join(home, ".ostrelterminal", "bin")
            os.makedirs(bin_dir)
            stand_in = os.path.join(bin_dir, "quarn-screen-server")
            with open(stand_in, "w") as f:
                f.write("#!/bin/sh\n"
                        f"for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > {cls.work}/screen-fds.tmp\n"
                        f"mv {cls.work}/screen-fds.tmp {cls.work}/screen-fds\n"
                        "exec sleep 600\n")
            os.chmod(stand_in, 0o755)

        cls.server = Server(prepare=install, extra_env={"SHELL": "/bin/bash"},
                            config={"mcp": {"port": cls.mcp_port, "access_token": TOKEN},
                                    "server": {"proxy_port_start": cls.proxy_start,
                                               "proxy_port_end": cls.proxy_start + 20},
                                    "remote_desktop": {"enabled": True}})
        if not cls.server.wait_for(f"MCP host listening on http://127.0.0.1:{cls.mcp_port}"):
            cls.server.stop()
            raise RuntimeError("the MCP host did not start:\n" + cls.server.log_text())
        cls.primary = Client.connect("127.0.0.1", cls.server.port, cls.server.secret)

    @classmethod
    def tearDownClass(cls):
        cls.primary.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def in_proxy_range(cls, port):
        return cls.proxy_start <= port <= cls.proxy_start + 20

    def forward(self, port):
        self.primary.send({"RequestReverseProxy": {"target_port": port,
                                                   "auth_token": self.primary.hello_ack["auth_token"]}})
        return self.primary.recv_until("ReverseProxyReady")

    def test_1_no_port_forward_hands_the_mcp_port_to_another_user(self):
        # The MCP port itself is refused as a target.
        refused = self.forward(self.mcp_port)
        self.assertEqual((refused["proxy_port"], refused.get("error")),
                         (0, f"Target port {self.mcp_port} is this server's own MCP port and cannot be forwarded"))
        # A forward made to another port, to which the MCP host then moves: what arrives through it is never
        # taken for the owner's, from another user or from the owner.
        spare = free_port()
        while self.in_proxy_range(spare):  # a port of the proxy range is refused as a target
            spare = free_port()
        holder = socket.create_server(("127.0.0.1", spare))
        ready = self.forward(spare)
        holder.close()
        self.assertIsNone(ready.get("error"), ready)
        proxy = ready["proxy_port"]
        cookie = sign_in(self.server)
        status, form = web_call(self.server, cookie, "GET", "/api/mcp")
        self.assertEqual(status, 200, form)
        self.assertEqual(web_call(self.server, cookie, "PUT", "/api/mcp", dict(form, port=spare))[0], 200)
        try:
            self.assertTrue(self.server.wait_for(f"MCP host listening on http://127.0.0.1:{spare}"),
                            self.server.log_text())
            initialize = ("-k", "-X", "POST", "-H", "Host: localhost", "-H", "Content-Type: application/json",
                          "-H", "Accept: application/json, text/event-stream", "--data", INITIALIZE)
            self.assertEqual(curl_status(*initialize, f"http://127.0.0.1:{spare}/terminal/mcp"), 200)  # the owner
            through = f"https://127.0.0.1:{proxy}/terminal/mcp"
            self.assertEqual(curl_status(*initialize, through, user="nobody"), 401)
            self.assertEqual(curl_status(*initialize, through), 401)
            self.assertEqual(curl_status(*initialize, "-H", f"Authorization: Bearer {TOKEN}", through,
                                         user="nobody"), 200)
        finally:
            web_call(self.server, cookie, "PUT", "/api/mcp", dict(form, port=self.mcp_port))
            self.server.wait_for_count(f"MCP host listening on http://127.0.0.1:{self.mcp_port}", 2)

    def test_2_no_set_up_command_carries_the_token(self):
        # A stand-in agent that writes its arguments down and stays a moment.
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {self.work}/claude-args\nsleep 3\n")
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        self.primary.send({"CreateSession": {"shell": "/bin/bash", "cwd": self.work, "size": {"rows": 24, "cols": 200},
                                             "env": {"PATH": bin_dir + ":/usr/bin:/bin"}}})
        session = self.primary.recv_until("SessionCreated")["session_id"]
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=self.primary.hello_ack["auth_token"], session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 200}}})
        terminal.send({"Input": {"session_id": session, "data": list(b"echo re''ady\r")}})
        terminal.recv_output_until(b"ready")
        # Another user reads every command line while the set-up is typed and run (the token it looks for
        # comes on its standard input, so that its own command line does not hold it).
        watcher = subprocess.Popen(
            ["runuser", "-u", "nobody", "--", SYSTEM_PYTHON, "-c",
             "import glob, sys, time\n"
             "token = sys.stdin.readline().strip()\n"
             "end = time.monotonic() + 8\n"
             "while time.monotonic() < end:\n"
             "    for name in glob.glob('/proc/[0-9]*/cmdline'):\n"
             "        try:\n"
             "            text = open(name, 'rb').read()\n"
             "        except OSError:\n"
             "            continue\n"
             "        if token.encode() in text:\n"
             "            print('seen', name)\n"
             "            sys.exit(0)\n"
             "print('never')\n"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        watcher.stdin.write(TOKEN + "\n")
        watcher.stdin.flush()
        requests = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                             self.primary.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        response = requests.call({"SetupMcpApp": {"session_id": session, "executable": "claude"}})
        self.assertEqual(response.ended, "end", response.text)
        terminal.recv_output_until(b"Bearer")
        terminal.send({"Input": {"session_id": session, "data": list(b"\r")}})
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.work, "claude-args"))))
        self.assertEqual(watcher.communicate(timeout=DEADLINE)[0].strip(), "never")
        with open(os.path.join(self.work, "claude-args")) as f:
            arguments = f.read()
        self.assertIn("Authorization: Bearer ${QUARN_MCP_TOKEN}", arguments)
        self.assertNotIn(TOKEN, arguments)
        self.primary.send({"CloseSession": {"session_id": session}})

    def test_3_the_addon_bridge_takes_only_its_own_pages_and_one_daemon(self):
        # A page of another local site (the owner's browser: the owner's uid, no token) is refused.
        for origin in (f"http://localhost:{self.mcp_port + 1}", "http://localhost", "http://127.0.0.1:3000",
                       "https://evil.example"):
            answer = bridge_socket(self.mcp_port, origin)
            self.assertIsInstance(answer, str, f"{origin} opened the bridge")
            self.assertIn(" 403 ", answer, origin)
        # The MCP port's own page, and a daemon that sends no Origin, are taken.
        own = bridge_socket(self.mcp_port, f"http://localhost:{self.mcp_port}")
        self.assertIsInstance(own, WebSocket)
        own.send_text(json.dumps({"type": "hello", "addon": "side-door"}))
        self.assertEqual(text_frame(own)["type"], "welcome")
        # A second daemon for the connected addon gets no welcome, and the first keeps its place.
        second = bridge_socket(self.mcp_port)
        self.assertIsInstance(second, WebSocket)
        second.send_text(json.dumps({"type": "hello", "addon": "side-door"}))
        self.assertIsNone(text_frame(second))
        own.send_text(json.dumps({"type": "ping", "id": 7}))
        self.assertEqual(text_frame(own), {"id": 7, "type": "pong"})
        self.assertTrue(self.server.wait_for("addon bridge: a daemon is already connected for 'side-door'"))
        own.sock.close()
        second.sock.close()

    def test_4_children_inherit_no_socket_of_the_server(self):
        listed = os.path.join(self.work, "screen-fds")
        self.assertTrue(wait_until(lambda: os.path.exists(listed)), self.server.log_text())
        with open(listed) as f:
            inherited = {line.strip() for line in f if line.startswith("socket:[")}
        self.assertEqual(inherited, set())
        # A terminal's shell holds none of the server's sockets either.
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        self.primary.recv_until("SessionCreated")
        server_sockets = socket_inodes(self.server.process.pid)
        self.assertTrue(server_sockets)
        children = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == self.server.process.pid:
                children.append(int(name))
        self.assertTrue(children)
        for child in children:
            self.assertEqual(socket_inodes(child) & server_sockets, set(), child)


class OpenFileLimitTest(unittest.TestCase):
    def test_the_server_raises_its_soft_limit_of_open_files_to_the_hard_one(self):
        wrapper_dir = tempfile.mkdtemp(prefix="quarn-limit-")
        self.addCleanup(shutil.rmtree, wrapper_dir, True)
        wrapper = os.path.join(wrapper_dir, "quarn-server")
        real = os.path.abspath(server_fixture.SERVER_BINARY)
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec prlimit --nofile=1024:4096 {real} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        server = Server(binary=wrapper)
        self.addCleanup(server.stop)
        with open(f"/proc/{server.process.pid}/limits") as f:
            line = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["4096", "4096"], line)
        self.assertTrue(server.wait_for("Raised the limit of open files from 1024 to 4096"))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root (the attacks run as user nobody)", flush=True)
        sys.exit(77)
    run_tests()
