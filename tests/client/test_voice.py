"""End to end: recorded speech through the real server, its supervised speech companion (the stand-in of
tests/voice/fake_companion.py, recognising with pocketsphinx) and the request connection; the bounds on
compressed and large recordings. Speech is made by espeak-ng and converted by sox."""

import json
import math
import os
import random
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import zlib

from quarn_client import Client, KeptAlive
from server_fixture import Server, free_port, run_tests
from vrq_client import RequestConnection

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_COMPANION = os.path.join(HERE, "..", "voice", "fake_companion.py")
SNAPSHOTS = 7


def gzip_bytes(data, level=6):
    packer = zlib.compressobj(level, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def gzip_zeros(size, piece=1 << 20):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(piece)
    out = [packer.compress(zeros) for _ in range(size // piece)]
    return b"".join(out) + packer.flush()


def wav16(samples_f32, path):
    """A 16 kHz mono 16-bit WAV of float samples, each scaled by 32767 and rounded half away from zero."""
    count = len(samples_f32) // 4
    floats = struct.unpack(f"<{count}f", samples_f32[:count * 4])
    ints = [int(math.copysign(math.floor(abs(max(-1.0, min(1.0, v))) * 32767 + 0.5), v)) for v in floats]
    data = struct.pack(f"<{count}h", *ints)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class VoiceEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-voice-")
        cls.log = os.path.join(cls.work, "companion.log")
        cls.companion_port = free_port()

        def install(home):
            target = os.path.join(home, ".ostrelterminal", "bin", "quarn-voice")
            os.makedirs(os.path.dirname(target))
            shutil.copy(FAKE_COMPANION, target)
            os.chmod(target, stat.S_IRWXU)

        base = f"https://127.0.0.1:{cls.companion_port}"
        # No address of the addon's own: it posts to the companion's port, whatever that is.
        cls.server = Server(prepare=install, extra_env={"FAKE_COMPANION_LOG": cls.log}, config={
            "asr": {"enabled": True, "load_on_startup": True, "provider": "ostrel-voice",
                    "bind_address": "127.0.0.1", "port": cls.companion_port}})
        if not cls.server.wait_for("quarn-asr-server is ready at " + base):
            log = cls.server.log_text()
            cls.server.stop()
            raise RuntimeError("the companion did not come up:\n" + log)
        cls.primary = Client.connect("127.0.0.1", cls.server.port, cls.server.secret)
        for _ in range(SNAPSHOTS):
            cls.primary.recv()
        cls.primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": cls.work, "size": {"rows": 24, "cols": 80},
                                            "env": {}}})
        cls.session = cls.primary.recv_until("SessionCreated")["session_id"]
        cls.token = cls.primary.hello_ack["auth_token"]
        # Request connections live as long as their primary, which must answer pings while tests run.
        cls.kept = KeptAlive(cls.primary)

    @classmethod
    def tearDownClass(cls):
        cls.kept.close()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def transcribe(self, body, compressed=True, rc=None):
        rc = rc or RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret, self.token)
        try:
            request = {"TranscribeAudio": {"window_id": 3, "event_id": "ev", "compressed": compressed, "data": [],
                                           "context": {"kind": "transparent", "session_id": self.session}}}
            response = rc.call(request, body=body)
        finally:
            rc.close()
        self.assertEqual(response.ended, "end", response.text)
        self.assertEqual(len(response.messages), 1, response.messages)
        return response.messages[0][0]

    def uploads(self):
        with open(self.log) as f:
            return [json.loads(line)["upload_bytes"] for line in f if "upload_bytes" in line]

    def test_speech_is_transcribed_as_pocketsphinx_hears_it(self):
        speech, floats, reference = (os.path.join(self.work, n) for n in ("speech.wav", "speech.f32", "ref.wav"))
        subprocess.run(["espeak-ng", "-w", speech, "open the terminal"], check=True)
        subprocess.run(["sox", "--no-dither", speech, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                        "-t", "raw", floats], check=True)
        with open(floats, "rb") as f:
            samples = f.read()
        wav16(samples, reference)
        expected = subprocess.run(["pocketsphinx_continuous", "-infile", reference, "-logfn", "/dev/null"],
                                  capture_output=True, text=True, check=True).stdout.strip()
        result = self.transcribe(gzip_bytes(samples))["TranscribeAudioResult"]
        self.assertIsNone(result.get("error"))
        self.assertEqual(result["text"], expected)
        self.assertEqual((result["window_id"], result["event_id"]), (3, "ev"))
        self.assertIsNotNone(result.get("decompress_ms"))
        self.assertIsNotNone(result.get("transcribe_ms"))
        self.assertEqual(self.uploads()[-1], 44 + 2 * (len(samples) // 4))

    def test_corrupt_and_inflating_recordings(self):
        corrupt = self.transcribe(b"\x1f\x8b\x08\x00garbage")["TranscribeAudioResult"]
        self.assertTrue(corrupt["error"].startswith("Decompression failed: "), corrupt)
        self.assertEqual(corrupt["text"], "")
        self.assertIsNone(corrupt.get("transcribe_ms"))

        bomb = gzip_zeros(1 << 30)
        pid = self.server.process.pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size
        before = rss_kib(pid, "VmRSS")
        result = self.transcribe(bomb)["TranscribeAudioResult"]
        self.assertEqual(result["error"], "Decompression failed: audio exceeds 20 MiB")
        grown = rss_kib(pid, "VmHWM") - before
        self.assertLess(grown, 40 * 1024, f"peak resident size grew by {grown} KiB")

    def test_a_five_minute_recording_arrives_whole(self):
        count = 300 * 16000
        rng = random.Random(7)
        samples = struct.pack(f"<{count}f", *(rng.uniform(-0.5, 0.5) for _ in range(count)))
        body = gzip_bytes(samples, level=1)
        self.assertGreater(len(body), 10 * 1024 * 1024)
        result = self.transcribe(body)["TranscribeAudioResult"]
        self.assertIsNone(result.get("error"))
        self.assertEqual(result["text"], "long recording received")
        self.assertEqual(self.uploads()[-1], 44 + 2 * count)

    def test_oversized_messages_are_refused_alone(self):
        rc = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret, self.token)
        self.addCleanup(rc.close)
        request = {"TranscribeAudio": {"window_id": 3, "event_id": "big", "compressed": True, "data": [],
                                       "context": {"kind": "transparent", "session_id": self.session}}}
        response = rc.call(request, body=os.urandom(33 * 1024 * 1024))
        self.assertEqual(response.ended, "end", response.text)
        (message, _), = response.messages
        self.assertEqual(next(iter(message)), "Error")
        self.assertIn("Message too large", message["Error"]["message"])

        polish = {"PolishVoiceInputText": {"window_id": 1, "component_id": 2, "request_id": "r", "text": "x" * (11 << 20),
                                           "context": {"kind": "transparent", "session_id": self.session}}}
        response = rc.call(polish)
        self.assertNotEqual(response.ended, "end")
        self.assertIn("limit", response.text)
        # The connection goes on.
        self.assertEqual(next(iter(rc.call("Ping").messages[0][0])), "Error")


class WithoutTheCompanionTest(unittest.TestCase):
    """Voice input with the companion's addon on a machine without `quarn-voice`: the answer says what is
    missing and where it is looked for, not only that nothing answered."""

    def test_the_answer_names_the_missing_companion(self):
        server = Server(config={"asr": {"enabled": True, "provider": "ostrel-voice", "port": free_port()}})
        self.addCleanup(server.stop)
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        self.addCleanup(primary.close)
        for _ in range(SNAPSHOTS):
            primary.recv()
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        rc = RequestConnection.connect("127.0.0.1", server.port, server.secret, primary.hello_ack["auth_token"])
        self.addCleanup(rc.close)
        request = {"TranscribeAudio": {"window_id": 1, "event_id": "e", "compressed": True, "data": [],
                                       "context": {"kind": "transparent", "session_id": session}}}
        response = rc.call(request, body=gzip_bytes(bytes(16000 * 4)))
        (message, _), = response.messages
        error = message["TranscribeAudioResult"]["error"]
        self.assertTrue(error.startswith("Voice input needs the speech companion quarn-voice, which is not installed: "
                                         "it is looked for next to quarn-server and in ~/.ostrelterminal/bin/ ("),
                        error)


if __name__ == "__main__":
    run_tests()
