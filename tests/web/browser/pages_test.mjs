// Headless Chromium against the real quarn-server: the certificates, terminal, UART, device and
// environment pages load their data, edit and save, and server.json is read back after each save; an
// environment profile made in the browser reaches a live bash session of a protocol client.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, test } from "node:test";

import { notification, settingsSession } from "./harness.mjs";

const SECRET = "correct-horse-42";

let session;
let server;
let chromium;
let base;

before(async () => {
  session = await settingsSession();
  ({ server, chromium, base } = session);
  const page = await chromium.browser.newPage();
  await page.goto(base);
  // A known secret key for the protocol client of the environment test.
  const status = await page.evaluate(async (secret) => (await fetch("/api/config", {
    method: "PATCH", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ server: { secret_key: secret } }),
  })).status, SECRET);
  assert.equal(status, 200);
  await page.close();
});

after(async () => {
  await session?.close();
});

const stored = () => JSON.parse(fs.readFileSync(path.join(server.home, ".ostrelterminal", "server.json"), "utf8"));

async function open(section) {
  const page = await chromium.browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto(`${base}?section=${section}&lang=en`);
  return page;
}

// The text of the next notification; they are cleared so that the next call sees a new one.
async function setValue(page, selector, value) {
  await page.$eval(selector, (node, v) => {
    if (node.type === "checkbox") node.checked = v;
    else node.value = v;
  }, value);
}

test("certificates: status shown, extra names saved and reissued, wildcard refused, root CA downloaded", async () => {
  const page = await open("certificates");
  await page.waitForSelector(".certificate.root-ca dd");
  const subject = await page.$eval(".certificate.leaf dd", (node) => node.textContent);
  assert.ok(subject.length > 0);

  await setValue(page, '[name="extraSans"]', "Example.COM.\n example.com \n\n");
  await page.click(".sans button.primary");
  assert.equal(await notification(page), "Certificate reissued");
  assert.deepEqual(stored().server.tls_extra_sans, ["example.com"]);
  assert.equal(await page.$eval('[name="extraSans"]', (node) => node.value), "example.com");
  assert.match(await page.$eval("code.san-preview", (node) => node.textContent), /example\.com/);
  assert.match(await page.$eval(".certificate.leaf", (node) => node.textContent), /example\.com/);

  await setValue(page, '[name="extraSans"]', "*.example.org");
  await page.click(".sans button.primary");
  assert.equal(await notification(page), "Bad request: Wildcard SAN entries are not supported");
  assert.deepEqual(stored().server.tls_extra_sans, ["example.com"]);

  const downloads = fs.mkdtempSync(path.join(server.home, "downloads-"));
  const cdp = await chromium.browser.target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads, eventsEnabled: true });
  const finished = new Promise((resolve) => cdp.on("Browser.downloadProgress", (e) => e.state === "completed" && resolve()));
  await page.click("button.download-root-ca");
  await finished;
  const file = path.join(downloads, "ostrel-terminal-root-ca.pem");
  const certs = path.join(server.home, ".ostrelterminal");
  const rootCa = fs.readdirSync(certs, { recursive: true }).find((name) => name.endsWith("root-ca.pem"));
  assert.equal(fs.readFileSync(file, "utf8"), fs.readFileSync(path.join(certs, rootCa), "utf8"));
  await page.close();
});

