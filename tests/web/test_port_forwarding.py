"""Port forwards through the real quarn-server: the protocol client's RequestReverseProxy and
ListReverseProxies, the Web UI's port-forwarding routes, and python3 http.server as the local service
reached with curl and openssl s_client through the proxy port.
Run: test_port_forwarding.py --server PATH [unittest options]."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from web_fixture import FirstStartServer, get, parse, run_tests, settings_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from quarn_client import Client  # noqa: E402
from server_fixture import free_port  # noqa: E402

SECRET = "correct-horse-42"


def free_range(size):
    """`size` consecutive ports free on both families right now."""
    while True:
        base = free_port()
        if base + size >= 32768:
            continue
        if all(port_free(base + i) for i in range(size)):
            return base


def port_free(port):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as v4:
            v4.bind(("0.0.0.0", port))
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as v6:
                v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                v6.bind(("::", port))
        return True
    except OSError:
        return False


class PortForwardingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer()
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, SECRET)
        cls.work = tempfile.mkdtemp(prefix="quarn-forwards-")
        with open(os.path.join(cls.work, "hello.txt"), "w") as f:
            f.write("hello")
        cls.service_port = free_port()
        cls.service = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                        "--directory", cls.work, str(cls.service_port)],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.service.stdout.readline()
        cls.v6_port = free_port()
        cls.v6_service = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "--bind", "::1",
                                           "--directory", cls.work, str(cls.v6_port)],
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.v6_service.stdout.readline()
        cls.base = free_range(8)
        cls.root_ca = os.path.join(cls.web.server.home, ".ostrelterminal", "certs", "quarn-server", "root-ca.pem")
        status, text = cls.call_raw("PUT", "/api/port-forwarding", json.dumps(
            {"portRangeStart": cls.base, "portRangeEnd": cls.base + 7, "enabled": True}).encode())
        assert status == 200, text

    @classmethod
    def tearDownClass(cls):
        for process in (cls.service, cls.v6_service):
            process.terminate()
            process.wait()
            process.stdout.close()
        cls.web.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def call_raw(cls, method, target, body=b""):
        headers = {"Cookie": cls.cookie, "Content-Type": "application/json"}
        status, _, _, _, payload = parse(get(cls.port, target, headers, method, body))
        return status, payload.decode()

    def call(self, method, target, body=None):
        raw = body if isinstance(body, bytes) else (json.dumps(body).encode() if body is not None else b"")
        return self.call_raw(method, target, raw)

    def curl(self, url):
        done = subprocess.run(["curl", "-sS", "--cacert", self.root_ca, "--max-time", "30", url],
                              capture_output=True, timeout=60)
        return done.stdout.decode(), done.stderr.decode()

    def server_json(self):
        with open(os.path.join(self.web.server.home, ".ostrelterminal", "server.json")) as f:
            return json.load(f)["server"]

    def test_forward_created_reused_served_listed_and_stopped(self):
        # The range saved at set-up holds for this forward, without a restart.
        status, text = self.call("POST", "/api/port-forwarding", {"targetPort": self.service_port})
        self.assertEqual(status, 200, text)
        created = json.loads(text)
        self.assertEqual(list(created), ["targetPort", "proxyPort", "activeConnections"])
        proxy = created["proxyPort"]
        self.assertTrue(self.base <= proxy <= self.base + 7, (proxy, self.base))
        status, again = self.call("POST", "/api/port-forwarding", {"targetPort": self.service_port})
        self.assertEqual(json.loads(again)["proxyPort"], proxy)

        body, _ = self.curl(f"https://127.0.0.1:{proxy}/hello.txt")
        self.assertEqual(body, "hello")
        verified = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{proxy}", "-verify_return_error",
                                   "-CAfile", self.root_ca], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertIn("Verify return code: 0 (ok)", verified.stdout.decode())
        # A plain HTTP request fails the handshake and is logged.
        plain = subprocess.run(["curl", "-sS", "--max-time", "30", f"http://127.0.0.1:{proxy}/hello.txt"],
                               capture_output=True, timeout=60)
        self.assertNotIn(b"hello", plain.stdout)
        self.assertTrue(self.web.server.wait_for(f"-> 127.0.0.1:{self.service_port} failed: TLS error: "))

        # The protocol client: RequestReverseProxy reuses the forward, ListReverseProxies lists it.
        client = Client.connect("127.0.0.1", self.web.server.port, SECRET)
        try:
            token = client.hello_ack["auth_token"]
            client.send({"RequestReverseProxy": {"target_port": self.service_port, "auth_token": token}})
            ready = client.recv_until("ReverseProxyReady")
            self.assertEqual(ready["proxy_port"], proxy)
            self.assertTrue(ready["reused_existing"])
            client.send({"ListReverseProxies": {"auth_token": token}})
            listed = client.recv_until("ReverseProxyList")
            self.assertIn({"target_port": self.service_port, "proxy_port": proxy, "active_connection_count": 0},
                          listed["proxies"])
            client.send({"RequestReverseProxy": {"target_port": self.v6_port, "auth_token": token}})
            v6 = client.recv_until("ReverseProxyReady")
            self.assertFalse(v6.get("error"), v6)
            body, _ = self.curl(f"https://127.0.0.1:{v6['proxy_port']}/hello.txt")
            self.assertEqual(body, "hello")
        finally:
            client.close()

        status, text = self.call("GET", "/api/port-forwarding")
        self.assertEqual(status, 200)
        shown = json.loads(text)
        self.assertEqual(list(shown), ["portRangeStart", "portRangeEnd", "enabled", "idleTimeoutMinutes", "forwards"])
        ports = [f["proxyPort"] for f in shown["forwards"]]
        self.assertEqual(ports, sorted(ports))
        for port in ports:
            status, text = self.call("POST", f"/api/port-forwarding/{port}/stop")
            self.assertEqual(status, 200, text)
            self.assertEqual(json.loads(text)["proxyPort"], port)
        self.assertEqual(json.loads(self.call("GET", "/api/port-forwarding")[1])["forwards"], [])
        _, error = self.curl(f"https://127.0.0.1:{proxy}/hello.txt")
        self.assertTrue(error)

    def test_bad_inputs_and_settings(self):
        before = self.server_json()
        cases = [
            ("POST", "/api/port-forwarding", {"targetPort": 0}, 400,
             {"error": "Bad request: target port must be greater than zero"}),
            ("POST", "/api/port-forwarding", b"", 400, {"error": "Bad request: request body cannot be empty"}),
            ("POST", "/api/port-forwarding", {"targetPort": free_port()}, 400, None),
            ("POST", "/api/port-forwarding/abc/stop", None, 400, {"error": "Bad request: invalid forward port"}),
            ("POST", "/api/port-forwarding//stop", None, 400, {"error": "Bad request: invalid port forward path"}),
            ("PUT", "/api/port-forwarding", {"portRangeStart": 9, "portRangeEnd": 8}, 400,
             {"error": "Configuration validation failed: server.proxy_port_start must be less than or equal to "
                       "server.proxy_port_end"}),
            ("PUT", "/api/port-forwarding", {"portRangeStart": 0, "portRangeEnd": 8}, 400,
             {"error": "Configuration validation failed: server proxy ports must be greater than zero"}),
            ("PUT", "/api/port-forwarding", {"portRangeStart": 1, "portRangeEnd": 8,
                                             "forwards": [{"targetPort": 1, "proxyPort": 2}]}, 400, None),
        ]
        for method, target, body, status, expected in cases:
            with self.subTest(target=target, body=body):
                got, text = self.call(method, target, body)
                self.assertEqual(got, status, text)
                if expected:
                    self.assertEqual(json.loads(text), expected)
        _, text = self.call("POST", "/api/port-forwarding", {"targetPort": cases[2][2]["targetPort"]})
        self.assertEqual(json.loads(text)["error"],
                         f"No local service is reachable on port {cases[2][2]['targetPort']}")
        _, text = self.call("PUT", "/api/port-forwarding", {"portRangeStart": 1, "portRangeEnd": 8,
                                                            "forwards": [{"targetPort": 1, "proxyPort": 2}]})
        self.assertTrue(json.loads(text)["error"].startswith("Bad request: invalid JSON body: missing field"), text)
        self.assertIn("activeConnections", text)
        # Unknown proxy port: plain-text 404. "/9/stop/stop" names port 9.
        status, _, headers, _, body = parse(get(self.port, "/api/port-forwarding/9/stop/stop",
                                                {"Cookie": self.cookie}, "POST"))
        self.assertEqual((status, body), (404, b"No active forward on that port"))
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        self.assertEqual(self.server_json(), before)

        # Disabled: 403, and saved; only the given keys change.
        status, text = self.call("PUT", "/api/port-forwarding",
                                 {"portRangeStart": self.base, "portRangeEnd": self.base + 7, "enabled": False,
                                  "idleTimeoutMinutes": 5})
        self.assertEqual(status, 200, text)
        self.assertEqual(self.server_json()["proxy_enabled"], False)
        self.assertEqual(self.server_json()["proxy_idle_timeout_minutes"], 5)
        status, text = self.call("POST", "/api/port-forwarding", {"targetPort": self.service_port})
        self.assertEqual((status, json.loads(text)), (403, {"error": "Port forwarding is disabled"}))
        status, text = self.call("PUT", "/api/port-forwarding",
                                 {"portRangeStart": self.base, "portRangeEnd": self.base + 7})
        self.assertEqual(json.loads(text)["enabled"], False)
        self.assertEqual(json.loads(text)["idleTimeoutMinutes"], 5)
        status, text = self.call("PUT", "/api/port-forwarding",
                                 {"portRangeStart": self.base, "portRangeEnd": self.base + 7, "enabled": True,
                                  "idleTimeoutMinutes": 0})
        self.assertEqual(status, 200, text)

    def test_a_new_range_holds_for_the_next_forward(self):
        # Saved through either route, the range is the one the next forward takes its port from; a
        # forward already running keeps its port.
        status, text = self.call("POST", "/api/port-forwarding", {"targetPort": self.service_port})
        self.assertEqual(status, 200, text)
        first = json.loads(text)["proxyPort"]
        moved = free_range(4)
        try:
            status, text = self.call("PUT", "/api/port-forwarding", {"portRangeStart": moved, "portRangeEnd": moved + 3})
            self.assertEqual(status, 200, text)
            status, text = self.call("POST", "/api/port-forwarding", {"targetPort": self.v6_port})
            self.assertEqual(status, 200, text)
            second = json.loads(text)["proxyPort"]
            self.assertTrue(moved <= second <= moved + 3, (second, moved))
            self.call("POST", f"/api/port-forwarding/{second}/stop")
            shown = json.loads(self.call("GET", "/api/port-forwarding")[1])
            self.assertIn(first, [f["proxyPort"] for f in shown["forwards"]])

            other = free_range(4)
            status, text = self.call("PATCH", "/api/config",
                                     {"server": {"proxy_port_start": other, "proxy_port_end": other + 3}})
            self.assertEqual(status, 200, text)
            third = None
            for _ in range(100):  # the configuration watch hands it over right after the change
                status, text = self.call("POST", "/api/port-forwarding", {"targetPort": self.v6_port})
                self.assertEqual(status, 200, text)
                third = json.loads(text)["proxyPort"]
                self.call("POST", f"/api/port-forwarding/{third}/stop")
                if other <= third <= other + 3:
                    break
                time.sleep(0.05)
            self.assertTrue(other <= third <= other + 3, (third, other))
        finally:
            self.call("PUT", "/api/port-forwarding", {"portRangeStart": self.base, "portRangeEnd": self.base + 7})
            self.call("POST", f"/api/port-forwarding/{first}/stop")

    def test_idle_setting_reaches_running_forwards(self):
        status, text = self.call("POST", "/api/port-forwarding", {"targetPort": self.service_port})
        self.assertEqual(status, 200, text)
        proxy = json.loads(text)["proxyPort"]
        try:
            status, text = self.call("PUT", "/api/port-forwarding", {"portRangeStart": self.base,
                                                                     "portRangeEnd": self.base + 7,
                                                                     "idleTimeoutMinutes": 1})
            self.assertEqual(status, 200, text)
            # The running forward's monitor takes the new policy at once, without a restart.
            line = self.web.server.wait_for(
                f"Port-forward idle time-out applied proxy_port={proxy} idle_timeout_seconds=60")
            self.assertTrue(line, self.web.server.log_text()[-3000:])
        finally:
            self.call("PUT", "/api/port-forwarding", {"portRangeStart": self.base, "portRangeEnd": self.base + 7,
                                                      "idleTimeoutMinutes": 0})
            self.call("POST", f"/api/port-forwarding/{proxy}/stop")


if __name__ == "__main__":
    run_tests()
