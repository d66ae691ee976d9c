"""End-to-end test of quarn-server's start-up wiring with the independent Python client: the session
manager created at start-up serves sessions to every primary connection and broadcasts their lists, and
the recent projects and recent commands found at start-up arrive in the snapshots.
Run: test_runtime_wiring.py --server PATH [unittest options]."""

import os
import shutil
import sys
import tempfile
import time
import unittest

from quarn_client import Client, message_body, message_name
from server_fixture import DEADLINE, Server, run_tests

SNAPSHOT_ORDER = ["ServerInfo", "TerminalProfileList", "RelayServerList", "SessionList", "TabGroupList",
                  "TabInfoList", "RecentProjectDirectoryList", "TerminalCommandHistoryList", "KnownAppList"]


class RuntimeWiringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The first history file the command scan reads; newest commands first, each once.
        cls.appdata = tempfile.mkdtemp(prefix="quarn-wiring-appdata-")
        history = os.path.join(cls.appdata, "Microsoft", "Windows", "PowerShell", "PSReadLine")
        os.makedirs(history)
        with open(os.path.join(history, "ConsoleHost_history.txt"), "w") as f:
            f.write("git status\nmake test\ngit status\ncargo build\n")
        cls.server = Server(extra_env={"APPDATA": cls.appdata})
        if not cls.server.wait_for("produced 4 command(s)"):
            cls.server.stop()
            raise RuntimeError("the command history scan did not run:\n" + cls.server.log_text())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.appdata, ignore_errors=True)

    def primary(self):
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(client.close)
        snapshot = {}
        for _ in SNAPSHOT_ORDER:
            message = client.recv()
            snapshot[message_name(message)] = message_body(message)
        self.assertEqual(list(snapshot), SNAPSHOT_ORDER)
        return client, snapshot

    def wait_for_list(self, client, predicate, timeout=DEADLINE):
        """The first SessionList broadcast whose sessions satisfy `predicate`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = client.recv()
            if message_name(message) == "SessionList" and predicate(message_body(message)["sessions"]):
                return message_body(message)["sessions"]
        self.fail("no matching SessionList")

    def test_recent_lists_arrive_in_the_snapshot(self):
        client, snapshot = self.primary()
        server_id = snapshot["ServerInfo"]["server_id"]
        commands = [entry["command"] for entry in snapshot["TerminalCommandHistoryList"]["commands"]]
        self.assertEqual(commands[:3], ["cargo build", "git status", "make test"])
        projects = snapshot["RecentProjectDirectoryList"]
        self.assertEqual(projects.get("server_id"), server_id)
        self.assertEqual(projects.get("directories", []), [])  # no AI tool history in this home

    def test_sessions_from_the_start_up_manager_reach_every_primary(self):
        creator, _ = self.primary()
        creator.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {},
                                        "title": "wired"}})
        session = creator.recv_until("SessionCreated")["session_id"]
        # The start-up broadcaster tells the connected primaries.
        listed = self.wait_for_list(creator, lambda sessions: any(s["id"] == session for s in sessions))
        self.assertEqual([s.get("session_name") for s in listed if s["id"] == session], ["wired"])

        # A later primary finds it in its snapshot and by asking.
        other, snapshot = self.primary()
        self.assertIn(session, [s["id"] for s in snapshot["SessionList"]["sessions"]])
        other.send("ListSessions")
        self.assertIn(session, [s["id"] for s in other.recv_until("SessionList")["sessions"]])

        creator.send({"CloseSession": {"session_id": session}})
        self.wait_for_list(other, lambda sessions: all(s["id"] != session for s in sessions))


class BadSettingTest(unittest.TestCase):
    """A section that fails its checks costs its feature, not the server: the server starts, and every
    primary hears after its snapshots which feature is off and why; server.json keeps the setting."""

    def test_a_bad_section_is_named_to_the_primary(self):
        server = Server(config={"ddns": {"enabled": True},
                                "notification": {"enabled": True, "targets": [
                                    {"id": "phone", "channel": "fcm", "device_token": "", "enabled": True}]}})
        self.addCleanup(server.stop)
        client = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(client.close)
        names = [message_name(client.recv()) for _ in SNAPSHOT_ORDER]
        self.assertEqual(names, SNAPSHOT_ORDER)
        config_file = os.path.join(server.home, ".ostrelterminal", "server.json")
        errors = [message_body(client.recv()) for _ in range(2)]
        self.assertEqual([e["code"] for e in errors], ["ServerError", "ServerError"])
        self.assertEqual([e["message"] for e in errors], [
            "Turned off at start: Dynamic DNS, because ddns.provider must be set when ddns.enabled is true in "
            f"{config_file}. Set it right in the server's settings; the file keeps it as written.",
            "Turned off at start: Push notifications, because notification target 'phone' must include a "
            f"device_token in {config_file}. Set it right in the server's settings; the file keeps it as written.",
        ])
        with open(config_file) as f:
            self.assertIn('"enabled": true', f.read().split('"ddns"')[1].split("}")[0])


if __name__ == "__main__":
    run_tests()
