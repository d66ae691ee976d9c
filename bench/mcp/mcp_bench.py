"""2,000 get_screen calls on an 80x24 bash session from the official SDK client against the real
quarn-server, beside the anchor of the same run: a minimal stateful SDK server answering a fixed 2 KiB
tool result. Rounds alternate between the two. Target: median round trip at most 1.5x the anchor's,
p99 at most 2x.
Run: mcp_bench.py --server PATH --modules NODE_MODULES [--calls N] [--rounds R]"""

import argparse
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "client"))
import server_fixture  # noqa: E402
from anchor import Anchor, medians, run_bench  # noqa: E402
from quarn_client import Client  # noqa: E402
from server_fixture import Server, free_port  # noqa: E402

SCREEN = ("$ " + "x" * 78 + "\n") * 26


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    server_fixture.SERVER_BINARY = args.server
    mcp_port = free_port()
    server = Server(config={"mcp": {"port": mcp_port}})
    anchor = Anchor(args.modules, free_port(), "get_screen", ["terminal_id"], SCREEN[:2048])
    try:
        assert server.wait_for(f"MCP host listening on http://127.0.0.1:{mcp_port}")
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        primary.send({"CreateSession": {"shell": "/bin/bash", "size": {"rows": 24, "cols": 80}, "env": {}}})
        terminal = primary.recv_until("SessionCreated")["session_id"]
        quarn, sdk = [], []
        for _ in range(args.rounds):
            quarn.append(run_bench(args.modules, "mcp_sdk_client.cjs",
                                   [f"http://127.0.0.1:{mcp_port}/terminal/mcp", terminal, args.calls]))
            sdk.append(run_bench(args.modules, "mcp_sdk_client.cjs", [anchor.url, terminal, args.calls]))
        primary.close()
    finally:
        anchor.stop()
        server.stop()
    median, p99 = medians(quarn)
    anchor_median, anchor_p99 = medians(sdk)
    load = os.getloadavg()[0]
    print(f"calls per round {args.calls}, rounds {args.rounds}, load {load:.1f}")
    print(f"quarn-server get_screen: median {median:.3f} ms, p99 {p99:.3f} ms")
    print(f"SDK anchor get_screen:   median {anchor_median:.3f} ms, p99 {anchor_p99:.3f} ms")
    print(f"ratio median {median / anchor_median:.2f} (target <= 1.5), p99 {p99 / anchor_p99:.2f} (target <= 2)")


if __name__ == "__main__":
    main()
