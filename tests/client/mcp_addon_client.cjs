// The official MCP TypeScript SDK against one of quarn-server's addon endpoints. Run with NODE_PATH naming
// the npm packages:
//   node mcp_addon_client.cjs steps URL STEPS_JSON   prints {"server","instructions","steps":[...]}
//   node mcp_addon_client.cjs bench URL TOOL COUNT    prints {"median_ms","p99_ms","count"}
// A step is {"list":true}, {"call":NAME,"arguments":ARGS} (arguments left out when absent) or
// {"parallel":[call steps]}; each gives {"tools":...}, {"result":...} or {"error":{"code","message"}}.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function connect(url) {
  const client = new Client({ name: "quarn-addon-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

function failure(error) {
  const message = String(error && error.message !== undefined ? error.message : error);
  return { error: { code: error && error.code, message: message.replace(/^MCP error -?\d+: /, "") } };
}

// Long enough for the tests' slowest step (a daemon that never answers until it closes).
const OPTIONS = { timeout: Number(process.env.QUARN_TEST_DEADLINE_MS || 60000) * 2 };

async function step(client, s) {
  try {
    if (s.list) return { tools: (await client.listTools(undefined, OPTIONS)).tools };
    if (s.parallel) return { results: await Promise.all(s.parallel.map((p) => step(client, p))) };
    const params = { name: s.call };
    if (s.arguments !== undefined) params.arguments = s.arguments;
    return { result: await client.callTool(params, undefined, OPTIONS) };
  } catch (error) {
    return failure(error);
  }
}

async function steps(url, list) {
  const client = await connect(url);
  const out = { server: client.getServerVersion(), instructions: client.getInstructions(), steps: [] };
  for (const s of list) out.steps.push(await step(client, s));
  console.log(JSON.stringify(out));
  await client.close();
}

async function bench(url, tool, count) {
  const client = await connect(url);
  const times = [];
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint();
    const result = await client.callTool({ name: tool, arguments: { action: "echo", value: "hi" } });
    if (result.isError) throw new Error(JSON.stringify(result));
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(JSON.stringify({ median_ms: at(0.5), p99_ms: at(0.99), count }));
  await client.close();
}

async function main() {
  const [command, ...args] = process.argv.slice(2);
  if (command === "steps") await steps(args[0], JSON.parse(args[1]));
  else if (command === "bench") await bench(args[0], args[1], Number(args[2]));
  else throw new Error("unknown command " + command);
}

main().then(() => process.exit(0), (error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
