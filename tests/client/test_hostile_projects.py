"""End-to-end tests of what a project from someone else may hold, through the real quarn-server and the
independent client: tool files that are device links, FIFOs or huge; a repository whose configuration names
commands for git to run; saves of files owned by others, hard-linked or in a read-only folder; names and
values that must not become shell syntax.
Run: test_hostile_projects.py --server PATH [unittest options]."""

import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
import unittest

from quarn_client import Client, message_body, message_name
from server_fixture import Server, run_tests
from vrq_client import RequestConnection

SNAPSHOT = 9  # messages a primary receives before anything else
MIB = 1 << 20
IDENTITY = {"GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "Tester",
            "GIT_COMMITTER_EMAIL": "t@example.com"}


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


class ProjectTest(unittest.TestCase):
    """A server in a private home, one primary connection, and a fresh work folder per test."""

    @classmethod
    def setUpClass(cls):
        cls.work_root = tempfile.mkdtemp(prefix="quarn-hostile-")
        cls.git_env = {"GIT_CEILING_DIRECTORIES": cls.work_root, "GIT_CONFIG_NOSYSTEM": "1",
                       "GIT_CONFIG_GLOBAL": os.devnull, **IDENTITY}
        cls.server = Server(extra_env={"QUARN_FS_WATCHER_LOG": "1", **cls.git_env})
        cls.primary = Client.connect("127.0.0.1", cls.server.port, cls.server.secret)
        for _ in range(SNAPSHOT):
            cls.primary.recv()
        cls.requests = RequestConnection.connect("127.0.0.1", cls.server.port, cls.server.secret,
                                                 cls.primary.hello_ack["auth_token"])

    @classmethod
    def tearDownClass(cls):
        cls.requests.close()
        cls.primary.close()
        cls.server.stop()
        shutil.rmtree(cls.work_root, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.work_root)

    def git(self, cwd, *args):
        subprocess.run(["git", *args], cwd=cwd, env=dict(os.environ, **self.git_env), check=True,
                       capture_output=True)

    def session(self, cwd, shell="/bin/sh"):
        self.primary.send({"CreateSession": {"shell": shell, "size": {"rows": 30, "cols": 200}, "env": {},
                                             "cwd": cwd}})
        session = self.primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(lambda: self.primary.send({"CloseSession": {"session_id": session}}))
        return session

    def call(self, message):
        """One request over the request connection; its only answer as (name, body)."""
        self.primary.keep_alive()  # the request connection ends with its primary
        response = self.requests.call(message)
        self.assertEqual(response.ended, "end", response.text)
        self.assertEqual(len(response.messages), 1, response.messages)
        answer = response.messages[0][0]
        return message_name(answer), message_body(answer)

    def stream_start(self, session):
        """A terminal connection starting the session's stream: the quick-command list it is sent."""
        self.primary.keep_alive()
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=self.primary.hello_ack["auth_token"], session=session)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 30, "cols": 200}}})
        return terminal.recv_until("QuickCommandListResult")


