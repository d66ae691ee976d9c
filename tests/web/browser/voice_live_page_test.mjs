// Headless Chromium with its fake audio capture against the real quarn-server and the stand-in speech
// companion: the voice page's live test shows the companion's "partial" and "final" texts, and an error
// once the companion is stopped; a 440 Hz tone reaches the companion as 16 kHz Float32 blocks, one per
// 1024 captured samples; a missing model is downloaded from the stand-in hub, after one failed try.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { freePort, settingsSession, waitUntil } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const TOKEN = "companion-token-1";
const processes = [];
let work;
let companionPort;
let hubPort;
let log;
let dump;

const listening = (port) => () => new Promise((resolve) => {
  const socket = net.connect(port, "127.0.0.1");
  socket.once("connect", () => socket.end(() => resolve(true)));
  socket.once("error", () => resolve(false));
});

// A fresh stand-in companion for each session: a server that stops asks the companion it attached to to
// stop as well, which it may still be doing when the next session starts.
let companion;
async function startCompanion() {
  if (companion) {
    const gone = new Promise((resolve) => (companion.exitCode !== null || companion.signalCode !== null ? resolve() : companion.once("exit", resolve)));
    companion.kill("SIGKILL");
    await gone;
    assert.ok(await waitUntil(async () => !(await listening(companionPort)())), "the old companion still listens");
  }
  companion = spawn(path.join(here, "..", "..", "voice", "fake_companion.py"), ["--host", "127.0.0.1", "--port",
    String(companionPort), "--access-token", TOKEN], {
    stdio: "ignore", env: { ...process.env, FAKE_COMPANION_LOG: log, FAKE_COMPANION_LIVE_DUMP: dump },
  });
  processes.push(companion);
  assert.ok(await waitUntil(listening(companionPort)), "the stand-in companion did not listen");
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-voice-live-page-"));
  log = path.join(work, "companion.log");
  dump = path.join(work, "live.f32");
  companionPort = await freePort();
  hubPort = await freePort();
  // Through their own interpreter line: Debian's python3, which has aiohttp.
  await startCompanion();
  processes.push(spawn(path.join(here, "..", "fake_hub.py"), ["--port", String(hubPort)], { stdio: "ignore" }));
  assert.ok(await waitUntil(listening(hubPort)), "the stand-in hub did not listen");
  // Speech, then silence, as the fake microphone (which plays it in a loop); and a 48 kHz tone.
  execFileSync("espeak-ng", ["-s", "140", "-w", path.join(work, "speech22k.wav"), "the weather is nice today"]);
  execFileSync("sox", [path.join(work, "speech22k.wav"), "-r", "48000", "-b", "16", path.join(work, "speech.wav"), "pad", "0.5", "1.5"]);
  execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", path.join(work, "tone.wav"), "synth", "10", "sine", "440", "vol", "0.5"]);
});

