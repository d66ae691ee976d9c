"""Attacks on the real quarn-server binary by peers that are slow, stalled or not authenticated, each
bounded and on loopback only, with the independent client; prints what each attack cost and whether the
server held its bounds. CTest runs it as client.attack_harness; by hand, as root (the attacks on the MCP
port and a hosted folder run as user nobody, through mcp_attacker.py):
    attack_harness.py --server build/bin/quarn-server
Exit status 0 when every check held, 77 (skipped) when not run as root."""

import argparse
import concurrent.futures
import http.client
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quarn_client import (OP_CONT, OP_PING, OP_TEXT, Client, ConnectionClosed, HandshakeRefused,  # noqa: E402
                          WebSocket, message_body, message_name)
import server_fixture  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

MIB = 1024 * 1024
NOBODY = 65534
MCP_TOKEN = "AttackHarnessToken0123456789abcd"
ATTACKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mcp_attacker.py")
# Another user cannot run an interpreter from root's home.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# How long the server may take to give the memory of an attack back, and to answer during one: far above
# what it needs on a loaded machine (a login under the flood takes milliseconds), far below a stall.
DEADLINE = 60.0
SKIPPED = 77
failures = []


def check(ok, text):
    print(("  ok    " if ok else "  FAIL  ") + text, flush=True)
    if not ok:
        failures.append(text)


