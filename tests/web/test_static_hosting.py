"""Folder hosting against the real quarn-server: a protocol client hosts a session's folder with
StartStaticHttpServer and opens it with curl; the Web UI's hosted-service routes list and stop it.
Run: test_static_hosting.py --server PATH [unittest options]."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from web_fixture import FirstStartServer, get, parse, run_tests, settings_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from quarn_client import Client, message_body, message_name  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SECRET = "correct-horse-42"


class StaticHostingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer()
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, SECRET)
        cls.work = tempfile.mkdtemp(prefix="quarn-hosting-")
        os.makedirs(os.path.join(cls.work, "site"))
        with open(os.path.join(cls.work, "site", "hello.txt"), "w") as f:
            f.write("hello")
        server = cls.web.server
        cls.primary = Client.connect("127.0.0.1", server.port, SECRET)
        cls.primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": cls.work, "size": {"rows": 24, "cols": 80},
                                            "env": {}}})
        cls.session = cls.primary.recv_until("SessionCreated")["session_id"]
        cls.rc = RequestConnection.connect("127.0.0.1", server.port, SECRET, cls.primary.hello_ack["auth_token"])
        cls.stopped = threading.Event()
        cls.heartbeat = threading.Thread(target=cls._beat, daemon=True)
        cls.heartbeat.start()
        cls.root_ca = os.path.join(server.home, ".ostrelterminal", "certs", "quarn-server", "root-ca.pem")

    @classmethod
    def _beat(cls):
        while not cls.stopped.wait(5):
            try:
                cls.primary.send("Ping")
            except OSError:
                return

    @classmethod
    def tearDownClass(cls):
        cls.stopped.set()
        cls.heartbeat.join()
        cls.rc.close()
        cls.primary.close()
        cls.web.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def call(self, method, target, body=b""):
        headers = {"Cookie": self.cookie, "Content-Type": "application/json"}
        status, _, _, _, payload = parse(get(self.port, target, headers, method, body))
        return status, payload.decode()

    def host(self, path, request_port_forward=False):
        response = self.rc.call({"StartStaticHttpServer": {"session_id": self.session, "path": path,
                                                           "request_port_forward": request_port_forward}})
        self.assertEqual(response.ended, "end", response.text)
        [(message, _)] = response.messages
        self.assertEqual(message_name(message), "StartStaticHttpServerResult")
        return message_body(message)

    def curl(self, *args):
        done = subprocess.run(["curl", "-s", "-i", "--cacert", self.root_ca, "--max-time", "30", *args],
                              capture_output=True, timeout=60)
        return done.stdout.decode()

    def test_routes_without_hosted_folders(self):
        self.assertEqual(self.call("GET", "/api/static-http/services"), (200, "[]"))
        self.assertEqual(self.call("POST", "/api/static-http/stop", b'{"root": "/nowhere"}'),
                         (200, '{\n  "stopped": false\n}'))
        status, text = self.call("POST", "/api/static-http/stop", b"{}")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(text), {"error": "Bad request: missing field `root` at line 1 column 2"})
        status, text = self.call("POST", "/api/static-http/stop", b"")
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(text)["error"].startswith("Bad request: "), text)
        self.assertNotIn("invalid JSON body", text)

    def test_hosting_request_listing_and_stop(self):
        site = os.path.realpath(os.path.join(self.work, "site"))
        answer = self.host(site)
        self.assertNotIn("error", answer)
        port = answer["port"]
        self.assertEqual(answer["url"], f"https://127.0.0.1:{port}/")
        self.assertFalse(answer["port_forwarded"])
        opened = self.curl("-L", "-c", os.path.join(self.work, "jar"),
                           answer["url"] + "hello.txt?share_token=" + answer["share_token"])
        self.assertIn("303 See Other", opened)
        self.assertTrue(opened.endswith("hello"), opened)

        status, text = self.call("GET", "/api/static-http/services")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(text), [{"port": port, "root": site, "url": f"https://127.0.0.1:{port}/"}])
        self.assertEqual(list(json.loads(text)[0]), ["port", "root", "url"])
        self.assertEqual(self.call("POST", "/api/static-http/stop", json.dumps({"root": site}).encode()),
                         (200, '{\n  "stopped": true\n}'))
        self.assertEqual(self.call("GET", "/api/static-http/services"), (200, "[]"))
        self.assertEqual(self.curl("-b", os.path.join(self.work, "jar"), answer["url"] + "hello.txt"), "")

    def test_hosting_errors_and_forward_requests(self):
        missing = os.path.join(self.work, "missing")
        answer = self.host(missing)
        self.assertTrue(answer["error"].startswith(f"Hosted directory does not exist: {missing}: "), answer)
        self.assertNotIn("port", answer)
        self.assertNotIn("share_token", answer)
        # A forwarded port: the proxy port answers over TLS with the server's certificate.
        site = os.path.realpath(os.path.join(self.work, "site"))
        answer = self.host(site, request_port_forward=True)
        self.assertNotIn("error", answer)
        self.assertNotIn("url", answer)
        self.assertTrue(answer["port_forwarded"])
        proxy = answer["port"]
        opened = self.curl("-L", "-c", os.path.join(self.work, "jar2"),
                           f"https://127.0.0.1:{proxy}/hello.txt?share_token=" + answer["share_token"])
        self.assertTrue(opened.endswith("hello"), opened)
        status, text = self.call("GET", "/api/port-forwarding")
        self.assertEqual(status, 200)
        self.assertIn(proxy, [f["proxyPort"] for f in json.loads(text)["forwards"]])
        self.call("POST", "/api/static-http/stop", json.dumps({"root": site}).encode())
        self.call("POST", f"/api/port-forwarding/{proxy}/stop")

if __name__ == "__main__":
    run_tests()
