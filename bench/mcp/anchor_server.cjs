// The anchor of the MCP benchmarks: a minimal stateful server of the official SDK (McpServer with
// StreamableHTTPServerTransport on node's http) with one tool that answers a fixed text.
// Run with NODE_PATH naming the npm packages: node anchor_server.cjs PORT TOOL ARG[,ARG...] TEXT
const http = require("node:http");
const { randomUUID } = require("node:crypto");
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");
const { isInitializeRequest } = require("@modelcontextprotocol/sdk/types.js");
const { z } = require("zod");

const [, , PORT, TOOL, ARGS, TEXT] = process.argv;
const INPUT = Object.fromEntries(ARGS.split(",").map((name) => [name, z.string()]));
const transports = new Map();

function newServer() {
  const server = new McpServer({ name: "anchor", version: "1.0.0" });
  server.registerTool(TOOL, { description: "Fixed answer.", inputSchema: INPUT },
                      async () => ({ content: [{ type: "text", text: TEXT }] }));
  return server;
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
}

http.createServer(async (request, response) => {
  const body = request.method === "POST" ? await readBody(request) : undefined;
  const id = request.headers["mcp-session-id"];
  let transport = id ? transports.get(id) : undefined;
  if (!transport && request.method === "POST" && isInitializeRequest(body)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sessionId) => transports.set(sessionId, transport),
    });
    await newServer().connect(transport);
  }
  if (!transport) {
    response.writeHead(400).end("no session");
    return;
  }
  await transport.handleRequest(request, response, body);
}).listen(Number(PORT), "127.0.0.1", () => console.log("listening"));
