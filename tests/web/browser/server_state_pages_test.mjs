// Headless Chromium against a real quarn-server started as a user would on a later start (server.json
// already there, signed in through `quarn-server --open`), whose settings and machine stand in two
// features' way: "ddns" is enabled without a provider, and another program holds the MCP port. The
// server starts all the same; the DDNS page shows DDNS off and why while server.json keeps the setting;
// the MCP page shows the bind error and no set-up template until a free port is saved, which the host
// binds without a restart; the voice page says that the speech companion is missing and warns when the
// companion's addon posts elsewhere than the companion's port.

import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";

import { freePort, notification, settingsSession, setValue } from "./harness.mjs";

let session;
let holder;
let heldPort;

before(async () => {
  heldPort = await freePort();
  holder = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => holder.listen(heldPort, "127.0.0.1", resolve));
  session = await settingsSession({
    viaOpen: true,
    prepare: (home) => {
      const folder = path.join(home, ".ostrelterminal");
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(folder, "server.json"), JSON.stringify({
        server: { secret_key: "correct-horse-42" },
        ddns: { enabled: true, polling_interval_minutes: 7 },
        mcp: { port: heldPort },
      }), { mode: 0o600 });
    },
  });
});

after(async () => {
  await session?.close();
  holder?.close();
});

const stored = () => JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8"));

async function open(section) {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=${section}&lang=en`);
  return page;
}

test("ddns page: off since the start, and why, while server.json keeps the setting", async () => {
  assert.match(session.server.log(),
               /ddns\.provider must be set when ddns\.enabled is true\. Turned off until this is set right in the Web UI: Dynamic DNS/);
  const page = await open("ddns");
  await page.waitForSelector('.section-problems .section-off[data-section="ddns"]');
  assert.equal(await page.$eval(".section-problems .section-off", (node) => node.textContent),
               "Off since the server started: ddns.provider must be set when ddns.enabled is true");
  await page.waitForSelector('form.ddns [name="enabled"]');
  assert.equal(await page.$eval('[name="enabled"]', (node) => node.checked), false);
  assert.equal(await page.$eval('[name="pollingIntervalMinutes"]', (node) => node.value), "7");
  assert.equal(stored().ddns.enabled, true);
  // Saving it on again without a provider is refused like any invalid setting.
  await setValue(page, '[name="enabled"]', "true");
  await page.click("form.ddns button.primary");
  assert.equal(await notification(page), "Configuration validation failed: ddns.provider must be set when ddns.enabled is true");
  await page.close();

  // The server page lists it with its section.
  const server = await open("server");
  await server.waitForSelector('.section-problems .section-off[data-section="ddns"]');
  assert.match(await server.$eval(".section-problems", (node) => node.textContent), /^ddns: Off since the server started/);
  await server.close();
});

test("mcp page: the bind error and no template, then a free port answers without a restart", async () => {
  const page = await open("mcp");
  await page.waitForSelector(".mcp-status.failed");
  assert.match(await page.$eval(".mcp-status", (node) => node.textContent),
               new RegExp(`^Not listening: Port ${heldPort} is in use by another program`));
  await page.waitForSelector(".no-templates");
  assert.equal(await page.$$eval(".card.template", (nodes) => nodes.length), 0);
  assert.equal(await page.$$eval("button.new-template-button", (nodes) => nodes.length), 0);

  const port = await freePort();
  await setValue(page, '[name="port"]', String(port));
  await page.click("form.mcp-settings button.primary");
  assert.equal(await notification(page), "Saved");
  await page.waitForSelector(".mcp-status.listening");
  assert.match(await page.$eval(".mcp-status", (node) => node.textContent), new RegExp(`^Listening on 127\\.0\\.0\\.1:${port}`));
  await page.waitForSelector('.template[data-id="claude"]');
  // The host itself answers there: MCP over HTTP, no server restart.
  const answer = await fetch(`http://127.0.0.1:${port}/terminal/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} }),
  });
  assert.equal(answer.status, 200);
  assert.ok(!/Stopping remaining local server runtime tasks/.test(session.server.log()));
  await page.close();
});

test("voice page: the missing companion is named, and an addon address off the companion's port warned of", async () => {
  const page = await open("voice");
  await page.waitForSelector(".voice-companion .companion-missing");
  assert.equal(await page.$eval(".companion-missing", (node) => node.hidden), false);
  assert.match(await page.$eval(".companion-missing", (node) => node.textContent), /quarn-voice.*~\/\.ostrelterminal\/bin\//);
  assert.equal(await page.$$eval(".address-mismatch", (nodes) => nodes.length), 0);

  const status = await page.evaluate(async () => {
    const form = await (await fetch("/api/voice")).json();
    const saved = await fetch("/api/voice", {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        enabled: true, loadOnStartup: false, provider: "ostrel-voice",
        providerConfig: { base_url: "https://127.0.0.1:8398" },
        server: { ...form.server, port: 8399, accessToken: null }, inputDevice: form.inputDevice,
      }),
    });
    return saved.status;
  });
  assert.equal(status, 200);
  await page.reload();
  await page.waitForSelector(".address-mismatch");
  assert.equal(await page.$eval(".address-mismatch", (node) => node.textContent),
               "The voice addon posts to https://127.0.0.1:8398, but the speech companion is set to listen on port 8399.");
  await page.close();
});
