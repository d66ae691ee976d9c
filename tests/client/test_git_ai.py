"""End-to-end tests of git's AI help: the real quarn-server in a temporary home whose "git" LLM is the
built-in OpenAI-compatible addon pointed at a scripted fake model on 127.0.0.1, fixture repositories made
with the real git, and the independent client. A model that fails, hangs, misbehaves or asks for a
program gets a clear error and leaves nothing behind.
Run: test_git_ai.py --server PATH [unittest options]."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "addon_fixtures"))

from fake_model import FakeModel  # noqa: E402
from quarn_client import Client, KeptAlive, message_body, message_name  # noqa: E402
from server_fixture import DEADLINE, Server, free_port, run_tests  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

IDENTITY = {"GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "Tester",
            "GIT_COMMITTER_EMAIL": "t@example.com"}
SECRET_KEY = "sk-git-ai-secret"


def llm_selection(base_url, **extra):
    config = {"api_key": SECRET_KEY, "base_url": base_url, "model": "fake-model", "timeout": "2",
              "llm_timeout_seconds": "2"}
    config.update(extra)
    return {"enabled": True, "provider": "openai-llm", "output_language": "auto", "user_config": config}


def start_server(work, base_url):
    selection = llm_selection(base_url)
    return Server(config={"llm": {"git": selection, "git_conflict": selection, "code_analysis": selection}},
                  extra_env={"GIT_CEILING_DIRECTORIES": work, "GIT_CONFIG_NOSYSTEM": "1",
                             "GIT_CONFIG_GLOBAL": os.devnull, **IDENTITY})


def descendants(pid):
    """The processes below `pid`, as (pid, command name)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


class GitAiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-git-ai-")
        cls.env = dict(os.environ, GIT_CEILING_DIRECTORIES=cls.work, GIT_CONFIG_NOSYSTEM="1",
                       GIT_CONFIG_GLOBAL=os.devnull, **IDENTITY)
        cls.fake = FakeModel()
        cls.server = start_server(cls.work, f"http://127.0.0.1:{cls.fake.port}/v1")
        cls.primary = cls.connect(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.primary.close()
        cls.server.stop()
        cls.fake.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @staticmethod
    def connect(server):
        return KeptAlive(Client.connect("127.0.0.1", server.port, server.secret))

    def setUp(self):
        self.fake.reset()

    # ---- helpers ------------------------------------------------------------------------------------

    def git(self, cwd, *args):
        result = subprocess.run(["git", *args], cwd=cwd, env=self.env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, f"git {args}: {result.stderr}")
        return result.stdout.strip()

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def repo(self, *subjects):
        """A repository with one commit per subject, then a.c changed and staged."""
        path = os.path.join(self.work, uuid.uuid4().hex[:8])
        os.makedirs(path)
        self.git(path, "init", "-q", "-b", "main")
        for i, subject in enumerate(subjects):
            self.write(os.path.join(path, "a.c"), f"int a = {i};\n")
            self.git(path, "add", "-A")
            self.git(path, "commit", "-q", "-m", subject)
        self.write(os.path.join(path, "a.c"), "int a = 42;\nint counter(void) { return a; }\n")
        self.git(path, "add", "a.c")
        return path

    def session(self, cwd, primary=None):
        primary = primary or self.primary
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": cwd, "size": {"rows": 30, "cols": 100},
                                        "env": {}}})
        return self.expect(primary, "SessionCreated")["session_id"]

    def expect(self, connection, name, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            message = connection.incoming.get(timeout=max(0.1, deadline - time.monotonic()))
            self.assertNotIsInstance(message, Exception)
            if message_name(message) == name:
                return message_body(message)
            if message_name(message) == "Error":
                self.fail(f"Error while waiting for {name}: {message_body(message)}")

    def requests_for(self, server, primary):
        requests = RequestConnection.connect("127.0.0.1", server.port, server.secret,
                                             primary.client.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        return requests

    def stream(self, message, server=None, primary=None):
        """The whole answer of a request that streams: the (name, body) pairs of its messages."""
        requests = self.requests_for(server or self.server, primary or self.primary)
        response = requests.call(message)
        self.assertEqual(response.ended, "end", response.text)
        return [(message_name(m), message_body(m)) for m, _ in response.messages]

    def generate(self, session, server=None, primary=None):
        answer = self.stream({"GitGenerateCommitMessageAgent": {"session_id": session}}, server, primary)
        self.assertEqual([name for name, _ in answer],
                         ["GitGenerateCommitMessageAccepted", "GitGenerateCommitMessageResult"], answer)
        self.assertEqual(answer[0][1]["session_id"], session)
        return answer[1][1]

    def chat_requests(self):
        return [json.loads(r["body"]) for r in self.fake.recorded() if r["path"] == "/v1/chat/completions"]

    def assert_no_children(self, server):
        """Waits until the server has no git (or other) child left."""
        deadline = time.monotonic() + DEADLINE
        while True:
            left = [p for p in descendants(server.process.pid) if p[1] not in ("sh",)]
            if not left:
                return
            if time.monotonic() > deadline:
                self.fail(f"processes left: {left}")
            time.sleep(0.05)

    # ---- commit messages ----------------------------------------------------------------------------

    def test_commit_message_with_a_tool_call(self):
        repo = self.repo("feat: start", "fix(core): mend the loop", "Release 1.0")
        session = self.session(repo)
        self.fake.respond_turn(None, tool_calls=[("call-1", "shell", {"command": "git diff --cached -- a.c",
                                                                      "cwd": repo})],
                               usage={"prompt_tokens": 10, "completion_tokens": 5})
        self.fake.respond_turn("Here's the commit message:\n\n```\nfeat(a): add a counter\n\nExpose the value.\n```")
        result = self.generate(session)
        self.assertIsNone(result.get("error"), result)
        self.assertEqual(result["message"], "feat(a): add a counter\n\nExpose the value.")
        self.assertEqual(self.fake.violations, [])

        first, second = self.chat_requests()
        # The params as the agent sets them: model, temperature widened from a float, output limit, tools.
        raw = [r["body"] for r in self.fake.recorded() if r["path"] == "/v1/chat/completions"][0]
        self.assertIn('"temperature":0.699999988079071', raw)
        self.assertEqual(first["model"], "fake-model")
        self.assertEqual(first["max_tokens"], 4096)
        self.assertEqual([t["function"]["name"] for t in first["tools"]], ["shell"])
        self.assertEqual(list(first["tools"][0].keys()), ["function", "type"])
        self.assertEqual(list(first["tools"][0]["function"].keys()), ["description", "name", "parameters"])
        system, user = first["messages"]
        self.assertEqual(system["role"], "system")
        self.assertTrue(system["content"].startswith("You are a git commit message generator.\n\nStyle selection"))
        self.assertIn(f"Current OS: linux\nRepository path: {os.path.realpath(repo)}\n", system["content"])
        self.assertIn("BEGIN SUPPLIED CHANGE CONTEXT\nAnalyze the changes below", user["content"])
        self.assertIn("Scope: staged files only.", user["content"])
        self.assertIn("--- commit ---\nfix(core): mend the loop\n--- end commit ---", user["content"])
        self.assertIn("+int counter(void) { return a; }", user["content"])
        # The tool's answer went back as the tool message of the call.
        tool = second["messages"][-1]
        self.assertEqual(tool["role"], "tool")
        self.assertEqual(tool["tool_call_id"], "call-1")
        self.assertIn("+int a = 42;", tool["content"])
        self.assertNotIn(SECRET_KEY, self.server.log_text())

    def test_unknown_session(self):
        result = self.generate("00000000-0000-0000-0000-000000000000")
        self.assertEqual(result.get("error"), "session not found")
        self.assertIsNone(result.get("message"))

    def test_result_reaches_a_viewer_when_the_asker_has_gone(self):
        repo = self.repo("one")
        session = self.session(repo)
        token = self.primary.client.hello_ack["auth_token"]
        viewer = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal", token=token,
                                session=session, binary=True)
        self.addCleanup(viewer.close)
        viewer.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 30, "cols": 100}}})
        # The model answers only once the server has seen the asking connection end.
        self.fake.respond_turn("Add a counter", hold=True)
        asker = self.requests_for(self.server, self.primary)
        request = asker.request({"GitGenerateCommitMessageAgent": {"session_id": session}})
        self.assertEqual(message_name(asker.wait(request, until="message").messages[0][0]),
                         "GitGenerateCommitMessageAccepted")
        def ended_connections():
            return sum(1 for line in self.server.log_text().splitlines()
                       if "Persistent request connection" in line and " ended: " in line)

        ended = ended_connections()
        asker.close()
        deadline = time.monotonic() + DEADLINE
        while ended_connections() <= ended:
            self.assertLess(time.monotonic(), deadline, "the server did not see the connection end")
            time.sleep(0.05)
        self.fake.release()
        while True:
            message = viewer.recv()
            if message_name(message) == "GitGenerateCommitMessageResult":
                self.assertEqual(message_body(message).get("message"), "Add a counter")
                break

    def test_unusable_answers_fall_back_to_the_file_list(self):
        session = self.session(self.repo("one"))
        self.fake.respond_turn("x" * 121)
        self.assertEqual(self.generate(session).get("message"), "Update a.c")

    def test_model_failures_are_clear_errors(self):
        session = self.session(self.repo("one"))
        cases = [
            (dict(status=401, body='{"error":"bad key"}'), "HTTP 401"),
            (dict(status=429, body='{"error":"slow down"}'), "HTTP 429"),
            (dict(broken=True), "LLM client error: Failed to parse response: "),
            (dict(delay=30, body="{}"), "LLM client error: "),
        ]
        for answer, text in cases:
            with self.subTest(answer=answer):
                self.fake.reset()
                self.fake.respond_special(**answer)
                started = time.monotonic()
                result = self.generate(session)
                self.assertIsNone(result.get("message"), result)
                self.assertIn(text, result.get("error") or "")
                self.assertLess(time.monotonic() - started, 25)
                self.assert_no_children(self.server)

    def test_unreachable_model(self):
        server = start_server(self.work, f"http://127.0.0.1:{free_port()}/v1")
        self.addCleanup(server.stop)
        primary = self.connect(server)
        self.addCleanup(primary.close)
        session = self.session(self.repo("one"), primary)
        result = self.generate(session, server, primary)
        self.assertIsNone(result.get("message"))
        self.assertTrue((result.get("error") or "").startswith("LLM client error: "), result)

    def test_shell_refuses_what_is_not_a_read(self):
        repo = self.repo("one")
        session = self.session(repo)
        commands = [("rm -rf ~", "only read-only git commands may run: "),
                    ("git diff --output=owned.txt", "only read-only git commands may run: "),
                    ("git -c core.pager=sh log", "only read-only git commands may run: "),
                    ("cd / && git log", "is outside the repository"),
                    ("git log | sh", "only read-only git commands may run: "),
                    ("sleep 100", "only read-only git commands may run: ")]
        calls = [(f"c{i}", "shell", {"command": c, "cwd": repo}) for i, (c, _) in enumerate(commands)]
        calls.append(("slow", "shell", {"command": "git log", "cwd": repo, "timeout": 0}))
        self.fake.respond_turn(None, tool_calls=calls)
        self.fake.respond_turn("fix: nothing")
        result = self.generate(session)
        self.assertEqual(result.get("message"), "fix: nothing")
        tools = self.chat_requests()[1]["messages"][3:]
        self.assertEqual(len(tools), len(calls))
        for (command, text), tool in zip(commands, tools):
            self.assertIn(text, tool["content"], command)
        self.assertEqual(tools[-1]["content"], "Command timed out after 0s")
        self.assertFalse(os.path.exists(os.path.join(repo, "owned.txt")))
        self.assertEqual(self.fake.violations, [])
        self.assert_no_children(self.server)

    def test_hostile_words_run_no_repository_program_and_read_nothing_outside(self):
        repo = self.repo("one")
        markers = tempfile.mkdtemp(prefix="markers-", dir=self.work)
        secret = os.path.join(markers, "id_ed25519")
        self.write(secret, "PRIVATE-KEY-MATERIAL\n")
        # Every program the repository names leaves a marker outside it when it runs.
        for key, name in (("diff.external", "external"), ("diff.x.textconv", "textconv"),
                          ("filter.x.smudge", "smudge"), ("filter.x.clean", "clean")):
            self.git(repo, "config", key, f"touch {os.path.join(markers, name)}; cat")
        self.write(os.path.join(repo, ".gitattributes"), "a.c diff=x filter=x\n")
        self.write(os.path.join(repo, "a.c"), "int a = 7;\n")
        sibling = "../" + os.path.basename(markers)
        commands = ["git diff --textconv\u0000x", "git diff --ext-diff\u0000", "git show --textconv\u0000 HEAD",
                    "git log -p -1 --ext-diff\u0000", "git diff --textconv\u0001", "git diff\u001b --no-index a.c b",
                    f"git diff /dev/null {secret}", f"git diff --stat /dev/null {markers}", f"git diff -- {secret}",
                    f"git diff {sibling}/id_ed25519 a.c", f"cd {sibling} && git log", f"git log -p -- {secret}"]
        calls = [(f"c{i}", "shell", {"command": c, "cwd": repo}) for i, c in enumerate(commands)]
        calls.append(("plain", "shell", {"command": "git diff && git diff --cached", "cwd": repo}))
        self.fake.respond_turn(None, tool_calls=calls)
        self.fake.respond_turn("fix: nothing")
        self.assertEqual(self.generate(self.session(repo)).get("message"), "fix: nothing")
        tools = self.chat_requests()[1]["messages"][3:]
        self.assertEqual(len(tools), len(calls))
        for command, tool in zip(commands, tools):
            self.assertTrue(tool["content"].startswith("only read-only git commands may run: "),
                            (command, tool["content"]))
        self.assertIn("+int a = 7;", tools[-1]["content"])
        self.assertNotIn("PRIVATE-KEY-MATERIAL", json.dumps(self.fake.recorded()))
        self.assertEqual(sorted(os.listdir(markers)), ["id_ed25519"])
        self.assert_no_children(self.server)

    def test_untracked_link_out_of_the_repository_is_not_sent(self):
        outside = os.path.join(self.work, "outside-secret.txt")
        self.write(outside, "TOP-SECRET-CONTENT\n")
        path = os.path.join(self.work, uuid.uuid4().hex[:8])
        os.makedirs(path)
        self.git(path, "init", "-q", "-b", "main")
        os.symlink(outside, os.path.join(path, "key.txt"))
        self.write(os.path.join(path, "b.txt"), "hello\n")
        session = self.session(path)
        self.fake.respond_turn("Add the notes")
        self.assertEqual(self.generate(session).get("message"), "Add the notes")
        user = self.chat_requests()[0]["messages"][1]["content"]
        self.assertIn("Scope: unstaged and untracked files because nothing is staged.", user)
        self.assertIn("- untracked key.txt [0 bytes, untracked non-file omitted]", user)
        self.assertIn("+hello", user)
        self.assertNotIn("TOP-SECRET-CONTENT", json.dumps(self.fake.recorded()))


    # ---- rebase conflict resolution -----------------------------------------------------------------

    def conflicted_rebase(self):
        """A rebase stopped by the real git on a conflict in c.txt."""
        path = os.path.join(self.work, uuid.uuid4().hex[:8])
        os.makedirs(path)
        self.git(path, "init", "-q", "-b", "main")
        self.write(os.path.join(path, "c.txt"), "line\n")
        self.git(path, "add", "-A")
        self.git(path, "commit", "-q", "-m", "base")
        self.git(path, "checkout", "-q", "-b", "feature")
        self.write(os.path.join(path, "c.txt"), "theirs\n")
        self.git(path, "commit", "-q", "-am", "feature: say theirs")
        self.git(path, "checkout", "-q", "main")
        self.write(os.path.join(path, "c.txt"), "ours\n")
        self.git(path, "commit", "-q", "-am", "main: say ours")
        self.git(path, "checkout", "-q", "feature")
        result = subprocess.run(["git", "rebase", "main"], cwd=path, env=self.env, capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        return path

    def resolve_request(self, session, hunks, run_id=7):
        return {"GitRebaseAiResolve": {"session_id": session, "run_id": run_id, "instruction": "keep both",
                                       "ours_label": "main", "theirs_label": "feature",
                                       "targets": [{"path": "c.txt", "hunks": hunks}]}}

    def events(self, answer):
        out = []
        for name, body in answer:
            self.assertEqual(name, "GitRebaseAiResolveResult")
            hunk = body.get("hunk")
            out.append(("finished", body.get("error")) if body.get("done") else (hunk["idx"], hunk["status"]))
        return out

    def test_rebase_hunks_stream_running_then_done_or_error(self):
        repo = self.conflicted_rebase()
        session = self.session(repo)
        hunk = {"base": ["line"], "ours": ["ours"], "theirs": ["theirs"]}
        too_big = {"base": [], "ours": ["x"] * 401, "theirs": []}
        self.fake.respond_turn(None, tool_calls=[("info-1", "git_commit_info", {})])
        self.fake.respond_turn('Sure:\n```json\n{"lines": ["ours", "theirs"], "strategy": "UNION", '
                               '"explanation": " both ", "confidence": 1.7}\n```')
        self.fake.respond_turn("I think both sides matter.")
        self.fake.respond_turn("still prose")
        answer = self.stream(self.resolve_request(session, [dict(idx=0, **hunk), dict(idx=1, **too_big),
                                                            dict(idx=2, **hunk)]))
        self.assertEqual(self.events(answer), [(0, "running"), (0, "done"), (1, "running"), (1, "error"),
                                               (2, "running"), (2, "error"), ("finished", None)])
        done = answer[1][1]["hunk"]
        self.assertEqual(done["lines"], ["ours", "theirs"])
        self.assertEqual(done["strategy"], "union")
        self.assertEqual(done["explanation"], "both")
        self.assertEqual(done["confidence"], 1.0)
        self.assertEqual(answer[3][1]["hunk"]["error"],
                         "hunk too large for AI resolution (ours side has 401 lines, max 400)")
        self.assertEqual(answer[5][1]["hunk"]["error"], "AI resolution failed: response contains no JSON object")
        requests = self.chat_requests()
        self.assertEqual(len(requests), 4)
        system, user = requests[0]["messages"]
        self.assertTrue(system["content"].startswith("You resolve one git conflict hunk at a time"))
        self.assertIn("Side labels: ours = main, theirs = feature.\nUser instruction: keep both\n", user["content"])
        self.assertEqual(sorted(t["function"]["name"] for t in requests[0]["tools"]),
                         ["git_commit_diff", "git_commit_info", "git_repo_read", "git_repo_search"])
        self.assertAlmostEqual(requests[0]["temperature"], 0.1, places=6)
        # The commit being replayed, read through the tool.
        tool = requests[1]["messages"][-1]
        self.assertEqual(tool["tool_call_id"], "info-1")
        self.assertIn("feature: say theirs", tool["content"])
        self.assertIn("Changed files:\nc.txt | 2 +-", tool["content"])
        self.assertTrue(requests[3]["messages"][1]["content"].endswith(
            "Reminder: respond with ONLY the JSON object — no prose, no markdown fences, no tool calls."))
        self.assertEqual(self.fake.violations, [])
        # Nothing was written: the file still holds git's conflict.
        with open(os.path.join(repo, "c.txt")) as f:
            self.assertIn("<<<<<<<", f.read())

    def test_rebase_cancel_stops_before_the_next_hunk(self):
        repo = self.conflicted_rebase()
        session = self.session(repo)
        hunk = {"base": ["line"], "ours": ["ours"], "theirs": ["theirs"]}
        self.fake.respond_turn('{"lines": ["a"]}')
        self.fake.respond_turn('{"lines": ["b"]}', hold=True)
        requests = self.requests_for(self.server, self.primary)
        rid = requests.request(self.resolve_request(session, [dict(idx=i, **hunk) for i in range(3)], run_id=9))
        response = requests.wait(rid, until="message")
        while len(response.messages) < 3:  # running 0, done 0, running 1
            requests.pump()
        # The second hunk's answer is held until the cancellation has reached the run's flag.
        canceller = self.requests_for(self.server, self.primary)
        cancelled = canceller.call({"GitRebaseAiResolveCancel": {"session_id": session}})
        self.assertEqual((cancelled.ended, cancelled.messages), ("end", []))  # ends without an answer
        self.assertIsNotNone(self.server.wait_for("[rebase-ai] Cancelling AI resolve run for session " + session))
        self.fake.release()
        response = requests.wait(rid)
        events = self.events([(message_name(m), message_body(m)) for m, _ in response.messages])
        self.assertEqual(events, [(0, "running"), (0, "done"), (1, "running"), (1, "done"), ("finished", None)])
        self.assertEqual(len(self.chat_requests()), 2)
        self.assertIsNotNone(self.server.wait_for("[rebase-ai] Run cancelled at hunk 3/3"))

    def test_rebase_outside_a_repository(self):
        session = self.session(self.work)
        answer = self.stream(self.resolve_request(session, []))
        self.assertEqual(len(answer), 1)
        self.assertTrue(answer[0][1]["done"])
        self.assertIn("Not a git repository", answer[0][1]["error"])

    # ---- hunk analysis ------------------------------------------------------------------------------

    def analyse(self, session, **fields):
        answer = self.stream({"GitAnalyzeDiff": dict(session_id=session, **fields)})
        for name, _ in answer:
            self.assertEqual(name, "GitAnalyzeDiffResult")
        return [body for _, body in answer]

    def test_analysis_of_three_hunks_untracked_and_root_commit(self):
        path = os.path.join(self.work, uuid.uuid4().hex[:8])
        os.makedirs(path)
        self.git(path, "init", "-q", "-b", "main")
        lines = [f"line {i}" for i in range(40)]
        self.write(os.path.join(path, "f.txt"), "\n".join(lines) + "\n")
        self.git(path, "add", "-A")
        self.git(path, "commit", "-q", "-m", "root")
        root = self.git(path, "rev-parse", "HEAD")
        for i in (0, 20, 39):
            lines[i] = f"changed {i}"
        self.write(os.path.join(path, "f.txt"), "\n".join(lines) + "\n")
        self.write(os.path.join(path, "new.txt"), "fresh\n")
        session = self.session(path)

        results = self.analyse(session, path="f.txt")
        self.assertEqual([len(r["hunks"]) for r in results], [1, 2, 3])
        self.assertEqual([r["done"] for r in results], [False, False, True])
        self.assertEqual(results[-1]["hunks"][0]["analysis"], "fake answer")
        self.assertEqual(results[-1]["hunks"][1]["old_start"], 18)
        first = self.chat_requests()[0]["messages"]
        self.assertEqual(first[1]["content"].split("\n")[0], "Analyze this diff hunk from file `f.txt`:")

        self.fake.reset()
        results = self.analyse(session, path="new.txt")
        self.assertEqual(len(results), 1)
        self.assertEqual(results[0]["hunks"][0]["new_count"], 1)
        self.assertIn("+fresh", self.chat_requests()[0]["messages"][1]["content"])

        self.fake.reset()
        results = self.analyse(session, path="f.txt", commit=root)
        self.assertEqual(len(results), 1)
        self.assertEqual(results[0]["hunks"][0]["new_count"], 40)

    def test_analysis_refuses_hostile_values(self):
        path = self.repo("one")
        self.write(os.path.join(self.work, "outside.txt"), "SECRET-OUTSIDE\n")
        session = self.session(path)
        results = self.analyse(session, path="a.c", commit="--output=x")
        self.assertEqual(len(results), 1)
        self.assertTrue(results[0]["done"])
        self.assertIn("Failed to read diff: ", results[0]["error"])
        self.assertFalse(os.path.exists(os.path.join(path, "x")))
        results = self.analyse(session, path="../outside.txt")
        self.assertEqual(len(results), 1)
        self.assertIn("Failed to read diff: ", results[0]["error"])
        self.assertEqual(self.chat_requests(), [])


if __name__ == "__main__":
    run_tests()
