// `quarn-server --open` against the running server: the ticketed address it prints signs headless
// Chromium in to the settings, and so does the private page it hands the browser opener; the start
// page without a session says how to sign in.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { DEADLINE_MS, args, launchBrowser, startFirstStart } from "./harness.mjs";

let server;
let tools;

before(async () => {
  server = await startFirstStart({ lang: "en_US.UTF-8" });
  tools = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-open-tools-"));
  fs.writeFileSync(path.join(tools, "xdg-open"), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$QUARN_TEST_OPENED"\n', {
    mode: 0o700,
  });
});

after(async () => {
  await server?.stop();
  if (tools) fs.rmSync(tools, { recursive: true, force: true });
});

// Runs `quarn-server --open` as the server's user; what it printed and what the opener was given.
function runOpen() {
  const opened = path.join(tools, `opened-${Date.now()}.txt`);
  const env = { ...process.env, HOME: server.home, PATH: `${tools}:${process.env.PATH}`, QUARN_TEST_OPENED: opened };
  for (const name of ["XDG_RUNTIME_DIR", "CONFIG_PORT", "TERMINAL_SERVER_CONFIG_FILE"]) delete env[name];
  return new Promise((resolve) => {
    execFile(args.server, ["--open"], { env }, (error, stdout, stderr) => {
      const given = fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").trim() : "";
      resolve({ code: error ? error.code : 0, stdout, stderr, given });
    });
  });
}

async function showsTheSettings(page) {
  await page.waitForSelector("main h1", { timeout: DEADLINE_MS });
  assert.equal(new URL(page.url()).origin, `http://localhost:${server.configPort}`);
  const cookies = await page.cookies();
  assert.ok(cookies.some((cookie) => cookie.name === "quarn_settings_session"), "signed in");
}

test("the start page without a session says how to sign in", async () => {
  const response = await fetch(`http://localhost:${server.configPort}/`);
  assert.equal(response.status, 403);
  assert.match(response.headers.get("content-type"), /^text\/html/);
  // Both ways: the command on the server's machine, and quarn's server menu (the local server too).
  const text = await response.text();
  assert.match(text, /quarn-server --open/);
  assert.match(text, /<b>Server settings<\/b> in the server menu/);
});

test("the printed address and the opener's private page each sign a browser in", async () => {
  const first = await runOpen();
  assert.equal(first.code, 0, first.stderr);
  const match = /^Web UI: (http:\/\/localhost:(\d+)\/\?ticket=[A-Za-z0-9]{48})\n$/.exec(first.stdout);
  assert.ok(match, first.stdout);
  assert.equal(Number(match[2]), server.configPort);
  // The opener got a private page, never the ticket itself.
  assert.ok(first.given.endsWith(".html"), first.given);
  assert.ok(!first.given.includes("ticket"), first.given);
  assert.equal(fs.statSync(first.given).mode & 0o777, 0o600);

  let chromium = await launchBrowser();
  try {
    const page = await chromium.browser.newPage();
    await page.goto(match[1]);
    await showsTheSettings(page);
  } finally {
    await chromium.close();
  }

  // The same address again: the ticket is spent, so the sign-in page answers.
  const spent = await fetch(match[1]);
  assert.equal(spent.status, 403);

  const second = await runOpen();
  assert.equal(second.code, 0, second.stderr);
  chromium = await launchBrowser();
  try {
    const page = await chromium.browser.newPage();
    await page.goto(`file://${second.given}`);
    await page.waitForFunction((port) => location.origin === `http://localhost:${port}`,
                               { timeout: DEADLINE_MS }, server.configPort);
    await showsTheSettings(page);
  } finally {
    await chromium.close();
  }
});
