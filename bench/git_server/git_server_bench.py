#!/usr/bin/env python3
"""End-to-end benchmark of quarn-server's git requests on a large repository, through the real server and
protocol (TLS, WebSocket, Noise, the request connection): changed files (clean, then with 200 modified and
100 untracked files), the first log page, a log page 40,000 commits deep, the log of one file, the diff
of a 20,000-line file and the branch list with 500 branches. Each is set against the git command it
stands on, run in the same repository in the same run (the anchor); the table gives both medians and
their ratio.

The repository (50,000 commits with merges, 20,000 files) is written once with `git fast-import` and
kept in the cache folder; later runs reuse it.

  git_server_bench.py --server build/bin/quarn-server [--cache DIR] [--runs 9]"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from quarn_client import Client, KeptAlive, message_name  # noqa: E402
from server_fixture import Server  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SNAPSHOTS = 9
COMMITS = 50_000
FOLDERS, FILES_PER_FOLDER = 200, 100  # 20,000 files
BIG_LINES = 20_000
BRANCHES = 500
IDENTITY = {"GIT_AUTHOR_NAME": "Bench", "GIT_AUTHOR_EMAIL": "bench@example.com", "GIT_COMMITTER_NAME": "Bench",
            "GIT_COMMITTER_EMAIL": "bench@example.com"}
LOG_FORMAT = "--format=%H%x00%P%x00%B%x00%an%x00%cr%x00%ci%x1e"
# Targets: the server's answer against its anchor.
TARGETS = {"changed files": 2.5, "log": 1.3, "diff": 1.5}


def git_env(repo_parent):
    return dict(os.environ, GIT_CEILING_DIRECTORIES=repo_parent, GIT_CONFIG_NOSYSTEM="1",
                GIT_CONFIG_GLOBAL=os.devnull, **IDENTITY)


def fast_import_stream(out):
    """The whole history as a fast-import stream: one commit with every file, then commits that each
    change two files (every tenth also the history file), a merge of a two-commit side line every fifty,
    and 500 branches spread over the history."""
    def blob(text):
        data = text.encode()
        out.write(b"data %d\n" % len(data))
        out.write(data)
        out.write(b"\n")

    when = 1_600_000_000
    out.write(b"commit refs/heads/main\nmark :1\n")
    out.write(b"committer Bench <bench@example.com> %d +0000\n" % when)
    blob("initial tree")
    for folder in range(FOLDERS):
        for index in range(FILES_PER_FOLDER):
            out.write(b"M 100644 inline src/d%03d/f%02d.txt\n" % (folder, index))
            blob(f"folder {folder} file {index}\nline two\nline three\n")
    out.write(b"M 100644 inline big.txt\n")
    blob("".join(f"line {n} of the big file\n" for n in range(BIG_LINES)))
    out.write(b"M 100644 inline history.txt\n")
    blob("history 0\n")

    mark = 1
    main_tip = 1
    made = 1
    branch_every = COMMITS // BRANCHES
    while made < COMMITS:
        made += 1
        when += 60
        if made % 50 == 0 and made + 3 <= COMMITS:
            # A side line of two commits from the current tip, merged back.
            side = main_tip
            for step in range(2):
                mark += 1
                out.write(b"commit refs/heads/side\nmark :%d\n" % mark)
                out.write(b"committer Bench <bench@example.com> %d +0000\n" % (when + step))
                blob(f"side {made}.{step}")
                out.write(b"from :%d\n" % side)
                out.write(b"M 100644 inline src/d%03d/f%02d.txt\n" % ((made + 7) % FOLDERS, step))
                blob(f"side change {made} {step}\n")
                side = mark
            mark += 1
            out.write(b"commit refs/heads/main\nmark :%d\n" % mark)
            out.write(b"committer Bench <bench@example.com> %d +0000\n" % (when + 5))
            blob(f"merge side {made}")
            out.write(b"from :%d\nmerge :%d\n" % (main_tip, side))
            main_tip = mark
            made += 2
            continue
        mark += 1
        out.write(b"commit refs/heads/main\nmark :%d\n" % mark)
        out.write(b"committer Bench <bench@example.com> %d +0000\n" % when)
        blob(f"change {made}\n\nBody of change {made}.")
        out.write(b"from :%d\n" % main_tip)
        for k in range(2):
            out.write(b"M 100644 inline src/d%03d/f%02d.txt\n" % ((made * 3 + k) % FOLDERS, (made + k) % FILES_PER_FOLDER))
            blob(f"changed by {made}\nline two\nline three\n")
        if made % 10 == 0:
            out.write(b"M 100644 inline history.txt\n")
            blob(f"history {made}\n")
        main_tip = mark
        if made % branch_every == 17:
            out.write(b"reset refs/heads/branch-%03d\nfrom :%d\n\n" % (made // branch_every, mark))
    out.write(b"reset refs/heads/side\n\n")


def ensure_repository(cache):
    repo = os.path.join(cache, "git-server-repo")
    done = os.path.join(cache, "git-server-repo.done")
    if os.path.exists(done):
        return repo, None
    shutil.rmtree(repo, ignore_errors=True)
    os.makedirs(repo)
    env = git_env(cache)
    start = time.perf_counter()
    subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True, env=env)
    importer = subprocess.Popen(["git", "fast-import", "--quiet"], cwd=repo, stdin=subprocess.PIPE, env=env)
    fast_import_stream(importer.stdin)
    importer.stdin.close()
    if importer.wait() != 0:
        raise RuntimeError("git fast-import failed")
    subprocess.run(["git", "branch", "-D", "side"], cwd=repo, check=False, env=env, capture_output=True)
    subprocess.run(["git", "checkout", "-q", "-f", "main"], cwd=repo, check=True, env=env)
    built = time.perf_counter() - start
    open(done, "w").close()
    return repo, built


def median_seconds(actions, runs):
    """The median time of each action; the runs alternate between them, so that a machine whose load
    changes weighs on all alike."""
    for action in actions:
        action()  # warm-up
    times = [[] for _ in actions]
    for _ in range(runs):
        for action, measured in zip(actions, times):
            start = time.perf_counter()
            action()
            measured.append(time.perf_counter() - start)
    return [statistics.median(measured) for measured in times]


class Bench:
    def __init__(self, binary, repo, runs):
        self.repo = repo
        self.runs = runs
        self.env = git_env(os.path.dirname(repo))
        self.server = Server(binary, extra_env={"GIT_CEILING_DIRECTORIES": os.path.dirname(repo),
                                                "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull})
        primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        for _ in range(SNAPSHOTS):
            primary.recv()
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": repo, "size": {"rows": 24, "cols": 80},
                                        "env": {}}})
        self.session = primary.recv_until("SessionCreated")["session_id"]
        token = primary.hello_ack["auth_token"]
        self.primary = KeptAlive(primary)
        self.rc = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret, token)
        self.rows = []

    def close(self):
        self.rc.close()
        self.primary.close()
        self.server.stop()

    def request(self, kind, reply, **fields):
        response = self.rc.call({kind: dict(session_id=self.session, **fields)})
        (message, _body), = response.messages
        if message_name(message) != reply:
            raise RuntimeError(f"{kind}: {message}")
        return message

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.repo, env=self.env, check=True, stdout=subprocess.DEVNULL)

    def measure(self, name, group, request, anchor_name, anchor):
        served, base = median_seconds([request, anchor], self.runs)
        self.rows.append((name, group, served, anchor_name, base))

    def report(self):
        print(f"{'request':<44}{'server':>10}  {'anchor':<44}{'anchor s':>9}{'ratio':>8}  target")
        missed = []
        for name, group, served, anchor_name, base in self.rows:
            ratio = served / base
            target = TARGETS.get(group)
            mark = "" if target is None else (f"{target}x" + ("" if ratio <= target else "  MISSED"))
            if target is not None and ratio > target:
                missed.append(name)
            print(f"{name:<44}{served:>9.3f}s  {anchor_name:<44}{base:>8.3f}s{ratio:>7.2f}x  {mark}")
        return missed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--cache", default=os.path.join(HERE, "..", "..", "build", "bench-cache"))
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    repo, built = ensure_repository(os.path.abspath(args.cache))
    print(f"repository: {repo}" + (f" (built in {built:.1f} s)" if built else " (cached)"))

    bench = Bench(args.server, repo, args.runs)
    try:
        deep = subprocess.run(["git", "rev-list", "--topo-order", "--skip=40000", "--max-count=1", "HEAD"],
                              cwd=repo, env=bench.env, capture_output=True, text=True, check=True).stdout.strip()
        status = ["status", "--porcelain=v1", "-z", "-uall", "--ignore-submodules=none"]
        bench.measure("GitChangedFiles, clean", "changed files",
                      lambda: bench.request("GitChangedFiles", "GitChangedFilesList"),
                      "git status -uall", lambda: bench.git(*status))
        bench.measure("GitLog, first page", "log", lambda: bench.request("GitLog", "GitLogList"),
                      "git log -100 --topo-order HEAD",
                      lambda: bench.git("log", "--max-count=100", "--topo-order", LOG_FORMAT, "HEAD"))
        bench.measure("GitLog, 40,000 commits deep", "log", lambda: bench.request("GitLog", "GitLogList", commit=deep),
                      "git log -100 --topo-order <deep>",
                      lambda: bench.git("log", "--max-count=100", "--topo-order", LOG_FORMAT, deep))
        bench.measure("GitLog of history.txt", "log",
                      lambda: bench.request("GitLog", "GitLogList", path="history.txt"),
                      "git log -100 --topo-order -- history.txt",
                      lambda: bench.git("log", "--max-count=100", "--topo-order", LOG_FORMAT, "HEAD", "--",
                                        "history.txt"))
        bench.measure("GitBranches, 500 branches", "branches", lambda: bench.request("GitBranches", "GitBranchesResult"),
                      "git branch -a", lambda: bench.git("branch", "-a", "--no-color"))

        # A working tree with changes: 200 modified files, 100 untracked, and the big file edited.
        for i in range(200):
            with open(os.path.join(repo, "src", "d%03d" % (i % FOLDERS), "f%02d.txt" % (i // FOLDERS + 50)), "a") as f:
                f.write("edited\n")
        os.makedirs(os.path.join(repo, "untracked"), exist_ok=True)
        for i in range(100):
            with open(os.path.join(repo, "untracked", f"u{i}.txt"), "w") as f:
                f.write("new\n")
        with open(os.path.join(repo, "big.txt"), "r+") as f:
            lines = f.readlines()
            for n in range(0, BIG_LINES, 1000):
                lines[n] = f"edited line {n}\n"
            f.seek(0)
            f.writelines(lines)
        bench.measure("GitChangedFiles, 200 modified, 100 untracked", "changed files",
                      lambda: bench.request("GitChangedFiles", "GitChangedFilesList"),
                      "git status -uall", lambda: bench.git(*status))
        bench.measure("GitDiff of a 20,000-line file", "diff",
                      lambda: bench.request("GitDiff", "GitDiffResult", path="big.txt"),
                      "git diff -U999999 -- big.txt", lambda: bench.git("diff", "-U999999", "--", "big.txt"))
        missed = bench.report()
    except Exception:
        print(bench.server.log_text()[-4000:])
        raise
    finally:
        bench.close()
        subprocess.run(["git", "checkout", "-q", "-f", "main"], cwd=repo, env=git_env(os.path.dirname(repo)))
        shutil.rmtree(os.path.join(repo, "untracked"), ignore_errors=True)
    if missed:
        print("targets missed: " + ", ".join(missed))


if __name__ == "__main__":
    main()
