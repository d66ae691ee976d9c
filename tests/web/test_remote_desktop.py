"""The remote-desktop and screen routes through the real quarn-server with a settings cookie: against a
stand-in control peer for the answers a real screen server never gives, and against the real
quarn-screen-server under Xvfb. Answers are compared byte for byte with the recorded fixtures.
Run: test_remote_desktop.py --server PATH --screen-server PATH [unittest options]."""

import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from screen_peer import ENCODERS, PATHS, ScreenPeer
from web_fixture import FirstStartServer, get, parse, run_tests, settings_session

SECRET = "correct-horse-42"
SCREEN_SERVER = None
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "remote_desktop")
DISABLED = "remote desktop is disabled: enable it in Settings \u2192 Remote Desktop to start the screen-server"
SWITCH = {"platform": "linux", "arch": "x86_64", "requiresPermission": True}
FALLBACK = [{"id": e, "label": e, "available": False, "reason": ""} for e in ("auto", "vendor", "d3d12", "mf")]
EMPTY_PATH = {"value": None, "origin": "auto", "valid": False, "detail": ""}
NO_STREAM = {"encoder": None, "fps": None, "maxResolution": None, "bitrateMbps": None, "virtualDisplay": False}


class RoutesCase(unittest.TestCase):
    """A first-started server whose Web UI cookie the calls carry; `extra_env` is its environment."""

    extra_env = {}

    @classmethod
    def start(cls, extra_env):
        cls.web = FirstStartServer(extra_env=extra_env)
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, SECRET)
        cls.config_file = os.path.join(cls.web.server.home, ".ostrelterminal", "server.json")

    def raw(self, method, target, body=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        headers = {"Cookie": self.cookie, "Content-Type": "application/json"}
        return parse(get(self.port, target, headers, method, data))

    def call(self, method, target, body=None):
        status, _, headers, _, payload = self.raw(method, target, body)
        self.assertTrue(headers.get("content-type", "").startswith("application/json"), payload)
        self.assertEqual(headers.get("cache-control"), "no-store")
        return status, json.loads(payload)

    def ok(self, method, target, body=None):
        status, answer = self.call(method, target, body)
        self.assertEqual(status, 200, answer)
        return answer

    def stored(self):
        with open(self.config_file) as f:
            return json.load(f)["remote_desktop"]


class PeerRoutesTest(RoutesCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-remote-desktop-")
        cls.peer = ScreenPeer(os.path.join(cls.work, "ctl.sock"))
        cls.start({"QUARN_SCREEN_CTL_ENDPOINT": cls.peer.path})

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.peer.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.peer.reset_answers()
        self.peer.come_back()
        if not self.stored()["enabled"]:
            self.ok("PUT", "/api/remote-desktop", dict(SWITCH, enabled=True))

    def test_switch_off_reaches_no_screen_server(self):
        status, refused = self.call("PUT", "/api/remote-desktop", {"enabled": True})
        self.assertEqual(status, 400)
        self.assertTrue(refused["error"].startswith("Bad request: invalid JSON body: "), refused)
        self.assertIn("missing field `platform`", refused["error"])

        off = self.ok("PUT", "/api/remote-desktop", dict(SWITCH, enabled=False, permissionGranted=True))
        self.assertEqual(off, {"enabled": False, "platform": "linux", "arch": platform.machine(),
                               "requiresPermission": True, "permissionGranted": None})
        self.assertFalse(self.stored()["enabled"])
        self.assertTrue(self.peer.wait_unused(), "the supervisor never let go of the peer")
        connections, since = self.peer.connections, self.peer.mark()

        self.assertEqual(self.ok("GET", "/api/remote-desktop")["permissionGranted"], None)
        # Every screen-server step reports the supervisor's text in its own field.
        for method, target, body, field in [
                ("GET", "/api/screen/paths", None, "error"),
                ("PUT", "/api/screen/paths", {}, "pushError"),
                ("GET", "/api/screen/encoder", None, "error"),
                ("PUT", "/api/screen/encoder", {"fps": 30}, "pushError"),
                ("GET", "/api/screen/input", None, "error"),
                ("POST", "/api/screen/consent/reset", None, "error"),
                ("GET", "/api/screen/service", None, "message"),
                ("POST", "/api/remote-desktop/request-permission", None, "message")]:
            self.assertEqual(self.ok(method, target, body)[field], DISABLED, target)
        self.assertEqual(self.ok("GET", "/api/screen/encoder")["entries"], FALLBACK)
        self.assertEqual(self.peer.connections, connections)
        self.assertEqual(self.peer.commands[since:], [])

        on = self.ok("PUT", "/api/remote-desktop", dict(SWITCH, enabled=True))
        self.assertEqual((on["enabled"], on["permissionGranted"]), (True, True))
        self.assertTrue(self.stored()["enabled"])

    def test_stream_settings_are_checked_before_anything_is_stored(self):
        before = self.stored()
        since = self.peer.mark()
        cases = [
            ({"fps": 24}, "unsupported fps 24 (want one of [15, 30, 60])"),
            ({"encoder": " AUTO "}, 'unknown encoder "AUTO" (want one of ["auto", "vendor", "d3d12", "mf"])'),
            ({"encoder": "mf", "maxResolution": " 8k"},
             'unknown max resolution "8k" (want one of ["4k", "2.5k", "2k"])'),
            ({"bitrateMbps": 12},
             "unsupported bitrate 12 Mbps (want one of [50, 45, 40, 35, 30, 25, 20, 15, 10, 5, 3])"),
            # The checks run in order: the encoder's comes first.
            ({"encoder": "x", "fps": 24, "bitrateMbps": 12},
             'unknown encoder "x" (want one of ["auto", "vendor", "d3d12", "mf"])'),
            ({"fps": -1}, None),
            ({"virtualDisplay": "yes"}, None),
        ]
        for body, error in cases:
            status, answer = self.call("PUT", "/api/screen/encoder", body)
            self.assertEqual(status, 400, body)
            if error:
                self.assertEqual(answer, {"error": "Bad request: " + error})
            else:
                self.assertTrue(answer["error"].startswith("Bad request: invalid JSON body: "), answer)
        self.assertEqual(self.stored(), before)
        self.assertEqual(self.peer.received("set_stream_config", since), [])

    def test_stream_settings_are_stored_and_pushed(self):
        full = {"encoder": "vendor", "fps": 30, "maxResolution": "2.5k", "bitrateMbps": 20, "virtualDisplay": True}
        self.assertEqual(self.ok("PUT", "/api/screen/encoder", full)["configured"], full)

        since = self.peer.mark()
        answer = self.ok("PUT", "/api/screen/encoder", {"bitrateMbps": 10})
        stored = self.stored()
        self.assertEqual([stored[k] for k in ("screen_encoder", "screen_fps", "screen_max_resolution",
                                              "screen_bitrate_mbps", "screen_virtual_display")],
                         [None, None, None, 10, False])
        # The route's own push is answered before the route answers (the supervisor's pushes on each change
        # come at their own pace).
        pushes = [{k: v for k, v in push.items() if k != "id"}
                  for push in self.peer.received("set_stream_config", since)]
        self.assertIn({"cmd": "set_stream_config", "encoder": "auto", "fps": 60, "max_resolution": "4k",
                       "bitrate_kbps": 10000, "virtual_display": False}, pushes)
        self.assertEqual(answer, {
            "entries": ENCODERS["entries"], "configured": dict(NO_STREAM, bitrateMbps=10), "current": "auto",
            "fps": 60, "maxResolution": "4k", "bitrateKbps": 10000, "error": None, "pushError": None})

        self.ok("PUT", "/api/screen/encoder", full)
        blank = self.ok("PUT", "/api/screen/encoder", dict(full, encoder="   ", maxResolution=""))
        self.assertEqual(blank["configured"], dict(full, encoder=None, maxResolution=None))
        self.assertIsNone(self.stored()["screen_encoder"])

    def test_a_screen_server_that_is_gone(self):
        self.ok("PUT", "/api/screen/encoder", {"fps": 15})
        self.peer.go_away()
        answer = self.ok("GET", "/api/screen/encoder")
        self.assertEqual(answer["entries"], FALLBACK)
        self.assertEqual(answer["configured"], dict(NO_STREAM, fps=15))
        self.assertEqual([answer[k] for k in ("current", "fps", "maxResolution", "bitrateKbps", "pushError")],
                         [None] * 5)
        self.assertTrue(answer["error"])  # a write that failed, or no program to start

        # The change is stored all the same; the catalogue's failure is not reported on a PUT.
        answer = self.ok("PUT", "/api/screen/encoder", {"fps": 30})
        self.assertEqual(self.stored()["screen_fps"], 30)
        self.assertEqual((answer["entries"], answer["error"], answer["current"]), (FALLBACK, None, None))
        self.assertIn("quarn-screen-server binary not found", answer["pushError"])

        self.peer.come_back()
        self.assertEqual(self.ok("GET", "/api/screen/encoder")["current"], "auto")

    def pushed_paths(self, since):
        """What each set_config since `since` carried (the supervisor's pushes on each change come at their
        own pace; the route's own is answered before the route answers)."""
        keys = ("sdk_path", "adb_path", "agent_dir", "clear_sdk", "clear_adb", "clear_agent")
        return [[push[k] for k in keys] for push in self.peer.received("set_config", since)]

    def test_android_paths(self):
        for body in ({}, {"androidSdkPath": "  ", "androidStudioPath": None}):
            self.ok("PUT", "/api/screen/paths", {"androidSdkPath": "/opt/sdk", "androidStudioPath": "/opt/as"})
            since = self.peer.mark()
            answer = self.ok("PUT", "/api/screen/paths", body)
            stored = self.stored()
            self.assertEqual([stored[k] for k in ("android_sdk_path", "android_studio_path", "adb_path")],
                             [None] * 3)
            self.assertEqual(answer["configured"], {"androidSdkPath": None, "androidStudioPath": None})
            self.assertIn([None, None, None, True, True, True], self.pushed_paths(since))

        since = self.peer.mark()
        answer = self.ok("PUT", "/api/screen/paths", {"androidSdkPath": " /opt/sdk ", "androidStudioPath": "/opt/as"})
        stored = self.stored()
        self.assertEqual([stored[k] for k in ("android_sdk_path", "android_studio_path", "adb_path")],
                         ["/opt/sdk", "/opt/as", None])
        self.assertEqual(answer["configured"], {"androidSdkPath": "/opt/sdk", "androidStudioPath": "/opt/as"})
        self.assertEqual(answer["sdk"]["value"], "/opt/sdk")
        self.assertEqual(answer["agentDir"], {"value": "/opt/as", "origin": "override", "valid": False,
                                              "detail": "not checked"})
        self.assertEqual((answer["error"], answer["pushError"]), (None, None))
        self.assertIn(["/opt/sdk", None, "/opt/as", False, True, False], self.pushed_paths(since))

        answer = self.ok("GET", "/api/screen/paths")
        self.assertEqual((answer["sdk"], answer["agentDir"], answer["error"]),
                         (PATHS["sdk"], PATHS["agent_dir"], None))

    def test_failed_paths_push_keeps_the_stored_paths(self):
        for reply, text in [({"result": "error", "message": "disk is read-only"}, "disk is read-only"),
                            ({"result": "ok"}, "unexpected SetConfig response: Ok")]:
            self.peer.answer("set_config", reply)
            answer = self.ok("PUT", "/api/screen/paths", {"androidSdkPath": "/opt/other"})
            self.assertEqual(self.stored()["android_sdk_path"], "/opt/other")
            self.assertEqual(answer, {"sdk": EMPTY_PATH, "agentDir": EMPTY_PATH,
                                      "configured": {"androidSdkPath": "/opt/other", "androidStudioPath": None},
                                      "error": None, "pushError": text})
        self.peer.answer("get_paths", {"result": "ok"})
        answer = self.ok("GET", "/api/screen/paths")
        self.assertEqual((answer["sdk"], answer["error"], answer["pushError"]),
                         (EMPTY_PATH, "unexpected GetPaths response: Ok", None))

    def test_service_input_consent_and_permission_answers(self):
        self.assertEqual(self.ok("GET", "/api/screen/service"),
                         {"installed": False, "running": False, "message": "service management is Windows-only",
                          "vddInstalled": None})
        self.peer.answer("service_install", {"result": "service", "installed": True, "running": True,
                                             "message": "installed"})
        self.assertEqual(self.ok("POST", "/api/screen/service/install"),
                         {"installed": True, "running": True, "message": "installed", "vddInstalled": None})
        self.peer.answer("service_remove", {"result": "ok"})
        status, _, _, _, body = self.raw("POST", "/api/screen/service/remove")
        self.assertEqual((status, body), (500, b'{"error":"unexpected service response: Ok"}'))

        self.assertEqual(self.ok("GET", "/api/screen/input"),
                         {"uinputExists": True, "uinputAccessible": False,
                          "detail": "input is injected through XTest", "error": None})
        self.peer.answer("get_input_status", {"result": "error", "message": "no display"})
        self.assertEqual(self.ok("GET", "/api/screen/input"),
                         {"uinputExists": False, "uinputAccessible": False, "detail": "", "error": "no display"})
        self.assertIsNone(self.ok("GET", "/api/remote-desktop")["permissionGranted"])

        for reply, answer in [({"result": "screen_consent_reset", "cleared": 2}, {"cleared": True, "error": None}),
                              ({"result": "screen_consent_reset", "cleared": 0}, {"cleared": False, "error": None}),
                              ({"result": "ok"},
                               {"cleared": False, "error": "unexpected ResetScreenConsent response: Ok"})]:
            self.peer.answer("reset_screen_consent", reply)
            self.assertEqual(self.ok("POST", "/api/screen/consent/reset"), answer)

        self.assertEqual(self.ok("POST", "/api/remote-desktop/request-permission"),
                         {"granted": True, "message": "input is ready"})
        self.peer.answer("warmup_input", {"result": "ok"})
        self.assertEqual(self.ok("POST", "/api/remote-desktop/request-permission"),
                         {"granted": False, "message": "unexpected WarmupInput response: Ok"})

    def test_unreadable_bodies_change_nothing(self):
        with open(self.config_file, "rb") as f:
            before = f.read()
        self.assertTrue(self.call("PUT", "/api/remote-desktop", b'{"a":1,"a":2}')[1]["error"].startswith(
            "Bad request: invalid JSON body: "))
        for target, repeated in [("/api/remote-desktop", b'{"enabled":true,"enabled":false}'),
                                 ("/api/screen/paths", b'{"androidSdkPath":"/a","androidSdkPath":"/b"}'),
                                 ("/api/screen/encoder", b'{"fps":15,"fps":30}')]:
            self.assertEqual(self.call("PUT", target, b""),
                             (400, {"error": "Bad request: request body cannot be empty"}))
            status, answer = self.call("PUT", target, repeated)
            self.assertEqual(status, 400)
            self.assertTrue(answer["error"].startswith("Bad request: invalid JSON body: duplicate field `"), answer)
        with open(self.config_file, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_concurrent_puts_both_survive(self):
        for round_ in range(8):
            barrier = threading.Barrier(2)
            fps = (15, 30)[round_ % 2]
            sdk = f"/opt/sdk-{round_}"

            def put(target, body):
                barrier.wait()
                self.ok("PUT", target, body)

            threads = [threading.Thread(target=put, args=("/api/screen/encoder", {"fps": fps})),
                       threading.Thread(target=put, args=("/api/screen/paths", {"androidSdkPath": sdk}))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            stored = self.stored()
            self.assertEqual((stored["screen_fps"], stored["android_sdk_path"]), (fps, sdk))

    def test_answers_match_the_recorded_fixtures(self):
        self.ok("PUT", "/api/screen/paths", {"androidSdkPath": "/opt/android-sdk"})
        self.ok("PUT", "/api/screen/encoder", {"bitrateMbps": 10, "virtualDisplay": True})
        for method, target, fixture in [
                ("GET", "/api/remote-desktop", "remote_desktop.json"),
                ("POST", "/api/remote-desktop/request-permission", "request_permission.json"),
                ("GET", "/api/screen/paths", "screen_paths.json"),
                ("GET", "/api/screen/service", "screen_service.json"),
                ("GET", "/api/screen/input", "screen_input.json"),
                ("POST", "/api/screen/consent/reset", "screen_consent_reset.json"),
                ("GET", "/api/screen/encoder", "screen_encoder.json")]:
            with open(os.path.join(FIXTURES, fixture), "rb") as f:
                expected = f.read().replace(b'"x86_64"', json.dumps(platform.machine()).encode())
            status, _, _, _, body = self.raw(method, target)
            self.assertEqual((status, body.decode()), (200, expected.decode()), fixture)


@unittest.skipUnless(shutil.which("Xvfb"), "Xvfb is not installed")
class RealScreenServerTest(RoutesCase):
    @classmethod
    def setUpClass(cls):
        if not SCREEN_SERVER:
            raise unittest.SkipTest("no quarn-screen-server given")
        cls.work = tempfile.mkdtemp(prefix="quarn-remote-desktop-real-")
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten",
                                     "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        cls.start({"DISPLAY": display, "QUARN_SCREEN_CTL_ENDPOINT": os.path.join(cls.work, "ctl.sock"),
                   "QUARN_SCREEN_LOG_DIR": os.path.join(cls.work, "logs")})
        # Found on the first screen-server step that needs it.
        bin_dir = os.path.join(cls.web.server.home, ".ostrelterminal", "bin")
        os.makedirs(bin_dir, exist_ok=True)
        os.symlink(SCREEN_SERVER, os.path.join(bin_dir, "quarn-screen-server"))

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.xvfb.kill()
        cls.xvfb.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_routes_against_the_screen_server(self):
        on = self.ok("PUT", "/api/remote-desktop", dict(SWITCH, enabled=True))
        self.assertEqual(on, {"enabled": True, "platform": "linux", "arch": platform.machine(),
                              "requiresPermission": True, "permissionGranted": True})
        self.assertEqual(self.ok("GET", "/api/screen/service"),
                         {"installed": False, "running": False, "message": "service management is Windows-only",
                          "vddInstalled": None})
        self.assertEqual(self.ok("POST", "/api/screen/consent/reset"),
                         {"cleared": False, "error": "screen-recording consent is not needed on X11"})
        answer = self.ok("GET", "/api/screen/input")
        self.assertIsNone(answer["error"])
        self.assertIn("XTest", answer["detail"])

        catalogue = self.ok("GET", "/api/screen/encoder")
        self.assertIsNone(catalogue["error"])
        self.assertEqual([(e["id"], e["available"]) for e in catalogue["entries"]],
                         [("auto", True), ("vendor", False), ("d3d12", False), ("mf", False)])
        answer = self.ok("PUT", "/api/screen/encoder", {"bitrateMbps": 10, "fps": 30})
        self.assertEqual([answer[k] for k in ("current", "fps", "maxResolution", "bitrateKbps", "pushError")],
                         ["auto", 30, "4k", 10000, None])
        self.assertEqual(self.ok("GET", "/api/screen/encoder")["bitrateKbps"], 10000)

        paths = self.ok("PUT", "/api/screen/paths", {})
        self.assertIsNone(paths["pushError"], paths)
        self.assertIsNone(self.ok("GET", "/api/screen/paths")["error"])
        permission = self.ok("POST", "/api/remote-desktop/request-permission")
        self.assertEqual(sorted(permission), ["granted", "message"])


if __name__ == "__main__":
    if "--screen-server" in sys.argv:
        at = sys.argv.index("--screen-server")
        SCREEN_SERVER = os.path.abspath(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    run_tests()
