#!/usr/bin/env python3
"""End-to-end benchmark of a login under pre-login churn: while 200 loopback sources keep 8 connections
each coming and going without logging in (as user nobody when run as root), the owner logs in with the
independent client. The anchor is the same login without churn, measured in the same run in alternating
rounds; the target is a churned login at most 2x the anchor. The server finds each new peer's user before
the login starts, so the cost of that lookup under a large socket table is what this measures.

  login_churn_bench.py --server build/bin/quarn-server [--logins 30] [--rounds 2]"""

import argparse
import asyncio
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "client"))

from quarn_client import Client, ConnectionClosed, HandshakeRefused, ProtocolError  # noqa: E402
from server_fixture import Server  # noqa: E402

NOBODY = 65534
SOURCES = 200
PER_SOURCE = 8


async def churn(port):
    """Connections from 127.0.1.1-200 that connect, wait a moment and close, forever."""
    async def one(source):
        while True:
            try:
                _, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
                await asyncio.sleep(0.02)
                writer.close()
            except OSError:
                await asyncio.sleep(0.01)

    await asyncio.gather(*(one(f"127.0.1.{s}") for s in range(1, SOURCES + 1) for _ in range(PER_SOURCE)))


def start_churn(port):
    """A child process that churns until it is killed."""
    pid = os.fork()
    if pid == 0:
        try:
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            asyncio.run(churn(port))
        finally:
            os._exit(0)
    return pid


def sockets_in_table():
    with open("/proc/net/tcp") as f:
        return sum(1 for _ in f) - 1


def logins(server, count):
    """Seconds per complete login (TLS, WebSocket, Hello, proof, HelloAck) of the owner, until it is
    in: a failed attempt is tried again, and its time counts. Also the number of failed attempts."""
    samples, failed = [], 0
    for _ in range(count):
        started = time.perf_counter()
        while True:
            try:
                client = Client.connect("127.0.0.1", server.port, server.secret)
                break
            except (OSError, ConnectionClosed, HandshakeRefused, ProtocolError) as error:
                failed += 1
                print(f"  login attempt failed after {time.perf_counter() - started:.1f} s: {error}", flush=True)
        samples.append(time.perf_counter() - started)
        client.close()
    return samples, failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--logins", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()

    print(f"load average: {os.getloadavg()[0]:.1f}; churn as {'nobody' if os.geteuid() == 0 else 'this user'}")
    server = Server(args.server)
    quiet, churned, tables, failures = [], [], [], 0
    try:
        logins(server, 3)  # warm-up
        for _ in range(args.rounds):
            quiet += logins(server, args.logins)[0]
            child = start_churn(server.port)
            try:
                time.sleep(3)  # let the socket table fill
                tables.append(sockets_in_table())
                samples, failed = logins(server, args.logins)
                churned += samples
                failures += failed
            finally:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
            time.sleep(2)
    finally:
        server.stop()
    anchor, measured = statistics.median(quiet), statistics.median(churned)
    print(f"login without churn (anchor): median {anchor * 1000:.1f} ms, max {max(quiet) * 1000:.1f} ms")
    print(f"login under churn ({SOURCES} sources x {PER_SOURCE}, {max(tables)} sockets in /proc/net/tcp): "
          f"median {measured * 1000:.1f} ms, max {max(churned) * 1000:.1f} ms, {failures} failed attempts")
    ratio = measured / anchor
    print(f"ratio {ratio:.2f} (target at most 2.00): {'met' if ratio <= 2.0 else 'MISSED'}")


if __name__ == "__main__":
    main()
