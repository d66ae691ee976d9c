"""End-to-end tests of launches through the real quarn-server and the independent Python client: the launch
runner with real processes (two primary clients see the same messages), the debug adapter client's framing
against a scripted adapter, and a debug session against lldb-vscode-15.
Run: test_debug_launch.py --server PATH [unittest options]."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from quarn_client import Client, message_body, message_name
from server_fixture import DEADLINE, Server, run_tests
from vrq_client import RequestConnection

SNAPSHOT = 9
HERE = os.path.dirname(os.path.abspath(__file__))


class Launches:
    """A server, a project folder with a launch file, a shell session standing in it and two primaries."""

    def __init__(self, test, configurations, extra_env=None, adapter=None):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="quarn-launch-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.server = Server(extra_env=extra_env)
        test.addCleanup(self.server.stop)
        if adapter:
            folder = os.path.join(self.server.home, ".ostrelterminal", "extensions", "codelldb", "adapter")
            os.makedirs(folder)
            path = os.path.join(folder, "codelldb")
            with open(path, "w") as f:
                f.write(adapter)
            os.chmod(path, 0o755)
        self.write(configurations)
        self.primaries = [self.primary() for _ in range(2)]
        first = self.primaries[0]
        first.send({"CreateSession": {"shell": "/bin/sh", "cwd": self.root, "size": {"rows": 24, "cols": 80},
                                      "env": {}}})
        self.session = first.recv_until("SessionCreated")["session_id"]
        self.rc = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                            first.hello_ack["auth_token"])
        test.addCleanup(self.rc.close)

    def primary(self):
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.test.addCleanup(client.close)
        for _ in range(SNAPSHOT):
            client.recv()
        return client

    def write(self, configurations):
        os.makedirs(os.path.join(self.root, ".quarn"), exist_ok=True)
        with open(os.path.join(self.root, ".quarn", "launch.json"), "w") as f:
            json.dump({"launch": configurations}, f)

    def request(self, message):
        response = self.rc.call(message)
        self.test.assertEqual(response.ended, "end", response.text)
        self.test.assertEqual(len(response.messages), 1, response.messages)
        answer = response.messages[0][0]
        return message_name(answer), message_body(answer)

    def start(self, name):
        return self.request({"DebugStart": {"session_id": self.session, "launch_name": name}})

    def dap(self, message, launch="l"):
        """A client message for the session's adapter, sent on the first primary."""
        self.primaries[0].send({"DebugDap": {"session_id": self.session, "launch_name": launch, "message": message}})

    def collect(self, client, name, until, timeout=DEADLINE, missing_ok=False):
        """The launch's messages on one primary, as (kind, body) pairs, up to the first that `until` accepts;
        with `missing_ok`, None when none came in time."""
        seen = []
        deadline = time.monotonic() + timeout
        client.ws.sock.settimeout(0.5)
        while time.monotonic() < deadline:
            try:
                message = client.recv()
            except (socket.timeout, TimeoutError):
                continue
            kind, body = message_name(message), message_body(message)
            if kind in ("DebugOutput", "DebugStartResult", "DebugDap") and body.get("launch_name") == name:
                seen.append((kind, body))
                if until(kind, body):
                    return seen
            elif kind == "Error":
                seen.append((kind, body))
                if until(kind, body):
                    return seen
        if missing_ok:
            return None
        debug_log = [line for line in list(self.server.lines) if "[debug]" in line][-15:]
        self.test.fail(f"{name}: no end in {seen[-5:]}; the server's last debug lines:\n" + "\n".join(debug_log))

    def run(self, name, timeout=DEADLINE):
        """Starts the launch and returns what both primaries saw up to its DebugStartResult (the same)."""
        self.test.assertEqual(self.start(name), ("DebugStartResult", {"session_id": self.session, "launch_name": name,
                                                                    "success": True}))
        ends = lambda kind, body: kind == "DebugStartResult"
        seen = [self.collect(client, name, ends, timeout) for client in self.primaries]
        self.test.assertEqual(seen[0], seen[1])
        # A message carries the lines of one read of the child's pipe: compare line by line.
        out = []
        for kind, body in seen[0]:
            if kind == "DebugOutput":
                out += [(body["stream"], line) for line in lines_of(body["data"])]
            else:
                out.append(("result", body.get("error")))
        return out


