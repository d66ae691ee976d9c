"""Prints the sessions a quarn-server lists as one JSON line of {"id", "name", "title", "viewers"} records,
or with "tabs" its tabs as {"tab", "sessions"} records, through the independent test client: the observer
of the server's state for on-screen tests of the application. With "create" it first starts a shell
session there, as another client of the server would."""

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
        if sys.argv[3:] == ["create"]:
            client.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
            client.recv_until("SessionCreated")
        client.send("ListSessions")
        listed = client.recv_until("SessionList")
        print(json.dumps([{"id": s["id"], "name": s.get("session_name"), "title": s.get("title", ""),
                           "viewers": s.get("viewer_count", 0)} for s in listed["sessions"]]))
    finally:
        client.close()


if __name__ == "__main__":
    main()
