"""Port forward throughput and latency against socat doing the same job in the same run.

A python3 HTTP/1.1 server on 127.0.0.1 is the local service. quarn-server forwards it on a proxy port
(RequestReverseProxy of a protocol client); `socat OPENSSL-LISTEN:...,verify=0,fork TCP:127.0.0.1:...`
is the anchor. Each side is measured alternately:
  - throughput: curl downloads a 512 MiB file over HTTPS (best of the rounds);
  - latency: 200 keep-alive TLS connections each send small requests; p99 of the request times.
Targets: quarn >= 0.8x socat's throughput; quarn's p99 <= 1.5x socat's.
Run: port_forward_bench.py --server PATH [--size-mib 512] [--rounds 3] [--requests 20]"""

import argparse
import asyncio
import http.server
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))
import server_fixture  # noqa: E402
from quarn_client import Client  # noqa: E402
from server_fixture import Server, free_port  # noqa: E402


class Service(http.server.ThreadingHTTPServer):
    request_queue_size = 1024


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def start_service(root):
    port = free_port()
    handler = lambda *a, **k: Handler(*a, directory=root, **k)  # noqa: E731
    httpd = Service(("127.0.0.1", port), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, port


def download(port, ca):
    started = time.monotonic()
    done = subprocess.run(["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{size_download}",
                           f"https://127.0.0.1:{port}/big.bin"], capture_output=True, timeout=600)
    elapsed = time.monotonic() - started
    size = int(done.stdout or b"0")
    return size / elapsed / (1 << 20)


async def one_connection(port, requests, times, context):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context)
    try:
        for _ in range(requests):
            started = time.monotonic()
            writer.write(b"GET /small.txt HTTP/1.1\r\nHost: bench\r\n\r\n")
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length")][0])
            await reader.readexactly(length)
            times.append(time.monotonic() - started)
    finally:
        writer.close()


async def latency(port, connections, requests):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    times = []
    await asyncio.gather(*(one_connection(port, requests, times, context) for _ in range(connections)))
    times.sort()
    return times[int(len(times) * 0.99) - 1] * 1000, statistics.median(times) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()
    server_fixture.SERVER_BINARY = args.server

    work = tempfile.mkdtemp(prefix="quarn-forward-bench-")
    with open(os.path.join(work, "big.bin"), "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(args.size_mib):
            f.write(chunk)
    with open(os.path.join(work, "small.txt"), "w") as f:
        f.write("x" * 512)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"],
                   check=True, capture_output=True)
    httpd, service = start_service(work)
    server = Server()
    client = Client.connect("127.0.0.1", server.port, server.secret)
    socat = None
    try:
        client.send({"RequestReverseProxy": {"target_port": service, "auth_token": client.hello_ack["auth_token"]}})
        ready = client.recv_until("ReverseProxyReady")
        assert not ready.get("error"), ready
        quarn = ready["proxy_port"]
        anchor = free_port()
        socat = subprocess.Popen(["socat", f"OPENSSL-LISTEN:{anchor},reuseaddr,fork,backlog=1024,cert={cert},key={key},verify=0",
                                  f"TCP:127.0.0.1:{service}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        rates = {"quarn": [], "socat": []}
        for _ in range(args.rounds):
            rates["socat"].append(download(anchor, cert))
            rates["quarn"].append(download(quarn, cert))
            print(f"throughput round: socat {rates['socat'][-1]:.0f} MiB/s, quarn {rates['quarn'][-1]:.0f} MiB/s",
                  flush=True)
        waits = {"quarn": [], "socat": []}
        for _ in range(args.rounds):
            waits["socat"].append(asyncio.run(latency(anchor, args.connections, args.requests)))
            waits["quarn"].append(asyncio.run(latency(quarn, args.connections, args.requests)))
            print(f"latency round (p99, median ms): socat {waits['socat'][-1]}, quarn {waits['quarn'][-1]}", flush=True)

        best = {name: max(values) for name, values in rates.items()}
        p99 = {name: min(w[0] for w in values) for name, values in waits.items()}
        median = {name: min(w[1] for w in values) for name, values in waits.items()}
        print(f"load average at start: {load}")
        print(f"throughput {args.size_mib} MiB over HTTPS (best of {args.rounds}): quarn {best['quarn']:.0f} MiB/s, "
              f"socat {best['socat']:.0f} MiB/s, ratio {best['quarn'] / best['socat']:.2f} (target >= 0.80)")
        print(f"{args.connections} keep-alive connections x {args.requests} requests: p99 quarn {p99['quarn']:.1f} ms, "
              f"socat {p99['socat']:.1f} ms, ratio {p99['quarn'] / p99['socat']:.2f} (target <= 1.50); median "
              f"quarn {median['quarn']:.1f} ms, socat {median['socat']:.1f} ms")
    finally:
        if socat:
            socat.terminate()
            socat.wait()
        client.close()
        server.stop()
        httpd.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
