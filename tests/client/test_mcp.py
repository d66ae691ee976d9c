"""End-to-end tests of quarn-server's MCP host: the official TypeScript SDK drives bash sessions made by
the protocol client, raw HTTP checks the error table, curl the access rules (Host and Origin guards,
bearer token, TLS on a non-loopback address, another local user), and the settings restart the host.
Run: test_mcp.py --server PATH --modules NODE_MODULES [unittest options]."""

import argparse
import http.client
import ipaddress
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import server_fixture
from quarn_client import DEADLINE, Client
from server_fixture import Server, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = None
TOKEN = "Tok3nForTheMcpTests0123456789abc"

HEXDUMP = r"""
import os, sys, termios, tty
saved = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, b"HEXDUMP-READY\r\n")
try:
    while True:
        data = os.read(0, 256)
        if not data or data == b"QUIT":
            break
        os.write(1, ("HEX " + " ".join("%02X" % b for b in data) + ".\r\n").encode())
finally:
    termios.tcsetattr(0, termios.TCSADRAIN, saved)
"""


def node(*args, timeout=DEADLINE * 4):
    env = dict(os.environ, NODE_PATH=MODULES)
    return subprocess.run(["node", os.path.join(HERE, "mcp_sdk_client.cjs"), *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


def wait_until(condition, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def own_address():
    """A non-loopback IPv4 address of this machine, or None."""
    try:
        listing = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True).stdout)
    except (OSError, ValueError):
        return None
    for interface in listing:
        for entry in interface.get("addr_info", []):
            if entry.get("family") == "inet" and not ipaddress.ip_address(entry["local"]).is_loopback:
                return entry["local"]
    return None


def curl(*args, user=None, version=False):
    """(status, body) of one curl call, with the HTTP version first when asked; status 0 when the
    connection ended without an answer."""
    command = ["curl", "-sS", "-o", "-", "-w", "\n%{http_version} %{http_code}", "--max-time", "30", *args]
    if user:
        command = ["runuser", "-u", user, "--"] + command
    done = subprocess.run(command, capture_output=True, text=True)
    body, _, tail = done.stdout.rpartition("\n")
    used, _, status = tail.partition(" ")
    return (used, int(status or 0), body) if version else (int(status or 0), body)


def h2_client(url, ca=None):
    """Node's HTTP/2 client through its scenario (mcp_h2_client.cjs)."""
    return subprocess.run(["node", os.path.join(HERE, "mcp_h2_client.cjs"), url, *([ca] if ca else [])],
                          capture_output=True, text=True, timeout=DEADLINE * 4)


class McpRpc:
    """A raw streamable-HTTP client of one MCP session."""

    def __init__(self, port, path="/terminal/mcp", host="127.0.0.1"):
        self.port, self.path, self.host = port, path, host
        status, headers, events = self.post({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                                             "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                                        "clientInfo": {"name": "raw", "version": "1"}}})
        assert status == 200, (status, events)
        self.session = headers["mcp-session-id"]
        self.initialize_result = events[-1]["result"]
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.next_id = 1

    def post(self, message, session=True, raw_body=None):
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if session and getattr(self, "session", None):
            headers["Mcp-Session-Id"] = self.session
        connection = http.client.HTTPConnection(self.host, self.port, timeout=DEADLINE)
        body = raw_body if raw_body is not None else json.dumps(message)
        connection.request("POST", self.path, body=body, headers=headers)
        response = connection.getresponse()
        text = response.read().decode()
        connection.close()
        events = [json.loads(line[6:]) for line in text.splitlines() if line.startswith("data: {")]
        if not events and text.startswith("{"):
            events = [json.loads(text)]
        return response.status, {k.lower(): v for k, v in response.getheaders()}, events

    def call(self, name, arguments):
        self.next_id += 1
        status, _, events = self.post({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                                       "params": {"name": name, "arguments": arguments}})
        assert status == 200, (status, events)
        return events[-1]


class McpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mcp_port = free_port()
        cls.server = Server(config={"mcp": {"port": cls.mcp_port, "access_token": TOKEN}},
                            extra_env={"SHELL": "/bin/bash"})
        if not cls.server.wait_for(f"MCP host listening on http://127.0.0.1:{cls.mcp_port}"):
            cls.server.stop()
            raise RuntimeError("MCP host did not start:\n" + cls.server.log_text())
        cls.primary = Client.connect("127.0.0.1", cls.server.port, cls.server.secret)
        cls.work = tempfile.mkdtemp(prefix="quarn-mcp-")
        with open(os.path.join(cls.work, "hexdump.py"), "w") as f:
            f.write(HEXDUMP)

    @classmethod
    def tearDownClass(cls):
        cls.primary.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def bash_session(self, integration=False):
        env = {"PS1": "$ "} if integration else {"PS1": "$ ", "QUARN_SHELL_INTEGRATION": "0"}
        self.primary.send({"CreateSession": {"shell": "/bin/bash", "cwd": self.work, "size": {"rows": 24, "cols": 80},
                                             "env": env}})
        session = self.primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(lambda: self.primary.send({"CloseSession": {"session_id": session}}))
        return session

    def url(self):
        return f"http://127.0.0.1:{self.mcp_port}/terminal/mcp"

    def test_sdk_client_drives_bash_sessions(self):
        shell = self.bash_session()
        hexdump = self.bash_session()
        rpc = McpRpc(self.mcp_port)
        self.assertEqual(rpc.initialize_result["protocolVersion"], "2025-03-26")
        # The hex program starts in its own session once its shell has a prompt.
        self.assertTrue(wait_until(lambda: rpc.call("get_screen", {"terminal_id": hexdump})
                                   ["result"]["structuredContent"]["text"] != ""))
        rpc.call("send_command", {"terminal_id": hexdump, "command": "python3 hexdump.py"})
        done = node("scenario", self.url(), shell, hexdump)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for step in ("initialize", "tools/list", "send_command", "get_scrollback", "send_keys", "resize_terminal",
                     "clear_screen", "no schema warning", "bytes"):
            self.assertIn("ok " + step, done.stdout)

    def test_wait_for_prompt_waits_for_the_command(self):
        # With the shell's marks, and without them from the screen alone.
        for integration in (True, False):
            with self.subTest(integration=integration):
                session = self.bash_session(integration)
                done = node("wait", self.url(), session)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("ok wait_for_prompt timeout", done.stdout)
                print(f"integration={integration}: " + done.stdout.replace("\n", "; "), flush=True)

    def test_one_connection_carries_pipelined_split_and_large_exchanges(self):
        # Requests on one kept-alive connection: two sent in one write, one whose body follows its head
        # in pieces, and an answer far larger than the client's receive buffer, read slowly.
        session = self.bash_session()
        rpc = McpRpc(self.mcp_port)
        # Wide lines of backslashes, escaped twice in an answer, make the last answer larger than what
        # the kernel takes of one write on loopback.
        rpc.call("resize_terminal", {"terminal_id": session, "rows": 24, "cols": 1000})
        rpc.call("send_command", {"terminal_id": session, "command": "seq -f '%05g' 1 1500 | awk "
                                  "'{s=$0\" \"; for(i=0;i<980;i++) s=s\"\\\\\"; print s}'"})
        shown = wait_until(lambda: "01500 \\\\" in json.dumps(
            rpc.call("get_scrollback", {"terminal_id": session, "max_lines": 1000})))
        self.assertTrue(shown, rpc.call("get_screen", {"terminal_id": session}))

        def request(number, name, arguments):
            body = json.dumps({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}}).encode()
            head = (f"POST /terminal/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    f"Accept: application/json, text/event-stream\r\nMcp-Session-Id: {rpc.session}\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            return head, body

        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(DEADLINE)
        sock.connect(("127.0.0.1", self.mcp_port))
        self.addCleanup(sock.close)
        received = b""

        def answers(count):
            # The answers' data events, read in small pieces until `count` chunked replies have ended.
            nonlocal received
            while received.count(b"\r\n0\r\n\r\n") < count:
                piece = sock.recv(1024)
                self.assertTrue(piece, received[-200:])
                received += piece
            replies = received.split(b"\r\n0\r\n\r\n")
            received = replies[count]
            found = []
            for reply in replies[:count]:
                head, _, chunked = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                text, rest = b"", chunked
                while rest:
                    size, _, rest = rest.partition(b"\r\n")
                    text, rest = text + rest[:int(size, 16)], rest[int(size, 16) + 2:]
                found += [json.loads(line[6:]) for line in text.decode().splitlines() if line.startswith("data: {")]
            return found

        first, second = request(11, "get_screen", {"terminal_id": session}), request(12, "get_terminal_info",
                                                                                    {"terminal_id": session})
        sock.sendall(first[0] + first[1] + second[0] + second[1])
        self.assertEqual([event["id"] for event in answers(2)], [11, 12])

        head, body = request(13, "get_screen", {"terminal_id": session})
        for piece in (head + body[:5], body[5:20], body[20:]):
            sock.sendall(piece)
        self.assertEqual([event["id"] for event in answers(1)], [13])

        head, body = request(14, "get_scrollback", {"terminal_id": session, "max_lines": 1000})
        sock.sendall(head + body)
        [large] = answers(1)
        lines = large["result"]["structuredContent"]["lines"]
        self.assertEqual(len(lines), 1000)
        self.assertTrue(any(line.startswith("01500 \\\\") for line in lines[-5:]), lines[-5:])

    def test_sdk_client_resumes_a_broken_stream(self):
        done = node("resume", self.url())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_error_table(self):
        rpc = McpRpc(self.mcp_port)
        missing = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
        live = self.bash_session()
        cases = [
            ("get_screen", {"terminal_id": "not-a-uuid"}, -32602, "invalid terminal_id: "),
            ("get_terminal_info", {"terminal_id": missing}, -32602, "terminal not found"),
            ("get_scrollback", {"terminal_id": missing}, -32602, "terminal not found"),
            ("send_input", {"terminal_id": missing, "text": "y"}, -32603, f"SessionNotFound(SessionId({missing}))"),
            ("send_keys", {"terminal_id": "bad", "keys": "enter"}, -32602, "unknown key: enter"),
            ("send_keys", {"terminal_id": "bad", "keys": "Ctrl+1"}, -32602, "unknown key: Ctrl+1"),
            ("resize_terminal", {"terminal_id": live, "rows": 0, "cols": 80}, -32602,
             "rows and cols must be between 1 and 1000"),
            ("no_such_tool", {}, -32602, "tool not found"),
        ]
        for name, arguments, code, message in cases:
            answer = rpc.call(name, arguments)
            self.assertEqual(answer["error"]["code"], code, (name, answer))
            self.assertTrue(answer["error"]["message"].startswith(message), (name, answer))
        for name, arguments in (("get_screen", {}), ("resize_terminal", {"terminal_id": live, "rows": 65536,
                                                                          "cols": 80})):
            result = rpc.call(name, arguments)["result"]
            self.assertTrue(result["isError"])
            self.assertTrue(result["content"][0]["text"].startswith("failed to deserialize parameters: "), result)
        status, _, events = rpc.post(None, raw_body='[{"jsonrpc":"2.0","id":1,"method":"ping"}]')
        self.assertEqual(status, 400)
        self.assertEqual(events[0]["error"]["code"], -32600)

    def test_host_and_origin_guards(self):
        url = self.url()
        self.assertEqual(curl("-H", "Host: evil.example", url)[0], 403)
        self.assertEqual(curl("-H", "Host:", url), (400, "Bad Request: missing Host header"))
        self.assertEqual(curl("-H", "Origin: https://evil.example", url), (403, "Forbidden: Origin is not allowed"))
        self.assertEqual(curl(f"http://127.0.0.1:{self.mcp_port}/elsewhere")[0], 404)

    def test_http2_answers_as_http1_does(self):
        url = self.url()
        initialize = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
        requests = [(url,), ("-H", "Host: evil.example", url), ("-H", "Origin: https://evil.example", url),
                    (f"http://127.0.0.1:{self.mcp_port}/elsewhere",),
                    ("-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
                     "-d", initialize, url)]
        for args in requests:
            expected = curl("--http1.1", *args)
            # Prior knowledge, and the upgrade of an HTTP/1.1 request ("Upgrade: h2c").
            for mode in ("--http2-prior-knowledge", "--http2"):
                self.assertEqual(curl(mode, *args, version=True), ("2", *expected), (mode, args))
        done = h2_client(url)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for step in ("initialize", "concurrent", "cancel", "limit"):
            self.assertIn("ok " + step, done.stdout)

    def test_other_local_user_needs_the_token(self):
        if os.geteuid() != 0 or not shutil.which("runuser"):
            self.skipTest("needs root and runuser to act as another user")
        self.assertEqual(curl(self.url(), user="nobody"), (401, "invalid or missing bearer token"))
        status, _ = curl("-H", f"Authorization: Bearer {TOKEN}", "-H", "Host: localhost", self.url(), user="nobody")
        self.assertEqual(status, 400)  # past the token: a GET without a session

    def test_sessions_are_per_endpoint_and_bounded(self):
        rpc = McpRpc(self.mcp_port)
        other = McpRpc.__new__(McpRpc)
        other.port, other.path, other.host, other.session = self.mcp_port, "/device/mcp", "127.0.0.1", rpc.session
        status, _, _ = other.post({"jsonrpc": "2.0", "id": 1, "method": "ping"})
        self.assertEqual(status, 404)
        # 2,000 sessions leave at most 1,024; the newest still answers.
        connection = http.client.HTTPConnection("127.0.0.1", self.mcp_port, timeout=DEADLINE)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
        last = None
        for _ in range(2000):
            connection.request("POST", "/terminal/mcp", body=body, headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            response.read()
            last = response.getheader("Mcp-Session-Id")
        connection.close()
        alive = 0
        probe = McpRpc.__new__(McpRpc)
        probe.port, probe.path, probe.host = self.mcp_port, "/terminal/mcp", "127.0.0.1"
        probe.session = last
        self.assertEqual(probe.post({"jsonrpc": "2.0", "id": 2, "method": "ping"})[0], 200)
        probe.session = rpc.session
        self.assertEqual(probe.post({"jsonrpc": "2.0", "id": 2, "method": "ping"})[0], 404)


class McpLifecycleTest(unittest.TestCase):
    def test_tls_serves_other_addresses_with_the_token(self):
        address = own_address()
        if address is None:
            self.skipTest("this machine has no non-loopback IPv4 address")
        port = free_port()
        server = Server(config={"mcp": {"port": port, "bind_address": "0.0.0.0", "access_token": TOKEN}})
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for(f"MCP host listening on 0.0.0.0:{port} (HTTPS; loopback peers may use HTTP)"),
                        server.log_text())
        root = os.path.join(server.home, ".ostrelterminal", "certs", "quarn-server", "root-ca.pem")
        url = f"https://localhost:{port}/terminal/mcp"
        tls = ["--cacert", root, "--resolve", f"localhost:{port}:{address}"]
        self.assertEqual(curl(*tls, url), (401, "invalid or missing bearer token"))
        for bad in (f"bearer {TOKEN}", f"Bearer {TOKEN} ", f"Basic {TOKEN}", f"Bearer {TOKEN[:-1]}"):
            self.assertEqual(curl(*tls, "-H", f"Authorization: {bad}", url)[0], 401, bad)
        self.assertEqual(curl(*tls, "-H", f"Authorization: Bearer {TOKEN}", url)[0], 400)  # GET without session
        initialize = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
        status, body = curl(*tls, "-H", f"Authorization: Bearer {TOKEN}", "-H", "Content-Type: application/json",
                            "-d", initialize, url)
        self.assertEqual(status, 200)
        self.assertIn("quarn-terminal-mcp", body)
        # A remote peer with the token but the server's address as Host is refused by the session layer.
        status, body = curl("-k", "-H", f"Authorization: Bearer {TOKEN}",
                            f"https://{address}:{port}/terminal/mcp")
        self.assertEqual((status, body), (403, "Forbidden: Host header is not allowed"))
        # Plain HTTP from another address gets no answer; from loopback it is served without a token.
        self.assertEqual(curl(f"http://{address}:{port}/terminal/mcp")[0], 0)
        self.assertEqual(curl(f"http://127.0.0.1:{port}/terminal/mcp")[0], 400)
        # A loopback peer that starts a handshake is served over TLS.
        self.assertEqual(curl("--cacert", root, f"https://localhost:{port}/terminal/mcp")[0], 400)
        # HTTP/2 by ALPN gives the same answers; HTTP/1.1 stays the answer to a client that asks for it.
        bearer = ("-H", f"Authorization: Bearer {TOKEN}")
        for args in ((url,), (*bearer, f"https://localhost:{port}/elsewhere"), (*bearer, "-H", "Content-Type: application/json",
                                                      "-d", initialize, url)):
            expected = curl("--http1.1", *tls, *args, version=True)
            self.assertEqual(expected[0], "1.1")
            self.assertEqual(curl("--http2", *tls, *args, version=True), ("2", *expected[1:]), args)
        done = h2_client(f"https://localhost:{port}/terminal/mcp", root)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_port_in_use_is_reported_and_the_server_keeps_running(self):
        port = free_port()
        holder = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "SYSTEM:true"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        def listening():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", port)) == 0
        self.assertTrue(wait_until(listening))
        server = Server(config={"mcp": {"port": port}})
        self.addCleanup(server.stop)
        line = server.wait_for(f"MCP bind 127.0.0.1:{port} failed: ")
        self.assertIsNotNone(line, server.log_text())
        self.assertIn("ERROR", line.upper())
        client = Client.connect("127.0.0.1", server.port, server.secret)
        client.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", required=True)
    args, rest = parser.parse_known_args()
    MODULES = args.modules
    sys.argv = [sys.argv[0]] + rest
    server_fixture.run_tests()
