"""The bridge board's routes and MCP tools against the real quarn-server with the fake hidapi (the board's
firmware behind hidapi's C interface, loaded through LD_LIBRARY_PATH): the failure table, the status read
back from the lines the fake keeps, a flash that routes the card and times out, and the device tools through
the official SDK client. The controls of one board run through the real hidraw library against a virtual
board (uhid_board.py) where /dev/uhid exists, and against the fake's board elsewhere.
Run with Debian's python3: test_bridge_routes.py --server PATH --fake-hidapi DIR --modules NODE_MODULES."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import web_fixture  # noqa: F401
from test_mcp_routes import api, sign_in
from web_fixture import DEADLINE, Server, get, parse

import server_fixture  # noqa: E402
from server_fixture import free_port  # noqa: E402

FAKE_DIR = None
MODULES = None
HERE = os.path.dirname(os.path.abspath(__file__))
TIMED_OUT = ("hub child device not found: TF-card disk with capacity was not detected within 15 seconds after "
             "routing SD_SEL to host (0): unsupported platform: hub enumeration is Windows-only in this version "
             "(udev / IOKit TODO)")


def board(serial, fault="", **extra):
    return dict({"path": "fake-" + serial, "serial": serial, "fault": fault}, **extra)


class Fake:
    """The fake's board file and report log in a private folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quarn-bridge-routes-")
        self.devices = os.path.join(self.dir, "devices.json")
        self.log = os.path.join(self.dir, "reports.log")
        self.set([])

    def set(self, boards):
        with open(self.devices + ".tmp", "w") as f:
            json.dump(boards, f)
        os.replace(self.devices + ".tmp", self.devices)

    def env(self):
        return {"LD_LIBRARY_PATH": FAKE_DIR, "QUARN_FAKE_HID_DEVICES": self.devices, "QUARN_FAKE_HID_LOG": self.log}

    def writes(self, serial):
        """(command, arg1, arg2) of every output report the board got."""
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log) as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] == "W" and fields[2] == serial:
                    raw = bytes.fromhex(fields[3])
                    out.append((raw[1], raw[2], raw[3]))
        return out


