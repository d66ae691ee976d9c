// Headless Chromium against the real quarn-server: the MCP page saves its settings and shows the server's
// refusal of a bad token, copies a template's preview, edits and resets the built-in "codex", creates and
// deletes a template of its own (server.json read back after each), and matches its references in the
// default theme, light and dark, with fixed answers (pixelmatch threshold 0.1, at most 0.5% of the pixels
// may differ). QUARN_WRITE_REFERENCES=1 writes new references instead.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { freePort, notification, settingsSession, setValue } from "./harness.mjs";
import { REFERENCES, SCREEN_FLAGS, VIEWPORT, comparePng } from "./screens.mjs";

let session;

before(async () => {
  session = await settingsSession({ extraFlags: SCREEN_FLAGS });
  // The MCP host of a first start takes 7880, which a test beside this one may hold: the page shows
  // its templates only while the host listens.
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=help&lang=en`);
  const port = await freePort();
  const status = await page.evaluate(async (p) => {
    const form = await (await fetch("/api/mcp")).json();
    const saved = await fetch("/api/mcp", { method: "PUT", headers: { "Content-Type": "application/json" },
                                            body: JSON.stringify({ ...form, port: p }) });
    return saved.status;
  }, port);
  assert.equal(status, 200);
  await page.close();
});

after(async () => {
  await session?.close();
});

const stored = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8")).mcp;

async function openMcp() {
  const page = await session.chromium.browser.newPage();
  page.setDefaultTimeout(60_000);
  page.on("dialog", (dialog) => void dialog.accept());
  await page.goto(`${session.base}?section=mcp&lang=en`);
  await page.waitForSelector('.template[data-id="codex"]');
  return page;
}

test("mcp page: settings, preview copy, template edit, reset, create and delete", async () => {
  await session.chromium.browser.defaultBrowserContext().overridePermissions(session.base.slice(0, -1),
    ["clipboard-read", "clipboard-write", "clipboard-sanitized-write"]);
  const page = await openMcp();
  await page.bringToFront();

  const port = await freePort();
  await setValue(page, '[name="port"]', String(port));
  await setValue(page, '[name="streamThrottleMs"]', "321");
  await page.click("form.mcp-settings button.primary");
  assert.equal(await notification(page), "Saved");
  assert.equal(stored().port, port);
  assert.equal(stored().stream_throttle_ms, 321);
  // The endpoint addresses follow the stored port.
  await page.waitForFunction((p) => document.querySelector('.endpoint[data-id="terminal"] .url')?.textContent ===
                             `http://localhost:${p}/terminal/mcp`, {}, port);

  const token = stored().access_token;
  await setValue(page, '[name="accessToken"]', "bad$(id)");
  await page.click("form.mcp-settings button.primary");
  assert.equal(await notification(page),
               "Configuration validation failed: mcp.access_token must be visible ASCII without quotes, backslashes, $ or `");
  assert.equal(stored().access_token, token);
  assert.equal(await page.$eval('[name="accessToken"]', (node) => node.type), "password");
  await page.click("form.mcp-settings button.reveal");
  assert.equal(await page.$eval('[name="accessToken"]', (node) => node.type), "text");

  const preview = await page.$eval('.template[data-id="claude"] .preview', (node) => node.textContent);
  assert.ok(preview.includes(`http://localhost:${port}/terminal/mcp`), preview);
  // The set-up text names the variable that carries the token, never the token itself.
  assert.ok(preview.includes("'Authorization: Bearer ${QUARN_MCP_TOKEN}'"), preview);
  await page.click('.template[data-id="claude"] button.copy-preview');
  assert.equal(await notification(page), "Copied to clipboard");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), preview);

  await page.click('.template[data-id="codex"] button.edit');
  await setValue(page, '.template[data-id="codex"] [name="displayName"]', "Codex (team)");
  await setValue(page, '.template[data-id="codex"] [name="template"]', "{executable} mcp add team --url {url}");
  await page.click('.template[data-id="codex"] .template-editor button.primary');
  assert.equal(await notification(page), "Saved");
  assert.equal(stored().templates.codex.display_name, "Codex (team)");
  await page.waitForSelector('.template[data-id="codex"] .badge.modified');
  assert.equal(await page.$eval('.template[data-id="codex"] .preview', (node) => node.textContent),
               `codex mcp add team --url http://localhost:${port}/terminal/mcp`);
  await page.click('.template[data-id="codex"] button.reset');
  assert.equal(await notification(page), "Saved");
  assert.equal(stored().templates.codex, undefined);
  await page.waitForFunction(() => !document.querySelector('.template[data-id="codex"] .badge.modified'));

  await page.click("button.new-template-button");
  await setValue(page, '.template.new [name="id"]', "bad id");
  await page.click(".template.new button.primary");
  assert.equal(await notification(page), "Template IDs use letters, digits, '.', '_' and '-'.");
  await setValue(page, '.template.new [name="id"]', "my-agent");
  await setValue(page, '.template.new [name="displayName"]', "My Agent");
  await setValue(page, '.template.new [name="executable"]', "agent");
  await setValue(page, '.template.new [name="template"]', "{executable} register {url}");
  await page.click(".template.new button.primary");
  assert.equal(await notification(page), "Saved");
  assert.equal(stored().templates["my-agent"].executable, "agent");
  await page.waitForSelector('.template[data-id="my-agent"] button.delete');
  await page.click('.template[data-id="my-agent"] button.delete');
  assert.equal(await notification(page), "Saved");
  assert.equal(stored().templates["my-agent"], undefined);
  await page.close();
});

