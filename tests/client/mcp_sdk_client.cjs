// The official MCP TypeScript SDK against quarn-server's terminal endpoint: one scenario per call,
// node:assert for the checks, "ok <step>" per passed step. Run with NODE_PATH naming the npm packages:
//   node mcp_sdk_client.cjs scenario URL TERMINAL_ID HEX_TERMINAL_ID
//   node mcp_sdk_client.cjs resume URL
//   node mcp_sdk_client.cjs wait URL TERMINAL_ID
//   node mcp_sdk_client.cjs bench URL TERMINAL_ID COUNT
const assert = require("node:assert/strict");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
const Ajv2020 = require("ajv/dist/2020").default;

const DEADLINE_MS = Number(process.env.QUARN_TEST_DEADLINE_MS || 60000);

const TOOLS = ["clear_screen", "get_screen", "get_scrollback", "get_terminal_info", "list_terminals",
               "resize_terminal", "send_command", "send_input", "send_keys", "wait_for_prompt"];

async function connect(url) {
  const client = new Client({ name: "quarn-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

// Polls until `check` returns a truthy value, under the one deadline.
async function until(what, check) {
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function screenHas(client, id, needle) {
  return until(JSON.stringify(needle), async () => {
    const screen = await call(client, "get_screen", { terminal_id: id });
    return screen.text.includes(needle) ? screen : null;
  });
}

function ok(step) {
  console.log("ok " + step);
}

// What the SDK and its validator write to the console: a schema it cannot use shows here ("unknown
// format ... ignored"), once per connect.
const warnings = [];
for (const level of ["warn", "error", "log", "info"]) {
  const write = console[level].bind(console);
  console[level] = (...args) => {
    const text = args.map(String).join(" ");
    if (!text.startsWith("ok ")) warnings.push(text);
    write(...args);
  };
}

async function scenario(url, id, hexId) {
  const client = await connect(url);
  assert.deepEqual(client.getServerVersion(), { name: "quarn-terminal-mcp", version: "1.0.0" });
  assert.match(client.getInstructions(), /^Exposes terminal sessions\. Use list_terminals/);
  assert.deepEqual(client.getServerCapabilities().tools, {});
  ok("initialize");

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), TOOLS);
  // Strict: a format JSON Schema does not define fails to compile.
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  for (const tool of tools) {
    assert.equal(tool.annotations, undefined, tool.name);
    assert.equal(tool.title, undefined, tool.name);
    assert.equal(tool.inputSchema.type, "object", tool.name);
    assert.equal(tool.outputSchema.type, "object", tool.name);
    ajv.compile(tool.inputSchema);
    ajv.compile(tool.outputSchema);
  }
  ok("tools/list");

  const listed = await call(client, "list_terminals", {});
  const ids = listed.terminals.map((terminal) => terminal.id).sort();
  assert.deepEqual(ids, [id, hexId].sort());
  const info = await call(client, "get_terminal_info", { terminal_id: id });
  assert.deepEqual(info, listed.terminals.find((terminal) => terminal.id === id));
  ok("list_terminals");

  await call(client, "send_command", { terminal_id: id, command: "printf 'mcp-%s\\n' ok" });
  await screenHas(client, id, "mcp-ok");
  ok("send_command");

  await call(client, "send_command", { terminal_id: id, command: "seq 1 5000; echo seq-$((2+3))-done" });
  await screenHas(client, id, "seq-5-done");
  const history = await call(client, "get_scrollback", { terminal_id: id });
  assert.equal(history.lines.length, 200);
  const numbers = history.lines.map((line) => line.trim()).filter((line) => /^\d+$/.test(line));
  assert.equal(numbers[numbers.length - 1], "5000");
  const most = await call(client, "get_scrollback", { terminal_id: id, max_lines: 5000 });
  assert.ok(most.lines.length <= 1000 && most.lines.length > 200, String(most.lines.length));
  const none = await call(client, "get_scrollback", { terminal_id: id, max_lines: 0 });
  assert.deepEqual(none.lines, []);
  assert.equal(none.start_line, most.start_line + most.lines.length);
  ok("get_scrollback");

  await call(client, "send_command", { terminal_id: id, command: "sleep 100" });
  await screenHas(client, id, "sleep 100");
  // A Ctrl+C that comes after bash has read the line but before sleep owns the terminal reaches bash
  // alone; the next one stops sleep (and drops the typed line waiting behind it).
  await until("after-42", async () => {
    await call(client, "send_keys", { terminal_id: id, keys: "Ctrl+C" });
    await call(client, "send_command", { terminal_id: id, command: "echo after-$((40+2))" });
    for (let i = 0; i < 40; i++) {
      const screen = await call(client, "get_screen", { terminal_id: id });
      if (screen.text.includes("after-42")) return true;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return false;
  });
  ok("send_keys");

  await call(client, "resize_terminal", { terminal_id: id, rows: 30, cols: 100 });
  await until("30 100", async () => {
    await call(client, "clear_screen", { terminal_id: id });
    await call(client, "send_command", { terminal_id: id, command: "stty size" });
    for (let i = 0; i < 40; i++) {
      const screen = await call(client, "get_screen", { terminal_id: id });
      if (screen.text.includes("30 100")) return true;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    return false;
  });
  const resized = await call(client, "get_screen", { terminal_id: id });
  assert.deepEqual(resized.size, { rows: 30, cols: 100 });
  ok("resize_terminal");

  assert.deepEqual(await call(client, "clear_screen", { terminal_id: id }), { success: true });
  const cleared = await call(client, "get_screen", { terminal_id: id });
  assert.equal(cleared.text, "");
  assert.deepEqual(cleared.cursor, { row: 0, col: 0 });
  await call(client, "send_command", { terminal_id: id, command: "echo still-$((1+1))" });
  await screenHas(client, id, "still-2");
  ok("clear_screen");

  const waited = await call(client, "wait_for_prompt", { terminal_id: id, timeout_ms: 0 });
  assert.equal(typeof waited.ready, "boolean");
  ok("wait_for_prompt");
  // Every tool was listed and called: the SDK validated each result against its output schema.
  assert.deepEqual(warnings, []);
  ok("no schema warning");

  // Bytes as the program in the terminal reads them.
  await screenHas(client, hexId, "HEXDUMP-READY");
  const expectBytes = async (tool, args, hex) => {
    await call(client, "clear_screen", { terminal_id: hexId });
    await call(client, tool, { terminal_id: hexId, ...args });
    await screenHas(client, hexId, "HEX " + hex + ".");
  };
  await expectBytes("send_command", { command: "ls" }, "6C 73 0D");
  await expectBytes("send_command", { command: "ls\n" }, "6C 73 0A 0D");
  await expectBytes("send_input", { text: "y" }, "79");
  const keys = { Enter: "0D", Return: "0D", Tab: "09", Esc: "1B", Escape: "1B", Backspace: "7F",
                 Up: "1B 5B 41", Down: "1B 5B 42", Right: "1B 5B 43", Left: "1B 5B 44", Home: "1B 5B 48",
                 End: "1B 5B 46", PgUp: "1B 5B 35 7E", PgDn: "1B 5B 36 7E", "Ctrl+C": "03", "ctrl+z": "1A" };
  for (const [key, hex] of Object.entries(keys)) await expectBytes("send_keys", { keys: key }, hex);
  await call(client, "send_input", { terminal_id: hexId, text: "QUIT" });
  ok("bytes");
  await client.close();
}

// wait_for_prompt after a command that takes a while answers once the command's output is on the
// screen and the shell is back at its prompt.
async function wait(url, id) {
  const client = await connect(url);
  await until("a prompt", async () => (await call(client, "get_screen", { terminal_id: id })).text !== "");
  await call(client, "send_command", { terminal_id: id, command: "clear; sleep 3; echo SLEEP_DONE" });
  const started = Date.now();
  const waited = await call(client, "wait_for_prompt", { terminal_id: id, timeout_ms: DEADLINE_MS });
  const elapsed = Date.now() - started;
  assert.equal(waited.ready, true, JSON.stringify(waited));
  const screen = await call(client, "get_screen", { terminal_id: id });
  assert.ok(screen.text.includes("SLEEP_DONE"), JSON.stringify(screen.text));
  assert.ok(elapsed >= 2500, "answered after " + elapsed + " ms");
  ok("wait_for_prompt " + elapsed + " ms");
  // Answered at once when the shell already waits at its prompt; a command that outlives the timeout
  // answers not ready.
  assert.equal((await call(client, "wait_for_prompt", { terminal_id: id, timeout_ms: DEADLINE_MS })).ready, true);
  await call(client, "send_command", { terminal_id: id, command: "sleep 30" });
  const busy = await call(client, "wait_for_prompt", { terminal_id: id, timeout_ms: 1000 });
  assert.equal(busy.ready, false, JSON.stringify(busy));
  await call(client, "send_keys", { terminal_id: id, keys: "Ctrl+C" });
  ok("wait_for_prompt timeout");
  assert.deepEqual(warnings, []);
  await client.close();
}

// A client that reconnects with Last-Event-ID gets the answer its broken stream missed.
async function resume(url) {
  const client = await connect(url);
  const transport = client.transport;
  const sessionId = transport.sessionId;
  const request = { jsonrpc: "2.0", id: 99, method: "tools/call", params: { name: "list_terminals", arguments: {} } };
  const first = await fetch(url, { method: "POST", body: JSON.stringify(request),
    headers: { "content-type": "application/json", accept: "application/json, text/event-stream",
               "mcp-session-id": sessionId, "mcp-protocol-version": "2025-06-18" } });
  const reader = first.body.getReader();
  const head = new TextDecoder().decode((await reader.read()).value);
  const id = /id: (\S+)/.exec(head)[1];
  await reader.cancel();
  let replayed = "";
  await until("the replayed answer", async () => {
    const again = await fetch(url, { headers: { accept: "text/event-stream", "mcp-session-id": sessionId,
                                                "last-event-id": id, "mcp-protocol-version": "2025-06-18" } });
    assert.equal(again.status, 200);
    replayed = await again.text();
    return replayed.includes('"id":99');
  });
  assert.match(replayed, /"structuredContent":\{"terminals":/);
  ok("resume");
  await client.close();
}

async function bench(url, id, count) {
  const client = await connect(url);
  const times = [];
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint();
    await client.callTool({ name: "get_screen", arguments: { terminal_id: id } });
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(JSON.stringify({ median_ms: at(0.5), p99_ms: at(0.99), count }));
  await client.close();
}

async function main() {
  const [command, ...args] = process.argv.slice(2);
  if (command === "scenario") await scenario(args[0], args[1], args[2]);
  else if (command === "resume") await resume(args[0]);
  else if (command === "wait") await wait(args[0], args[1]);
  else if (command === "bench") await bench(args[0], args[1], Number(args[2]));
  else throw new Error("unknown command " + command);
}

main().then(() => process.exit(0), (error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