def sdk(port, steps):
    done = subprocess.run(["node", os.path.join(HERE, "..", "client", "mcp_addon_client.cjs"), "steps",
                           f"http://127.0.0.1:{port}/device/mcp", json.dumps(steps)],
                          env=dict(os.environ, NODE_PATH=MODULES), capture_output=True, text=True,
                          timeout=DEADLINE * 2)
    if done.returncode != 0:
        raise RuntimeError("the SDK client failed: " + done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


class BridgeRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        cls.fake.set([board("ABC1"), board("SILENT1", "silent"), board("ERR1", "write_error"),
                      board("FLASH1"), board("FLASH2")])
        cls.mcp_port = free_port()
        cls.server = Server(config={"mcp": {"port": cls.mcp_port}}, extra_env=cls.fake.env())
        try:
            if not cls.server.wait_for(f"MCP host listening on http://127.0.0.1:{cls.mcp_port}"):
                raise RuntimeError("the MCP host did not start:\n" + cls.server.log_text())
            cls.cookie = sign_in(cls.server)
        except Exception:
            cls.server.stop()
            raise
        cls.image_dir = tempfile.mkdtemp(prefix="quarn-bridge-images-")
        cls.image = os.path.join(cls.image_dir, "fw.img")
        with open(cls.image, "wb") as f:
            f.write(b"x" * 100)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def call(self, method, target, body=None, raw=None):
        if raw is not None:
            headers = {"Cookie": self.cookie, "Content-Type": "application/json"}
            status, _, _, _, payload = parse(get(self.server.config_port, target, headers, method, raw))
            return status, json.loads(payload) if payload.startswith(b"{") else payload.decode()
        return api(self.server.config_port, self.cookie, method, target, body)

    def test_failures(self):
        cases = [
            ("GET", "/api/ostrel-bridge//status", None, "Bad request: missing serial number"),
            ("POST", "/api/ostrel-bridge/gpio", {"index": 1, "value": True}, "Bad request: invalid ostrel-bridge path"),
            ("POST", "/api/ostrel-bridge/ABC1/gpio", b"", "Bad request: request body cannot be empty"),
            ("POST", "/api/ostrel-bridge/ABC1/power", {"source": "usb_5v"}, "Bad request: invalid JSON body: "),
            ("POST", "/api/ostrel-bridge/ABC1/gpio", {"index": 256, "value": True}, "Bad request: invalid JSON body: "),
            ("POST", "/api/ostrel-bridge/ABC1/gpio", {"index": 8, "value": True},
             "Bad request: invalid argument: gpio index 8 out of range (0..=7)"),
            ("GET", "/api/ostrel-bridge/ZZZ9/status", None, 'Bad request: no Ostrel Bridge device found matching SN "ZZZ9"'),
            ("POST", "/api/ostrel-bridge/SILENT1/reset", None, "Bad request: device response timed out after 500 ms"),
            ("POST", "/api/ostrel-bridge/ERR1/power-off", None, "Bad request: HID error: fake write failure"),
            ("GET", "/api/ostrel-bridge/abc1/children", None,
             "Bad request: unsupported platform: hub enumeration is Windows-only in this version (udev / IOKit TODO)"),
            ("POST", "/api/ostrel-bridge/ABC1/flash", {"imagePath": "/nonexistent/fw.tar"},
             'Bad request: flash failed: invalid argument: unsupported image format for "/nonexistent/fw.tar"; '
             "expected img, bin, raw, zip, gz, bz2, xz, or zst"),
        ]
        for method, target, body, error in cases:
            with self.subTest(target=target, body=body):
                if isinstance(body, bytes):
                    status, answer = self.call(method, target, raw=body)
                else:
                    status, answer = self.call(method, target, body)
                self.assertEqual(status, 400, answer)
                self.assertTrue(answer["error"].startswith(error), answer)
        self.assertEqual([w for w in self.fake.writes("ABC1") if w[1] == 8], [])
        status, answer = self.call("POST", "/api/ostrel-bridge/ABC1/bogus", {})
        self.assertEqual((status, answer), (404, "Route not found"))

    def test_controls_and_status(self):
        status, listed = self.call("GET", "/api/ostrel-bridge")
        self.assertEqual(status, 200)
        self.assertEqual(listed[0], {"sn": "ABC1", "product": "Ostrel Bridge", "manufacturer": "Ostrel", "release": 256})
        steps = [("power", {"source": "usb_pd"}, "usb_pd"), ("power", {"source": "dc12v"}, "dc12v"),
                 ("sd-route", {"route": "sbc"}, "dc12v"), ("power-off", None, "usb5v")]
        for route, body, power in steps:
            with self.subTest(route=route, body=body):
                self.assertEqual(self.call("POST", f"/api/ostrel-bridge/abc1/{route}", body), (200, {"success": True}))
                status, read = self.call("GET", "/api/ostrel-bridge/abc1/status")
                self.assertEqual(status, 200)
                self.assertEqual(read["sn"], "abc1")
                self.assertEqual(read["power_source"], power)
                self.assertEqual(read["led_usb_pd"], power == "usb_pd")
        self.assertEqual((read["sd_route"], read["led_usb_pc"], read["gpio"]["sd_sel"]), ("sbc", False, True))
        self.assertEqual(list(read), ["sn", "gpio", "sd_route", "power_source", "led_usb_pc", "led_usb_pd"])
        started = time.monotonic()
        self.assertEqual(self.call("POST", "/api/ostrel-bridge/ABC1/reset")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertEqual(self.fake.writes("ABC1")[-2:], [(5, 3, 1), (5, 3, 0)])

    def test_flash(self):
        status, idle = self.call("GET", "/api/ostrel-bridge/flash1/flash/status")
        self.assertEqual((status, idle["sn"], idle["state"], idle["imagePath"]), (200, "flash1", "idle", None))
        self.assertEqual(self.call("POST", "/api/ostrel-bridge/FLASH1/sd-route", {"route": "sbc"})[0], 200)
        before = len(self.fake.writes("FLASH1"))
        answers = []

        def post():
            answers.append(self.call("POST", "/api/ostrel-bridge/FLASH1/flash", {"imagePath": self.image}))

        threads = [threading.Thread(target=post) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        started = [answer for status, answer in answers if status == 200]
        refused = [answer for status, answer in answers if status == 400]
        self.assertEqual(len(started), 1, answers)
        self.assertEqual(refused, [{"error": "Bad request: flash failed: invalid argument: a flash task is already "
                                             "running for this bridge"}])
        self.assertEqual(started[0]["state"], "preparing")
        self.assertEqual((started[0]["totalBytes"], started[0]["sourceTotalBytes"]), (100, 100))
        self.assertEqual(list(started[0]), ["sn", "state", "imagePath", "bytesWritten", "totalBytes",
                                            "sourceBytesRead", "sourceTotalBytes", "requiresElevation", "error",
                                            "report"])
        deadline = time.monotonic() + DEADLINE + 15
        while True:
            status, now = self.call("GET", "/api/ostrel-bridge/flash1/flash/status")
            if now["state"] not in ("preparing", "writing") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((now["state"], now["error"], now["sn"]), ("failed", TIMED_OUT, "FLASH1"))
        routed = [w for w in self.fake.writes("FLASH1")[before:] if w[0] == 5]
        self.assertEqual(routed, [(5, 0, 0)])
        # Afresh after the failure.
        status, again = self.call("POST", "/api/ostrel-bridge/flash1/flash", {"imagePath": self.image})
        self.assertEqual((status, again["state"], again["error"], again["sn"]), (200, "preparing", None, "flash1"))

    def test_mcp_tools(self):
        out = sdk(self.mcp_port, [
            {"list": True},
            {"call": "get_bridge_status", "arguments": {"sn": "abc1"}},
            {"call": "set_power", "arguments": {"sn": "ABC1", "source": "usb_5v"}},
            {"call": "set_pwm", "arguments": {"sn": "ABC1", "channel": 1, "duty": 256}},
            {"call": "set_pwm", "arguments": {"sn": "ABC1", "channel": 8, "duty": 1}},
            {"call": "set_pwm", "arguments": {"sn": "NOPE", "channel": 8, "duty": 1}},
            {"call": "set_sw_pwm", "arguments": {"sn": "ABC1", "channel": 1, "duty": 9}},
            {"call": "list_hub_children", "arguments": {"sn": "ABC1"}},
        ])
        self.assertEqual(out["server"], {"name": "quarn-bridge-mcp", "version": "1.0.0"})
        tools = out["steps"][0]["tools"]
        names = [tool["name"] for tool in tools]
        self.assertEqual(names, sorted(names))
        self.assertEqual(len(names), 11)
        for tool in tools:
            self.assertEqual(tool["inputSchema"]["type"], "object")
            self.assertEqual(tool["outputSchema"]["type"], "object")
            self.assertNotIn("annotations", tool)
        status = out["steps"][1]["result"]
        self.assertEqual(status["structuredContent"]["sn"], "abc1")
        self.assertEqual(json.loads(status["content"][0]["text"]), status["structuredContent"])
        self.assertEqual(list(json.loads(status["content"][0]["text"])), sorted(status["structuredContent"]))
        for index in (2, 3):
            result = out["steps"][index]["result"]
            self.assertTrue(result["isError"])
            self.assertTrue(result["content"][0]["text"].startswith("failed to deserialize parameters: "), result)
        self.assertEqual(out["steps"][4]["error"],
                         {"code": -32603, "message": "invalid argument: pwm channel 8 out of range (0..=7)"})
        self.assertEqual(out["steps"][5]["error"]["message"], 'no Ostrel Bridge device found matching SN "NOPE"')
        self.assertEqual(out["steps"][6]["result"]["structuredContent"], {"success": True})
        self.assertEqual(out["steps"][7]["error"]["message"],
                         "unsupported platform: hub enumeration is Windows-only in this version (udev / IOKit TODO)")

    def test_mcp_flash_times_out(self):
        started = time.monotonic()
        out = sdk(self.mcp_port, [{"call": "flash_firmware", "arguments": {"sn": "FLASH2", "image_path": self.image}}])
        self.assertEqual(out["steps"][0]["error"], {"code": -32603, "message": TIMED_OUT})
        self.assertGreaterEqual(time.monotonic() - started, 14)


class LateBoardTest(unittest.TestCase):
    """A server that started without boards: a board plugged in later is found only after a listing."""

    def test_without_boards_then_a_late_one(self):
        fake = Fake()
        mcp_port = free_port()
        server = Server(config={"mcp": {"port": mcp_port}}, extra_env=fake.env())
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for(f"MCP host listening on http://127.0.0.1:{mcp_port}"))
        cookie = sign_in(server)
        self.assertEqual(api(server.config_port, cookie, "GET", "/api/ostrel-bridge/X1/status"),
                         (400, {"error": "Bad request: no Ostrel Bridge devices are currently visible"}))
        out = sdk(mcp_port, [{"call": "list_ostrel_bridges"}, {"call": "reset_sbc", "arguments": {"sn": "X1"}},
                             {"call": "list_hub_children", "arguments": {"sn": "X1"}}])
        self.assertEqual(out["steps"][0]["result"]["structuredContent"], {"bridges": []})
        self.assertEqual(out["steps"][1]["error"]["message"], "no Ostrel Bridge devices are currently visible")
        self.assertEqual(out["steps"][2]["error"]["message"], 'no Ostrel Bridge device found matching SN "X1"')

        fake.set([board("LATE1")])
        out = sdk(mcp_port, [
            {"call": "get_bridge_status", "arguments": {"sn": "LATE1"}},
            {"call": "list_ostrel_bridges"},
            {"call": "get_bridge_status", "arguments": {"sn": "late1"}},
        ])
        self.assertEqual(out["steps"][0]["error"]["message"], "no Ostrel Bridge devices are currently visible")
        self.assertEqual(out["steps"][1]["result"]["structuredContent"]["bridges"],
                         [{"sn": "LATE1", "product": "Ostrel Bridge", "manufacturer": "Ostrel", "release": 256}])
        self.assertEqual(out["steps"][2]["result"]["structuredContent"]["sn"], "late1")
        self.assertEqual(api(server.config_port, cookie, "GET", "/api/ostrel-bridge")[1][0]["sn"], "LATE1")


def uhid_usable():
    return os.path.exists("/dev/uhid") and os.geteuid() == 0


class UhidRoutesTest(unittest.TestCase):
    """The controls of one board through the server's device path. Where /dev/uhid is usable (root and the
    uhid module) the board is a virtual one the kernel exposes, reached through the real hidraw library;
    elsewhere (CI's machines have no uhid module) it is the fake hidapi's board, which logs its reports
    alike."""

    SERIAL = "0A10UHIDBOARD1"

    def board(self):
        """The board's report log and the server's environment."""
        if not uhid_usable():
            fake = Fake()
            fake.set([board(self.SERIAL)])
            return fake.log, fake.env()
        work = tempfile.mkdtemp(prefix="quarn-bridge-uhid-")
        log = os.path.join(work, "reports.log")
        process = subprocess.Popen([sys.executable, os.path.join(HERE, "uhid_board.py"), self.SERIAL, log],
                                   stdout=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        self.assertEqual(process.stdout.readline().strip(), b"ready")
        return log, {}

    def test_controls_through_hidraw(self):
        log, env = self.board()
        if not uhid_usable():
            print("no /dev/uhid here (it needs root and the uhid module): the board is the fake hidapi's",
                  file=sys.stderr)
        server = Server(extra_env=env)
        self.addCleanup(server.stop)
        cookie = sign_in(server)
        port = server.config_port

        def listed():
            status, bridges = api(port, cookie, "GET", "/api/ostrel-bridge")
            return status == 200 and any(entry["sn"] == self.SERIAL for entry in bridges)

        deadline = time.monotonic() + DEADLINE
        while not listed() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(listed())
        target = f"/api/ostrel-bridge/{self.SERIAL.lower()}"
        self.assertEqual(api(port, cookie, "POST", target + "/power", {"source": "usb_pd"}), (200, {"success": True}))
        status, read = api(port, cookie, "GET", target + "/status")
        self.assertEqual((status, read["power_source"], read["led_usb_pd"]), (200, "usb_pd", True))
        self.assertEqual(api(port, cookie, "POST", target + "/reset"), (200, {"success": True}))
        with open(log) as f:
            written = [bytes.fromhex(line.split()[3]) for line in f if line.startswith("W ")]
        self.assertEqual([(w[1], w[2], w[3]) for w in written if w[1] == 5][-2:], [(5, 3, 1), (5, 3, 0)])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--fake-hidapi", required=True)
    parser.add_argument("--modules", required=True)
    args, rest = parser.parse_known_args()
    server_fixture.SERVER_BINARY = os.path.abspath(args.server)
    FAKE_DIR = os.path.abspath(args.fake_hidapi)
    MODULES = args.modules
    unittest.main(argv=[sys.argv[0]] + rest)
