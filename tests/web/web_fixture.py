"""A quarn-server on its very first start (no server.json, a display, a recording xdg-open), whose
one-time Web UI ticket is read from the address it opened; raw HTTP helpers for its config port."""

import html
import os
import re
import shutil
import socket
import stat
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client"))
from server_fixture import DEADLINE, Server, run_tests  # noqa: E402,F401


class FirstStartServer:
    """`ticket_url` is the address the server opened ("http://localhost:P/?section=help...&ticket=T"),
    read from the private page the opener was given (`opened_page`)."""

    def __init__(self, lang="de_DE.UTF-8", extra_env=None, prepare=None):
        self.tools = tempfile.mkdtemp(prefix="quarn-web-tools-")
        self.opened = os.path.join(self.tools, "opened.txt")
        opener = os.path.join(self.tools, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$QUARN_TEST_OPENED"\n')
        os.chmod(opener, stat.S_IRWXU)
        # A recording systemctl for the start-at-login switch; it fails while the flag file exists.
        self.systemctl_log = os.path.join(self.tools, "systemctl.log")
        self.systemctl_fail = os.path.join(self.tools, "systemctl.fail")
        systemctl = os.path.join(self.tools, "systemctl")
        with open(systemctl, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> "{self.systemctl_log}"\n[ -e "{self.systemctl_fail}" ] && exit 1\nexit 0\n')
        os.chmod(systemctl, stat.S_IRWXU)
        env = {"DISPLAY": ":99", "PATH": self.tools + os.pathsep + os.environ.get("PATH", ""),
               "QUARN_TEST_OPENED": self.opened, "LANG": lang, "LC_ALL": "", "LC_MESSAGES": ""}
        env.update(extra_env or {})
        self.server = Server(write_config=False, extra_env=env, prepare=prepare)
        self.config_port = self.server.config_port
        # The address is opened as soon as the server knows its port, maybe before the listener is bound.
        if not self.server.wait_for(f"Config server listening on http://localhost:{self.config_port}"):
            self.stop()
            raise RuntimeError("the configuration port did not listen:\n" + self.server.log_text())
        deadline = time.monotonic() + DEADLINE
        self.ticket_url = None
        while time.monotonic() < deadline and not self.ticket_url:
            if os.path.exists(self.opened):
                with open(self.opened) as f:
                    lines = f.read().split()
                if lines:
                    self.opened_page = lines[0]
                    self.ticket_url = forwarded_address(lines[0])
            time.sleep(0.05)
        if not self.ticket_url:
            self.stop()
            raise RuntimeError("the first start opened no Web UI address:\n" + self.server.log_text())
        parsed = urllib.parse.urlsplit(self.ticket_url)
        self.ticket_target = parsed.path + "?" + parsed.query
        self.ticket = urllib.parse.parse_qs(parsed.query)["ticket"][0]

    def stop(self):
        self.server.stop()
        shutil.rmtree(self.tools, ignore_errors=True)


def forwarded_address(opened):
    """The address a private forwarding page sends the browser to; a plain address as it is."""
    if not opened.endswith(".html") or not os.path.isfile(opened):
        return opened
    with open(opened) as f:
        match = re.search(r'url=([^"]*)"', f.read())
    return html.unescape(match.group(1)) if match else None


def exchange(port, data, timeout=DEADLINE, shut_write=False):
    """Sends raw bytes and returns everything the server sends until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        if data:
            sock.sendall(data)
        if shut_write:
            sock.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def parse(raw):
    """(status, reason, {lower-case name: value}, [(name, value)], body) of a raw response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    _, status, reason = lines[0].split(" ", 2)
    ordered = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return int(status), reason, {k.lower(): v for k, v in ordered}, ordered, body


def get(port, target, headers=None, method="GET", body=b""):
    lines = [f"{method} {target} HTTP/1.1", f"Host: localhost:{port}"]
    for name, value in (headers or {}).items():
        if value is None:
            lines = [line for line in lines if not line.lower().startswith(name.lower() + ":")]
        else:
            lines.append(f"{name}: {value}")
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return exchange(port, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def settings_session(web, secret_key):
    """The Web UI cookie from the first start's ticket, after setting a known secret key for protocol
    clients (the first start generated one). Stops the server when that fails."""
    import json
    _, _, headers, _, _ = parse(get(web.config_port, web.ticket_target))
    cookie = headers["set-cookie"].split(";")[0]
    status, _, _, _, body = parse(get(web.config_port, "/api/config", {"Cookie": cookie}, "PATCH",
                                      json.dumps({"server": {"secret_key": secret_key}}).encode()))
    if status != 200:
        web.stop()
        raise RuntimeError(f"setting the secret key answered {status}: {body!r}")
    return cookie


def api_call(port, cookie, method, path, body=None, raw=None, timeout=DEADLINE):
    """(status, {lower-case header: value}, body bytes) of one API request through urllib: `body` is sent
    as JSON, `raw` as it is; error statuses are answers too."""
    import json
    import urllib.error
    import urllib.request
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Cookie": cookie, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()
