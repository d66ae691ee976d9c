"""Terminals and requests of a shared server through its hub: two real servers on loopback ("Lab"
registered with the hub) and a client of the hub whose terminal and request connections are tunnelled to
Lab, and Lab's own check of the capabilities that introduce them, with this test playing Lab's hub."""

import hashlib
import http.client
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

from quarn_client import (DEADLINE, OP_CLOSE, Client, ConnectionClosed, HandshakeRefused, ProtocolError,
                          message_body, message_name, secret_proof)
from server_fixture import Server, run_tests
from test_relay import HUB_KEY, wait_for_message
from vrq_client import RequestConnection

TERMINAL_PREFIX = "quarn-relay-terminal-v1:"
REQUEST_PREFIX = "quarn-relay-request-v1:"
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_until(condition, what, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def count_lines(server, *parts):
    return sum(1 for line in server.log_text().splitlines() if all(p in line for p in parts))


def read_until_closed(client):
    """Reads until the connection ends; raises when it does not end within the deadline."""
    client.ws.sock.settimeout(DEADLINE)
    try:
        while True:
            client.recv()
    except (ConnectionClosed, ConnectionResetError, OSError):
        return


class TunnelTest(unittest.TestCase):
    def setUp(self):
        # The hub trusts local peers, so that a client without message encryption can ask for a tunnel.
        self.hub = Server(secret=HUB_KEY, trust_local_peers=True)
        self.addCleanup(self.hub.stop)
        self.lab = Server(config={"server": {"name": "Lab", "relay_address": f"wss://127.0.0.1:{self.hub.port}",
                                             "relay_secret_key": HUB_KEY}})
        self.addCleanup(self.lab.stop)
        self.assertTrue(self.lab.wait_for("Registered shared server 'Lab' with upstream relay"),
                        self.lab.log_text())
        self.client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(self.client.close)
        self.token = self.client.hello_ack["auth_token"]
        self.client.send("ListRelayServers")
        self.lab_id = wait_for_message(self.client, "RelayServerList", lambda b: b["servers"])["servers"][0]["id"]
        direct = Client.connect("127.0.0.1", self.lab.port, self.lab.secret)
        self.lab_server_id = direct.hello_ack["server_id"]
        direct.close()

    def create_on_lab(self, cwd=None):
        create = {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}, "server_id": self.lab_id}
        if cwd:
            create["cwd"] = cwd
        self.client.send({"CreateSession": create})
        session = self.client.recv_until("SessionCreated")["session_id"]
        # Tunnelled once the hub lists it as Lab's.
        listed = wait_for_message(self.client, "SessionList", lambda b: any(
            s["id"] == session and s.get("server_id") == self.lab_id for s in b["sessions"]))["sessions"]
        self.listed = {s["id"]: s for s in listed}
        return session

    def terminal(self, session, token=None, **options):
        return Client.connect("127.0.0.1", self.hub.port, HUB_KEY, kind="Terminal", token=token or self.token,
                              session=session, binary=True, **options)

    def request_connection(self, server_id=None):
        client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY, kind="RelayRequest", token=self.token,
                                hello_extra={"target_server_id": server_id or self.lab_id})
        return RequestConnection(client)

    def lab_terminal_ends(self):
        return count_lines(self.lab, "Client disconnected:", "(Terminal)")

    def test_a_terminal_of_lab_through_the_hub(self):
        session = self.create_on_lab()
        term = self.terminal(session)
        self.assertEqual(term.hello_ack["server_id"], self.lab_server_id)
        self.assertNotEqual(self.lab_server_id, self.client.hello_ack["server_id"])
        term.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        term.send({"Input": {"session_id": session, "data": list(b"echo tunnel-$((40+2))-ok\r")}})
        term.recv_output_until(b"tunnel-42-ok")
        self.assertTrue(self.hub.wait_for(f"Transparent terminal tunnel established for session {session} via "
                                          f"wss://127.0.0.1:{self.lab.port}"))
        self.assertNotIn("tunnel-42-ok", self.hub.log_text())

        # The client's Close reaches Lab, which sees its side close.
        ended = self.lab_terminal_ends()
        term.ws.send_frame(OP_CLOSE, b"\x03\xe8")
        wait_until(lambda: self.lab_terminal_ends() > ended, "Lab to see the terminal connection end")
        term.ws.sock.close()

    def test_the_tunnel_ends_with_the_clients_primary_while_output_flows(self):
        session = self.create_on_lab()
        primary = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        term = self.terminal(session, token=primary.hello_ack["auth_token"])
        self.addCleanup(term.ws.sock.close)
        term.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        term.send({"Input": {"session_id": session,
                             "data": list(b"while :; do echo flowing; sleep 0.01; done\r")}})
        term.recv_output_until(b"flowing\r\nflowing")
        ended = self.lab_terminal_ends()
        primary.close()
        read_until_closed(term)
        wait_until(lambda: self.lab_terminal_ends() > ended, "Lab to see the terminal connection end")

    def test_lab_stopping_closes_the_tunnelled_client(self):
        session = self.create_on_lab()
        term = self.terminal(session)
        self.addCleanup(term.ws.sock.close)
        self.lab.stop()
        read_until_closed(term)

    def test_a_request_connection_to_lab_through_the_hub(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        os.makedirs(os.path.join(work, "sub"))
        payload = os.urandom(20 << 20)
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.write(payload)
        session = self.create_on_lab(cwd=work)
        rc = self.request_connection()
        self.addCleanup(rc.close)
        self.assertEqual(rc.client.hello_ack["server_id"], self.lab_server_id)
        self.assertTrue(self.hub.wait_for(f"Transparent request tunnel established for shared server {self.lab_id}"))

        answers = rc.call({"ListPathContent": {"session_id": session, "path": work}}).messages
        self.assertEqual(message_name(answers[0][0]), "PathContentList")
        self.assertEqual(message_body(answers[0][0])["path"], work)
        self.assertIn(b"sub", answers[0][1])
        self.assertIn(b"big.bin", answers[0][1])

        fetched = rc.call({"FetchFile": {"session_id": session, "path": os.path.join(work, "big.bin"),
                                         "max_size": 32 << 20}}).messages
        content, body = fetched[0]
        self.assertEqual((message_name(content), message_body(content).get("error")), ("FileContent", None))
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(payload).hexdigest())

    def test_refused_tunnels(self):
        session = self.create_on_lab()
        # A trusted local peer without message encryption: the hub closes without a message.
        with self.assertRaises((ConnectionClosed, ConnectionResetError)):
            self.terminal(session, encryption=False)
        self.assertTrue(self.hub.wait_for("Transparent relayed terminals require message encryption"),
                        self.hub.log_text())
        with self.assertRaises((ConnectionClosed, ConnectionResetError)):
            Client.connect("127.0.0.1", self.hub.port, HUB_KEY, kind="RelayRequest", token=self.token,
                           encryption=False, hello_extra={"target_server_id": self.lab_id})
        self.assertTrue(self.hub.wait_for("Transparent relayed requests require message encryption"))

        with self.assertRaises(HandshakeRefused) as refused:
            self.request_connection("no-such-server")
        self.assertEqual((refused.exception.code, refused.exception.text),
                         ("InvalidMessage", "Shared server is unavailable"))

        # A shared server registered without a request port has no endpoint.
        bare = Client.connect("127.0.0.1", self.hub.port, HUB_KEY, kind="RelayPrimary")
        self.addCleanup(bare.close)
        bare.send({"RelayRegisterServer": {"name": "Bare"}})
        bare_id = bare.recv_until("RelayServerRegistered")["server_id"]
        copy = dict(self.listed[session], id=str(uuid.uuid4()))
        copy["tab_id"] = copy["id"]
        bare.send({"SessionList": {"sessions": [copy]}})
        wait_for_message(self.client, "SessionList", lambda b: any(s["id"] == copy["id"] for s in b["sessions"]))
        with self.assertRaises((ConnectionClosed, ConnectionResetError)):
            self.terminal(copy["id"])
        self.assertTrue(self.hub.wait_for(f"Shared server {bare_id} has no terminal endpoint"))
        with self.assertRaises((ConnectionClosed, ConnectionResetError)):
            self.request_connection(bare_id)
        self.assertTrue(self.hub.wait_for(f"Shared server {bare_id} has no request endpoint"))

    def reissue_lab_identity_with_a_new_root(self):
        """Lab makes a new private root and a certificate from it, served at once, through its Web UI: the
        settings ticket comes over a primary connection, the cookie from the ticket."""
        certs = os.path.join(self.lab.home, ".ostrelterminal", "certs", "quarn-server")
        with open(os.path.join(certs, "root-ca.pem")) as f:
            old_root = f.read()
        os.remove(os.path.join(certs, "root-ca.pem"))
        os.remove(os.path.join(certs, "root-ca.key"))
        primary = Client.connect("127.0.0.1", self.lab.port, self.lab.secret)
        self.addCleanup(primary.close)
        primary.send({"RequestReverseProxy": {"target_port": self.lab.config_port, "purpose": "ServerSettings",
                                              "auth_token": primary.hello_ack["auth_token"]}})
        ticket = primary.recv_until("ReverseProxyReady")["settings_ticket"]
        web = http.client.HTTPConnection("127.0.0.1", self.lab.config_port, timeout=DEADLINE)
        self.addCleanup(web.close)
        web.request("GET", f"/?ticket={ticket}", headers={"Host": f"localhost:{self.lab.config_port}"})
        answer = web.getresponse()
        answer.read()
        self.assertEqual(answer.status, 303)
        cookie = answer.getheader("Set-Cookie").split(";")[0]
        web.request("POST", "/api/certificates/reissue", body=b"{}",
                    headers={"Host": f"localhost:{self.lab.config_port}", "Cookie": cookie,
                             "Content-Type": "application/json"})
        answer = web.getresponse()
        self.assertEqual(answer.status, 200, answer.read())
        answer.read()
        with open(os.path.join(certs, "root-ca.pem")) as f:
            self.assertNotEqual(f.read(), old_root)

    def test_lab_with_a_new_private_root_gets_no_capability(self):
        """The first tunnel pins the root Lab presents; Lab then takes a new root while it stays registered,
        and the hub refuses the next tunnel before introducing anyone to it."""
        session = self.create_on_lab()
        self.terminal(session).close()
        wait_until(lambda: self.lab_terminal_ends() == 1, "Lab to see the first tunnel end")
        self.reissue_lab_identity_with_a_new_root()

        with self.assertRaises((ConnectionClosed, ConnectionResetError, HandshakeRefused, ProtocolError)):
            self.terminal(session)
        self.assertTrue(self.hub.wait_for(f"Shared server {self.lab_id} presented a different server key"),
                        self.hub.log_text())
        # Lab saw no second terminal handshake, so no capability: nothing admitted, nothing refused.
        self.assertEqual(self.lab_terminal_ends(), 1)
        self.assertEqual(count_lines(self.lab, "Handshake authentication failed"), 0)


