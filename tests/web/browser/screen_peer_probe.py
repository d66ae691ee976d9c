"""The stand-in screen server of the route tests, driven by a browser test: it listens on the control
socket given as its argument, prints {"ready": true}, then answers each JSON line on stdin with one JSON
line {"reply": ...}. Requests: {"op": "answer", "name", "result"}, {"op": "reset"}, {"op": "go_away"},
{"op": "come_back"}, {"op": "mark"}, {"op": "wait_for", "name", "since"}.
Run: screen_peer_probe.py SOCKET_PATH."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from screen_peer import ScreenPeer  # noqa: E402


def main():
    peer = ScreenPeer(sys.argv[1])
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        op = request["op"]
        reply = None
        if op == "answer":
            peer.answer(request["name"], request["result"])
        elif op == "reset":
            peer.reset_answers()
        elif op == "go_away":
            peer.go_away()
        elif op == "come_back":
            peer.come_back()
        elif op == "mark":
            reply = peer.mark()
        elif op == "wait_for":
            reply = peer.wait_for(request["name"], request.get("since", 0))
        else:
            sys.exit(f"unknown request {op!r}")
        print(json.dumps({"reply": reply}), flush=True)
    peer.stop()


if __name__ == "__main__":
    main()