after(() => {
  for (const child of processes) child.kill();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const logged = (key) => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().split("\n") : [])
  .filter(Boolean).map((line) => JSON.parse(line)).filter((record) => key in record).map((record) => record[key]);

// A signed-in session whose Chromium hears `wav` as its microphone, with the companion attached. The
// speech test stops the companion, which ends the stand-in: it runs last.
async function liveSession(wav, env = {}) {
  await startCompanion();
  const session = await settingsSession({
    env,
    extraFlags: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}`, "--autoplay-policy=no-user-gesture-required"],
  });
  try {
    return await attach(session);
  } catch (error) {
    await session.close();
    throw error;
  }
}

async function attach(session) {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=voice&lang=en`);
  await page.waitForSelector(".voice-live .live-start");
  const models = path.join(work, "models");
  fs.mkdirSync(models, { recursive: true });
  const status = await page.evaluate(async (port, token, folder) => {
    const headers = { "Content-Type": "application/json" };
    const server = { port, host: "127.0.0.1", modelPath: folder, modelId: "", modelRelativePath: "tiny", device: "cpu",
      accessToken: token };
    await fetch("/api/voice", { method: "PUT", headers, body: JSON.stringify({ enabled: true, loadOnStartup: false,
      provider: "ostrel-voice", providerConfig: {}, server }) });
    return (await fetch("/api/voice/server/start", { method: "POST", headers, body: "{}" })).status;
  }, companionPort, TOKEN, models);
  assert.equal(status, 200);
  await page.reload();
  await page.waitForSelector(".voice-live .live-start");
  return { session, page };
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);

test("live test: a 440 Hz tone arrives as 16 kHz Float32, one message per 1024 captured samples", async () => {
  const { session, page } = await liveSession(path.join(work, "tone.wav"));
  try {
    const blocksBefore = logged("live_block").length;
    const offset = fs.existsSync(dump) ? fs.statSync(dump).size : 0;
    await page.click(".voice-live .live-start");
    await page.waitForFunction(() => Number(document.querySelector(".voice-live").dataset.captured ?? 0) >= 96000);
    await page.click(".voice-live .live-stop");
    const captured = Number(await page.$eval(".voice-live", (node) => node.dataset.captured));
    const rate = Number(await page.$eval(".voice-live", (node) => node.dataset.rate));
    assert.ok(await waitUntil(() => logged("live_block").length - blocksBefore === captured / 1024),
              `${logged("live_block").length - blocksBefore} blocks for ${captured} samples`);
    const bytes = logged("live_block").slice(blocksBefore).reduce((sum, n) => sum + n, 0);
    const samples = bytes / 4;
    const expected = captured * 16000 / rate;
    assert.ok(Math.abs(samples - expected) <= expected * 0.01, `${samples} samples for ${captured} captured at ${rate} Hz`);

    const data = fs.readFileSync(dump).subarray(offset, offset + bytes);
    const floats = new Float32Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
    // The tone's period: the median distance between rising zero crossings (placed between samples by
    // interpolation). On a loaded machine the fake capture has gaps of silence, which a count of
    // crossings over the whole recording would take for a lower pitch.
    const rises = [];
    for (let i = 1; i < floats.length; i++) {
      if (floats[i - 1] < 0 && floats[i] >= 0) rises.push(i - 1 + floats[i - 1] / (floats[i - 1] - floats[i]));
    }
    const periods = rises.slice(1).map((at, i) => at - rises[i]).sort((a, b) => a - b);
    assert.ok(periods.length > 500, `${periods.length} periods`);
    const hz = 16000 / periods[Math.floor(periods.length / 2)];
    assert.ok(Math.abs(hz - 440) <= 5, `${hz} Hz`);
  } finally {
    await session.close();
  }
});

test("live test: partial and final texts, only text passed back, error once the companion is stopped", async () => {
  const { session, page } = await liveSession(path.join(work, "speech.wav"),
                                             { QUARN_HUGGINGFACE_URL: `http://127.0.0.1:${hubPort}` });
  try {
    await page.click(".voice-live .live-start");
    const unstable = new Set();
    assert.ok(await waitUntil(async () => {
      unstable.add(await text(page, ".voice-live .live-unstable"));
      return logged("live_final").length > 0 && logged("live_partial").some((p) => unstable.has(p)) &&
        (await text(page, ".voice-live .live-final")).startsWith(logged("live_final")[0]);
    }), `partials ${JSON.stringify(logged("live_partial"))}, shown ${JSON.stringify([...unstable])}`);
    assert.equal(await page.$eval(".voice-live .live-error", (node) => node.hidden), true);
    await page.click(".voice-live .live-stop");
    await page.waitForFunction(() => !document.querySelector(".voice-live .live-start").disabled);

    // The companion stopped: the page shows the bridge's error and is closed.
    await page.click(".voice-companion button.stop");
    await page.waitForFunction(() => document.querySelector(".voice-companion .status")?.textContent === "Not loaded");
    await page.click(".voice-live .live-start");
    await page.waitForFunction(() => !document.querySelector(".voice-live .live-error").hidden);
    assert.match(await text(page, ".voice-live .live-error"), /^Live transcription is unavailable: /);
    await page.waitForFunction(() => !document.querySelector(".voice-live .live-start").disabled);

    // A missing model: the first try is cut off and shown as failed, the second completes.
    const source = path.join(work, "weights.bin");
    fs.writeFileSync(source, Buffer.alloc(1 << 20, 7));
    const config = path.join(work, "config.json");
    fs.writeFileSync(config, JSON.stringify({ audio_config: { encoder_layers: 24 }, text_config: {} }));
    const repo = async (cut) => {
      const files = [{ path: "config.json", source: config, size: fs.statSync(config).size },
        { path: "model.safetensors", source, size: 1 << 20, ...(cut ? { cut: 1000 } : {}) }];
      const answer = await fetch(`http://127.0.0.1:${hubPort}/_repo`, { method: "POST", body: JSON.stringify({ name: "Qwen/Qwen3-ASR-1.7B", files }) });
      assert.equal(answer.status, 200);
    };
    await repo(true);
    const row = '.voice-models tr[data-model="qwen3-asr-1.7b"]';
    await page.click(`${row} button.download`);
    await page.waitForSelector(`${row} .progress.failed`);
    assert.match(await text(page, `${row} .progress`), /^Failed: /);
    await repo(false);
    await page.click(`${row} button.download`);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .available`)?.textContent === "Yes", {}, row);
    assert.equal(await text(page, `${row} .path`), path.join(work, "models", "qwen3-asr-1.7b"));
  } finally {
    await session.close();
  }
});
