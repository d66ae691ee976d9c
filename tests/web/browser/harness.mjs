// Shared by the browser tests: a quarn-server on its very first start (its Web UI ticket read from the
// address it opened with a recording xdg-open), and headless Chromium with a fresh profile.

import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";

export const args = parseArgs({
  options: { server: { type: "string" }, modules: { type: "string" }, chromium: { type: "string" } },
  strict: false,
}).values;

export const require = createRequire(path.join(path.resolve(args.modules), "noop.js"));

function privateDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  return dir;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a test waits for what it needs (a page, an element, a server line) before it fails: generous,
// for a machine loaded by other builds.
export const DEADLINE_MS = 60_000;

// Polls `done` until it holds; false once the deadline has passed.
export async function waitUntil(done, deadlineMs = DEADLINE_MS) {
  for (const end = Date.now() + deadlineMs; !(await done());) {
    if (Date.now() >= end) return false;
    await sleep(50);
  }
  return true;
}

// `prepare` is called with the new home before the server starts (to place addons, for instance). A
// `prepare` that writes server.json makes it no first start: `viaOpen` then signs in the way a user
// does on any later start, with `quarn-server --open` once the server serves tickets.
export async function startFirstStart({ lang = "de_DE.UTF-8", env: extraEnv = {}, prepare, viaOpen = false } = {}) {
  const home = privateDir("quarn-web-browser-");
  prepare?.(home);
  const tools = privateDir("quarn-web-tools-");
  const opened = path.join(tools, "opened.txt");
  fs.writeFileSync(path.join(tools, "xdg-open"), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$QUARN_TEST_OPENED"\n', {
    mode: 0o700,
  });
  const port = await freePort();
  const configPort = await freePort();
  const env = { ...process.env };
  for (const name of ["TERMINAL_SERVER_CONFIG_FILE", "TLS_CERT_FILE", "TLS_KEY_FILE", "WAYLAND_DISPLAY", "LC_ALL"]) {
    delete env[name];
  }
  Object.assign(env, {
    HOME: home, PORT: String(port), CONFIG_PORT: String(configPort), DISPLAY: ":99", LANG: lang,
    PATH: `${tools}:${process.env.PATH}`, QUARN_TEST_OPENED: opened, SHELL: "/bin/sh",
  });
  Object.assign(env, extraEnv);
  const child = spawn(args.server, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((resolve) => child.once("exit", resolve));
    }
    // A session's shell may still write its history into HOME as it ends after the server: retry for a
    // while, then leave the folder to the system's temporary-file clean-up rather than fail the test.
    for (const dir of [home, tools]) {
      for (let attempt = 0; ; attempt++) {
        try {
          fs.rmSync(dir, { recursive: true, force: true });
          break;
        } catch (error) {
          if (attempt >= 100) break;
          await sleep(100);
        }
      }
    }
  };
  if (viaOpen) {
    await waitUntil(() => log.includes("Serving Web UI tickets to local commands") || child.exitCode !== null);
    await new Promise((resolve) => execFile(args.server, ["--open"], { env }, () => resolve()));
  }
  let given;
  await waitUntil(() => {
    if (fs.existsSync(opened)) given = fs.readFileSync(opened, "utf8").trim().split("\n")[0];
    return given || child.exitCode !== null;
  });
  const ticketUrl = given && forwardedAddress(given);
  if (ticketUrl) return { port, configPort, home, ticketUrl, openedPage: given, stop, log: () => log };
  await stop();
  throw new Error(`the first start opened no Web UI address:\n${log}`);
}

// The address a private forwarding page sends the browser to; a plain address as it is.
export function forwardedAddress(opened) {
  if (!opened.endsWith(".html") || !fs.existsSync(opened)) return opened;
  const match = /url=([^"]*)"/.exec(fs.readFileSync(opened, "utf8"));
  return match ? match[1].replaceAll("&quot;", '"').replaceAll("&gt;", ">").replaceAll("&lt;", "<").replaceAll("&amp;", "&") : "";
}

// The font folders of the packages the project's set-up installs (fonts-dejavu-core, fonts-noto-cjk,
// fonts-thai-tlwg, and the URW fonts that Ghostscript brings). Pages are compared with references
// pixel by pixel, and a desktop's other fonts (Noto's Latin families, the user's own) would take over
// "sans-serif" and move every line.
const FIXED_FONT_DIRS = [
  "/usr/share/fonts/truetype/dejavu",
  "/usr/share/fonts/opentype/noto",
  "/usr/share/fonts/truetype/tlwg",
  "/usr/share/fonts/opentype/urw-base35",
  "/usr/share/fonts/type1/urw-base35",
];

function fixedFontsConfig(profile) {
  const file = path.join(profile, "fonts.conf");
  const dirs = FIXED_FONT_DIRS.map((dir) => `  <dir>${dir}</dir>`).join("\n");
  fs.writeFileSync(file, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
${dirs}
  <cachedir>${path.join(profile, "fontconfig-cache")}</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
`);
  return file;
}

export async function launchBrowser({ extraFlags = [] } = {}) {
  const puppeteer = require("puppeteer-core");
  const profile = privateDir("quarn-web-chromium-");
  const flags = ["--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-dev-shm-usage"];
  if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
  flags.push(...extraFlags);
  const browser = await puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    userDataDir: profile,
    args: flags,
    // The user's own font settings (read from HOME) stay out too.
    env: { ...process.env, FONTCONFIG_FILE: fixedFontsConfig(profile), HOME: profile, XDG_CONFIG_HOME: profile },
  });
  // Every page waits up to the deadline for its elements and navigations.
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (...options) => {
    const page = await newPage(...options);
    page.setDefaultTimeout(DEADLINE_MS);
    return page;
  };
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

// A first-start server with Chromium signed in through its ticket.
export async function settingsSession({ lang = "en_US.UTF-8", env = {}, extraFlags = [], prepare, viaOpen = false } = {}) {
  const server = await startFirstStart({ lang, env, prepare, viaOpen });
  let chromium;
  try {
    chromium = await launchBrowser({ extraFlags });
    const page = await chromium.browser.newPage();
    await page.goto(server.ticketUrl);
    await page.close();
  } catch (error) {
    await chromium?.close();
    await server.stop();
    throw error;
  }
  const close = async () => {
    await chromium.close();
    await server.stop();
  };
  return { server, chromium, base: `http://localhost:${server.configPort}/`, close };
}

// The text of the newest notification, once one shows; the list is emptied for the next.
export async function notification(page) {
  const handle = await page.waitForSelector(".notification:last-child");
  const text = await handle.evaluate((node) => node.textContent);
  await page.evaluate(() => document.getElementById("notifications")?.replaceChildren());
  return text;
}

// Sets a form control as a user would ("true" checks a box) and sends its change event.
export async function setValue(page, selector, value) {
  await page.$eval(selector, (node, v) => {
    if (node.type === "checkbox") node.checked = v === "true";
    else node.value = v;
    node.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
}
