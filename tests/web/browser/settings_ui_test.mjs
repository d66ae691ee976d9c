// Headless Chromium against the real quarn-server: the shell's language and theme choice, the server
// page's checks, "Generate Key", its save and error texts, and the static-http page.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { notification, require, settingsSession, startFirstStart } from "./harness.mjs";

// A module of the Web UI's sources, bundled for Node.
async function bundled(file) {
  const esbuild = require("esbuild");
  const here = path.dirname(new URL(import.meta.url).pathname);
  const bundle = esbuild.buildSync({
    entryPoints: [path.join(here, "..", "..", "..", "web", "src", file)],
    bundle: true, format: "esm", write: false, logLevel: "silent",
  });
  return import("data:text/javascript;base64," + Buffer.from(bundle.outputFiles[0].text).toString("base64"));
}
const codec = () => bundled("pairing.ts");

let session;
let server;
let chromium;
let base;

before(async () => {
  session = await settingsSession();
  ({ server, chromium, base } = session);
});

after(async () => {
  await session?.close();
});

// A page whose browser reports `browserLanguage`, with the stored choices of earlier pages cleared.
async function open(query, { browserLanguage = "en-US", stored = {} } = {}) {
  const page = await chromium.browser.newPage();
  await page.evaluateOnNewDocument((lang) => {
    Object.defineProperty(navigator, "language", { get: () => lang });
  }, browserLanguage);
  await page.goto(base + "?section=static-http");
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, stored);
  await page.goto(base + query);
  await page.waitForSelector("main h1");
  return page;
}

const heading = (page) => page.$eval("main h1", (node) => node.textContent);
const htmlLang = (page) => page.evaluate(() => document.documentElement.lang);

test("one table chooses the language: parameter, stored choice, browser", async () => {
  const cases = [
    ["", { browserLanguage: "zh-HK" }, "zh-TW"],
    ["", { browserLanguage: "pt-BR" }, "pt"],
    ["", { browserLanguage: "sw" }, "en"],
    ["", { browserLanguage: "ZH" }, "zh-CN"],
    ["?lang=de_DE", {}, "de"],
    ["?lang=zh_MO", {}, "zh-TW"],
    ["?lang=de", { stored: { "quarn.lang": "fr" } }, "de"],
    ["", { browserLanguage: "ja-JP", stored: { "quarn.lang": "fr" } }, "fr"],
    ["", { browserLanguage: "ja-JP", stored: { "quarn.lang": "xx" } }, "ja"],
  ];
  for (const [query, options, expected] of cases) {
    const page = await open(query, options);
    assert.equal(await htmlLang(page), expected, `${query} ${JSON.stringify(options)}`);
    assert.equal(await page.evaluate(() => localStorage.getItem("quarn.lang")), expected);
    assert.equal(await page.$eval('select[name="language"]', (node) => node.value), expected);
    await page.close();
  }
});

test("German shows its titles and labels", async () => {
  const page = await open("?lang=de_DE&section=server");
  assert.equal(await heading(page), "Servereinstellungen");
  assert.equal(await page.$eval(".sidebar .subtitle", (node) => node.textContent), "Konfiguration");
  await page.waitForSelector("label.field span");
  const labels = await page.$$eval("label.field span", (nodes) => nodes.map((node) => node.textContent));
  assert.ok(labels.includes("Geheimer Schlüssel"), labels.join(", "));
  await page.close();
});

test("sections: sidebar order, every one a page, help by parameter", async () => {
  const page = await open("?section=help");
  assert.equal(await heading(page), "Help Documentation");
  const items = await page.$$eval(".sidebar nav > *", (nodes) =>
    nodes.map((node) => [node.textContent, node.tagName === "A"]));
  assert.deepEqual(items.map(([label]) => label), [
    "Server", "Certificates & TLS", "Terminal", "UART", "Addons", "LLM", "Voice", "Environment", "MCP", "DDNS",
    "Port Forwarding", "Static HTTP", "Remote Desktop", "LLM Stats",
  ]);
  assert.ok(items.every(([, link]) => link), JSON.stringify(items));
  await page.close();
  const unknown = await open("?section=nothing");
  assert.equal(await heading(unknown), "Server Settings");
  await unknown.close();
});

