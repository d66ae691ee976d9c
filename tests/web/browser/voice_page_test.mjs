// Headless Chromium against the real quarn-server and the stand-in speech companion: the Voice page
// stores the speech settings (read back from server.json, the token protected), lists the models found in
// the models folder, starts the companion through them and shows its model state, passes load and unload
// on, and shows a stopped companion. With fixed answers the page matches its references in the default
// theme, light and dark (pixelmatch threshold 0.1, at most 0.5% of the pixels may differ);
// QUARN_WRITE_REFERENCES=1 writes new references instead.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { freePort, notification, settingsSession, waitUntil } from "./harness.mjs";
import { REFERENCES, SCREEN_FLAGS, VIEWPORT, comparePng, openFixed } from "./screens.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const TOKEN = "companion-token-1";
let session;
let companion;
let port;
let work;

before(async () => {
  port = await freePort();
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-voice-page-"));
  // Through its own interpreter line: Debian's python3, which has aiohttp.
  companion = spawn(path.join(here, "..", "..", "voice", "fake_companion.py"), ["--host", "127.0.0.1",
    "--port", String(port), "--access-token", TOKEN, "--model", "tiny", "--device", "cpu"],
                    { stdio: "ignore", env: { ...process.env, FAKE_COMPANION_LOG: path.join(work, "companion.log") } });
  const listening = () => new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => socket.end(() => resolve(true)));
    socket.once("error", () => resolve(false));
  });
  assert.ok(await waitUntil(listening), "the stand-in companion did not listen");
  session = await settingsSession({ extraFlags: SCREEN_FLAGS });
});

