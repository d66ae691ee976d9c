"""An independent client of quarn-server's connection protocol, for tests and benchmarks: TLS from the
standard ssl module, its own WebSocket framing (RFC 6455, client side) and its own
Noise_XX_25519_ChaChaPoly_BLAKE2s initiator on the cryptography package, written from the protocol
descriptions rather than from the server's code."""

import base64
import hashlib
import hmac
import json
import os
import socket
import ssl
import struct
import time
import uuid

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PROOF_PREFIX = b"quarn-secret-key-proof-v1:"
NOISE_NAME = b"Noise_XX_25519_ChaChaPoly_BLAKE2s"
# Seconds a test waits for what it needs before it fails: generous, for a machine loaded by other builds.
DEADLINE = 60.0
FRAGMENT_PIECE = 65000
SINGLE_LIMIT = 65519


class ProtocolError(Exception):
    pass


class ConnectionClosed(Exception):
    pass


# ---- login proof -------------------------------------------------------------------------------------

def secret_proof(secret, nonce):
    key_hash = hashlib.sha256(secret.strip().encode()).hexdigest()
    return hmac.new(key_hash.encode(), PROOF_PREFIX + nonce.encode(), hashlib.sha256).hexdigest()


# ---- WebSocket ---------------------------------------------------------------------------------------

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


