"""End-to-end tests of quarn-server's addon tool sets: test addons in the server's addons folder, the
official TypeScript SDK at their "/{id}/mcp" endpoints, and daemons over "/addon/bridge" written with
python3-websockets (Debian's interpreter).
Run: test_mcp_addons.py --server PATH --modules NODE_MODULES [unittest options]."""

import argparse
import asyncio
import json
import os
import ssl
import socket
import subprocess
import sys
import threading
import time
import unittest

import websockets

import server_fixture
from quarn_client import DEADLINE, Client
from server_fixture import Server, free_port
from test_mcp import McpRpc, curl, own_address

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = None
TOKEN = "Tok3nForTheAddonTests0123456789a"

DEMO = r"""
function get_instructions() { return "Demo instructions."; }
function list_tools() {
  return JSON.stringify([{name: "args", description: "Echoes its arguments text."},
                         {name: "ret", inputSchema: {type: "object", properties: {value: {type: "string"}}}},
                         {name: "throw"}, {name: "bridge"}]);
}
function call_tool(name, args) {
  if (name === "args") return JSON.stringify({content: [{type: "text", text: args}]});
  if (name === "ret") return JSON.parse(args).value;
  if (name === "bridge") return JSON.stringify({content: [{type: "text", text: addon.bridge_request(args)}]});
  throw new Error("boom " + name);
}
"""


def manifest(addon_id, kind):
    return json.dumps({"id": addon_id, "name": addon_id, "description": "test", "author": "a", "email": "e",
                       "date": "2026-01-01", "type": kind})


def lister(tools_text):
    return "function list_tools() { return %s; }\nfunction call_tool() { return '{}'; }\n" % json.dumps(tools_text)


ADDONS = {
    "demo": ("mcp", DEMO),
    "upper": ("MCP", DEMO),
    "spaced": (" mcp", DEMO),
    "noinstr": ("mcp", lister("[]")),
    "blank": ("mcp", "function get_instructions() { return '  '; }\n" + lister("[]")),
    "l-object": ("mcp", lister("{}")),
    "l-noname": ("mcp", lister('[{"name":"a"},{"description":"no name"}]')),
    "l-odd": ("mcp", lister('[{"name":"a","inputSchema":"text","annotations":{"readOnlyHint":"yes"}},'
                            '{"name":"b","annotations":{"readOnlyHint":true}}]')),
    "bad id": ("mcp", lister("[]")),
    "terminal": ("mcp", lister("[]")),
}


def install_addons(home):
    folder = os.path.join(home, ".ostrelterminal", "addons")
    os.makedirs(folder, exist_ok=True)
    for addon_id, (kind, source) in ADDONS.items():
        with open(os.path.join(folder, addon_id + ".json"), "w") as f:
            f.write(manifest(addon_id, kind))
        with open(os.path.join(folder, addon_id + ".js"), "w") as f:
            f.write(source)


def sdk(url, steps):
    """Runs the SDK client's steps against `url` and returns its report."""
    done = sdk_start(url, steps).communicate(timeout=DEADLINE * 4)
    return sdk_report(done)


