"""What the MCP benchmarks share: the SDK anchor server, the SDK client's timed rounds and the summary."""

import json
import os
import statistics
import subprocess

here = os.path.dirname(os.path.abspath(__file__))
CLIENTS = os.path.join(here, "..", "..", "tests", "client")


class Anchor:
    """The SDK server of the same run, with one tool answering `text`."""

    def __init__(self, modules, port, tool, args, text):
        self.proc = subprocess.Popen(["node", os.path.join(here, "anchor_server.cjs"), str(port), tool,
                                      ",".join(args), text],
                                     env=dict(os.environ, NODE_PATH=modules), stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "listening"
        self.url = f"http://127.0.0.1:{port}/mcp"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run_bench(modules, client, args):
    """One round of the SDK client `client` (a .cjs in tests/client) in its bench mode; its JSON summary."""
    done = subprocess.run(["node", os.path.join(CLIENTS, client), "bench"] + [str(a) for a in args],
                          env=dict(os.environ, NODE_PATH=modules), capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stdout + done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def medians(rounds):
    """The median over rounds of each round's median and p99, in ms."""
    return (statistics.median(r["median_ms"] for r in rounds), statistics.median(r["p99_ms"] for r in rounds))