after(async () => {
  await session?.close();
  companion?.kill();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// The requests the companion received, as "METHOD path".
const received = () => fs.readFileSync(path.join(work, "companion.log"), "utf8").trim().split("\n").map((line) => JSON.parse(line))
  .filter((record) => record.method).map((record) => `${record.method} ${record.path}`);

const stored = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8")).asr;

async function setValue(page, selector, value) {
  await page.$eval(selector, (node, v) => {
    if (node.type === "checkbox") node.checked = v === "true";
    else node.value = v;
  }, value);
}

const state = (page) => page.$eval(".voice-companion .status", (node) => node.textContent);

test("voice page: settings stored, companion started, model actions passed on, stop shown", async () => {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=voice&lang=en`);
  await page.waitForSelector("form.voice-settings");
  assert.equal(await state(page), "Not loaded");

  await setValue(page, '[name="enabled"]', "true");
  await setValue(page, '[name="host"]', "127.0.0.1");
  await setValue(page, '[name="port"]', String(port));
  const models = path.join(work, "models");
  fs.mkdirSync(path.join(models, "qwen3-asr-0.6b"), { recursive: true });
  fs.writeFileSync(path.join(models, "qwen3-asr-0.6b", "config.json"),
                   JSON.stringify({ audio_config: { encoder_layers: 18 }, text_config: {} }));
  fs.writeFileSync(path.join(models, "qwen3-asr-0.6b", "model.safetensors"), "");
  await setValue(page, '[name="modelPath"]', models);
  await setValue(page, '[name="modelRelativePath"]', "tiny");
  await setValue(page, '[name="accessToken"]', TOKEN);
  await page.click("form.voice-settings button.add");
  await setValue(page, '[name="settingKey"]', "base_url");
  await setValue(page, '[name="settingValue"]', `https://127.0.0.1:${port}`);
  await page.click("form.voice-settings button.primary");
  assert.equal(await notification(page), "Saved");
  const asr = stored();
  assert.deepEqual([asr.enabled, asr.port, asr.model_path, asr.model_relative_path], [true, port, models, "tiny"]);
  // The catalogue is read again from the new models folder.
  const row = '.voice-models tr[data-model="qwen3-asr-0.6b"]';
  await page.waitForFunction((sel) => document.querySelector(`${sel} .available`)?.textContent === "Yes", {}, row);
  assert.equal(await page.$eval(`${row} .path`, (node) => node.textContent), path.join(models, "qwen3-asr-0.6b"));
  assert.equal(await page.$$eval(".voice-models tbody tr", (rows) => rows.length), 15);
  assert.match(asr.access_token, /^enc-v2:/);
  assert.match(asr.provider_config.base_url, /^enc-v2:/);
  assert.equal(await page.$eval('[name="settingValue"]', (node) => node.value), `https://127.0.0.1:${port}`);

  await page.click(".voice-companion button.start");
  await page.waitForFunction(() => document.querySelector(".voice-companion .status")?.textContent === "Loaded");
  assert.equal(await page.$eval(".voice-companion .model-id", (node) => node.textContent), "tiny");
  for (const action of ["load", "unload"]) {
    await page.click(`.voice-companion button.${action}`);
    assert.ok(await waitUntil(() => received().includes(`POST /v1/model/${action}`)), action);
  }
  await page.waitForFunction(() => !document.querySelector(".voice-companion button:disabled"));
  assert.equal(await page.$(".notification.error"), null);

  await page.click(".voice-companion button.stop");
  await page.waitForFunction(() => document.querySelector(".voice-companion .status")?.textContent === "Not loaded");
  await page.click(".voice-companion button.load");
  assert.match(await notification(page), /^I\/O error: /);
  await page.close();
});

// The settings, a loaded companion and a models folder with one model present, one downloading and one
// whose download failed.
const FIXED = {
  "/api/voice": {
    enabled: true, loadOnStartup: true, provider: "ostrel-voice", providerConfig: { language: "en" },
    server: { port: 8767, host: "127.0.0.1", modelPath: "/home/user/models", modelId: "",
              modelRelativePath: "qwen3-asr-0.6b", device: "auto", accessTokenValue: null },
    modelStatus: { status: "loaded", model_id: "qwen3-asr-0.6b", device: "cpu" },
    availableDevices: ["cpu", "mlx"], asrServerReachable: true, inputDevice: "",
  },
  "/api/voice/models": {
    models: [
      { id: "qwen3-asr-0.6b", available: true, path: "/home/user/models/qwen3-asr-0.6b" },
      { id: "qwen3-asr-1.7b", available: false, download: { status: "downloading", progress: 42, message: "model.safetensors" } },
      { id: "fun-asr-nano-2512", available: false,
        download: { status: "failed", message: "checksum mismatch for 'model.pt'" } },
      { id: "fun-asr-mlt-nano-2512", available: false },
    ],
  },
};

test("voice page in the default theme, light and dark, matches its references", async () => {
  const failures = [];
  for (const mode of ["light", "dark"]) {
    const page = await openFixed(session.chromium.browser, session.base,
                                 `?section=voice&lang=en&theme=default&colormode=${mode}`, { answers: FIXED });
    let actual;
    try {
      await page.waitForSelector('.voice-models tr[data-model="fun-asr-mlt-nano-2512"]');
      await page.evaluate(() => document.fonts.ready);
      // The page scrolls inside main: the window grows to show all of it.
      const height = await page.$eval("main", (node) => node.scrollHeight);
      await page.setViewport({ ...VIEWPORT, height: Math.max(VIEWPORT.height, height) });
      actual = await page.screenshot({ type: "png" });
    } finally {
      await page.close();
    }
    const reference = path.join(REFERENCES, `voice-default-${mode}.png`);
    if (process.env.QUARN_WRITE_REFERENCES === "1") {
      fs.writeFileSync(reference, actual);
      continue;
    }
    const { differing, total, diff } = await comparePng(actual, fs.readFileSync(reference));
    if (differing > total * 0.005) {
      const stem = path.join(process.cwd(), `voice-default-${mode}`);
      fs.writeFileSync(`${stem}.actual.png`, actual);
      if (diff) fs.writeFileSync(`${stem}.diff.png`, diff);
      failures.push(`${mode}: ${differing} of ${total} pixels differ (diff in ${stem}.diff.png)`);
    }
  }
  assert.deepEqual(failures, []);
});
