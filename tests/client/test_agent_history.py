"""End-to-end test of the AI-history readers and the conversation watcher: the real quarn-server in a
temporary home holding Claude Code and Pi Agent files written here, bash in a PTY running a script named
`claude` in a project folder. The conversations of that folder are listed and read, appended lines arrive
as one update, a shorter rewrite is resent whole, stopping ends the pushes, and a new Pi session file
refreshes the recent projects.
Run: test_agent_history.py --server PATH [unittest options]."""

import json
import os
import re
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quarn_client import Client, message_body, message_name  # noqa: E402
from server_fixture import Server, run_tests  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

FAKE_TOOL = "#!/bin/bash\nread -r answer\n"


def line(record):
    return json.dumps(record) + "\n"


def user(uuid, text):
    return line({"type": "user", "uuid": uuid, "timestamp": "2025-01-01T00:00:00Z",
                 "message": {"role": "user", "content": text}})


def reply(uuid, text):
    return line({"type": "assistant", "uuid": uuid,
                 "message": {"type": "message", "role": "assistant", "model": "m",
                             "content": [{"type": "text", "text": text}]}})


class AgentHistoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="quarn-ai-history-"))
        cls.app = os.path.join(cls.root, "w", "app")
        cls.other = os.path.join(cls.root, "w", "application")
        for folder in (cls.app, cls.other):
            os.makedirs(folder)
        cls.tools = os.path.join(cls.root, "tools")
        os.makedirs(cls.tools)
        tool = os.path.join(cls.tools, "claude")
        with open(tool, "w") as f:
            f.write(FAKE_TOOL)
        os.chmod(tool, stat.S_IRWXU)

        def prepare(home):
            claude = os.path.join(home, ".claude")
            project = os.path.join(claude, "projects", re.sub("[^A-Za-z0-9]", "-", cls.app))
            os.makedirs(project)
            with open(os.path.join(claude, "history.jsonl"), "w") as f:
                f.write(line({"project": cls.app, "sessionId": "conv-app", "display": "fix the app",
                              "timestamp": 1700000000000}))
                f.write(line({"project": cls.other, "sessionId": "conv-other", "display": "elsewhere",
                              "timestamp": 1700000001000}))
            cls.conversation = os.path.join(project, "conv-app.jsonl")
            with open(cls.conversation, "w") as f:
                f.write(user("u1", "hello") + reply("a1", "hi there"))
            os.makedirs(os.path.join(home, ".pi", "agent", "sessions"))

        cls.server = Server(prepare=prepare)
        cls.home = cls.server.home

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_conversations_follow_the_tool(self):
        primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(primary.close)
        env = {"PATH": self.tools + ":" + os.environ["PATH"], "PS1": "$ "}
        primary.send({"CreateSession": {"shell": "/bin/bash", "cwd": self.app, "size": {"rows": 24, "cols": 80},
                                        "env": env}})
        session = primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(lambda: primary.send({"CloseSession": {"session_id": session}}))
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=primary.hello_ack["auth_token"], session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"Input": {"session_id": session, "data": list(b"claude")}})
        terminal.recv_output_until(b"claude")
        terminal.send({"Input": {"session_id": session, "data": list(b"\r")}})
        self.wait_for_app(primary, session)

        requests = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                             primary.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        listed = self.call(requests, {"ListAiConversations": {"session_id": session}}, "AiConversationList")
        self.assertEqual([(c["id"], c["brief"], c["time"]) for c in listed["conversations"]],
                         [("conv-app", "fix the app", "2023-11-14 22:13")])

        read = self.call(requests, {"ReadAiConversation": {"session_id": session, "conversation_id": "conv-app"}},
                         "AiConversationMessages")
        self.assertEqual([m["markdown"] for m in read["messages"]], ["hello", "hi there"])

        # Three lines in one write: one update with the three, from index 2.
        with open(self.conversation, "a") as f:
            f.write(user("u2", "more") + reply("a2", "sure") + user("u3", "thanks"))
        update = terminal.recv_until("AiConversationMessagesUpdate")
        self.assertEqual(update["conversation_id"], "conv-app")
        self.assertEqual(update["start_index"], 2)
        self.assertEqual([m["markdown"] for m in update["messages"]], ["more", "sure", "thanks"])

        # Rewritten shorter: sent whole from 0.
        with open(self.conversation, "w") as f:
            f.write(user("u9", "fresh start"))
        update = terminal.recv_until("AiConversationMessagesUpdate")
        self.assertEqual(update["start_index"], 0)
        self.assertEqual([m["markdown"] for m in update["messages"]], ["fresh start"])

        # Stopped: a change of the conversation and a new Pi session (which refreshes the recent projects)
        # in one batch, then a second such batch; neither sends the conversation.
        primary.send({"StopWatchingAiConversation": {"session_id": session, "conversation_id": "conv-app"}})
        for round_number in range(2):
            folder = os.path.join(self.root, "w", f"p{round_number}")
            os.makedirs(folder)
            with open(self.conversation, "a") as f:
                f.write(user(f"s{round_number}", "after stop"))
            self.new_pi_session(folder, round_number)
            projects = self.recv_projects_until(primary, folder)
            self.assertIn(folder, projects)
        # A round trip on the terminal connection: typed text comes back as output after anything queued.
        terminal.send({"Input": {"session_id": session, "data": list(b"done-marker")}})
        seen = []
        output = b""
        while b"done-marker" not in output:
            message = terminal.recv()
            seen.append(message_name(message))
            if seen[-1] == "Output":
                output += bytes(message_body(message)["data"])
        self.assertNotIn("AiConversationMessagesUpdate", seen)

    def call(self, requests, message, expected):
        response = requests.call(message)
        self.assertEqual(response.ended, "end", response.text)
        reply = response.messages[0][0]
        self.assertEqual(message_name(reply), expected)
        return message_body(reply)

    def wait_for_app(self, primary, session):
        for _ in range(1000):
            message = primary.recv()
            if message_name(message) != "SessionList":
                continue
            for entry in message_body(message)["sessions"]:
                if entry["id"] == session and entry.get("app") == "claude":
                    return
        self.fail("the session never ran claude")

    def new_pi_session(self, folder, number):
        sessions = os.path.join(self.home, ".pi", "agent", "sessions", f"--p{number}--")
        os.makedirs(sessions)
        with open(os.path.join(sessions, "s.jsonl"), "w") as f:
            f.write(line({"type": "session", "id": f"pi-{number}", "cwd": folder}))

    def recv_projects_until(self, primary, folder):
        for _ in range(1000):
            message = primary.recv()
            if message_name(message) == "RecentProjectDirectoryList":
                paths = [entry["path"] for entry in message_body(message)["directories"]]
                if folder in paths:
                    return paths
        self.fail("the recent projects never listed " + folder)


