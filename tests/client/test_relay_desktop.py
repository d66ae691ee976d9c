"""A desktop streamed through a hub: the real hub, a real shared server "Lab" registered with it, and
Lab's real screen server streaming a private Xvfb painted with a reference picture. A client of the hub
lists Lab's screens and starts a stream; the Python viewer (tests/screen/media_e2e.py) handshakes through
the hub's pairing port, and the decoded picture matches the reference. Stopping the stream revokes the
token on Lab and releases the hub's pairing: the screen server's stream, cut off, ends.
Run: test_relay_desktop.py --server PATH --screen-server PATH --paint PATH [unittest options]."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "screen"))

import media_e2e  # noqa: E402
import server_fixture  # noqa: E402
import stream_e2e  # noqa: E402
from ctl_client import Ctl  # noqa: E402
from quarn_client import DEADLINE, Client  # noqa: E402
from server_fixture import Server  # noqa: E402
from server_process import Xvfb  # noqa: E402
from stream_cases import Receiver  # noqa: E402
from test_relay import wait_for_message  # noqa: E402
from test_relay_screen import port_is_free, wait_until  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

HUB_KEY = "hub-secret-4242"
SCREEN_SERVER = PAINT = None
W, H = stream_e2e.W, stream_e2e.H
# The decoder's bound for this picture, as the screen server's own stream test holds it.
PSNR_BOUND = 35.0


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE)


class RelayDesktopTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quarn-relay-desktop-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.reference = os.path.join(self.work, "ref.png")
        raw = os.path.join(self.work, "ref.rgb")
        stream_e2e.reference(self.reference, raw)
        self.x = Xvfb("%dx%dx24" % (W, H))
        self.addCleanup(self.x.stop)
        paint = subprocess.Popen([PAINT, str(W), str(H)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, DISPLAY=self.x.display))
        self.addCleanup(paint.wait, 30)
        self.addCleanup(paint.stdout.close)
        self.addCleanup(paint.stdin.close)
        paint.stdin.write("image %s\n" % raw)
        paint.stdin.flush()
        self.assertEqual(paint.stdout.readline().strip(), "ready")

        self.hub = Server(secret=HUB_KEY)
        self.addCleanup(self.hub.stop)

        def install(home):
            bin_dir = os.path.join(home, ".ostrelterminal", "bin")
            os.makedirs(bin_dir)
            os.symlink(SCREEN_SERVER, os.path.join(bin_dir, "quarn-screen-server"))

        self.ctl_path = os.path.join(self.work, "ctl.sock")
        env = {"DISPLAY": self.x.display, "QUARN_SCREEN_CTL_ENDPOINT": self.ctl_path,
               "QUARN_SCREEN_LOG_DIR": os.path.join(self.work, "screen-logs"),
               # No device: the machine's adb would start a server that outlives the test.
               "QUARN_ADB": "/bin/true"}
        self.lab = Server(config={"server": {"name": "Lab", "relay_address": f"wss://127.0.0.1:{self.hub.port}",
                                             "relay_secret_key": HUB_KEY},
                                  "remote_desktop": {"enabled": True, "screen_virtual_display": False}},
                          prepare=install, extra_env=env)
        self.addCleanup(self.lab.stop)
        self.assertTrue(self.lab.wait_for("Registered shared server 'Lab' with upstream relay"), self.lab.log_text())

    def test_labs_desktop_streams_through_the_hub_until_stopped(self):
        client = Client.connect("127.0.0.1", self.hub.port, HUB_KEY)
        self.addCleanup(client.close)
        client.send("ListRelayServers")
        lab_id = wait_for_message(client, "RelayServerList", lambda body: body["servers"])["servers"][0]["id"]
        rc = RequestConnection.connect("127.0.0.1", self.hub.port, HUB_KEY, client.hello_ack["auth_token"])
        self.addCleanup(rc.close)

        # Lab's real screen server lists the display.
        listed = rc.call({"ListScreenSources": {"server_id": lab_id}}).messages[0][0]["ScreenSourcesResult"]
        self.assertIsNone(listed.get("error"), listed)
        screens = [s for s in listed["sources"] if s["kind"] == "screen"]
        self.assertTrue(screens, listed)
        spec = screens[0]["spec"]

        ready = rc.call({"StartScreenStream": {"source": spec, "server_id": lab_id}}).messages[0][0]
        ready = ready["ScreenStreamReady"]
        self.assertIsNone(ready.get("error"), ready)
        self.assertEqual((ready["endpoint"], ready["host"]), ("relay", ""))
        token = bytes.fromhex(ready["token"])

        # The viewer reaches Lab's screen server through the hub's pairing alone.
        viewer = media_e2e.Viewer(("127.0.0.1", ready["port"]), token, spec=spec.encode())
        self.addCleanup(viewer.sock.close)
        viewer.handshake()
        viewer.start()
        watcher = Receiver(viewer)
        self.addCleanup(watcher.quiet)
        try:
            wait_until(lambda: viewer.done, "video through the hub")
        except AssertionError as e:
            raise AssertionError("%s (spec %r, subscriptions %r, %d partial frames)"
                                 % (e, spec, viewer.subscribe_results, len(viewer.trunks)))
        self.assertEqual([a["source"] for a in self.active_streams()], [spec])
        stream = os.path.join(self.work, "stream.h264")
        frames = sorted(list(viewer.done))
        stream_e2e.write(stream, viewer, frames)
        decoded = os.path.join(self.work, "last.png")
        out = run(["ffmpeg", "-v", "error", "-i", stream, "-update", "1", "-y", decoded])
        self.assertEqual(out.returncode, 0, out.stderr)
        out = run(["ffmpeg", "-v", "info", "-i", decoded, "-i", self.reference, "-lavfi", "psnr", "-f", "null", "-"])
        m = re.search(r"PSNR .* average:([0-9.]+|inf)", out.stderr)
        self.assertTrue(m, out.stderr)
        self.assertGreaterEqual(float(m.group(1)), PSNR_BOUND)

        # Stopping revokes the token on Lab and releases the hub's pairing: no video passes any more.
        stopped = rc.call({"StopScreenStream": {"source": spec, "server_id": lab_id}})
        self.assertIsNone(stopped.messages[0][0]["ScreenStreamStopped"].get("error"))
        wait_until(lambda: port_is_free(ready["port"]), "the stream's pairing port")
        seen = len(viewer.done)
        wait_until(lambda: not self.active_streams(), "Lab's screen server to end the stream cut off at the hub")
        watcher.quiet()
        self.assertLessEqual(len(viewer.done), seen + 1, "video still arrived after the stop")

    def active_streams(self):
        ctl = Ctl(self.ctl_path)
        try:
            return ctl.request("get_status")["active_streams"]
        finally:
            ctl.close()

def main():
    global SCREEN_SERVER, PAINT
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--screen-server", required=True)
    parser.add_argument("--paint", required=True)
    args, rest = parser.parse_known_args()
    server_fixture.SERVER_BINARY = args.server
    SCREEN_SERVER, PAINT = os.path.abspath(args.screen_server), os.path.abspath(args.paint)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
