#!/usr/bin/python3
"""A stand-in speech-recognition companion for the voice tests: HTTPS on the given address with a
certificate made by `openssl req` at start (a new key every run), a bearer-token check when started with
--access-token (all but /health), and the management and transcription endpoints the server uses:
  GET  /health                    200 {"status": "ok"} (503 with FAKE_COMPANION_UNHEALTHY=1)
  GET  /v1/config                 {"server": {"hasAccessToken": bool}} (FAKE_COMPANION_CONFIG: the body)
  GET  /v1/model/status           FAKE_COMPANION_MODEL_STATUS, else {"status": "loaded", ...}
  POST /v1/shutdown               200, then the process exits
  POST /v1/audio/transcriptions   multipart part "file" (16 kHz mono 16-bit WAV): {"text": ...} from
                                  pocketsphinx_continuous; recordings over 60 s get a fixed text, and
                                  FAKE_COMPANION_INSTANT=1 answers every one at once without recognising;
                                  with FAKE_COMPANION_HOLD=path no answer goes out before that file exists
  PUT  /v1/config, POST /v1/model/load, POST /v1/model/unload: {"ok": true, "path": ...}, the config body
                                  logged as {"config_body": text}
With FAKE_COMPANION_ECHO=1 the transcription paths (and .../stream, as text) answer what they received:
its query, content type and the SHA-256 of its body, with the status given by a "fake_status" query
parameter.
GET /v1/audio/transcriptions/live (WebSocket): binary messages are 16 kHz mono Float32 little-endian audio; a
                                stretch of speech followed by 0.5 s of silence is answered {"type": "final"} with
                                pocketsphinx's text, each further second of speech {"type": "partial"} with the text
                                so far as "unstable" ("..." when it has none). On opening it sends a binary message and a ping, which
                                must not reach the browser. The text message {"type": "close_me"} makes it close
                                with code 4001 "bye". It logs {"live_block": bytes} per binary message,
                                {"live_text": text} per text, {"live_final"|"live_partial": text} per answer, {"live_ping": true} per ping it receives, {"live_end": true} when a session ends, and
                                with FAKE_COMPANION_LIVE_DUMP writes the Float32 audio received there.
Each start appends its arguments and process id as one JSON line to FAKE_COMPANION_LOG, if set, each
request its method and path, and each upload its size in bytes. FAKE_COMPANION_CHATTER=N prints N bytes to standard output at start and on each request.
Run: fake_companion.py --host H --port P [--access-token T] [--model M] [--device D]."""

import argparse
import array
import asyncio
import hashlib
import json
import os
import ssl
import subprocess
import sys
import tempfile
import wave

from aiohttp import WSMsgType, web

LONG_TEXT = "long recording received"