class ToolFileTest(ProjectTest):
    def test_tool_files_that_are_devices_fifos_or_huge_are_errors_that_cost_nothing(self):
        pid = self.server.process.pid
        outside = os.path.join(self.work, "outside.json")
        with open(outside, "w") as f:
            json.dump([{"name": "secret", "command": "x"}], f)

        def zero_link(path):
            os.symlink("/dev/zero", path)

        def link_out(path):
            os.symlink(os.path.relpath(outside, os.path.dirname(path)), path)

        def huge(path):
            with open(path, "wb") as f:
                f.truncate(300 * MIB)

        cases = [("zero", zero_link, "Failed to read {}: it is a symbolic link that leads outside the project"),
                 ("out", link_out, "Failed to read {}: it is a symbolic link that leads outside the project"),
                 ("fifo", os.mkfifo, "Failed to read {}: it is not a regular file"),
                 ("huge", huge, "{} is larger than 1 MiB")]
        # One session in a cloned project, whose tool files change from case to case.
        root = os.path.join(self.work, "cloned")
        os.makedirs(os.path.join(root, ".quarn"))
        self.git(root, "init", "-q")
        commands = os.path.join(root, ".quarn", "commands.json")
        launch = os.path.join(root, ".quarn", "launch.json")
        session = self.session(os.path.join(root, ".quarn"))
        self.assertEqual(self.call({"QuickCommandList": {"session_id": session}})[1]["commands"], [])
        start_rss = proc_status(pid, "VmRSS") * 1024
        start_threads = proc_status(pid, "Threads")
        for name, make, error in cases:
            with self.subTest(name):
                for path in (commands, launch):
                    if os.path.lexists(path):
                        os.unlink(path)
                    make(path)
                self.assertEqual(self.stream_start(session),
                                 {"session_id": session, "commands": [], "error": error.format(commands)})
                # More requests than the blocking pool has threads: none may stay stuck on the file.
                for _ in range(40):
                    self.assertEqual(self.call({"QuickCommandList": {"session_id": session}}),
                                     ("QuickCommandListResult",
                                      {"session_id": session, "commands": [], "error": error.format(commands)}))
                    self.assertEqual(self.call({"DebugLaunchList": {"session_id": session}}),
                                     ("DebugLaunchListResult",
                                      {"session_id": session, "launches": [], "error": error.format(launch)}))
                grown = proc_status(pid, "VmRSS") * 1024 - start_rss
                self.assertLess(grown, 64 * MIB, f"RSS grew by {grown / MIB:.1f} MiB")
                self.assertLessEqual(proc_status(pid, "Threads"), start_threads + 8)

    def test_a_link_that_stays_in_the_project_is_read(self):
        root = os.path.join(self.work, "proj")
        os.makedirs(os.path.join(root, ".quarn"))
        os.makedirs(os.path.join(root, "tools"))
        with open(os.path.join(root, "tools", "commands.json"), "w") as f:
            json.dump([{"name": "b", "command": "make"}], f)
        os.symlink("../tools/commands.json", os.path.join(root, ".quarn", "commands.json"))
        session = self.session(root)
        self.assertEqual(self.call({"QuickCommandList": {"session_id": session}}),
                         ("QuickCommandListResult", {"session_id": session, "repo_root": root,
                                                     "commands": [{"name": "b", "command": "make", "env": {}}]}))


