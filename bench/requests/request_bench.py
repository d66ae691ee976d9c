#!/usr/bin/env python3
"""End-to-end benchmark of file transfers over quarn-server's persistent request connection on loopback,
through the full path (TLS, WebSocket, Noise, "VRQ1" frames and credits, the file service): the download
of one large file (`FetchFile`, body streamed from the file) and its upload as a folder stream
(`UploadStart`, written to disk while it arrives). For each, the throughput and the server's peak RSS
during the transfer (VmHWM, reset before each phase). The ceiling is the same bytes from
`openssl s_client` to `s_server` on loopback (TLS only, no framing, no second encryption).

  request_bench.py --server build/bin/quarn-server [--megabytes 1024]"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from quarn_client import Client, message_body, message_name  # noqa: E402
from server_fixture import Server, free_port  # noqa: E402
from vrq_client import RequestConnection, fs_chunk, fs_end, fs_file_begin, fs_file_end  # noqa: E402

SNAPSHOTS = 9
BLOCK = 1 << 20
PIECE = 256 * 1024


def make_file(path, megabytes):
    block = os.urandom(BLOCK)
    with open(path, "wb") as f:
        for _ in range(megabytes):
            f.write(block)


def reset_peak(pid):
    # Writing 5 to clear_refs resets the peak resident set size (VmHWM) to the current one.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def upload_stream(path, name):
    size = os.path.getsize(path)
    yield fs_file_begin(name, size)
    with open(path, "rb") as f:
        while True:
            data = f.read(PIECE)
            if not data:
                break
            yield fs_chunk(data)
    yield fs_file_end(0)
    yield fs_end()


def quarn_transfers(binary, work, source, megabytes):
    server = Server(binary)
    try:
        primary = Client.connect("127.0.0.1", server.port, server.secret)
        for _ in range(SNAPSHOTS):
            primary.recv()
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": work, "size": {"rows": 24, "cols": 80},
                                        "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        rc = RequestConnection.connect("127.0.0.1", server.port, server.secret, primary.hello_ack["auth_token"])
        pid = server.process.pid
        results = {}

        received = [0]
        reset_peak(pid)
        start = time.perf_counter()
        request = rc.request({"FetchFile": {"session_id": session, "path": os.path.basename(source),
                                            "max_size": 1 << 40}})
        rc.body_sinks[request] = lambda data: received.__setitem__(0, received[0] + len(data))
        response = rc.wait(request)
        elapsed = time.perf_counter() - start
        message = response.messages[0][0] if response.messages else {}
        if response.ended != "end" or message_name(message) != "FileContent" or message_body(message).get("error"):
            raise RuntimeError(f"download failed: {response.ended} {response.text} {message}")
        if received[0] != megabytes * BLOCK:
            raise RuntimeError(f"download delivered {received[0]} bytes")
        results["download"] = (elapsed, received[0], peak_kib(pid))

        reset_peak(pid)
        start = time.perf_counter()
        response = rc.call({"UploadStart": {"task_id": "bench", "session_id": session, "dst_dir": "uploaded"}},
                           upload_stream(source, "copy.bin"))
        elapsed = time.perf_counter() - start
        message = response.messages[0][0] if response.messages else {}
        result = message_body(message) if message else {}
        if response.ended != "end" or result.get("error") or result.get("bytes") != megabytes * BLOCK:
            raise RuntimeError(f"upload failed: {response.ended} {response.text} {message}")
        results["upload"] = (elapsed, result["bytes"], peak_kib(pid))
        if subprocess.run(["cmp", source, os.path.join(work, "uploaded", "copy.bin")]).returncode != 0:
            raise RuntimeError("uploaded file differs")
        rc.close()
        primary.close()
        return results
    finally:
        server.stop()


def openssl_transfer(work, source):
    """Seconds for the same bytes through openssl on loopback: `s_client` reads the file and sends it,
    `s_server` writes what it receives, counted here; the clock stops when the whole file has arrived.
    TLS costs the same in both directions, so this one figure is the ceiling of both transfers (s_server
    reading its own stdin races with the connection it accepts, so the other direction is not used)."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    size = os.path.getsize(source)
    port = free_port()
    # The server's stdin stays open: at its end s_server would close the connection.
    server = subprocess.Popen(["openssl", "s_server", "-quiet", "-naccept", "1", "-accept", str(port), "-cert",
                               cert, "-key", key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    client = None
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["sh", "-c", f"ss -ltn | grep -q ':{port} '"]).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("openssl s_server did not start")
            time.sleep(0.02)
        with open(source, "rb") as data:
            start = time.perf_counter()
            client = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{port}"],
                                      stdin=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            received = 0
            while received < size:
                chunk = server.stdout.read1(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
            elapsed = time.perf_counter() - start
    finally:
        for process in (client, server):
            if process is not None:
                process.kill()
                process.wait()
    if received != size:
        raise RuntimeError(f"openssl delivered {received} of {size} bytes")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--megabytes", type=int, default=1024)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quarn-request-bench-")
    try:
        source = os.path.join(work, "data.bin")
        make_file(source, args.megabytes)
        mib = args.megabytes
        quarn = quarn_transfers(args.server, work, source, mib)
        os.remove(os.path.join(work, "uploaded", "copy.bin"))
        print(f"{mib} MiB over loopback")
        print(f"{'transfer':<26} {'MiB/s':>8} {'server peak RSS MiB':>20}")
        for phase in ("download", "upload"):
            elapsed, _, peak = quarn[phase]
            print(f"{'quarn ' + phase:<26} {mib / elapsed:>8.1f} {peak / 1024:>20.1f}", flush=True)
        ceiling = mib / openssl_transfer(work, source)
        print(f"{'openssl s_client->s_server':<26} {ceiling:>8.1f}")
        for phase in ("download", "upload"):
            print(f"quarn {phase} / openssl: {mib / quarn[phase][0] / ceiling:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