test("terminal: the form saves, blank patterns are dropped, a refused value shows its error", async () => {
  const page = await open("terminal");
  await page.waitForSelector('[name="analysisDelaySeconds"]');
  await setValue(page, '[name="analysisDelaySeconds"]', "7");
  await setValue(page, '[name="llmProvider"]', "  ");
  await page.click(".patterns button.add");
  await page.click(".patterns button.add");
  const rows = await page.$$(".patterns tr.row");
  const last = rows.length - 1;
  await setValue(page, `.patterns tr.row:nth-child(${last}) [name="patternSubstrings"]`, " proceed? \n\n y");
  await page.$eval(`.patterns tr.row:nth-child(${last}) [name="patternKind"]`, (node) => {
    node.value = "completion";
  });
  await setValue(page, `.patterns tr.row:nth-child(${last + 1}) [name="patternSubstrings"]`, "   ");
  await page.click(".env-vars button.add");
  await setValue(page, '.env-vars tr.row:last-child [name="envName"]', "EDITOR");
  await setValue(page, '.env-vars tr.row:last-child [name="envValue"]', "vi");
  await page.click("form.terminal button.primary");
  assert.equal(await notification(page), "Saved");

  const section = stored().terminal;
  assert.equal(section.analysis_delay_seconds, 7);
  assert.equal(section.llm_provider ?? null, null);
  assert.equal(section.patterns.length, rows.length - 1);
  assert.deepEqual(section.patterns.at(-1).substrings, ["proceed?", "y"]);
  assert.equal(section.patterns.at(-1).kind, "completion");
  assert.deepEqual(section.env_vars.at(-1), { name: "EDITOR", value: "vi", enabled: true });
  // The form shows what was stored: the blank pattern is gone.
  assert.equal((await page.$$(".patterns tr.row")).length, rows.length - 1);

  await setValue(page, '[name="analysisDelaySeconds"]', "0");
  await page.click("form.terminal button.primary");
  assert.equal(await notification(page),
    "Configuration validation failed: terminal.analysis_delay_seconds must be greater than zero");
  assert.equal(stored().terminal.analysis_delay_seconds, 7);
  await page.close();
});

test("UART: a port is added, stored with its profile fields, and removed again", async () => {
  const page = await open("uart");
  await page.waitForSelector(".uart-ports button.add");
  assert.match(await page.$eval("main", (node) => node.textContent), /Manage serial terminal profiles backed by local UART ports/);
  await page.click(".uart-ports button.add");
  const row = ".uart-ports tr.row:last-child";
  await setValue(page, `${row} [name="name"]`, " Board ");
  await setValue(page, `${row} [name="port"]`, "/dev/ttyUSB7");
  await setValue(page, `${row} [name="baudRate"]`, "57600");
  await page.$eval(`${row} [name="parity"]`, (node) => {
    node.value = "even";
  });
  await page.$eval(`${row} [name="terminalType"]`, (node) => {
    node.value = "xterm";
  });
  await page.click("form.uart button.primary");
  assert.equal(await notification(page), "Saved");
  const [port] = stored().uart.ports;
  assert.equal(port.name, "Board");
  assert.equal(port.port, "/dev/ttyUSB7");
  assert.equal(port.baud_rate, 57600);
  assert.equal(port.parity, "even");
  assert.equal(port.terminal_type, "xterm");
  assert.equal(await page.$eval(`${row} [name="name"]`, (node) => node.value), "Board");

  await setValue(page, `${row} [name="baudRate"]`, "0");
  await page.click("form.uart button.primary");
  assert.equal(await notification(page), "Configuration validation failed: uart.ports[].baud_rate must be greater than zero");

  await page.click(`${row} button.remove`);
  await page.click("form.uart button.primary");
  assert.equal(await notification(page), "Saved");
  assert.deepEqual(stored().uart.ports, []);
  await page.close();
});

test("device: power source, baud rate and encoding saved as the server normalises them", async () => {
  const page = await open("device");
  await page.waitForSelector('[name="powerSource"]');
  await page.waitForSelector(".serial-ports .elevation");
  assert.equal(await page.$eval("main h1", (node) => node.textContent), "Device Settings");
  await page.$eval('[name="powerSource"]', (node) => {
    node.value = "dc_12v";
  });
  await setValue(page, '[name="baudRate"]', "9600");
  await setValue(page, '[name="encoding"]', " UTF8 ");
  await page.click("form.device button.primary");
  assert.equal(await notification(page), "Saved");
  const device = stored().device;
  assert.equal(device.power_selection, "dc12v");
  assert.equal(device.serial_baud_rate, 9600);
  assert.equal(device.serial_encoding, "utf8");
  assert.equal(await page.$eval('[name="encoding"]', (node) => node.value), "utf8");
  await page.close();
});