def rss(server):
    with open(f"/proc/{server.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def settle(server, idle, label):
    """Waits for the memory of an attack to come back within 32 MiB of the idle figure."""
    started = time.monotonic()
    while (now := rss(server)) - idle >= 32 * MIB and time.monotonic() - started < DEADLINE:
        time.sleep(0.2)
    check(now - idle < 32 * MIB, f"{label}: RSS {now / MIB:.1f} MiB after {time.monotonic() - started:.1f} s, "
          f"idle {idle / MIB:.1f} MiB")


def steady_rss(server):
    """The server's RSS once it has stopped changing by more than 1 MiB between readings a second apart."""
    before = rss(server)
    started = time.monotonic()
    while time.monotonic() - started < DEADLINE:
        time.sleep(1)
        now = rss(server)
        if abs(now - before) < MIB:
            return now
        before = now
    return before


def tls_socket(port, source, timeout=10.0):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        return context.wrap_socket(raw, server_hostname="127.0.0.1")
    except BaseException:
        raw.close()
        raise


def login_and_echo(server):
    """Seconds for a login from the owner's address, and whether a shell echoed through it."""
    started = time.monotonic()
    primary = Client.connect("127.0.0.1", server.port, server.secret)
    login = time.monotonic() - started
    try:
        primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        terminal = Client.connect("127.0.0.1", server.port, server.secret, kind="Terminal",
                                  token=primary.hello_ack["auth_token"], session=session, binary=True)
        terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
        terminal.send({"Input": {"session_id": session, "data": list(b"echo do''ne\r")}})
        terminal.recv_output_until(b"done")
        terminal.close()
        primary.send({"CloseSession": {"session_id": session}})
        return login, True
    finally:
        primary.close()


def hold_many(count, opener, workers=64):
    """Opens `count` connections with `opener` in parallel; returns those that opened."""
    held = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for result in pool.map(lambda i: _try(opener, i), range(count)):
            if result is not None:
                held.append(result)
    return held


def _try(opener, i):
    try:
        return opener(i)
    except (OSError, ssl.SSLError, ConnectionClosed):
        return None


def close_all(sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass


def attack_connection_slots(server, idle):
    print("300 idle TLS connections, 300 idle WebSocket upgrades, 20 slowloris peers, then a login", flush=True)
    sources = [f"127.0.1.{i}" for i in range(1, 41)]
    stop = threading.Event()

    def idle_tls(i):
        return tls_socket(server.port, sources[i % len(sources)])

    def idle_upgrade(i):
        return WebSocket.connect("127.0.0.1", server.port, source=sources[(i + 7) % len(sources)]).sock

    def slowloris(i):
        s = tls_socket(server.port, sources[(i + 13) % len(sources)])
        request = b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        for byte in request:
            if stop.is_set():
                break
            try:
                s.send(bytes([byte]))
            except OSError:
                break
            time.sleep(1)
        return s

    held = hold_many(300, idle_tls) + hold_many(300, idle_upgrade)
    loris = concurrent.futures.ThreadPoolExecutor(20)
    loris_futures = [loris.submit(_try, slowloris, i) for i in range(20)]
    time.sleep(1)
    login, echoed = login_and_echo(server)
    check(login < DEADLINE and echoed, f"login during the flood took {login:.2f} s and echoed: {echoed}")
    # The attacker reopens what the server closed while a second login runs.
    held += hold_many(100, idle_tls)
    login, echoed = login_and_echo(server)
    check(login < DEADLINE and echoed, f"login while the attacker reopens took {login:.2f} s")
    stop.set()
    close_all(held)
    for f in loris_futures:
        s = f.result()
        if s is not None:
            close_all([s])
    loris.shutdown()
    settle(server, idle, "connection flood")


def attack_fragments(server, idle):
    print("40 connections that start a fragmented message and never finish it", flush=True)
    before = rss(server)
    held = []
    for i in range(40):
        try:
            ws = WebSocket.connect("127.0.0.1", server.port, source=f"127.0.2.{i // 8 + 1}")
            ws.send_frame(OP_TEXT, b"x" * 60000, fin=False)
            for _ in range(160):  # 10 MiB more, as far as the server takes it
                ws.send_frame(OP_CONT, b"x" * 65536, fin=False)
        except OSError:
            pass
        else:
            held.append(ws)
    time.sleep(2)
    grown = rss(server) - before
    check(grown < 16 * MIB, f"RSS grew by {grown / MIB:.1f} MiB")
    close_all(w.sock for w in held)
    settle(server, idle, "fragments")


def attempt(server, source, secret):
    try:
        client = Client.connect("127.0.0.1", server.port, secret, source=source)
    except HandshakeRefused as refused:
        return refused.code
    except (OSError, ssl.SSLError, ConnectionClosed):
        return "closed"
    client.close()
    return None


def proofs_checked(server, source):
    return sum(1 for line in server.log_text().splitlines()
               if f"for {source}:" in line and "secret key proof mismatch" in line)


def attack_lockout(server):
    print("five wrong proofs from user nobody on 127.0.0.1, then the owner; 60 guesses after a lock", flush=True)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            outcomes = [attempt(server, "127.0.0.1", "wrong-secret") for _ in range(5)]
            code = 0 if all(o == "AuthenticationFailed" for o in outcomes) and attempt(
                server, "127.0.0.1", server.secret) else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    check(os.waitstatus_to_exitcode(status) == 0, "user nobody was locked out on 127.0.0.1")
    started = time.monotonic()
    check(attempt(server, "127.0.0.1", server.secret) is None,
          f"the owner logged in on 127.0.0.1 in {time.monotonic() - started:.2f} s")

    source = "127.0.3.1"
    for _ in range(5):
        attempt(server, source, "wrong-secret")
    # The log reader may not have the fifth failure yet.
    deadline = time.monotonic() + 10
    while proofs_checked(server, source) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    checked_before = proofs_checked(server, source)
    with concurrent.futures.ThreadPoolExecutor(60) as pool:
        outcomes = list(pool.map(lambda i: attempt(server, source, server.secret), range(60)))
    time.sleep(1)
    checked = proofs_checked(server, source) - checked_before
    check(all(o is not None for o in outcomes), f"60 guesses after the lock refused: {outcomes.count(None)} got in")
    check(checked == 0, f"proofs checked after the lock: {checked}")


def attack_input(server, idle):
    print("50 MB of input to a program that does not read", flush=True)
    primary = Client.connect("127.0.0.1", server.port, server.secret)
    primary.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {}}})
    session = primary.recv_until("SessionCreated")["session_id"]
    terminal = Client.connect("127.0.0.1", server.port, server.secret, kind="Terminal",
                              token=primary.hello_ack["auth_token"], session=session, binary=True)
    terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
    terminal.send({"Input": {"session_id": session,
                             "data": list(b"stty raw -echo; printf 'RE%s\\n' ADY; exec sleep 1000\r")}})
    terminal.recv_output_until(b"READY")
    before = rss(server)
    chunk = list(b"y" * 65536)
    for _ in range(50 * MIB // 65536):
        terminal.send({"Input": {"session_id": session, "data": chunk}})
    pinged = time.monotonic()
    terminal.ws.send_frame(OP_PING, b"harness")
    terminal.send({"StreamStart": {"session_id": str(uuid.uuid4()), "initial_size": {"rows": 24, "cols": 80}}})
    errors, answered = 0, None
    while True:
        message = terminal.recv(skip_pings=False)
        if message_name(message) == "<ping>" and message["<ping>"] == b"harness":
            answered = time.monotonic() - pinged
        elif message_name(message) == "Error":
            if message_body(message)["code"] == "UnknownSession":
                break
            errors += 1
    grown = rss(server) - before
    check(grown < 16 * MIB, f"RSS grew by {grown / MIB:.1f} MiB")
    check(errors > 0, f"{errors} inputs answered 'input buffer full'")
    check(answered is not None and answered < DEADLINE,
          f"a WebSocket ping sent after the input was answered in {answered if answered is None else round(answered, 2)} s")
    primary.send({"CloseSession": {"session_id": session}})
    terminal.close()
    primary.close()
    settle(server, idle, "input")


class Attacker:
    """mcp_attacker.py as user nobody, with room for its connections; `holding()` is its line once it has
    sent what it could, `stop()` lets its connections go."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            ["prlimit", "--nofile=8192:8192", "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             SYSTEM_PYTHON, ATTACKER, *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.process.stdout], daemon=True).start()

    def holding(self, timeout=DEADLINE * 3):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        return line.strip() if line.startswith("holding") else None

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=DEADLINE)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class PeakRss:
    """The highest RSS of the server while it is measured."""

    def __init__(self, server):
        self.server, self.peak, self.running = server, rss(server), True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, rss(self.server))
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def mcp_answers_owner(port, timeout=2.0):
    """Whether the MCP port answers an initialize from the owner on 127.0.0.1."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                           "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                      "clientInfo": {"name": "harness", "version": "1"}}})
        connection.request("POST", "/terminal/mcp", body=body,
                           headers={"Content-Type": "application/json", "Host": "localhost",
                                    "Accept": "application/json, text/event-stream"})
        status = connection.getresponse().status
        connection.close()
        return status == 200
    except (OSError, http.client.HTTPException):
        return False


