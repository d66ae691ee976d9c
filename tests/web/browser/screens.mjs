// Screenshots of our own pages: the server page in every theme and mode (compared with committed
// references) and the help media. The server page is shown with a fixed form and fixed random bytes so
// that the same build draws the same pixels on every run.

import fs from "node:fs";
import path from "node:path";

import { require } from "./harness.mjs";

export const THEMES = ["default", "frost", "aurora", "nebula", "anime", "cosmos", "cyber", "inkpaint"];
export const MODES = ["light", "dark"];
export const VIEWPORT = { width: 1280, height: 800 };
// Chromium flags that keep the pixels the same from run to run.
export const SCREEN_FLAGS = ["--font-render-hinting=none", "--hide-scrollbars"];

const here = path.dirname(new URL(import.meta.url).pathname);
export const REFERENCES = path.join(here, "references");
export const HELP_MEDIA = path.join(here, "..", "..", "..", "web", "static");

export const FIXED_SERVER_FORM = {
  serverId: "3f6c2a9e-5b1d-4c7a-9e2f-1a2b3c4d5e6f", port: 8765, configPort: 8780,
  staticHttpPortStart: 63000, staticHttpPortEnd: 63999, staticHttpBindAddress: "local",
  name: "Workbench", secretKey: "Kq7mWz3pRt8x", relayAddress: "", relaySecretKey: "", relayStrictTls: false,
  relayCaPem: "", certPath: "", keyPath: "", logToFile: true, autostart: false, autostartSupported: true,
  platform: "linux", ddnsDomain: "",
  networkInterfaces: [{ id: "eth0", name: "eth0", ipv4Addresses: ["192.168.1.20"], ipv6Addresses: ["fe80::1"] }],
  pairingKeyHex: "00112233445566778899aabbccddeeff",
};

// A page of `base` at 1280×800 with the given query; `fixed` answers GET /api/server with the fixed form
// (and each GET of `answers`, keyed by path, with its value) and makes the page's random bytes a fixed
// sequence.
export async function openFixed(browser, base, query, { fixed = true, answers = {} } = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.setViewport(VIEWPORT);
  if (fixed) {
    await page.evaluateOnNewDocument(() => {
      crypto.getRandomValues = (array) => {
        for (let i = 0; i < array.length; i++) array[i] = (i * 37 + 11) & 0xff;
        return array;
      };
    });
    const fixedAnswers = { "/api/server": FIXED_SERVER_FORM, ...answers };
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (request.method() === "GET" && Object.hasOwn(fixedAnswers, url.pathname))
        request.respond({ status: 200, contentType: "application/json", body: JSON.stringify(fixedAnswers[url.pathname]) });
      else request.continue();
    });
  }
  await page.goto(`${base}${query}`);
  await page.waitForSelector("main h1");
  return page;
}

// The server page in one theme and mode, as PNG bytes.
export async function serverScreenshot(browser, base, theme, mode) {
  const page = await openFixed(browser, base, `?section=server&lang=en&theme=${theme}&colormode=${mode}`);
  try {
    await page.waitForSelector("canvas.pairing-qr");
    await page.evaluate(() => document.fonts.ready);
    return await page.screenshot({ type: "png" });
  } finally {
    await page.close();
  }
}

export const referencePath = (theme, mode) => path.join(REFERENCES, `server-${theme}-${mode}.png`);

// The remote desktop page with every card filled, in the languages whose texts are longest or run
// right to left.
export const REMOTE_DESKTOP_LANGUAGES = ["de", "ar"];
export const FIXED_REMOTE_DESKTOP = {
  "/api/remote-desktop": { enabled: true, platform: "linux", arch: "x86_64", requiresPermission: true, permissionGranted: true },
  "/api/screen/input": { uinputExists: true, uinputAccessible: false, detail: "input is injected through XTest", error: null },
  "/api/screen/paths": {
    sdk: { value: "/opt/android-sdk", origin: "override", valid: true, detail: "platform-tools found" },
    agentDir: { value: null, origin: "auto", valid: false, detail: "no Android Studio found" },
    configured: { androidSdkPath: "/opt/android-sdk", androidStudioPath: null }, error: null, pushError: null,
  },
  "/api/screen/service": { installed: false, running: false, message: "service management is Windows-only", vddInstalled: null },
  "/api/screen/encoder": {
    entries: [
      { id: "auto", label: "Automatic", available: true, reason: "" },
      { id: "vendor", label: "Vendor", available: false, reason: "no vendor encoder" },
      { id: "d3d12", label: "D3D12", available: false, reason: "Windows only" },
      { id: "mf", label: "Media Foundation", available: false, reason: "Windows only" },
    ],
    configured: { encoder: "auto", fps: 30, maxResolution: null, bitrateMbps: 20, virtualDisplay: true },
    current: "auto", fps: 30, maxResolution: "4k", bitrateKbps: 20000, error: null, pushError: null,
  },
};

export async function remoteDesktopScreenshot(browser, base, lang, mode) {
  const page = await openFixed(browser, base, `?section=remote-desktop&lang=${lang}&theme=default&colormode=${mode}`,
                               { answers: FIXED_REMOTE_DESKTOP });
  try {
    await page.waitForSelector("main:not([aria-busy]) .rd-stream .encoder-entries li");
    await page.evaluate(() => document.fonts.ready);
    // The page scrolls inside <main>: a window as tall as its content shows every card.
    const height = await page.$eval("main", (node) => node.scrollHeight);
    await page.setViewport({ ...VIEWPORT, height: Math.max(VIEWPORT.height, height) });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    return await page.screenshot({ type: "png" });
  } finally {
    await page.close();
  }
}

export const remoteDesktopReferencePath = (lang, mode) => path.join(REFERENCES, `remote-desktop-${lang}-${mode}.png`);

// How many pixels of two PNG images differ beyond pixelmatch's threshold 0.1, with the diff image.
export async function comparePng(actual, expected) {
  const { PNG } = require("pngjs");
  const { default: pixelmatch } = await import(path.join(path.dirname(require.resolve("pixelmatch/package.json")), "index.js"));
  const a = PNG.sync.read(actual);
  const b = PNG.sync.read(expected);
  if (a.width !== b.width || a.height !== b.height) return { differing: a.width * a.height, total: a.width * a.height, diff: null };
  const diff = new PNG({ width: a.width, height: a.height });
  const differing = pixelmatch(a.data, b.data, diff.data, a.width, a.height, { threshold: 0.1 });
  return { differing, total: a.width * a.height, diff: PNG.sync.write(diff) };
}

// The help media: one JPEG per page that the help documents show.
export const HELP_PAGES = [
  ["server", "help-server.jpg"],
  ["certificates", "help-certificates.jpg"],
  ["terminal", "help-terminal.jpg"],
  ["uart", "help-uart.jpg"],
  ["device", "help-device.jpg"],
  ["environment", "help-environment.jpg"],
  ["static-http", "help-static-http.jpg"],
];

export async function writeHelpMedia(browser, base) {
  for (const [section, file] of HELP_PAGES) {
    const page = await openFixed(browser, base, `?section=${section}&lang=en&theme=default&colormode=light`,
                                 { fixed: section === "server" });
    await page.waitForNetworkIdle({ idleTime: 300 });
    await page.evaluate(() => document.fonts.ready);
    fs.writeFileSync(path.join(HELP_MEDIA, file), await page.screenshot({ type: "jpeg", quality: 70 }));
    await page.close();
  }
}
