#!/usr/bin/env python3
"""A scripted debug adapter for the framing tests: what a real adapter never does, on request.

It reads its scenario from $QUARN_FAKE_DAP_DIR/scenario.json when it starts and appends every byte it
receives to received_<tag>.bin there. Scenario keys:
  tag               names the file of received bytes
  initialized_first send the "initialized" event before the initialize response
  fail_initialize   answer initialize with success false
  raw               after the initialize request, write these bytes (latin-1 text) and exit
  exit_when_file    exit as soon as this file exists
Other requests are answered with a response whose body carries their arguments; "disconnect" is answered
and ends the adapter."""

import json
import os
import sys
import threading
import time

folder = os.environ["QUARN_FAKE_DAP_DIR"]
with open(os.path.join(folder, "scenario.json")) as f:
    scenario = json.load(f)
received = open(os.path.join(folder, "received_%s.bin" % scenario.get("tag", "default")), "ab", buffering=0)
out = sys.stdout.buffer
lock = threading.Lock()
seq = 100


def send(message):
    global seq
    with lock:
        seq += 1
        message = dict(message, seq=seq)
        body = json.dumps(message).encode()
        out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        out.flush()


def read_message():
    length = None
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        received.write(line)
        line = line.rstrip(b"\r\n")
        if not line:
            break
        if line.startswith(b"Content-Length:"):
            length = int(line.split(b":", 1)[1])
    body = sys.stdin.buffer.read(length)
    received.write(body)
    return json.loads(body)


if scenario.get("exit_when_file"):
    def watch(path=scenario["exit_when_file"]):
        while not os.path.exists(path):
            time.sleep(0.02)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()

sys.stderr.write("fake adapter ready\n")
sys.stderr.flush()
while True:
    request = read_message()
    if request is None:
        sys.exit(0)
    command = request.get("command")
    response = {"type": "response", "request_seq": request.get("seq"), "command": command, "success": True}
    if command == "initialize":
        if scenario.get("raw") is not None:
            out.write(scenario["raw"].encode("latin-1"))
            out.flush()
            sys.exit(0)
        if scenario.get("initialized_first"):
            send({"type": "event", "event": "initialized"})
        send(dict(response, success=not scenario.get("fail_initialize"), body={}))
        if not scenario.get("initialized_first"):
            send({"type": "event", "event": "initialized"})
    elif command in ("launch", "attach"):
        send(response)
        send({"type": "event", "event": "output", "body": {"category": "stderr", "output": "from adapter"}})
    elif command == "disconnect":
        send(response)
        sys.exit(0)
    else:
        send(dict(response, body={"arguments": request.get("arguments")}))
