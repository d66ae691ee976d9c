"""The MCP settings, endpoint and template routes against the real quarn-server with a session cookie:
the settings' trimming and refusals read back from server.json, the token profile in the environment tree
and in a live shell, the endpoint list with an addon daemon connected over "/addon/bridge" (python3-
websockets), the host moving to a new port (the official SDK client), and the template edits.
Run with Debian's python3: test_mcp_routes.py --server PATH --modules NODE_MODULES [unittest options]."""

import argparse
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

import web_fixture
from web_fixture import DEADLINE, Server, get, parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from quarn_client import Client, message_body, message_name  # noqa: E402
from server_fixture import free_port  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SECRET = "correct-horse-42"
SNAPSHOT_LENGTH = 9  # ServerInfo ... KnownAppList after the handshake
MODULES = None
HERE = os.path.dirname(os.path.abspath(__file__))
UNPRESENTABLE = "Configuration validation failed: mcp.access_token must be visible ASCII without quotes, " \
                "backslashes, $ or `"


def install_addon(home):
    folder = os.path.join(home, ".ostrelterminal", "addons")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "probe.json"), "w") as f:
        json.dump({"id": "probe", "name": "Probe Tools", "description": "", "author": "", "email": "", "date": "",
                   "type": "mcp"}, f)
    with open(os.path.join(folder, "probe.js"), "w") as f:
        f.write("function list_tools() { return '[]'; }\n")


def wait_until(condition, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def api(port, cookie, method, target, body=None):
    """(status, JSON body or text) of one call of the config port's API."""
    data = b"" if body is None else json.dumps(body).encode()
    headers = {"Cookie": cookie, "Content-Type": "application/json"}
    status, _, response_headers, _, payload = parse(get(port, target, headers, method, data))
    if response_headers.get("content-type", "").startswith("application/json"):
        return status, json.loads(payload)
    return status, payload.decode()


def refuses(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


def sdk_server_name(port):
    """The server name the SDK client gets at the port's terminal endpoint, or None."""
    done = subprocess.run(["node", os.path.join(HERE, "..", "client", "mcp_addon_client.cjs"), "steps",
                           f"http://127.0.0.1:{port}/terminal/mcp", "[]"],
                          env=dict(os.environ, NODE_PATH=MODULES), capture_output=True, text=True, timeout=DEADLINE)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])["server"]["name"]


def sign_in(server):
    """The Web UI cookie of a running server, from the ticket that `quarn-server --open` prints (its
    opener is a stand-in that opens nothing)."""
    tools = tempfile.mkdtemp(prefix="quarn-web-tools-")
    try:
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o700)
        env = dict(server.env, PATH=tools + os.pathsep + server.env.get("PATH", ""))
        done = subprocess.run([server.binary, "--open"], env=env, capture_output=True, text=True, timeout=DEADLINE)
    finally:
        shutil.rmtree(tools, ignore_errors=True)
    match = re.search(r"^Web UI: http://localhost:\d+(/\?ticket=\S+)$", done.stdout, re.M)
    if not match:
        raise RuntimeError("quarn-server --open printed no address: " + done.stdout + done.stderr)
    _, _, headers, _, _ = parse(get(server.config_port, match.group(1)))
    return headers["set-cookie"].split(";")[0]


class McpRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The MCP host on a port of its own from the start: the shared default may be taken.
        mcp_port = free_port()
        cls.server = Server(config={"mcp": {"port": mcp_port}}, prepare=install_addon)
        cls.port = cls.server.config_port
        try:
            if not cls.server.wait_for(f"MCP host listening on http://127.0.0.1:{mcp_port}"):
                raise RuntimeError("the MCP host did not start:\n" + cls.server.log_text())
            cls.cookie = sign_in(cls.server)
        except Exception:
            cls.server.stop()
            raise
        cls.config_file = os.path.join(cls.server.home, ".ostrelterminal", "server.json")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def call(self, method, target, body=None):
        return api(self.port, self.cookie, method, target, body)

    def stored(self):
        with open(self.config_file) as f:
            return json.load(f)

    def settings(self):
        status, form = self.call("GET", "/api/mcp")
        self.assertEqual(status, 200)
        return form

    def test_settings_form(self):
        form = self.settings()
        self.assertEqual(list(form), ["enabled", "port", "bindAddress", "accessToken", "streamThrottleMs"])
        token = form["accessToken"]
        self.assertRegex(token, r"^[A-Za-z0-9]{32}$")
        base = dict(form)
        cases = [
            (dict(base, accessToken="   "), 400, "Configuration validation failed: mcp.access_token must be set"),
            (dict(base, accessToken='ab"cd'), 400, UNPRESENTABLE),
            (dict(base, accessToken="$(id)"), 400, UNPRESENTABLE),
            (dict(base, accessToken="tok`x`"), 400, UNPRESENTABLE),
            ({k: v for k, v in base.items() if k != "streamThrottleMs"}, 400, "Bad request: invalid JSON body: "),
        ]
        for body, status, error in cases:
            with self.subTest(body=body):
                before = self.stored()
                got_status, got = self.call("PUT", "/api/mcp", body)
                self.assertEqual(got_status, status, got)
                self.assertTrue(got["error"].startswith(error), got)
                self.assertEqual(self.stored(), before)
        self.assertIn("streamThrottleMs", self.call("PUT", "/api/mcp", cases[-1][0])[1]["error"])

        status, saved = self.call("PUT", "/api/mcp", dict(base, accessToken="  Fresh-token_1  ", streamThrottleMs=250))
        self.assertEqual((status, saved["accessToken"], saved["streamThrottleMs"]), (200, "Fresh-token_1", 250))
        self.assertEqual(self.settings()["accessToken"], "Fresh-token_1")
        self.assertEqual(self.stored()["mcp"]["stream_throttle_ms"], 250)
        self.assertEqual(self.call("PUT", "/api/mcp", base)[0], 200)

    def tree_ids(self):
        status, tree = self.call("GET", "/api/environment")
        self.assertEqual(status, 200)
        return [node["id"] for node in tree["root"]["children"]]

    def test_disabling_removes_the_token_profile(self):
        form = self.settings()
        status, leaf = self.call("POST", "/api/environment/nodes", {"kind": "leaf", "name": "Other"})
        self.assertEqual(status, 200)
        self.assertEqual(self.tree_ids()[0], "mcp-token")
        self.assertEqual(self.call("PUT", "/api/mcp", dict(form, enabled=False))[0], 200)
        self.assertNotIn("mcp-token", self.tree_ids())
        self.assertTrue(wait_until(lambda: refuses(form["port"])))
        self.assertEqual(self.call("PUT", "/api/mcp", dict(form, enabled=True))[0], 200)
        self.assertEqual(self.tree_ids()[0], "mcp-token")
        self.assertIsNotNone(wait_until(lambda: sdk_server_name(form["port"])))
        self.call("DELETE", f"/api/environment/nodes/{leaf['id']}")

    def test_token_reaches_a_live_shell(self):
        client = Client.connect("127.0.0.1", self.server.port, SECRET)
        self.addCleanup(client.close)
        for _ in range(SNAPSHOT_LENGTH):
            client.recv()
        client.send({"CreateSession": {"shell": "/bin/bash", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = client.recv_until("SessionCreated")["session_id"]
        token = client.hello_ack["auth_token"]
        terminal = Client.connect("127.0.0.1", self.server.port, SECRET, kind="Terminal", token=token,
                                  session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        requests = RequestConnection.connect("127.0.0.1", self.server.port, SECRET, token)
        self.addCleanup(requests.close)

        def printed_token(marker):
            response = requests.wait(requests.request({"ApplyEnvironment": {
                "session_id": session, "environment_id": "mcp-token", "enabled": True}}))
            (message, _), = response.messages
            self.assertIsNone(message_body(message).get("error"))
            # The echoed command line holds "<%s:%s>" and the marker apart; the output joins them.
            command = f'printf "<%s:%s>\\n" {marker} "$QUARN_MCP_TOKEN"\r'
            terminal.send({"Input": {"session_id": session, "data": list(command.encode())}})
            seen, start = b"", f"<{marker}:".encode()
            while True:
                message = terminal.recv()
                if message_name(message) == "Output":
                    seen += bytes(message_body(message)["data"])
                    found = seen.find(start)
                    if found >= 0 and b">" in seen[found:]:
                        return seen[found + len(start):seen.index(b">", found)].decode()

        form = self.settings()
        self.assertEqual(printed_token("one"), form["accessToken"])
        self.assertEqual(self.call("PUT", "/api/mcp", dict(form, accessToken="Next-Token-42"))[0], 200)
        self.assertEqual(printed_token("two"), "Next-Token-42")
        self.assertEqual(self.call("PUT", "/api/mcp", form)[0], 200)

    def test_endpoints_with_and_without_a_daemon(self):
        def endpoints():
            status, listed = self.call("GET", "/api/mcp/endpoints")
            self.assertEqual(status, 200)
            return listed

        listed = endpoints()
        builtin = [entry for entry in listed if entry["kind"] == "builtin"]
        self.assertEqual(builtin, [{"id": "terminal", "name": "quarn-terminal-mcp", "kind": "builtin"},
                                   {"id": "device", "name": "quarn-device-mcp", "kind": "builtin"}])
        self.assertEqual(listed[:len(builtin)], builtin)
        probe = next(entry for entry in listed if entry["id"] == "probe")
        self.assertEqual(probe, {"id": "probe", "name": "Probe Tools", "kind": "addon", "daemonConnected": False})
        self.assertTrue(all(entry["kind"] == "addon" and "daemonConnected" in entry for entry in listed[len(builtin):]))

        port = self.settings()["port"]

        async def with_daemon(check):
            async with websockets.connect(f"ws://127.0.0.1:{port}/addon/bridge") as ws:
                await ws.send('{"type":"hello","addon":"probe"}')
                await ws.recv()
                return await asyncio.get_running_loop().run_in_executor(None, check)

        connected = asyncio.run(with_daemon(lambda: next(e for e in endpoints() if e["id"] == "probe")))
        self.assertTrue(connected["daemonConnected"])
        self.assertTrue(wait_until(lambda: not next(e for e in endpoints() if e["id"] == "probe")["daemonConnected"]))

    def test_new_port_restarts_the_host(self):
        form = self.settings()
        old, new = form["port"], free_port()
        self.assertEqual(sdk_server_name(old), "quarn-terminal-mcp")
        self.assertEqual(self.call("PUT", "/api/mcp", dict(form, port=new))[0], 200)
        self.assertEqual(wait_until(lambda: sdk_server_name(new)), "quarn-terminal-mcp")
        self.assertTrue(wait_until(lambda: refuses(old)))
        self.assertEqual(self.call("PUT", "/api/mcp", form)[0], 200)
        self.assertEqual(wait_until(lambda: sdk_server_name(old)), "quarn-terminal-mcp")

    def test_templates(self):
        status, listed = self.call("GET", "/api/mcp/templates")
        self.assertEqual(status, 200)
        ids = [entry["id"] for entry in listed]
        self.assertEqual(ids[:2], ["claude", "codex"])
        claude = listed[0]
        self.assertEqual(list(claude), ["id", "displayName", "executable", "template", "description", "builtin",
                                        "modified", "preview"])
        self.assertEqual((claude["builtin"], claude["modified"]), (True, False))
        port = self.settings()["port"]
        self.assertEqual(claude["preview"], f"claude mcp add --transport http quarn-mcp http://localhost:{port}/terminal/mcp "
                                            "--header 'Authorization: Bearer ${QUARN_MCP_TOKEN}'")

        update = {"displayName": " Claude (team) ", "executable": " claude ", "template": " {executable} x "}
        status, saved = self.call("PUT", "/api/mcp/templates/claude", update)
        self.assertEqual(status, 200, saved)
        self.assertEqual((saved["displayName"], saved["executable"], saved["template"]),
                         ("Claude (team)", "claude", " {executable} x "))
        self.assertEqual((saved["builtin"], saved["modified"], saved["preview"]), (True, True, "claude x"))
        self.assertEqual(saved["description"], claude["description"])  # left out: kept
        self.assertEqual(self.stored()["mcp"]["templates"]["claude"]["display_name"], "Claude (team)")
        self.assertEqual(self.call("DELETE", "/api/mcp/templates/claude"), (200, ""))
        self.assertEqual(self.call("GET", "/api/mcp/templates")[1][0], claude)

        status, mine = self.call("PUT", "/api/mcp/templates/my-tool",
                                 {"displayName": "Mine", "executable": "mine", "template": "{executable} {url}",
                                  "description": "About it"})
        self.assertEqual((status, mine["builtin"], mine["modified"], mine["description"]), (200, False, True, "About it"))
        self.assertEqual(self.call("GET", "/api/mcp/templates")[1][-1]["id"], "my-tool")
        status, mine = self.call("PUT", "/api/mcp/templates/my-tool",
                                 {"displayName": "Mine", "executable": "mine", "template": "t"})
        self.assertEqual(mine["description"], "About it")
        status, mine = self.call("PUT", "/api/mcp/templates/my-tool",
                                 {"displayName": "Mine", "executable": "mine", "template": "t", "description": " "})
        self.assertEqual(mine["description"], "")
        status, raw = self.call("PUT", "/api/mcp/templates/a%2Fb", {"displayName": "A", "executable": "a", "template": "t"})
        self.assertEqual((status, raw["id"]), (200, "a%2Fb"))
        self.assertIn("a%2Fb", self.stored()["mcp"]["templates"])
        self.assertEqual(self.call("DELETE", "/api/mcp/templates/a%2Fb"), (200, ""))
        self.assertEqual(self.call("DELETE", "/api/mcp/templates/my-tool"), (200, ""))

        body = {"displayName": "X", "executable": "x", "template": "t"}
        refusals = [
            ("PUT", "/api/mcp/templates/", body, 'invalid MCP template id: ""'),
            ("PUT", "/api/mcp/templates/x", dict(body, displayName=" "), "MCP template display name must not be empty"),
            ("PUT", "/api/mcp/templates/x", dict(body, executable=""), "MCP template executable must not be empty"),
            ("PUT", "/api/mcp/templates/x", None, "request body cannot be empty"),
            ("DELETE", "/api/mcp/templates/nothing-here", None, 'unknown MCP template id: "nothing-here"'),
        ]
        for method, target, payload, error in refusals:
            with self.subTest(target=target, payload=payload):
                before = self.stored()
                got_status, got = self.call(method, target, payload)
                self.assertEqual((got_status, got), (400, {"error": "Bad request: " + error}))
                self.assertEqual(self.stored(), before)

    def test_concurrent_changes_both_persist(self):
        form = self.settings()
        new_port = free_port()
        results = []
        calls = [("PUT", "/api/mcp", dict(form, port=new_port)),
                 ("PUT", "/api/mcp/templates/both", {"displayName": "Both", "executable": "b", "template": "t"})]
        threads = [threading.Thread(target=lambda c=c: results.append(self.call(*c)[0])) for c in calls]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE)
        self.assertEqual(results, [200, 200])
        stored = self.stored()["mcp"]
        self.assertEqual(stored["port"], new_port)
        self.assertIn("both", stored["templates"])
        self.assertEqual(self.call("DELETE", "/api/mcp/templates/both")[0], 200)
        self.assertEqual(self.call("PUT", "/api/mcp", form)[0], 200)
        self.assertIsNotNone(wait_until(lambda: sdk_server_name(form["port"])))


class StoredTokenTest(unittest.TestCase):
    def test_a_stored_token_that_settings_refuse_still_loads_with_one_warning(self):
        port = free_port()
        server = Server(config={"mcp": {"port": port, "access_token": 'old"tok$0123456789'}})
        self.addCleanup(server.stop)
        self.assertIsNotNone(server.wait_for(f"MCP host listening on http://127.0.0.1:{port}"), server.log_text())
        warning = "holds characters that the agents' set-up commands cannot carry"
        self.assertEqual(server.log_text().count(warning), 1, server.log_text())
        self.assertIn('(old"tok$...)', server.log_text())
        self.assertNotIn("0123456789", server.log_text())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", required=True)
    args, rest = parser.parse_known_args()
    MODULES = args.modules
    sys.argv = [sys.argv[0]] + rest
    web_fixture.run_tests()
