#!/usr/bin/env python3
"""End-to-end benchmark of quarn-server's git requests on a large repository, through the real server and
protocol (TLS, WebSocket, Noise, the request connection): changed files (clean, then with 200 modified and
100 untracked files), the first log page, a log page 40,000 commits deep, the log of one file, the diff
of a 20,000-line file and the branch list with 500 branches. Each is set against the git command it
stands on, run in the same repository in the same run (the anchor); the table gives both medians and
their ratio, and the CPU time each took (the server's own with that of the git processes it waited for,
against the anchor's), which a loaded machine disturbs less than the wall clock. With --before-server, the
server built before a change is measured in the same rounds.

The repository (50,000 commits with merges, 20,000 files) is written once with `git fast-import` and
kept in the cache folder; later runs reuse it.

  git_server_bench.py --server build/bin/quarn-server [--before-server OLD] [--cache DIR] [--runs 9]"""

import argparse
import os
import resource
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
TARGETS = {"changed files": 1.2, "log": 1.1, "diff": 1.2, "branches": 1.5}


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


TICK = os.sysconf("SC_CLK_TCK")


def server_cpu(pid):
    """CPU seconds of a server so far: its own and that of the children it waited for."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return sum(int(value) for value in fields[11:15]) / TICK


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def median_seconds(actions, cpu_clocks, runs):
    """The median time of each action and its mean CPU time by its clock; the runs alternate between
    them, so that a machine whose load changes weighs on all alike."""
    for action in actions:
        action()  # warm-up
    times = [[] for _ in actions]
    cpu = [0.0 for _ in actions]
    for _ in range(runs):
        for index, (action, clock, measured) in enumerate(zip(actions, cpu_clocks, times)):
            used = clock()
            start = time.perf_counter()
            action()
            measured.append(time.perf_counter() - start)
            cpu[index] += clock() - used
    return [statistics.median(measured) for measured in times], [total / runs for total in cpu]


class Served:
    """One server with a session in the repository and a request connection."""

    def __init__(self, binary, repo):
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
        self.rc.grow_windows = True  # as the app's reader does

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


class Bench:
    def __init__(self, binaries, repo, runs):
        self.repo = repo
        self.runs = runs
        self.env = git_env(os.path.dirname(repo))
        self.served = []
        for name, binary in binaries:
            self.served.append((name, Served(binary, repo)))
        self.rows = []

    def close(self):
        for _name, served in self.served:
            served.close()

    def request(self, kind, reply, **fields):
        """Actions that send one request to each server."""
        return [lambda s=served: s.request(kind, reply, **fields) for _name, served in self.served]

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.repo, env=self.env, check=True, stdout=subprocess.DEVNULL)

    def measure(self, name, group, requests, anchor_name, anchor):
        clocks = [lambda pid=served.server.process.pid: server_cpu(pid) for _name, served in self.served]
        times, cpu = median_seconds(requests + [anchor], clocks + [children_cpu], self.runs)
        self.rows.append((name, group, times[:-1], cpu[:-1], anchor_name, times[-1], cpu[-1]))

    def report(self):
        names = [name for name, _ in self.served]
        print(f"{'request':<44}" + "".join(f"{n:>10}{'ratio':>7}{'cpu ms':>8}{'ratio':>7}" for n in names) +
              f"  {'anchor':<40}{'anchor s':>9}{'cpu ms':>8}  target")
        missed = []
        for name, group, served, cpu, anchor_name, base, base_cpu in self.rows:
            target = TARGETS.get(group)
            ratio = served[0] / base
            mark = "" if target is None else (f"{target}x" + ("" if ratio <= target else "  MISSED"))
            if target is not None and ratio > target:
                missed.append(f"{name}: {ratio:.2f}x")
            cells = "".join(f"{t:>9.3f}s{t / base:>6.2f}x{c * 1000:>8.1f}{c / base_cpu:>6.2f}x"
                            for t, c in zip(served, cpu))
            print(f"{name:<44}{cells}  {anchor_name:<40}{base:>8.3f}s{base_cpu * 1000:>8.1f}  {mark}")
        return missed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--before-server", help="quarn-server built before the change")
    parser.add_argument("--cache", default=os.path.join(HERE, "..", "..", "build", "bench-cache"))
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    repo, built = ensure_repository(os.path.abspath(args.cache))
    print(f"repository: {repo}" + (f" (built in {built:.1f} s)" if built else " (cached)"))

    binaries = [("after", args.server)] + ([("before", args.before_server)] if args.before_server else [])
    print("load %.1f %.1f %.1f" % os.getloadavg())
    bench = Bench(binaries, repo, args.runs)
    try:
        deep = subprocess.run(["git", "rev-list", "--topo-order", "--skip=40000", "--max-count=1", "HEAD"],
                              cwd=repo, env=bench.env, capture_output=True, text=True, check=True).stdout.strip()
        status = ["status", "--porcelain=v2", "-z", "-uall", "--ignore-submodules=none"]
        bench.measure("GitChangedFiles, clean", "changed files",
                      bench.request("GitChangedFiles", "GitChangedFilesList"),
                      "git status --porcelain=v2 -uall", lambda: bench.git(*status))
        bench.measure("GitLog, first page", "log", bench.request("GitLog", "GitLogList"),
                      "git log -100 --topo-order HEAD",
                      lambda: bench.git("log", "--max-count=100", "--topo-order", LOG_FORMAT, "HEAD"))
        bench.measure("GitLog, 40,000 commits deep", "log", bench.request("GitLog", "GitLogList", commit=deep),
                      "git log -100 --topo-order <deep>",
                      lambda: bench.git("log", "--max-count=100", "--topo-order", LOG_FORMAT, deep))
        bench.measure("GitLog of history.txt", "log",
                      bench.request("GitLog", "GitLogList", path="history.txt"),
                      "git log -100 --topo-order -- history.txt",
                      lambda: bench.git("log", "--max-count=100", "--topo-order", LOG_FORMAT, "HEAD", "--",
                                        "history.txt"))
        bench.measure("GitBranches, 500 branches", "branches", bench.request("GitBranches", "GitBranchesResult"),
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
                      bench.request("GitChangedFiles", "GitChangedFilesList"),
                      "git status --porcelain=v2 -uall", lambda: bench.git(*status))
        bench.measure("GitDiff of a 20,000-line file", "diff",
                      bench.request("GitDiff", "GitDiffResult", path="big.txt"),
                      "git diff -U999999 -- big.txt", lambda: bench.git("diff", "-U999999", "--", "big.txt"))
        missed = bench.report()
        print("load %.1f %.1f %.1f" % os.getloadavg())
    except Exception:
        for _name, served in bench.served:
            print(served.server.log_text()[-4000:])
        raise
    finally:
        bench.close()
        subprocess.run(["git", "checkout", "-q", "-f", "main"], cwd=repo, env=git_env(os.path.dirname(repo)))
        shutil.rmtree(os.path.join(repo, "untracked"), ignore_errors=True)
    if missed:
        print("targets missed: " + ", ".join(missed))


if __name__ == "__main__":
    main()