test("environment: groups and profiles edited in the browser; a profile reaches a live shell", async () => {
  const probe = spawn("python3", [path.join(path.dirname(new URL(import.meta.url).pathname), "env_shell_probe.py"),
    String(server.port), SECRET, "Greeting", "GREETING", "hi"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: probe.stdout });
  const said = [];
  let closed = false;
  const waiting = new Set();
  const settle = () => {
    for (const wait of waiting) wait();
  };
  lines.on("line", (line) => {
    said.push(line);
    settle();
  });
  lines.on("close", () => {
    closed = true;
    settle();
  });
  const heard = (word) => new Promise((resolve, reject) => {
    const wait = () => {
      if (said.includes(word)) resolve();
      else if (closed) reject(new Error(`the probe ended before "${word}"; it said ${JSON.stringify(said)}`));
      else return;
      waiting.delete(wait);
    };
    waiting.add(wait);
    wait();
  });
  const ended = new Promise((resolve) => probe.once("exit", resolve));
  try {
    await heard("ready");
    const page = await open("environment");
    // Every change shows the tree read again: each step waits for the tree it needs before it goes on.
    await page.waitForSelector("form.env-create");
    await page.waitForSelector(".env-tree > *");
    const nodes = () => page.$$eval(".env-node", (all) => all.map((n) => [n.dataset.id, n.querySelector('[name="nodeName"]').value]));
    const shown = (name) => page.waitForFunction((v) => [...document.querySelectorAll('[name="nodeName"]')].some((n) => n.value === v), {}, name);
    const create = async (name, kind, parent = "") => {
      await setValue(page, '[name="newNodeName"]', name);
      await page.$eval('[name="newNodeKind"]', (node, v) => { node.value = v; }, kind);
      await page.$eval('[name="newNodeParent"]', (node, v) => { node.value = v; }, parent);
      await page.click("form.env-create button.primary");
      await shown(name);
    };
    await create("Work", "group");
    const work = (await nodes()).find(([, name]) => name === "Work")[0];
    await create("Greeting", "leaf");
    const greeting = (await nodes()).find(([, name]) => name === "Greeting")[0];
    const leaf = `.env-node[data-id="${greeting}"]`;
    await page.click(`${leaf} button.add`);
    await setValue(page, `${leaf} [name="variableKey"]`, "GREETING");
    await setValue(page, `${leaf} [name="variableValue"]`, "hi");
    // The tree read again after the save is answered late, as on a loaded machine: "Saved" shows only once
    // the stored tree does, so the button clicked next is not replaced under the pointer.
    const late = (request) => {
      if (request.method() === "GET" && new URL(request.url()).pathname === "/api/environment")
        setTimeout(() => void request.continue(), 500);
      else void request.continue();
    };
    await page.setRequestInterception(true);
    page.on("request", late);
    await page.$eval(leaf, (node) => { node.dataset.before = "save"; });
    await page.click(`${leaf} button.save-variables`);
    assert.equal(await notification(page), "Saved");
    assert.equal(await page.$eval(leaf, (node) => "before" in node.dataset), false, '"Saved" showed before the stored tree');
    page.off("request", late);
    await page.setRequestInterception(false);
    const stored_leaf = stored().environment.root.children.find((n) => n.id === greeting);
    assert.ok(JSON.stringify(stored_leaf).includes("GREETING"), JSON.stringify(stored_leaf));
    probe.stdin.write("go\n");

    // The MCP token profile is shown read-only; a duplicate lands right after its original; a move
    // into a group and a delete reach server.json.
    assert.equal(await page.$('.env-node[data-id="mcp-token"] button.delete'), null);
    await page.click(`${leaf} button.duplicate`);
    await shown("Greeting (Copy)");
    const order = (await nodes()).map(([, name]) => name);
    assert.equal(order[order.indexOf("Greeting") + 1], "Greeting (Copy)");
    const copy = (await nodes()).find(([, name]) => name === "Greeting (Copy)")[0];
    await page.$eval(`.env-node[data-id="${copy}"] [name="moveTarget"]`, (node, v) => {
      node.value = v;
      node.dispatchEvent(new Event("change"));
    }, work);
    await page.waitForSelector(`.env-node[data-id="${work}"] .env-node[data-id="${copy}"]`);
    const group = stored().environment.root.children.find((n) => n.id === work);
    assert.deepEqual(JSON.stringify(group).includes(`"${copy}"`), true);
    page.once("dialog", (dialog) => dialog.accept());
    await page.click(`.env-node[data-id="${work}"] > .env-head button.delete`);
    await page.waitForFunction((id) => !document.querySelector(`.env-node[data-id="${id}"]`), {}, work);
    assert.equal(stored().environment.root.children.some((n) => n.id === work), false);

    await heard("ok");
    await page.close();
  } finally {
    if (probe.exitCode === null) probe.kill();
    await ended;
  }
});
