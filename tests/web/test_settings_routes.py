"""The settings routes over server.json against the real quarn-server with a session cookie: each form
read, saved and read back from the file, with the Parts' trimming, default and error rules.
Run: test_settings_routes.py --server PATH [unittest options]."""

import json
import os
import stat
import unittest

from web_fixture import FirstStartServer, get, parse, run_tests


class SettingsRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer()
        cls.port = cls.web.config_port
        _, _, headers, _, _ = parse(get(cls.port, cls.web.ticket_target))
        cls.cookie = headers["set-cookie"].split(";")[0]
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


if __name__ == "__main__":
    run_tests()
