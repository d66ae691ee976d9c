// Headless Chromium against the real quarn-server, whose screen supervisor talks to the stand-in screen
// server of the route tests: the Remote Desktop page fills its cards from the routes, switches remote
// desktop off and on, asks for input permission, stores and pushes the stream settings and the Android
// paths, drives the service and the consent reset, and keeps its layout in German and Arabic.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, beforeEach, test } from "node:test";
import { isDeepStrictEqual } from "node:util";

import { notification, settingsSession, setValue } from "./harness.mjs";
import {
  MODES, REMOTE_DESKTOP_LANGUAGES, SCREEN_FLAGS, comparePng, remoteDesktopReferencePath, remoteDesktopScreenshot,
} from "./screens.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

assert.deepIncludes = (list, item) =>
  assert.ok(list.some((entry) => isDeepStrictEqual(entry, item)), `${JSON.stringify(item)} not in ${JSON.stringify(list)}`);
const DISABLED = "remote desktop is disabled: enable it in Settings \u2192 Remote Desktop to start the screen-server";

// The Python stand-in, one JSON line per request and per reply.
class ScreenPeer {
  constructor(socketPath) {
    this.child = spawn("python3", [path.join(here, "screen_peer_probe.py"), socketPath], { stdio: ["pipe", "pipe", "inherit"] });
    this.pending = [];
    this.ready = this.next();
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => this.pending.shift()?.resolve(JSON.parse(line)));
    this.child.once("exit", () => {
      for (const wait of this.pending.splice(0)) wait.reject(new Error("the screen peer ended"));
    });
  }

  next() {
    return new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
  }

  async send(op, fields = {}) {
    const reply = this.next();
    this.child.stdin.write(`${JSON.stringify({ op, ...fields })}\n`);
    return (await reply).reply;
  }

  // The commands named `name` after mark `since`, without their ids, once there is one.
  async pushes(name, since) {
    const found = await this.send("wait_for", { name, since });
    return found.map(({ id, ...rest }) => rest);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    await ended;
  }
}

let work;
let peer;
let session;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-rd-page-"));
  peer = new ScreenPeer(path.join(work, "ctl.sock"));
  await peer.ready;
  session = await settingsSession({ env: { QUARN_SCREEN_CTL_ENDPOINT: path.join(work, "ctl.sock") }, extraFlags: SCREEN_FLAGS });
});

