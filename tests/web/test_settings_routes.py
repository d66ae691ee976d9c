"""The settings routes over server.json against the real quarn-server with a session cookie: each form
read, saved and read back from the file, with the Parts' trimming, default and error rules.
Run: test_settings_routes.py --server PATH [unittest options]."""

import json
import os
import stat
import sys
import unittest

from web_fixture import FirstStartServer, get, parse, run_tests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from quarn_client import Client, message_name  # noqa: E402

SECRET = "correct-horse-42"
SNAPSHOT_LENGTH = 9  # ServerInfo ... KnownAppList after the handshake


class SettingsRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer()
        cls.port = cls.web.config_port
        _, _, headers, _, _ = parse(get(cls.port, cls.web.ticket_target))
        cls.cookie = headers["set-cookie"].split(";")[0]
        cls.config_file = os.path.join(cls.web.server.home, ".ostrelterminal", "server.json")
        # A known key for the protocol client (the first start generated one).
        status, _, _, _, body = parse(get(cls.port, "/api/config", {"Cookie": cls.cookie}, "PATCH",
                                          json.dumps({"server": {"secret_key": SECRET}}).encode()))
        if status != 200:
            cls.web.stop()
            raise RuntimeError(f"setting the secret key answered {status}: {body!r}")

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


if __name__ == "__main__":
    run_tests()
