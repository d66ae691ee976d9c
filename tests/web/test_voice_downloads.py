"""Speech-model downloads through the real quarn-server from the stand-in hub (fake_hub.py): resumes,
restarts, checksums, unsafe listings, stalls, progress and the route's refusals.
Run: test_voice_downloads.py --server PATH [unittest options]."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from web_fixture import DEADLINE, FirstStartServer, get, parse, run_tests, settings_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from server_fixture import free_port  # noqa: E402

SECRET = "correct-horse-42"
FAKE_HUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_hub.py")
QWEN = "qwen3-asr-0.6b"  # Qwen/Qwen3-ASR-0.6B on both hubs
QWEN_REPO = "Qwen/Qwen3-ASR-0.6B"
QWEN_CONFIG = b'{"thinker_config": {"audio_config": {"encoder_layers": 18}, "text_config": {}}}'


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quarn-voice-downloads-")
        cls.hub_port = free_port()
        cls.hub = subprocess.Popen([FAKE_HUB, "--port", str(cls.hub_port)], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.hub_port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.hub.poll() is not None:
                    cls.hub.kill()
                    raise RuntimeError("the stand-in hub did not listen")
                time.sleep(0.05)
        base = f"http://127.0.0.1:{cls.hub_port}"
        cls.web = FirstStartServer(extra_env={"QUARN_HUGGINGFACE_URL": base, "QUARN_MODELSCOPE_URL": base + "/",
                                              "QUARN_MODEL_DOWNLOAD_STALL_SECONDS": "2"})
        cls.cookie = settings_session(cls.web, SECRET)
        # A model of three files: a config that makes it a Qwen3-ASR 0.6B, 3 MiB of weights, a readme.
        cls.sources = {"config.json": QWEN_CONFIG, "model.safetensors": os.urandom(3 << 20),
                       "docs/README.md": b"# readme\n"}
        for name, data in cls.sources.items():
            path = os.path.join(cls.work, "src", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.hub.kill()
        cls.hub.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.models = tempfile.mkdtemp(dir=self.work, prefix="models-")
        self.dest = os.path.join(self.models, QWEN)
        self.log_start = len(self.hub_call("GET", "/_log"))

    # ---- helpers --------------------------------------------------------------------------------

    def call(self, method, target, body=b""):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        raw = get(self.web.config_port, target, {"Cookie": self.cookie, "Content-Type": "application/json"},
                  method, data)
        status, _, _, _, payload = parse(raw)
        return status, json.loads(payload) if status != 404 else payload

    def hub_call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        status, _, _, _, payload = parse(get(self.hub_port, path, {"Content-Type": "application/json", "Connection": "close"},
                                            method, data))
        self.assertEqual(status, 200)
        return json.loads(payload)

    def repo(self, repo=QWEN_REPO, **faults):
        """Serves the model with per-file changes: faults[path] = dict of fake_hub.py file keys."""
        files = []
        for name, data in self.sources.items():
            entry = {"path": name, "source": os.path.join(self.work, "src", name), "size": len(data),
                     "sha256": sha256(data)}
            entry.update(faults.get(name, {}))
            files.append(entry)
        files.extend(faults.get("extra", []))
        self.hub_call("POST", "/_repo", {"name": repo, "files": files})

    def start(self, model=QWEN, source="huggingface"):
        status, answer = self.call("POST", f"/api/voice/models/{model}/download",
                                   {"directory": self.models, "source": source})
        self.assertEqual(status, 200, answer)
        return answer

    def row(self, model=QWEN):
        status, answer = self.call("GET", "/api/voice/models?directory=" + self.models)
        self.assertEqual(status, 200)
        return next(r for r in answer["models"] if r["id"] == model)

    def settle(self, model=QWEN):
        """Polls until the download ends; the last row and every progress value seen."""
        seen = []
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            row = self.row(model)
            download = row.get("download")
            if download is None or download["status"] == "failed":
                return row, seen
            if "progress" in download:
                seen.append(download["progress"])
            time.sleep(0.02)
        self.fail("the download did not end")

    def requests_for(self, fragment):
        return [r for r in self.hub_call("GET", "/_log")[self.log_start:] if fragment in r[1]]

    def assert_complete(self):
        for name, data in self.sources.items():
            with open(os.path.join(self.dest, name), "rb") as f:
                self.assertEqual(sha256(f.read()), sha256(data), name)
        left = sorted(os.listdir(self.dest))
        self.assertEqual(left, ["config.json", "docs", "model.safetensors"])

    # ---- cases ----------------------------------------------------------------------------------

    def test_download_completes_with_bounded_progress_and_one_task_per_key(self):
        self.repo(**{"model.safetensors": {"stall": 1 << 20}})  # holds the first task while the second POST comes
        first = self.start()
        self.assertEqual(first, {"id": QWEN, "available": False, "download": {"status": "queued", "progress": 0}})
        second = self.start()
        self.assertFalse(second["available"])
        self.assertIn(second["download"]["status"], ("queued", "downloading"))
        self.assertTrue(os.path.exists(os.path.join(self.dest, "downloading")))
        row, _ = self.settle()
        self.assertEqual(row["download"]["status"], "failed")  # the stall limit (2 s here) ended it
        self.assertEqual(os.path.getsize(os.path.join(self.dest, "model.safetensorspart")), 1 << 20)
        self.assertTrue(os.path.exists(os.path.join(self.dest, ".quarn-download-failed")))
        self.assertFalse(os.path.exists(os.path.join(self.dest, "downloading")))
        self.assertEqual(len(self.requests_for("/api/models/Qwen/Qwen3-ASR-0.6B/tree")), 1)

        # The next POST starts over and resumes the stalled file where it stopped.
        self.repo()
        self.start()
        row, seen = self.settle()
        self.assertEqual(row, {"id": QWEN, "available": True, "path": self.dest})
        self.assertTrue(all(0 <= p <= 100 for p in seen), seen)
        self.assertEqual(seen, sorted(seen))
        self.assert_complete()
        ranges = [r[2] for r in self.requests_for("resolve/main/model.safetensors")]
        self.assertEqual(ranges, [None, f"bytes={1 << 20}-"])
        # A folder that holds files and no marker is answered at once.
        self.assertEqual(self.start(), {"id": QWEN, "available": True, "path": self.dest})

    def test_cut_transfer_resumes_from_modelscope(self):
        self.repo(**{"model.safetensors": {"cut": 1536 * 1024}})
        self.start(source="modelscope")
        row, _ = self.settle()
        self.assertEqual(row["download"]["status"], "failed", row)
        self.assertEqual(os.path.getsize(os.path.join(self.dest, "model.safetensorspart")), 1536 * 1024)
        self.start(source="modelscope")
        row, _ = self.settle()
        self.assertTrue(row["available"], row)
        self.assert_complete()
        files = self.requests_for("FilePath=model.safetensors")
        self.assertEqual([r[2] for r in files], [None, f"bytes={1536 * 1024}-"])
        self.assertEqual(len(self.requests_for("FilePath=docs%2FREADME.md")), 1)  # form-encoded, fetched once

    def prepared(self, name, data):
        path = os.path.join(self.dest, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        with open(os.path.join(self.dest, "downloading"), "wb"):
            pass  # an interrupted download: no early answer

    def test_files_on_disk_are_replaced_or_kept_as_the_listing_says(self):
        weights = self.sources["model.safetensors"]
        # A stale prefix that the hub does not resume (200 to a range): the file starts over.
        self.prepared("model.safetensorspart", b"stale" * 1000)
        # A complete file whose size the listing leaves out: fetched again.
        self.prepared("config.json", b"{}")
        self.repo(**{"model.safetensors": {"ignore_range": True}, "config.json": {"size": None, "sha256": None}})
        self.start()
        row, _ = self.settle()
        self.assertTrue(row["available"], row)
        self.assert_complete()
        self.assertEqual([r[2] for r in self.requests_for("resolve/main/model.safetensors")], ["bytes=5000-"])
        self.assertEqual(len(weights), os.path.getsize(os.path.join(self.dest, "model.safetensors")))

    def test_failures_leave_the_failure_marker(self):
        weights = self.sources["model.safetensors"]
        cases = [
            # A complete temporary file whose size was not listed: the hub answers 416.
            ({"model.safetensors": {"size": None}}, weights, "416"),
            ({"extra": [{"path": "../x", "source": os.path.join(self.work, "src", "config.json"), "size": 2}]},
             None, "repository returned unsafe file path '../x'"),
            ({"model.safetensors": {"sha256": "0" * 64}}, None, "checksum mismatch for 'model.safetensors'"),
            # A complete temporary file of the listed size but other bytes is checked before it is kept.
            ({}, bytes(b ^ 0xFF for b in weights), "checksum mismatch for 'model.safetensors'"),
            # Without a digest the listed size is enforced: a body past it is neither kept nor reported done.
            ({"model.safetensors": {"size": 5, "sha256": None}}, None, "size mismatch for 'model.safetensors'"),
        ]
        for faults, temporary, text in cases:
            with self.subTest(text):
                self.setUp()
                if temporary:
                    self.prepared("model.safetensorspart", temporary)
                self.repo(**faults)
                self.start()
                row, _ = self.settle()
                self.assertEqual(row["download"]["status"], "failed", row)
                self.assertIn(text, row["download"]["message"])
                self.assertFalse(row["available"])
                self.assertTrue(os.path.exists(os.path.join(self.dest, ".quarn-download-failed")))
                if "mismatch" in text:
                    left = os.listdir(self.dest)
                    self.assertNotIn("model.safetensors", left)
                    self.assertNotIn("model.safetensorspart", left)

    def test_route_refusals(self):
        cases = [
            ("/api/voice/models/nope/download", {"directory": "/m", "source": "huggingface"},
             400, "Bad request: unsupported ASR model 'nope'"),
            ("/api/voice/models/qwen3-asr-0.6b/download", {"directory": "  ", "source": "huggingface"},
             400, "Bad request: model directory is required"),
            ("/api/voice/models/parakeet-tdt-0.6b-v3-8bit/download", {"directory": "/m", "source": "modelscope"},
             400, "Bad request: ModelScope does not provide 'parakeet-tdt-0.6b-v3-8bit'"),
            ("/api/voice/models/qwen3-asr-0.6b/download", b"", 400, "Bad request: request body cannot be empty"),
        ]
        for target, body, status, text in cases:
            with self.subTest(target=target, body=body):
                self.assertEqual(self.call("POST", target, body), (status, {"error": text}))
        status, answer = self.call("POST", "/api/voice/models/qwen3-asr-0.6b/download",
                                   {"directory": "/m", "source": "hub"})
        self.assertEqual(status, 400)
        self.assertTrue(answer["error"].startswith("Bad request: invalid JSON body: unknown variant `hub`"), answer)
        # A doubled "/" before "/download" names the same model; one after it is no route.
        self.assertEqual(self.call("POST", "/api/voice/models/nope//download", {"directory": "/m", "source": "huggingface"}),
                         (400, {"error": "Bad request: unsupported ASR model 'nope'"}))
        self.assertEqual(self.call("POST", "/api/voice/models/nope/download/", ["/m", "huggingface"])[0], 404)


if __name__ == "__main__":
    run_tests()