def lines_of(data):
    """The lines of a text, each with its line feed; a last piece without one stands alone."""
    lines = data.split("\n")
    return [line + "\n" for line in lines[:-1]] + ([lines[-1]] if lines[-1] else [])


class LaunchRunnerTest(unittest.TestCase):
    def test_launch_table(self):
        script = ("import sys\nprint('args', sys.argv[1:])\n")
        launches = Launches(self, [])
        root = launches.root
        with open(os.path.join(root, "echo_args.py"), "w") as f:
            f.write(script)
        os.makedirs(os.path.join(root, "build"))
        os.makedirs(os.path.join(root, "out"))
        summary_pre = ("name='pre only' type='' request='' command='' program='' runtimeExecutable='' args=[] "
                       "runtimeArgs=[] cwd=None preLaunchTask=None preTasks=[\"true\"] adapter=None adapterArgs=[] "
                       "debugServer=None debugServerHost=None env_count=0")
        summary_server = ("name='server only' type='' request='' command='' program='' runtimeExecutable='' args=[] "
                          "runtimeArgs=[] cwd=None preLaunchTask=None preTasks=[] adapter=None adapterArgs=[] "
                          "debugServer=Some(4711) debugServerHost=None env_count=0")
        adapter_missing = os.path.join(launches.server.home, ".ostrelterminal/extensions/codelldb/adapter/codelldb")
        missing = (f"CodeLLDB adapter not found at {adapter_missing}. Install codelldb-linux-"
                   f"{'arm64' if os.uname().machine == 'aarch64' else 'x64'} under ~/.ostrelterminal/extensions first.")
        cases = [
            ({"name": "runtime", "runtimeExecutable": "python3", "runtimeArgs": ["-u"],
              "program": "${workspaceFolder}/echo_args.py", "args": ["x"]},
             [("stdout", f"$ python3 -u {root}/echo_args.py x\n"), ("stdout", "args ['x']\n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "pre order", "preLaunchTask": "echo first", "preTasks": ["echo second"], "command": "echo",
              "args": ["main"]},
             [("stdout", "$ echo first\n"), ("stdout", "first\n"), ("stdout", "preTask exited with exit status: 0\n"),
              ("stdout", "$ echo second\n"), ("stdout", "second\n"),
              ("stdout", "preTask exited with exit status: 0\n"), ("stdout", "$ echo main\n"), ("stdout", "main\n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "empty pre", "preLaunchTask": "", "command": "true"},
             [("stdout", "$ \n"), ("stdout", "preTask exited with exit status: 0\n"), ("stdout", "$ true \n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "pre fails", "preTasks": ["exit 3", "echo never"], "command": "true"},
             [("stdout", "$ exit 3\n"), ("stderr", "preTask failed: preTask exited with exit status: 3\n"),
              ("result", "preTask exited with exit status: 3")]),
            ({"name": "pre only", "preTasks": ["true"]},
             [("stdout", "$ true\n"), ("stdout", "preTask exited with exit status: 0\n"),
              ("stderr", f"No launch command configured: {summary_pre}\n"),
              ("result", f"No launch command configured: {summary_pre}\n")]),
            ({"name": "server only", "debugServer": 4711},
             [("stderr", f"Unsupported DAP adapter type '': {summary_server}\n"),
              ("result", f"Unsupported DAP adapter type '': {summary_server}\n")]),
            ({"name": "lldb", "type": " LLDB ", "program": "p"},
             [("stderr", f"DAP failed: {missing}\n"), ("result", missing)]),
            ({"name": "by adapter", "type": "cppdbg", "adapter": "CodeLLDB"},
             [("stderr", f"DAP failed: {missing}\n"), ("result", missing)]),
            ({"name": "cwd abs", "command": "pwd", "cwd": "/tmp"},
             [("stdout", "$ pwd \n"), ("stdout", "/tmp\n"), ("stdout", "launch exited with exit status: 0\n"),
              ("result", None)]),
            ({"name": "cwd rel", "command": "pwd", "cwd": "build"},
             [("stdout", "$ pwd \n"), ("stdout", f"{root}/build\n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "cwd var", "command": "pwd", "cwd": "${workspaceFolder}/out"},
             [("stdout", "$ pwd \n"), ("stdout", f"{root}/out\n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "env", "command": "sh", "args": ["-c", "echo A=$A"], "env": {"A": "${workspaceRoot}"}},
             [("stdout", "$ sh -c echo A=$A\n"), ("stdout", f"A={root}\n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "crlf", "command": "printf", "args": ["a\\r\\nb"]},
             [("stdout", "$ printf a\\r\\nb\n"), ("stdout", "a\n"), ("stdout", "b\n"),
              ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "not text", "command": "printf", "args": ["ok\\n\\377\\376\\nafter\\n"]},
             [("stdout", "$ printf ok\\n\\377\\376\\nafter\\n\n"), ("stdout", "ok\n"), ("stdout", "\ufffd\ufffd\n"),
              ("stdout", "after\n"), ("stdout", "launch exited with exit status: 0\n"), ("result", None)]),
            ({"name": "killed", "command": "sh", "args": ["-c", "echo going; kill -9 $$"]},
             [("stdout", "$ sh -c echo going; kill -9 $$\n"), ("stdout", "going\n"),
              ("stderr", "launch failed: launch exited with signal: 9 (SIGKILL)\n"),
              ("result", "launch exited with signal: 9 (SIGKILL)")]),
            ({"name": "stderr and status", "command": "sh", "args": ["-c", "echo oops >&2; exit 2"]},
             [("stdout", "$ sh -c echo oops >&2; exit 2\n"), ("stderr", "oops\n"),
              ("stderr", "launch failed: launch exited with exit status: 2\n"),
              ("result", "launch exited with exit status: 2")]),
            ({"name": "missing", "program": "/nonexistent/prog"},
             [("stdout", "$ /nonexistent/prog \n"),
              ("stderr", "launch failed: Failed to spawn launch: No such file or directory\n"),
              ("result", "Failed to spawn launch")]),
        ]
        launches.write([config for config, _ in cases] + [{"name": "nothing"}])
        for config, expected in cases:
            with self.subTest(launch=config["name"]):
                self.assertEqual(launches.run(config["name"]), expected)

        # Refusals are the answer to the request; nothing is broadcast.
        for name, error in (("nothing", "Launch command is empty and no DAP/preTask fields were provided"),
                            ("absent", "Launch configuration not found")):
            self.assertEqual(launches.start(name), ("DebugStartResult", {"session_id": launches.session,
                                                                        "launch_name": name, "success": False,
                                                                        "error": error}))
        with open(os.path.join(root, ".quarn", "launch.json"), "w") as f:
            f.write("{")
        name, answer = launches.start("runtime")
        self.assertFalse(answer["success"])
        self.assertTrue(answer["error"].startswith(f"Failed to parse {root}/.quarn/launch.json: "), answer)

    def test_a_ten_megabyte_line_arrives_in_pieces(self):
        launches = Launches(self, [{"name": "long", "command": "python3",
                                    "args": ["-c", "import sys; sys.stdout.write('x' * 10000000 + '\\nend\\n')"]}])
        seen = launches.run("long", timeout=120)
        self.assertEqual(seen[0][1], "$ python3 -c import sys; sys.stdout.write('x' * 10000000 + '\\nend\\n')\n")
        pieces = [data for stream, data in seen[1:-3]]
        self.assertGreater(len(pieces), 2)
        self.assertTrue(all(len(p) <= (1 << 20) + 1 for p in pieces))
        self.assertEqual("".join(pieces), "x" * 10000000 + "\n")
        self.assertEqual(seen[-3:], [("stdout", "end\n"), ("stdout", "launch exited with exit status: 0\n"),
                                     ("result", None)])


    def test_lines_of_one_read_go_as_one_message_in_order(self):
        launches = Launches(self, [{"name": "seq", "command": "seq", "args": ["1", "20000"]}])
        self.assertEqual(launches.start("seq")[1]["success"], True)
        ends = lambda kind, body: kind == "DebugStartResult"
        for client in launches.primaries:
            seen = launches.collect(client, "seq", ends)
            outputs = [body["data"] for kind, body in seen if kind == "DebugOutput"]
            self.assertEqual("".join(outputs), "$ seq 1 20000\n" + "".join(f"{i}\n" for i in range(1, 20001)) +
                             "launch exited with exit status: 0\n")
            self.assertLess(len(outputs), 1000)


class DapFramingTest(unittest.TestCase):
    """The adapter client against the scripted adapter."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarn-fake-dap-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(HERE, "fake_dap_adapter.py")) as f:
            adapter = f.read()
        self.launches = Launches(self, [{"name": "l", "type": "lldb", "request": "launch", "program": "/bin/prog",
                                         "args": ["a"], "cwd": "build", "env": {"K": "v"}},
                                        {"name": "a", "type": "lldb", "request": "Attach"},
                                        {"name": "l2", "type": "lldb"}],
                                 extra_env={"QUARN_FAKE_DAP_DIR": self.dir}, adapter=adapter)

    def scenario(self, **keys):
        with open(os.path.join(self.dir, "scenario.json"), "w") as f:
            json.dump(keys, f)

    def received(self, tag):
        with open(os.path.join(self.dir, f"received_{tag}.bin"), "rb") as f:
            return f.read()

    def wait_received(self, tag, needle, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(os.path.join(self.dir, f"received_{tag}.bin")) and needle in self.received(tag):
                return self.received(tag)
            time.sleep(0.05)
        self.fail(f"{tag}: no {needle!r}")

    def dap_until(self, name, predicate):
        return [self.launches.collect(client, name, predicate) for client in self.launches.primaries]

    def test_requests_relays_and_the_end_of_the_session(self):
        l = self.launches
        self.scenario(tag="one")
        self.assertEqual(l.start("l")[1]["success"], True)
        seen = self.dap_until("l", lambda kind, body: kind == "DebugDap" and body["message"].get("command") ==
                              "configurationDone")
        self.assertEqual(seen[0], seen[1])
        dap = [body["message"] for kind, body in seen[0] if kind == "DebugDap"]
        self.assertEqual([(m["type"], m.get("command") or m.get("event")) for m in dap],
                         [("response", "initialize"), ("event", "initialized"), ("response", "launch"),
                          ("event", "output"), ("response", "configurationDone")])
        outputs = [(b["stream"], b["data"]) for kind, b in seen[0] if kind == "DebugOutput"]
        self.assertIn(("stdout", "from adapter"), outputs)  # an output event of any category, as sent
        self.assertIn(("stderr", "fake adapter ready\n"), outputs + self.more_outputs("l"))

        expected = b"".join(b"Content-Length: %d\r\n\r\n%s" % (len(body), body) for body in (
            b'{"arguments":{"adapterID":"lldb","clientID":"ostrel-terminal","clientName":"Ostrel Terminal",'
            b'"columnsStartAt1":true,"linesStartAt1":true,"pathFormat":"path","supportsRunInTerminalRequest":false,'
            b'"supportsVariablePaging":true,"supportsVariableType":true},"command":"initialize","seq":1,"type":"request"}',
            b'{"arguments":{"args":["a"],"cwd":"build","env":{"K":"v"},"name":"l","program":"/bin/prog",'
            b'"request":"launch","stopOnEntry":false,"type":"lldb"},"command":"launch","seq":2,"type":"request"}',
            b'{"arguments":{},"command":"configurationDone","seq":3,"type":"request"}'))
        self.assertEqual(self.wait_received("one", b"configurationDone"), expected)

        # A client's message goes to the adapter written again with sorted keys; its answer to every client.
        l.dap({"type": "request", "seq": 7, "command": "custom", "arguments": {"z": 1, "a": [True, None]}})
        self.wait_received("one", b'{"arguments":{"a":[true,null],"z":1},"command":"custom","seq":7,"type":"request"}')
        seen = self.dap_until("l", lambda kind, body: kind == "DebugDap" and body["message"].get("command") == "custom")
        self.assertEqual(seen[0][-1][1]["message"]["body"], {"arguments": {"z": 1, "a": [True, None]}})

        # The adapter ends after disconnect: no result follows, and the registry entry is gone.
        l.dap({"type": "request", "seq": 8, "command": "disconnect"})
        self.dap_until("l", lambda kind, body: kind == "DebugDap" and body["message"].get("command") == "disconnect")
        self.assertEqual(self.no_dap_session(), "No active DAP session for " + l.session[:8])

    def more_outputs(self, name):
        client = self.launches.primaries[0]
        outputs = []
        client.ws.sock.settimeout(0.5)
        try:
            while True:
                message = client.recv()
                if message_name(message) == "DebugOutput" and message_body(message)["launch_name"] == name:
                    outputs.append((message_body(message)["stream"], message_body(message)["data"]))
        except (socket.timeout, TimeoutError):
            pass
        return outputs

    def no_dap_session(self, timeout=20):
        """Sends DebugDap until the answer is an Error; its message."""
        deadline = time.monotonic() + timeout
        client = self.launches.primaries[1]
        while time.monotonic() < deadline:
            client.send({"DebugDap": {"session_id": self.launches.session, "message": {"type": "request", "seq": 99,
                                                                                      "command": "probe"}}})
            client.ws.sock.settimeout(1)
            try:
                while True:
                    message = client.recv()
                    if message_name(message) == "Error":
                        return message_body(message)["message"]
            except (socket.timeout, TimeoutError):
                pass
        self.fail("the DAP session did not end")

    def test_handshake_order_attach_and_failed_initialize(self):
        l = self.launches
        self.scenario(tag="first", initialized_first=True, fail_initialize=True)
        self.assertEqual(l.start("a")[1]["success"], True)
        data = self.wait_received("first", b'"command":"attach"')
        commands = [c for c in (b"initialize", b"configurationDone", b"attach") if c in data]
        self.assertLess(data.index(b'"configurationDone"'), data.index(b'"command":"attach"'))
        self.assertIn(b'"request":"Attach"', data)
        self.assertEqual(len(commands), 3)
        l.dap({"type": "request", "seq": 8, "command": "disconnect"}, launch="a")
        self.no_dap_session()

    def test_broken_frames_end_the_session_quietly(self):
        l = self.launches
        body = b'{"type":"event","event":"custom"}'
        for tag, raw, relayed in (
                ("lower", b"content-length: 2\r\n\r\n{}", False),
                ("huge", b"Content-Length: 1099511627776\r\n\r\n", False),
                ("early", b"Content-Length: 100\r\n\r\n{\"type\"", False),
                ("typed", b"Content-Type: application/vscode-jsonrpc\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
                 True)):
            with self.subTest(tag=tag):
                self.scenario(tag=tag, raw=raw.decode("latin-1"))
                self.assertEqual(l.start("l2")[1]["success"], True)
                self.assertEqual(self.no_dap_session(), "No active DAP session for " + l.session[:8])
                log = l.server.log_text()
                if relayed:
                    self.assertIn('<- adapter session=%s launch=l2 message={"event":"custom","type":"event"}'
                                  % l.session[:8], log)
        log = l.server.log_text()
        for text in ("DAP message missing Content-Length", "DAP message too large: 1099511627776 bytes", "early eof"):
            self.assertIn("read failed session=%s launch=l2 error=%s" % (l.session[:8], text), log)

    def test_a_second_launch_takes_over_and_the_first_ones_end_leaves_it(self):
        l = self.launches
        stop_first = os.path.join(self.dir, "stop-first")
        self.scenario(tag="older", exit_when_file=stop_first)
        l.start("l")
        self.wait_received("older", b"configurationDone")
        self.scenario(tag="newer")
        l.start("l2")
        self.wait_received("newer", b"configurationDone")
        open(stop_first, "w").close()
        self.assertTrue(l.server.wait_for("codelldb exited session=%s launch=l " % l.session[:8]))
        l.dap({"type": "request", "seq": 9, "command": "still-there"}, launch="l2")
        self.wait_received("newer", b'"command":"still-there"')
        l.dap({"type": "request", "seq": 10, "command": "disconnect"}, launch="l2")
        self.no_dap_session()


LOOP_PROGRAM = r"""
#include <stdio.h>
#include <unistd.h>

volatile int done = 0;

static void wait_for_flag(void) {
    while (!done)
        usleep(1000);
}

int main(int argc, char **argv) {
    wait_for_flag();
    printf("flag seen with %s\n", argc > 1 ? argv[1] : "nothing");
    return 0;
}
"""


@unittest.skipUnless(shutil.which("lldb-vscode-15") and shutil.which("gcc"), "needs lldb-vscode-15 and gcc")
class LldbTest(unittest.TestCase):
    def tearDown(self):
        if os.environ.get("QUARN_DEBUG_LOG"):
            print("\n".join(l for l in self.log if "dap]" in l))

    def test_pause_inspect_set_continue_and_disconnect(self):
        adapter = "#!/bin/sh\nexec lldb-vscode-15 \"$@\"\n"
        l = Launches(self, [{"name": "l", "type": "lldb", "program": "${workspaceFolder}/prog", "args": ["arg1"]}],
                     adapter=adapter)
        self.log = l.server.lines
        with open(os.path.join(l.root, "prog.c"), "w") as f:
            f.write(LOOP_PROGRAM)
        subprocess.run(["gcc", "-g", "-O0", "-o", os.path.join(l.root, "prog"), os.path.join(l.root, "prog.c")],
                       check=True)
        self.assertEqual(l.start("l")[1]["success"], True)
        client = l.primaries[0]
        inbox = []  # messages received but not yet looked for

        def until(predicate, timeout=DEADLINE, missing_ok=False):
            """Everything up to the first message that `predicate` accepts, from what came earlier too."""
            for i, (kind, body) in enumerate(inbox):
                if predicate(kind, body):
                    taken = inbox[:i + 1]
                    del inbox[:i + 1]
                    return taken
            taken = list(inbox)
            inbox.clear()
            more = l.collect(client, "l", predicate, timeout, missing_ok)
            if more is None:
                inbox.extend(taken)
                return None
            return taken + more

        def dap_is(body, type_, name):
            m = body.get("message", {})
            return m.get("type") == type_ and (m.get("command") == name or m.get("event") == name)

        # The initialize and launch responses and the "initialized" event, in whatever order; never the
        # server's own requests.
        wanted = {("response", "initialize"), ("response", "launch"), ("event", "initialized")}
        messages = []

        def handshake_done(kind, body):
            if kind == "DebugDap":
                m = body["message"]
                messages.append(m)
                wanted.discard((m["type"], m.get("command") or m.get("event")))
            return not wanted

        until(handshake_done)
        self.assertFalse(any(m["type"] == "request" for m in messages))

        seq = [200]

        def request(command, arguments=None):
            seq[0] += 1
            l.dap({"type": "request", "seq": seq[0], "command": command, "arguments": arguments or {}})
            mine = seq[0]
            got = until(lambda k, b: k == "DebugDap" and b["message"].get("type") == "response"
                        and b["message"].get("request_seq") == mine)
            inbox.extend(got[:-1])  # events that came meanwhile stay to be looked for
            return got[-1][1]["message"]

        threads = []
        deadline = time.monotonic() + DEADLINE
        while not threads and time.monotonic() < deadline:
            threads = request("threads").get("body", {}).get("threads", [])
        thread = threads[0]["id"]
        # A pause while the loader still runs stops before main: go on and pause again.
        frames, ours = [], []
        for _ in range(50):
            request("pause", {"threadId": thread})
            if until(lambda k, b: k == "DebugDap" and dap_is(b, "event", "stopped"), 5, missing_ok=True) is None:
                continue  # the pause came while lldb was busy: ask again
            frames = request("stackTrace", {"threadId": thread})["body"]["stackFrames"]
            ours = [f for f in frames if f["name"].startswith("wait_for_flag")]
            if ours:
                break
            request("continue", {"threadId": thread})
            time.sleep(0.1)
        self.assertTrue(ours, [f["name"] for f in frames])
        self.assertIn(ours[0]["line"], (8, 9))
        answer = request("evaluate", {"expression": "done = 1", "frameId": ours[0]["id"], "context": "repl"})
        self.assertTrue(answer["success"], answer)
        request("continue", {"threadId": thread})
        seen = until(lambda k, b: k == "DebugDap" and dap_is(b, "event", "terminated"))
        outputs = "".join(b["data"] for k, b in seen if k == "DebugOutput")
        self.assertIn("flag seen with arg1", outputs)
        self.assertTrue(any(k == "DebugDap" and dap_is(b, "event", "exited") for k, b in seen))
        # lldb-vscode-15 at times aborts on a disconnect after the debuggee has exited, before it answers
        # ("terminate called without an active exception"): the session ends with the adapter either way.
        seq[0] += 1
        l.dap({"type": "request", "seq": seq[0], "command": "disconnect", "arguments": {}})
        self.assertTrue(l.server.wait_for("codelldb exited session=%s" % l.session[:8]))
        client.send({"DebugDap": {"session_id": l.session, "message": {"type": "request", "seq": 1, "command": "x"}}})
        self.assertEqual(client.recv_until("Error"), {"code": "ServerError",
                                                      "message": "No active DAP session for " + l.session[:8]})


if __name__ == "__main__":
    run_tests()
