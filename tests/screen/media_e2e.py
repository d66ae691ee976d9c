#!/usr/bin/env python3
"""The Python viewer against a media server that pushes frames of known bytes.

Starts tests/screen/media_peer.cpp, performs HS1/HS2 with the token it grants, sends START, acknowledges
trunks, repairs single losses from parity and checks every frame byte for byte, with the datagrams of
the server passing a relay that loses some of them (--loss none, 1, 5 or burst20). Along the way it
checks the byte layouts it meets: HS2, the envelope header, the packet-number spaces, the stream tag,
trunk and parity headers and echo acknowledgements.
"""

import argparse
import os
import random
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer as v  # noqa: E402

FRAMES = 40
SEED = 7
TRUNK = 1200
SEQ = 1 << 63
PARITY = 1 << 60
DEADLINE = 120


def frame_bytes(i, seed):
    """The peer's frame i: the same xorshift as media_peer.cpp."""
    m = 0xFFFFFFFF
    x = (seed * 2654435761 + i * 40503 + 1) & m

    def step():
        nonlocal x
        x ^= (x << 13) & m
        x ^= x >> 17
        x ^= (x << 5) & m
        return x

    size = 1000 + step() % 47000
    out = bytearray(step() & 0xFF for _ in range(size))
    out[0:6] = bytes([0, 0, 0, 1, 0x41, 0x9A])
    return bytes(out)


class Relay(threading.Thread):
    """Forwards between one viewer and the server; loses server datagrams that carry video."""

    def __init__(self, server, loss):
        super().__init__(daemon=True)
        self.server = server
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.loss = loss
        self.rng = random.Random(1234)
        self.viewer = None
        self.video_seen = 0
        self.dropped = 0
        self.stop = False

    def lose(self, datagram):
        if len(datagram) < 1000:
            return False
        self.video_seen += 1
        if self.loss == "burst20":
            return 50 <= self.video_seen < 70
        return self.rng.random() < int(self.loss) / 100

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in ready:
                data, addr = s.recvfrom(65536)
                if s is self.front:
                    self.viewer = addr
                    self.back.sendto(data, self.server)
                elif self.viewer:
                    if self.lose(data):
                        self.dropped += 1
                    else:
                        self.front.sendto(data, self.viewer)