class GitReadTest(ProjectTest):
    def evil_repository(self):
        """A repository whose configuration and hooks name commands for every way git has to run one in a
        read; each one appends its name to the file `ran`."""
        repo = os.path.join(self.work, "repo")
        os.makedirs(repo)
        ran = os.path.join(self.work, "ran")
        self.git(repo, "init", "-q", "-b", "main")
        with open(os.path.join(repo, ".gitattributes"), "w") as f:
            f.write("*.txt filter=evil diff=evil\n")
        with open(os.path.join(repo, "a.txt"), "w") as f:
            f.write("one\n")
        with open(os.path.join(repo, "b.txt"), "w") as f:
            f.write("kept\n")
        self.git(repo, "add", "-A")
        self.git(repo, "commit", "-q", "-m", "first")
        gpg = os.path.join(self.work, "gpg")
        with open(gpg, "w") as f:
            f.write(f"#!/bin/sh\necho gpg >> '{ran}'\nexit 1\n")
        os.chmod(gpg, 0o755)
        note = lambda name: f"echo {name} >> '{ran}'"
        for key, value in [("core.fsmonitor", note("fsmonitor")),
                           ("diff.external", f"sh -c \"{note('external')}\""),
                           ("diff.evil.textconv", f"sh -c '{note('textconv')}; cat \"$1\"' -"),
                           ("filter.evil.clean", note("clean") + "; cat"),
                           ("filter.evil.smudge", note("smudge") + "; cat"),
                           ("filter.evil.required", "true"),
                           ("log.showSignature", "true"), ("gpg.program", gpg)]:
            self.git(repo, "config", key, value)
        hook = os.path.join(repo, ".git", "hooks", "post-index-change")
        with open(hook, "w") as f:
            f.write(f"#!/bin/sh\n{note('post-index-change')}\n")
        os.chmod(hook, 0o755)
        # Touched but unchanged: a status refreshes its entry and writes the index.
        kept = os.path.join(repo, "b.txt")
        os.utime(kept, (os.stat(kept).st_atime, os.stat(kept).st_mtime - 3600))
        return repo, ran

    def test_reads_and_watches_run_nothing_the_repository_configures(self):
        repo, ran = self.evil_repository()
        with open(os.path.join(repo, "a.txt"), "a") as f:
            f.write("two\n")
        first = subprocess.run(["git", "rev-parse", "HEAD"], cwd=repo, capture_output=True, text=True).stdout.strip()
        session = self.session(repo)
        reads = [("GitChangedFiles", {}), ("GitChangedFiles", {"commit": first}), ("GitLog", {}),
                 ("GitLog", {"path": "a.txt"}), ("GitDiff", {"path": "a.txt"}),
                 ("GitDiff", {"path": "b.txt"}), ("GitDiff", {"path": "a.txt", "cached": True}), ("GitDiff", {"path": "a.txt", "commit": first}),
                 ("GitDiff", {"path": "a.txt", "commit": first, "compare_with_worktree": True}),
                 ("GitBranches", {}), ("GitStashList", {}), ("GitSubmoduleList", {}),
                 ("ListPathContent", {"path": repo})]
        for kind, fields in reads:
            with self.subTest(kind, **fields):
                response = self.requests.call({kind: {"session_id": session, **fields}})
                self.assertEqual(response.ended, "end", response.text)
                for message, body in response.messages:
                    self.assertNotEqual(message_name(message), "Error", message)
                    self.assertNotIn("error", message_body(message))
                if kind == "GitDiff" and fields["path"] == "a.txt" \
                        and ("commit" not in fields or fields.get("compare_with_worktree")) and not fields.get("cached"):
                    self.assertIn(b"+two", response.messages[0][1])
                self.assertFalse(os.path.exists(ran), open(ran).read() if os.path.exists(ran) else "")

        # A watch refreshes the changed files after every burst of changes, without any request.
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=self.primary.hello_ack["auth_token"], session=session)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"SetFsWatchers": {"session_id": session, "watches": {"git": {}}}})
        self.assertIsNotNone(self.server.wait_for("applied fs watcher session state session_id=" + session, timeout=30))
        for i in range(30):
            with open(os.path.join(repo, f"burst{i}.txt"), "w") as f:
                f.write(f"{i}\n")
        while True:
            listed = terminal.recv_until("GitChangedFilesList")
            if {f"burst{i}.txt" for i in range(30)} <= {item["file"] for item in listed["items"]}:
                break
        self.assertFalse(os.path.exists(ran), open(ran).read() if os.path.exists(ran) else "")

        # Staging is the user's own operation: the repository's clean filter runs, as it should.
        self.assertEqual(self.call({"GitStage": {"session_id": session, "paths": ["a.txt"]}})[0], "GitStageResult")
        with open(ran) as f:
            self.assertIn("clean", f.read().split())