// Fixed answers, so that the same build draws the same pixels on every run.
const FIXED = {
  "/api/mcp": { enabled: true, port: 7880, bindAddress: "127.0.0.1", accessToken: "Q7mWz3pRt8xKq7mWz3pRt8xKq7mWz3pR", streamThrottleMs: 100 },
  "/api/mcp/status": { state: "listening", port: 7880, detail: "127.0.0.1:7880, [::1]:7880" },
  "/api/mcp/endpoints": [
    { id: "terminal", name: "quarn-terminal-mcp", kind: "builtin" },
    { id: "easyeda", name: "EasyEDA", kind: "addon", daemonConnected: true },
    { id: "probe", name: "Probe Tools", kind: "addon", daemonConnected: false },
  ],
  "/api/mcp/templates": [
    { id: "claude", displayName: "Claude Code", executable: "claude", template: "{executable} mcp add {url}", description: "",
      builtin: true, modified: false, preview: "claude mcp add --transport http quarn-mcp http://localhost:7880/terminal/mcp" },
    { id: "codex", displayName: "Codex (team)", executable: "codex", template: "{executable} mcp add {url}",
      description: "Apply the token profile first.", builtin: true, modified: true,
      preview: "codex mcp add quarn-mcp --url http://localhost:7880/terminal/mcp" },
    { id: "my-agent", displayName: "My Agent", executable: "agent", template: "{executable} register {url}", description: "",
      builtin: false, modified: true, preview: "agent register http://localhost:7880/terminal/mcp" },
  ],
};

async function fixedScreenshot(mode) {
  const page = await session.chromium.browser.newPage();
  try {
    page.setDefaultTimeout(60_000);
    await page.setViewport(VIEWPORT);
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      const answer = FIXED[new URL(request.url()).pathname];
      if (request.method() === "GET" && answer)
        request.respond({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
      else request.continue();
    });
    await page.goto(`${session.base}?section=mcp&lang=en&theme=default&colormode=${mode}`);
    await page.waitForSelector('.template[data-id="my-agent"]');
    await page.evaluate(() => document.fonts.ready);
    return await page.screenshot({ type: "png" });
  } finally {
    await page.close();
  }
}

test("mcp page in the default theme, light and dark, matches its references", async () => {
  const failures = [];
  for (const mode of ["light", "dark"]) {
    const reference = path.join(REFERENCES, `mcp-default-${mode}.png`);
    const actual = await fixedScreenshot(mode);
    if (process.env.QUARN_WRITE_REFERENCES === "1") {
      fs.writeFileSync(reference, actual);
      continue;
    }
    const { differing, total, diff } = await comparePng(actual, fs.readFileSync(reference));
    if (differing > total * 0.005) {
      const stem = path.join(process.cwd(), `mcp-default-${mode}`);
      fs.writeFileSync(`${stem}.actual.png`, actual);
      if (diff) fs.writeFileSync(`${stem}.diff.png`, diff);
      failures.push(`${mode}: ${differing} of ${total} pixels differ (diff in ${stem}.diff.png)`);
    }
  }
  assert.deepEqual(failures, []);
});
