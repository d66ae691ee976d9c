"""The client side of quarn-server's persistent request connection, written from the protocol
descriptions: "VRQ1" frames (44-byte little-endian header and payload) carried one per encrypted
WebSocket message behind the transport type byte 3, requests and responses made of messages whose JSON
metadata and body travel in chunks, credit-based flow control with window updates, and the folder-stream
format of uploads and downloads. Built on quarn_client's connection, handshake and encryption."""

import collections
import json
import os
import struct
import uuid

from quarn_client import Client, ConnectionClosed, ProtocolError, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT

REQUEST_START, RESPONSE_START, MESSAGE_START, METADATA_CHUNK, BODY_CHUNK, MESSAGE_END, REQUEST_END, CANCEL, \
    ERROR, WINDOW_UPDATE = range(1, 11)
KIND_NAMES = {1: "RequestStart", 2: "ResponseStart", 3: "MessageStart", 4: "MetadataChunk", 5: "BodyChunk",
              6: "MessageEnd", 7: "RequestEnd", 8: "Cancel", 9: "Error", 10: "WindowUpdate"}
HEADER = struct.Struct("<4sBBH16sIIIQ")
ABSENT = 0xFFFFFFFFFFFFFFFF
MAX_FRAME = 61440
MAX_PAYLOAD = MAX_FRAME - HEADER.size
TRANSPORT_TAG = 3
MESSAGE_CREDIT = 2
CONNECTION_CREDIT = 128
MAX_WINDOW_BYTES = 8388608  # the most either side lets one connection have in flight


def new_id():
    return uuid.uuid4().bytes


class Frame:
    __slots__ = ("kind", "request_id", "sequence", "chunk", "total", "payload")

    def __init__(self, kind, request_id, sequence=0, chunk=0, total=None, payload=b""):
        self.kind, self.request_id, self.sequence, self.chunk = kind, request_id, sequence, chunk
        self.total, self.payload = total, payload

    def encode(self, flags=0, declared_length=None, version=1, magic=b"VRQ1"):
        length = len(self.payload) if declared_length is None else declared_length
        total = ABSENT if self.total is None else self.total
        return HEADER.pack(magic, version, self.kind, flags, self.request_id, self.sequence, self.chunk, length,
                           total) + self.payload

    @classmethod
    def decode(cls, data):
        if len(data) < HEADER.size or len(data) > MAX_FRAME:
            raise ProtocolError(f"bad frame size {len(data)}")
        magic, version, kind, flags, rid, sequence, chunk, length, total = HEADER.unpack_from(data)
        if magic != b"VRQ1" or version != 1 or not 1 <= kind <= 10 or flags != 0 or length != len(data) - HEADER.size:
            raise ProtocolError("bad frame header")
        return cls(kind, rid, sequence, chunk, None if total == ABSENT else total, bytes(data[HEADER.size:]))

    def text(self):
        return self.payload.decode("utf-8", "replace")

    def __repr__(self):
        return f"Frame({KIND_NAMES.get(self.kind, self.kind)}, {uuid.UUID(bytes=self.request_id)}, seq={self.sequence})"


# ---- folder streams ----------------------------------------------------------------------------------

def fs_file_begin(path, size):
    name = path.encode()
    return b"\x01" + struct.pack("<H", len(name)) + name + struct.pack("<Q", size)


def fs_chunk(data):
    return b"\x02" + struct.pack("<I", len(data)) + data


def fs_file_end(missing=0):
    return b"\x03" + struct.pack("<Q", missing)


def fs_end():
    return b"\x04"


def fs_error(text):
    raw = text.encode()
    return b"\x05" + struct.pack("<H", len(raw)) + raw


def folder_stream(root, name=None, piece=65536):
    """The folder stream of one folder (breadth first, files only) as a generator of byte pieces."""
    name = os.path.basename(root.rstrip("/")) if name is None else name
    queue = collections.deque([(root, name)])
    while queue:
        folder, prefix = queue.popleft()
        for entry in sorted(os.scandir(folder), key=lambda e: e.name):
            stream_name = f"{prefix}/{entry.name}" if prefix else entry.name
            if entry.is_dir(follow_symlinks=False):
                queue.append((entry.path, stream_name))
            elif entry.is_file(follow_symlinks=False):
                size = entry.stat().st_size
                yield fs_file_begin(stream_name, size)
                with open(entry.path, "rb") as f:
                    while True:
                        data = f.read(piece)
                        if not data:
                            break
                        yield fs_chunk(data)
                yield fs_file_end(0)
    yield fs_end()


