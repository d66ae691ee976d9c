#!/usr/bin/env python3
"""Reading an AI tool's history against jq, in one run on a warm cache:

- read: an 8 MiB Claude Code conversation file (user prompts and assistant replies with thinking and text
  parts), read_ai_conversation against `jq -c` selecting the user and assistant records;
- list: a 200,000-line `history.jsonl` over 50 projects, list_ai_conversations for one project against
  `jq -c` selecting that project's records.

Rounds alternate between jq and ours; the best of each is kept; the load average is printed.

  read_bench.py --bench build/bench/agent_history/read_bench [--runs N] [--dir D]"""

import argparse
import json
import os
import re
import subprocess
import tempfile
import time


def make_home(root):
    home = os.path.join(root, "home")
    project = os.path.join(root, "w", "app")
    os.makedirs(project, exist_ok=True)
    folder = os.path.join(home, ".claude", "projects", re.sub("[^A-Za-z0-9]", "-", project))
    os.makedirs(folder, exist_ok=True)
    conversation = os.path.join(folder, "bench.jsonl")
    if not os.path.exists(conversation):
        words = "the quick brown fox jumps over the lazy dog while the build runs its tests again".split()
        with open(conversation, "w") as f:
            size, i = 0, 0
            while size < 8 * 1024 * 1024 - 4096:
                text = " ".join(words[(i + k) % len(words)] for k in range(60))
                if i % 2 == 0:
                    record = {"type": "user", "uuid": f"u{i}", "timestamp": "2025-01-01T00:00:00Z",
                              "message": {"role": "user", "content": text}}
                else:
                    record = {"type": "assistant", "uuid": f"a{i}", "timestamp": "2025-01-01T00:00:01Z",
                              "message": {"type": "message", "role": "assistant", "model": "m",
                                          "content": [{"type": "thinking", "thinking": text},
                                                      {"type": "text", "text": text}]}}
                row = json.dumps(record) + "\n"
                f.write(row)
                size += len(row)
                i += 1
    history = os.path.join(home, ".claude", "history.jsonl")
    if not os.path.exists(history):
        with open(history, "w") as f:
            for i in range(200_000):
                target = project if i % 50 == 0 else os.path.join(root, "w", f"other{i % 50}")
                f.write(json.dumps({"project": target, "sessionId": f"s{i % 4000}", "display": f"prompt {i}",
                                    "timestamp": 1700000000000 + i}) + "\n")
    return home, project, conversation, history


def timed(command):
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def ours(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), f"quarn-bench-agent-history-{os.getuid()}"))
    args = parser.parse_args()
    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    home, project, conversation, history = make_home(args.dir)
    cases = [
        ("read 8 MiB conversation", ["jq", "-c", 'select(.type == "user" or .type == "assistant")', conversation],
         [args.bench, "read", home, project, "bench", "--repeat=1"]),
        ("list 200,000-line history", ["jq", "-c", f'select(.project == "{project}")', history],
         [args.bench, "list", home, project, "--repeat=1"]),
    ]
    print(f"load average: {os.getloadavg()}")
    for name, anchor, mine in cases:
        best_jq, best_ours, count = 1e9, 1e9, 0
        for _ in range(args.runs):
            best_jq = min(best_jq, timed(anchor))
            seconds, count = ours(mine)
            best_ours = min(best_ours, seconds)
        print(f"{name}: jq {best_jq * 1000:.1f} ms, quarn {best_ours * 1000:.1f} ms ({count} results), "
              f"ratio {best_ours / best_jq:.2f}x (target <= 1x)")
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
