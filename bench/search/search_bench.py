#!/usr/bin/env python3
"""Find in files and path-name search against ripgrep, in one run on a warm cache:

- a generated tree of 40,000 source-like files of about 26 KB (1 GB) and /usr/include, five queries (a
  rare literal, a common literal without case, a regular expression, a whole word, a literal across
  lines), max_results 100,000: the walk alone (search_walk) and request to final chunk through the real
  quarn-server (the Python request client: the C++ client has no request connection yet), against
  `rg -j1` with the same rules (multi-threaded `rg` for information);
- names: a tree of 100,000 files in 1,000 folders, path-name search against `rg --files -j1`.

  search_bench.py --server build/bin/quarn-server --walk build/bench/search/search_walk [--dir D]

The trees are made once in D (default: a folder in the per-user temporary folder) and kept for reruns."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from server_fixture import Server  # noqa: E402
from test_files import FileClient  # noqa: E402

NEVER_ENTERED = [".git", ".hg", ".svn", "node_modules", "target", "dist", "build", ".next", ".cache"]
RG_RULES = ["--no-ignore", "--hidden", "--no-follow", "--max-filesize", "2M", "-n"] + \
           [f"-g!{name}" for name in NEVER_ENTERED]
WORDS = ["static", "int", "return", "const", "char", "void", "unsigned", "long", "struct", "if", "else", "for",
         "while", "buffer", "length", "count", "index", "value", "result", "error", "node", "list", "next", "data",
         "size", "offset", "flags", "state", "device", "queue", "lock", "unlock", "page", "table", "entry"]


def make_tree(root, files=40000, size=26000, seed=7):
    rng = random.Random(seed)
    for f in range(files):
        folder = os.path.join(root, f"mod{f // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        lines, total = [], 0
        while total < size:
            kind = rng.random()
            if kind < 0.05:
                line = f"struct {rng.choice(WORDS)}_ops {{"
            elif kind < 0.5:
                line = "\t" + " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9))) + ";"
            elif kind < 0.7:
                line = f"static int {rng.choice(WORDS)}_{rng.choice(WORDS)}(struct {rng.choice(WORDS)} *p)"
            else:
                line = "\t" + rng.choice(WORDS) + " = " + rng.choice(WORDS) + "(" + rng.choice(WORDS) + ");"
            lines.append(line)
            total += len(line) + 1
        if f % 4000 == 0:
            lines.insert(rng.randrange(len(lines)), "\t/* zanzibar_marker */")
        if f % 500 == 0:
            lines.insert(rng.randrange(len(lines)), "\tfinal_pass();\n\tcleanup_all();")
        with open(os.path.join(folder, f"file{f}.c"), "w") as out:
            out.write("\n".join(lines) + "\n")


def make_name_tree(root, files=100000, folders=1000):
    for d in range(folders):
        folder = os.path.join(root, f"dir{d:04d}")
        os.makedirs(folder, exist_ok=True)
        for f in range(files // folders):
            open(os.path.join(folder, f"name{d}_{f}.txt"), "w").close()


def best_of(runs, action):
    best = None
    for _ in range(runs):
        started = time.monotonic()
        action()
        elapsed = time.monotonic() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def rg(args, root, limit=None):
    """ripgrep's whole run; with `limit`, until it has printed that many lines (as max_results stops us)."""
    with tempfile.TemporaryFile() as out:  # not /dev/null: ripgrep stops at the first match there
        if limit is None:
            subprocess.run(["rg"] + args + [root], stdout=out, check=False)
            return
        rg_run = subprocess.Popen(["rg"] + args + [root], stdout=subprocess.PIPE)
        subprocess.run(["head", "-n", str(limit)], stdin=rg_run.stdout, stdout=out, check=False)
        rg_run.stdout.close()
        rg_run.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--walk", required=True)
    parser.add_argument("--dir")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    base = args.dir or os.path.join(os.path.expanduser("~"), ".ostrelterminal", "tmp", "quarn-search-bench")
    os.makedirs(base, mode=0o700, exist_ok=True)
    tree, names_tree = os.path.join(base, "tree"), os.path.join(base, "names")
    if not os.path.isdir(tree):
        make_tree(tree + ".part")
        os.rename(tree + ".part", tree)
    if not os.path.isdir(names_tree):
        make_name_tree(names_tree + ".part")
        os.rename(names_tree + ".part", names_tree)

    queries = [  # label, query, our switches, ripgrep's switches
        ("rare literal", "zanzibar_marker", [], ["-i", "-F"]),
        ("common literal, no case", "return", [], ["-i", "-F"]),
        ("regex", r"\bstruct\s+\w+_ops\b", ["--regex"], ["-i"]),
        ("whole word", "unlock", ["--word"], ["-i", "-w", "-F"]),
        ("across lines", "final_pass();\n\tcleanup_all();", [], ["-i", "-F", "-U"]),
    ]
    server = Server(binary=args.server)
    try:
        client = FileClient(server, base)
        print(f"{'tree':14} {'query':26} {'rg -j1':>8} {'rg':>8} {'walk':>8} {'ratio':>6} {'server':>8} {'ratio':>6}")
        for label_tree, root in (("generated 1 GB", tree), ("/usr/include", "/usr/include")):
            rg(["-j1", "zzzz"], root)  # warm the cache
            for label, query, ours, theirs in queries:
                # Alternating runs, the best of each: a machine shared with builds is slower at times.
                anchor = threads = walk = None
                for _ in range(args.runs):
                    a = best_of(1, lambda: rg(["-j1"] + RG_RULES + theirs + ["-e", query], root, 100000))
                    t = best_of(1, lambda: rg(RG_RULES + theirs + ["-e", query], root, 100000))
                    walked = subprocess.run([args.walk, "find", root, query, "--max=100000", "--repeat=1"] + ours,
                                            capture_output=True, text=True, check=True).stdout.split()
                    anchor, threads = min(a, anchor or a), min(t, threads or t)
                    walk = min(float(walked[0]), walk or float(walked[0]))

                failures = []

                def request():
                    response = client.rc.call({"FindFiles": {
                        "session_id": client.session, "request_id": "b", "root_path": root, "query": query,
                        "include": "", "exclude": "", "case_sensitive": False, "whole_word": "--word" in ours,
                        "use_regex": "--regex" in ours, "max_results": 100000}})
                    if response.ended != "end":
                        failures.append(response.text)

                through = best_of(args.runs, request)
                shown = f"{through:8.3f} {through / anchor:6.2f}" if not failures else f"failed: {failures[0]}"
                print(f"{label_tree:14} {label:26} {anchor:8.3f} {threads:8.3f} {walk:8.3f} {walk / anchor:6.2f} "
                      f"{shown}   ({walked[1]} hits in {walked[2]} files)")
        anchor = finder = ours = None
        for _ in range(args.runs):
            a = best_of(1, lambda: rg(["--files", "-j1"], names_tree))
            f = best_of(1, lambda: subprocess.run(["find", names_tree, "-iname", "*name5_7*"],
                                                  stdout=subprocess.DEVNULL))
            walked = subprocess.run([args.walk, "names", names_tree, "name5_7", "--max=100000", "--repeat=1"],
                                    capture_output=True, text=True, check=True).stdout.split()
            anchor, finder = min(a, anchor or a), min(f, finder or f)
            ours = min(float(walked[0]), ours or float(walked[0]))
        print(f"names: rg --files -j1 {anchor:.3f} s, find -iname {finder:.3f} s, ours {ours:.3f} s "
              f"({ours / anchor:.2f}x rg, {walked[1]} matches)")
        client.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
