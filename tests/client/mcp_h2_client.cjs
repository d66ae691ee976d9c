// Node's own HTTP/2 client against quarn-server's terminal MCP endpoint: many streams on one
// connection while an event stream stays open, a stream the client cancels, a body past the limit.
// node:assert for the checks, "ok <step>" per passed step.
//   node mcp_h2_client.cjs URL [CA_FILE]    (an https URL must negotiate "h2" by ALPN)
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http2 = require("node:http2");

const DEADLINE_MS = Number(process.env.QUARN_TEST_DEADLINE_MS || 60000);

// Sends one request; resolves with the status, the headers and, unless `open`, the whole body once the
// stream has closed. An open request resolves at the answer's head, with its stream.
function request(session, path, headers, body, open = false) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ":path": path, ...headers }, { endStream: body === undefined });
    let head = null;
    let text = "";
    stream.setEncoding("utf8");
    stream.on("response", (h) => {
      head = h;
      if (open) resolve({ status: h[":status"], headers: h, stream });
    });
    stream.on("data", (chunk) => { text += chunk; });
    stream.on("error", () => {});  // the close carries the outcome
    stream.on("close", () => {
      if (head) resolve({ status: head[":status"], headers: head, body: text });
      else reject(new Error("stream closed without an answer, code " + stream.rstCode));
    });
    if (body !== undefined) stream.end(body);
  });
}

async function main() {
  const [url, ca] = process.argv.slice(2);
  const path = new URL(url).pathname;
  // IPv4: a TLS-mode host on 0.0.0.0 listens on no IPv6 address.
  const session = http2.connect(url, { family: 4, ...(ca ? { ca: fs.readFileSync(ca) } : {}) });
  session.on("error", () => {});
  await new Promise((resolve, reject) => { session.once("connect", resolve); session.once("error", reject); });
  if (url.startsWith("https:")) assert.equal(session.alpnProtocol, "h2");

  const json = { "content-type": "application/json", accept: "application/json, text/event-stream" };
  const post = (message, extra = {}) => request(session, path, { ":method": "POST", ...json, ...extra },
                                                JSON.stringify(message));
  const init = await post({ jsonrpc: "2.0", id: 1, method: "initialize",
                            params: { protocolVersion: "2025-06-18", capabilities: {},
                                      clientInfo: { name: "h2", version: "1" } } });
  assert.equal(init.status, 200, init.body);
  assert.match(init.body, /quarn-terminal-mcp/);
  const sid = { "mcp-session-id": init.headers["mcp-session-id"] };
  assert.ok(sid["mcp-session-id"]);
  assert.equal((await post({ jsonrpc: "2.0", method: "notifications/initialized" }, sid)).status, 202);
  console.log("ok initialize");

  // The standalone event stream stays open while other requests come and go on the same connection.
  const getHeaders = { ":method": "GET", accept: "text/event-stream", ...sid };
  const standalone = await request(session, path, getHeaders, undefined, true);
  assert.equal(standalone.status, 200);
  assert.match(standalone.headers["content-type"], /text\/event-stream/);
  const calls = await Promise.all([...Array(8).keys()].map((i) => post(
    { jsonrpc: "2.0", id: 10 + i, method: "tools/call", params: { name: "list_terminals", arguments: {} } }, sid)));
  for (const call of calls) {
    assert.equal(call.status, 200, call.body);
    assert.match(call.body, /"terminals"/);
  }
  assert.equal((await request(session, path, getHeaders)).status, 409);
  assert.equal(standalone.stream.closed, false);
  console.log("ok concurrent");

  // A stream the client cancels frees the session's one standalone stream.
  standalone.stream.close(http2.constants.NGHTTP2_CANCEL);
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    const again = await request(session, path, getHeaders, undefined, true);
    if (again.status === 200) {
      again.stream.close(http2.constants.NGHTTP2_CANCEL);
      break;
    }
    assert.equal(again.status, 409);
    assert.ok(Date.now() < deadline, "the cancelled stream still holds the session");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  console.log("ok cancel");

  // A body past 8 MiB is refused without ending the connection.
  const big = await request(session, path, { ":method": "POST", ...json, ...sid }, "x".repeat((8 << 20) + 1));
  assert.equal(big.status, 413);
  const ping = await post({ jsonrpc: "2.0", id: 99, method: "ping" }, sid);
  assert.equal(ping.status, 200, ping.body);
  console.log("ok limit");
  session.close();
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
