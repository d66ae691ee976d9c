"""Two real servers on loopback: "Lab" registers with a hub, and a client of the hub sees Lab's sessions
beside the hub's own, creates one there, sees a rename made on Lab, and sees them go when Lab stops; a
restarted hub gets Lab back with all its state."""

import time
import unittest

from quarn_client import DEADLINE, Client
from server_fixture import Server, run_tests

HUB_KEY = "hub-secret-4242"


def wait_for_message(client, name, match, timeout=DEADLINE):
    """The first `name` message whose body satisfies `match`, reading until the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = client.recv()
        if isinstance(message, dict) and name in message and match(message[name]):
            return message[name]
    raise AssertionError(f"no matching {name}")


class RelayHubTest(unittest.TestCase):
    def setUp(self):
        self.hub = Server(secret=HUB_KEY)
        self.addCleanup(self.hub.stop)
        self.lab = Server(config={"server": {"name": "  Lab ", "relay_address": f"wss://127.0.0.1:{self.hub.port}",
                                             "relay_secret_key": HUB_KEY}})
        self.addCleanup(self.lab.stop)
        self.assertTrue(self.lab.wait_for("Registered shared server 'Lab' with upstream relay"),
                        self.lab.log_text())

    def test_lab_sessions_appear_at_the_hub(self):
        # A local session at the hub, listed before Lab's.
        client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        client.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        local = client.recv_until("SessionCreated")["session_id"]

        client.send("ListRelayServers")
        servers = wait_for_message(client, "RelayServerList", lambda body: body["servers"])["servers"]
        self.assertEqual([s["name"] for s in servers], ["Lab"])
        lab_id = servers[0]["id"]

        # A session created on Lab through the hub answers the client that asked.
        client.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {},
                                       "server_id": lab_id}})
        remote = client.recv_until("SessionCreated")["session_id"]
        listed = wait_for_message(client, "SessionList",
                                  lambda body: remote in [s["id"] for s in body["sessions"]])["sessions"]
        self.assertEqual([s["id"] for s in listed][:1], [local])
        mine = next(s for s in listed if s["id"] == remote)
        self.assertEqual((mine["server_id"], mine["server_name"]), (lab_id, "Lab"))
        tabs = wait_for_message(client, "TabInfoList",
                                lambda body: any(t.get("server_id") == lab_id for t in body["tabs"]))["tabs"]
        self.assertNotEqual(tabs[0].get("server_id"), lab_id)  # the hub's own tab first
        self.assertEqual(tabs[-1]["server_id"], lab_id)
        client.send("ListRelayServers")
        servers = wait_for_message(client, "RelayServerList",
                                   lambda body: body["servers"] and body["servers"][0]["session_count"] == 1)

        # A rename made on Lab itself reaches the hub's client.
        at_lab = Client.connect("127.0.0.1", self.lab.port, self.lab.secret)
        at_lab.send({"RenameSession": {"session_id": remote, "session_name": "renamed-at-lab"}})
        wait_for_message(client, "SessionList", lambda body: any(
            s["id"] == remote and s.get("session_name") == "renamed-at-lab" for s in body["sessions"]))
        at_lab.close()

        # Lab stops: its sessions leave the hub's lists.
        self.lab.stop()
        wait_for_message(client, "SessionList", lambda body: remote not in [s["id"] for s in body["sessions"]])
        client.send("ListRelayServers")
        wait_for_message(client, "RelayServerList", lambda body: body["servers"] == [])
        client.close()

    def test_lab_reconnects_to_a_restarted_hub_with_all_its_state(self):
        at_lab = Client.connect("127.0.0.1", self.lab.port, self.lab.secret)
        at_lab.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = at_lab.recv_until("SessionCreated")["session_id"]
        at_lab.close()

        self.hub.restart()
        self.assertTrue(self.lab.wait_for(f"Retrying upstream relay connection to wss://127.0.0.1:{self.hub.port} in 5s"),
                        self.lab.log_text())
        self.assertTrue(self.lab.wait_for_count("Registered shared server 'Lab' with upstream relay", 2),
                        self.lab.log_text())

        # The first link after the restart brings Lab's sessions, tabs and profiles.
        client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        wait_for_message(client, "SessionList", lambda body: session in [s["id"] for s in body["sessions"]])
        wait_for_message(client, "TabInfoList", lambda body: any(t.get("server_id") for t in body["tabs"]))
        client.send("ListTerminalProfiles")
        wait_for_message(client, "TerminalProfileList",
                         lambda body: any(p.get("server_name") == "Lab" for p in body["profiles"]))
        client.close()


if __name__ == "__main__":
    run_tests()