after(async () => {
  await session?.close();
  await peer?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

beforeEach(async () => {
  await peer.send("reset");
  await peer.send("come_back");
});

const stored = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8")).remote_desktop;

// Waits until no card has a request running.
const settled = (page) => page.waitForFunction(() => !document.querySelector("[aria-busy]"));

async function open() {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=remote-desktop&lang=en`);
  await page.waitForSelector(".rd-stream");
  await settled(page);
  return page;
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);
const warning = (page, card) => page.$eval(`${card} .card-warning`, (node) => (node.hidden ? null : node.textContent));

// Clicks and waits for the requests the click starts.
async function press(page, selector) {
  await page.click(selector);
  await settled(page);
}

test("every card is filled from the routes", async () => {
  const page = await open();
  assert.equal(await page.$eval('.rd-switch [name="enabled"]', (node) => node.checked), true);
  assert.equal(await text(page, ".rd-switch .platform"), `linux · ${os.machine()}`);
  assert.deepEqual(
    await Promise.all([".permission", ".uinput-exists", ".uinput-accessible", ".detail"].map((s) => text(page, `.rd-input ${s}`))),
    ["Yes", "Yes", "No", "input is injected through XTest"],
  );
  assert.deepEqual(
    await Promise.all([".value", ".origin", ".valid", ".detail"].map((s) => text(page, `.rd-paths .sdk ${s}`))),
    ["/opt/android-sdk", "Setting", "Yes", "platform-tools found"],
  );
  assert.equal(await text(page, ".rd-paths .agent-dir .detail"), "no Android Studio found");
  assert.equal(await text(page, ".rd-service .message"), "service management is Windows-only");
  assert.deepEqual(await page.$$eval(".rd-stream .encoder-entries li", (items) => items.map((li) => li.textContent)),
                   ["Automatic · Available", "Vendor · Not available · no vendor encoder"]);
  assert.equal(await text(page, ".rd-stream .current-stream .value"), "auto · 60 fps · 4k");
  for (const card of [".rd-switch", ".rd-input", ".rd-paths", ".rd-service", ".rd-stream"]) assert.equal(await warning(page, card), null, card);
  // The sidebar's entry is a link now.
  assert.equal(await text(page, 'nav a[data-section="remote-desktop"]'), "Remote Desktop");
  await page.close();
});

test("switched off, the cards show the supervisor's text; switched on, values again", async () => {
  const page = await open();
  await press(page, '.rd-switch [name="enabled"]');
  assert.equal(stored().enabled, false);
  for (const card of [".rd-input", ".rd-paths", ".rd-service", ".rd-stream"]) assert.equal(await warning(page, card), DISABLED, card);
  assert.equal(await text(page, ".rd-input .permission"), "Unknown");
  for (const gone of [".rd-input .uinput-exists", ".rd-paths .sdk .value", ".rd-service .installed", ".rd-stream .current-stream .value"])
    assert.equal(await page.$(gone), null, gone);
  assert.deepEqual(await page.$$eval(".rd-stream .encoder-entries li", (items) => items.map((li) => li.dataset.id)),
                   ["auto", "vendor", "d3d12", "mf"]);

  await press(page, '.rd-switch [name="enabled"]');
  assert.equal(stored().enabled, true);
  assert.equal(await page.$eval('.rd-switch [name="enabled"]', (node) => node.checked), true);
  for (const card of [".rd-input", ".rd-paths", ".rd-service", ".rd-stream"]) assert.equal(await warning(page, card), null, card);
  assert.equal(await text(page, ".rd-input .permission"), "Yes");
  await page.close();
});

test("request permission shows the peer's flag and message, then its failure", async () => {
  const page = await open();
  const result = async () => {
    await page.waitForSelector(".permission-result .message");
    return [await text(page, ".permission-result .granted"), await text(page, ".permission-result .message")];
  };
  await press(page, "button.request-permission");
  assert.deepEqual(await result(), ["Granted", "input is ready"]);
  assert.equal(await text(page, "button.request-permission"), "Request permission");

  await peer.send("answer", { name: "warmup_input", result: { result: "error", message: "input injection was refused" } });
  await press(page, "button.request-permission");
  assert.deepEqual(await result(), ["Not granted", "input injection was refused"]);
  await page.close();
});

test("stream: every value goes with a save; a gone screen server keeps them and warns", async () => {
  const page = await open();
  await setValue(page, '.rd-stream [name="encoder"]', "vendor");
  await setValue(page, '.rd-stream [name="maxResolution"]', "2.5k");
  await setValue(page, '.rd-stream [name="virtualDisplay"]', "true");
  await page.click(".rd-stream button.primary");
  assert.equal(await notification(page), "Saved");

  // A later save that changes only two values still sends the other three.
  await page.reload();
  await page.waitForSelector(".rd-stream");
  await settled(page);
  await setValue(page, '.rd-stream [name="fps"]', "30");
  await setValue(page, '.rd-stream [name="bitrateMbps"]', "20");
  const since = await peer.send("mark");
  await page.click(".rd-stream button.primary");
  assert.equal(await notification(page), "Saved");
  // The supervisor pushes each change too, at its own pace: the route's push is among them.
  assert.deepIncludes(await peer.pushes("set_stream_config", since),
                      { cmd: "set_stream_config", encoder: "vendor", fps: 30, max_resolution: "2.5k", bitrate_kbps: 20000, virtual_display: true });
  const rd = stored();
  assert.deepEqual([rd.screen_encoder, rd.screen_fps, rd.screen_max_resolution, rd.screen_bitrate_mbps, rd.screen_virtual_display],
                   ["vendor", 30, "2.5k", 20, true]);
  assert.equal(await text(page, ".rd-stream .current-stream .value"), "vendor · 30 fps · 2.5k · 20000 kbit/s");

  await peer.send("go_away");
  await setValue(page, '.rd-stream [name="fps"]', "15");
  await page.click(".rd-stream button.primary");
  assert.equal(await notification(page), "Saved");
  await settled(page);
  assert.equal(stored().screen_fps, 15);
  assert.equal(await page.$eval('.rd-stream [name="fps"]', (node) => node.value), "15");
  assert.equal(await page.$eval('.rd-stream [name="encoder"]', (node) => node.value), "vendor");
  assert.match(await warning(page, ".rd-stream"), /quarn-screen-server binary not found/);

  await page.reload();
  await page.waitForSelector(".rd-stream");
  await settled(page);
  assert.deepEqual(await page.$$eval(".rd-stream .encoder-entries li", (items) => items.map((li) => li.textContent)),
                   ["auto · Not available", "vendor · Not available", "d3d12 · Not available", "mf · Not available"]);
  assert.ok(await warning(page, ".rd-stream"));
  assert.equal(await page.$eval('.rd-stream [name="fps"]', (node) => node.value), "15");
  await page.close();
});

test("paths: stored, pushed with the cleared studio path, and shown as the screen server judges them", async () => {
  const judged = (value, valid, detail) => ({
    result: "config_applied",
    paths: {
      sdk: { value, origin: "override", valid, detail },
      adb: { value: null, origin: "auto", valid: false, detail: "cleared" },
      agent_dir: { value: null, origin: "auto", valid: false, detail: "cleared" },
    },
  });
  const page = await open();
  await peer.send("answer", { name: "set_config", result: judged("/opt/sdk", true, "platform-tools found") });
  await setValue(page, '[name="androidSdkPath"]', " /opt/sdk ");
  await setValue(page, '[name="androidStudioPath"]', "");
  const since = await peer.send("mark");
  await page.click(".rd-paths button.primary");
  assert.equal(await notification(page), "Saved");
  const rd = stored();
  assert.deepEqual([rd.android_sdk_path, rd.android_studio_path], ["/opt/sdk", null]);
  const pushed = (await peer.pushes("set_config", since)).map((c) => [c.sdk_path, c.agent_dir, c.clear_sdk, c.clear_agent]);
  assert.deepIncludes(pushed, ["/opt/sdk", null, false, true]);
  assert.deepEqual([await text(page, ".rd-paths .sdk .valid"), await text(page, ".rd-paths .sdk .detail")], ["Yes", "platform-tools found"]);
  assert.equal(await page.$eval('[name="androidSdkPath"]', (node) => node.value), "/opt/sdk");

  await peer.send("answer", { name: "set_config", result: judged("/nope", false, "no platform-tools in /nope") });
  await setValue(page, '[name="androidSdkPath"]', "/nope");
  await page.click(".rd-paths button.primary");
  assert.equal(await notification(page), "Saved");
  assert.deepEqual([await text(page, ".rd-paths .sdk .valid"), await text(page, ".rd-paths .sdk .detail")],
                   ["No", "no platform-tools in /nope"]);
  await page.close();
});

test("service and consent show the peer's answers; an unexpected answer shows the route's text", async () => {
  const page = await open();
  await peer.send("answer", { name: "service_install", result: { result: "service", installed: true, running: true, message: "installed" } });
  await press(page, ".rd-service button.install");
  assert.deepEqual(await Promise.all([".installed", ".running", ".message"].map((s) => text(page, `.rd-service ${s}`))),
                   ["Yes", "Yes", "installed"]);

  await peer.send("answer", { name: "service_remove", result: { result: "ok" } });
  await page.click(".rd-service button.remove");
  assert.equal(await notification(page), "unexpected service response: Ok");

  for (const [answer, shown, warned] of [
    [{ result: "screen_consent_reset", cleared: 2 }, "Recording consent cleared", null],
    [{ result: "screen_consent_reset", cleared: 0 }, "No recording consent was stored", null],
    [{ result: "error", message: "consent store is locked" }, "", "consent store is locked"],
  ]) {
    await peer.send("answer", { name: "reset_screen_consent", result: answer });
    await press(page, ".rd-service button.reset-consent");
    assert.equal(await text(page, ".rd-service .consent-result"), shown);
    assert.equal(await warning(page, ".rd-service"), warned);
  }
  await page.close();
});

test("German and Arabic keep the cards' layout, light and dark", async () => {
  const failures = [];
  for (const lang of REMOTE_DESKTOP_LANGUAGES) {
    for (const mode of MODES) {
      const actual = await remoteDesktopScreenshot(session.chromium.browser, session.base, lang, mode);
      const { differing, total, diff } = await comparePng(actual, fs.readFileSync(remoteDesktopReferencePath(lang, mode)));
      if (differing > total * 0.005) {
        const stem = path.join(process.cwd(), `remote-desktop-${lang}-${mode}`);
        fs.writeFileSync(`${stem}.actual.png`, actual);
        if (diff) fs.writeFileSync(`${stem}.diff.png`, diff);
        failures.push(`${lang}/${mode}: ${differing} of ${total} pixels differ (diff in ${stem}.diff.png)`);
      }
    }
  }
  assert.deepEqual(failures, []);
});
