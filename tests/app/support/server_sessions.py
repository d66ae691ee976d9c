"""Prints the sessions a quarn-server lists as one JSON line of {"id", "name"} records, or with "tabs"
its tabs as {"tab", "sessions"} records, through the independent test client: the observer of the
server's state for on-screen tests of the application."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client"))
from quarn_client import Client  # noqa: E402


def main():
    port, secret = int(sys.argv[1]), sys.argv[2]
    client = Client.connect("127.0.0.1", port, secret)
    try:
        if sys.argv[3:] == ["tabs"]:
            client.send({"GetTabInfoList": {}})
            listed = client.recv_until("TabInfoList")
            print(json.dumps([{"tab": t["tab_id"], "sessions": [s["id"] for s in t["sessions"]]}
                              for t in listed["tabs"]]))
            return
        client.send("ListSessions")
        listed = client.recv_until("SessionList")
        print(json.dumps([{"id": s["id"], "name": s.get("session_name")} for s in listed["sessions"]]))
    finally:
        client.close()


if __name__ == "__main__":
    main()
