"""A scripted server for the application's handshake: python3-websockets over TLS, playing one case of
a misbehaving or unusual server. Prints "PORT <n>" once it listens, then one line per observation."""

import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quarn_client import (CipherState, MessageCipher, NoiseInitiator, _dh, _pub)  # noqa: E402
import vrq_client as vrq  # noqa: E402

HELLO_ACK = {"HelloAck": {"protocol_version": 10, "server_version": "1.0.0", "auth_token": "token-1",
                          "server_id": "peer", "message_encryption": True}}


def say(line):
    print(line, flush=True)


class NoiseResponder(NoiseInitiator):
    """The same symmetric state as the initiator, walking the XX pattern from the other side."""

    def read_message1(self, message):  # -> e
        self.re = message[:32]
        self._mix_hash(self.re)
        self._decrypt_and_hash(message[32:])

    def write_message2(self):  # <- e, ee, s, es
        e = _pub(self.e)
        self._mix_hash(e)
        self._mix_key(_dh(self.e, self.re))
        out = e + self._encrypt_and_hash(_pub(self.s))
        self._mix_key(_dh(self.s, self.re))
        return out + self._encrypt_and_hash(b"")

    def read_message3(self, message):  # -> s, se
        self.rs = self._decrypt_and_hash(message[:48])
        self._mix_key(_dh(self.e, self.rs))
        self._decrypt_and_hash(message[48:])

    def transport(self):
        first, second = self.split()
        return MessageCipher(second, first)  # the responder sends with the second


async def encryption(ws):
    """Runs the Noise handshake as responder; returns the message cipher."""
    noise = NoiseResponder()
    first = await ws.recv()
    assert first[:4] == b"VNH1", first[:4]
    noise.read_message1(first[4:])
    await ws.send(b"VNH1" + noise.write_message2())
    return noise


async def serve(ws, case, tunnel_key):
    hello = json.loads(await ws.recv())
    say("HELLO " + json.dumps(hello["Hello"], sort_keys=True))
    if case == "hello-ack-without-challenge":
        await ws.send(json.dumps(HELLO_ACK))
        await ws.wait_closed()
        return
    request = hello["Hello"].get("connection_kind") == "Request"
    encrypted = case != "no-encryption" and not (request and case == "request-no-encryption")
    await ws.send(json.dumps({"AuthChallenge": {"nonce": "ab" * 32, "message_encryption": encrypted}}))
    if not encrypted:
        try:
            message = await asyncio.wait_for(ws.recv(), 3)
            say("AUTH_RESPONSE" if b"AuthResponse" in (message if isinstance(message, bytes) else message.encode())
                else "OTHER")
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            say("NO_AUTH_RESPONSE")
        return
    response = json.loads(await ws.recv())
    say("PROOF " + str(response["AuthResponse"].get("proof")))
    noise = await encryption(ws)
    if case == "stall":
        await ws.wait_closed()
        return
    third = await ws.recv()
    noise.read_message3(third[4:])
    cipher = noise.transport()
    if case == "clear-hello-ack":
        await ws.send(json.dumps(HELLO_ACK))
        await ws.wait_closed()
        return
    ack = HELLO_ACK
    if case == "relay-version-11":
        ack = {"HelloAck": dict(HELLO_ACK["HelloAck"], protocol_version=11)}
    for frame in cipher.encrypt(b"\x01" + json.dumps(ack).encode()):
        await ws.send(frame)
    if case.startswith("relay-"):
        await relay_hub(ws, cipher, case, tunnel_key)
        return
    if request and case == "request-plain-frame":
        await ws.recv()  # the first request
        say("REQUEST")
        await ws.send(b"VRQ1" + bytes(40))  # a transport frame, not encrypted
        await ws.wait_closed()
        return
    if request and case == "request-undecodable":
        # Answers the first request with a result that takes no body, and a body.
        first = vrq.Frame.decode(cipher.decrypt(await ws.recv())[1:])
        say("REQUEST")
        meta = json.dumps({"SaveFileResult": {"session_id": "6f1c2b2e-8d1f-4a55-9a3e-2c7d9b1e0a11",
                                              "path": "/x"}}).encode()
        rid = first.request_id
        for frame in (vrq.Frame(vrq.RESPONSE_START, rid),
                      vrq.Frame(vrq.MESSAGE_START, rid, total=3, payload=len(meta).to_bytes(8, "little")),
                      vrq.Frame(vrq.METADATA_CHUNK, rid, chunk=0, payload=meta),
                      vrq.Frame(vrq.BODY_CHUNK, rid, chunk=1, payload=b"abc"),
                      vrq.Frame(vrq.MESSAGE_END, rid), vrq.Frame(vrq.REQUEST_END, rid)):
            for piece in cipher.encrypt(bytes([vrq.TRANSPORT_TAG]) + frame.encode()):
                await ws.send(piece)
        await ws.wait_closed()
        return
    if case == "oversize":
        await ws.send(b"x" * 10485761)
        for frame in cipher.encrypt(b"\x01" + b'"Pong"'):
            await ws.send(frame)
    await ws.wait_closed()


async def recv_message(ws, cipher):
    """The next whole encrypted JSON message as a dict, or None for a non-JSON plaintext."""
    while True:
        plain = cipher.decrypt(await ws.recv())
        if plain is None:
            continue
        if plain[:1] == b"\x01":
            return json.loads(plain[1:])
        return None


async def send_message(ws, cipher, message):
    for frame in cipher.encrypt(b"\x01" + json.dumps(message).encode()):
        await ws.send(frame)


async def relay_hub(ws, cipher, case, tunnel_key):
    """A hub after the handshake: answers the registration, then reports what the shared server sends."""
    register = await recv_message(ws, cipher)
    say("REGISTER " + json.dumps(register, sort_keys=True))
    registered = {"server_id": "lab-id"}
    if case != "relay-registered-without-key":
        registered["terminal_tunnel_key"] = tunnel_key
    await send_message(ws, cipher, {"RelayServerRegistered": registered})
    if case == "relay-silent":
        # Reads nothing more, and so answers no ping either.
        ws.transport.pause_reading()
        say("SILENT")
        await asyncio.Future()
    while True:
        message = await recv_message(ws, cipher)
        if message is not None:
            say("MSG " + (message if isinstance(message, str) else next(iter(message))))
        if message == "Ping":
            await send_message(ws, cipher, "Pong")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tunnel-key", default="k" * 64, help="the key a relay case hands the shared server")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    async def handler(ws, _path=None):
        try:
            await serve(ws, args.case, args.tunnel_key)
        except websockets.ConnectionClosed:
            say("CLOSED")

    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context, max_size=1 << 20, compression=None,
                                ping_interval=None) as server:
        say("PORT %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()


asyncio.run(main())