test("themes: ostrel is default, unknown ones ignored, system follows the browser", async () => {
  const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-window-theme"));
  let page = await open("?theme=ostrel");
  assert.equal(await theme(page), "default");
  await page.close();
  page = await open("?theme=nebula");
  assert.equal(await theme(page), "nebula");
  await page.goto(base + "?theme=bogus");
  assert.equal(await theme(page), "nebula");
  await page.close();

  // The mode class follows an emulated change of the preference (the change event comes a moment later).
  const becomes = (p, wanted) => p.waitForFunction(
    (name) => document.documentElement.classList.contains(name) &&
      !document.documentElement.classList.contains(name === "dark" ? "light" : "dark"),
    {}, wanted);
  page = await open("?colormode=system");
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
  await becomes(page, "dark");
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
  await becomes(page, "light");
  await page.close();
  page = await open("?colormode=dark");
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await page.evaluate(() => document.documentElement.className), "dark");
  await page.close();
});

async function setField(page, name, value) {
  await page.$eval(`[name="${name}"]`, (node, v) => {
    node.value = v;
  }, value);
}

test("server page: checks send nothing, a save reaches server.json, errors show their text", async () => {
  const page = await open("?section=server");
  await page.waitForSelector('[name="secretKey"]');
  const writes = [];
  page.on("request", (request) => {
    if (request.method() !== "GET") writes.push(request.url());
  });
  const checks = [
    [{ secretKey: "" }, "Secret key is required."],
    [{ secretKey: "short" }, "Secret key must be 12-16 characters."],
    [{ secretKey: "abcdefghijklmnopq" }, "Secret key must be 12-16 characters."],
    [{ secretKey: "abcdefghijkl", relayAddress: "wss://relay:1", relaySecretKey: "" },
      "Upstream relay secret key is required when a relay address is set."],
    [{ secretKey: "abcdefghijkl", relayAddress: "wss://relay:1", relaySecretKey: "tiny" },
      "Upstream relay secret key must be 12-16 characters."],
  ];
  for (const [fields, message] of checks) {
    await setField(page, "relayAddress", "");
    await setField(page, "relaySecretKey", "");
    for (const [name, value] of Object.entries(fields)) await setField(page, name, value);
    await page.click("button.primary");
    assert.equal(await notification(page), message);
  }
  assert.deepEqual(writes, []);

  await setField(page, "relayAddress", "");
  await setField(page, "relaySecretKey", "");
  await setField(page, "secretKey", "abcdefghijkl");
  await setField(page, "name", "Browser Saved");
  await page.click("button.primary");
  assert.equal(await notification(page), "Saved");
  const stored = JSON.parse(fs.readFileSync(path.join(server.home, ".ostrelterminal", "server.json"), "utf8"));
  assert.equal(stored.server.name, "Browser Saved");

  await page.setRequestInterception(true);
  let answer = { status: 400, body: '{"error":"Bad request: request body cannot be empty"}' };
  page.on("request", (request) => {
    if (request.isInterceptResolutionHandled()) return;
    if (request.method() === "PUT") request.respond({ status: answer.status, contentType: "application/json", body: answer.body });
    else request.continue();
  });
  await page.click("button.primary");
  assert.equal(await notification(page), "Bad request: request body cannot be empty");
  answer = { status: 400, body: "" };
  await page.click("button.primary");
  assert.equal(await notification(page), "Request failed with status 400");
  await page.close();
});

