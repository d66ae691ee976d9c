"""End-to-end benchmark of a transcription: 60 s of recorded speech (16 kHz mono floats, gzipped) sent as
TranscribeAudio over the request connection of the real server, whose supervised stand-in companion
answers at once, against curl posting the equivalent 16-bit WAV to the same companion. Rounds alternate
between the two; the report gives medians, their ratio (target: at most 2x) and the machine's load.
Run: transcribe_bench.py --server build/bin/quarn-server [--rounds 15]."""

import argparse
import math
import os
import random
import shutil
import stat
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from quarn_client import Client  # noqa: E402
from server_fixture import Server, free_port  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

FAKE_COMPANION = os.path.join(HERE, "..", "..", "tests", "voice", "fake_companion.py")
SECONDS = 60
RATE = 16000


def recording():
    """60 s of a wavering tone with a little noise: float bytes and the 16-bit PCM of the same samples."""
    rng = random.Random(3)
    floats = [0.3 * math.sin(2 * math.pi * (180 + 40 * math.sin(i / 4000)) * i / RATE) + rng.uniform(-0.02, 0.02)
              for i in range(SECONDS * RATE)]
    raw = struct.pack(f"<{len(floats)}f", *floats)
    pcm = struct.pack(f"<{len(floats)}h", *(int(math.copysign(math.floor(abs(v) * 32767 + 0.5), v)) for v in floats))
    return raw, pcm


def wav_file(pcm, path):
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(pcm))
    with open(path, "wb") as f:
        f.write(header + pcm)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quarn-voice-bench-")
    port = free_port()
    base = f"https://127.0.0.1:{port}"

    def install(home):
        target = os.path.join(home, ".ostrelterminal", "bin", "quarn-voice")
        os.makedirs(os.path.dirname(target))
        shutil.copy(FAKE_COMPANION, target)
        os.chmod(target, stat.S_IRWXU)

    server = Server(binary=args.server, prepare=install, extra_env={"FAKE_COMPANION_INSTANT": "1"}, config={
        "asr": {"enabled": True, "load_on_startup": True, "provider": "ostrel-voice",
                "provider_config": {"base_url": base}, "bind_address": "127.0.0.1", "port": port}})
    try:
        if not server.wait_for("quarn-asr-server is ready at " + base):
            raise RuntimeError("the companion did not come up:\n" + server.log_text())
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        token = primary.hello_ack["auth_token"]
        raw, pcm = recording()
        packer = zlib.compressobj(6, zlib.DEFLATED, 31)
        body = packer.compress(raw) + packer.flush()
        wav = os.path.join(work, "speech.wav")
        wav_file(pcm, wav)
        rc = RequestConnection.connect("127.0.0.1", server.port, server.secret, token)
        request = {"TranscribeAudio": {"window_id": 1, "event_id": "bench", "compressed": True, "data": [],
                                       "context": {"kind": "transparent",
                                                   "session_id": "00000000-0000-4000-8000-000000000000"}}}
        curl = ["curl", "-sk", "--fail", "--noproxy", "*", "-F", f"file=@{wav};type=audio/wav",
                base + "/v1/audio/transcriptions"]

        def server_round():
            started = time.perf_counter()
            response = rc.call(request, body=body)
            elapsed = time.perf_counter() - started
            result = response.messages[0][0].get("TranscribeAudioResult", {})
            if result.get("error") or result.get("text") != "instant":
                raise RuntimeError(f"unexpected answer: {response.messages}")
            return elapsed

        def curl_round():
            started = time.perf_counter()
            out = subprocess.run(curl, capture_output=True, text=True, check=True)
            elapsed = time.perf_counter() - started
            if '"instant"' not in out.stdout:
                raise RuntimeError(f"unexpected answer: {out.stdout}")
            return elapsed

        server_round(), curl_round()  # warm-up
        ours, anchor = [], []
        for _ in range(args.rounds):
            ours.append(server_round())
            anchor.append(curl_round())
        rc.close()
        primary.close()
        mine, theirs = statistics.median(ours), statistics.median(anchor)
        print(f"load average {os.getloadavg()[0]:.1f} (1 min)")
        print(f"{SECONDS} s of audio: {len(raw)} float bytes, {len(body)} gzipped, {len(pcm) + 44} WAV bytes")
        print(f"TranscribeAudio through quarn-server: median {mine * 1000:.1f} ms (min {min(ours) * 1000:.1f})")
        print(f"curl posting the WAV (anchor):         median {theirs * 1000:.1f} ms (min {min(anchor) * 1000:.1f})")
        ratio = mine / theirs
        print(f"ratio {ratio:.2f}x (target <= 2x): {'met' if ratio <= 2 else 'MISSED'}")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