MIB = 1024 * 1024


def peak_rss(server):
    with open(f"/proc/{server.process.pid}/status") as f:
        for entry in f:
            if entry.startswith("VmHWM:"):
                return int(entry.split()[1]) * 1024
    return 0


class HostileHistoryTest(unittest.TestCase):
    """A history file of one 100 MB JSON line of tiny elements (tens of times its size as parsed values)
    costs the server at start what an empty home costs, give or take 200 MiB."""

    def start(self, prepare=None):
        server = Server(prepare=prepare, extra_env={"SPDLOG_LEVEL": "debug"})
        self.addCleanup(server.stop)
        # The start-up scan and the watcher's first reading of the recent projects.
        self.assertIsNotNone(server.wait_for("the recent projects are read"), server.log_text()[-4000:])
        return server

    def test_a_huge_history_line_costs_no_memory_at_start(self):
        def prepare(home):
            claude = os.path.join(home, ".claude")
            os.makedirs(claude)
            with open(os.path.join(claude, "history.jsonl"), "w") as f:
                f.write('{"project": "/tmp", "sessionId": "s", "display": "d", "a": [')
                f.write("0," * (50 * MIB))
                f.write("0]}")
        idle = peak_rss(self.start())
        server = self.start(prepare)
        # Both reads of the file (the start-up scan runs on its own thread) pass over the line.
        self.assertTrue(server.wait_for_count("passed over lines of more than", 2), server.log_text()[-4000:])
        hostile = peak_rss(server)
        print(f"peak RSS at start: idle {idle / MIB:.1f} MiB, with the 100 MB line {hostile / MIB:.1f} MiB",
              flush=True)
        self.assertLess(hostile - idle, 200 * MIB)


if __name__ == "__main__":
    run_tests()
