"""A peer without credentials against a TCP port of quarn-server, run by the attack tests as another user
(through setpriv). It opens its connections, sends what its mode says, prints one line that starts with
"holding" once it has sent all it could, keeps its connections open until its standard input closes, and
then exits.

    mcp_attacker.py h2 PORT CONNECTIONS STREAMS BYTES   HTTP/2 (prior knowledge), POST streams whose
                                                        bodies of BYTES never end, within flow control
    mcp_attacker.py h1 PORT CONNECTIONS BYTES           HTTP/1.1 POSTs that declare BYTES and send all
                                                        but the last byte
    mcp_attacker.py idle PORT COUNT                     connections that send nothing
    mcp_attacker.py slow PORT SECONDS                   one head, a byte every SECONDS; prints how long
                                                        the server kept the connection"""

import select
import socket
import struct
import sys
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_HEADERS = 4
PIECE = 16000


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field without indexing, name and value in plain (not Huffman) form."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_headers(stream):
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", b"/terminal/mcp")
             + literal(b":authority", b"localhost") + literal(b"content-type", b"application/json"))
    return frame(HEADERS, END_HEADERS, stream, block)


class Http2Connection:
    def __init__(self, port, streams):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setblocking(False)
        self.buffer = b""
        self.window = 65535
        self.streams = {1 + 2 * i: {"window": 65535, "sent": 0} for i in range(streams)}
        self.reset = set()
        self.answered = 0
        self.closed = False
        self.outgoing = PREFACE + frame(SETTINGS, 0, 0) + b"".join(request_headers(s) for s in self.streams)

    def read(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.buffer += data
        while len(self.buffer) >= 9:
            size = int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < 9 + size:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
            payload = self.buffer[9:9 + size]
            self.buffer = self.buffer[9 + size:]
            if kind == WINDOW_UPDATE:
                increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if stream == 0:
                    self.window += increment
                elif stream in self.streams:
                    self.streams[stream]["window"] += increment
            elif kind == RST_STREAM:
                self.reset.add(stream)
            elif kind == HEADERS:
                self.answered += 1
            elif kind == SETTINGS and not flags & 1:
                self.outgoing += frame(SETTINGS, 1, 0)
            elif kind == PING and not flags & 1:
                self.outgoing += frame(PING, 1, 0, payload)
            elif kind == GOAWAY:
                self.closed = True

    def fill(self, target):
        """Queues DATA the windows allow; whether anything was queued."""
        queued = False
        for stream, state in self.streams.items():
            if stream in self.reset:
                continue
            while state["sent"] < target and self.window > 0 and state["window"] > 0:
                n = min(PIECE, target - state["sent"], self.window, state["window"])
                self.outgoing += frame(DATA, 0, stream, b"x" * n)
                state["sent"] += n
                state["window"] -= n
                self.window -= n
                queued = True
        return queued

    def flush(self):
        while self.outgoing and not self.closed:
            try:
                n = self.sock.send(self.outgoing)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            self.outgoing = self.outgoing[n:]

    def sent(self):
        return sum(state["sent"] for state in self.streams.values())


def run_h2(port, connections, streams, size):
    peers = [Http2Connection(port, streams) for _ in range(connections)]
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 3:
        readable, _, _ = select.select([p.sock for p in peers if not p.closed], [], [], 0.2)
        for peer in peers:
            if peer.sock in readable:
                peer.read()
            progressed = peer.fill(size)
            before = len(peer.outgoing)
            peer.flush()
            if progressed or len(peer.outgoing) != before:
                quiet_since = time.monotonic()
        if all(p.closed for p in peers):
            break
    print(f"holding sent={sum(p.sent() for p in peers)} answered={sum(p.answered for p in peers)} "
          f"reset={sum(len(p.reset) for p in peers)}", flush=True)
    return peers


def run_h1(port, connections, size):
    head = (f"POST /terminal/mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    peers = []
    for _ in range(connections):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            continue
        sock.setblocking(False)
        peers.append({"sock": sock, "left": size - 1, "head": head, "open": True, "answer": b""})
    chunk = b"x" * 65536
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 3 and any(p["open"] for p in peers):
        live = [p for p in peers if p["open"]]
        readable, writable, _ = select.select([p["sock"] for p in live], [p["sock"] for p in live], [], 0.2)
        for peer in live:
            sock = peer["sock"]
            if sock in readable:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    peer["open"] = False
                    continue
                peer["answer"] += data
            if sock in writable and (peer["head"] or peer["left"] > 0):
                out = peer["head"] or chunk[:min(len(chunk), peer["left"])]
                try:
                    n = sock.send(out)
                except BlockingIOError:
                    continue
                except OSError:
                    peer["open"] = False
                    continue
                if peer["head"]:
                    peer["head"] = peer["head"][n:]
                else:
                    peer["left"] -= n
                quiet_since = time.monotonic()
    sent = sum(size - 1 - p["left"] for p in peers)
    refused = sum(1 for p in peers if p["answer"].startswith(b"HTTP/1.1 401"))
    print(f"holding sent={sent} refused={refused} connections={len(peers)}", flush=True)
    return [p["sock"] for p in peers]


def run_idle(port, count):
    held = []
    lock = threading.Lock()

    def open_some(n):
        for _ in range(n):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                continue
            with lock:
                held.append(sock)

    workers = [threading.Thread(target=open_some, args=(count // 20 + (1 if i < count % 20 else 0),))
               for i in range(20)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(f"holding {len(held)}", flush=True)
    return held


def run_slow(port, seconds):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    head = b"POST /terminal/mcp HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + b"a" * 200
    started = time.monotonic()
    for byte in head:
        try:
            sock.send(bytes([byte]))
        except OSError:
            break
        readable, _, _ = select.select([sock], [], [], seconds)
        if readable:
            try:
                if not sock.recv(4096):
                    break
            except OSError:
                break
    print(f"holding closed_after={time.monotonic() - started:.1f}", flush=True)
    return [sock]


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = [int(a) for a in sys.argv[3:]]
    if mode == "h2":
        held = run_h2(port, *args)
    elif mode == "h1":
        held = run_h1(port, *args)
    elif mode == "idle":
        held = run_idle(port, *args)
    elif mode == "slow":
        held = run_slow(port, *args)
    else:
        raise SystemExit("unknown mode " + mode)
    sys.stdin.read()
    del held


if __name__ == "__main__":
    main()