def folder_answers_owner(port, token, timeout=2.0):
    """Whether a hosted folder trades its share token for a cookie on 127.0.0.1."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(f"GET /?share_token={token} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
            return sock.recv(64).startswith(b"HTTP/1.1 303")
    except OSError:
        return False


def host_folder(server):
    """(port, share token) of a folder the server hosts for a session of its own."""
    folder = os.path.realpath(os.path.join(server.home, "hosted"))
    os.makedirs(folder, exist_ok=True)
    primary = Client.connect("127.0.0.1", server.port, server.secret)
    try:
        primary.send({"CreateSession": {"shell": "/bin/sh", "cwd": folder, "size": {"rows": 24, "cols": 80},
                                        "env": {}}})
        session = primary.recv_until("SessionCreated")["session_id"]
        requests = RequestConnection.connect("127.0.0.1", server.port, server.secret, primary.hello_ack["auth_token"])
        try:
            response = requests.call({"StartStaticHttpServer": {"session_id": session, "path": folder,
                                                                "request_port_forward": False}})
        finally:
            requests.close()
    finally:
        primary.close()
    [(message, _)] = response.messages
    hosted = message_body(message)
    return hosted["port"], hosted["share_token"]


def attack_mcp_memory(server, mcp_port):
    print("the MCP port without a token, from user nobody: 2 HTTP/2 connections x 100 streams of 8 MiB never "
          "ended, 200 HTTP/1.1 bodies of 8 MiB never finished", flush=True)
    idle = steady_rss(server)
    for label, args in (("HTTP/2 streams", ("h2", mcp_port, 2, 100, 8 * MIB)),
                        ("HTTP/1.1 bodies", ("h1", mcp_port, 200, 8 * MIB))):
        peak = PeakRss(server)
        attacker = Attacker(*args)
        line = attacker.holding()
        time.sleep(3)  # the attack holds: the server's memory is watched meanwhile
        highest = peak.stop()
        attacker.stop()
        check(line is not None and highest - idle < 64 * MIB,
              f"{label}: RSS at most {(highest - idle) / MIB:.1f} MiB above idle {idle / MIB:.1f} MiB ({line})")
        settle(server, idle, label)


def attack_slow_head(mcp_port):
    print("an MCP head that trickles in a byte every 2 s, from user nobody", flush=True)
    attacker = Attacker("slow", mcp_port, 2)
    line = attacker.holding(timeout=DEADLINE * 2)
    attacker.stop()
    kept = float(line.split("=")[1]) if line else None
    check(kept is not None and kept < 20, f"the server ended the slow head after {kept} s")


def attack_descriptors(server, mcp_port):
    print("with RLIMIT_NOFILE 1024: 1,100 idle connections from user nobody to the MCP port, then to a hosted "
          "folder; a terminal during each, and the owner served within 5 s after", flush=True)
    folder_port, token = host_folder(server)
    limited = subprocess.run(["prlimit", f"--pid={server.process.pid}", "--nofile=1024:1024"],
                             capture_output=True, text=True)
    check(limited.returncode == 0, f"the server's limit of open files set to 1024 ({limited.stderr.strip()})")
    for label, port, answers in (("MCP port", mcp_port, lambda: mcp_answers_owner(mcp_port)),
                                 ("hosted folder", folder_port, lambda: folder_answers_owner(folder_port, token))):
        attacker = Attacker("idle", port, 1100)
        line = attacker.holding()
        try:
            _, echoed = login_and_echo(server)
            during = "opened" if echoed else "did not echo"
        except (HandshakeRefused, ConnectionClosed, OSError, ssl.SSLError) as failure:
            during = f"failed: {failure!r}"
        check(during == "opened" or during.startswith("failed"), f"{label}: a terminal during the attack {during} ({line})")
        attacker.stop()
        left = time.monotonic()
        while not answers() and time.monotonic() - left < 5:
            time.sleep(0.1)
        waited = time.monotonic() - left
        check(waited < 5, f"{label}: the owner was answered {waited:.1f} s after the attacker left")
        try:
            _, echoed = login_and_echo(server)
        except (HandshakeRefused, ConnectionClosed, OSError, ssl.SSLError) as failure:
            echoed = repr(failure)
        check(echoed is True, f"{label}: a terminal opens after the attack ({echoed})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (one attack connects as user nobody)", flush=True)
        sys.exit(SKIPPED)
    mcp_port = server_fixture.free_port()
    server = server_fixture.Server(binary=args.server,
                                   config={"mcp": {"port": mcp_port, "access_token": MCP_TOKEN}})
    try:
        login_and_echo(server)  # loads every module before the fork, and warms the server up
        idle = steady_rss(server)
        print(f"idle RSS {idle / MIB:.1f} MiB", flush=True)
        attack_connection_slots(server, idle)
        attack_fragments(server, idle)
        attack_lockout(server)
        attack_input(server, idle)
        check(server.wait_for(f"MCP host listening on http://127.0.0.1:{mcp_port}") is not None,
              "the MCP host listens")
        attack_mcp_memory(server, mcp_port)
        attack_slow_head(mcp_port)
        attack_descriptors(server, mcp_port)
    finally:
        server.stop()
    print("all bounds held" if not failures else f"{len(failures)} checks failed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
