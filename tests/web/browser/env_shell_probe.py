"""The protocol-client half of the browser-to-shell test: opens a bash session, waits until the session
list names the profile the browser created, then (on "go" from stdin, once its variables are saved)
applies it to the session and reads the variable back from the shell.
Run: env_shell_probe.py PORT SECRET PROFILE_NAME VARIABLE VALUE. Prints "ready", then "ok"."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client"))
from quarn_client import Client, message_body, message_name  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402

SNAPSHOT_LENGTH = 9  # ServerInfo ... KnownAppList after the handshake
WAIT = 120.0  # seconds without a message before giving up; the browser side may be slow under load


def main():
    port, secret, profile, variable, value = int(sys.argv[1]), *sys.argv[2:6]
    client = Client.connect("127.0.0.1", port, secret)
    client.ws.sock.settimeout(WAIT)
    for _ in range(SNAPSHOT_LENGTH):
        client.recv()
    client.send({"CreateSession": {"shell": "/bin/bash", "size": {"rows": 24, "cols": 80}, "env": {}}})
    while message_name(message := client.recv()) != "SessionCreated":
        pass
    session = message_body(message)["session_id"]
    print("ready", flush=True)

    profile_id = None
    while profile_id is None:
        message = client.recv()
        if message_name(message) != "SessionList":
            continue
        for info in message_body(message)["sessions"]:
            if info["id"] == session:
                profile_id = next((e["id"] for e in info.get("environments", []) if e["name"] == profile), None)
    if sys.stdin.readline().strip() != "go":
        sys.exit("no go")

    token = client.hello_ack["auth_token"]
    terminal = Client.connect("127.0.0.1", port, secret, kind="Terminal", token=token, session=session, binary=True)
    terminal.ws.sock.settimeout(WAIT)
    terminal.send({"StreamStart": {"session_id": session, "initial_size": {"rows": 24, "cols": 80}}})
    requests = RequestConnection.connect("127.0.0.1", port, secret, token)
    response = requests.wait(requests.request({"ApplyEnvironment": {
        "session_id": session, "environment_id": profile_id, "enabled": True}}))
    (message, _), = response.messages
    if message_body(message).get("error"):
        sys.exit(f"ApplyEnvironment failed: {message_body(message)['error']}")
    terminal.send({"Input": {"session_id": session, "data": list(f'echo "[${variable}]"\r'.encode())}})
    seen = b""
    want = f"[{value}]".encode()
    while want not in seen:
        message = terminal.recv()
        if message_name(message) == "Output":
            seen += bytes(message_body(message)["data"])
    print("ok", flush=True)
    for connection in (requests, terminal, client):
        connection.close()


if __name__ == "__main__":
    main()
