"""Peers that misbehave before and after login, against the real quarn-server binary: oversized handshake
messages, failed logins from another local user, guesses in parallel, input nobody reads. Loopback only, every probe bounded.
Run: test_hostile_peers.py --server PATH [unittest options]."""

import json
import os
import shutil
import socket
import ssl
import struct
import tempfile
import unittest
import uuid

from quarn_client import (OP_CLOSE, OP_CONT, OP_TEXT, Client, ConnectionClosed, HandshakeRefused, WebSocket,
                          message_body, message_name, secret_proof)
from server_fixture import Server, run_tests
from vrq_client import RequestConnection

NOBODY = 65534


def attempt(server, source, secret):
    """The outcome of one login: None when it succeeded, else the refusal (code, text) or ("closed", ...)."""
    try:
        client = Client.connect("127.0.0.1", server.port, secret, source=source)
    except HandshakeRefused as refused:
        return refused.code, refused.text
    except (ConnectionClosed, ConnectionResetError, BrokenPipeError, ssl.SSLError) as closed:
        return "closed", str(closed)
    client.close()
    return None


def challenged(server, source):
    """A connection from `source` that sent its Hello and holds the challenge: (client, nonce)."""
    client = Client(WebSocket.connect("127.0.0.1", server.port, source=source))
    hello = {"protocol_version": 10, "client_version": "1.0.0", "supports_message_encryption": True,
             "connection_kind": "Primary"}
    client.ws.send_text(json.dumps({"Hello": hello}))
    challenge = client._read_plain()
    return client, challenge["AuthChallenge"]["nonce"]


class HostilePeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_handshake_messages_are_capped_until_login(self):
        ws = WebSocket.connect("127.0.0.1", self.server.port, source="127.0.0.40")
        self.addCleanup(ws.close)
        # A fragmented message that grows past 64 KiB before any login.
        ws.send_frame(OP_TEXT, b"x" * 32768, fin=False)
        # Only the next fragment's header, announcing 40000 bytes: the server refuses it from the header
        # alone, and no unread payload turns its close into a reset.
        ws.sock.sendall(bytes([OP_CONT, 0x80 | 126]) + struct.pack(">H", 40000) + os.urandom(4))
        opcode, payload = ws.recv_frame()
        self.assertEqual(opcode, OP_CLOSE)
        self.assertEqual(struct.unpack(">H", payload[:2])[0], 1009)  # message too big

        # After login the full size applies: a 200 KB message is read and answered.
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret, source="127.0.0.41")
        self.addCleanup(client.close)
        client.ws.send_frame(OP_TEXT, json.dumps("x" * 200_000).encode())
        self.assertEqual(client.recv_until("Error")["message"], "Unencrypted message after encryption negotiation")

    def test_input_to_a_program_that_does_not_read_is_bounded(self):
        primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(primary.close)
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(primary.send, {"CloseSession": {"session_id": session}})
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=primary.hello_ack["auth_token"], session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"Input": {"session_id": session,
                                 "data": list(b"stty raw -echo; printf 'RE%s\\n' ADY; exec sleep 1000\r")}})
        terminal.recv_output_until(b"READY")
        # 3 MB for a program that never reads: refused past the bound, and the connection still answers.
        chunk = list(b"y" * 32768)
        for _ in range(96):
            terminal.send({"Input": {"session_id": session, "data": chunk}})
        unknown = str(uuid.uuid4())
        terminal.send({"StreamStart": {"session_id": unknown, "initial_size": {"rows": 24, "cols": 80}}})
        self.assertEqual(terminal.recv_until("Error"),
                         {"code": "RateLimited",
                          "message": f"Session {session}: input buffer full: the program is not reading"})
        while (error := terminal.recv_until("Error"))["code"] == "RateLimited":
            pass
        self.assertEqual(error["code"], "UnknownSession")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to connect as another user")
    def test_another_users_failures_do_not_lock_out_the_owner(self):
        source = "127.0.0.42"
        # A whole login first: modules load lazily, from files the child may not read once it is NOBODY.
        self.assertIsNone(attempt(self.server, "127.0.0.44", self.server.secret))
        pid = os.fork()
        if pid == 0:  # another account guesses from the owner's address
            code = 1
            try:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                outcomes = [attempt(self.server, source, "wrong-secret-99") for _ in range(5)]
                locked = attempt(self.server, source, self.server.secret)
                if all(o == ("AuthenticationFailed", "Authentication failed") for o in outcomes) and locked:
                    code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "the other user was not locked out")
        # The owner, same address, is served at once.
        self.assertIsNone(attempt(self.server, source, self.server.secret))

    def test_guesses_started_before_a_lockout_are_refused_at_the_proof(self):
        source = "127.0.0.43"
        waiting = [challenged(self.server, source) for _ in range(6)]
        for client, _ in waiting:
            self.addCleanup(client.ws.sock.close)
        for _ in range(5):
            self.assertEqual(attempt(self.server, source, "wrong-secret-99"),
                             ("AuthenticationFailed", "Authentication failed"))
        # Even the right proof is turned away now, without being checked.
        for client, nonce in waiting:
            client.ws.send_text(json.dumps({"AuthResponse": {"proof": secret_proof(self.server.secret, nonce)}}))
            with self.assertRaises(HandshakeRefused) as refused:
                client._read_plain()
            self.assertEqual(refused.exception.code, "RateLimited")


