// Two real quarn-servers: "lab" shares itself through a hub and pins the hub's key on first use; the hub
// then gets a new identity (its certificates are made anew). Lab refuses it and names the pins file in
// its log; headless Chromium on lab's server page shows the pinned key and the one the hub presents,
// accepts the new one, and lab registers with the hub again at once.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { DEADLINE_MS, args, freePort, notification, settingsSession, waitUntil } from "./harness.mjs";

const HUB_KEY = "hub-secret-4242";
let session;
let hubHome;
let hubPort;
let hub;

function startHub() {
  const env = { ...process.env, HOME: hubHome, PORT: String(hubPort), SHELL: "/bin/sh" };
  for (const name of ["DISPLAY", "TERMINAL_SERVER_CONFIG_FILE", "XDG_RUNTIME_DIR"]) delete env[name];
  env.CONFIG_PORT = String(hubConfigPort);
  const child = spawn(args.server, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.log = "";
  child.stdout.on("data", (chunk) => (child.log += chunk));
  child.stderr.on("data", (chunk) => (child.log += chunk));
  return child;
}

async function stopHub() {
  if (hub && hub.exitCode === null) {
    hub.kill("SIGTERM");
    await new Promise((resolve) => hub.once("exit", resolve));
  }
}

let hubConfigPort;

before(async () => {
  hubHome = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-hub-"));
  fs.mkdirSync(path.join(hubHome, ".ostrelterminal"), { mode: 0o700 });
  fs.writeFileSync(path.join(hubHome, ".ostrelterminal", "server.json"),
                   JSON.stringify({ server: { secret_key: HUB_KEY, log_to_file: false } }), { mode: 0o600 });
  hubPort = await freePort();
  hubConfigPort = await freePort();
  hub = startHub();
  assert.ok(await waitUntil(() => hub.log.includes("with TLS enabled")), hub.log);
  session = await settingsSession();
});

after(async () => {
  await session?.close();
  await stopHub();
  if (hubHome) fs.rmSync(hubHome, { recursive: true, force: true });
});

const pins = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "relay_pins.json"), "utf8"));
const registrations = () => (session.server.log().match(/Registered shared server '[^']*' with upstream relay/g) ?? []).length;

test("a hub's new key is shown beside the pinned one and accepted from the server page", async () => {
  const page = await session.chromium.browser.newPage();
  page.on("dialog", (dialog) => void dialog.accept());
  await page.goto(`${session.base}?section=server&lang=en`);
  await page.waitForSelector('form.card [name="relayAddress"]');
  const saved = await page.evaluate(async (address, key) => {
    const form = await (await fetch("/api/server")).json();
    const answer = await fetch("/api/server", {
      method: "PUT", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ...form, relayAddress: address, relaySecretKey: key }),
    });
    return answer.status;
  }, `127.0.0.1:${hubPort}`, HUB_KEY);
  assert.equal(saved, 200);
  // The hub's log too: a hub that could bind only one address family serves only that one.
  assert.ok(await waitUntil(() => registrations() === 1), `${session.server.log()}\n--- the hub:\n${hub.log}`);
  const hubName = `127.0.0.1:${hubPort}`;
  const first = pins()[hubName];
  assert.match(first, /^SHA256:/);

  // A new identity for the hub: lab refuses it and says where its pin is kept.
  await stopHub();
  fs.rmSync(path.join(hubHome, ".ostrelterminal", "certs"), { recursive: true, force: true });
  hub = startHub();
  assert.ok(await waitUntil(() => hub.log.includes("with TLS enabled")), hub.log);
  const pinsFile = path.join(session.server.home, ".ostrelterminal", "relay_pins.json");
  assert.ok(await waitUntil(() => session.server.log().includes(
    `presented a different server key than the one pinned for ${hubName} in ${pinsFile}`), 3 * DEADLINE_MS),
            session.server.log().slice(-3000));

  await page.reload();
  await page.waitForSelector(`.relay-pin.changed[data-hub="${hubName}"] .presented`);
  assert.equal(await page.$eval(".relay-pin .pinned", (node) => node.textContent), first);
  const presented = await page.$eval(".relay-pin .presented", (node) => node.textContent);
  assert.match(presented, /^SHA256:/);
  assert.notEqual(presented, first);
  assert.match(await page.$eval(".relay-pins .hint", (node) => node.textContent), new RegExp(pinsFile.replaceAll("/", "\\/")));

  await page.click(".relay-pin button.accept-key");
  assert.equal(await notification(page), "Saved");
  assert.equal(pins()[hubName], presented);
  await page.waitForFunction(() => !document.querySelector(".relay-pin.changed"));
  // The connector tries the hub again on the acceptance (the unit tests time that).
  assert.ok(await waitUntil(() => registrations() === 2), session.server.log().slice(-3000));
  await page.close();
});
