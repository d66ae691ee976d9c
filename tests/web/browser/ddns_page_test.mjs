// Headless Chromium against the real quarn-server: the Dynamic DNS page picks a provider addon placed in
// the addons folder, shows its settings, saves them (read back from server.json, secrets protected),
// shows the server's refusal of an empty required setting, and shows the result of "Sync now".

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { notification, settingsSession, setValue } from "./harness.mjs";

const ADDON = "a-dyn";
let session;

before(async () => {
  session = await settingsSession({
    prepare: (home) => {
      const folder = path.join(home, ".ostrelterminal", "addons");
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(folder, `${ADDON}.json`), JSON.stringify({
        id: ADDON, name: "Test DNS", description: "", author: "", email: "", date: "", type: "ddns",
        config_fields: [
          { key: "host", label: "Host name", required: true },
          { key: "token", label: "Token", field_type: "password", required: true },
        ],
      }));
      fs.writeFileSync(path.join(folder, `${ADDON}.js`),
                       "function run() { return {success: true, ip: '198.51.100.7'}; }\n");
    },
  });
});

after(async () => {
  await session?.close();
});

const stored = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8")).ddns;

// Sets an input's or a select's value as a user would, so that its change handlers run.
test("ddns page: choose a provider, save its settings, refuse an empty one, sync", async () => {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=ddns&lang=en`);
  await page.waitForSelector('form.ddns [name="provider"]');

  await setValue(page, '[name="provider"]', ADDON);
  await setValue(page, '[name="pollingIntervalMinutes"]', "7");
  await setValue(page, '[name="ipFamily"]', "dual");
  await page.click("form.ddns button.primary");
  assert.equal(await notification(page), "Saved");
  // The stored form brings the provider's settings.
  await page.waitForSelector('[name="config.host"]');
  await setValue(page, '[name="config.host"]', "home.example.org");
  await setValue(page, '[name="config.token"]', "t0ken");
  await setValue(page, '[name="enabled"]', "true");
  await page.click("form.ddns button.primary");
  assert.equal(await notification(page), "Saved");

  const ddns = stored();
  assert.equal(ddns.enabled, true);
  assert.equal(ddns.provider, ADDON);
  assert.equal(ddns.polling_interval_minutes, 7);
  assert.equal(ddns.ip_family, "dual");
  assert.match(ddns.user_config.host, /^enc-v2:/);
  assert.match(ddns.user_config.token, /^enc-v2:/);

  await page.reload();
  await page.waitForSelector('[name="config.host"]');
  assert.equal(await page.$eval('[name="config.host"]', (node) => node.value), "home.example.org");
  assert.equal(await page.$eval('[name="config.token"]', (node) => node.value), "t0ken");

  await setValue(page, '[name="config.host"]', "  ");
  await page.click("form.ddns button.primary");
  assert.equal(await notification(page), "Configuration validation failed: required field 'host' (Host name) is empty");
  assert.match(stored().user_config.host, /^enc-v2:/);

  await page.click(".ddns-sync button.sync");
  await page.waitForFunction(() => document.querySelector(".sync-result")?.textContent.startsWith("Synced"));
  assert.equal(await page.$eval(".sync-result", (node) => node.textContent), "Synced, address 198.51.100.7");
  await page.close();
});
