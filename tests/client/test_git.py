"""End-to-end tests of quarn-server's git requests with the independent client: the real binary in a
temporary home, shell sessions standing in temporary repositories, every git request answered as git
itself then shows, an interactive rebase from plan to abort, values that must never change what git
does, and the failures a user meets (an unknown session, a held index lock).
Run: test_git.py --server PATH [unittest options]."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

from quarn_client import Client, KeptAlive, message_body, message_name
from server_fixture import DEADLINE, Server, run_tests
from vrq_client import RequestConnection

SNAPSHOTS = 9
IDENTITY = {"GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "t@example.com", "GIT_COMMITTER_NAME": "Tester",
            "GIT_COMMITTER_EMAIL": "t@example.com"}
# Replies that arrive on a primary connection without being asked for.
BROADCASTS = {"SessionList", "TabInfoList", "TabGroupList", "Output", "ServerInfo", "Pong"}


class GitServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-git-")
        cls.env = dict(os.environ, GIT_CEILING_DIRECTORIES=cls.work, GIT_CONFIG_NOSYSTEM="1",
                       GIT_CONFIG_GLOBAL=os.devnull, **IDENTITY)
        cls.server = Server(extra_env={"TERMINAL_SERVER_GIT_TRACKER_LOG": "1", "GIT_CEILING_DIRECTORIES": cls.work,
                                       "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, **IDENTITY})
        primary = Client.connect("127.0.0.1", cls.server.port, cls.server.secret)
        for _ in range(SNAPSHOTS):
            primary.recv()
        cls.token = primary.hello_ack["auth_token"]
        cls.primary = KeptAlive(primary)
        cls.requests = cls.request_connection()

    @classmethod
    def tearDownClass(cls):
        cls.requests.close()
        cls.primary.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def request_connection(cls):
        return RequestConnection.connect("127.0.0.1", cls.server.port, cls.server.secret, cls.token)

    # ---- helpers --------------------------------------------------------------------------------------

    def git(self, cwd, *args, check=True):
        result = subprocess.run(["git", *args], cwd=cwd, env=self.env, capture_output=True, text=True)
        if check:
            self.assertEqual(result.returncode, 0, f"git {args}: {result.stderr}")
        return result.stdout.strip()

    def repo(self, name=None):
        path = os.path.join(self.work, name or uuid.uuid4().hex[:8])
        os.makedirs(path)
        self.git(path, "init", "-q", "-b", "main")
        return path

    def write(self, path, text, mode="w"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)

    def read(self, path, mode="r"):
        with open(path, mode) as f:
            return f.read()

    def commit(self, repo, message, **files):
        for name, text in files.items():
            self.write(os.path.join(repo, name.replace("__", "/")), text)
        self.git(repo, "add", "-A")
        self.git(repo, "commit", "-q", "-m", message)
        return self.git(repo, "rev-parse", "HEAD")

    def session(self, cwd):
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": cwd, "size": {"rows": 30, "cols": 100},
                                             "env": {}}})
        for _ in range(2000):
            message = self.primary.incoming.get(timeout=DEADLINE)
            self.assertNotIsInstance(message, Exception)
            if message_name(message) == "SessionCreated":
                return message_body(message)["session_id"]
            self.assertIn(message_name(message), BROADCASTS, message)
        self.fail("no SessionCreated")

    def answer(self, response, reply):
        """The one message of a request's answer: the reply's body, or {"Error": ...} for an Error."""
        self.assertEqual(response.ended, "end", response.text)
        self.assertEqual(len(response.messages), 1, response.messages)
        message, body = response.messages[0]
        if message_name(message) == "Error":
            return {"Error": message_body(message)}
        self.assertEqual(message_name(message), reply)
        fields = message_body(message)
        if body:
            fields["diff"] = list(body)
        return fields

    def call(self, kind, reply, **fields):
        """Sends the request and returns the reply's body, or {"Error": ...} for an Error message."""
        return self.answer(self.requests.call({kind: fields}), reply)

    def ok(self, kind, reply, **fields):
        body = self.call(kind, reply, **fields)
        self.assertNotIn("Error", body)
        self.assertIsNone(body.get("error"), body)
        return body

    def status(self, repo):
        return self.git(repo, "status", "--porcelain=v1", "-uall")

    # ---- working tree ---------------------------------------------------------------------------------

    def test_status_log_and_diffs(self):
        repo = self.repo()
        first = self.commit(repo, "first", **{"a.txt": "one\n", "src__b.txt": "bee\n"})
        second = self.commit(repo, "second", **{"a.txt": "one\ntwo\n"})
        self.write(os.path.join(repo, "a.txt"), "one\ntwo\nthree\n")
        self.write(os.path.join(repo, "src/b.txt"), "bee staged\n")
        self.git(repo, "add", "src/b.txt")
        self.write(os.path.join(repo, "new dir/ü.txt"), "fresh\n")
        sid = self.session(repo)

        listed = self.ok("GitChangedFiles", "GitChangedFilesList", session_id=sid)
        self.assertEqual(listed["repo_root"], os.path.realpath(repo))
        files = {(f["file"], f["status"], f.get("staged", False)) for f in listed["items"]}
        self.assertEqual(files, {("a.txt", "Modified", False), ("src/b.txt", "Modified", True),
                                 ("new dir/ü.txt", "Untracked", False)})
        of_commit = self.ok("GitChangedFiles", "GitChangedFilesList", session_id=sid, commit=first)
        self.assertEqual(sorted(f["file"] for f in of_commit["items"]), ["a.txt", "src/b.txt"])

        log = self.ok("GitLog", "GitLogList", session_id=sid)
        self.assertEqual([c["hash"] for c in log["commits"]], [second, first])
        self.assertEqual(log["commits"][0]["parents"], [first])
        page = self.ok("GitLog", "GitLogList", session_id=sid, commit=first)
        self.assertEqual([c["hash"] for c in page["commits"]], [first])
        of_file = self.ok("GitLog", "GitLogList", session_id=sid, path="src/b.txt", branch="main")
        self.assertEqual([c["hash"] for c in of_file["commits"]], [first])

        def diff(**fields):
            body = self.call("GitDiff", "GitDiffResult", session_id=sid, **fields)
            self.assertNotIn("Error", body)
            return bytes(body["diff"]).decode()

        self.assertIn("+three", diff(path="a.txt"))
        self.assertEqual(diff(path="a.txt"), subprocess.run(["git", "diff", "-U999999", "--", "a.txt"], cwd=repo,
                                                            env=self.env, capture_output=True, text=True).stdout)
        self.assertIn("+bee staged", diff(path="src/b.txt", cached=True))
        self.assertIn("+two", diff(path="a.txt", commit=second))
        self.assertIn("+one", diff(path="a.txt", commit=first))  # a root commit, against the empty tree
        self.assertIn("+three", diff(path="a.txt", commit=first, compare_with_worktree=True))
        self.assertIn("+fresh", diff(path="new dir/ü.txt"))
        self.assertEqual(diff(path="nowhere.txt"), "")

        plain = os.path.join(self.work, "plain-" + uuid.uuid4().hex[:6])
        os.makedirs(plain)
        outside = self.session(plain)
        refused = self.call("GitDiff", "GitDiffResult", session_id=outside, path="a.txt")
        self.assertEqual(refused, {"Error": {"code": "InvalidMessage", "message": "Not a git repository"}})
        for kind, reply in (("GitStashList", "GitStashListResult"), ("GitSubmoduleList", "GitSubmoduleListResult")):
            body = self.ok(kind, reply, session_id=outside)
            self.assertNotIn("repo_root", body)

    def test_a_change_list_too_large_to_send_is_cut_with_its_count(self):
        # 100,000 files: made and removed in memory where the system offers it, far faster than on disk.
        memory = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        repo = os.path.join(tempfile.mkdtemp(prefix="quarn-git-large-", dir=memory), "repo")
        self.addCleanup(shutil.rmtree, os.path.dirname(repo), True)
        os.makedirs(repo)
        self.git(repo, "init", "-q", "-b", "main")
        self.commit(repo, "first", **{"tracked.txt": "one\n"})
        self.write(os.path.join(repo, "tracked.txt"), "two\n")
        folder = os.path.join(repo, "untracked")
        os.makedirs(folder)
        for i in range(100_000):
            open(os.path.join(folder, f"generated-output-file-{i:06}.txt"), "w").close()
        sid = self.session(repo)
        listed = self.ok("GitChangedFiles", "GitChangedFilesList", session_id=sid)
        self.assertEqual(listed["total_count"], 100_001)
        files = [f["file"] for f in listed["items"]]
        self.assertLess(len(files), 100_001)
        self.assertGreater(len(files), 10_000)
        # Changes to tracked files come first; the untracked ones that fit follow in git's order.
        self.assertEqual(files[0], "tracked.txt")
        self.assertEqual(files[1:], [f"untracked/generated-output-file-{i:06}.txt" for i in range(len(files) - 1)])

    def test_stage_unstage_discard_commit_revert(self):
        repo = self.repo()
        base = self.commit(repo, "base", **{"tracked.txt": "v1\n", "keep/inner.txt": "inner\n"})
        self.write(os.path.join(repo, "tracked.txt"), "v2\n")
        self.write(os.path.join(repo, "*.c"), "star\n")
        self.write(os.path.join(repo, "a.c"), "a\n")
        self.write(os.path.join(repo, "-n.txt"), "dash\n")
        sid = self.session(repo)

        self.ok("GitStage", "GitStageResult", session_id=sid, paths=["*.c", "-n.txt", "tracked.txt"])
        staged = self.git(repo, "diff", "--cached", "--name-only").splitlines()
        self.assertEqual(sorted(staged), ["*.c", "-n.txt", "tracked.txt"])  # not a.c
        self.ok("GitUnstage", "GitUnstageResult", session_id=sid, paths=["-n.txt"])
        self.assertNotIn("-n.txt", self.git(repo, "diff", "--cached", "--name-only"))

        # A pinned root works without the session's folder.
        self.ok("GitUnstage", "GitUnstageResult", session_id=sid, paths=["*.c"], repo_root=repo)
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-only"), "tracked.txt")

        self.ok("GitCommit", "GitCommitResult", session_id=sid, message="second\n\nbody")
        self.assertEqual(self.git(repo, "log", "-1", "--format=%B"), "second\n\nbody")
        nothing = self.call("GitCommit", "GitCommitResult", session_id=sid, message="empty")
        self.assertTrue(nothing["error"].startswith("Failed to access file system: "), nothing)

        # Discard: the tracked change comes back, untracked files go, a link to a tracked folder goes as
        # a link and the folder stays.
        self.write(os.path.join(repo, "tracked.txt"), "scratch\n")
        os.symlink("keep", os.path.join(repo, "link"))
        self.ok("GitDiscard", "GitDiscardResult", session_id=sid, paths=["tracked.txt", "a.c", "link"])
        self.assertEqual(self.read(os.path.join(repo, "tracked.txt")), "v2\n")
        self.assertFalse(os.path.lexists(os.path.join(repo, "a.c")))
        self.assertFalse(os.path.lexists(os.path.join(repo, "link")))
        self.assertEqual(self.read(os.path.join(repo, "keep/inner.txt")), "inner\n")

        self.ok("GitRevert", "GitRevertResult", session_id=sid, path="tracked.txt", commit=base)
        self.assertEqual(self.read(os.path.join(repo, "tracked.txt")), "v1\n")
        failed = self.call("GitRevert", "GitRevertResult", session_id=sid, path="never.txt", commit=base)
        self.assertEqual((failed["path"], failed["error"]),
                         ("never.txt", f"Failed to access file system: git restore failed for never.txt at {base}"))

    def test_commit_on_detached_head(self):
        repo = self.repo()
        self.commit(repo, "one", **{"f.txt": "1\n"})
        self.git(repo, "branch", "topic")
        self.git(repo, "checkout", "-q", "--detach")
        head = self.git(repo, "rev-parse", "HEAD")
        sid = self.session(repo)

        self.write(os.path.join(repo, "f.txt"), "2\n")
        self.git(repo, "add", "f.txt")
        self.ok("GitCommit", "GitCommitResult", session_id=sid, message="moved", expected_detached_head=head[:8],
                target_branch="topic")
        self.assertEqual(self.git(repo, "symbolic-ref", "--short", "HEAD"), "topic")
        self.assertEqual(self.git(repo, "log", "-1", "--format=%s", "topic"), "moved")

        refused = self.call("GitCommit", "GitCommitResult", session_id=sid, message="x", expected_detached_head=head)
        self.assertEqual(refused["error"], "Failed to access file system: HEAD is no longer detached (currently on topic)")

        self.git(repo, "checkout", "-q", "--detach")
        head = self.git(repo, "rev-parse", "HEAD")
        self.write(os.path.join(repo, "f.txt"), "3\n")
        self.git(repo, "add", "f.txt")
        self.ok("GitCommit", "GitCommitResult", session_id=sid, message="fresh branch", expected_detached_head=head,
                target_branch="made", create_branch=True)
        self.assertEqual(self.git(repo, "symbolic-ref", "--short", "HEAD"), "made")

    # ---- branches, worktrees, merge --------------------------------------------------------------------

    def test_branches_checkout_worktree_merge(self):
        repo = self.repo()
        self.commit(repo, "base", **{"f.txt": "base\n"})
        sid = self.session(repo)

        self.ok("GitCreateBranch", "GitCreateBranchResult", session_id=sid, source_ref="main", branch="feature")
        self.ok("GitCheckout", "GitCheckoutResult", session_id=sid, ref="feature")
        self.commit(repo, "on feature", **{"g.txt": "g\n"})
        self.ok("GitCheckout", "GitCheckoutResult", session_id=sid, ref="main", create_branch=True,
                branch_name="main2")
        self.assertEqual(self.git(repo, "symbolic-ref", "--short", "HEAD"), "main2")
        self.ok("GitMerge", "GitMergeResult", session_id=sid, branch="feature")
        self.assertEqual(self.git(repo, "log", "-1", "--format=%P", "HEAD").count(" "), 1)  # a merge commit

        branches = self.ok("GitBranches", "GitBranchesResult", session_id=sid)
        self.assertEqual(branches["current"], "main2")
        self.assertEqual({b["name"] for b in branches["branches"]}, {"feature", "main", "main2"})

        created = self.ok("GitCreateWorktree", "GitCreateWorktreeResult", session_id=sid, branch="main", name="wt-fix")
        expected = os.path.realpath(os.path.join(os.path.dirname(repo), os.path.basename(repo) + "-worktrees", "wt-fix"))
        self.assertEqual(created["worktree_path"], expected)
        self.assertIn("new_session_id", created)
        self.assertEqual(self.git(expected, "symbolic-ref", "--short", "HEAD"), "wt-fix")
        listed = self.ok("GitBranches", "GitBranchesResult", session_id=sid)
        self.assertIn({"name": "wt-fix", "is_current": False, "is_remote": False, "worktree_path": expected},
                      listed["branches"])
        self.ok("GitDeleteBranch", "GitDeleteBranchResult", session_id=sid, branch="wt-fix", is_worktree=True)
        self.assertFalse(os.path.exists(expected))
        self.assertEqual(self.git(repo, "branch", "--list", "wt-fix"), "")
        missing = self.call("GitDeleteBranch", "GitDeleteBranchResult", session_id=sid, branch="feature",
                            is_worktree=True)
        self.assertEqual(missing["error"], "Failed to access file system: No linked worktree found for branch 'feature'")

    # ---- remotes, stashes, submodules -----------------------------------------------------------------

    def test_fetch_pull_push(self):
        origin = os.path.join(self.work, uuid.uuid4().hex[:8] + ".git")
        self.git(self.work, "init", "-q", "--bare", "-b", "main", origin)
        repo = self.repo()
        self.commit(repo, "base", **{"f.txt": "1\n"})
        self.git(repo, "remote", "add", "origin", origin)
        sid = self.session(repo)

        self.ok("GitPush", "GitPushResult", session_id=sid, remote="origin", branch="main", set_upstream=True)
        self.assertEqual(self.git(origin, "rev-parse", "main"), self.git(repo, "rev-parse", "HEAD"))
        other = os.path.join(self.work, uuid.uuid4().hex[:8])
        self.git(self.work, "clone", "-q", origin, other)
        pushed = self.commit(other, "from elsewhere", **{"g.txt": "g\n"})
        self.git(other, "push", "-q")

        self.ok("GitFetch", "GitFetchResult", session_id=sid)
        self.assertEqual(self.git(repo, "rev-parse", "origin/main"), pushed)
        self.ok("GitPull", "GitPullResult", session_id=sid)
        self.assertEqual(self.git(repo, "rev-parse", "HEAD"), pushed)

        self.commit(repo, "local", **{"h.txt": "h\n"})
        self.commit(other, "diverged", **{"i.txt": "i\n"})
        self.git(other, "push", "-q")
        rejected = self.call("GitPush", "GitPushResult", session_id=sid)
        self.assertIn("rejected", rejected["error"])
        self.ok("GitPush", "GitPushResult", session_id=sid, remote="origin", branch="main", force=True)
        self.assertEqual(self.git(origin, "rev-parse", "main"), self.git(repo, "rev-parse", "HEAD"))

    def test_stashes_and_submodules(self):
        repo = self.repo()
        self.commit(repo, "base", **{"a.txt": "1\n", "b.txt": "1\n"})
        sid = self.session(repo)
        self.write(os.path.join(repo, "a.txt"), "2\n")
        self.write(os.path.join(repo, "new.txt"), "n\n")
        self.ok("GitStashPush", "GitStashResult", session_id=sid, message="  my work  ", paths=[])
        self.assertEqual(self.status(repo), "")
        self.write(os.path.join(repo, "b.txt"), "2\n")
        self.ok("GitStashPush", "GitStashResult", session_id=sid, paths=["b.txt"])

        listed = self.ok("GitStashList", "GitStashListResult", session_id=sid)
        self.assertEqual(listed["repo_root"], os.path.realpath(repo))
        first, second = listed["stashes"]
        self.assertEqual((first["index"], first["branch"]), (0, "main"))
        self.assertTrue(first["message"].startswith("WIP on main"))
        self.assertEqual([(f["file"], f["status"]) for f in first["files"]], [("b.txt", "Modified")])
        self.assertEqual((second["index"], second["branch"], second["message"]), (1, "main", "my work"))
        self.assertEqual(sorted((f["file"], f["status"]) for f in second["files"]),
                         [("a.txt", "Modified"), ("new.txt", "Added")])

        self.ok("GitStashDrop", "GitStashResult", session_id=sid, index=0)
        self.ok("GitStashApply", "GitStashResult", session_id=sid, index=0)
        self.assertEqual(self.read(os.path.join(repo, "a.txt")), "2\n")
        self.git(repo, "checkout", "--", "a.txt")
        os.remove(os.path.join(repo, "new.txt"))
        self.ok("GitStashPop", "GitStashResult", session_id=sid, index=0)
        self.assertEqual(self.git(repo, "stash", "list"), "")
        gone = self.call("GitStashPop", "GitStashResult", session_id=sid, index=5)
        self.assertTrue(gone["error"].startswith("Failed to access file system: git stash pop failed: "), gone)

        lib = self.repo()
        self.commit(lib, "lib", **{"l.txt": "l\n"})
        self.git(repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "deps/lib")
        subs = self.ok("GitSubmoduleList", "GitSubmoduleListResult", session_id=sid)
        self.assertEqual(subs["submodules"], [{"path": "deps/lib", "head": "main"}])

    # ---- rebase ---------------------------------------------------------------------------------------

    def test_rebase_plan_reorder_drop_conflict_resolve_continue_skip_abort(self):
        repo = self.repo()
        self.commit(repo, "base", **{"shared.txt": "base\n", "other.txt": "o\n"})
        self.git(repo, "checkout", "-q", "-b", "topic")
        a = self.commit(repo, "A edits shared", **{"shared.txt": "topic\n"})
        b = self.commit(repo, "B adds b", **{"b.txt": "b\n"})
        c = self.commit(repo, "C adds c", **{"c.txt": "c\n"})
        d = self.commit(repo, "D edits shared again", **{"shared.txt": "topic again\n"})
        self.git(repo, "checkout", "-q", "main")
        self.commit(repo, "main edits shared", **{"shared.txt": "main\n"})
        self.git(repo, "checkout", "-q", "topic")
        sid = self.session(repo)

        plan = self.ok("GitRebaseStart", "GitRebaseStartResult", session_id=sid, target_branch="main")
        self.assertEqual(plan["source_branch"], "topic")
        self.assertEqual([c_["hash"] for c_ in plan["commits"]], [a, b, c, d])
        self.assertEqual({c_["action"] for c_ in plan["commits"]}, {"pick"})
        self.assertFalse(os.path.exists(os.path.join(repo, ".git", "rebase-merge")))

        # Reorder (C before B), drop nothing yet: A stops on a conflict with main.
        todo = [dict(plan["commits"][i]) for i in (0, 2, 1, 3)]
        applied = self.ok("GitRebaseApply", "GitRebaseApplyResult", session_id=sid, target_branch="main",
                          commits=todo)
        state = applied["state"]
        self.assertFalse(state["done"])
        self.assertEqual((state["conflict_files"], state["commit_hash"]), (["shared.txt"], a))
        content = self.ok("GitRebaseConflictContent", "GitRebaseConflictContentResult", session_id=sid,
                          path="shared.txt")
        self.assertEqual((content["base"], content["ours"], content["theirs"]), ("base\n", "main\n", "topic\n"))
        self.assertEqual(content["theirs_commit"]["hash"], a)

        marked = self.call("GitRebaseResolve", "GitRebaseResolveResult", session_id=sid, path="shared.txt",
                           content="<<<<<<< ours\nmain\n=======\ntopic\n>>>>>>> theirs\n")
        self.assertEqual(marked["error"],
                         "Failed to access file system: resolved content still contains Git conflict markers")
        self.ok("GitRebaseResolve", "GitRebaseResolveResult", session_id=sid, path="shared.txt", content="merged\n")
        cont = self.ok("GitRebaseContinue", "GitRebaseContinueResult", session_id=sid)["state"]
        # C and B apply cleanly, D conflicts with the resolution.
        self.assertFalse(cont["done"])
        self.assertEqual((cont["conflict_files"], cont["commit_hash"]), (["shared.txt"], d))
        skipped = self.ok("GitRebaseSkip", "GitRebaseSkipResult", session_id=sid)["state"]
        self.assertTrue(skipped["done"])
        self.assertEqual(self.git(repo, "log", "--format=%s", "main..topic").splitlines(),
                         ["B adds b", "C adds c", "A edits shared"])
        self.assertEqual(self.read(os.path.join(repo, "shared.txt")), "merged\n")

        # Drop and abort: the branch is back where it was.
        before = self.git(repo, "rev-parse", "HEAD")
        plan = self.ok("GitRebaseStart", "GitRebaseStartResult", session_id=sid, target_branch="HEAD~3")
        self.assertEqual(len(plan["commits"]), 3)
        todo = [dict(plan["commits"][0], action="edit"), dict(plan["commits"][1], action="drop"), plan["commits"][2]]
        stopped = self.ok("GitRebaseApply", "GitRebaseApplyResult", session_id=sid, target_branch="HEAD~3",
                          commits=todo)["state"]
        self.assertEqual((stopped["done"], stopped.get("empty"), stopped.get("conflict_files", [])), (False, True, []))
        self.ok("GitRebaseAbort", "GitRebaseAbortResult", session_id=sid)
        self.assertEqual(self.git(repo, "rev-parse", "HEAD"), before)
        nothing = self.call("GitRebaseAbort", "GitRebaseAbortResult", session_id=sid)
        self.assertIn("No rebase in progress", nothing["error"])

        kept = self.git(repo, "rev-parse", "HEAD")
        done = self.ok("GitRebaseApply", "GitRebaseApplyResult", session_id=sid, target_branch="HEAD~2",
                       commits=[dict(plan["commits"][1], action="drop"), plan["commits"][2]])
        self.assertTrue(done["state"]["done"])
        self.assertEqual(self.git(repo, "log", "--format=%s", "-2").splitlines(), ["B adds b", "A edits shared"])
        self.assertNotEqual(self.git(repo, "rev-parse", "HEAD"), kept)

    def test_planning_during_a_terminal_rebase_refuses(self):
        repo = self.repo()
        self.commit(repo, "base", **{"f.txt": "base\n"})
        self.git(repo, "checkout", "-q", "-b", "topic")
        self.commit(repo, "topic", **{"f.txt": "topic\n"})
        self.git(repo, "checkout", "-q", "main")
        self.commit(repo, "main", **{"f.txt": "main\n"})
        self.git(repo, "checkout", "-q", "topic")
        self.git(repo, "rebase", "main", check=False)  # stops on the conflict
        self.write(os.path.join(repo, "f.txt"), "resolved in the terminal\n")
        sid = self.session(repo)
        for kind, reply, extra in (("GitRebaseStart", "GitRebaseStartResult", {}),
                                   ("GitRebaseApply", "GitRebaseApplyResult", {"commits": []})):
            refused = self.call(kind, reply, session_id=sid, target_branch="main", **extra)
            self.assertEqual(refused["error"], "Failed to access file system: A rebase is already in progress; "
                                               "continue or abort it first")
        self.assertTrue(os.path.isdir(os.path.join(repo, ".git", "rebase-merge")))
        self.assertEqual(self.read(os.path.join(repo, "f.txt")), "resolved in the terminal\n")

    # ---- refusals and failures ------------------------------------------------------------------------

    def test_hostile_values_are_refused_and_change_nothing(self):
        repo = self.repo()
        base = self.commit(repo, "base", **{"f.txt": "f\n"})
        self.git(repo, "remote", "add", "origin", os.path.join(self.work, "nowhere.git"))
        sid = self.session(repo)

        def snapshot():
            return (sorted(os.listdir(repo)), self.status(repo), self.git(repo, "for-each-ref"),
                    sorted(os.listdir(self.work)))

        before = snapshot()
        todo = {"hash": base, "message": "", "author": "", "date": ""}
        cases = [
            ("GitDiff", "GitDiffResult", {"path": "f.txt", "commit": "--output=owned.txt"}),
            ("GitLog", "GitLogList", {"commit": "--output=owned.txt"}),
            ("GitChangedFiles", "GitChangedFilesList", {"commit": "--output=owned.txt"}),
            ("GitRevert", "GitRevertResult", {"path": "f.txt", "commit": "--output=owned.txt"}),
            ("GitCreateBranch", "GitCreateBranchResult", {"source_ref": "main", "branch": "-f"}),
            ("GitCreateBranch", "GitCreateBranchResult", {"source_ref": "--output=owned.txt", "branch": "b"}),
            ("GitCheckout", "GitCheckoutResult", {"ref": "-f"}),
            ("GitCheckout", "GitCheckoutResult", {"ref": "main", "create_branch": True, "branch_name": "-f"}),
            ("GitMerge", "GitMergeResult", {"branch": "--output=owned.txt"}),
            ("GitDeleteBranch", "GitDeleteBranchResult", {"branch": "-f", "is_worktree": False}),
            ("GitPush", "GitPushResult", {"remote": "--receive-pack=touch x"}),
            ("GitPush", "GitPushResult", {"remote": "origin", "branch": "+main"}),
            ("GitPush", "GitPushResult", {"remote": "origin", "branch": "main:-x"}),
            ("GitCreateWorktree", "GitCreateWorktreeResult", {"branch": "main", "name": "../../x"}),
            ("GitCreateWorktree", "GitCreateWorktreeResult", {"branch": "--output=owned.txt", "name": "w"}),
            ("GitRebaseStart", "GitRebaseStartResult", {"target_branch": "--exec=touch x"}),
            ("GitRebaseApply", "GitRebaseApplyResult",
             {"target_branch": "main", "commits": [dict(todo, action="exec touch x")]}),
            ("GitRebaseApply", "GitRebaseApplyResult",
             {"target_branch": "main", "commits": [dict(todo, hash=base[:8] + "\nexec touch x")]}),
        ]
        for kind, reply, fields in cases:
            with self.subTest(kind=kind, fields=fields):
                body = self.call(kind, reply, session_id=sid, **fields)
                error = body["Error"]["message"] if "Error" in body else body.get("error")
                self.assertTrue(error, body)
                self.assertRegex(error, "Invalid (git revision|branch name|remote|rebase todo action|commit id)")
                self.assertEqual(snapshot(), before)

    def test_unknown_session_and_ai_requests(self):
        unknown = str(uuid.uuid4())
        body = self.call("GitStage", "GitStageResult", session_id=unknown, paths=["a"])
        self.assertEqual(body["error"], "Session not found: " + unknown)
        body = self.call("GitRebaseContinue", "GitRebaseContinueResult", session_id=unknown)
        self.assertEqual(body["error"], "Session not found: " + unknown)
        body = self.call("GitCreateWorktree", "GitCreateWorktreeResult", session_id=unknown, branch="main", name="x")
        self.assertEqual(body["error"], "Session not found: " + unknown)
        body = self.call("GitBranches", "GitBranchesResult", session_id=unknown)
        self.assertEqual(body, {"Error": {"code": "ServerError", "message": "Session not found: " + unknown}})
        body = self.call("GitAnalyzeDiff", "GitAnalyzeDiffResult", session_id=unknown, path="a")
        self.assertEqual(body, {"session_id": unknown, "hunks": [], "error": "session not found", "done": True})

    def test_stage_under_a_held_lock_names_the_other_run(self):
        repo = self.repo()
        self.commit(repo, "base", **{"f.txt": "f\n"})
        # A push whose ssh answers only after a while keeps one git run in flight.
        fake_ssh = os.path.join(self.work, "slow-ssh-" + uuid.uuid4().hex[:6])
        self.write(fake_ssh, "#!/bin/sh\nsleep 4\nexit 1\n")
        os.chmod(fake_ssh, 0o755)
        self.git(repo, "config", "core.sshCommand", fake_ssh)
        self.git(repo, "config", "ssh.variant", "simple")
        self.git(repo, "remote", "add", "origin", "ssh://git.invalid/repo.git")
        sid = self.session(repo)
        # Changes of one session are serialised by the request connection: the push runs in another.
        pushing = self.session(repo)

        push = self.requests.request({"GitPush": {"session_id": pushing, "remote": "origin", "branch": "main"}})
        self.assertTrue(self.server.wait_for("[git_push] git push --end-of-options origin main"))

        lock = os.path.join(repo, ".git", "index.lock")
        open(lock, "w").close()
        self.write(os.path.join(repo, "f.txt"), "changed\n")
        body = self.call("GitStage", "GitStageResult", session_id=sid, paths=["f.txt"])
        os.remove(lock)
        self.assertIn("index.lock': File exists", body["error"])
        line = self.server.wait_for("failed on lock contention")
        self.assertIsNotNone(line, self.server.log_text()[-3000:])
        self.assertIn("`git push --end-of-options origin main`", line)
        self.assertIn("git --literal-pathspecs add", line)
        pushed = self.answer(self.requests.wait(push), "GitPushResult")
        self.assertTrue(pushed["error"])


if __name__ == "__main__":
    run_tests()
