"""Two real servers on loopback: "Lab" registers with a hub, and a client of the hub sees Lab's sessions
beside the hub's own, creates one there, sees a rename made on Lab, and sees them go when Lab stops; a
restarted hub gets Lab back with all its state."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

from quarn_client import DEADLINE, Client
from server_fixture import Server, run_tests
from vrq_client import RequestConnection

HUB_KEY = "hub-secret-4242"


def wait_for_message(client, name, match, timeout=DEADLINE):
    """The first `name` message whose body satisfies `match`, reading until the deadline (the server's
    pings end each wait for a message, so a message that never comes fails at the deadline)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = client.recv(skip_pings=False)
        if isinstance(message, dict) and name in message and match(message[name]):
            return message[name]
    raise AssertionError(f"no matching {name}")


def curl_status(*args):
    """The HTTP status of one curl call; 0 when no answer came."""
    done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", *args],
                          capture_output=True, text=True)
    return int(done.stdout or 0)


class RelayHubTest(unittest.TestCase):
    def setUp(self):
        self.hub = Server(secret=HUB_KEY)
        self.addCleanup(self.hub.stop)
        # The address as a user types it: a bare host and port, which the link takes as wss://.
        self.lab = Server(config={"server": {"name": "  Lab ", "relay_address": f" 127.0.0.1:{self.hub.port} ",
                                             "relay_secret_key": HUB_KEY}})
        self.addCleanup(self.lab.stop)
        self.assertTrue(self.lab.wait_for(f"Registered shared server 'Lab' with upstream relay "
                                          f"wss://127.0.0.1:{self.hub.port} as "), self.lab.log_text())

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

        # A group made on Lab through the hub: one "All" over both servers' tabs, the hub's own groups,
        # then Lab's, stamped with its id.
        client.send({"CreateTabGroup": {"server_id": lab_id, "name": "Lab work", "initial_session_id": remote}})
        groups = wait_for_message(client, "TabGroupList",
                                  lambda body: any(g["name"] == "Lab work" for g in body["groups"]))["groups"]
        hub_id, local_tab = listed[0].get("server_id"), listed[0]["tab_id"]
        self.assertEqual([(g.get("server_id"), g["name"], g["builtin"]) for g in groups],
                         [(None, "All", True), (hub_id, "Ungrouped", True), (lab_id, "Ungrouped", True),
                          (lab_id, "Lab work", False)])
        self.assertEqual(groups[0]["tab_ids"], sorted([local_tab, mine["tab_id"]], key=lambda t: uuid.UUID(t).bytes))
        self.assertEqual((groups[1].get("tab_ids"), groups[2].get("tab_ids"), groups[3]["tab_ids"]),
                         ([local_tab], None, [mine["tab_id"]]))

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

    def test_a_create_on_lab_answers_its_client_while_another_clients_rename_fails(self):
        creator = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(creator.close)
        other = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(other.close)
        creator.send("ListRelayServers")
        lab_id = wait_for_message(creator, "RelayServerList", lambda body: body["servers"])["servers"][0]["id"]

        def create_on_lab(client):
            client.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {},
                                           "server_id": lab_id}})
            session = client.recv_until("SessionCreated")["session_id"]
            wait_for_message(client, "SessionList", lambda body: any(
                s["id"] == session and s.get("server_id") == lab_id for s in body["sessions"]))
            return session

        kept, doomed = create_on_lab(other), create_on_lab(other)
        # Lab refuses each rename; the other client's failure goes out first, the create right behind it.
        failures = [
            ("a session Lab closed just before", [{"CloseSession": {"session_id": doomed}},
                                                  {"RenameSession": {"session_id": doomed, "session_name": "x"}}],
             "Session not found"),
            ("a name Lab refuses", [{"RenameSession": {"session_id": kept, "session_name": "bell\u0007"}}],
             "Invalid session name"),
        ]
        for what, messages, refusal in failures:
            with self.subTest(what):
                for message in messages:
                    other.send(message)
                creator.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {},
                                                "server_id": lab_id}})
                error = wait_for_message(other, "Error", lambda body: True)
                self.assertTrue(error["message"].startswith(refusal), error)
                created = wait_for_message(creator, "SessionCreated", lambda body: True)["session_id"]
                self.assertNotIn(created, (kept, doomed))
                wait_for_message(creator, "SessionList", lambda body: any(
                    s["id"] == created and s.get("server_id") == lab_id for s in body["sessions"]))

    def host_on_lab(self, client, lab_id, folder):
        """Asks the hub to host `folder` in a new session of Lab; Lab's answer comes to the hub's clients."""
        client.send({"CreateSession": {"shell": "/bin/sh", "cwd": folder, "size": {"rows": 24, "cols": 80},
                                       "env": {}, "server_id": lab_id}})
        session = client.recv_until("SessionCreated")["session_id"]
        wait_for_message(client, "SessionList", lambda body: session in [s["id"] for s in body["sessions"]])
        requests = RequestConnection.connect("127.0.0.1", self.hub.port, HUB_KEY, client.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        requests.request({"StartStaticHttpServer": {"session_id": session, "path": folder,
                                                    "request_port_forward": True}})
        return wait_for_message(client, "StartStaticHttpServerResult", lambda body: body["session_id"] == session)

    def test_a_folder_hosted_on_lab_is_served_through_the_hub(self):
        folder = os.path.realpath(tempfile.mkdtemp(prefix="quarn-relay-hosted-"))
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "hello.txt"), "w") as f:
            f.write("hello")
        client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(client.close)
        client.send("ListRelayServers")
        lab_id = wait_for_message(client, "RelayServerList", lambda body: body["servers"])["servers"][0]["id"]

        hosted = self.host_on_lab(client, lab_id, folder)
        self.assertIsNone(hosted.get("error"), hosted)
        self.assertTrue(hosted["port_forwarded"])
        self.assertIsNone(hosted.get("url"))
        port, token = hosted["port"], hosted["share_token"]
        # The hub passes Lab's own TLS through: Lab's root checks it.
        root = os.path.join(self.lab.home, ".ostrelterminal", "certs", "quarn-server", "root-ca.pem")
        self.assertEqual(curl_status("--cacert", root, "--resolve", f"localhost:{port}:127.0.0.1",
                                     f"https://localhost:{port}/?share_token={token}"), 303)
        # A plain client on the hub's machine is wrapped in TLS towards Lab.
        self.assertEqual(curl_status(f"http://127.0.0.1:{port}/?share_token={token}"), 303)

    def test_a_lab_that_forwards_nothing_answers_its_refusal(self):
        self.lab.stop()
        self.lab = Server(config={"server": {"name": "Lab", "relay_address": f"wss://127.0.0.1:{self.hub.port}",
                                             "relay_secret_key": HUB_KEY, "proxy_enabled": False}})
        self.addCleanup(self.lab.stop)
        self.assertTrue(self.lab.wait_for("Registered shared server 'Lab' with upstream relay"), self.lab.log_text())
        folder = os.path.realpath(tempfile.mkdtemp(prefix="quarn-relay-hosted-"))
        self.addCleanup(shutil.rmtree, folder, True)
        client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(client.close)
        client.send("ListRelayServers")
        lab_id = wait_for_message(client, "RelayServerList", lambda body: body["servers"])["servers"][0]["id"]
        hosted = self.host_on_lab(client, lab_id, folder)
        self.assertEqual(hosted.get("error"), "Port forwarding is disabled")
        self.assertFalse(hosted["port_forwarded"])
        self.assertTrue(hosted["share_token"])
        self.assertTrue(self.hub.wait_for("Failed to create relay port forward for session"), self.hub.log_text())

    def test_lab_reconnects_to_a_restarted_hub_with_all_its_state(self):
        at_lab = Client.connect("127.0.0.1", self.lab.port, self.lab.secret)
        at_lab.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = at_lab.recv_until("SessionCreated")["session_id"]
        at_lab.close()

        self.hub.restart()
        self.assertTrue(self.lab.wait_for(f"Retrying upstream relay connection to 127.0.0.1:{self.hub.port} in 5s"),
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
