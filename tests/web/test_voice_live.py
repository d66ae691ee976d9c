"""Live transcription through the real quarn-server: the WebSocket upgrade on the configuration port, its
refusals, and the relay to the stand-in companion's live endpoint (pocketsphinx on the audio received).
Run with a python3 that has aiohttp and websockets: test_voice_live.py --server PATH [unittest options]."""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

from test_voice_routes import TOKEN, VoiceCase, start_companion
from web_fixture import DEADLINE, exchange, parse, run_tests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from server_fixture import free_port  # noqa: E402

LIVE = "/api/voice/transcribe/live"
RFC_KEY, RFC_ACCEPT = "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def speech_blocks(work, words):
    """16 kHz mono Float32 little-endian blocks of 341 samples: espeak-ng speaking `words`, then 1 s of silence."""
    wav, raw = os.path.join(work, "speech.wav"), os.path.join(work, "speech.f32")
    subprocess.run(["espeak-ng", "-s", "140", "-w", wav, words], check=True)
    subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-L", "-t", "raw", raw,
                    "pad", "0", "1"], check=True)
    with open(raw, "rb") as f:
        data = f.read()
    step = 341 * 4
    return [data[i:i + step] for i in range(0, len(data), step)]


class LiveCase(VoiceCase):
    def upgrade(self, target=LIVE, key=RFC_KEY, **extra):
        lines = [f"GET {target} HTTP/1.1", f"Host: localhost:{self.web.config_port}", "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Version: 13", f"Cookie: {self.cookie}"]
        if key:
            lines.append(f"Sec-WebSocket-Key: {key}")
        lines += [f"{name}: {value}" for name, value in extra.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def frames(self, raw):
        """(opcode, payload) of the unmasked frames that follow the 101 head."""
        head, _, rest = raw.partition(b"\r\n\r\n")
        out = []
        while len(rest) >= 2:
            opcode, length, at = rest[0] & 0x0F, rest[1] & 0x7F, 2
            if length == 126:
                length, at = int.from_bytes(rest[2:4], "big"), 4
            out.append((opcode, rest[at:at + length]))
            rest = rest[at + length:]
        return head.decode("latin-1"), out

    async def session(self, body):
        uri = f"ws://localhost:{self.web.config_port}{LIVE}"
        async with websockets.connect(uri, extra_headers={"Cookie": self.cookie}, max_size=1 << 20,
                                      open_timeout=DEADLINE, close_timeout=DEADLINE) as ws:
            return await asyncio.wait_for(body(ws), DEADLINE)


class RefusalTest(LiveCase):
    @classmethod
    def setUpClass(cls):
        cls.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def test_handshake_and_unavailable_companion(self):
        head, frames = self.frames(exchange(self.web.config_port, self.upgrade()))
        self.assertTrue(head.startswith("HTTP/1.1 101"), head)
        self.assertIn(f"Sec-WebSocket-Accept: {RFC_ACCEPT}", head)
        self.assertEqual(frames[0][0], 1)
        error = json.loads(frames[0][1])
        self.assertEqual(list(error), ["message", "type"])
        self.assertEqual(error["type"], "error")
        self.assertTrue(error["message"].startswith("Live transcription is unavailable: "), error)
        self.assertEqual(frames[1][0], 8)  # then a close

    def test_refusals(self):
        port = self.web.config_port
        self.assertEqual(exchange(port, self.upgrade(key=None)), b"")
        self.assertEqual(parse(exchange(port, self.upgrade(target="/api/voice")))[0], 404)
        self.assertEqual(parse(exchange(port, self.upgrade(target="/api/health")))[0], 404)
        cross = exchange(port, self.upgrade(Origin="http://evil.example"))
        self.assertFalse(cross.startswith(b"HTTP/1.1 101"), cross)
        no_cookie = self.upgrade().replace(f"Cookie: {self.cookie}\r\n".encode(), b"")
        self.assertEqual(exchange(port, no_cookie), b"")


class CompanionCase(LiveCase):
    """A server attached to its own stand-in companion; `server_env` goes to the server."""
    server_env = {}

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-voice-live-")
        cls.log = os.path.join(cls.work, "companion.log")
        cls.port = free_port()
        cls.companion = start_companion(cls.port, cls.log)
        try:
            cls.start_server(cls.server_env)
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.companion.kill()
            cls.companion.wait()
            raise

    def setUp(self):
        server = {"port": self.port, "host": "127.0.0.1", "modelPath": "/models", "modelRelativePath": "tiny",
                  "device": "cpu", "accessToken": TOKEN}
        self.put(server=server)
        self.ok("POST", "/api/voice/server/start")
        self.put(server=server, enabled=False)  # the bridge does not look at the switch

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.companion.kill()
        cls.companion.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def logged(self, key):
        with open(self.log) as f:
            return [record[key] for record in map(json.loads, f) if key in record]

    def logged_at_least(self, key, count):
        """The companion's values of `key` once it has logged `count` of them, or at the deadline."""
        deadline = time.monotonic() + DEADLINE
        while len(values := self.logged(key)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return values


class RelayTest(CompanionCase):
    def test_speech_is_transcribed_and_only_text_comes_back(self):
        blocks = speech_blocks(self.work, "the weather is nice today")
        before = len(self.logged("live_block"))

        async def body(ws):
            await ws.ping()  # answered by the server, not passed on
            for block in blocks:
                await ws.send(block)
            seen = []
            while True:
                message = await ws.recv()
                self.assertIsInstance(message, str)  # the companion's binary message stays behind
                seen.append(json.loads(message))
                if seen[-1]["type"] == "final":
                    return seen
        seen = asyncio.run(self.session(body))
        self.assertIn("partial", [m["type"] for m in seen])
        self.assertIn("weather", seen[-1]["text"])
        # The companion answers once it has heard half a second of silence, so the last blocks of the
        # padding may still be on their way to it when the final arrives.
        self.assertEqual(self.logged_at_least("live_block", before + len(blocks))[before:], [len(b) for b in blocks])
        self.assertEqual(self.logged("live_ping"), [])

    def test_a_burst_and_the_close_after_it_arrive_whole_and_in_order(self):
        texts = [json.dumps({"type": "note", "n": n}) for n in range(60)]
        ended = len(self.logged("live_end"))

        async def body(ws):
            for n, text in enumerate(texts):
                await ws.send(text)
                if n % 20 == 0:
                    await ws.ping()  # answered by the server, not passed on
            await ws.close()
        asyncio.run(self.session(body))
        self.logged_at_least("live_end", ended + 1)
        self.assertEqual([t for t in self.logged("live_text") if '"note"' in t], texts)
        self.assertEqual(self.logged("live_ping"), [])

    def test_companion_close_reaches_the_browser_without_its_code(self):
        async def body(ws):
            await ws.send(json.dumps({"type": "close_me"}))
            with self.assertRaises(websockets.ConnectionClosed):
                while True:
                    self.assertIsInstance(await ws.recv(), str)
            return ws.close_code, ws.close_reason
        code, reason = asyncio.run(self.session(body))
        self.assertNotEqual(code, 4001)
        self.assertEqual(reason, "")
        self.assertIn('{"type": "close_me"}', self.logged("live_text"))


class IdleCloseTest(CompanionCase):
    IDLE = 3
    server_env = {"QUARN_LIVE_TRANSCRIPTION_IDLE_SECONDS": str(IDLE)}

    def test_a_session_stays_open_while_talking_and_closes_once_silent(self):
        ended = len(self.logged("live_end"))

        async def body(ws):
            # Messages a fraction of the idle time apart, for longer than the idle time: a send on a
            # closed session raises.
            talking_until = time.monotonic() + self.IDLE * 1.5
            while time.monotonic() < talking_until:
                await ws.send(json.dumps({"type": "keepalive"}))
                await asyncio.sleep(self.IDLE / 12)
            silent_from = time.monotonic()
            with self.assertRaises(websockets.ConnectionClosed):
                while True:
                    self.assertIsInstance(await ws.recv(), str)
            return time.monotonic() - silent_from, ws.close_code
        silent, code = asyncio.run(self.session(body))
        self.assertGreater(silent, self.IDLE / 2)
        self.assertEqual(code, 1000)
        # The companion's connection is dropped with it.
        self.assertGreater(len(self.logged_at_least("live_end", ended + 1)), ended,
                           "the companion's session stayed open")


class StopDuringSessionTest(CompanionCase):
    def test_a_server_stopped_during_a_session_exits_cleanly(self):
        process = self.web.server.process

        async def body(ws):
            await ws.send(json.dumps({"type": "keepalive"}))
            while '{"type": "keepalive"}' not in self.logged("live_text"):  # relayed: the session is up
                await asyncio.sleep(0.05)
            process.send_signal(signal.SIGTERM)
            with self.assertRaises(websockets.ConnectionClosed):
                while True:
                    await ws.recv()
        asyncio.run(self.session(body))
        try:
            status = process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("the server did not stop:\n" + self.web.server.log_text())
        self.assertEqual(status, 0, self.web.server.log_text())


if __name__ == "__main__":
    run_tests()
