"""500 tools/call of an addon tool that makes one bridge_request to a daemon answering at once, from the
official SDK client against the real quarn-server, beside the anchor of the same run: a minimal
stateful SDK server whose tool returns the same text. Rounds alternate between the two. Target: median
at most 4x the anchor's (every call evaluates the addon's script in a fresh engine).
Run with Debian's python3 (python3-websockets):
  mcp_addon_bench.py --server PATH --modules NODE_MODULES [--calls N] [--rounds R]"""

import argparse
import asyncio
import json
import os
import sys
import threading

import websockets

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "client"))
sys.path.insert(0, os.path.join(here, "..", "mcp"))
import server_fixture  # noqa: E402
from anchor import Anchor, medians, run_bench  # noqa: E402
from server_fixture import Server, free_port  # noqa: E402
SCRIPT = """
function list_tools() { return JSON.stringify([{name: "bridge"}]); }
function call_tool(name, args) {
  return JSON.stringify({content: [{type: "text", text: addon.bridge_request(args)}]});
}
"""
ANSWER = json.dumps({"ok": True, "result": {"value": "hi"}}, separators=(",", ":"))


def install(home):
    folder = os.path.join(home, ".ostrelterminal", "addons")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bench.json"), "w") as f:
        json.dump({"id": "bench", "name": "bench", "description": "", "author": "", "email": "", "date": "",
                   "type": "mcp"}, f)
    with open(os.path.join(folder, "bench.js"), "w") as f:
        f.write(SCRIPT)


async def daemon(port, ready):
    async with websockets.connect(f"ws://127.0.0.1:{port}/addon/bridge") as ws:
        await ws.send('{"type":"hello","addon":"bench"}')
        await ws.recv()
        ready.set()
        async for text in ws:
            frame = json.loads(text)
            if frame.get("type") == "request":
                await ws.send(json.dumps({"type": "response", "id": frame["id"], "ok": True,
                                          "result": {"value": frame.get("value")}}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    server_fixture.SERVER_BINARY = args.server
    mcp_port = free_port()
    server = Server(config={"mcp": {"port": mcp_port}}, prepare=install)
    anchor = Anchor(args.modules, free_port(), "bridge", ["action", "value"], ANSWER)
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    try:
        assert server.wait_for(f"MCP host listening on http://127.0.0.1:{mcp_port}")
        ready = threading.Event()
        asyncio.run_coroutine_threadsafe(daemon(mcp_port, ready), loop)
        assert ready.wait(60), "the daemon did not get its welcome"
        quarn, sdk = [], []
        for _ in range(args.rounds):
            quarn.append(run_bench(args.modules, "mcp_addon_client.cjs",
                                   [f"http://127.0.0.1:{mcp_port}/bench/mcp", "bridge", args.calls]))
            sdk.append(run_bench(args.modules, "mcp_addon_client.cjs", [anchor.url, "bridge", args.calls]))
    finally:
        anchor.stop()
        server.stop()
        loop.call_soon_threadsafe(loop.stop)
    median, p99 = medians(quarn)
    anchor_median, anchor_p99 = medians(sdk)
    print(f"calls per round {args.calls}, rounds {args.rounds}, load {os.getloadavg()[0]:.1f}")
    print(f"quarn-server addon tool with bridge_request: median {median:.3f} ms, p99 {p99:.3f} ms")
    print(f"SDK anchor tool:                             median {anchor_median:.3f} ms, p99 {anchor_p99:.3f} ms")
    print(f"ratio median {median / anchor_median:.2f} (target <= 4)")


if __name__ == "__main__":
    main()