class FolderStreamDecoder:
    """Turns received folder-stream bytes into files under `destination` (the client's side of a
    download); records every frame kind met, in order, in `events`."""

    def __init__(self, destination=None):
        self.destination = destination
        self.buffer = bytearray()
        self.events = []
        self.file = None
        self.chunk_left = 0
        self.finished = False

    def push(self, data):
        self.buffer += data
        while self.buffer and not self.finished:
            if self.chunk_left:
                take = bytes(self.buffer[:self.chunk_left])
                del self.buffer[:len(take)]
                self.chunk_left -= len(take)
                if self.file:
                    self.file.write(take)
                continue
            kind = self.buffer[0]
            if kind == 1:
                if len(self.buffer) < 3:
                    return
                (n,) = struct.unpack_from("<H", self.buffer, 1)
                if len(self.buffer) < 3 + n + 8:
                    return
                path = bytes(self.buffer[3:3 + n]).decode()
                (size,) = struct.unpack_from("<Q", self.buffer, 3 + n)
                del self.buffer[:3 + n + 8]
                self.events.append(("begin", path, size))
                if self.destination is not None:
                    target = os.path.join(self.destination, path)
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    self.file = open(target, "wb")
            elif kind == 2:
                if len(self.buffer) < 5:
                    return
                (n,) = struct.unpack_from("<I", self.buffer, 1)
                del self.buffer[:5]
                self.chunk_left = n
            elif kind == 3:
                if len(self.buffer) < 9:
                    return
                (missing,) = struct.unpack_from("<Q", self.buffer, 1)
                del self.buffer[:9]
                self.events.append(("end", missing))
                if self.file:
                    self.file.close()
                    self.file = None
            elif kind == 4:
                del self.buffer[:1]
                self.events.append(("stream-end",))
                self.finished = True
            elif kind == 5:
                if len(self.buffer) < 3:
                    return
                (n,) = struct.unpack_from("<H", self.buffer, 1)
                if len(self.buffer) < 3 + n:
                    return
                self.events.append(("error", bytes(self.buffer[3:3 + n]).decode()))
                self.finished = True
            elif kind == 6:
                if len(self.buffer) < 3:
                    return
                (n,) = struct.unpack_from("<H", self.buffer, 1)
                if len(self.buffer) < 5 + n:
                    return
                (r,) = struct.unpack_from("<H", self.buffer, 3 + n)
                if len(self.buffer) < 5 + n + r:
                    return
                self.events.append(("skip", bytes(self.buffer[3:3 + n]).decode(),
                                    bytes(self.buffer[5 + n:5 + n + r]).decode()))
                del self.buffer[:5 + n + r]
            else:
                raise ProtocolError(f"unknown folder frame kind {kind}")


# ---- the connection ----------------------------------------------------------------------------------

class Response:
    """The answer to one request as it arrived: messages (metadata dicts) with their bodies, and how the
    answer ended ("end", "cancel" or "error" with the text)."""

    def __init__(self):
        self.started = False
        self.messages = []  # [message dict, body bytes or None]
        self.sequences = []
        self.ended = None
        self.text = None
        self.meta = {}
        self.body = {}
        self.total = {}


