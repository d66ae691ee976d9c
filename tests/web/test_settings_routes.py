"""The settings routes over server.json against the real quarn-server with a session cookie: each form
read, saved and read back from the file, with the Parts' trimming, default and error rules.
Run: test_settings_routes.py --server PATH [unittest options]."""

import json
import os
import stat
import subprocess
import sys
import time
import unittest

from web_fixture import DEADLINE, FirstStartServer, get, parse, run_tests, settings_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from quarn_client import Client, message_body, message_name  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SECRET = "correct-horse-42"
SNAPSHOT_LENGTH = 9  # ServerInfo ... KnownAppList after the handshake


class SettingsRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer()
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, SECRET)
        cls.config_file = os.path.join(cls.web.server.home, ".ostrelterminal", "server.json")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def call(self, method, target, body=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        headers = {"Cookie": self.cookie, "Content-Type": "application/json"}
        status, _, response_headers, _, payload = parse(get(self.port, target, headers, method, data))
        if response_headers.get("content-type", "").startswith("application/json"):
            self.assertEqual(response_headers.get("cache-control"), "no-store")
            return status, json.loads(payload)
        return status, payload.decode()

    def stored(self):
        mode = stat.S_IMODE(os.stat(self.config_file).st_mode)
        self.assertEqual(mode, 0o600)
        with open(self.config_file) as f:
            return json.load(f)

    def assert_refused_unchanged(self, method, target, body, status, error):
        before = self.stored()
        got_status, got = self.call(method, target, body)
        self.assertEqual(got_status, status)
        self.assertTrue(got["error"].startswith(error), got)
        self.assertEqual(self.stored(), before)

    def test_terminal_form(self):
        status, form = self.call("GET", "/api/terminal")
        self.assertEqual(status, 200)
        self.assertEqual(list(form), ["enabled", "autoConfirm", "analysisDelaySeconds", "confirmationGraceSeconds",
                                      "notifyOnCompletion", "patterns", "envVars"])
        self.assertEqual(self.call("PUT", "/api/terminal", form), (200, form))

        changed = dict(form, analysisDelaySeconds=7, llmProvider="openai ", patterns=[
            {"id": " p1 ", "kind": " ignore ", "substrings": [" yes ", "", "y"], "enabled": True},
            {"id": "p2", "kind": "Ignore", "substrings": ["a"], "enabled": False},
            {"id": "  ", "kind": "selection", "substrings": ["a"], "enabled": True},
            {"id": "p4", "kind": "selection", "substrings": [" ", ""], "enabled": True}],
            envVars=[{"name": "", "value": " v ", "enabled": False}])
        status, saved = self.call("PUT", "/api/terminal", changed)
        self.assertEqual(status, 200)
        self.assertEqual(saved["patterns"], [
            {"id": "p1", "kind": "ignore", "substrings": ["yes", "y"], "enabled": True},
            {"id": "p2", "kind": "confirmation", "substrings": ["a"], "enabled": False}])
        self.assertEqual(saved["envVars"], [{"name": "", "value": " v ", "enabled": False}])
        self.assertEqual(self.stored()["terminal"]["analysis_delay_seconds"], 7)
        status, blank = self.call("PUT", "/api/terminal", dict(changed, llmProvider="  "))
        self.assertNotIn("llmProvider", blank)

        cases = [
            (b"", "Bad request: request body cannot be empty"),
            (b"{", "Bad request: invalid JSON body: "),
            ({"enabled": True}, "Bad request: invalid JSON body: missing field `autoConfirm`"),
            (dict(form, analysisDelaySeconds=70000), "Bad request: invalid JSON body: "),
            (dict(form, analysisDelaySeconds=0),
             "Configuration validation failed: terminal.analysis_delay_seconds must be greater than zero"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                self.assert_refused_unchanged("PUT", "/api/terminal", body, 400, error)

    def test_notification_form_and_tests(self):
        status, form = self.call("GET", "/api/notifications")
        self.assertEqual(status, 200)
        self.assertEqual(form["apns"]["topic"], "")
        self.assertEqual(self.call("POST", "/api/notifications/fcm/test", b"ignored"),
                         (200, {"success": False, "message": "FCM is not enabled"}))

        form["tpns"] = {"enabled": True, "accessId": " id ", "secretKey": " s3cret "}
        form["apns"]["certificatePath"] = "  "
        status, saved = self.call("PUT", "/api/notifications", form)
        self.assertEqual(status, 200)
        self.assertEqual(saved["tpns"], {"enabled": True, "accessId": "id", "secretKey": "s3cret"})
        section = self.stored()["notification"]
        self.assertTrue(section["enabled"])
        self.assertIsNone(section["apns"]["certificate_path"])
        self.assertNotEqual(section["tpns"]["secret_key"], None)
        self.assertEqual(self.call("POST", "/api/notifications/tpns/test"),
                         (200, {"success": True, "message": "TPNS test request accepted"}))

        apns_on = json.loads(json.dumps(form))
        apns_on["apns"].update(enabled=True, certificatePath="/c.p12", topic="  ")
        self.assert_refused_unchanged("PUT", "/api/notifications", apns_on, 400,
                                      "Configuration validation failed: notification.apns.topic must be set "
                                      "when APNs is enabled")
        missing = {"apns": form["apns"], "fcm": form["fcm"]}
        self.assert_refused_unchanged("PUT", "/api/notifications", missing, 400,
                                      "Bad request: invalid JSON body: missing field `tpns`")

        form["tpns"]["enabled"] = False
        self.assertEqual(self.call("PUT", "/api/notifications", form)[0], 200)
        self.assertFalse(self.stored()["notification"]["enabled"])

    def primary(self):
        client = Client.connect("127.0.0.1", self.web.server.port, SECRET)
        self.addCleanup(client.close)
        for _ in range(SNAPSHOT_LENGTH):
            client.recv()
        return client

    def expect_broadcasts(self, client, names):
        """The next messages, leaving out the ServerInfo that every configuration change also sends."""
        got = []
        while len(got) < len(names):
            name = message_name(client.recv())
            if name != "ServerInfo":
                got.append(name)
        self.assertEqual(got, names)

    def test_device_form(self):
        status, form = self.call("GET", "/api/device")
        self.assertEqual((status, form), (200, {"powerSource": "5v_usb", "baudRate": 115200}))
        cases = [("usb_pd", " UTF8 ", "usb_pd", "usb_pd", "utf8"), ("dc_12v", None, "dc_12v", "dc12v", None),
                 ("DC_12V", "klingon", "5v_usb", "usb5v", None), (" dc_12v", "gbk", "5v_usb", "usb5v", "gbk")]
        for source, encoding, shown, stored, stored_encoding in cases:
            with self.subTest(source=source):
                body = {"powerSource": source, "baudRate": 9600, "encoding": encoding}
                status, saved = self.call("PUT", "/api/device", body)
                self.assertEqual(status, 200)
                self.assertEqual(saved["powerSource"], shown)
                self.assertEqual(saved.get("encoding"), stored_encoding)
                device = self.stored()["device"]
                self.assertEqual(device["power_selection"], stored)
                self.assertEqual(device.get("serial_encoding"), stored_encoding)
                # Saving the form as shown changes nothing.
                self.assertEqual(self.call("PUT", "/api/device", saved), (200, saved))
        self.assert_refused_unchanged("PUT", "/api/device", {"powerSource": "dc_12v", "baudRate": 0}, 400,
                                      "Configuration validation failed: device.serial_baud_rate must be greater "
                                      "than zero")
        self.assert_refused_unchanged("PUT", "/api/device", {"baudRate": 1}, 400,
                                      "Bad request: invalid JSON body: missing field `powerSource`")
        status, ports = self.call("GET", "/api/uart/serial-ports")
        self.assertEqual(status, 200)
        self.assertEqual(ports, sorted(set(ports)))
        self.assertEqual(self.call("GET", "/api/device/serial-ports"), (200, ports))

    def test_uart_ports_reach_connected_clients(self):
        client = self.primary()
        port = {"id": " u1 ", "name": " Board ", "port": " /dev/ttyUSB0 ", "baudRate": 57600, "dataBits": 7,
                "stopBits": "Two", "parity": "odd", "flowControl": "hardware", "terminalType": " XTERM "}
        status, saved = self.call("PUT", "/api/uart", {"ports": [port, dict(port, id="u2", terminalType="wyse",
                                                                              stopBits="two", parity="ODD")]})
        self.assertEqual(status, 200)
        first, second = saved["ports"]
        self.assertEqual(first, {"id": "u1", "name": "Board", "port": "/dev/ttyUSB0", "baudRate": 57600,
                                 "dataBits": 7, "stopBits": "one", "parity": "odd", "flowControl": "hardware",
                                 "terminalType": "xterm"})
        self.assertEqual((second["terminalType"], second["stopBits"], second["parity"]), ("vt100", "two", "none"))
        self.assertEqual([p["id"] for p in self.stored()["uart"]["ports"]], ["u1", "u2"])
        profiles = client.recv_until("TerminalProfileList")["profiles"]
        self.assertTrue(any("Board" in json.dumps(profile) for profile in profiles), profiles)
        self.assertEqual(self.call("GET", "/api/uart"), (200, saved))

        self.assert_refused_unchanged("PUT", "/api/uart", {"ports": [dict(port, id="  ")]}, 400,
                                      "Configuration validation failed: uart.ports[].id must be set")
        self.assert_refused_unchanged("PUT", "/api/uart", {"ports": [dict(port, dataBits=256)]}, 400,
                                      "Bad request: invalid JSON body: ")
        self.assertEqual(self.call("PUT", "/api/uart", {"ports": []}), (200, {"ports": []}))

    def test_config_document_and_patch(self):
        status, document = self.call("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertEqual(list(document), ["config_path", "config"])
        self.assertEqual(document["config_path"], self.config_file)
        # The stored form, protected afresh (a new nonce) each time it is written.
        self.assertTrue(document["config"]["server"]["secret_key"].startswith("enc-v2:"))
        self.assertNotIn(SECRET, json.dumps(document))

        client = self.primary()
        port = document["config"]["server"]["config_port"]
        cases = [({}, False), ({"server": None, "unknown": 1}, False), ({"server": {"config_port": port + 1}}, True),
                 ({"server": {"config_port": port + 1}}, False), ({"server": {"name": " Desk "}}, False),
                 ({"terminal_observer": {"auto_confirm": False}}, False)]
        for method in ("PATCH", "PUT"):
            for body, restart in cases:
                with self.subTest(method=method, body=body):
                    status, result = self.call(method, "/api/config", body)
                    self.assertEqual(status, 200)
                    self.assertEqual(list(result), ["config", "restart_required"])
                    self.assertEqual(result["restart_required"], restart)
                    self.expect_broadcasts(client, ["TerminalProfileList", "SessionList", "TabGroupList",
                                                    "TabInfoList"])
            self.call("PATCH", "/api/config", {"server": {"config_port": port}})
            self.expect_broadcasts(client, ["TerminalProfileList", "SessionList", "TabGroupList", "TabInfoList"])
        stored = self.stored()
        self.assertEqual(stored["server"]["name"], "Desk")
        self.assertFalse(stored["terminal"]["auto_confirm"])

        refusals = [
            (b"", "Bad request: configuration update body cannot be empty"),
            (b'{"server": {', "Bad request: invalid JSON body: "),
            (b'{"terminal": {}, "terminal_observer": {}}', "Bad request: invalid JSON body: duplicate field `terminal`"),
            ({"server": {"relay_port": port}},
             "Configuration validation failed: server.relay_port and server.config_port must be different"),
        ]
        for body, error in refusals:
            with self.subTest(body=body):
                self.assert_refused_unchanged("PATCH", "/api/config", body, 400, error)

    def systemctl_calls(self):
        if not os.path.exists(self.web.systemctl_log):
            return 0
        with open(self.web.systemctl_log) as f:
            return len(f.read().splitlines())

    def test_server_form_and_start_at_login(self):
        status, form = self.call("GET", "/api/server")
        self.assertEqual(status, 200)
        self.assertEqual((form["platform"], form["autostartSupported"]), ("linux", True))
        self.assertRegex(form["pairingKeyHex"], r"^[0-9a-f]{32}$")
        self.assertEqual(form["secretKey"], SECRET)
        for interface in form["networkInterfaces"]:
            self.assertEqual(list(interface), ["id", "name", "ipv4Addresses", "ipv6Addresses"])
            self.assertNotIn("127.0.0.1", interface["ipv4Addresses"])
        calls = self.systemctl_calls()
        status, same = self.call("PUT", "/api/server", form)
        self.assertEqual(status, 200)
        self.assertEqual(dict(same, networkInterfaces=[]), dict(form, networkInterfaces=[]))
        self.assertEqual(self.systemctl_calls(), calls, "an unchanged switch is not called")

        status, saved = self.call("PUT", "/api/server", dict(form, serverId="   ", name=" Desk ",
                                                            staticHttpBindAddress="ANY"))
        self.assertEqual((saved["serverId"], saved["name"], saved["staticHttpBindAddress"]),
                         (form["serverId"], "Desk", "local"))
        status, saved = self.call("PUT", "/api/server", dict(form, staticHttpBindAddress="any"))
        self.assertEqual(self.stored()["server"]["static_http_bind_address"], "any")

        # Start at login: switched before the save, set back when the save fails.
        status, on = self.call("PUT", "/api/server", dict(form, autostart=True))
        self.assertEqual((status, on["autostart"]), (200, True))
        self.assertGreater(self.systemctl_calls(), calls)
        calls = self.systemctl_calls()
        self.assert_refused_unchanged("PUT", "/api/server", dict(form, autostart=False, configPort=form["port"]),
                                      400, "Configuration validation failed: server.relay_port and "
                                      "server.config_port must be different")
        with open(self.web.systemctl_log) as f:
            replay = f.read().splitlines()[calls:]
        self.assertTrue(any("disable" in line for line in replay) and any("enable" in line.split()
                                                                          for line in replay), replay)
        absent = {k: v for k, v in form.items() if k != "autostart"}
        self.assertEqual(self.call("PUT", "/api/server", absent)[1]["autostart"], False)
        open(self.web.systemctl_fail, "w").close()
        try:
            self.assert_refused_unchanged("PUT", "/api/server", dict(form, autostart=True), 500, "I/O error: ")
        finally:
            os.remove(self.web.systemctl_fail)

        bad_interface = dict(form, networkInterfaces=[{"id": "x", "name": "x", "ipv4Addresses": []}])
        self.assert_refused_unchanged("PUT", "/api/server", bad_interface, 400,
                                      "Bad request: invalid JSON body: missing field `ipv6Addresses`")
        self.assert_refused_unchanged("PUT", "/api/server", {k: v for k, v in form.items() if k != "serverId"},
                                      400, "Bad request: invalid JSON body: missing field `serverId`")

    def leaf_fingerprint(self, target):
        out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=target,
                             capture_output=True, check=True)
        return out.stdout.decode().strip().split("=", 1)[1]

    def served_certificate(self):
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.web.server.port}",
                              "-servername", "localhost"], input=b"", capture_output=True, timeout=DEADLINE)
        return out.stdout

    def test_certificates(self):
        status, state = self.call("GET", "/api/certificates")
        self.assertEqual(status, 200)
        self.assertEqual(list(state), ["rootCa", "leafCertificate", "automaticSans", "extraSans", "sanPreview",
                                       "managedIdentityActive", "lastError"])
        self.assertTrue(state["rootCa"]["isCa"])
        self.assertIn("localhost", state["automaticSans"])

        certs = os.path.join(self.web.server.home, ".ostrelterminal", "certs", "quarn-server")
        leaf = os.path.join(certs, "server.crt")
        with open(leaf, "rb") as f:
            before = f.read()
        self.assert_refused_unchanged("PUT", "/api/certificates/sans", {"extraSans": ["*.x"]}, 400,
                                      "Bad request: Wildcard SAN entries are not supported")
        with open(leaf, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assert_refused_unchanged("PUT", "/api/certificates/sans", {}, 500,
                                      "Failed to serialize configuration: missing field `extraSans`")

        status, state = self.call("PUT", "/api/certificates/sans", {"extraSans": [" Example.COM. ", "example.com"]})
        self.assertEqual(status, 200)
        self.assertEqual(state["extraSans"], ["example.com"])
        self.assertIn("example.com", state["leafCertificate"]["sans"])
        self.assertEqual(self.stored()["server"]["tls_extra_sans"], ["example.com"])
        with open(leaf, "rb") as f:
            issued = f.read()
        text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=issued, capture_output=True,
                              check=True).stdout.decode()
        self.assertIn("DNS:example.com", text)
        deadline = time.monotonic() + DEADLINE
        while self.leaf_fingerprint(self.served_certificate()) != self.leaf_fingerprint(issued):
            self.assertLess(time.monotonic(), deadline, "the client port still serves the old certificate")
            time.sleep(0.2)

        status, _, headers, _, body = parse(get(self.port, "/api/certificates/root-ca", {"Cookie": self.cookie}))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/x-pem-file")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="ostrel-terminal-root-ca.pem"')
        self.assertEqual(headers["cache-control"], "no-store")
        with open(os.path.join(certs, "root-ca.pem"), "rb") as f:
            self.assertEqual(body, f.read())
        status, state = self.call("POST", "/api/certificates/reissue", b"not read")
        self.assertEqual((status, state["extraSans"]), (200, ["example.com"]))

    def test_environment_profile_reaches_a_live_shell(self):
        client = self.primary()
        status, tree = self.call("GET", "/api/environment")
        self.assertEqual(status, 200)
        token_leaf = next(node for node in tree["root"]["children"] if node["id"] == "mcp-token")
        self.assertTrue(token_leaf["readonly"])

        status, leaf = self.call("POST", "/api/environment/nodes", {"kind": "leaf", "name": " Greeting "})
        self.assertEqual(status, 200)
        self.assertEqual({k: leaf[k] for k in ("kind", "name", "variables", "readonly")},
                         {"kind": "leaf", "name": "Greeting", "variables": [], "readonly": False})
        self.expect_broadcasts(client, ["SessionList", "TabGroupList", "TabInfoList"])
        status, leaf = self.call("PUT", f"/api/environment/nodes/{leaf['id']}/variables",
                                 {"variables": [{"key": "GREETING", "value": "hi"}]})
        self.assertEqual((status, leaf["variables"]), (200, [{"key": "GREETING", "value": "hi"}]))
        self.expect_broadcasts(client, ["SessionList", "TabGroupList", "TabInfoList"])

        client.send({"CreateSession": {"shell": "/bin/bash", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = client.recv_until("SessionCreated")["session_id"]
        token = client.hello_ack["auth_token"]
        terminal = Client.connect("127.0.0.1", self.web.server.port, SECRET, kind="Terminal", token=token,
                                  session=session, binary=True)
        self.addCleanup(terminal.close)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        requests = RequestConnection.connect("127.0.0.1", self.web.server.port, SECRET, token)
        self.addCleanup(requests.close)
        response = requests.wait(requests.request({"ApplyEnvironment": {
            "session_id": session, "environment_id": leaf["id"], "enabled": True}}))
        (message, _), = response.messages
        self.assertEqual(message_name(message), "ApplyEnvironmentResult")
        self.assertIsNone(message_body(message).get("error"))
        terminal.send({"Input": {"session_id": session, "data": list(b"echo \"[$GREETING]\"\r")}})
        seen = b""
        while b"[hi]" not in seen:
            message = terminal.recv()
            if message_name(message) == "Output":
                seen += bytes(message_body(message)["data"])

        refusals = [
            ("POST", "/api/environment/nodes", {"kind": "leaf", "name": "  "}, "environment node name cannot be empty"),
            ("POST", "/api/environment/nodes", {"kind": "leaf", "name": "x", "parentId": ""},
             "environment node parentId cannot be empty when provided"),
            ("POST", "/api/environment/nodes", {"kind": "folder", "name": "x"}, "invalid JSON body: "),
            ("POST", "/api/environment/nodes", {"kind": "leaf", "name": "x", "parentId": "mcp-token"},
             "environment node parent 'mcp-token' is not a group"),
            ("PUT", "/api/environment/nodes/mcp-token", {"name": "x"},
             "the 'Ostrel Terminal MCP Bearer Token' environment profile is managed by the MCP settings"),
            ("POST", f"/api/environment/nodes/{leaf['id']}/move", {"targetParentId": leaf["id"]},
             "cannot move an environment node into itself"),
            ("POST", f"/api/environment/nodes/{leaf['id']}/move", {"index": 99},
             "environment move target was not found or is not a group"),
        ]
        for method, target, body, error in refusals:
            with self.subTest(target=target, body=body):
                self.assert_refused_unchanged(method, target, body, 400, "Bad request: " + error)
        duplicate_keys = {"variables": [{"key": "A", "value": "1"}, {"key": " A ", "value": "2"}]}
        self.assert_refused_unchanged("PUT", f"/api/environment/nodes/{leaf['id']}/variables", duplicate_keys, 400,
                                      f"Configuration validation failed: environment leaf '{leaf['id']}' contains "
                                      "duplicate variable key")
        self.assertEqual(self.call("DELETE", "/api/environment/nodes/999"), (404, "Environment node not found"))
        self.assertEqual(self.call("DELETE", "/api/environment/nodes/5/extra"), (404, "Unknown environment route"))

        status, group = self.call("POST", "/api/environment/nodes", {"kind": "group", "name": "Work"})
        status, copy = self.call("POST", f"/api/environment/nodes/{leaf['id']}/duplicate")
        self.assertEqual((status, copy["name"], copy["variables"]), (200, "Greeting (Copy)", leaf["variables"]))
        self.assertEqual(self.call("POST", f"/api/environment/nodes/{copy['id']}/move",
                                   {"targetParentId": group["id"], "index": 0}), (204, ""))
        children = self.call("GET", "/api/environment")[1]["root"]["children"]
        self.assertEqual([c["id"] for c in children if c["kind"] == "group"], [group["id"]])
        self.assertEqual([c["id"] for c in children if c["id"] == group["id"]][0], group["id"])
        self.assertEqual(self.call("DELETE", f"/api/environment/nodes/{group['id']}"), (204, ""))


if __name__ == "__main__":
    run_tests()