def log_line(record):
    path = os.environ.get("FAKE_COMPANION_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(record) + "\n")


def chatter():
    n = int(os.environ.get("FAKE_COMPANION_CHATTER", "0"))
    if n:
        sys.stdout.write("x" * (n - 1) + "\n")
        sys.stdout.flush()


def recognise(wav_path):
    with wave.open(wav_path, "rb") as w:
        seconds = w.getnframes() / float(w.getframerate() or 16000)
    if os.environ.get("FAKE_COMPANION_INSTANT") == "1":
        return "instant"
    if seconds > 60:
        return LONG_TEXT
    out = subprocess.run(["pocketsphinx_continuous", "-infile", wav_path, "-logfn", "/dev/null"],
                         capture_output=True, text=True, check=False)
    return out.stdout.strip()


def recognise_floats(data, work):
    """pocketsphinx's text for 16 kHz Float32 little-endian samples."""
    floats = array.array("f")
    floats.frombytes(data[:len(data) - len(data) % 4])
    pcm = array.array("h", (max(-32768, min(32767, int(x * 32767))) for x in floats))
    path = os.path.join(work, "live.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())
    return recognise(path)


def loudness(data):
    floats = array.array("f")
    floats.frombytes(data[:len(data) - len(data) % 4])
    return max((abs(x) for x in floats), default=0.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--access-token")
    parser.add_argument("--model")
    parser.add_argument("--device")
    args = parser.parse_args()
    log_line({"argv": sys.argv[1:], "pid": os.getpid()})
    chatter()

    work = tempfile.mkdtemp(prefix="fake-companion-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    @web.middleware
    async def guard(request, handler):
        log_line({"method": request.method, "path": request.path})
        chatter()
        if (args.access_token and request.path != "/health"
                and request.headers.get("Authorization") != "Bearer " + args.access_token):
            return web.json_response({"error": "unauthorized"}, status=401)
        return await handler(request)

    async def health(_):
        if os.environ.get("FAKE_COMPANION_UNHEALTHY") == "1":
            return web.json_response({"status": "starting"}, status=503)
        return web.json_response({"status": "ok"})

    async def config(_):
        body = os.environ.get("FAKE_COMPANION_CONFIG")
        if body is not None:
            return web.Response(text=body, content_type="application/json")
        return web.json_response({"server": {"hasAccessToken": bool(args.access_token)}})

    async def model_status(_):
        body = os.environ.get("FAKE_COMPANION_MODEL_STATUS")
        if body is not None:
            return web.Response(text=body, content_type="application/json")
        return web.json_response({"status": "loaded", "model_id": args.model or "tiny",
                                  "device": args.device or "cpu", "message": None})

    async def shutdown(_):
        asyncio.get_running_loop().call_later(0.05, os._exit, 0)
        return web.json_response({"ok": True})

    async def management(request):
        if request.path == "/v1/config":
            log_line({"config_body": await request.text()})
        return web.json_response({"ok": True, "path": request.path})

    async def echo(request):
        body = await request.read()
        return {"query": request.rel_url.raw_query_string, "content_type": request.headers.get("Content-Type"),
                "sha256": hashlib.sha256(body).hexdigest()}, int(request.query.get("fake_status", "200"))

    async def transcribe_stream(request):
        answer, status = await echo(request)
        # Not UTF-8 at the end: the server passes it on as text with a replacement character.
        return web.Response(body=json.dumps(answer).encode() + b"\xff", status=status, content_type="text/plain")

    async def transcribe(request):
        if os.environ.get("FAKE_COMPANION_ECHO") == "1":
            answer, status = await echo(request)
            return web.json_response(answer, status=status)
        form = await request.post()
        upload = form.get("file")
        if upload is None or not hasattr(upload, "file"):
            return web.json_response({"error": "missing file part"}, status=400)
        path = os.path.join(work, "upload.wav")
        with open(path, "wb") as f:
            f.write(upload.file.read())
        log_line({"upload_bytes": os.path.getsize(path)})
        hold = os.environ.get("FAKE_COMPANION_HOLD")
        while hold and not os.path.exists(hold):
            await asyncio.sleep(0.05)
        text = await asyncio.get_running_loop().run_in_executor(None, recognise, path)
        return web.json_response({"text": text, "bytes": os.path.getsize(path)})

    async def live(request):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=4 << 20)
        await ws.prepare(request)
        await ws.send_bytes(b"\x00binary for nobody")
        await ws.ping(b"companion-ping")
        loop = asyncio.get_running_loop()
        # Reading never waits for recognition: blocks queue here while it runs. (Left unread during a
        # slow recognition, they paused the connection's reading, and no further block was received
        # once the sender had stopped.)
        blocks = asyncio.Queue()

        async def recognition():
            speech, silence, reported = bytearray(), 0, 0
            while (data := await blocks.get()) is not None:
                if loudness(data) > 0.02:
                    speech += data
                    silence = 0
                elif speech:
                    silence += len(data) // 4
                    speech += data
                if speech and silence >= 8000:
                    text = await loop.run_in_executor(None, recognise_floats, bytes(speech), work)
                    log_line({"live_final": text})
                    await ws.send_json({"type": "final", "text": text})
                    speech, silence, reported = bytearray(), 0, 0
                elif len(speech) - reported >= 16000 * 4:
                    reported = len(speech)
                    text = await loop.run_in_executor(None, recognise_floats, bytes(speech), work)
                    text = text or "..."
                    log_line({"live_partial": text})
                    await ws.send_json({"type": "partial", "committed": "", "unstable": text})

        recognising = asyncio.create_task(recognition())
        try:
            await read_live(ws, blocks)
        except BaseException:
            recognising.cancel()
            raise
        # What was received is still recognised; answers to a closed connection go nowhere.
        blocks.put_nowait(None)
        try:
            await recognising
        except ConnectionError:
            pass
        log_line({"live_end": True})
        return ws

    async def read_live(ws, blocks):
        async for msg in ws:
            if msg.type == WSMsgType.BINARY:
                log_line({"live_block": len(msg.data)})
                blocks.put_nowait(msg.data)
                dump = os.environ.get("FAKE_COMPANION_LIVE_DUMP")
                if dump:
                    with open(dump, "ab") as f:
                        f.write(msg.data)
            elif msg.type == WSMsgType.TEXT:
                log_line({"live_text": msg.data})
                if '"close_me"' in msg.data:
                    await ws.close(code=4001, message=b"bye")
                    break
            elif msg.type == WSMsgType.PING:
                log_line({"live_ping": True})
                await ws.pong(msg.data)

    app = web.Application(middlewares=[guard], client_max_size=256 * 1024 * 1024)
    app.router.add_get("/v1/audio/transcriptions/live", live)
    app.router.add_get("/health", health)
    app.router.add_get("/v1/config", config)
    app.router.add_get("/v1/model/status", model_status)
    app.router.add_post("/v1/shutdown", shutdown)
    app.router.add_post("/v1/audio/transcriptions", transcribe)
    app.router.add_post("/v1/audio/transcriptions/stream", transcribe_stream)
    app.router.add_put("/v1/config", management)
    app.router.add_post("/v1/model/load", management)
    app.router.add_post("/v1/model/unload", management)
    host = args.host.strip("[]")
    web.run_app(app, host=host, port=args.port, ssl_context=context, print=None, access_log=None)


if __name__ == "__main__":
    main()
