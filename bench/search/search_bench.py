#!/usr/bin/env python3
"""Find in files and path-name search against ripgrep, in one run on a warm cache:

- a generated tree of 40,000 source-like files of about 26 KB (1 GB) and /usr/include, five queries (a
  rare literal, a common literal without case, a regular expression, a whole word, a literal across
  lines), max_results 100,000: the search alone (search_walk) at 1 thread and at all the cores the run
  may use (its CPU affinity) against `rg` with the same thread count and the same rules; then through
  the real quarn-server (the Python request client): the first hit against ripgrep's first line, and the
  request to its final chunk; and the first hit of the search alone at 1, 3 and all cores against
  ripgrep's first line with as many threads;
- names: a tree of 100,000 files in 1,000 folders, path-name search against `rg --files` at 1 thread and
  at all cores.

Every measurement alternates rounds between the anchor and ours (and the build before the change, when
given), and keeps the best of each; the load average is printed with each table.

  search_bench.py --server build/bin/quarn-server --walk build/bench/search/search_walk
                  [--before-server OLD --before-walk OLD] [--dir D] [--runs N]

The trees are made once in D (default: a folder in the per-user temporary folder) and kept for reruns."""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from quarn_client import message_body, message_name  # noqa: E402
from server_fixture import Server  # noqa: E402
from test_files import FileClient  # noqa: E402
from vrq_client import Response  # noqa: E402

NEVER_ENTERED = [".git", ".hg", ".svn", "node_modules", "target", "dist", "build", ".next", ".cache"]
RG_RULES = ["--no-ignore", "--hidden", "--no-follow", "--max-filesize", "2M", "-n"] + \
           [f"-g!{name}" for name in NEVER_ENTERED]
WORDS = ["static", "int", "return", "const", "char", "void", "unsigned", "long", "struct", "if", "else", "for",
         "while", "buffer", "length", "count", "index", "value", "result", "error", "node", "list", "next", "data",
         "size", "offset", "flags", "state", "device", "queue", "lock", "unlock", "page", "table", "entry"]
QUERIES = [  # label, query, our switches, ripgrep's switches
    ("rare literal", "zanzibar_marker", [], ["-i", "-F"]),
    ("common literal, no case", "return", [], ["-i", "-F"]),
    ("regex", r"\bstruct\s+\w+_ops\b", ["--regex"], ["-i"]),
    ("whole word", "unlock", ["--word"], ["-i", "-w", "-F"]),
    ("across lines", "final_pass();\n\tcleanup_all();", [], ["-i", "-F", "-U"]),
]
MAX_RESULTS = 100000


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


def timed(action):
    started = time.monotonic()
    action()
    return time.monotonic() - started


def alternate(actions, runs):
    """The best time of each action over `runs` rounds that run them one after another."""
    best = [None] * len(actions)
    for _ in range(runs):
        for i, action in enumerate(actions):
            took = action()
            best[i] = took if best[i] is None else min(best[i], took)
    return best


def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()


def rg(args, root, limit=None):
    """ripgrep's whole run; with `limit`, until it has printed that many lines (as max_results stops us)."""
    def run():
        with tempfile.TemporaryFile() as out:  # not /dev/null: ripgrep stops at the first match there
            if limit is None:
                subprocess.run(["rg"] + args + [root], stdout=out, check=False)
                return
            rg_run = subprocess.Popen(["rg"] + args + [root], stdout=subprocess.PIPE)
            subprocess.run(["head", "-n", str(limit)], stdin=rg_run.stdout, stdout=out, check=False)
            rg_run.stdout.close()
            rg_run.wait()
    return timed(run)


def rg_first_line(args, root):
    """Seconds until ripgrep has printed its first line."""
    started = time.monotonic()
    rg_run = subprocess.Popen(["rg"] + args + [root], stdout=subprocess.PIPE)
    rg_run.stdout.readline()
    first = time.monotonic() - started
    rg_run.kill()
    rg_run.wait()
    return first


def walk(binary, mode, root, query, switches, threads):
    out = subprocess.run([binary, mode, root, query, f"--max={MAX_RESULTS}", "--repeat=1", f"--threads={threads}"]
                         + switches, capture_output=True, text=True, check=True).stdout.split()
    walk.last = out
    return float(out[0])


