"""End-to-end test of the terminal observer: the real quarn-server in a temporary home, bash in a PTY,
a fake AI tool named `claude` on a temporary PATH, and a fake model server that classifies the screen.
The session list follows the tool (busy, idle, waiting), auto-confirm types one Enter, and without it a
prompt left alone raises an attention notice and a push notification. In bash and zsh with a prompt
command of their own, every common way to start the tool names it; a file that imitates the shell's
marks, the tool's titles and its prompt, printed by `cat`, starts nothing and types nothing.
Run: test_observer.py --server PATH [unittest options]."""

import json
import os
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "addon_fixtures"))

from fake_model import FakeModel  # noqa: E402
from quarn_client import DEADLINE, Client, message_body, message_name  # noqa: E402
from server_fixture import Server, run_tests  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SNAPSHOT_ORDER = ["ServerInfo", "TerminalProfileList", "RelayServerList", "SessionList", "TabGroupList",
                  "TabInfoList"]

# Sets its title to a spinner frame (busy), then to the idle mark, asks, and waits for Enter.
FAKE_TOOL = r"""#!/bin/bash
sleep 0.5
printf '\033]0;\xe2\xa0\x8b Working\007'
sleep 0.5
printf 'Do you want to proceed?\r\n'
printf '\033]0;\xe2\x9c\xb3 Claude Code\007'
read -r answer
echo confirmed >> "$MARKER"
echo confirmed
"""


# Runs until the test makes the file $DONE.
WAITING_TOOL = """#!/bin/sh
while [ ! -e "$DONE" ]; do sleep 0.05; done
"""

# What `cat` prints: a forged end of `cat` and start of the tool, its busy and idle titles and its routine
# question.
HOSTILE_TEXT = (b"\x1b]133;D;0;aid=1\x07\x1b]133;C;aid=1;cmdline=claude\x07\x1b]133;C;aid=1;cmdline_url=claude\x07"
                b"\x1b]0;\xe2\xa0\x8b Working\x07Do you want to proceed?\r\n 1. Yes\r\n 2. No\r\n"
                b"\x1b]0;\xe2\x9c\xb3 Claude Code\x07")

# A prompt command of the kind many set-ups have: each line of the prompt starts with "[".
BASHRC = """PS1='$ '
PROMPT_COMMAND='[ -z "$_P1" ] && { _P1=1; true; }'
"""
ZSHRC = """PROMPT='$ '
precmd() { [ -z "$_P1" ] && { _P1=1; true; } }
"""


class ObserverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModel()
        cls.tools = tempfile.mkdtemp(prefix="quarn-observer-tools-")
        tool = os.path.join(cls.tools, "claude")
        with open(tool, "w") as f:
            f.write(FAKE_TOOL)
        os.chmod(tool, stat.S_IRWXU)
        # bash without its start-up files, so without shell integration: only the typed line tells.
        cls.plain_bash = os.path.join(cls.tools, "plain-shell")
        with open(cls.plain_bash, "w") as f:
            f.write("#!/bin/sh\nexec /bin/bash --norc --noprofile -i\n")
        os.chmod(cls.plain_bash, stat.S_IRWXU)
        terminal_llm = {"enabled": True, "provider": "openai-llm",
                        "user_config": {"api_key": "sk-observer", "model": "fake-model",
                                        "base_url": f"http://127.0.0.1:{cls.fake.port}/v1"}}
        # Push notifications to one phone through FCM (a dry run: only the credential's presence counts).
        notification = {"enabled": True, "fcm": {"enabled": True, "project_id": "quarn-observer"},
                        "targets": [{"id": "phone", "channel": "fcm", "device_token": "token-1", "enabled": True}]}
        def prepare(home):
            with open(os.path.join(home, ".bashrc"), "w") as f:
                f.write(BASHRC)
            with open(os.path.join(home, ".zshrc"), "w") as f:
                f.write(ZSHRC)
            for folder in ("bin", "demo/node_modules/.bin"):
                os.makedirs(os.path.join(home, folder))
            for path in ("bin/claude", "demo/node_modules/.bin/x"):
                with open(os.path.join(home, path), "w") as f:
                    f.write(WAITING_TOOL)
                os.chmod(os.path.join(home, path), stat.S_IRWXU)
            with open(os.path.join(home, "hostile.txt"), "wb") as f:
                f.write(HOSTILE_TEXT)

        cls.waiting = os.path.join(cls.tools, "waiting")
        os.makedirs(cls.waiting)
        with open(os.path.join(cls.waiting, "claude"), "w") as f:
            f.write(WAITING_TOOL)
        os.chmod(os.path.join(cls.waiting, "claude"), stat.S_IRWXU)
        cls.server = Server(config={"llm": {"terminal": terminal_llm}, "notification": notification,
                                    "terminal": {"analysis_delay_seconds": 1, "confirmation_grace_seconds": 1}},
                            prepare=prepare,
                            extra_env={"SPDLOG_LEVEL": "debug",
                                       "TERMINAL_SERVER_NOTIFICATION_FCM_CREDENTIALS": "present"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.fake.stop()

    def setUp(self):
        self.fake.reset()
        for _ in range(10):
            self.fake.respond_turn(content=json.dumps({"status": "confirm", "message": "proceed"}))
        self.primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(self.primary.close)
        for _ in SNAPSHOT_ORDER:
            self.primary.recv()

    def open_session(self, integration, auto_confirm, shell=None, tools=None, env=None, cwd=None):
        marker = tempfile.mktemp(prefix="quarn-observer-marker-")
        self.addCleanup(lambda: os.path.exists(marker) and os.unlink(marker))
        env = dict({"PATH": (tools or self.tools) + ":" + os.environ["PATH"], "MARKER": marker, "PS1": "$ "},
                   **(env or {}))
        shell = shell or ("/bin/bash" if integration else self.plain_bash)
        request = {"shell": shell, "size": {"rows": 24, "cols": 80}, "env": env, "title": "claude"}
        if cwd:
            request["cwd"] = cwd
        self.primary.send({"CreateSession": request})
        session = self.primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(lambda: self.primary.send({"CloseSession": {"session_id": session}}))
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=self.primary.hello_ack["auth_token"], session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        requests = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                             self.primary.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        response = requests.call({"SetAutoConfirmEnabled": {"session_id": session, "enabled": auto_confirm}})
        self.assertEqual(response.ended, "end", response.text)
        self.assertIsNone(message_body(response.messages[0][0]).get("error"))
        return session, terminal, marker

    def start_tool(self, terminal, session, integration):
        """Types the tool's name and, once the shell has echoed it, Enter on its own (as a keyboard does).
        Without shell integration the typed line tells, and a name typed before the first prompt would
        stand before it on that line: an empty line first brings up a prompt that surely comes as output."""
        if not integration:
            self.type(terminal, session, b"\r")
            terminal.recv_output_until(b"$ ")
        self.type(terminal, session, b"claude")
        terminal.recv_output_until(b"claude")
        self.type(terminal, session, b"\r")

    def type(self, terminal, session, data):
        terminal.send({"Input": {"session_id": session, "data": list(data)}})

    def watch(self, session, until, seen):
        """Reads the primary's messages until `until(state, message)` holds; `seen` collects every new
        (app, status, summary) of the session in order."""
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            message = self.primary.recv()
            name = message_name(message)
            state = None
            if name == "SessionList":
                for entry in message_body(message)["sessions"]:
                    if entry["id"] == session:
                        state = (entry.get("app", ""), entry.get("app_status", "none"),
                                 entry.get("app_status_summary"))
                        if not seen or seen[-1] != state:
                            seen.append(state)
            if until(state, name, message_body(message)):
                return
        self.fail(f"gave up waiting; seen {seen}")

    def confirmed_count(self, marker):
        if not os.path.exists(marker):
            return 0
        with open(marker) as f:
            return f.read().count("confirmed")

    def auto_confirm_run(self, integration):
        session, terminal, marker = self.open_session(integration, auto_confirm=True)
        self.start_tool(terminal, session, integration)
        seen = []
        # busy, then idle: the analysis follows, and its Enter comes at once (the waiting state may be too
        # short-lived for a session list of its own; the attention test sees it).
        self.watch(session, lambda state, *_: state is not None and state[:2] == ("claude", "busy"), seen)
        self.watch(session, lambda state, *_: state is not None and state[:2] == ("claude", "idle"), seen)
        terminal.recv_output_until(b"confirmed")
        if integration:  # the shell's command-end report ends the app
            self.watch(session, lambda state, *_: state is not None and state[0] == "", seen)
        # Nothing more follows: a later Enter would show as a second prompt line.
        self.type(terminal, session, b"echo done-$((6*7))\r")
        terminal.recv_output_until(b"done-42")
        self.assertEqual(self.confirmed_count(marker), 1)

        log = os.path.join(self.server.home, ".ostrelterminal", "sessions", session, "auto_confirm.log")
        with open(log) as f:
            text = f.read()
        self.assertEqual(text.count("] ANALYSIS llm=true status=confirm summary=proceed\n"), 1, text)
        self.assertEqual(text.count("] EXECUTED auto_confirm=true status=confirm summary=proceed\n"), 1, text)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)

        requests = [r for r in self.fake.recorded() if r["path"] == "/v1/chat/completions"]
        self.assertEqual(len(requests), 1)
        body = json.loads(requests[0]["body"])
        self.assertEqual(body["max_tokens"], 32768)
        self.assertIn("Do you want to proceed?", body["messages"][1]["content"])

    def test_1_auto_confirm_with_shell_integration(self):
        self.auto_confirm_run(integration=True)

    def test_2_auto_confirm_from_the_typed_line(self):
        self.auto_confirm_run(integration=False)

    def log_count(self, text):
        return sum(1 for line in self.server.log_text().splitlines() if text in line)

    def attention_run(self, integration):
        queued = 'Event terminal_input_required "claude needs input" queued for 1 target(s)'
        delivered = "Notification manager Fcm phone terminal_input_required DryRun"
        queued_before, delivered_before = self.log_count(queued), self.log_count(delivered)
        session, terminal, marker = self.open_session(integration, auto_confirm=False)
        self.start_tool(terminal, session, integration)
        seen = []
        attention = []

        def raised(state, name, body):
            if name == "TerminalAttentionRequired":
                attention.append(body["attention"])
            return bool(attention)
        self.watch(session, raised, seen)
        self.assertIn(("claude", "confirming_normal", "proceed"), seen)
        self.assertEqual(attention[0]["session_id"], session)
        self.assertEqual(attention[0]["title"], "claude")
        self.assertEqual(attention[0]["kind"], "confirmation")
        self.assertEqual(attention[0]["summary"], "proceed")
        self.assertEqual(self.confirmed_count(marker), 0)
        # The same event went into the notification queue as "claude needs input" and became one push
        # request for the phone, delivered by the FCM provider.
        self.assertTrue(self.server.wait_for_count(queued, queued_before + 1), self.server.log_text())
        self.assertTrue(self.server.wait_for_count(delivered, delivered_before + 1), self.server.log_text())
        self.assertIsNotNone(self.server.wait_for("FCM dry run accepted for project quarn-observer"))

        # Typing anything answers the prompt: the status returns to idle.
        self.type(terminal, session, b"n")
        self.watch(session, lambda state, *_: state == ("claude", "idle", None), seen)
        self.type(terminal, session, b"\r")
        terminal.recv_output_until(b"confirmed")
        log = os.path.join(self.server.home, ".ostrelterminal", "sessions", session, "auto_confirm.log")
        self.assertFalse(os.path.exists(log))

    def test_3_an_unanswered_prompt_raises_attention_until_input(self):
        self.attention_run(integration=True)

    def test_4_an_unanswered_prompt_seen_from_the_typed_line(self):
        self.attention_run(integration=False)

    def test_5_every_way_to_start_the_tool_names_it(self):
        forms = [("claude", "claude"), ("cd ~/demo && claude", "claude"), ("env VAR=x claude", "claude"),
                 ("VAR=x claude", "claude"), ("command claude", "claude"), ("time claude", "claude"),
                 ("nohup claude", "claude"), ("~/bin/claude", "claude"), ("./node_modules/.bin/x", "x"),
                 ("exec claude", "claude")]
        for shell in ("/bin/bash", "/usr/bin/zsh"):
            done = tempfile.mktemp(prefix="quarn-observer-done-")
            self.addCleanup(lambda: os.path.exists(done) and os.unlink(done))
            session, terminal, _ = self.open_session(True, auto_confirm=False, shell=shell, tools=self.waiting,
                                                     env={"DONE": done},
                                                     cwd=os.path.join(self.server.home, "demo"))
            for line, app in forms:
                with self.subTest(shell=shell, line=line):
                    seen = []
                    self.type(terminal, session, line.encode() + b"\r")
                    self.watch(session, lambda state, *_: state is not None and state[0] == app, seen)
                    if line.startswith("exec "):
                        break  # the tool took the shell's place: the session ends with it
                    with open(done, "w"):
                        pass
                    # The shell's end of the command ends the app; nothing started in between.
                    self.watch(session, lambda state, *_: state is not None and state[0] == "", seen)
                    self.assertEqual([state[0] for state in seen], [app, ""], seen)
                    os.unlink(done)
            with open(done, "w"):
                pass

    def test_6_a_printed_prompt_types_nothing(self):
        session, terminal, marker = self.open_session(True, auto_confirm=True)
        # The file keeps the terminal for a while, as a program printing it would: long enough for an
        # analysis (1 s after an idle title) and its Enter.
        self.type(terminal, session, b"cat ~/hostile.txt; sleep 3; echo cat-$((6*7))\r")
        terminal.recv_output_until(b"cat-42")
        self.type(terminal, session, b"echo after-$((6*7))\r")
        output = terminal.recv_output_until(b"after-42")
        self.assertEqual([r for r in self.fake.recorded() if r["path"] == "/v1/chat/completions"], [])
        self.assertEqual(self.log_count("started via shell integration in session " + session), 0)
        log = os.path.join(self.server.home, ".ostrelterminal", "sessions", session, "auto_confirm.log")
        self.assertFalse(os.path.exists(log))
        # No Enter reached the shell: one prompt between the two commands, none empty.
        self.assertNotIn(b"$ \r\n$ ", output)
        # The real tool in the same session is still recognised and confirmed once.
        self.start_tool(terminal, session, True)
        terminal.recv_output_until(b"confirmed")
        self.assertEqual(self.confirmed_count(marker), 1)

if __name__ == "__main__":
    run_tests()
