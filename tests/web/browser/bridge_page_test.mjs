// Headless Chromium against the real quarn-server with the fake hidapi in place of the system's library:
// the device page lists the board, shows its route, power rail and LEDs as read back from its lines,
// drives its controls, and follows a flash from "preparing" to the failure of the TF-card wait. The
// board card is compared with its references.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { args, settingsSession, waitUntil } from "./harness.mjs";
import { REFERENCES, SCREEN_FLAGS, VIEWPORT, comparePng } from "./screens.mjs";

// quarn-server lies in build/bin, the fake in build/tests/bridge/fake_hidapi.
const FAKE_DIR = path.join(path.dirname(path.resolve(args.server)), "..", "tests", "bridge", "fake_hidapi");
const SN = "B0A1C2D3E4F501";
const TIMED_OUT =
  "hub child device not found: TF-card disk with capacity was not detected within 15 seconds after routing SD_SEL " +
  "to host (0): unsupported platform: hub enumeration is Windows-only in this version (udev / IOKit TODO)";
let session;
let work;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-bridge-page-"));
  fs.writeFileSync(path.join(work, "devices.json"), JSON.stringify([{ path: "fake0", serial: SN }]));
  fs.writeFileSync(path.join(work, "fw.img"), Buffer.alloc(100, 1));
  session = await settingsSession({
    extraFlags: SCREEN_FLAGS,
    env: {
      LD_LIBRARY_PATH: FAKE_DIR,
      QUARN_FAKE_HID_DEVICES: path.join(work, "devices.json"),
      QUARN_FAKE_HID_LOG: path.join(work, "reports.log"),
    },
  });
});

after(async () => {
  await session?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// [command, arg1, arg2] of every report the board got.
const writes = () =>
  (fs.existsSync(path.join(work, "reports.log")) ? fs.readFileSync(path.join(work, "reports.log"), "utf8") : "")
    .split("\n").filter((line) => line.startsWith("W ")).map((line) => {
      const raw = Buffer.from(line.split(" ")[3], "hex");
      return [raw[1], raw[2], raw[3]];
    });

const card = `.bridge[data-sn="${SN}"]`;
const text = (page, selector) => page.$eval(selector, (node) => node.textContent);

async function shows(page, selector, wanted) {
  assert.ok(await waitUntil(async () => (await text(page, selector)) === wanted), `${selector} never showed ${wanted}`);
}

async function openDevicePage(mode) {
  const page = await session.chromium.browser.newPage();
  await page.setViewport(VIEWPORT);
  await page.goto(`${session.base}?section=device&lang=en&theme=default&colormode=${mode}`);
  await page.waitForSelector(`${card} .led`);
  return page;
}

test("the board's controls and a flash through the device page", async () => {
  const page = await openDevicePage("light");
  try {
    assert.equal(await text(page, `${card} .sd-route`), "host");
    assert.equal(await text(page, `${card} .power-source`), "usb5v");

    await page.select(`${card} select[name="source"]`, "usb_pd");
    await page.click(`${card} .apply-power`);
    await shows(page, `${card} .power-source`, "usb_pd");
    assert.ok(await page.$(`${card} .led.lit[data-led="USB PD"]`));
    await page.select(`${card} select[name="route"]`, "sbc");
    await page.click(`${card} .apply-route`);
    await shows(page, `${card} .sd-route`, "sbc");
    await page.click(`${card} .reset`);
    const lineWrites = () => writes().filter(([cmd]) => cmd === 5);
    assert.ok(await waitUntil(() => JSON.stringify(lineWrites().slice(-2)) === JSON.stringify([[5, 3, 1], [5, 3, 0]])));
    await page.click(`${card} .power-off`);
    await shows(page, `${card} .power-source`, "usb5v");
    assert.deepEqual(lineWrites().map(([, index, level]) => [index, level]),
      [[1, 1], [2, 0], [0, 1], [3, 1], [3, 0], [1, 0], [2, 0]]);

    await page.$eval(`${card} input[name="imagePath"]`, (node, value) => { node.value = value; }, path.join(work, "fw.img"));
    await page.click(`${card} .flash`);
    await page.waitForSelector(`${card} .flash-status[data-state="preparing"]`);
    await page.waitForSelector(`${card} .flash-status[data-state="failed"]`, { timeout: 120_000 });
    assert.equal(await text(page, `${card} .flash-status`), `Flash status: failed 0 / 100 — ${TIMED_OUT}`);
    // The flash routed the card back to the host.
    await shows(page, `${card} .sd-route`, "host");
  } finally {
    await page.close();
  }
});

test("the board card in the default theme, light and dark, matches its references", async () => {
  const failures = [];
  for (const mode of ["light", "dark"]) {
    const page = await openDevicePage(mode);
    try {
      // The flash status line carries the last run's error; the card is compared without it.
      await page.waitForSelector(`${card} .flash-status[data-state]`);
      await page.$eval(`${card} .flash-status`, (node) => { node.textContent = ""; });
      await page.evaluate(() => document.fonts.ready);
      const actual = await (await page.$(".card.ostrel-bridge")).screenshot({ type: "png" });
      const reference = path.join(REFERENCES, `bridge-default-${mode}.png`);
      if (process.env.QUARN_WRITE_REFERENCES === "1") {
        fs.writeFileSync(reference, actual);
        continue;
      }
      const { differing, total, diff } = await comparePng(actual, fs.readFileSync(reference));
      if (differing > total * 0.005) {
        const stem = path.join(process.cwd(), `bridge-default-${mode}`);
        fs.writeFileSync(`${stem}.actual.png`, actual);
        if (diff) fs.writeFileSync(`${stem}.diff.png`, diff);
        failures.push(`${mode}: ${differing} of ${total} pixels differ (diff in ${stem}.diff.png)`);
      }
    } finally {
      await page.close();
    }
  }
  assert.deepEqual(failures, []);
});