# ---- Lab's check of relayed capabilities, with this test as Lab's hub ------------------------------------

def terminal_capability(key, session, t, nonce=None, tag="rtc1", extra=()):
    nonce = str(uuid.uuid4()) if nonce is None else nonce
    proof = secret_proof(key, TERMINAL_PREFIX + uuid.UUID(session).hex + f":{t}:{nonce}")
    return ":".join([tag, str(t), nonce, proof, *extra])


def request_capability(key, server, t, nonce=None, tag="rrc1"):
    nonce = str(uuid.uuid4()) if nonce is None else nonce
    proof = secret_proof(key, REQUEST_PREFIX + f"{server}:{t}:{nonce}")
    return ":".join([tag, str(t), nonce, server, proof])


def make_certificate(folder, name):
    """A self-signed certificate and key for 127.0.0.1: `name`.pem and `name`-key.pem in `folder`."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=127.0.0.1", "-days", "2", "-keyout",
                    os.path.join(folder, name + "-key.pem"), "-out", os.path.join(folder, name + ".pem")],
                   check=True, capture_output=True)


def system_python():
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class ScriptedHub:
    """handshake_peer.py as Lab's hub: it registers Lab as "lab-id" with `tunnel_key`."""

    def __init__(self, folder, tunnel_key, port=0):
        self.process = subprocess.Popen(
            [system_python(), os.path.join(HERE, "handshake_peer.py"), "--case", "relay-hub",
             "--cert", os.path.join(folder, "cert.pem"), "--key", os.path.join(folder, "cert-key.pem"),
             "--tunnel-key", tunnel_key, "--port", str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        first = self.process.stdout.readline()
        if not first.startswith("PORT "):
            raise RuntimeError("scripted hub did not start: " + first + self.process.stdout.read())
        self.port = int(first.split()[1])
        threading.Thread(target=lambda: [self.lines.append(line) for line in self.process.stdout],
                         daemon=True).start()

    def stop(self):
        self.process.kill()
        self.process.wait()


class CapabilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        make_certificate(cls.folder, "cert")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.key = os.urandom(32).hex()
        self.hub = ScriptedHub(self.folder, self.key)
        self.addCleanup(lambda: self.hub.stop())
        self.lab = Server(config={"server": {"name": "Lab", "relay_address": f"wss://127.0.0.1:{self.hub.port}",
                                             "relay_secret_key": "any-hub-key-1"}})
        self.addCleanup(self.lab.stop)
        self.assertTrue(self.lab.wait_for("Registered shared server 'Lab' with upstream relay"),
                        self.lab.log_text())
        self.primary = Client.connect("127.0.0.1", self.lab.port, self.lab.secret)
        self.addCleanup(self.primary.close)
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        self.session = self.primary.recv_until("SessionCreated")["session_id"]
        self.sources = (f"127.0.{n // 250}.{n % 250 + 2}" for n in range(10, 1000))

    def now(self):
        return int(time.time())

    def terminal(self, capability, session=None, source=None):
        """The HelloAck of a terminal connection to Lab carrying the capability, or (code, text)."""
        try:
            client = Client.connect("127.0.0.1", self.lab.port, None, kind="Terminal", session=session or self.session,
                                    source=source or next(self.sources),
                                    hello_extra={"relay_terminal_capability": capability})
        except HandshakeRefused as refused:
            return refused.code, refused.text
        client.close()
        return client.hello_ack

    def request(self, capability, server="lab-id", source=None):
        try:
            client = Client.connect("127.0.0.1", self.lab.port, None, kind="RelayRequest",
                                    source=source or next(self.sources),
                                    hello_extra={"target_server_id": server, "relay_request_capability": capability})
        except HandshakeRefused as refused:
            return refused.code, refused.text
        client.close()
        return client.hello_ack

    def test_capabilities_admit_once_and_refuse_every_wrong_form(self):
        refused = ("AuthenticationFailed", "Authentication failed")
        t = self.now() + 300
        fresh = terminal_capability(self.key, self.session, t)
        self.assertEqual(self.terminal(fresh)["server_id"], self.primary.hello_ack["server_id"])
        self.assertEqual(self.terminal(fresh), refused)
        rrc = request_capability(self.key, "lab-id", t)
        self.assertIn("server_id", self.request(rrc))
        self.assertEqual(self.request(rrc), refused)

        cases = [
            ("a sixth part", lambda: self.request(request_capability(self.key, "lab-id", t) + ":x")),
            ("empty nonce", lambda: self.request(request_capability(self.key, "lab-id", t, nonce=""))),
            ("non-numeric T", lambda: self.request(request_capability(self.key, "lab-id", "12x"))),
            ("the other kind's tag", lambda: self.request(request_capability(self.key, "lab-id", t, tag="rtc1"))),
            ("S not the target", lambda: self.request(request_capability(self.key, "other-id", t))),
            ("T below 300", lambda: self.terminal(terminal_capability(self.key, self.session, 299))),
            ("issued 43201 s ago", lambda: self.terminal(terminal_capability(self.key, self.session, t - 43201))),
            # A minute past the limit, from the clock of the attempt: a loaded machine can take seconds
            # between issuing and checking, which brings an issue time from the future closer.
            ("issued 43260 s ahead",
             lambda: self.terminal(terminal_capability(self.key, self.session, self.now() + 300 + 43260))),
            ("another session", lambda: self.terminal(terminal_capability(self.key, str(uuid.uuid4()), t),
                                                      session=self.session)),
            ("another key", lambda: self.terminal(terminal_capability("other", self.session, t))),
        ]
        for what, attempt in cases:
            self.assertEqual(attempt(), refused, what)

        # Each refusal counts toward the lockout of its source: a locked-out source is not even served TLS.
        source = "127.0.9.9"
        for _ in range(5):
            self.assertEqual(self.terminal(terminal_capability("other", self.session, t), source=source), refused)
        with self.assertRaises((ssl.SSLError, ConnectionClosed, ConnectionResetError)):
            self.terminal(terminal_capability(self.key, self.session, t), source=source)
        self.assertIn("server_id", self.terminal(terminal_capability(self.key, self.session, t)))

    def test_a_relayed_terminal_addresses_only_its_session(self):
        self.primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        other = self.primary.recv_until("SessionCreated")["session_id"]
        capability = terminal_capability(self.key, self.session, self.now() + 300)
        terminal = Client.connect("127.0.0.1", self.lab.port, None, kind="Terminal", session=self.session,
                                  source=next(self.sources), hello_extra={"relay_terminal_capability": capability})
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": other, "initial_size": {"rows": 24, "cols": 80}}})
        error = terminal.recv_until("Error")
        self.assertEqual((error["code"], error["message"]),
                         ("AuthenticationFailed", "Relayed terminal is not authorized for this session"))
        # Its own session it may still drive.
        terminal.send({"StreamStart": {"session_id": self.session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"Input": {"session_id": self.session, "data": list(b"echo mi''ne\r")}})
        terminal.recv_output_until(b"mine")

    def test_concurrent_handshakes_with_one_capability_admit_one(self):
        capability = terminal_capability(self.key, self.session, self.now() + 300)
        results = [None] * 32
        sources = [next(self.sources) for _ in results]

        def attempt(i):
            results[i] = self.terminal(capability, source=sources[i])

        threads = [threading.Thread(target=attempt, args=(i,)) for i in range(len(results))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        admitted = [r for r in results if isinstance(r, dict)]
        self.assertEqual(len(admitted), 1, results)
        self.assertEqual(results.count(("AuthenticationFailed", "Authentication failed")), 31)

    def test_a_new_registration_refuses_the_old_keys_capabilities(self):
        t = self.now() + 300
        old = terminal_capability(self.key, self.session, t)
        port = self.hub.port
        self.hub.stop()
        self.key = os.urandom(32).hex()
        self.hub = ScriptedHub(self.folder, self.key, port=port)
        self.assertTrue(self.lab.wait_for_count("Registered shared server 'Lab' with upstream relay", 2),
                        self.lab.log_text())
        self.assertEqual(self.terminal(old), ("AuthenticationFailed", "Authentication failed"))
        self.assertIn("server_id", self.terminal(terminal_capability(self.key, self.session, t)))


class BeforeRegistrationTest(unittest.TestCase):
    def test_a_server_without_a_hub_refuses_every_capability(self):
        lab = Server()
        self.addCleanup(lab.stop)
        primary = Client.connect("127.0.0.1", lab.port, lab.secret)
        self.addCleanup(primary.close)
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        with self.assertRaises(HandshakeRefused) as refused:
            Client.connect("127.0.0.1", lab.port, None, kind="Terminal", session=session,
                           hello_extra={"relay_terminal_capability":
                                        terminal_capability("k" * 64, session, int(time.time()) + 300)})
        self.assertEqual(refused.exception.code, "AuthenticationFailed")


if __name__ == "__main__":
    run_tests()
