// Headless Chromium against the real quarn-server: the Port Forwarding page forwards a python3
// http.server's port, lists and stops the forward, saves its settings (read back from server.json), and
// shows the server's refusal when forwarding is disabled.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { freePort, notification, settingsSession, waitUntil } from "./harness.mjs";

let session;
let service;
let servicePort;
let site;

before(async () => {
  session = await settingsSession();
  site = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-forward-site-"));
  servicePort = await freePort();
  service = spawn("python3", ["-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site, String(servicePort)],
                  { stdio: ["ignore", "pipe", "ignore"] });
  await new Promise((resolve) => service.stdout.once("data", resolve));
});

after(async () => {
  service?.kill();
  await session?.close();
  if (site) fs.rmSync(site, { recursive: true, force: true });
});

const stored = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8")).server;

test("port forwarding: forward, list, stop, settings saved, disabled refusal shown", async () => {
  const page = await session.chromium.browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto(`${session.base}?section=port-forwarding&lang=en`);
  await page.waitForSelector('[name="portRangeStart"]');
  await page.waitForSelector(".forwards .empty");

  await page.$eval('[name="targetPort"]', (node, v) => { node.value = v; }, String(servicePort));
  await page.click("form.port-forward-create button.primary");
  const created = await notification(page);
  assert.match(created, /^Forwarded to proxy port \d+$/);
  const proxy = created.split(" ").at(-1);
  await page.waitForSelector(`tr[data-proxy-port="${proxy}"]`);
  const cells = await page.$$eval(`tr[data-proxy-port="${proxy}"] td`, (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(cells.slice(0, 3), [String(servicePort), proxy, "0"]);

  await page.click(`tr[data-proxy-port="${proxy}"] button`);
  await page.waitForSelector(".forwards .empty");

  // Settings: saved and read back from server.json.
  await page.$eval('[name="idleTimeoutMinutes"]', (node) => { node.value = "15"; });
  await page.$eval('[name="enabled"]', (node) => { node.checked = false; });
  await page.click("form.port-forwarding-settings button.primary");
  assert.equal(await notification(page), "Saved");
  assert.ok(await waitUntil(() => stored().proxy_idle_timeout_minutes === 15));
  assert.equal(stored().proxy_enabled, false);
  assert.equal(await page.$eval('[name="enabled"]', (node) => node.checked), false);

  // Disabled: the server's refusal is shown.
  await page.$eval('[name="targetPort"]', (node, v) => { node.value = v; }, String(servicePort));
  await page.click("form.port-forward-create button.primary");
  assert.equal(await notification(page), "Port forwarding is disabled");

  // A range with its start above its end is refused and nothing is saved.
  await page.$eval('[name="portRangeStart"]', (node) => { node.value = "63000"; });
  await page.click("form.port-forwarding-settings button.primary");
  assert.equal(await notification(page),
    "Configuration validation failed: server.proxy_port_start must be less than or equal to server.proxy_port_end");
  assert.equal(stored().proxy_port_start, 62000);
  await page.close();
});
