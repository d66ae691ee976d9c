#!/usr/bin/env python3
"""End-to-end benchmark of GitGenerateCommitMessageAgent: 50 staged files of the bench/git_server
repository (50,000 commits, 20,000 files), the real server and protocol, and a fake model on 127.0.0.1
that answers at once, so the time is the server's: the change context (status, log page, diff stat and
two git runs per file) and the agent around one model call. The anchor, measured in the same rounds, is
50 separate `git diff --unified=1 --cached -- <file>` runs. Target: within 4x the anchor.

  git_ai_bench.py --server build/bin/quarn-server [--cache DIR] [--runs 7]"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "git_server"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "server", "addon_fixtures"))

from fake_model import FakeModel  # noqa: E402
from git_server_bench import children_cpu, ensure_repository, git_env, median_seconds, server_cpu  # noqa: E402
from quarn_client import Client, KeptAlive, message_name  # noqa: E402
from server_fixture import Server  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SNAPSHOTS = 9
FILES = 50
TARGET = 4.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--cache", default=os.path.join(HERE, "..", "..", "build", "bench-cache"))
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    repo, built = ensure_repository(os.path.abspath(args.cache))
    print(f"repository: {repo}" + (f" (built in {built:.1f} s)" if built else " (cached)"))
    env = git_env(os.path.dirname(repo))
    files = [os.path.join("src", "d%03d" % i, "f%02d.txt" % (i % 100)) for i in range(FILES)]
    for path in files:
        with open(os.path.join(repo, path), "a") as f:
            f.write("staged edit\n")
    subprocess.run(["git", "add", "--", *files], cwd=repo, env=env, check=True)

    fake = FakeModel()
    selection = {"enabled": True, "provider": "openai-llm",
                 "user_config": {"base_url": f"http://127.0.0.1:{fake.port}/v1", "model": "fake-model"}}
    server = Server(args.server, config={"llm": {"git": selection}},
                    extra_env={"GIT_CEILING_DIRECTORIES": os.path.dirname(repo), "GIT_CONFIG_NOSYSTEM": "1",
                               "GIT_CONFIG_GLOBAL": os.devnull})
    print("load %.1f %.1f %.1f" % os.getloadavg())
    try:
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        for _ in range(SNAPSHOTS):
            primary.recv()
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": repo, "size": {"rows": 24, "cols": 80},
                                        "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        kept = KeptAlive(primary)
        rc = RequestConnection.connect("127.0.0.1", server.port, server.secret, primary.hello_ack["auth_token"])

        def generate():
            response = rc.call({"GitGenerateCommitMessageAgent": {"session_id": session}})
            names = [message_name(m) for m, _ in response.messages]
            if names != ["GitGenerateCommitMessageAccepted", "GitGenerateCommitMessageResult"]:
                raise RuntimeError(f"unexpected answer: {response.messages}")
            if response.messages[1][0]["GitGenerateCommitMessageResult"].get("error"):
                raise RuntimeError(str(response.messages[1][0]))

        def anchor():
            for path in files:
                subprocess.run(["git", "diff", "--unified=1", "--cached", "--", path], cwd=repo, env=env,
                               check=True, stdout=subprocess.DEVNULL)

        times, cpu = median_seconds([generate, anchor], [lambda: server_cpu(server.process.pid), children_cpu],
                                    args.runs)
        ratio = times[0] / times[1]
        print(f"{'GitGenerateCommitMessageAgent, 50 staged files':<50}{times[0]:>8.3f}s{cpu[0] * 1000:>9.1f} ms cpu")
        print(f"{'anchor: 50 x git diff --unified=1 --cached':<50}{times[1]:>8.3f}s{cpu[1] * 1000:>9.1f} ms cpu")
        print(f"ratio {ratio:.2f}x (cpu {cpu[0] / cpu[1]:.2f}x), target {TARGET}x" +
              ("" if ratio <= TARGET else "  MISSED"))
        print("load %.1f %.1f %.1f" % os.getloadavg())
        rc.close()
        kept.close()
    finally:
        server.stop()
        fake.stop()
        subprocess.run(["git", "reset", "-q"], cwd=repo, env=env)
        subprocess.run(["git", "checkout", "-q", "-f", "main"], cwd=repo, env=env)


if __name__ == "__main__":
    main()
