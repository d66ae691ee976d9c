"""A real server stopped by SIGTERM or SIGINT runs the same ordered shutdown as any other stop: its
supervised speech companion (the stand-in of tests/voice/fake_companion.py) is stopped and reaped before
the process exits with status 0."""

import json
import os
import shutil
import signal
import stat
import tempfile
import unittest

from quarn_client import DEADLINE
from server_fixture import Server, free_port, run_tests

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_COMPANION = os.path.join(HERE, "..", "voice", "fake_companion.py")


def running(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ServerStopTest(unittest.TestCase):
    def start_server(self):
        work = tempfile.mkdtemp(prefix="quarn-stop-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        log = os.path.join(work, "companion.log")
        port = free_port()

        def install(home):
            target = os.path.join(home, ".ostrelterminal", "bin", "quarn-voice")
            os.makedirs(os.path.dirname(target))
            shutil.copy(FAKE_COMPANION, target)
            os.chmod(target, stat.S_IRWXU)

        base = f"https://127.0.0.1:{port}"
        server = Server(prepare=install, extra_env={"FAKE_COMPANION_LOG": log}, config={
            "asr": {"enabled": True, "load_on_startup": True, "provider": "ostrel-voice",
                    "provider_config": {"base_url": base}, "bind_address": "127.0.0.1", "port": port}})
        self.addCleanup(server.stop)
        self.assertIsNotNone(server.wait_for("quarn-asr-server is ready at " + base), server.log_text())
        with open(log) as f:
            starts = [json.loads(line) for line in f if '"pid"' in line]
        self.assertEqual(len(starts), 1, starts)
        companion = starts[0]["pid"]
        self.assertTrue(running(companion))
        return server, companion

    def test_a_stop_signal_stops_and_reaps_the_companion(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                server, companion = self.start_server()
                server.process.send_signal(sig)
                try:
                    status = server.process.wait(timeout=DEADLINE)
                except Exception:
                    self.fail("the server did not stop:\n" + server.log_text())
                server.reader.join(timeout=DEADLINE)
                self.assertEqual(status, 0, server.log_text())
                log = server.log_text()
                for line in (f"Stop requested by {sig.name} pid={server.process.pid}",
                             "Relay server listeners stopped", "Managed ASR child stopped",
                             f"Local server stopped by {sig.name}"):
                    self.assertIn(line, log)
                # Stopped and reaped by the server before it exited, not left for init.
                self.assertFalse(running(companion), f"companion {companion} outlived the server")


if __name__ == "__main__":
    run_tests()
