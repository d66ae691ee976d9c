"""The voice routes through the real quarn-server with a settings cookie: the "asr" settings stored and
shown, and, with the stand-in speech companion attached through them, the pushed /v1/config body, model
and transcription requests passed on as they came and the companion's answers passed back.
Run: test_voice_routes.py --server PATH [unittest options]."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

from web_fixture import DEADLINE, FirstStartServer, get, parse, run_tests, settings_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from server_fixture import free_port  # noqa: E402

SECRET = "correct-horse-42"
FAKE_COMPANION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "voice", "fake_companion.py")
TOKEN = "companion-token-1"
BASE = {"enabled": True, "loadOnStartup": False, "provider": "ostrel-voice", "providerConfig": {}}


class VoiceCase(unittest.TestCase):
    @classmethod
    def start_server(cls, extra_env=None):
        cls.web = FirstStartServer(extra_env=extra_env)
        cls.cookie = settings_session(cls.web, SECRET)
        cls.config_file = os.path.join(cls.web.server.home, ".ostrelterminal", "server.json")

    def raw(self, method, target, body=b"", headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        sent = {"Cookie": self.cookie, "Content-Type": "application/json"}
        sent.update(headers or {})
        return parse(get(self.web.config_port, target, sent, method, data))

    def call(self, method, target, body=b"", headers=None):
        status, _, _, _, payload = self.raw(method, target, body, headers)
        return status, json.loads(payload)

    def ok(self, method, target, body=b""):
        status, answer = self.call(method, target, body)
        self.assertEqual(status, 200, answer)
        return answer

    def stored(self):
        with open(self.config_file) as f:
            return json.load(f)["asr"]

    def put(self, **changes):
        return self.ok("PUT", "/api/voice", dict(BASE, **changes))


class SettingsTest(VoiceCase):
    @classmethod
    def setUpClass(cls):
        cls.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def test_settings_stored_and_shown(self):
        server = {"port": 8398, "host": "", "modelPath": "/models", "modelRelativePath": "tiny", "device": "",
                  "accessToken": "s3cret"}
        answer = self.put(providerConfig={"base_url": "https://x", "kept": "enc-v2:abc"}, server=server,
                          inputDevice="mic 2")
        asr = self.stored()
        self.assertTrue(asr["provider_config"]["base_url"].startswith("enc-v2:"))
        self.assertEqual(asr["provider_config"]["kept"], "enc-v2:abc")
        self.assertTrue(asr["access_token"].startswith("enc-v2:"))
        self.assertEqual(asr["bind_address"], "127.0.0.1")  # an empty host takes the default address
        self.assertEqual(answer["providerConfig"]["base_url"], "https://x")
        self.assertEqual(answer["server"], {"port": 8398, "host": "127.0.0.1", "modelPath": "/models", "modelId": "",
                                            "modelRelativePath": "tiny", "device": "auto",
                                            "accessTokenValue": "s3cret"})
        self.assertEqual([answer[k] for k in ("modelStatus", "availableDevices", "asrServerReachable", "inputDevice")],
                         [{"status": "not_loaded"}, ["cpu", "mlx"], False, "mic 2"])
        self.assertEqual(list(answer), ["enabled", "loadOnStartup", "provider", "providerConfig", "server",
                                        "modelStatus", "availableDevices", "asrServerReachable", "inputDevice",
                                        "companionProgram", "addonAddress"])
        # No companion beside this server or in its home; the companion addon's own address, decrypted.
        self.assertEqual((answer["companionProgram"], answer["addonAddress"]), (None, "https://x"))

        # Without "server" the companion settings stay; an empty provider map deletes every entry.
        before = self.stored()
        self.put(provider="other")
        after = self.stored()
        self.assertEqual(after["provider_config"], {})
        self.assertEqual({k: after[k] for k in ("model_path", "device", "bind_address", "port", "access_token")},
                         {k: before[k] for k in ("model_path", "device", "bind_address", "port", "access_token")})
        # A null token leaves it, an empty one removes it.
        self.put(server=dict(server, accessToken=None, host=" 0.0.0.0 "))
        self.assertEqual(self.stored()["access_token"], before["access_token"])
        self.assertEqual(self.stored()["bind_address"], " 0.0.0.0 ")
        self.put(server=dict(server, accessToken=""))
        self.assertNotIn("access_token", self.stored())

    def test_refusals(self):
        with open(self.config_file, "rb") as f:
            before = f.read()
        for body, prefix in [(b"", "Bad request: invalid JSON body: "),
                             ({"enabled": True}, "Bad request: invalid JSON body: "),
                             (dict(BASE, server={"port": 1}), "Bad request: invalid JSON body: ")]:
            status, answer = self.call("PUT", "/api/voice", body)
            self.assertEqual(status, 400, body)
            self.assertTrue(answer["error"].startswith(prefix), answer)
        with open(self.config_file, "rb") as f:
            self.assertEqual(f.read(), before)

        self.put(enabled=False)
        for target in ("/api/voice/transcribe", "/api/voice/transcribe/stream"):
            self.assertEqual(self.call("POST", target, b"x"), (400, {"error": "Bad request: Voice recognition is not enabled"}))
        # No companion: a proxied request is an I/O error.
        status, answer = self.call("POST", "/api/voice/model/load")
        self.assertEqual(status, 500)
        self.assertTrue(answer["error"].startswith("I/O error: "), answer)
        self.assertEqual(self.ok("GET", "/api/voice/model"), {"status": "not_loaded"})


def start_companion(port, log, **env):
    """The stand-in companion on 127.0.0.1:port with TOKEN, once it listens."""
    companion = subprocess.Popen(
        [FAKE_COMPANION, "--host", "127.0.0.1", "--port", str(port), "--access-token", TOKEN,
         "--model", "tiny", "--device", "cpu"], env=dict(os.environ, FAKE_COMPANION_LOG=log, **env),
        stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return companion
        except OSError:
            if time.monotonic() > deadline or companion.poll() is not None:
                companion.kill()
                raise RuntimeError("the stand-in companion did not listen")
            time.sleep(0.05)


class CompanionTest(VoiceCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-voice-routes-")
        cls.log = os.path.join(cls.work, "companion.log")
        cls.port = free_port()
        cls.companion = start_companion(cls.port, cls.log, FAKE_COMPANION_ECHO="1")
        try:
            cls.start_server()
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.companion.kill()
            cls.companion.wait()
            raise
        cls.server = {"port": cls.port, "host": "127.0.0.1", "modelPath": "/models", "modelRelativePath": "tiny",
                      "device": "cpu", "accessToken": TOKEN}

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.companion.kill()
        cls.companion.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.put(server=self.server)
        self.assertEqual(self.ok("POST", "/api/voice/server/start"), {"status": "loaded", "model_id": "tiny", "device": "cpu"})

    def logged(self, key):
        with open(self.log) as f:
            return [record[key] for record in map(json.loads, f) if key in record]

    def test_settings_pushed_to_the_running_companion(self):
        answer = self.ok("GET", "/api/voice")
        self.assertEqual((answer["asrServerReachable"], answer["modelStatus"]["status"]), (True, "loaded"))
        pushed = len(self.logged("config_body"))
        self.put(server=dict(self.server, device="mlx", modelRelativePath="small"))
        bodies = self.logged("config_body")
        self.assertEqual(bodies[pushed:], ['{"server":{"device":"mlx","host":"127.0.0.1","model_path":"/models/small",'
                                           f'"port":{self.port}}}}}'])
        # Same model and device, and no address: stored, not pushed.
        self.put(server=dict(self.server, device="mlx", modelRelativePath="small", host=""))
        self.assertEqual(len(self.logged("config_body")), pushed + 1)

    def test_model_requests_are_passed_on_even_with_voice_off(self):
        self.put(enabled=False, server=self.server)
        for action in ("load", "unload"):
            self.assertEqual(self.ok("POST", f"/api/voice/model/{action}"), {"ok": True, "path": f"/v1/model/{action}"})

    def test_uploads_reach_the_companion_as_sent(self):
        body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                b"Content-Type: audio/wav\r\n\r\nRIFF\x00\x01\xff\r\n--XyZ--\r\n")
        content_type = "multipart/form-data; boundary=XyZ"
        digest = hashlib.sha256(body).hexdigest()
        for target, query in [("/api/voice/transcribe?language=en&prompt=a%20b", "language=en&prompt=a%20b"),
                              ("/api/voice/transcribe?language=de?x=1", "language=de"),
                              ("/api/voice/transcribe", "")]:
            status, answer = self.call("POST", target, body, {"Content-Type": content_type})
            self.assertEqual((status, answer), (200, {"query": query, "content_type": content_type, "sha256": digest}))

        status, reason, headers, _, payload = self.raw("POST", "/api/voice/transcribe?fake_status=422", body,
                                                       {"Content-Type": content_type})
        self.assertEqual((status, reason, headers["content-type"]), (422, "OK", "application/json; charset=utf-8"))
        self.assertEqual(json.loads(payload)["sha256"], digest)

        status, reason, headers, _, payload = self.raw("POST", "/api/voice/transcribe/stream?fake_status=201", body,
                                                       {"Content-Type": None})
        self.assertEqual((status, reason, headers["content-type"]), (201, "OK", "text/plain; charset=utf-8"))
        text = payload.decode()
        self.assertTrue(text.endswith("\ufffd"), text)
        self.assertEqual(json.loads(text[:-1])["content_type"], "multipart/form-data")

    def test_zz_stopped_companion(self):
        self.assertEqual(self.ok("POST", "/api/voice/server/stop"), {"status": "not_loaded"})
        status, answer = self.call("POST", "/api/voice/model/load")
        self.assertEqual(status, 500)
        self.assertTrue(answer["error"].startswith("I/O error: "), answer)
        self.assertFalse(self.ok("GET", "/api/voice")["asrServerReachable"])


if __name__ == "__main__":
    run_tests()
