#!/usr/bin/env python3
"""Start-up time of quarn-server: from exec to "Server listening on 0.0.0.0:..." on its output.

One cold start (empty home: the configuration and the private CA are made) is followed by warm starts
(everything on disk). Each run gets free ports and is killed once it listens.

    bench/server/startup_bench.py [--binary build/bin/quarn-server] [--runs 20]
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def private_temp_root():
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    base = os.path.join(runtime, "quarn") if runtime else os.path.join(os.path.expanduser("~"), ".ostrelterminal", "tmp")
    os.makedirs(base, mode=0o700, exist_ok=True)
    return base


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def start_once(binary, home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("TERMINAL_SERVER_CONFIG_FILE", "USERPROFILE", "TLS_CERT_FILE", "TLS_KEY_FILE", "DISPLAY",
                        "WAYLAND_DISPLAY", "SPDLOG_LEVEL")}
    env.update(HOME=home, PORT=str(free_port()), CONFIG_PORT=str(free_port()))
    begin = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in proc.stdout:
            if "Server listening on 0.0.0.0:" in line:
                return time.perf_counter() - begin
        raise RuntimeError("quarn-server ended before it listened")
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--binary", default=os.path.join(root, "build", "src", "server", "quarn-server"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="startup-bench-", dir=private_temp_root())
    try:
        cold = start_once(args.binary, home)
        warm = [start_once(args.binary, home) for _ in range(args.runs)]
    finally:
        shutil.rmtree(home, ignore_errors=True)
    ms = lambda s: s * 1000.0
    print(f"cold start (config and private CA made): {ms(cold):.1f} ms")
    print(f"warm start over {len(warm)} runs: median {ms(statistics.median(warm)):.1f} ms, "
          f"min {ms(min(warm)):.1f} ms, max {ms(max(warm)):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
