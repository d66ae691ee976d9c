// Headless Chromium against the real quarn-server: the ticket address, the cookie it sets, the shell,
// and the refusals a page from another local port meets.

import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, test } from "node:test";

import { freePort, launchBrowser, startFirstStart, waitUntil } from "./harness.mjs";

let server;
let chromium;

before(async () => {
  server = await startFirstStart({ lang: "de_DE.UTF-8" });
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
  await server?.stop();
});

async function heading(page) {
  await page.waitForSelector("main h1");
  return page.$eval("main h1", (node) => node.textContent);
}

test("the ticket address sets a local session cookie and opens the help page", async () => {
  const page = await chromium.browser.newPage();
  const response = await page.goto(server.ticketUrl);
  const redirect = response.request().redirectChain()[0].response();
  assert.equal(redirect.status(), 303);
  assert.equal(page.url(), `http://localhost:${server.configPort}/?section=help&lang=de_DE`);
  const cookies = await page.cookies();
  const session = cookies.find((cookie) => cookie.name === "quarn_settings_session");
  assert.ok(session, "session cookie");
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, "Strict");
  assert.equal(session.secure, false);
  assert.match(session.value, /^[A-Za-z0-9]{48}$/);
  assert.equal(await heading(page), "Hilfedokumentation");
  assert.equal(await page.$eval(".sidebar .subtitle", (node) => node.textContent), "Konfiguration");

  await page.reload();
  assert.equal(await heading(page), "Hilfedokumentation");
  await page.close();
});

test("the page still loads while 1,000 idle connections are open", async () => {
  const idle = [];
  for (let i = 0; i < 1000; i++) {
    const socket = net.connect(server.configPort, "127.0.0.1");
    socket.on("error", () => {});
    idle.push(socket);
  }
  try {
    await Promise.all(idle.map((socket) => new Promise((resolve) => {
      socket.once("connect", resolve);
      socket.once("close", resolve);
    })));
    const page = await chromium.browser.newPage();
    await page.goto(`http://localhost:${server.configPort}/?section=server`);
    assert.equal(await heading(page), "Servereinstellungen");
    await page.close();
  } finally {
    for (const socket of idle) socket.destroy();
  }
});

test("a page from another local port is refused a POST and the live WebSocket", async () => {
  const target = `localhost:${server.configPort}`;
  const otherPort = await freePort();
  const other = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(`<!doctype html><script>
      fetch("http://${target}/api/system/restart-elevated",
            { method: "POST", mode: "no-cors", credentials: "include", headers: { "Content-Type": "text/plain" },
              body: "x" }).catch(() => {});
      new WebSocket("ws://${target}/api/voice/transcribe/live");
    </script>`);
  });
  await new Promise((resolve) => other.listen(otherPort, "127.0.0.1", resolve));
  try {
    const page = await chromium.browser.newPage();
    const cdp = await page.createCDPSession();
    await cdp.send("Network.enable");
    const statuses = new Map();
    const urls = new Map();
    cdp.on("Network.requestWillBeSent", (event) => urls.set(event.requestId, event.request.url));
    cdp.on("Network.webSocketCreated", (event) => urls.set(event.requestId, event.url));
    cdp.on("Network.responseReceivedExtraInfo", (event) => statuses.set(event.requestId, event.statusCode));
    cdp.on("Network.responseReceived", (event) => statuses.set(event.requestId, event.response.status));
    cdp.on("Network.webSocketHandshakeResponseReceived", (event) =>
      statuses.set(event.requestId, event.response.status));
    // A refused handshake is reported as a frame error naming the status.
    cdp.on("Network.webSocketFrameError", (event) => {
      const code = /response code: (\d+)/.exec(event.errorMessage);
      if (code) statuses.set(event.requestId, Number(code[1]));
    });
    await page.goto(`http://localhost:${otherPort}/`);
    const statusOf = (suffix) => {
      for (const [id, url] of urls) if (url.endsWith(suffix) && statuses.has(id)) return statuses.get(id);
      return undefined;
    };
    await waitUntil(() => statusOf("/restart-elevated") !== undefined && statusOf("/live") !== undefined);
    assert.equal(statusOf("/api/system/restart-elevated"), 403);
    assert.equal(statusOf("/api/voice/transcribe/live"), 403);
    await page.close();
  } finally {
    other.close();
  }
});
