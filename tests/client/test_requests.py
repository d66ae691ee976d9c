"""End-to-end tests of quarn-server's persistent request connection with the independent VRQ1 client:
the real binary in a temporary home, a shell session whose folder holds the test files, and requests
that read, save, list, download, upload and cancel, hit the transport's limits and break its rules.
Run: test_requests.py --server PATH [unittest options]."""

import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

from quarn_client import Client, ConnectionClosed, message_body, message_name, read_listing_frame
from server_fixture import Server, run_tests
from vrq_client import (BODY_CHUNK, CANCEL, ERROR, MESSAGE_START, METADATA_CHUNK, REQUEST_END, WINDOW_UPDATE,
                        Frame, FolderStreamDecoder, RequestConnection, fs_chunk, fs_end, fs_file_begin, fs_file_end,
                        folder_stream, new_id)

SNAPSHOTS = 9


def read_path_content_frame(frame):
    """The compact "VTP1" listing as (path, generation, [(name, is_dir)])."""
    listing = read_listing_frame(frame)
    return listing["path"], listing["generation"], [(name, item[0]) for name, item in listing["items"].items()]


def make_tree(root):
    os.makedirs(os.path.join(root, "sub", "deeper"))
    with open(os.path.join(root, "a.txt"), "wb") as f:
        f.write(b"alpha\n")
    with open(os.path.join(root, "empty"), "wb"):
        pass
    with open(os.path.join(root, "sub", "b.bin"), "wb") as f:
        f.write(os.urandom(200000))
    with open(os.path.join(root, "sub", "deeper", "c.txt"), "wb") as f:
        f.write(b"gamma" * 1000)


def same_tree(left, right):
    return subprocess.run(["diff", "-r", left, right], capture_output=True).returncode == 0


class RequestConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.work = tempfile.mkdtemp(prefix="quarn-requests-")
        cls.primary = Client.connect("127.0.0.1", cls.server.port, cls.server.secret)
        for _ in range(SNAPSHOTS):
            cls.primary.recv()
        cls.primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": cls.work, "size": {"rows": 24, "cols": 80},
                                            "env": {}}})
        cls.session = cls.primary.recv_until("SessionCreated")["session_id"]
        cls.token = cls.primary.hello_ack["auth_token"]

    @classmethod
    def tearDownClass(cls):
        cls.primary.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        # Request and terminal connections end with the primary, which the server closes after a
        # silent minute: on a loaded machine the class outlasts that.
        self.primary.keep_alive()

    def connect(self):
        self.primary.keep_alive()
        rc = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret, self.token)
        self.addCleanup(rc.close)
        return rc

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path)
        return path

    def only(self, response):
        self.assertEqual(response.ended, "end", response.text)
        self.assertEqual(len(response.messages), 1, response.messages)
        message, body = response.messages[0]
        return message_name(message), message_body(message), body

    def test_fetch_file(self):
        rc = self.connect()
        base = self.folder("fetch")
        with open(os.path.join(base, "ten.txt"), "wb") as f:
            f.write(b"0123456789")
        fetch = lambda path, max_size=1048576: self.only(rc.call(
            {"FetchFile": {"session_id": self.session, "path": path, "max_size": max_size}}))

        name, content, body = fetch("fetch/ten.txt", 10)
        self.assertEqual((name, content["path"], content["data"], body), ("FileContent", "fetch/ten.txt", [],
                                                                           b"0123456789"))
        self.assertNotIn("error", content)
        cases = [("fetch/ten.txt", 9, "File too large: 10 > 9 bytes"),
                 ("fetch", 100, "Not a file"),
                 (os.path.join(base, "missing"), 100, "Failed to read file: No such file or directory")]
        for path, max_size, error in cases:
            name, content, body = fetch(path, max_size)
            self.assertEqual((name, content.get("error"), body), ("FileContent", error, b""), path)
        # An absolute path works as well, and "~" is the server's home.
        self.assertEqual(fetch(os.path.join(base, "ten.txt"))[2], b"0123456789")

        big = os.urandom(9 * 1024 * 1024 + 17)
        with open(os.path.join(base, "big"), "wb") as f:
            f.write(big)
        self.assertEqual(fetch("fetch/big", len(big))[2], big)
        # A reader that widens its window to the bound gets it whole and in order as well.
        rc.grow_windows = True
        self.assertEqual(fetch("fetch/big", len(big))[2], big)

    def test_save_file(self):
        rc = self.connect()
        base = self.folder("save")
        save = lambda path, body, data=(): rc.call(
            {"SaveFile": {"session_id": self.session, "path": path, "data": list(data)}}, body)

        name, result, _ = self.only(save("save/new/deep/file.txt", b"fresh"))
        self.assertEqual((name, result["path"], result.get("error")), ("SaveFileResult", "save/new/deep/file.txt",
                                                                       None))
        with open(os.path.join(base, "new", "deep", "file.txt"), "rb") as f:
            self.assertEqual(f.read(), b"fresh")

        # The mode of the old file stays; an empty body empties the file.
        script = os.path.join(base, "run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(script, 0o755)
        self.only(save("save/run.sh", b""))
        self.assertEqual(os.path.getsize(script), 0)
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o755)

        # A link is written through and stays a link.
        target = os.path.join(base, "real.txt")
        with open(target, "w") as f:
            f.write("old")
        os.symlink("real.txt", os.path.join(base, "link.txt"))
        self.only(save("save/link.txt", b"through the link"))
        self.assertTrue(os.path.islink(os.path.join(base, "link.txt")))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"through the link")

        # A body larger than the memory threshold arrives through a spool file.
        large = os.urandom(9 * 1024 * 1024)
        self.only(save("save/large.bin", large))
        with open(os.path.join(base, "large.bin"), "rb") as f:
            self.assertEqual(f.read(), large)

        # Content inside the message goes through the dispatcher; content in both places is refused.
        self.only(save("save/inline.txt", b"", b"inline"))
        with open(os.path.join(base, "inline.txt"), "rb") as f:
            self.assertEqual(f.read(), b"inline")
        name, error, _ = self.only(save("save/both.txt", b"body", b"data"))
        self.assertEqual((name, error), ("Error", {"code": "InvalidMessage",
                                                   "message": "message metadata does not accept a transport body"}))
        self.assertEqual([n for n in os.listdir(base) if n.startswith(".quarn-save-")], [])

    def test_list_path_content(self):
        rc = self.connect()
        base = self.folder("listing")
        os.makedirs(os.path.join(base, "Zdir"))
        for n in ("b", "A", "a"):
            open(os.path.join(base, n), "w").close()
        name, listing, body = self.only(rc.call({"ListPathContent": {"session_id": self.session,
                                                                     "path": "listing"}}))
        self.assertEqual((name, listing["path"], listing["items"]), ("PathContentList", base, []))
        path, generation, items = read_path_content_frame(body)
        self.assertEqual((path, generation), (base, listing["listing_generation"]))
        self.assertEqual(items, [("Zdir", True), ("A", False), ("a", False), ("b", False)])
        # The listed folder became the base of relative paths; the other tests want the session's own.
        self.only(rc.call({"ListPathContent": {"session_id": self.session, "path": self.work}}))
        self.assertEqual(self.only(rc.call({"ListPathContent": {"session_id": self.session, "path": ""}}))[1]["path"],
                         self.work)

    def test_download_folder(self):
        rc = self.connect()
        source = self.folder("download-src")
        make_tree(source)
        request = rc.request({"DownloadStart": {"task_id": "t1", "session_id": self.session,
                                                "paths": ["download-src", "download-src/missing"]}})
        response = rc.wait(request)
        name, result, body = self.only(response)
        self.assertEqual((name, result["task_id"], result.get("error")), ("DownloadResult", "t1", None))
        destination = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, destination)
        decoder = FolderStreamDecoder(destination)
        decoder.push(body)
        self.assertEqual(decoder.events[-1], ("stream-end",))
        self.assertIn(("skip", "missing", "unreadable"), decoder.events)
        self.assertTrue(same_tree(source, os.path.join(destination, "download-src")))

    def upload(self, rc, dst_dir, stream, session=None):
        return rc.call({"UploadStart": {"task_id": "up", "session_id": session or self.session, "dst_dir": dst_dir}},
                       stream)

    def test_upload_folder(self):
        rc = self.connect()
        source = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, source)
        make_tree(os.path.join(source, "tree"))
        name, result, _ = self.only(self.upload(rc, "uploads", folder_stream(os.path.join(source, "tree"))))
        self.assertEqual((name, result["files"], result.get("error")), ("UploadResult", 4, None))
        self.assertEqual(result["bytes"], 6 + 200000 + 5000)
        self.assertTrue(same_tree(os.path.join(source, "tree"), os.path.join(self.work, "uploads", "tree")))

        # Names that exist already get a free one; the old file stays.
        again = fs_file_begin("tree/a.txt", 3) + fs_chunk(b"new") + fs_file_end() + fs_end()
        self.only(self.upload(rc, "uploads", again))
        with open(os.path.join(self.work, "uploads", "tree", "a copy.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        with open(os.path.join(self.work, "uploads", "tree", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"alpha\n")

    def test_upload_refusals(self):
        rc = self.connect()
        outside = self.folder("outside")
        inside = self.folder("inside")
        os.symlink(outside, os.path.join(inside, "escape"))
        first = fs_file_begin("ok.txt", 2) + fs_chunk(b"ok") + fs_file_end()
        cases = [
            ("../evil.txt", 'bad upload stream: unsafe path in folder stream: "../evil.txt"'),
            ("/etc/evil.txt", 'bad upload stream: unsafe path in folder stream: "/etc/evil.txt"'),
            (".", 'bad upload stream: unsafe path in folder stream: "."'),
            ("cr\rname", 'bad upload stream: unsafe path in folder stream: "cr\\u{d}name"'),
            ("evil\u202etxt.exe", 'bad upload stream: unsafe path in folder stream: "evil\\u{202e}txt.exe"'),
            ("escape/evil.txt", 'bad upload stream: The path "escape/evil.txt" leads outside the destination folder.'),
        ]
        for path, error in cases:
            stream = first + fs_file_begin(path, 4) + fs_chunk(b"evil") + fs_file_end() + fs_end()
            name, result, _ = self.only(self.upload(rc, "inside", stream))
            self.assertEqual((name, result["error"]), ("UploadResult", error), path)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(sorted(os.listdir(inside)), ["escape", "ok.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.work, "evil.txt")))

        name, result, _ = self.only(self.upload(rc, "inside", first + fs_end(), session=str(uuid.uuid4())))
        self.assertEqual((result["error"], result["files"], result["bytes"]), ("Session not found", 0, 0))
        corrupt = self.upload(rc, "inside", first + b"\x2a")
        self.assertEqual(self.only(corrupt)[1]["error"], "bad upload stream: unknown frame kind 0x2a")

    def test_cancel_mid_transfer(self):
        rc = self.connect()
        base = self.folder("cancel")
        with open(os.path.join(base, "big"), "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
        request = rc.request({"FetchFile": {"session_id": self.session, "path": "cancel/big",
                                            "max_size": 1 << 30}}, hold=True)
        while not any(f for f in rc.held_credit if f[0] == request):
            rc.pump()
        rc.cancel(request)
        response = rc.wait(request)
        self.assertEqual((response.ended, response.text), ("cancel", "request cancelled by peer"))

        # An upload cancelled mid-stream keeps what it wrote and sends no result.
        upload = rc.start()
        stream = fs_file_begin("part.bin", 1000000) + fs_chunk(b"x" * 100000)
        rc.send_message(upload, {"UploadStart": {"task_id": "c", "session_id": self.session,
                                                 "dst_dir": "cancel/up"}}, [stream], total=None, end=False)
        # The message is not ended: cancel while its body streams.
        rc.cancel(upload)
        name, content, body = self.only(rc.call({"FetchFile": {"session_id": self.session,
                                                                "path": "cancel/up/part.bin", "max_size": 1 << 30}}))
        self.assertEqual(body, b"x" * 100000)
        self.assertEqual(rc.responses[upload].messages, [])

    def test_credits_pace_responses(self):
        rc = self.connect()
        base = self.folder("credit")
        with open(os.path.join(base, "big"), "wb") as f:
            f.write(os.urandom(1024 * 1024))
        with open(os.path.join(base, "small"), "wb") as f:
            f.write(b"small")
        held = rc.request({"FetchFile": {"session_id": self.session, "path": "credit/big", "max_size": 1 << 30}},
                          hold=True)
        chunks = lambda: rc.held_credit[(held, 0)]
        while chunks() < 2:  # the metadata chunk and one body chunk
            rc.pump()
        # Answers of other requests pass while the held one waits for credit.
        small = {"FetchFile": {"session_id": self.session, "path": "credit/small", "max_size": 100}}
        for _ in range(3):
            self.assertEqual(self.only(rc.call(small))[2], b"small")
        self.assertEqual(chunks(), 2)
        rc.grant(held, 0, 1)
        while chunks() < 3:
            rc.pump()
        self.assertEqual(self.only(rc.call(small))[2], b"small")
        self.assertEqual(chunks(), 3)
        rc.release(held)
        rc.wait(held)
        self.assertEqual(len(rc.responses[held].messages[0][1]), 1024 * 1024)

    def test_limits_fail_one_request(self):
        rc = self.connect()
        # 128 requests open on the client's side; the next one is refused alone.
        opened = [rc.start() for _ in range(128)]
        refused = rc.start()
        response = rc.wait(refused)
        self.assertEqual((response.ended, response.text),
                         ("error", "transport resource limit exceeded: too many inbound requests"))
        for request in opened:
            rc.cancel(request)

        # Eight bodies may be spooled at once on a connection; the ninth is refused.
        spooled = []
        for _ in range(9):
            request = rc.start()
            metadata = json.dumps({"SaveFile": {"session_id": self.session, "path": "spool/x",
                                                "data": []}}).encode()
            rc.send_frame(Frame(MESSAGE_START, request, total=9 * 1024 * 1024, payload=struct.pack("<Q",
                                                                                                   len(metadata))))
            rc.send_frame(Frame(METADATA_CHUNK, request, chunk=0, payload=metadata))
            rc.send_frame(Frame(BODY_CHUNK, request, chunk=1, payload=b"b" * 1000))
            spooled.append(request)
        response = rc.wait(spooled[-1])
        self.assertEqual((response.ended, response.text),
                         ("error", "transport resource limit exceeded: too many concurrent spooled bodies"))
        for request in spooled[:-1]:
            rc.cancel(request)

        # A request of two messages, and one that is not a request message, are answered alone.
        request = rc.start()
        rc.send_message(request, "Ping", sequence=0)
        rc.send_message(request, "Ping", sequence=1)
        rc.end(request)
        self.assertEqual(self.only(rc.wait(request))[1]["message"], "Expected one request Message, got 2")
        self.assertEqual(self.only(rc.call("Ping"))[1]["message"], "Ping is not a Request message")
        # The connection goes on.
        self.assertEqual(self.only(rc.call({"ListPathContent": {"session_id": self.session, "path": ""}}))[0],
                         "PathContentList")

    def test_temp_file_upload(self):
        rc = self.connect()
        start = lambda name, usage="StoreOnly": {"TempFileUploadStart": {
            "task_id": "p", "session_id": self.session, "file_name": name, "content_type": "text/plain",
            "usage": usage}}
        name, result, _ = self.only(rc.call(start("it's.txt"), b"pasted"))
        self.assertEqual((name, result["bytes"], result.get("error")), ("TempFileUploadResult", 6, None))
        with open(result["path"], "rb") as f:
            self.assertEqual(f.read(), b"pasted")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(result["path"])).st_mode), 0o700)
        for bad in ("a/b", "a\\b", "..", ".", "", "a\u0000b"):
            self.assertEqual(self.only(rc.call(start(bad), b"x"))[1]["error"], "Invalid temporary file name", bad)
        self.assertEqual(self.only(rc.call(start("empty.txt"), b""))[1]["error"], "Temporary file is empty")

        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=self.token, session=self.session)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": self.session, "initial_size": {"rows": 24, "cols": 200}}})
        name, result, _ = self.only(rc.call(start("q'uote.txt", {"InsertIntoTerminal": {"bracketed_paste": False}}),
                                            b"typed"))
        expected = "'" + result["path"].replace("'", "'\\''") + "' "
        # The stream may start after the shell echoed the path: then it comes in the history sent first.
        seen = b""
        while expected.encode() not in seen:
            message = terminal.recv()
            if message_name(message) in ("Output", "HistorySnapshot"):
                seen += bytes(message_body(message)["data"])

    def test_pasted_names_cannot_act_on_the_shell(self):
        """A pasted file's path is typed into bash: a name that would run a command once typed is
        quoted, and one with control characters (CR runs the line, ^U erases it) is refused."""
        rc = self.connect()
        work = self.folder("paste-bash")
        self.primary.send({"CreateSession": {"shell": "/bin/bash", "cwd": work, "size": {"rows": 24, "cols": 200},
                                             "env": {}}})
        session = self.primary.recv_until("SessionCreated")["session_id"]
        self.addCleanup(self.primary.send, {"CloseSession": {"session_id": session}})
        terminal = Client.connect("127.0.0.1", self.server.port, self.server.secret, kind="Terminal",
                                  token=self.token, session=session)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 200}}})
        seen = b""

        def wait_for(text):
            nonlocal seen
            while text not in seen:
                message = terminal.recv()
                if message_name(message) == "Output":
                    seen += bytes(message_body(message)["data"])

        def paste(name):
            return self.only(rc.call({"TempFileUploadStart": {
                "task_id": "p", "session_id": session, "file_name": name, "content_type": "text/plain",
                "usage": {"InsertIntoTerminal": {"bracketed_paste": False}}}}, b"x"))[1]

        for name, character in (("\u0015touch pwned-u\r", "U+0015"), ("x\rtouch pwned-cr\r", "U+000D"),
                                ("\u001b[201~touch pwned-esc\r", "U+001B"), ("\u009btouch pwned-c1", "U+009B")):
            result = paste(name)
            self.assertEqual(result["error"], "Invalid temporary file name: it holds the control character " +
                             character, name)
            self.assertNotIn("path", result)
        result = paste("$(touch pwned-subst)")
        self.assertIsNone(result.get("error"))
        wait_for(b"$(touch pwned-subst)' ")
        # Run the typed line: bash looks for a command named by the quoted path and substitutes nothing.
        terminal.send({"Input": {"session_id": session, "data": list(b"\recho done-$((6*7))\r")}})
        wait_for(b"done-42")
        self.assertEqual([n for n in os.listdir(work) if n.startswith("pwned")], [])

    def test_protocol_violations_end_the_connection(self):
        cases = [
            (lambda rc: rc.ws.send_binary(b"\x03plain"), "unencrypted frame on encrypted request connection"),
            (lambda rc: rc.ws.send_text("{}"), "Unexpected persistent request frame: Text frame of 2 bytes"),
            (lambda rc: rc.send_plain(b"\x01{\"Ping\":null}"), "unexpected encrypted request transport tag 1"),
            (lambda rc: rc.send_frame(Frame(WINDOW_UPDATE, new_id(), payload=b"abc")), "invalid window update"),
            (lambda rc: rc.send_plain(b"\x03" + Frame(REQUEST_END, new_id()).encode(flags=1)),
             "invalid request frame flags 0x0001"),
        ]
        for send, error in cases:
            rc = self.connect()
            send(rc)
            with self.assertRaises(ConnectionClosed):
                while True:
                    rc.recv_frame()
            self.assertIsNotNone(self.server.wait_for(error), error)

    def test_primary_end_closes_request_connection(self):
        primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        for _ in range(SNAPSHOTS):
            primary.recv()
        rc = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                       primary.hello_ack["auth_token"])
        self.addCleanup(rc.close)
        self.assertEqual(self.only(rc.call({"ListPathContent": {"session_id": self.session, "path": ""}}))[0],
                         "PathContentList")
        primary.close()
        with self.assertRaises(ConnectionClosed):
            while True:
                rc.recv_frame()
        self.assertIsNotNone(self.server.wait_for("Primary connection closed"))


if __name__ == "__main__":
    run_tests(verbosity=1)
