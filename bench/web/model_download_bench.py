"""Speech-model download speed against curl on the same URL, in the same run.

The stand-in hub (tests/web/fake_hub.py) serves a repository with a large weights file from 127.0.0.1.
quarn-server downloads it through POST /api/voice/models/{id}/download (checking its SHA-256, as the
listing carries one); `curl -o` fetches the same file URL as the anchor. Rounds alternate; the best time
of each side counts. Target: quarn's rate >= 0.8x curl's.
Run: model_download_bench.py --server PATH [--size-mib 1024] [--rounds 3]"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))
import server_fixture  # noqa: E402
from server_fixture import free_port  # noqa: E402
from web_fixture import FirstStartServer, get, parse, settings_session  # noqa: E402

REPO = "Qwen/Qwen3-ASR-0.6B"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    server_fixture.SERVER_BINARY = args.server
    work = tempfile.mkdtemp(prefix="quarn-download-bench-")
    hub = web = None
    try:
        weights = os.path.join(work, "weights.bin")
        subprocess.run(["dd", "if=/dev/urandom", f"of={weights}", "bs=1M", f"count={args.size_mib}"], check=True,
                       capture_output=True)
        digest = hashlib.sha256()
        with open(weights, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 22), b""):
                digest.update(chunk)
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            f.write('{"audio_config": {"encoder_layers": 18}, "text_config": {}}')
        port = free_port()
        hub = subprocess.Popen([os.path.join(HERE, "..", "..", "tests", "web", "fake_hub.py"), "--port", str(port)],
                               stdout=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}"
        web = FirstStartServer(extra_env={"QUARN_HUGGINGFACE_URL": base})
        cookie = settings_session(web, "correct-horse-42")
        files = [{"path": "config.json", "source": config, "size": os.path.getsize(config)},
                 {"path": "model.safetensors", "source": weights, "size": os.path.getsize(weights),
                  "sha256": digest.hexdigest()}]
        deadline = time.monotonic() + 60
        while True:
            try:
                raw = get(port, "/_repo", {"Content-Type": "application/json", "Connection": "close"}, "POST",
                          json.dumps({"name": REPO, "files": files}).encode())
                if parse(raw)[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the stand-in hub did not start")
            time.sleep(0.1)

        def call(method, target, body=b""):
            raw = get(web.config_port, target, {"Cookie": cookie, "Content-Type": "application/json"}, method, body)
            status, _, _, _, payload = parse(raw)
            return status, json.loads(payload)

        def quarn(round_):
            models = os.path.join(work, f"models-{round_}")
            started = time.monotonic()
            status, answer = call("POST", "/api/voice/models/qwen3-asr-0.6b/download",
                                  json.dumps({"directory": models, "source": "huggingface"}).encode())
            assert status == 200, answer
            while True:
                _, scan = call("GET", "/api/voice/models?directory=" + models)
                row = next(r for r in scan["models"] if r["id"] == "qwen3-asr-0.6b")
                if "download" not in row:
                    break
                assert row["download"]["status"] != "failed", row
                time.sleep(0.02)
            elapsed = time.monotonic() - started
            assert row["available"], row
            shutil.rmtree(models)
            return elapsed

        def curl(round_):
            target = os.path.join(work, f"curl-{round_}.bin")
            started = time.monotonic()
            subprocess.run(["curl", "-s", "-f", "-o", target, f"{base}/{REPO}/resolve/main/model.safetensors?download=true"],
                           check=True)
            elapsed = time.monotonic() - started
            os.remove(target)
            return elapsed

        times = {"quarn": [], "curl": []}
        for round_ in range(args.rounds):
            times["curl"].append(curl(round_))
            times["quarn"].append(quarn(round_))
        mib = os.path.getsize(weights) / (1 << 20)
        best = {name: min(values) for name, values in times.items()}
        for name in ("curl", "quarn"):
            print(f"{name:6} best {best[name]:.2f} s  {mib / best[name]:.0f} MiB/s  rounds "
                  + " ".join(f"{t:.2f}" for t in times[name]))
        ratio = best["curl"] / best["quarn"]
        print(f"quarn/curl rate ratio {ratio:.2f} (target >= 0.80): {'PASS' if ratio >= 0.8 else 'FAIL'}")
        return 0 if ratio >= 0.8 else 1
    finally:
        if web:
            web.stop()
        if hub:
            hub.kill()
            hub.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
