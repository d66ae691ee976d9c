"""A hub and a Python stand-in for a shared server "Lab" (registered over a RelayPrimary link): Lab's UDP
pairings at the hub relay datagrams between Python peers and go with Lab's link, and a client of the hub
lists Lab's screens, streams one through a hub pairing and stops it.
Run: test_relay_screen.py --server PATH [unittest options]."""

import socket
import time
import unittest

from quarn_client import DEADLINE, Client
from server_fixture import Server, run_tests
from vrq_client import RequestConnection

HUB_KEY = "hub-secret-4242"
RANGE = range(36500, 36600)


def udp_peer(address="127.0.0.1"):
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((address, 0))
    peer.settimeout(DEADLINE)
    return peer


def port_is_free(port):
    """Whether a dual-stack socket can bind the port, as the hub's pairings do."""
    probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        probe.bind(("::", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class RelayScreenTest(unittest.TestCase):
    def setUp(self):
        self.hub = Server(secret=HUB_KEY)
        self.addCleanup(self.hub.stop)
        self.lab = Client.connect("127.0.0.1", self.hub.port, HUB_KEY, kind="RelayPrimary")
        self.addCleanup(self.lab.close)
        self.lab.send({"RelayRegisterServer": {"name": "Lab"}})
        self.lab_id = self.lab.recv_until("RelayServerRegistered")["server_id"]

    def allocate(self, request_id, target_port):
        self.lab.send({"RelayAllocateUdpPairing": {"request_id": request_id, "target_port": target_port}})
        while True:
            answer = self.lab.recv_until("RelayUdpPairingAllocated")
            if answer["request_id"] == request_id:
                return answer

    def test_pairings_relay_both_ways_and_go_with_the_link(self):
        target, client, stranger = udp_peer(), udp_peer(), udp_peer("127.0.0.2")
        for peer in (target, client, stranger):
            self.addCleanup(peer.close)
        pairing = self.allocate(1, target.getsockname()[1])
        self.assertIsNone(pairing.get("error"), pairing)
        self.assertIn(pairing["port"], RANGE)
        self.assertEqual(pairing["host"], "")

        payload = bytes(range(256)) * 4
        client.sendto(payload, ("127.0.0.1", pairing["port"]))
        data, outbound = target.recvfrom(65536)
        self.assertEqual(data, payload)
        target.sendto(b"answer" + payload, outbound)
        self.assertEqual(client.recvfrom(65536)[0], b"answer" + payload)

        # After pinning, another address is not relayed.
        stranger.sendto(b"intruder", ("127.0.0.1", pairing["port"]))
        client.sendto(b"after", ("127.0.0.1", pairing["port"]))
        self.assertEqual(target.recvfrom(65536)[0], b"after")

        # Released by Lab, then Lab's link closing releases the others.
        self.lab.send({"RelayReleaseUdpPairing": {"pairing": pairing["pairing"]}})
        wait_until(lambda: port_is_free(pairing["port"]), "the released port")
        second = self.allocate(2, target.getsockname()[1])
        self.assertIsNone(second.get("error"), second)
        self.lab.close()
        wait_until(lambda: port_is_free(second["port"]), "the port of the closed link")

    def test_a_full_range_is_named_in_the_error(self):
        held = []
        try:
            for port in RANGE:
                probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                try:
                    probe.bind(("::", port))
                    held.append(probe)
                except OSError:  # taken already
                    probe.close()
            refused = self.allocate(3, 9)
        finally:
            for probe in held:
                probe.close()
        self.assertEqual((refused["pairing"], refused["port"]), ("", 0))
        self.assertIn("no free UDP port in relay range 36500-36599", refused["error"])

    def test_a_hub_client_streams_labs_screen_through_a_pairing(self):
        primary = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(primary.close)
        rc = RequestConnection.connect("127.0.0.1", self.hub.port, HUB_KEY, primary.hello_ack["auth_token"])
        self.addCleanup(rc.close)
        screen = udp_peer()
        self.addCleanup(screen.close)

        # Sources, as Lab lists them.
        listing = rc.request({"ListScreenSources": {"server_id": self.lab_id}})
        asked = self.lab.recv_until("RelayScreenSourcesRequest")
        source = {"spec": "display:0", "kind": "screen", "title": "Lab", "status": "available", "width": 800,
                  "height": 600}
        self.lab.send({"RelayScreenSourcesResponse": {"request_id": asked["request_id"], "sources": [source]}})
        listed = rc.wait(listing, until="message").messages[0][0]["ScreenSourcesResult"]
        self.assertEqual([s["spec"] for s in listed["sources"]], ["display:0"])

        # A stream: Lab grants the token, the hub answers a relay endpoint whose datagrams reach Lab's
        # screen server.
        token = "ab" * 16
        started = rc.request({"StartScreenStream": {"source": "display:0", "server_id": self.lab_id}})
        asked = self.lab.recv_until("RelayScreenTokenRequest")
        self.assertEqual(asked["source"], "display:0")
        self.lab.send({"RelayScreenTokenResponse": {"request_id": asked["request_id"], "token": token,
                                                    "screen_udp_port": screen.getsockname()[1]}})
        ready = rc.wait(started, until="message").messages[0][0]["ScreenStreamReady"]
        self.assertIsNone(ready.get("error"), ready)
        self.assertEqual((ready["endpoint"], ready["host"], ready["token"]), ("relay", "", token))
        self.assertIn(ready["port"], RANGE)
        self.assertTrue(ready["pairing"])
        viewer = udp_peer()
        self.addCleanup(viewer.close)
        viewer.sendto(b"media", ("127.0.0.1", ready["port"]))
        self.assertEqual(screen.recvfrom(2048)[0], b"media")

        # Stopping revokes the token on Lab and releases the pairing.
        stopped = rc.call({"StopScreenStream": {"source": "display:0", "server_id": self.lab_id}})
        self.assertIsNone(stopped.messages[0][0]["ScreenStreamStopped"].get("error"))
        self.assertEqual(self.lab.recv_until("RelayScreenTokenRevoke")["token"], token)
        wait_until(lambda: port_is_free(ready["port"]), "the stream's pairing port")

        # Lab's refusal reaches the client.
        refused = rc.request({"StartScreenStream": {"source": "display:9", "server_id": self.lab_id}})
        asked = self.lab.recv_until("RelayScreenTokenRequest")
        self.lab.send({"RelayScreenTokenResponse": {"request_id": asked["request_id"], "token": "",
                                                    "screen_udp_port": 0, "error": "no such source"}})
        answer = rc.wait(refused, until="message").messages[0][0]["ScreenStreamReady"]
        self.assertEqual((answer["error"], answer["port"]), ("no such source", 0))


if __name__ == "__main__":
    run_tests()
