"""End-to-end test of the project tools through the real quarn-server and the independent Python client:
quick commands run in real bash and zsh sessions, the quick-command list on stream start and on request,
serial-line sessions refused, and the MCP set-up text typed at the prompt.
Run: test_debug_tools.py --server PATH [unittest options]."""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from quarn_client import Client, message_body, message_name
from server_fixture import DEADLINE, Server, run_tests
from vrq_client import RequestConnection

SNAPSHOT = 9  # messages a primary receives before anything else
ANSI = re.compile(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[()][0-9A-Za-z]|[=>])")


class Socat:
    """Two pseudo-terminals joined by socat."""

    def __init__(self):
        self.process = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.ends = []
        for line in self.process.stderr:
            found = re.search(r"PTY is (\S+)", line)
            if found:
                self.ends.append(found.group(1))
            if "starting data transfer loop" in line:
                break
        if len(self.ends) != 2:
            raise RuntimeError("socat did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class DebugToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.socat = Socat()
        cls.runtime = tempfile.mkdtemp(prefix="quarn-tools-run-")
        os.chmod(cls.runtime, 0o700)
        config = {"uart": {"ports": [{"id": "line", "name": "Line", "port": cls.socat.ends[0], "baud_rate": 115200}]},
                  "mcp": {"enabled": True, "port": 7981, "access_token": "tok-123"}}
        cls.server = Server(config=config, extra_env={"XDG_RUNTIME_DIR": cls.runtime})
        # zsh without start-up files would offer its new-user menu.
        open(os.path.join(cls.server.home, ".zshrc"), "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.socat.stop()
        shutil.rmtree(cls.runtime, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quarn-tools-work-")
        self.addCleanup(shutil.rmtree, self.work, True)

    # ---- helpers ----

    def primary(self):
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(client.close)
        for _ in range(SNAPSHOT):
            client.recv()
        return client

    def session(self, primary, shell=None, cwd=None, profile=None):
        request = {"shell": shell or "", "size": {"rows": 30, "cols": 200}, "env": {}}
        if cwd:
            request["cwd"] = cwd
        if profile:
            request["profile_id"] = profile
        primary.send({"CreateSession": request})
        session = primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(lambda: primary.send({"CloseSession": {"session_id": session}}))
        return session

    def call(self, primary, message, server=None):
        """One request over a request connection; its only answer as (name, body)."""
        server = server or self.server
        rc = RequestConnection.connect("127.0.0.1", server.port, server.secret, primary.hello_ack["auth_token"])
        self.addCleanup(rc.close)
        response = rc.call(message)
        self.assertEqual(response.ended, "end", response.text)
        self.assertEqual(len(response.messages), 1, response.messages)
        answer = response.messages[0][0]
        return message_name(answer), message_body(answer)

    def terminal(self, primary, session):
        """A terminal connection streaming the session; returns it and the messages of its stream start."""
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=primary.hello_ack["auth_token"], session=session)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 30, "cols": 200}}})
        terminal.screen = b""
        return terminal

    def wait_output(self, terminal, needle, timeout=DEADLINE):
        """Reads Output until the text (escape sequences removed) holds `needle` (or, for a function, until
        it says yes to the text); returns that text."""
        deadline = time.monotonic() + timeout
        terminal.ws.sock.settimeout(0.2)
        try:
            while time.monotonic() < deadline:
                text = ANSI.sub(b"", terminal.screen).replace(b"\r", b"").decode(errors="replace")
                if needle(text) if callable(needle) else needle in text:
                    return text
                try:
                    message = terminal.recv()
                except (socket.timeout, TimeoutError):
                    continue
                if message_name(message) == "Output":
                    terminal.screen += bytes(message_body(message)["data"])
        finally:
            terminal.ws.sock.settimeout(10)
        self.fail(f"no {needle!r} in {ANSI.sub(b'', terminal.screen)!r}")

    def write_commands(self, root, document):
        os.makedirs(os.path.join(root, ".quarn"), exist_ok=True)
        with open(os.path.join(root, ".quarn", "commands.json"), "w") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))

    def scripts(self):
        folder = os.path.join(self.runtime, "quarn")
        return [n for n in os.listdir(folder) if n.startswith("quarn-command-")] if os.path.isdir(folder) else []

    # ---- tests ----

    def test_quick_command_runs_in_bash_and_zsh_from_the_project_root(self):
        root = os.path.join(self.work, "a'b $(touch pwned)")
        os.makedirs(os.path.join(root, "sub"))
        subprocess.run(["git", "init", "-q", root], check=True)
        folder = os.path.join(self.runtime, "quarn")
        self.write_commands(root, {"commands": [
            {"name": "show", "command": f"stat -c 'mode:%a' '{folder}' '{folder}'/quarn-command-*; echo \"ran:$QV\"",
             "env": {"QV": "q\"x $HOME"}}]})
        for shell in ("/bin/bash", "/bin/zsh"):
            with self.subTest(shell=shell):
                primary = self.primary()
                # The shell starts in a subfolder of the work tree; the command runs at its top.
                session = self.session(primary, shell=shell, cwd=os.path.join(root, "sub"))
                terminal = self.terminal(primary, session)
                terminal.send({"Input": {"session_id": session, "data": list(b"echo ready\r")}})
                self.wait_output(terminal, "\nready")

                result = self.call(primary, {"RunQuickCommand": {"session_id": session, "name": "show"}})
                self.assertEqual(result, ("RunQuickCommandResult", {"session_id": session, "name": "show",
                                                                    "success": True}))
                text = self.wait_output(terminal, "ran:q\"x $HOME")
                self.assertEqual(text.count("mode:700"), 1, text)
                self.assertEqual(text.count("mode:600"), 1, text)

                terminal.send({"Input": {"session_id": session, "data": list(b"pwd; echo \"again:$QV\"\r")}})
                text = self.wait_output(terminal, "again:q\"x $HOME")
                self.assertIn("\n" + root + "\n", text)
                self.assertEqual(self.scripts(), [])
                for place in (self.work, root, os.path.join(root, "sub"), self.server.home):
                    self.assertFalse(os.path.exists(os.path.join(place, "pwned")), place)

                self.assertEqual(self.call(primary, {"RunQuickCommand": {"session_id": session, "name": "Show"}}),
                                 ("RunQuickCommandResult", {"session_id": session, "name": "Show", "success": False,
                                                            "error": "Quick command not found"}))

    def test_the_list_arrives_on_stream_start_and_on_request(self):
        root = os.path.join(self.work, "proj")
        os.makedirs(root)
        primary = self.primary()
        session = self.session(primary, shell="/bin/sh", cwd=root)
        terminal = self.terminal(primary, session)
        self.assertEqual(terminal.recv_until("QuickCommandListResult"),
                         {"session_id": session, "repo_root": root, "commands": []})

        self.write_commands(root, [{"name": "b", "value": "make", "os": "linux"},
                                   {"name": "w", "command": "dir", "os": "win"}])
        later = self.terminal(primary, session)
        self.assertEqual(later.recv_until("QuickCommandListResult"),
                         {"session_id": session, "repo_root": root,
                          "commands": [{"name": "b", "command": "make", "env": {}}]})

        self.assertEqual(self.call(primary, {"QuickCommandList": {"session_id": session}}),
                         ("QuickCommandListResult", {"session_id": session, "repo_root": root,
                                                     "commands": [{"name": "b", "command": "make", "env": {}}]}))
        self.write_commands(root, [{"name": "", "command": "x"}])
        self.assertEqual(self.call(primary, {"QuickCommandList": {"session_id": session}}),
                         ("QuickCommandListResult", {"session_id": session, "commands": [],
                          "error": f"Invalid {root}/.quarn/commands.json: command name cannot be empty"}))

    def test_serial_line_session_is_refused_and_nothing_is_typed(self):
        root = os.path.join(self.work, "serial")
        os.makedirs(root)
        self.write_commands(root, [{"name": "x", "command": "echo no"}])
        peer = os.open(self.socat.ends[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, peer)
        primary = self.primary()
        session = self.session(primary, cwd=root, profile="uart:line")
        self.assertEqual(self.call(primary, {"RunQuickCommand": {"session_id": session, "name": "x"}}),
                         ("RunQuickCommandResult", {"session_id": session, "name": "x", "success": False,
                          "error": "Failed to manage PTY: quick commands require a shell session"}))
        ready, _, _ = select.select([peer], [], [], 0.5)
        self.assertEqual(ready, [])
        self.assertEqual(self.scripts(), [])

    def test_mcp_set_up_text_waits_at_the_prompt(self):
        primary = self.primary()
        session = self.session(primary, shell="/bin/bash", cwd=self.work)
        terminal = self.terminal(primary, session)
        terminal.send({"Input": {"session_id": session, "data": list(b"echo ready\r")}})
        prompt = re.compile(r"[#$] $")  # root's prompt or anyone else's
        self.wait_output(terminal, lambda text: "\nready\n" in text and prompt.search(text))
        self.assertEqual(self.call(primary, {"SetupMcpApp": {"session_id": session, "executable": "claude"}}),
                         ("SetupMcpAppResult", {"session_id": session}))
        expected = ('claude mcp add --transport http quarn-mcp http://localhost:7981/terminal/mcp '
                    "--header 'Authorization: Bearer ${QUARN_MCP_TOKEN}'")
        self.wait_output(terminal, lambda text: re.search(r"[#$] " + re.escape(expected) + "$", text))
        # Not run: the shell is still reading the line, so nothing follows it.
        time.sleep(0.5)
        text = self.wait_output(terminal, expected)
        self.assertRegex(text, r"[#$] " + re.escape(expected) + "$")

    def test_mcp_set_up_is_refused_when_mcp_is_off(self):
        server = Server(config={"mcp": {"enabled": False}})
        self.addCleanup(server.stop)
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(primary.close)
        for _ in range(SNAPSHOT):
            primary.recv()
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        self.assertEqual(self.call(primary, {"SetupMcpApp": {"session_id": session, "executable": "claude"}}, server),
                         ("Error", {"code": "ServerError", "message": "MCP server is not enabled on this host"}))


if __name__ == "__main__":
    run_tests()