test("Generate Key: 12-16 characters of its alphabet over 1,000 draws, and the button fills the field", async () => {
  const { generateSecretKey, KEY_ALPHABET } = await bundled("secret_key.ts");
  assert.equal(KEY_ALPHABET, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
  const keys = Array.from({ length: 1000 }, () => generateSecretKey());
  const lengths = new Set();
  const used = new Set();
  for (const key of keys) {
    assert.ok(key.length >= 12 && key.length <= 16, key);
    for (const c of key) {
      assert.ok(KEY_ALPHABET.includes(c), key);
      used.add(c);
    }
    lengths.add(key.length);
  }
  assert.equal(lengths.size, 5);
  assert.equal(used.size, KEY_ALPHABET.length);
  assert.equal(new Set(keys).size, 1000);

  const page = await open("?section=server");
  await page.waitForSelector("button.generate");
  let asked = "";
  page.on("dialog", (dialog) => {
    asked = dialog.message();
    dialog.accept();
  });
  const before = await page.$eval('[name="secretKey"]', (node) => node.value);
  await page.click("button.generate");
  const after = await page.$eval('[name="secretKey"]', (node) => node.value);
  assert.equal(asked, "Generate New Secret Key?");
  assert.notEqual(after, before);
  assert.match(after, /^[A-HJ-NP-Za-km-z2-9]{12,16}$/);
  await page.close();
});

test("static-http page lists nothing hosted", async () => {
  const page = await open("?section=static-http");
  assert.equal(await heading(page), "Static HTTP Services");
  await page.waitForSelector("p.empty");
  assert.equal(await page.$eval("p.empty", (node) => node.textContent), "No folders are hosted.");
  await page.close();
});

async function qrRecord(page) {
  const data = await page.$eval("canvas.pairing-qr", (canvas) => canvas.toDataURL("image/png"));
  const file = path.join(server.home, "qr.png");
  fs.writeFileSync(file, Buffer.from(data.split(",")[1], "base64"));
  const { execFileSync } = await import("node:child_process");
  return JSON.parse(execFileSync("zbarimg", ["--raw", "-q", file]).toString("utf8").trim());
}

test("pairing: the QR record, the copied share string and the relay paste", async () => {
  const pairing = await codec();
  await chromium.browser.defaultBrowserContext().overridePermissions(base.slice(0, -1),
    ["clipboard-read", "clipboard-write", "clipboard-sanitized-write"]);
  const page = await open("?section=server");
  await page.bringToFront();
  await page.waitForSelector("canvas.pairing-qr");
  const form = await page.evaluate(async () => (await fetch("/api/server")).json());
  const key = pairing.fromHex(form.pairingKeyHex);

  const record = await qrRecord(page);
  assert.equal(record.type, "ostrel-terminal-server");
  assert.equal(record.port, form.port);
  assert.equal(record.name, form.name);
  const first = form.networkInterfaces.find((i) => i.ipv4Addresses.length + i.ipv6Addresses.length > 0);
  assert.equal(record.host, first.ipv4Addresses[0] ?? "");
  assert.match(record.secret_key, /^kelqr1:/);
  assert.equal(pairing.decodeQrSecret(record.secret_key, key), form.secretKey);
  assert.equal(await page.$eval("code.pairing-url", (n) => n.textContent), `wss://${record.host}:${form.port}`);

  await page.click("canvas.pairing-qr");
  assert.equal(await notification(page), "Share string copied to clipboard");
  const share = await page.evaluate(() => navigator.clipboard.readText());
  const decoded = pairing.decodeShareString(share, key);
  assert.equal(decoded.address, `wss://${record.host}:${form.port}`);
  assert.equal(decoded.secretKey, form.secretKey);
  assert.match(decoded.caPem, /BEGIN CERTIFICATE/);

  const relay = pairing.encodeShareString({ name: "relay", host: "2001:db8::7", port: 9443, secretKey: "RelayKey1234", caPem: "CA" }, key);
  await page.evaluate((text) => navigator.clipboard.writeText(text), relay);
  await page.click("button.paste-relay");
  // The paste reads the clipboard asynchronously: wait for its last field.
  await page.waitForFunction(() => document.querySelector('[name="relayCaPem"]').value !== "", { timeout: 60_000 });
  const values = await page.evaluate(() => ["relayAddress", "relaySecretKey", "relayCaPem"].map(
    (name) => document.querySelector(`[name="${name}"]`).value));
  assert.deepEqual(values, ["wss://[2001:db8::7]:9443", "RelayKey1234", "CA"]);
  await page.evaluate(() => navigator.clipboard.writeText("just some text"));
  await page.click("button.paste-relay");
  assert.equal(await notification(page), "The clipboard does not contain a valid server share string");
  await page.close();
});

test("pairing follows QUARN_SHARE_LINK_KEY", async () => {
  const pairing = await codec();
  const keyHex = "00112233445566778899aabbccddeeff";
  const other = await startFirstStart({ lang: "en_US.UTF-8", env: { QUARN_SHARE_LINK_KEY: keyHex } });
  try {
    const page = await chromium.browser.newPage();
    await page.goto(other.ticketUrl);
    await page.goto(`http://localhost:${other.configPort}/?section=server`);
    await page.waitForSelector("canvas.pairing-qr");
    const data = await page.$eval("canvas.pairing-qr", (canvas) => canvas.toDataURL("image/png"));
    const file = path.join(other.home, "qr.png");
    fs.writeFileSync(file, Buffer.from(data.split(",")[1], "base64"));
    const { execFileSync } = await import("node:child_process");
    const record = JSON.parse(execFileSync("zbarimg", ["--raw", "-q", file]).toString("utf8").trim());
    const form = await page.evaluate(async () => (await fetch("/api/server")).json());
    assert.equal(form.pairingKeyHex, keyHex);
    assert.equal(pairing.decodeQrSecret(record.secret_key, pairing.fromHex(keyHex)), form.secretKey);
    assert.equal(pairing.decodeQrSecret(record.secret_key, new TextEncoder().encode("PlumeGateSeal07\0")), null);
    await page.close();
  } finally {
    await other.stop();
  }
});