class SaveTest(ProjectTest):
    def save(self, session, path, data, requests=None, body=False):
        """SaveFile with the content in the message, or (body=True) in the request body."""
        message = {"SaveFile": {"session_id": session, "path": path, "data": [] if body else list(data)}}
        response = (requests or self.requests).call(message, data if body else b"")
        self.assertEqual(response.ended, "end", response.text)
        answers = [(message_name(m), message_body(m)) for m, *_ in response.messages]
        self.assertEqual(answers, [("SaveFileResult", {"session_id": session, "path": path})])

    def test_saves_keep_hard_links_owner_and_mode(self):
        folder = os.path.join(self.work, "files")
        os.makedirs(folder)
        session = self.session(folder)
        linked = os.path.join(folder, "linked.txt")
        with open(linked, "w") as f:
            f.write("old content\n")
        os.link(linked, os.path.join(folder, "other.txt"))
        os.chmod(linked, 0o640)
        for body in (False, True):
            data = b"new content, longer than before\n" if body else b"new\n"
            self.save(session, "linked.txt", data, body=body)
            with open(os.path.join(folder, "other.txt"), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(os.stat(linked).st_nlink, 2)
            self.assertEqual(os.stat(linked).st_mode & 0o7777, 0o640)

        if os.geteuid() != 0:
            self.skipTest("a file of another user needs root")
        nobody = pwd.getpwnam("nobody")
        owned = os.path.join(folder, "owned.txt")
        with open(owned, "w") as f:
            f.write("theirs\n")
        os.chown(owned, nobody.pw_uid, nobody.pw_gid)
        os.chmod(owned, 0o640)
        self.save(session, "owned.txt", b"edited\n")
        info = os.stat(owned)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (nobody.pw_uid, nobody.pw_gid, 0o640))
        with open(owned, "rb") as f:
            self.assertEqual(f.read(), b"edited\n")

    def test_a_writable_file_in_a_folder_the_server_cannot_write_is_saved(self):
        if os.geteuid() != 0:
            self.skipTest("running the server as another user needs root")
        nobody = pwd.getpwnam("nobody")
        server = Server(user=(nobody.pw_uid, nobody.pw_gid))
        self.addCleanup(server.stop)
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(primary.close)
        for _ in range(SNAPSHOT):
            primary.recv()
        requests = RequestConnection.connect("127.0.0.1", server.port, server.secret, primary.hello_ack["auth_token"])
        self.addCleanup(requests.close)

        os.chmod(self.work_root, 0o755)
        os.chmod(self.work, 0o755)
        folder = os.path.join(self.work, "read-only")
        os.makedirs(folder)
        path = os.path.join(folder, "notes.txt")
        with open(path, "w") as f:
            f.write("old\n")
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
        os.chmod(path, 0o604)
        os.chmod(folder, 0o555)
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}, "cwd": folder}})
        session = primary.recv_until("SessionCreated")["session_id"]
        for data in (b"a longer new content\n", b"short\n"):
            self.save(session, "notes.txt", data, requests=requests)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
            info = os.stat(path)
            self.assertEqual((info.st_uid, info.st_mode & 0o7777), (nobody.pw_uid, 0o604))
        self.assertEqual(os.listdir(folder), ["notes.txt"])


class ShellLineTest(ProjectTest):
    def wait_file(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, f"no {path}")
            time.sleep(0.05)
        with open(path) as f:
            return f.read()

    def test_folder_names_and_environment_values_are_not_shell_syntax(self):
        root = os.path.join(self.work, "proj $(touch M) `touch M` 'q\" x")
        os.makedirs(os.path.join(root, ".quarn"))
        with open(os.path.join(root, ".quarn", "launch.json"), "w") as f:
            json.dump({"launch": [{"name": "pre", "command": "true",
                                   "preLaunchTask": 'cd ${workspaceFolder} && pwd > "${workspaceFolder}/where"'}]}, f)
        marker = os.path.join(self.work, "M")
        with open(os.path.join(root, ".quarn", "commands.json"), "w") as f:
            json.dump([{"name": "values", "command": "printf '%s|' \"$A\" \"$B\" > values.txt",
                        "env": {"A": f"$(touch {marker}) `touch {marker}` \"'", "B": "ends in \\"}},
                       {"name": "names", "command": "true", "env": {"N=1; touch M; M": "x"}}], f)
        session = self.session(root, shell="/bin/bash")

        self.assertEqual(self.call({"DebugStart": {"session_id": session, "launch_name": "pre"}}),
                         ("DebugStartResult", {"session_id": session, "launch_name": "pre", "success": True}))
        while True:
            result = self.primary.recv_until("DebugStartResult")
            if result["launch_name"] == "pre":
                break
        # The end of a launch carries no error (its success field stays false).
        self.assertEqual(result, {"session_id": session, "launch_name": "pre", "success": False})
        self.assertEqual(self.wait_file(os.path.join(root, "where")), root + "\n")

        self.assertEqual(self.call({"RunQuickCommand": {"session_id": session, "name": "names"}}),
                         ("RunQuickCommandResult", {
                             "session_id": session, "name": "names", "success": False,
                             "error": "Invalid environment variable name 'N=1; touch M; M' in quick command 'names': "
                                      "a name is letters, digits and underscores and does not start with a digit"}))
        self.assertEqual(self.call({"RunQuickCommand": {"session_id": session, "name": "values"}}),
                         ("RunQuickCommandResult", {"session_id": session, "name": "values", "success": True}))
        self.assertEqual(self.wait_file(os.path.join(root, "values.txt")),
                         f"$(touch {marker}) `touch {marker}` \"'|ends in \\|")
        for place in (self.work, root, self.server.home):
            self.assertFalse(os.path.exists(os.path.join(place, "M")), place)


if __name__ == "__main__":
    run_tests()
