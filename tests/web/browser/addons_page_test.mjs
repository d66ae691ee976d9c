// Headless Chromium against the real quarn-server: the Addons page exports an addon of the addons folder
// as "{id}.zip", deletes it, installs the downloaded zip again through the file input, saves a password
// setting (stored "enc-v2:" in server.json), and overrides and resets a built-in's script.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { notification, settingsSession, setValue, waitUntil } from "./harness.mjs";

const ADDON = "demo-llm";
const SOURCE = "function chat_completion(messages, params) { return {choices: []}; }\n";
let session;
let downloads;

before(async () => {
  downloads = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-web-downloads-"));
  session = await settingsSession({
    prepare: (home) => {
      const folder = path.join(home, ".ostrelterminal", "addons");
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(folder, `${ADDON}.json`), JSON.stringify({
        id: ADDON, name: "Demo LLM", description: "Answers nothing", author: "Ann", email: "", date: "", type: "llm",
        config_fields: [
          { key: "api_key", label: "API key", field_type: "password", required: true },
          { key: "model", label: "Model", default_value: "m-1" },
        ],
      }));
      fs.writeFileSync(path.join(folder, `${ADDON}.js`), SOURCE);
    },
  });
});

after(async () => {
  await session?.close();
  fs.rmSync(downloads, { recursive: true, force: true });
});

const home = () => path.join(session.server.home, ".ostrelterminal");
const stored = () => JSON.parse(fs.readFileSync(path.join(home(), "server.json"), "utf8"));

const cardOf = (id) => `article.addon[data-id="${id}"]`;

async function openSection(page, id, section) {
  await page.$eval(`${cardOf(id)} details.${section}`, (node) => {
    node.open = true;
  });
}

test("addons page: export, delete, install the export, save a secret setting", async () => {
  const page = await session.chromium.browser.newPage();
  page.on("dialog", (dialog) => dialog.accept());
  const cdp = await page.createCDPSession();
  await cdp.send("Page.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.goto(`${session.base}?section=addons&lang=en`);
  await page.waitForSelector(cardOf(ADDON));
  assert.deepEqual(await page.$$eval(`${cardOf(ADDON)} .badge`, (nodes) => nodes.map((n) => n.textContent)), ["llm"]);
  assert.deepEqual(await page.$$eval(`${cardOf("openai-llm")} .badge`, (nodes) => nodes.map((n) => n.textContent)),
                   ["llm", "Built-in"]);

  await page.click(`${cardOf(ADDON)} a.export`);
  const archive = path.join(downloads, `${ADDON}.zip`);
  assert.ok(await waitUntil(() => fs.existsSync(archive) && fs.readdirSync(downloads).length === 1), "no download");
  assert.equal(fs.readFileSync(archive).subarray(0, 2).toString(), "PK");

  await page.click(`${cardOf(ADDON)} button.delete`);
  await page.waitForFunction((selector) => !document.querySelector(selector), {}, cardOf(ADDON));
  assert.equal(fs.existsSync(path.join(home(), "addons", `${ADDON}.js`)), false);

  const input = await page.$('.addon-install input[type="file"]');
  await input.uploadFile(archive);
  assert.equal(await notification(page), "Installed Demo LLM");
  await page.waitForSelector(cardOf(ADDON));
  assert.equal(fs.readFileSync(path.join(home(), "addons", `${ADDON}.js`), "utf8"), SOURCE);

  // A built-in's own export cannot come back as a package: the page says why, before and after.
  assert.equal(await page.$eval(".addon-install .hint.builtin-ids", (node) => node.textContent),
               "A package cannot take the id of a built-in addon.");
  await page.click(`${cardOf("openai-llm")} a.export`);
  const builtin = path.join(downloads, "openai-llm.zip");
  assert.ok(await waitUntil(() => fs.existsSync(builtin)), "no download of the built-in");
  await input.uploadFile(builtin);
  assert.match(await notification(page), /addon id 'openai-llm' belongs to a built-in addon; a package must use another id/);
  assert.equal(fs.existsSync(path.join(home(), "addons", "openai-llm.json")), false);
  assert.equal(fs.existsSync(path.join(home(), "addons", "openai-llm.js")), false);

  await openSection(page, ADDON, "addon-settings-section");
  await page.waitForSelector(`${cardOf(ADDON)} [name="api_key"]`);
  assert.equal(await page.$eval(`${cardOf(ADDON)} [name="api_key"]`, (node) => node.type), "password");
  assert.equal(await page.$eval(`${cardOf(ADDON)} [name="model"]`, (node) => node.value), "m-1");
  await setValue(page, `${cardOf(ADDON)} [name="api_key"]`, "sk-secret-1");
  await setValue(page, `${cardOf(ADDON)} [name="enabled"]`, "true");
  await page.click(`${cardOf(ADDON)} form.addon-config button.primary`);
  assert.equal(await notification(page), "Saved");
  const entry = stored().addons.entries[ADDON];
  assert.equal(entry.enabled, true);
  assert.match(entry.user_config.api_key, /^enc-v2:/);
  // Every non-empty setting is stored protected, whatever its type.
  assert.match(entry.user_config.model, /^enc-v2:/);

  await page.reload();
  await page.waitForSelector(cardOf(ADDON));
  await openSection(page, ADDON, "addon-settings-section");
  await page.waitForSelector(`${cardOf(ADDON)} [name="api_key"]`);
  await page.click(`${cardOf(ADDON)} .secret button.reveal`);
  assert.equal(await page.$eval(`${cardOf(ADDON)} [name="api_key"]`, (node) => [node.type, node.value].join(" ")),
               "text sk-secret-1");
  await page.close();
});

test("addons page: override a built-in's script, then reset it", async () => {
  const id = "cloudflare-ddns";
  const page = await session.chromium.browser.newPage();
  page.on("dialog", (dialog) => dialog.accept());
  await page.goto(`${session.base}?section=addons&lang=en`);
  await page.waitForSelector(cardOf(id));
  await openSection(page, id, "addon-source-section");
  await page.waitForSelector(`${cardOf(id)} textarea.addon-source:not(:disabled)`);
  const shipped = await page.$eval(`${cardOf(id)} textarea.addon-source`, (node) => node.value);
  assert.match(shipped, /function/);
  await setValue(page, `${cardOf(id)} textarea.addon-source`, "// overridden\n");
  await page.click(`${cardOf(id)} button.save-source`);
  assert.equal(await notification(page), "Saved");
  await page.waitForSelector(`${cardOf(id)} .badge.modified`);
  assert.equal(fs.readFileSync(path.join(home(), "addons", `${id}.js`), "utf8"), "// overridden\n");

  await page.click(`${cardOf(id)} button.reset`);
  assert.equal(await notification(page), "Saved");
  await page.waitForFunction((selector) => !document.querySelector(selector), {}, `${cardOf(id)} .badge.modified`);
  assert.equal(fs.existsSync(path.join(home(), "addons", `${id}.js`)), false);
  await page.waitForSelector(`${cardOf(id)} textarea.addon-source:not(:disabled)`);
  await waitUntil(() => page.$eval(`${cardOf(id)} textarea.addon-source`, (node) => node.value !== "// overridden\n"));
  assert.equal(await page.$eval(`${cardOf(id)} textarea.addon-source`, (node) => node.value), shipped);
  await page.close();
});