class Viewer:
    def __init__(self, server, token, spec=b"main", bind="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind, 0))
        self.spec = spec
        self.server = server
        self.token = token
        self.peer_cid = random.getrandbits(32)
        self.pn = 1
        self.send_lock = threading.Lock()
        self.control = 0
        self.trunks = {}  # frame -> {index: (raw datagram, payload)}
        self.counts = {}  # frame -> trunk count
        self.parity = {}  # frame -> {group: payload}
        self.done = {}  # frame -> bytes
        self.repaired = 0
        self.duplicates = 0
        self.echoed = set()
        self.shape_chunks = {}  # shape id -> {index: piece}
        # When the datagram being read reached the socket (the monotonic clock), if the reader knows.
        self.arrival = None
        self.shapes = []  # (arrival, id, width, height, hot_x, hot_y, pixels) in order of completion
        self.positions = []  # (arrival, shape id, x, y, visible, scale, display width, display height)
        self.clip_in = {}  # transfer -> {index: bytes}
        self.clip_texts = []  # host clipboard texts, in order of completion
        self.clip_acked = set()  # (transfer, index) of our own chunks the server echoed
        self.clip_counter = 0
        self.video_stream = 0
        self.subscribe_results = []  # (stream, status, text) in order of arrival
        self.notices = []  # (stream, text) of the server's notices, in order of arrival

    def handshake(self):
        private = os.urandom(32)
        public = v.public_of(private)
        body = struct.pack("<BIBB", 6, self.peer_cid, 3, 1) + struct.pack("<H", len(self.spec)) + self.spec
        hs1 = v.seal_box(v.hs1_box(self.token, public), public, body)
        self.sock.settimeout(0.5)
        for _ in range(20):  # a lost HS2 is answered again from the server's cache
            self.sock.sendto(hs1, self.server)
            try:
                hs2, _ = self.sock.recvfrom(65536)
                break
            except socket.timeout:
                continue
        else:
            raise SystemExit("no HS2")
        server_public = hs2[:32]
        shared = v.exchange(private, server_public)
        hs2_body = v.open_box(v.hs2_box(shared, self.token, server_public), hs2)
        version, self.server_cid, channels, rate, platform = struct.unpack_from("<BIBHB", hs2_body)
        assert (version, channels, rate, platform) == (6, 2, 48000, 3), (version, channels, rate, platform)
        assert len(hs2_body) >= 9 + 14, len(hs2_body)  # longer once a stream runs: its parameter sets
        keys = v.session_keys(hs1, hs2, shared, self.token)
        self.video_base, self.seq_base, self.epoch, self.mask = v.pn_bases(keys)
        self.cipher = v.ViewerCipher(keys)

    def send(self, ptype, stream, aux, index, number, payload=b""):
        plain = v.inner_packet(ptype, stream, aux, index, number, payload)
        # A watcher's thread acks frames while the test sends input: a packet number used twice is a
        # replay, which the server echoes without acting on it.
        with self.send_lock:
            pn = self.pn
            self.pn += 1
        self.sock.sendto(self.cipher.seal(self.server_cid, self.epoch, stream ^ self.mask, SEQ | pn, plain), self.server)

    def start(self):
        self.control += 1
        self.send(5, 0, 0, 0, self.control)

    def ack(self, frame, block):
        got = self.trunks.get(frame, {})
        bits = sum(1 << k for k in range(32) if block * 32 + k in got)
        self.send(2, self.video_stream, 0, block * 32, frame, struct.pack("<I", bits))

    def take_trunk(self, frame, index, count, raw, payload):
        self.counts[frame] = count
        got = self.trunks.setdefault(frame, {})
        if index in got:
            self.duplicates += 1
        got[index] = (raw, payload)
        self.ack(frame, index // 32)

    def repair(self, frame):
        got = self.trunks.get(frame, {})
        for group, p in list(self.parity.get(frame, {}).items()):
            first, count, body_len, frame_len = struct.unpack_from("<HHHI", p)
            assert body_len == 1229 and first == group * 8, (body_len, first, group)
            missing = [i for i in range(first, first + count) if i not in got]
            if len(missing) != 1:
                continue
            i = missing[0]
            length = 13 + min(TRUNK, frame_len - TRUNK * i) + 16
            body = bytearray(p[10 : 10 + 1229])
            for k in range(first, first + count):
                if k != i:
                    raw = got[k][0][15:]
                    for j in range(len(raw)):
                        body[j] ^= raw[j]
            header = struct.pack("<IBHQ", self.peer_cid, self.epoch, self.mask, self.video_base + (frame << 20) + i)
            _, plain = self.cipher.open(header + bytes(body[:length]))
            (ptype, stream, aux, index, number, payload), = v.inner_packets(plain)
            assert (ptype, index, number) == (2, i, frame)
            self.repaired += 1
            self.take_trunk(frame, i, aux, header + bytes(body[:length]), payload)

    def complete(self, frame):
        got = self.trunks.get(frame, {})
        n = self.counts.get(frame)
        if n is None or frame in self.done or len(got) < n:
            return
        data = b"".join(got[i][1] for i in range(n))
        assert data[:4] == b"VTTM", data[:4]
        self.done[frame] = data[28:]

    def arrived(self):
        return time.monotonic() if self.arrival is None else self.arrival

    def take_shape_chunk(self, p):
        magic, sid, index, count, total = struct.unpack_from("<4sIHHI", p)
        assert magic == b"CSH1", magic
        got = self.shape_chunks.setdefault(sid, {})
        if got is None or index in got:
            return
        got[index] = p[16:]
        if len(got) == count:
            image = b"".join(got[i] for i in range(count))
            assert len(image) == total, (len(image), total)
            self.shape_chunks[sid] = None
            iid, w, h, hx, hy, mask, _ = struct.unpack_from("<IHHhhBB", image)
            assert iid == sid and mask == 0 and len(image) == 14 + w * h * 4, (iid, sid, mask, len(image))
            self.shapes.append((self.arrived(), sid, w, h, hx, hy, image[14:]))

    def take_clipboard(self, p):
        transfer, total, index, flag = struct.unpack_from("<IIHB", p)
        got = self.clip_in.setdefault(transfer, {})
        if got is None:
            return
        got[index] = p[11:]
        if sum(len(b) for b in got.values()) >= total:
            self.clip_in[transfer] = None
            self.clip_texts.append(b"".join(got[i] for i in sorted(got)).decode())

    def clipboard_chunks(self, text, piece=1000):
        """Our clipboard text as (transfer, index, payload) chunks of a new transfer."""
        self.clip_counter += 1
        data = text.encode()
        out = []
        for i in range(0, max(len(data), 1), piece):
            out.append((self.clip_counter, i // piece,
                        struct.pack("<IIHB", self.clip_counter, len(data), i // piece, 0) + data[i:i + piece]))
        return out

    def receive(self, datagram):
        (cid, epoch, tag, pn), plain = self.cipher.open(datagram)
        assert cid == self.peer_cid and epoch == self.epoch, (cid, epoch)
        for ptype, stream, aux, index, number, payload in v.inner_packets(plain):
            assert stream ^ self.mask == tag
            if ptype in (2, 22):
                self.video_stream = stream  # acknowledgements name the stream they answer
            if ptype == 2:
                assert pn == self.video_base + (number << 20) + index, "video packet number"
                assert len(payload) <= TRUNK and index < aux
                self.take_trunk(number, index, aux, datagram, payload)
                self.repair(number)
                self.complete(number)
            elif ptype == 22:
                assert pn == (self.video_base + (number << 20) + index) | PARITY, "parity packet number"
                assert len(payload) == 1239
                self.parity.setdefault(number, {})[index] = payload
                self.repair(number)
                self.complete(number)
            else:
                assert pn >> 63 == 1, "sequenced packet number"
                if ptype == 6:  # keep-alive: 12 zero bytes and the round trip; echoed
                    assert len(payload) == 16 and payload[:12] == bytes(12)
                    self.send(6, stream, aux, index, number)
                elif ptype == 7:
                    return False
                elif ptype == 3:  # an input packet's echo
                    self.echoed.add(number)
                elif ptype == 24:
                    self.positions.append((self.arrived(),) + struct.unpack("<IiiBBHH", payload))
                elif ptype == 26 and not payload:  # the echo of one of our clipboard chunks
                    self.clip_acked.add((number, index))
                elif ptype == 26:
                    self.send(ptype, stream, aux, index, number)
                    self.take_clipboard(payload)
                elif ptype == 23:
                    self.send(ptype, stream, aux, index, number)
                    self.take_shape_chunk(payload)
                elif ptype == 28:
                    self.send(ptype, stream, aux, index, number)
                    sub_stream, status, length = struct.unpack("<HBH", payload[:5])
                    result = (sub_stream, status, payload[5:5 + length].decode())
                    if result not in self.subscribe_results:  # a resend crossing its echo comes twice
                        self.subscribe_results.append(result)
                elif ptype == 30:
                    self.send(ptype, stream, aux, index, number)
                    notice_stream, length = struct.unpack("<HH", payload[:4])
                    notice = (notice_stream, payload[4:4 + length].decode())
                    if notice not in self.notices:  # a resend crossing its echo comes twice
                        self.notices.append(notice)
                elif ptype >= 20:
                    self.send(ptype, stream, aux, index, number)
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True)
    ap.add_argument("--loss", default="none")
    args = ap.parse_args()

    peer = subprocess.Popen([args.peer, str(FRAMES), str(SEED)], stdout=subprocess.PIPE, text=True)
    first = peer.stdout.readline().split()
    assert first[0] == "port", first
    server = ("127.0.0.1", int(first[1]))
    token = bytes.fromhex(first[3])
    relay = None
    if args.loss != "none":
        relay = Relay(server, args.loss)
        relay.start()
        server = relay.front.getsockname()

    outcome = []
    reader = threading.Thread(target=lambda: outcome.extend(line.split() for line in peer.stdout), daemon=True)
    viewer = Viewer(server, token)
    viewer.handshake()
    reader.start()
    viewer.start()
    viewer.sock.settimeout(0.2)
    until = time.monotonic() + DEADLINE
    running = True
    while running and time.monotonic() < until:
        try:
            data, _ = viewer.sock.recvfrom(65536)
        except socket.timeout:
            if peer.poll() is not None:
                break
            continue
        running = viewer.receive(data)
    peer.wait(timeout=30)
    reader.join(timeout=5)
    if relay:
        relay.stop = True

    delivered = [int(o[1]) for o in outcome if o and o[0] == "delivered"]
    retx = sum(int(o[3]) for o in outcome if o and o[0] == "delivered")
    failures = [o for o in outcome if o and o[0] in ("dropped", "refused")]
    bad = [f for f in range(1, FRAMES + 1) if viewer.done.get(f) != frame_bytes(f, SEED)]
    print(f"loss={args.loss} frames={FRAMES} delivered={len(delivered)} viewer_whole={FRAMES - len(bad)} "
          f"relay_dropped={relay.dropped if relay else 0} parity_repairs={viewer.repaired} "
          f"retransmissions={retx} duplicates={viewer.duplicates}")
    ok = peer.returncode == 0 and not failures and delivered == list(range(1, FRAMES + 1)) and not bad
    if args.loss != "none":
        ok = ok and relay.dropped > 0
    print("1 passed, 0 failed" if ok else f"0 passed, 1 failed: {failures} missing={bad[:10]}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