def first_hit(binary, root, query, switches, threads):
    """Seconds to the first file with hits, the best of three searches in one process (its walk threads
    kept from one to the next); nan without hits."""
    out = subprocess.run([binary, "find", root, query, f"--max={MAX_RESULTS}", "--repeat=3",
                          f"--threads={threads}"] + switches, capture_output=True, text=True, check=True).stdout
    fields = out.split()
    return float(fields[3]) if int(fields[2]) else float("nan")


def find_request(client, root, query, switches):
    """(seconds to the first chunk with a hit, seconds to the final chunk) of one FindFiles request."""
    started = time.monotonic()
    request_id = client.rc.request({"FindFiles": {
        "session_id": client.session, "request_id": "b", "root_path": root, "query": query,
        "include": "", "exclude": "", "case_sensitive": False, "whole_word": "--word" in switches,
        "use_regex": "--regex" in switches, "max_results": MAX_RESULTS}})
    response = client.rc.responses.setdefault(request_id, Response())
    first = None
    seen = 0
    while True:
        while seen < len(response.messages):
            message = response.messages[seen][0]
            seen += 1
            if first is None and message_name(message) == "FindFilesResult" and message_body(message)["results"]:
                first = time.monotonic() - started
        if response.ended:
            break
        client.rc.pump()
    if response.ended != "end":
        raise RuntimeError(response.text)
    return first if first is not None else float("nan"), time.monotonic() - started


def first_hits(walks, trees, cores, runs):
    """The first hit at 1, 3 and all cores, on a walk whose threads are kept between searches as the
    server keeps them, against ripgrep's first line with as many threads (target 1.5x); the targets
    missed."""
    missed = []
    print(f"\nfirst hit, best of {runs} alternating rounds; {load()}")
    print(f"{'tree':14} {'query':24} {'threads':>7} {'rg 1st':>8} " +
          " ".join(f"{name + ' 1st':>10} {'ratio':>6}" for name, _ in walks))
    for label_tree, root in trees:
        for label, query, ours, theirs in QUERIES:
            for threads in sorted({1, min(3, cores), cores}):
                rg_args = [f"-j{threads}"] + RG_RULES + theirs + ["-e", query]
                actions = [lambda: rg_first_line(rg_args, root)]
                actions += [lambda b=binary: first_hit(b, root, query, ours, threads) for _, binary in walks]
                times = alternate(actions, runs)
                if any(t != t for t in times):  # no hit in the tree
                    continue
                print(f"{label_tree:14} {label:24} {threads:7d} {times[0]:8.4f} " +
                      " ".join(f"{t:10.4f} {ratio(t, times[0])}" for t in times[1:]))
                if times[1] > 1.5 * times[0]:
                    missed.append(f"{label_tree} / {label} / {threads} threads: first hit "
                                  f"{times[1] / times[0]:.2f}x rg's first line")
    print(load())
    return missed


