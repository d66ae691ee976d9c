"""End-to-end tests of quarn-server's client connections with the independent Python client: the real
binary in a temporary home, a shell session driven through a primary and a terminal connection, and the
refusals of the handshake. Run: test_connection.py --server PATH [unittest options]."""

import json
import socket
import ssl
import sys
import time
import unittest

from quarn_client import Client, ConnectionClosed, HandshakeRefused, message_body, message_name, secret_proof
from server_fixture import Server, run_tests

SNAPSHOT_ORDER = ["ServerInfo", "TerminalProfileList", "RelayServerList", "SessionList", "TabGroupList",
                  "TabInfoList", "RecentProjectDirectoryList", "TerminalCommandHistoryList", "KnownAppList"]


def connect_refused(server, source, **kwargs):
    """The handshake refusal (code, text) of one attempt, or ("closed", reason) when the server closed
    the connection without a protocol answer."""
    try:
        client = Client.connect("127.0.0.1", server.port, kwargs.pop("secret", server.secret), source=source,
                                **kwargs)
    except HandshakeRefused as refused:
        return refused.code, refused.text
    except (ConnectionClosed, ConnectionResetError, ssl.SSLError, BrokenPipeError) as closed:
        return "closed", str(closed)
    client.close()
    return None


class ConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def primary(self, **kwargs):
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret, **kwargs)
        names = [message_name(client.recv()) for _ in SNAPSHOT_ORDER]
        self.assertEqual(names, SNAPSHOT_ORDER)
        self.addCleanup(client.close)
        return client

    def test_session_round_trip(self):
        primary = self.primary()
        ack = primary.hello_ack
        self.assertEqual(ack["protocol_version"], 10)
        self.assertTrue(ack["message_encryption"])
        token = ack["auth_token"]

        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]

        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=token, session=session, binary=True)
        self.addCleanup(terminal.close)
        self.assertEqual(terminal.hello_ack["auth_token"], token)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"Input": {"session_id": session, "data": list(b"echo hi\r")}})
        seen = b""
        while b"hi\r\n" not in seen.replace(b"echo hi", b""):
            message = terminal.recv()
            if message_name(message) == "Output":
                seen += bytes(message_body(message)["data"])
        self.assertIn(b"echo hi", seen)

        terminal.send({"Resize": {"session_id": session, "size": {"rows": 30, "cols": 100}}})
        terminal.send({"Input": {"session_id": session, "data": list(b"stty size\r")}})
        seen = b""
        while b"30 100" not in seen:
            message = terminal.recv()
            if message_name(message) == "Output":
                seen += bytes(message_body(message)["data"])

        primary.send({"CloseSession": {"session_id": session}})
        while True:
            listed = primary.recv_until("SessionList")
            if all(s["id"] != session for s in listed["sessions"]):
                break

    def test_session_names_are_bounded(self):
        primary = self.primary()
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(primary.send, {"CloseSession": {"session_id": session}})

        def name_listed(ask=True):
            if ask:
                primary.send("ListSessions")
            listed = primary.recv_until("SessionList")
            return next(s for s in listed["sessions"] if s["id"] == session).get("session_name")

        # Messages are handled concurrently: wait for the list pushed after the rename.
        primary.send({"RenameSession": {"session_id": session, "session_name": "  build  "}})
        for _ in range(50):
            if name_listed(ask=False) == "build":
                break
        self.assertEqual(name_listed(), "build")
        # An ESC would reach every client's list and titles; a huge name every client's memory.
        cases = [("a\x1b]0;pwned\x07", "Invalid session name: it holds the control character U+001B"),
                 ("x" * (9 << 20), "Invalid session name: it is 9437184 characters long, at most 256 are allowed")]
        for name, text in cases:
            primary.send({"RenameSession": {"session_id": session, "session_name": name}})
            self.assertEqual(primary.recv_until("Error")["message"], text)
            self.assertEqual(name_listed(), "build")

    def test_large_output_arrives_whole(self):
        # Output that piles up while the client reads is sent in messages of up to 256 KiB, and frames
        # over 61440 bytes travel as chunks: all of it must arrive.
        primary = self.primary()
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=primary.hello_ack["auth_token"], session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"Input": {"session_id": session,
                                 "data": list(b"head -c 1000000 /dev/zero | tr '\\0' a; printf 'DO%s\\n' NE\r")}})
        seen = b""
        while b"DONE" not in seen:
            message = terminal.recv()
            if message_name(message) == "Output":
                seen += bytes(message_body(message)["data"])
        self.assertEqual(seen.count(b"a" * 100), 10000, "part of the output went missing")
        primary.send({"CloseSession": {"session_id": session}})

    def test_keys_and_bulk_output_reach_every_viewer_in_order_past_a_slow_one(self):
        # Two sessions, three viewers each, one of which reads nothing until the end: keystroke echoes
        # (each written at once) interleave with bulk output (batched) while the slow viewer's socket is
        # full. Every viewer gets its session's bytes contiguous, whole and in the same order, from the
        # offset its screen's replay ends at; a fourth viewer that attaches while the rows stream gets the
        # same bytes from there on.
        primary = self.primary()
        token = primary.hello_ack["auth_token"]
        streams = {}
        # The server ends a connection that sends nothing for a minute (a viewer with it), and the test
        # leaves most of them alone while it reads others: on a loaded machine it outlasts that.
        connections = [primary]

        def keep_alive():
            for connection in connections:
                connection.keep_alive()

        def attach(session):
            viewer = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                    token=token, session=session, binary=True)
            self.addCleanup(viewer.close)
            connections.append(viewer)
            viewer.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
            # It is a viewer once its replay comes (queued under the session's lock), and its live output
            # starts where the replay ends. Each connection is served on its own: keys sent on another one
            # before then may start output that this viewer only sees in its replay.
            while True:
                keep_alive()
                message = viewer.recv()
                self.assertNotEqual(message_name(message), "Output", "live output came before the replay")
                if message_name(message) == "HistorySnapshot":
                    base = message_body(message)["base_offset"]
                    break
            streams[id(viewer)] = {"start": base, "end": base, "data": [], "tail": b""}
            return viewer

        sessions = []
        for _ in range(2):
            primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
            session = primary.recv_until("SessionCreated")["session_id"]
            self.addCleanup(primary.send, {"CloseSession": {"session_id": session}})
            sessions.append((session, [attach(session) for _ in range(3)]))

        def read_to(viewer, marker):
            stream = streams[id(viewer)]
            while marker not in stream["tail"]:
                keep_alive()
                message = viewer.recv()
                if message_name(message) != "Output":
                    continue
                body = message_body(message)
                data = bytes(body["data"])
                self.assertEqual(body["start_offset"], stream["end"], "a gap or an overlap in the output")
                stream["end"] = body["start_offset"] + len(data)
                stream["data"].append(data)
                stream["tail"] = (stream["tail"] + data)[-16:]

        def read_what_came(viewer):
            viewer.ws.sock.settimeout(0.02)
            try:
                read_to(viewer, b"\x00never")
            except TimeoutError:
                pass
            finally:
                viewer.ws.sock.settimeout(60.0)

        row = b"row 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij"
        # About 4 MB, more than the slow viewer's socket buffers hold, with keys typed meanwhile; the keys
        # make a comment line of "@"s, which the terminal echoes wherever they fall among the rows.
        for session, viewers in sessions:
            viewers[0].send({"Input": {"session_id": session,
                                       "data": list(b"yes '" + row + b"' | head -n 60000; printf 'BU%s\\n' LK\r")}})
        # Once the rows have begun (a row's end, which the command's echo lacks), a fourth viewer attaches.
        first_viewers = sessions[0][1]
        read_to(first_viewers[0], b"ij\r\nrow 0")
        first_viewers.append(attach(sessions[0][0]))
        for i in range(40):
            for session, viewers in sessions:
                viewers[0].send({"Input": {"session_id": session, "data": list(b"#" if i == 0 else b"@")}})
                for viewer in viewers[:2]:
                    read_what_came(viewer)
        for session, viewers in sessions:
            viewers[0].send({"Input": {"session_id": session, "data": list(b"\rprintf 'DO%s\\n' NE\r")}})
        for session, viewers in sessions:
            texts = []
            for viewer in viewers:
                read_to(viewer, b"DONE")
                stream = streams[id(viewer)]
                text = b"".join(stream["data"])
                texts.append((stream["start"], text[:text.index(b"DONE")]))
            start, text = texts[0]
            self.assertEqual(text.count(b"@"), 39)
            self.assertEqual(text.replace(b"@", b"").replace(b"#", b"").count(row + b"\r\n"), 60000)
            self.assertIn(b"BULK", text)
            # Each viewer from the end of its own replay, however late it attached.
            for other_start, other in texts[1:]:
                self.assertEqual(other, text[other_start - start:], "viewers of one session got different output")

    def test_terminal_connection_ends_with_its_primary(self):
        primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        token = primary.hello_ack["auth_token"]
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal", token=token)
        self.addCleanup(terminal.close)
        primary.close()
        self.assertEqual(terminal.recv_until("Error"),
                         {"code": "AuthenticationFailed", "message": "Primary connection closed"})
        with self.assertRaises(ConnectionClosed):
            while True:
                terminal.recv()
        # The token died with its primary.
        self.assertEqual(connect_refused(self.server, "127.0.0.4", kind="Terminal", token=token),
                         ("AuthenticationFailed", "Authentication failed"))

    def test_protocol_errors_keep_the_connection(self):
        primary = self.primary()
        cases = [
            ({"Input": {"session_id": "00000000-0000-4000-8000-000000000000", "data": [1]}},
             "Message is not allowed on Primary connection"),
            ({"GitLog": {"session_id": "00000000-0000-4000-8000-000000000000"}},
             "Message is not allowed on Primary connection"),
        ]
        for message, text in cases:
            primary.send(message)
            self.assertEqual(primary.recv_until("Error"), {"code": "InvalidMessage", "message": text})
        # Not JSON of a message at all, inside the encryption.
        for frame in primary.cipher.encrypt(b"\x01{\"NoSuchMessage\":1}"):
            primary.ws.send_binary(frame)
        self.assertEqual(primary.recv_until("Error"), {"code": "InvalidMessage", "message": "Invalid message format"})
        # Plain text after encryption was negotiated.
        primary.send_raw_text(json.dumps("Ping"))
        self.assertEqual(primary.recv_until("Error"),
                         {"code": "InvalidMessage", "message": "Unencrypted message after encryption negotiation"})
        # The connection still answers; a broadcast (a session list) may come before the answer.
        primary.send("Ping")
        primary.recv_until("Pong")

    def test_refusals(self):
        # Each case from its own loopback address, so that failures of one do not lock out another.
        cases = [
            ("127.0.0.10", {"secret": "not-the-secret"}, ("AuthenticationFailed", "Authentication failed")),
            ("127.0.0.11", {"encryption": False}, ("InvalidMessage", "Message encryption is required")),
            ("127.0.0.12", {"kind": "Terminal"}, ("AuthenticationFailed", "Authentication failed")),
            ("127.0.0.13", {"kind": "Debug", "token": "no-such-token"}, ("AuthenticationFailed", "Authentication failed")),
            ("127.0.0.14", {"kind": "RelayRequest"}, ("InvalidMessage", "Missing shared server route")),
        ]
        for source, options, expected in cases:
            with self.subTest(options=options):
                self.assertEqual(connect_refused(self.server, source, **options), expected)

    def test_lockout_after_five_failures(self):
        source = "127.0.0.20"
        for _ in range(5):
            self.assertEqual(connect_refused(self.server, source, secret="wrong-secret-99"),
                             ("AuthenticationFailed", "Authentication failed"))
        # Locked out: even the right key is turned away, before or at the handshake.
        outcome = connect_refused(self.server, source)
        self.assertIsNotNone(outcome)
        self.assertIn(outcome[0], ("closed", "RateLimited"))
        # Another address is not affected.
        self.assertIsNone(connect_refused(self.server, "127.0.0.21"))

    def test_older_protocol_version_is_served(self):
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret, protocol_version=9)
        self.addCleanup(client.close)
        self.assertEqual(client.hello_ack["protocol_version"], 10)


class TrustedLocalPeerTest(unittest.TestCase):
    def test_same_user_on_loopback_needs_no_proof_or_encryption(self):
        server = Server(trust_local_peers=True)
        self.addCleanup(server.stop)
        client = Client.connect("127.0.0.1", server.port, secret="", encryption=False)
        self.addCleanup(client.close)
        self.assertNotIn("nonce", {k for k, v in client.challenge.items() if v is not None})
        self.assertFalse(client.challenge["message_encryption"])
        self.assertIsNotNone(client.hello_ack["auth_token"])
        self.assertEqual(message_name(client.recv()), "ServerInfo")


if __name__ == "__main__":
    run_tests()