class RequestConnection:
    def __init__(self, client):
        self.client = client
        self.ws = client.ws
        self.cipher = client.cipher
        self.credit = {}  # (request id, sequence) -> credit for messages this side sends
        self.connection_credit = CONNECTION_CREDIT
        self.responses = {}
        self.held = set()  # request ids whose response credit is not returned
        self.held_credit = collections.defaultdict(int)
        self.body_sinks = {}  # request id -> callable(bytes) instead of keeping the body
        self.frames = collections.deque()  # received frames not applied to responses (for raw tests)
        self.raw = False
        # With grow_windows, each response message's window doubles every round (a window's worth of
        # chunks) up to the window bound, as the app's reader widens it on a fast link; otherwise every
        # window stays at MESSAGE_CREDIT.
        self.grow_windows = False
        self.windows = {}  # (request id, sequence) -> [window, chunks this round]

    @classmethod
    def connect(cls, host, port, secret, token, encryption=True):
        return cls(Client.connect(host, port, secret, kind="Request", token=token, encryption=encryption))

    def close(self):
        self.client.close()

    # -- frames --

    def send_plain(self, plaintext):
        for frame in self.cipher.encrypt(plaintext):
            self.ws.send_binary(frame)

    def send_frame(self, frame, **encode_options):
        self.send_plain(bytes([TRANSPORT_TAG]) + frame.encode(**encode_options))

    def recv_frame(self):
        """The next request-transport frame from the server; ConnectionClosed at the end."""
        while True:
            opcode, payload = self.ws.recv_frame()
            if opcode == OP_CLOSE:
                raise ConnectionClosed("server sent Close: " + payload[2:].decode(errors="replace"))
            if opcode in (OP_PING, OP_PONG):
                continue
            if opcode != OP_BINARY:
                raise ProtocolError(f"unexpected opcode {opcode}")
            plaintext = self.cipher.decrypt(payload)
            if plaintext is None:
                continue
            if plaintext[0] != TRANSPORT_TAG:
                raise ProtocolError(f"unexpected transport tag {plaintext[0]}")
            return Frame.decode(plaintext[1:])

    def grant(self, request_id, sequence, credit=1):
        self.send_frame(Frame(WINDOW_UPDATE, request_id, sequence, payload=struct.pack("<I", credit)))

    def pump(self):
        """Reads one frame and applies it: credit for this side's messages, or a part of a response."""
        frame = self.recv_frame()
        if frame.kind == WINDOW_UPDATE:
            (credit,) = struct.unpack("<I", frame.payload)
            key = (frame.request_id, frame.sequence)
            if key in self.credit:
                self.credit[key] = min(MESSAGE_CREDIT, self.credit[key] + credit)
            self.connection_credit = min(CONNECTION_CREDIT, self.connection_credit + credit)
            return frame
        if self.raw:
            self.frames.append(frame)
            return frame
        response = self.responses.setdefault(frame.request_id, Response())
        rid, seq = frame.request_id, frame.sequence
        if frame.kind == RESPONSE_START:
            response.started = True
        elif frame.kind == MESSAGE_START:
            response.meta[seq] = bytearray()
            response.body[seq] = None if rid in self.body_sinks else bytearray()
            response.total[seq] = frame.total
            response.sequences.append(seq)
        elif frame.kind in (METADATA_CHUNK, BODY_CHUNK):
            if frame.kind == METADATA_CHUNK:
                response.meta[seq] += frame.payload
            elif rid in self.body_sinks:
                self.body_sinks[rid](frame.payload)
            else:
                response.body[seq] += frame.payload
            if rid in self.held:
                self.held_credit[(rid, seq)] += 1
            else:
                self.grant(rid, seq, 1 + self._widening(rid, seq))
        elif frame.kind == MESSAGE_END:
            self.windows.pop((rid, seq), None)
            body = response.body.pop(seq)
            response.messages.append([json.loads(bytes(response.meta.pop(seq))),
                                      None if body is None else bytes(body)])
        elif frame.kind == REQUEST_END:
            response.ended = "end"
        elif frame.kind == CANCEL:
            response.ended, response.text = "cancel", frame.text()
        elif frame.kind == ERROR:
            response.ended, response.text = "error", frame.text()
        return frame

    def _widening(self, rid, seq):
        """The extra credit that doubles a message's window at the end of a round, when windows grow."""
        if not self.grow_windows:
            return 0
        state = self.windows.setdefault((rid, seq), [MESSAGE_CREDIT, 0])
        state[1] += 1
        if state[1] < state[0]:
            return 0
        extra = min(state[0], max(0, MAX_WINDOW_BYTES // MAX_PAYLOAD - state[0]))
        state[0] += extra
        state[1] = 0
        return extra

    # -- requests --

    def start(self, request_id=None):
        request_id = request_id or new_id()
        self.send_frame(Frame(REQUEST_START, request_id))
        return request_id

    def release(self, request_id):
        """Returns the held credit of a request and stops holding it."""
        self.held.discard(request_id)
        for key in [k for k in self.held_credit if k[0] == request_id]:
            self.grant(*key, self.held_credit.pop(key))

    def send_message(self, request_id, message, body=b"", sequence=0, total="auto", respect_credit=True, end=True):
        """One message of a request: metadata, then the body (bytes, or an iterable of byte pieces),
        within the server's credits."""
        metadata = json.dumps(message).encode()
        if total == "auto":
            total = len(body) if isinstance(body, (bytes, bytearray)) else None
        self.send_frame(Frame(MESSAGE_START, request_id, sequence, total=total,
                              payload=struct.pack("<Q", len(metadata))))
        key = (request_id, sequence)
        self.credit[key] = MESSAGE_CREDIT
        chunk_index = 0

        def chunks():
            for i in range(0, len(metadata), MAX_PAYLOAD):
                yield METADATA_CHUNK, metadata[i:i + MAX_PAYLOAD]
            pieces = [body] if isinstance(body, (bytes, bytearray)) else body
            pending = bytearray()
            for piece in pieces:
                pending += piece
                while len(pending) >= MAX_PAYLOAD:
                    yield BODY_CHUNK, bytes(pending[:MAX_PAYLOAD])
                    del pending[:MAX_PAYLOAD]
            if pending:
                yield BODY_CHUNK, bytes(pending)

        for kind, payload in chunks():
            while respect_credit and (self.credit[key] == 0 or self.connection_credit == 0):
                self.pump()
            self.credit[key] -= 1
            self.connection_credit -= 1
            self.send_frame(Frame(kind, request_id, sequence, chunk_index, payload=payload))
            chunk_index += 1
        if end:
            self.send_frame(Frame(MESSAGE_END, request_id, sequence))
            del self.credit[key]

    def end(self, request_id):
        self.send_frame(Frame(REQUEST_END, request_id))

    def cancel(self, request_id, reason="cancelled by test"):
        self.send_frame(Frame(CANCEL, request_id, payload=reason.encode()))

    def request(self, message, body=b"", hold=False):
        """Sends a request of one message; its id. With `hold` the response's credit is kept back."""
        request_id = self.start()
        if hold:
            self.held.add(request_id)
        self.send_message(request_id, message, body)
        self.end(request_id)
        return request_id

    def wait(self, request_id, until="ended"):
        response = self.responses.setdefault(request_id, Response())
        while True:
            if until == "ended" and response.ended:
                return response
            if until == "message" and response.messages:
                return response
            self.pump()

    def call(self, message, body=b""):
        """One request and its whole answer."""
        return self.wait(self.request(message, body))