def ratio(ours, anchor):
    return f"{ours / anchor:6.2f}" if anchor else "     -"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--walk", required=True)
    parser.add_argument("--before-server", help="quarn-server built before the change")
    parser.add_argument("--before-walk", help="search_walk built before the change")
    parser.add_argument("--dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--first-hit-only", action="store_true",
                        help="only the first-hit table, on /usr/include (no tree is made)")
    args = parser.parse_args()
    base = args.dir or os.path.join(os.path.expanduser("~"), ".ostrelterminal", "tmp", "quarn-search-bench")
    os.makedirs(base, mode=0o700, exist_ok=True)
    tree, names_tree = os.path.join(base, "tree"), os.path.join(base, "names")
    if args.first_hit_only:
        cores = len(os.sched_getaffinity(0)) or 1
        walks = [("after", args.walk)] + ([("before", args.before_walk)] if args.before_walk else [])
        missed = first_hits(walks, (("/usr/include", "/usr/include"),), cores, args.runs)
        if missed:
            print("targets missed:\n  " + "\n  ".join(missed))
        return
    if not os.path.isdir(tree):
        make_tree(tree + ".part")
        os.rename(tree + ".part", tree)
    if not os.path.isdir(names_tree):
        make_name_tree(names_tree + ".part")
        os.rename(names_tree + ".part", names_tree)
    cores = len(os.sched_getaffinity(0)) or 1  # the cores this run may use, as the server counts them
    walks = [("after", args.walk)] + ([("before", args.before_walk)] if args.before_walk else [])
    trees = (("generated 1 GB", tree), ("/usr/include", "/usr/include"))
    missed = []

    print(f"search alone, best of {args.runs} alternating rounds; {load()}")
    print(f"{'tree':14} {'query':24} {'threads':>7} {'rg':>8} " +
          " ".join(f"{name:>8} {'ratio':>6}" for name, _ in walks) + "   hits")
    for label_tree, root in trees:
        rg(["-j1", "zzzz"], root)  # warm the cache
        for label, query, ours, theirs in QUERIES:
            for threads in (1, cores):
                actions = [lambda: rg([f"-j{threads}"] + RG_RULES + theirs + ["-e", query], root, MAX_RESULTS)]
                actions += [lambda b=binary: walk(b, "find", root, query, ours, threads) for _, binary in walks]
                times = alternate(actions, args.runs)
                hits = walk.last
                cells = " ".join(f"{t:8.3f} {ratio(t, times[0])}" for t in times[1:])
                print(f"{label_tree:14} {label:24} {threads:7d} {times[0]:8.3f} {cells}   "
                      f"{hits[1]} in {hits[2]} files")
                if times[1] > times[0]:
                    missed.append(f"{label_tree} / {label} / {threads} threads: {times[1] / times[0]:.2f}x rg")

    missed += first_hits(walks, trees, cores, args.runs)

    print(f"\npath-name search, best of {args.runs} alternating rounds; {load()}")
    for threads in (1, cores):
        actions = [lambda: rg(["--files", f"-j{threads}"], names_tree)]
        actions += [lambda b=binary: walk(b, "names", names_tree, "name5_7", [], threads) for _, binary in walks]
        times = alternate(actions, args.runs)
        cells = " ".join(f"{name} {t:.3f} s ({ratio(t, times[0]).strip()}x)" for (name, _), t in zip(walks, times[1:]))
        print(f"  {threads} threads: rg --files {times[0]:.3f} s, {cells}, {walk.last[1]} matches")
        if times[1] > times[0]:
            missed.append(f"names / {threads} threads: {times[1] / times[0]:.2f}x rg")

    servers = [("after", args.server)] + ([("before", args.before_server)] if args.before_server else [])
    running = []
    try:
        for _name, binary in servers:
            server = Server(binary=binary)
            client = FileClient(server, base)
            client.rc.grow_windows = True  # as the app's reader does
            running.append((server, client))
        print(f"\nthrough the server ({cores} threads), best of {args.runs} alternating rounds; {load()}")
        print(f"{'tree':14} {'query':24} {'rg 1st':>8} " +
              " ".join(f"{name + ' 1st':>10} {'ratio':>6}" for name, _ in servers) + f" {'rg all':>8} " +
              " ".join(f"{name + ' all':>10} {'ratio':>6}" for name, _ in servers))
        for label_tree, root in trees:
            for label, query, ours, theirs in QUERIES:
                firsts = [None] * (len(servers) + 1)
                alls = [None] * (len(servers) + 1)
                for _ in range(args.runs):
                    rg_args = RG_RULES + theirs + ["-e", query]
                    samples = [(rg_first_line(rg_args, root), rg(rg_args, root, MAX_RESULTS))]
                    samples += [find_request(client, root, query, ours) for _server, client in running]
                    for i, (first, whole) in enumerate(samples):
                        firsts[i] = first if firsts[i] is None else min(firsts[i], first)
                        alls[i] = whole if alls[i] is None else min(alls[i], whole)
                print(f"{label_tree:14} {label:24} {firsts[0]:8.3f} " +
                      " ".join(f"{t:10.3f} {ratio(t, firsts[0])}" for t in firsts[1:]) + f" {alls[0]:8.3f} " +
                      " ".join(f"{t:10.3f} {ratio(t, alls[0])}" for t in alls[1:]))
                if firsts[1] > 1.5 * firsts[0]:
                    missed.append(f"{label_tree} / {label}: first hit {firsts[1] / firsts[0]:.2f}x rg's first line")
        print(load())
    finally:
        for server, client in running:
            client.close()
            server.stop()
    if missed:
        print("targets missed:\n  " + "\n  ".join(missed))


if __name__ == "__main__":
    main()