def http(port, request):
    """Everything a hosted folder's server sends back to one plain loopback request, until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(request.encode())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer.decode(errors="replace")


class StaticHostingTest(unittest.TestCase):
    def test_idle_connections_never_keep_the_owner_out(self):
        server = Server()
        self.addCleanup(server.stop)
        work = os.path.realpath(tempfile.mkdtemp(prefix="quarn-hosted-"))
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "hello.txt"), "w") as f:
            f.write("hello")
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(primary.close)
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": work, "size": {"rows": 24, "cols": 80},
                                        "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        requests = RequestConnection.connect("127.0.0.1", server.port, server.secret,
                                             primary.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        response = requests.call({"StartStaticHttpServer": {"session_id": session, "path": work,
                                                            "request_port_forward": False}})
        [(message, _)] = response.messages
        hosted = message_body(message)
        port = hosted["port"]

        # 300 connections that never send a request, more than the folder answers at once.
        idle = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(300)]
        for sock in idle:
            self.addCleanup(sock.close)
        redirect = http(port, f"GET /?share_token={hosted['share_token']} HTTP/1.1\r\n\r\n")
        self.assertTrue(redirect.startswith("HTTP/1.1 303 See Other\r\n"), redirect)
        cookie = redirect.split("Set-Cookie: ", 1)[1].split(";", 1)[0]
        answer = http(port, f"GET /hello.txt HTTP/1.1\r\nCookie: {cookie}\r\n\r\n")
        self.assertTrue(answer.startswith("HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith("\r\n\r\nhello"), answer)
        # The owner was answered while all 300 stayed open ...
        for sock in idle:
            sock.setblocking(False)
            with self.assertRaises(BlockingIOError):
                sock.recv(1)
        # ... and they go once the time for a first request has passed.
        for sock in idle:
            sock.settimeout(30)
            self.assertEqual(sock.recv(1), b"")


class SessionCapTest(unittest.TestCase):
    def test_sessions_past_the_setting_are_refused_with_a_clear_error(self):
        server = Server(config={"server": {"max_sessions": 3}})
        self.addCleanup(server.stop)
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(primary.close)
        create = {"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}}

        def outcomes(count):
            created, refused = [], []
            while len(created) + len(refused) < count:
                message = primary.recv()
                if message_name(message) == "SessionCreated":
                    created.append(message_body(message)["session_id"])
                elif message_name(message) == "Error":
                    refused.append(message_body(message))
            return created, refused

        # Sent at once: creations still under way count against the limit too.
        for _ in range(5):
            primary.send(create)
        created, refused = outcomes(5)
        self.assertEqual(len(created), 3)
        limit_text = ("Session limit reached: this server runs at most 3 sessions at once "
                      "(setting \"max_sessions\"); close one first")
        self.assertEqual(refused, [{"code": "ServerError", "message": limit_text}] * 2)
        # A closed session makes room for one more.
        primary.send({"CloseSession": {"session_id": created[0]}})
        while any(s["id"] == created[0] for s in primary.recv_until("SessionList")["sessions"]):
            pass
        primary.send(create)
        primary.send(create)
        created, refused = outcomes(2)
        self.assertEqual((len(created), refused), (1, [{"code": "ServerError", "message": limit_text}]))


if __name__ == "__main__":
    run_tests()