class WebSocket:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        # Reads go into one kept buffer: a fresh 1 MiB bytes object per read costs a map and an unmap.
        self.scratch = memoryview(bytearray(1 << 20))
        self.message_op, self.parts = None, []  # a fragmented message being received

    @classmethod
    def connect(cls, host, port, source=None, timeout=DEADLINE):
        raw = socket.create_connection((host, port), timeout=timeout,
                                       source_address=(source, 0) if source else None)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the server's private CA is not what these tests check
        try:
            tls = context.wrap_socket(raw, server_hostname=host)
        except BaseException:
            raw.close()
            raise
        ws = cls(tls)
        try:
            ws._upgrade(host, port)
        except BaseException:
            tls.close()
            raise
        return ws

    def _upgrade(self, host, port):
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, _, rest = bytes(self.buffer).partition(b"\r\n\r\n")
        self.buffer = bytearray(rest)
        lines = head.decode().split("\r\n")
        if " 101 " not in lines[0]:
            raise ProtocolError("upgrade refused: " + lines[0])
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        expected = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != expected:
            raise ProtocolError("bad Sec-WebSocket-Accept")

    def _fill(self):
        n = self.sock.recv_into(self.scratch)
        if not n:
            raise ConnectionClosed("connection closed")
        self.buffer += self.scratch[:n]

    def send_frame(self, opcode, payload=b"", fin=True):
        """One masked frame; fin=False starts or continues a fragmented message."""
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        if n:
            stream = (mask * (n // 4 + 1))[:n]
            masked = (int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")
        else:
            masked = b""
        self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode())

    def send_binary(self, data):
        self.send_frame(OP_BINARY, bytes(data))

    def recv_frame(self):
        """The next message as (opcode, payload); pings are answered here and also returned. A socket
        timeout leaves every byte and fragment read so far for the next call."""
        while True:
            fin, opcode, payload = self._next_frame()
            if opcode >= 8:
                if opcode == OP_PING:
                    self.send_frame(OP_PONG, payload)
                if self.message_op is None:
                    return opcode, payload
                continue
            if opcode != OP_CONT:
                self.message_op = opcode
            self.parts.append(payload)
            if fin:
                message_op, parts = self.message_op, self.parts
                self.message_op, self.parts = None, []
                return message_op, b"".join(parts)

    def _next_frame(self):
        """One whole frame as (fin, opcode, payload), taken from the buffer only once it is all there."""
        while True:
            buf = self.buffer
            if len(buf) >= 2:
                if buf[1] & 0x80:
                    raise ProtocolError("server frames must not be masked")
                n, at = buf[1] & 0x7F, 2
                if n == 126 and len(buf) >= 4:
                    (n,) = struct.unpack(">H", bytes(buf[2:4]))
                    at = 4
                elif n == 127 and len(buf) >= 10:
                    (n,) = struct.unpack(">Q", bytes(buf[2:10]))
                    at = 10
                if n < 126 or at > 2:
                    if len(buf) >= at + n:
                        fin, opcode = buf[0] & 0x80, buf[0] & 0x0F
                        with memoryview(buf) as view:
                            payload = bytes(view[at:at + n])
                        del buf[:at + n]
                        return fin, opcode, payload
            self._fill()

    def close(self):
        try:
            self.send_frame(OP_CLOSE, struct.pack(">H", 1000))
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


# ---- Noise XX initiator ------------------------------------------------------------------------------

def _blake2s(data):
    return hashlib.blake2s(data).digest()


def _hkdf(ck, ikm, n):
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    outs, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac.new(temp, prev + bytes([i]), hashlib.blake2s).digest()
        outs.append(prev)
    return outs


def _pub(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def _dh(key, pub):
    return key.exchange(X25519PublicKey.from_public_bytes(pub))


class CipherState:
    def __init__(self, key=None):
        self.key, self.n = key, 0
        self.aead = ChaCha20Poly1305(key) if key else None

    def _nonce(self):
        return b"\x00\x00\x00\x00" + struct.pack("<Q", self.n)

    def encrypt(self, ad, plaintext):
        if self.aead is None:
            return plaintext
        out = self.aead.encrypt(self._nonce(), plaintext, ad or None)
        self.n += 1
        return out

    def decrypt(self, ad, ciphertext):
        if self.aead is None:
            return ciphertext
        out = self.aead.decrypt(self._nonce(), ciphertext, ad or None)
        self.n += 1
        return out


class NoiseInitiator:
    def __init__(self):
        self.h = NOISE_NAME.ljust(32, b"\x00") if len(NOISE_NAME) <= 32 else _blake2s(NOISE_NAME)
        self.ck = self.h
        self._mix_hash(b"")
        self.cipher = CipherState()
        self.s = X25519PrivateKey.generate()
        self.e = X25519PrivateKey.generate()

    def _mix_hash(self, data):
        self.h = _blake2s(self.h + data)

    def _mix_key(self, ikm):
        self.ck, key = _hkdf(self.ck, ikm, 2)
        self.cipher = CipherState(key)

    def _encrypt_and_hash(self, plaintext):
        out = self.cipher.encrypt(self.h, plaintext)
        self._mix_hash(out)
        return out

    def _decrypt_and_hash(self, ciphertext):
        out = self.cipher.decrypt(self.h, ciphertext)
        self._mix_hash(ciphertext)
        return out

    def write_message1(self):  # -> e
        e = _pub(self.e)
        self._mix_hash(e)
        return e + self._encrypt_and_hash(b"")

    def read_message2(self, message):  # <- e, ee, s, es
        self.re = message[:32]
        self._mix_hash(self.re)
        self._mix_key(_dh(self.e, self.re))
        self.rs = self._decrypt_and_hash(message[32:80])
        self._mix_key(_dh(self.e, self.rs))
        self._decrypt_and_hash(message[80:])

    def write_message3(self):  # -> s, se
        out = self._encrypt_and_hash(_pub(self.s))
        self._mix_key(_dh(self.s, self.re))
        return out + self._encrypt_and_hash(b"")

    def split(self):
        k1, k2 = _hkdf(self.ck, b"", 2)
        return CipherState(k1), CipherState(k2)  # the initiator sends with the first


class MessageCipher:
    """VNE1 frames and VNF1 fragments over the transport cipher states."""

    def __init__(self, send, receive):
        self.send, self.receive = send, receive
        self.next_id = 0
        self.pending = {}

    def encrypt(self, plaintext):
        if len(plaintext) <= SINGLE_LIMIT:
            return [b"VNE1" + self.send.encrypt(b"", plaintext)]
        pieces = [plaintext[i:i + FRAGMENT_PIECE] for i in range(0, len(plaintext), FRAGMENT_PIECE)]
        frames = [b"VNF1" + struct.pack(">IHH", self.next_id, i, len(pieces)) + self.send.encrypt(b"", piece)
                  for i, piece in enumerate(pieces)]
        self.next_id += 1
        return frames

    def decrypt(self, frame):
        """The plaintext, or None while fragments are missing (they arrive in order)."""
        if frame[:4] == b"VNE1":
            return self.receive.decrypt(b"", frame[4:])
        if frame[:4] != b"VNF1":
            raise ProtocolError("not an encrypted frame")
        mid, index, count = struct.unpack(">IHH", frame[4:12])
        parts = self.pending.setdefault(mid, [])
        if index != len(parts):
            raise ProtocolError("fragment out of order")
        parts.append(self.receive.decrypt(b"", frame[12:]))
        if len(parts) < count:
            return None
        del self.pending[mid]
        return b"".join(parts)


# ---- messages ----------------------------------------------------------------------------------------

def message_name(message):
    return message if isinstance(message, str) else next(iter(message))


def message_body(message):
    return None if isinstance(message, str) else message[message_name(message)]


def message_from_binary(frame):
    """Compact "VTO1" Output and "VTG1" HistorySnapshot frames: magic, session id (16 bytes), an offset
    (u64 little-endian), the data. Other compact frames are returned by their magic only."""
    names = {b"VTO1": ("Output", "start_offset"), b"VTG1": ("HistorySnapshot", "base_offset")}
    if frame[:4] == b"VTA2":
        return {"AiConversationMessagesUpdate": read_conversation_update_frame(frame)}
    if frame[:4] not in names:
        return {"<binary>": bytes(frame[:4])}
    name, offset_field = names[frame[:4]]
    session = str(uuid.UUID(bytes=bytes(frame[4:20])))
    (offset,) = struct.unpack("<Q", frame[20:28])
    return {name: {"session_id": session, offset_field: offset, "data": frame[28:]}}


def read_conversation_update_frame(frame):
    """The compact "VTA2" conversation update: magic, session id, conversation id, start index (u32), then
    the messages (u32 count; id, role byte 1 user / 2 model, kind byte 1 text / 2 thinking, time, model,
    markdown), texts as u32 length and UTF-8."""
    at = 20

    def u32():
        nonlocal at
        (value,) = struct.unpack("<I", frame[at:at + 4])
        at += 4
        return value

    def text():
        nonlocal at
        size = u32()
        at += size
        return bytes(frame[at - size:at]).decode()

    body = {"session_id": str(uuid.UUID(bytes=bytes(frame[4:20]))), "conversation_id": text(),
            "start_index": u32(), "messages": []}
    for _ in range(u32()):
        message = {"id": text()}
        message["role"] = "model" if frame[at] == 2 else "user"
        message["kind"] = "thinking" if frame[at + 1] == 2 else "text"
        at += 2
        message.update(time=text(), model=text(), markdown=text())
        body["messages"].append(message)
    return body


def read_listing_frame(frame):
    """The compact "VTP1" listing: magic, session id, path, generation, names with a folder flag, then
    one byte of git flags per item (1 modified, 2 ignored). {"path", "generation", "items": {name:
    (is_dir, modified, ignored)}}."""
    assert frame[:4] == b"VTP1"
    pos = 20

    def u32():
        nonlocal pos
        (value,) = struct.unpack_from("<I", frame, pos)
        pos += 4
        return value

    def text():
        nonlocal pos
        n = u32()
        value = frame[pos:pos + n].decode()
        pos += n
        return value

    path = text()
    (generation,) = struct.unpack_from("<Q", frame, pos)
    pos += 8
    names = []
    for _ in range(u32()):
        names.append((text(), frame[pos] == 1))
        pos += 1
    items = {}
    for name, is_dir in names:
        items[name] = (is_dir, bool(frame[pos] & 1), bool(frame[pos] & 2))
        pos += 1
    return {"path": path, "generation": generation, "items": items}



class HandshakeRefused(Exception):
    def __init__(self, code, text):
        super().__init__(f"{code}: {text}")
        self.code, self.text = code, text


class Client:
    """One connection to quarn-server, through the handshake; then messages in both directions."""

    def __init__(self, ws):
        self.ws = ws
        self.cipher = None
        self.challenge = None
        self.hello_ack = None
        self.chunks = None  # the frame whose "VTX1" chunks are arriving
        self.last_send = time.monotonic()

    @classmethod
    def connect(cls, host, port, secret, kind="Primary", token=None, session=None, binary=False,
                encryption=True, source=None, proof=None, protocol_version=10, hello_extra=None):
        """`hello_extra` adds fields to the Hello (a relay target or capability)."""
        client = cls(WebSocket.connect(host, port, source=source))
        try:
            client.handshake(secret, kind, token, session, binary, encryption, proof, protocol_version,
                             hello_extra)
        except BaseException:
            client.ws.sock.close()
            raise
        return client

    def _read_plain(self):
        opcode, payload = self.ws.recv_frame()
        if opcode == OP_CLOSE:
            raise ConnectionClosed("server closed during handshake")
        if opcode not in (OP_TEXT, OP_BINARY):
            raise ProtocolError(f"unexpected opcode {opcode} during handshake")
        message = json.loads(payload)
        if message_name(message) == "Error":
            raise HandshakeRefused(message["Error"]["code"], message["Error"]["message"])
        return message

    def handshake(self, secret, kind, token, session, binary, encryption, proof, protocol_version,
                  hello_extra=None):
        hello = {"protocol_version": protocol_version, "client_version": "1.0.0",
                 "supports_binary_output": binary, "supports_message_encryption": encryption,
                 "connection_kind": kind}
        if token is not None:
            hello["auth_token"] = token
        if session is not None:
            hello["target_session_id"] = session
        hello.update(hello_extra or {})
        self.ws.send_text(json.dumps({"Hello": hello}))
        challenge = self._read_plain()
        if message_name(challenge) != "AuthChallenge":
            raise ProtocolError("expected AuthChallenge, got " + message_name(challenge))
        self.challenge = message_body(challenge)
        nonce = self.challenge.get("nonce")
        if nonce is not None:
            answer = proof if proof is not None else secret_proof(secret, nonce)
            self.ws.send_text(json.dumps({"AuthResponse": {"proof": answer}}))
        if encryption:
            noise = NoiseInitiator()
            self.ws.send_binary(b"VNH1" + noise.write_message1())
            opcode, payload = self.ws.recv_frame()
            if opcode == OP_TEXT:
                refusal = json.loads(payload)
                raise HandshakeRefused(refusal["Error"]["code"], refusal["Error"]["message"])
            if opcode != OP_BINARY or payload[:4] != b"VNH1":
                raise ProtocolError("bad encryption handshake frame")
            noise.read_message2(payload[4:])
            self.ws.send_binary(b"VNH1" + noise.write_message3())
            self.cipher = MessageCipher(*noise.split())
            ack = self.recv()
        else:
            ack = self._read_plain()
        if message_name(ack) != "HelloAck":
            raise ProtocolError("expected HelloAck, got " + message_name(ack))
        self.hello_ack = message_body(ack)
        return self.hello_ack

    def keep_alive(self, every=20.0):
        """Sends a protocol Ping when nothing was sent for `every` seconds: the server ends a connection
        silent for a minute. For a connection the test leaves alone while it works through others."""
        if time.monotonic() - self.last_send >= every:
            self.send("Ping")

    def send(self, message):
        self.last_send = time.monotonic()
        text = json.dumps(message).encode()
        if self.cipher is None:
            self.ws.send_frame(OP_TEXT, text)
            return
        for frame in self.cipher.encrypt(b"\x01" + text):
            self.ws.send_binary(frame)

    def send_raw_text(self, text):
        self.ws.send_text(text)

    def recv(self, skip_pings=True):
        """The next protocol message; ConnectionClosed at the end of the stream or a Close frame."""
        while True:
            opcode, payload = self.ws.recv_frame()
            if opcode == OP_CLOSE:
                raise ConnectionClosed("server sent Close")
            if opcode in (OP_PING, OP_PONG):
                if skip_pings:
                    continue
                return {"<ping>": payload}
            if self.cipher is None:
                if opcode == OP_TEXT:
                    return json.loads(payload)
                body = payload
            else:
                plaintext = self.cipher.decrypt(payload)
                if plaintext is None:
                    continue
                tag, body = plaintext[0], plaintext[1:]
                if tag == 1:
                    return json.loads(body)
                if tag != 2:
                    raise ProtocolError(f"unknown plaintext tag {tag}")
            frame = self._reassemble(bytes(body))
            if frame is not None:
                return message_from_binary(frame)

    def _reassemble(self, frame):
        """A compact frame longer than 61440 bytes comes as "VTX1" chunks: magic, flags (1 first, 2 last),
        the frame's total length and the chunk's offset (u64 little-endian), the payload. The whole frame
        once its last chunk is in, else None."""
        if frame[:4] != b"VTX1":
            return frame
        flags = frame[4]
        total, offset = struct.unpack("<QQ", frame[5:21])
        if flags & 1:
            self.chunks = bytearray()
        if self.chunks is None or offset != len(self.chunks):
            raise ProtocolError("VTX1 chunk out of order")
        self.chunks += frame[21:]
        if not flags & 2:
            return None
        whole, self.chunks = bytes(self.chunks), None
        if len(whole) != total:
            raise ProtocolError("VTX1 frame shorter than announced")
        return whole

    def recv_until(self, name, limit=1000):
        for _ in range(limit):
            message = self.recv()
            if message_name(message) == name:
                return message_body(message)
        raise ProtocolError("no " + name)

    def recv_output_until(self, needle):
        """The data of Output messages up to and including the one in which `needle` completes."""
        seen = b""
        while needle not in seen:
            message = self.recv()
            if message_name(message) == "Output":
                seen += bytes(message_body(message)["data"])
        return seen

    def close(self):
        self.ws.close()


class KeptAlive:
    """A connected client served by a thread of its own, for tests that leave it alone for minutes: the
    thread sends a protocol Ping every 20 s (the server closes a connection that is silent for 60 s),
    sends what `send` queues and puts every received message (or the exception that ended the
    connection) on `incoming`. Only the thread touches the connection."""

    def __init__(self, client, ping_every=20.0):
        import queue
        import select
        import threading
        import time
        self.client = client
        self.incoming = queue.Queue()
        self._outgoing = queue.Queue()
        self._stop = threading.Event()

        def serve():
            last_ping = time.monotonic()
            sock = client.ws.sock
            try:
                while not self._stop.is_set():
                    while not self._outgoing.empty():
                        client.send(self._outgoing.get())
                    if time.monotonic() - last_ping >= ping_every:
                        client.send("Ping")
                        last_ping = time.monotonic()
                    if client.ws.buffer or sock.pending() or select.select([sock], [], [], 0.2)[0]:
                        message = client.recv(skip_pings=False)  # back to the loop after a WebSocket ping
                        if message_name(message) != "<ping>":
                            self.incoming.put(message)
            except Exception as error:  # the connection ended
                self.incoming.put(error)

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()

    def send(self, message):
        self._outgoing.put(message)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.client.close()