def sdk_start(url, steps):
    env = dict(os.environ, NODE_PATH=MODULES)
    return subprocess.Popen(["node", os.path.join(HERE, "mcp_addon_client.cjs"), "steps", url, json.dumps(steps)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def sdk_report(done):
    out, err = done
    lines = out.strip().splitlines()
    if not lines:
        raise AssertionError("the SDK client printed nothing: " + err)
    return json.loads(lines[-1])


def wait_until(condition, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.02)


class Loop:
    """An asyncio loop on a thread of its own, for the daemons."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=DEADLINE):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(DEADLINE)


class Daemon:
    """A daemon of `addon` that answers each request by its "action"; "hold" keeps it unanswered."""

    def __init__(self, loop, port, addon, tag=""):
        self.loop, self.tag, self.held, self.pongs = loop, tag, [], []
        async def connect():
            return await websockets.connect(f"ws://127.0.0.1:{port}/addon/bridge", max_size=None)
        self.ws = loop.run(connect())
        loop.run(self.ws.send(json.dumps({"type": "hello", "addon": addon})))
        self.welcome = loop.run(self.ws.recv())
        self.task = asyncio.run_coroutine_threadsafe(self.serve(), loop.loop)

    async def serve(self):
        try:
            async for text in self.ws:
                frame = json.loads(text)
                if frame.get("type") == "pong":
                    self.pongs.append(frame["id"])
                if frame.get("type") != "request":
                    continue
                action, answer = frame.get("action"), {"type": "response", "id": frame["id"]}
                if action == "echo":
                    answer.update(ok=True, result={"value": frame.get("value"), "by": self.tag})
                elif action == "busy":
                    answer.update(ok=False, error={"message": "busy"})
                elif action == "num":
                    answer.update(ok=False, error=42)
                elif action == "strtrue":
                    answer.update(ok="true", result=1)
                else:
                    self.held.append(frame)
                    continue
                await self.ws.send(json.dumps(answer))
        except websockets.ConnectionClosed:
            pass

    def send(self, message):
        self.loop.run(self.ws.send(json.dumps(message)))

    def close(self):
        self.loop.run(self.ws.close())
        self.task.result(DEADLINE)


class AddonMcpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mcp_port = free_port()
        cls.server = Server(config={"mcp": {"port": cls.mcp_port, "access_token": TOKEN}}, prepare=install_addons)
        if not cls.server.wait_for(f"MCP host listening on http://127.0.0.1:{cls.mcp_port}"):
            cls.server.stop()
            raise RuntimeError("MCP host did not start:\n" + cls.server.log_text())
        cls.loop = Loop()

    @classmethod
    def tearDownClass(cls):
        cls.loop.stop()
        cls.server.stop()

    def url(self, addon_id, rest=""):
        return f"http://127.0.0.1:{self.mcp_port}/{addon_id}/mcp{rest}"

    def daemon(self, addon="demo", tag=""):
        # The server lets an addon's last daemon go when it reads its close, which the previous test's
        # clean-up does not wait for: until then a new daemon is refused, as a second one must be.
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                daemon = Daemon(self.loop, self.mcp_port, addon, tag)
                break
            except websockets.ConnectionClosed:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.addCleanup(lambda: daemon.ws.closed or daemon.close())
        return daemon

    def bridge(self, arguments):
        """The answer a demo tool gets from its bridge_request with these arguments."""
        report = sdk(self.url("demo"), [{"call": "bridge", "arguments": arguments}])
        result = report["steps"][0]["result"]
        self.assertFalse(result["isError"], result)
        return json.loads(result["content"][0]["text"])

    def test_endpoints_and_instructions(self):
        report = sdk(self.url("demo", "/extra"), [])
        self.assertEqual(report["server"], {"name": "quarn-addon-mcp-demo", "version": "1.0.0"})
        self.assertEqual(report["instructions"], "Demo instructions.")
        for addon_id in ("noinstr", "blank"):
            report = sdk(self.url(addon_id), [])
            self.assertEqual(report["instructions"],
                             f"Tools provided by the '{addon_id}' MCP addon. The tool list is dynamic: it is declared "
                             "by the addon's JavaScript source and may change between calls.")
        for addon_id in ("upper", "spaced", "bad%20id"):
            self.assertEqual(curl(self.url(addon_id))[0], 404, addon_id)
        self.assertIsNotNone(self.server.wait_for("MCP addon 'bad id' gets no endpoint"))
        self.assertIsNotNone(self.server.wait_for("MCP addon 'terminal' gets no endpoint"))
        # The terminal tools keep their own path.
        self.assertEqual(sdk(f"http://127.0.0.1:{self.mcp_port}/terminal/mcp", [])["server"]["name"],
                         "quarn-terminal-mcp")

    def test_tool_lists(self):
        plain = {"type": "object"}
        self.assertEqual(sdk(self.url("noinstr"), [{"list": True}])["steps"][0], {"tools": []})
        demo = sdk(self.url("demo"), [{"list": True}])["steps"][0]["tools"]
        self.assertEqual([tool["name"] for tool in demo], ["args", "ret", "throw", "bridge"])
        self.assertEqual(demo[0]["description"], "Echoes its arguments text.")
        self.assertEqual(demo[1]["inputSchema"]["properties"], {"value": {"type": "string"}})
        odd = sdk(self.url("l-odd"), [{"list": True}])["steps"][0]["tools"]
        self.assertEqual(odd, [{"name": "a", "description": "", "inputSchema": plain},
                               {"name": "b", "description": "", "inputSchema": plain,
                                "annotations": {"readOnlyHint": True}}])
        failed = sdk(self.url("l-object"), [{"list": True}])["steps"][0]["error"]
        self.assertEqual(failed["code"], -32603)
        self.assertTrue(failed["message"].startswith("addon returned invalid tool list: "), failed)
        failed = sdk(self.url("l-noname"), [{"list": True}])["steps"][0]["error"]
        self.assertEqual(failed, {"code": -32603, "message": "tool descriptor missing 'name'"})

    def test_tool_calls(self):
        none = [{"type": "text", "text": "(no content)"}]
        cases = [
            ({"call": "args"}, [{"type": "text", "text": "{}"}], False),
            ({"call": "args", "arguments": {"b": 1, "a": [2]}}, [{"type": "text", "text": '{"b":1,"a":[2]}'}], False),
            ({"call": "ret", "arguments": {"value": "[]"}}, none, False),
            ({"call": "ret", "arguments": {"value": "{}"}}, none, False),
            ({"call": "ret", "arguments": {"value": '{"content":[]}'}}, none, False),
            ({"call": "ret", "arguments": {"value": '{"content":[{"type":"image","data":"AAAA"}]}'}},
             [{"type": "image", "data": "AAAA", "mimeType": "image/png"}], False),
            ({"call": "ret", "arguments": {"value": '{"content":[{"type":"resource"}]}'}},
             [{"type": "text", "text": ""}], False),
            ({"call": "ret", "arguments": {"value": '{"content":[{"type":"text","text":"x"}],"isError":"true"}'}},
             [{"type": "text", "text": "x"}], False),
            ({"call": "ret", "arguments": {"value": '{"content":[{"type":"text","text":"x"}],"isError":true}'}},
             [{"type": "text", "text": "x"}], True),
        ]
        report = sdk(self.url("demo"), [step for step, _, _ in cases] +
                     [{"call": "throw"}, {"call": "ret", "arguments": {"value": "not json"}}])
        for (step, content, flag), answer in zip(cases, report["steps"]):
            self.assertEqual(answer, {"result": {"content": content, "isError": flag}}, step)
        thrown, invalid = report["steps"][-2]["result"], report["steps"][-1]["result"]
        self.assertTrue(thrown["isError"])
        self.assertTrue(thrown["content"][0]["text"].startswith("JS execution error: "), thrown)
        self.assertIn("boom throw", thrown["content"][0]["text"])
        self.assertTrue(invalid["isError"])
        self.assertTrue(invalid["content"][0]["text"].startswith("addon returned invalid result JSON: "), invalid)

    def test_hello_welcome_and_ping(self):
        async def exchange(first, then=()):
            async with websockets.connect(f"ws://127.0.0.1:{self.mcp_port}/addon/bridge") as ws:
                await ws.send(first)
                answers = []
                for message in then:
                    answers.append(await ws.recv())
                    await ws.send(message)
                try:
                    answers.append(await asyncio.wait_for(ws.recv(), DEADLINE))
                except websockets.ConnectionClosed:
                    answers.append(None)
                return answers

        welcome = '{"addon":"a","server":"quarn-server 1.0.0","service":"quarn-addon-bridge","type":"welcome"}'
        self.assertEqual(self.loop.run(exchange('{"type":"hello","addon":"a"}', ['{"type":"ping","id":5}'])),
                         [welcome, '{"id":5,"type":"pong"}'])
        self.assertEqual(self.loop.run(exchange('{"type":"hello","addon":"a"}', ['{"type":"ping"}'])),
                         [welcome, '{"id":null,"type":"pong"}'])
        warning = "addon bridge: first frame was not a valid hello, closing"
        before = self.server.log_text().count(warning)
        for first in ('{"type":"hello"}', '{"type":"hello","addon":7}', "not json", b'{"type":"hello","addon":"a"}'):
            self.assertEqual(self.loop.run(exchange(first)), [None], first)
        self.assertTrue(self.server.wait_for_count(warning, before + 3))
        # The binary first frame's connection has ended too, without a warning.
        self.assertEqual(self.server.log_text().count(warning), before + 3)

    def test_silent_connection_is_closed_after_ten_seconds(self):
        async def silent():
            async with websockets.connect(f"ws://127.0.0.1:{self.mcp_port}/addon/bridge") as ws:
                started = time.monotonic()
                try:
                    await asyncio.wait_for(ws.recv(), DEADLINE)
                except websockets.ConnectionClosed:
                    return time.monotonic() - started
        self.assertGreaterEqual(self.loop.run(silent(), DEADLINE * 2), 9.0)

    def test_daemon_answers(self):
        self.assertEqual(self.bridge({"action": "echo", "value": "x"}),
                         {"ok": False, "error": "no daemon connected for addon 'demo'"})
        daemon = self.daemon(tag="one")
        cases = [({"action": "echo", "value": "x"}, {"ok": True, "result": {"value": "x", "by": "one"}}),
                 ({"action": "busy"}, {"ok": False, "error": "busy"}),
                 ({"action": "num"}, {"ok": False, "error": "daemon request failed"}),
                 ({"action": "strtrue"}, {"ok": False, "error": "daemon request failed"})]
        for arguments, answer in cases:
            self.assertEqual(self.bridge(arguments), answer, arguments)
        daemon.close()

    def test_disconnect_fails_every_outstanding_request_at_once(self):
        daemon = self.daemon()
        running = sdk_start(self.url("demo"), [{"parallel": [{"call": "bridge", "arguments": {"action": "hold"}}] * 3}])
        wait_until(lambda: len(daemon.held) == 3)
        started = time.monotonic()
        daemon.close()
        report = sdk_report(running.communicate(timeout=DEADLINE))
        self.assertLess(time.monotonic() - started, 100)  # long before the addon's 120 s limit
        for answer in report["steps"][0]["results"]:
            self.assertEqual(json.loads(answer["result"]["content"][0]["text"]),
                             {"ok": False, "error": "daemon disconnected for addon 'demo'"})

    def test_a_second_daemon_is_refused_and_foreign_answers_change_nothing(self):
        first = self.daemon(tag="first")

        # A second daemon for the connected addon is closed without a welcome: the first keeps the addon.
        async def second_hello():
            async with websockets.connect(f"ws://127.0.0.1:{self.mcp_port}/addon/bridge") as ws:
                await ws.send(json.dumps({"type": "hello", "addon": "demo"}))
                try:
                    return await ws.recv()
                except websockets.ConnectionClosed:
                    return None
        self.assertIsNone(self.loop.run(second_hello()))
        self.assertEqual(self.bridge({"action": "echo"})["result"]["by"], "first")
        # Once the first has gone, the addon takes a new daemon.
        first.close()
        second = self.daemon(tag="second")
        self.assertEqual(self.bridge({"action": "echo"})["result"]["by"], "second")
        # A daemon of another addon that answers demo's request id changes nothing.
        other = self.daemon("b")
        running = sdk_start(self.url("demo"), [{"call": "bridge", "arguments": {"action": "hold"}}])
        wait_until(lambda: len(second.held) == 1)
        request_id = second.held[0]["id"]
        other.send({"type": "response", "id": request_id, "ok": True, "result": "from-b"})
        # Frames of one connection are handled in order: once b's pong is back, so is its response.
        other.send({"type": "ping", "id": "sync"})
        wait_until(lambda: "sync" in other.pongs)
        second.send({"type": "response", "id": request_id, "ok": True, "result": "from-demo"})
        report = sdk_report(running.communicate(timeout=DEADLINE))
        self.assertEqual(json.loads(report["steps"][0]["result"]["content"][0]["text"]),
                         {"ok": True, "result": "from-demo"})
        second.close()
        other.close()

    def test_oversized_message_closes_with_1009(self):
        async def oversized():
            async with websockets.connect(f"ws://127.0.0.1:{self.mcp_port}/addon/bridge", max_size=None) as ws:
                await ws.send('{"type":"hello","addon":"big"}')
                await ws.recv()
                try:
                    await ws.send("x" * (20 << 20))
                    await asyncio.wait_for(ws.recv(), DEADLINE)
                except websockets.ConnectionClosed:
                    pass
                await ws.wait_closed()
                return ws.close_code
        self.assertEqual(self.loop.run(oversized()), 1009)


class AddonBridgeAccessTest(unittest.TestCase):
    def test_other_addresses_need_the_token_before_the_upgrade(self):
        address = own_address()
        if address is None:
            self.skipTest("this machine has no non-loopback IPv4 address")
        port = free_port()
        server = Server(config={"mcp": {"port": port, "bind_address": "0.0.0.0", "access_token": TOKEN}})
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for(f"MCP host listening on 0.0.0.0:{port}"), server.log_text())
        root = os.path.join(server.home, ".ostrelterminal", "certs", "quarn-server", "root-ca.pem")
        upgrade = ["-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                   "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
        url = f"https://localhost:{port}/addon/bridge"
        self.assertEqual(curl("--cacert", root, "--resolve", f"localhost:{port}:{address}", *upgrade, url),
                         (401, "invalid or missing bearer token"))

        # With the token the same peer gets its welcome over TLS.
        async def hello():
            context = ssl.create_default_context(cafile=root)
            raw = socket.create_connection((address, port), timeout=DEADLINE)
            async with websockets.connect(url.replace("https", "wss"), ssl=context, sock=raw,
                                          server_hostname="localhost",
                                          extra_headers={"Authorization": f"Bearer {TOKEN}"}) as ws:
                await ws.send('{"type":"hello","addon":"remote"}')
                return json.loads(await ws.recv())["type"]
        loop = Loop()
        self.addCleanup(loop.stop)
        self.assertEqual(loop.run(hello()), "welcome")


class SlowInstructionsTest(unittest.TestCase):
    def test_initialize_calls_to_a_waiting_addon_leave_a_login_alone(self):
        # Each get_instructions waits on a model that accepts and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(128)
        self.addCleanup(silent.close)
        source = ("function get_instructions() { addon.http_request('GET', 'http://127.0.0.1:%d/', {}, null); "
                  "return 'late'; }\n" % silent.getsockname()[1]) + lister("[]")

        def prepare(home):
            folder = os.path.join(home, ".ostrelterminal", "addons")
            os.makedirs(folder)
            with open(os.path.join(folder, "waits.json"), "w") as f:
                f.write(manifest("waits", "mcp"))
            with open(os.path.join(folder, "waits.js"), "w") as f:
                f.write(source)

        mcp_port = free_port()
        server = Server(config={"mcp": {"port": mcp_port, "access_token": TOKEN}}, prepare=prepare)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_for(f"MCP host listening on http://127.0.0.1:{mcp_port}"), server.log_text())
        # More calls than the server has async workers (one per CPU).
        count = max(10, (os.cpu_count() or 1) + 2)
        answers = []

        def initialize():
            try:
                rpc = McpRpc(mcp_port, "/waits/mcp")
                answers.append(rpc.initialize_result["instructions"])
            except Exception as error:  # noqa: BLE001
                answers.append(error)

        callers = [threading.Thread(target=initialize, daemon=True) for _ in range(count)]
        for caller in callers:
            caller.start()
        waiting = []
        silent.settimeout(DEADLINE)
        try:
            while len(waiting) < count:
                waiting.append(silent.accept()[0])
        except TimeoutError:
            self.fail(f"{len(waiting)} of {count} scripts reached the model: {answers}")
        # Every script waits now; a login is as quick as ever.
        logged_in = []
        started = time.monotonic()
        login = threading.Thread(target=lambda: logged_in.append(
            Client.connect("127.0.0.1", server.port, server.secret)), daemon=True)
        login.start()
        login.join(DEADLINE / 2)
        took = time.monotonic() - started
        for connection in waiting:
            connection.close()
        self.assertTrue(logged_in, f"no login within {DEADLINE / 2:.0f} s while {count} scripts waited")
        logged_in[0].close()
        print(f"login took {took:.3f} s while {count} initialize calls waited", file=sys.stderr)
        for caller in callers:
            caller.join(DEADLINE)
        self.assertEqual(answers, ["late"] * count)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", required=True)
    args, rest = parser.parse_known_args()
    MODULES = args.modules
    sys.argv = [sys.argv[0]] + rest
    server_fixture.run_tests()
