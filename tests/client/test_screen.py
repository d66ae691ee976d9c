"""End to end: quarn-server supervises the stand-in screen server (installed as
~/.ostrelterminal/bin/quarn-screen-server in the test home) and answers the screen and device requests
of the independent Python client through it.
Run: test_screen.py --server PATH --fake-screen-server PATH [unittest options]."""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from quarn_client import Client, message_body, message_name
from server_fixture import DEADLINE, Server
from vrq_client import RequestConnection

FAKE = None
SOURCES = [
    {"spec": "screen:0", "kind": "screen", "title": "Main", "status": "available", "width": 1920,
     "height": 1080, "primary": True},
    {"spec": "sim:ABC", "kind": "ios_simulator", "title": "Phone", "status": "unavailable",
     "reason": "simulator is Shutdown", "width": None, "height": None},
    {"spec": "android:emulator-5554", "kind": "android_device", "title": "Pixel_7", "status": "busy",
     "width": None, "height": None},
]
BOOTED_PHONE = dict(SOURCES[1], status="available")
BOOTED_PIXEL = dict(SOURCES[2], status="available")
del BOOTED_PHONE["reason"]


class ScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The fake's script, log and socket live beside the server's home.
        cls.work = tempfile.mkdtemp(prefix="quarn-screen-e2e-")
        with open(os.path.join(cls.work, "script"), "w") as f:
            f.write("udp_port 47123\n")
            f.write("sources " + json.dumps(SOURCES) + "\n")
            f.write("stats_every_ms 100\n")
            f.write("status_after boot_simulator 200 " + json.dumps(BOOTED_PHONE) + "\n")
            f.write("status_after boot_android_emulator 300 " + json.dumps(BOOTED_PIXEL) + "\n")
            f.write('reply rotate_android_device {"result":"error","message":"no such device"}\n')
            f.write('reply shutdown_simulator {"result":"clipboard","text":"wrong"}\n')
        cls.log_path = os.path.join(cls.work, "fake.log")

        def install(home):
            bin_dir = os.path.join(home, ".ostrelterminal", "bin")
            os.makedirs(bin_dir)
            os.symlink(FAKE, os.path.join(bin_dir, "quarn-screen-server"))

        env = {"QUARN_SCREEN_CTL_ENDPOINT": os.path.join(cls.work, "ctl.sock"),
               "QUARN_FAKE_SCREEN_SCRIPT": os.path.join(cls.work, "script"),
               "QUARN_FAKE_SCREEN_LOG": cls.log_path}
        cls.server = Server(prepare=install, config={"remote_desktop": {"enabled": True}}, extra_env=env)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def fake_log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_fake(self, predicate, what):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if predicate(self.fake_log()):
                return
            time.sleep(0.05)
        self.fail(f"the fake never logged {what}:\n{self.fake_log()}\nserver:\n{self.server.log_text()}")

    def commands(self):
        return [json.loads(line[4:]) for line in self.fake_log().splitlines() if line.startswith("cmd ")]

    def connect(self, with_primary=False):
        """A primary and a request connection on its token: screen and device requests go on the latter."""
        primary = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(primary.close)
        server_id = primary.recv_until("ServerInfo")["server_id"]
        rc = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                       primary.hello_ack["auth_token"])
        self.addCleanup(rc.close)
        return (rc, server_id, primary) if with_primary else (rc, server_id)

    def call(self, rc, message):
        """The one reply of a request: (name, body)."""
        response = rc.call(message)
        self.assertEqual(response.ended, "end", response.text)
        self.assertEqual(len(response.messages), 1, response.messages)
        return message_name(response.messages[0][0]), message_body(response.messages[0][0])

    def reply(self, rc, message, name):
        got, body = self.call(rc, message)
        self.assertEqual(got, name, body)
        return body

    def test_a_spawn_at_start_up_pushes_the_settings(self):
        self.wait_fake(lambda log: "set_stream_config" in log, "the settings pushes")
        lines = self.fake_log().splitlines()
        # Given the UDP port it keeps across restarts.
        self.assertRegex(lines[0], r"^start --standalone --port \d+ stdin=pipe$")
        names = [c["cmd"] for c in self.commands()]
        self.assertEqual(names[:2], ["set_config", "set_stream_config"])
        stream = self.commands()[1]
        self.assertEqual((stream["encoder"], stream["fps"], stream["max_resolution"], stream["bitrate_kbps"]),
                         ("auto", 60, "4k", 0))

    def test_sources_streams_statistics_and_revocation(self):
        rc, server_id = self.connect()
        listed = self.reply(rc, {"ListScreenSources": {"server_id": server_id}}, "ScreenSourcesResult")
        self.assertEqual(listed.get("server_id"), server_id)
        self.assertIsNone(listed.get("error"))
        self.assertEqual([s["spec"] for s in listed["sources"]], [s["spec"] for s in SOURCES])
        self.assertEqual({k: listed["sources"][0].get(k) for k in ("title", "status", "width", "height", "primary")},
                         {"title": "Main", "status": "available", "width": 1920, "height": 1080, "primary": True})

        # The stream's request goes on carrying the screen server's statistics after its answer.
        started = rc.wait(rc.request({"StartScreenStream": {"source": "screen:0"}}), until="message")
        name, ready = message_name(started.messages[0][0]), message_body(started.messages[0][0])
        self.assertEqual(name, "ScreenStreamReady")
        self.assertIsNone(ready.get("error"), ready)
        self.assertEqual((ready["endpoint"], ready["host"], ready["port"]), ("direct", "", 47123))
        self.assertRegex(ready["token"], r"^[0-9a-f]{32}$")
        self.assertEqual((ready["codec"], ready["format"]), ("h264", "nv12"))
        grants = [c for c in self.commands() if c["cmd"] == "grant_token" and c["token"] == ready["token"]]
        self.assertEqual(len(grants), 1)
        label = grants[0]["client_label"]
        self.assertRegex(label, r"^127\.0\.0\.1:\d+$")
        self.assertEqual((grants[0]["sources"], grants[0]["ttl_ms"], grants[0]["client_addr"]),
                         (["screen:0"], 60000, "127.0.0.1"))
        deadline = time.monotonic() + DEADLINE
        while len(started.messages) < 2 and time.monotonic() < deadline:
            rc.pump()
        self.assertGreaterEqual(len(started.messages), 2, started.messages)
        self.assertEqual(message_name(started.messages[1][0]), "ScreenStreamStats")
        stats = message_body(started.messages[1][0])
        self.assertEqual(sorted(stats), sorted(["frames", "avg_pickup_us", "avg_encode_ms", "delivered", "dropped",
                                                "avg_net_ms"]))
        self.assertEqual(stats["avg_pickup_us"], 1500)

        stopped = self.reply(rc, {"StopScreenStream": {"source": "screen:0"}}, "ScreenStreamStopped")
        self.assertIsNone(stopped.get("error"))
        self.assertIn(ready["token"], [c["token"] for c in self.commands() if c["cmd"] == "revoke_token"])
        # Never started: answered without an error.
        self.assertIsNone(self.reply(rc, {"StopScreenStream": {"source": "screen:9"}}, "ScreenStreamStopped").get("error"))

        # A shared server this server does not know.
        remote = self.reply(rc, {"StartScreenStream": {"source": "screen:0", "server_id": "elsewhere"}},
                            "ScreenStreamReady")
        self.assertEqual((remote["error"], remote["port"], remote["token"]), ("unknown shared server elsewhere", 0, ""))

        # A client that leaves with a stream running has every token of its label revoked.
        rc.wait(rc.request({"StartScreenStream": {"source": "screen:0"}}), until="message")
        rc.close()
        self.wait_fake(lambda log: f'"cmd":"revoke_tokens","client_label":"{label}"' in log,
                       "the revocation of the label")

    def test_device_requests_map_to_their_commands(self):
        rc, _, primary = self.connect(with_primary=True)
        booted = self.reply(rc, {"BootSimulator": {"spec": "ABC"}}, "BootSimulatorResult")
        self.assertIsNone(booted.get("error"), booted)
        self.assertEqual(booted["spec"], "ABC")
        self.assertIn({"cmd": "boot_simulator", "udid": "ABC"}, [{k: c[k] for k in c if k != "id"} for c in self.commands()])

        result = self.reply(rc, {"ShutdownSimulator": {"spec": "sim:ABC"}}, "ShutdownSimulatorResult")
        self.assertEqual(result["error"], 'unexpected ShutdownSimulator response: Clipboard { text: "wrong" }')

        # The clipboard is asked for on the primary connection.
        primary.send({"CopySimulatorClipboard": {"spec": "sim:ABC"}})
        copied = primary.recv_until("CopySimulatorClipboardResult")
        self.assertEqual((copied["text"], copied.get("error")), ("fake clipboard", None))

        rotated = self.reply(rc, {"RotateAndroidDevice": {"serial": "emulator-5554"}}, "RotateAndroidDeviceResult")
        self.assertEqual(rotated["error"], "no such device")

        # The boot is answered at once; the booted device is reported on the same request later.
        boot = rc.wait(rc.request({"BootAndroidEmulator": {"avd": "  Pixel_7 "}}))
        self.assertEqual(boot.ended, "end", boot.text)
        names = [message_name(m) for m, _ in boot.messages]
        self.assertEqual(names[0], "BootAndroidEmulatorResult", names)
        self.assertIsNone(message_body(boot.messages[0][0]).get("error"))
        self.assertIn({"AndroidEmulatorBooted": {"avd": "Pixel_7", "serial": "emulator-5554"}},
                      [m for m, _ in boot.messages])

        shut = rc.call({"ShutdownAndroidEmulator": {"serial": "emulator-5554"}})
        self.assertEqual([message_name(m) for m, _ in shut.messages],
                         ["AndroidEmulatorShutdown", "ShutdownAndroidEmulatorResult"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--fake-screen-server", required=True)
    args, rest = parser.parse_known_args()
    FAKE = os.path.abspath(args.fake_screen_server)
    import server_fixture
    sys.argv = [sys.argv[0]] + rest
    server_fixture.run_tests()
