// The Web UI's start: from the ticket address to the server page showing its data, in headless Chromium
// against the real quarn-server (a fresh first start per run, for a fresh one-time ticket; a fresh browser
// context, so nothing cached), beside the anchor of the same run: the same files served by python3's
// http.server, shown up to the page's heading without any API call.
// Run: node bench/web/ui_bench.mjs --server PATH --modules build/web/node_modules --chromium PATH
//      [--runs N] [--root build/web/root]

import { spawn } from "node:child_process";
import path from "node:path";

import { args, freePort, launchBrowser, startFirstStart } from "../../tests/web/browser/harness.mjs";

const argv = process.argv;
const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const runs = Number(option("--runs", "20"));
const root = option("--root", path.join(args.modules, "..", "root"));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function timed(browser, url, ready) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "domcontentloaded" });
  // The page's own clock starts with the navigation (the ticket's redirect included).
  const handle = await page.waitForFunction(ready, { timeout: 60_000, polling: "mutation" });
  const elapsed = await handle.jsonValue();
  await context.close();
  return elapsed;
}

const serverPageReady = () => {
  const key = document.querySelector('[name="secretKey"]');
  return key && key.value && document.querySelector("canvas.pairing-qr") ? performance.now() : false;
};
const headingReady = () => (document.querySelector("main h1") ? performance.now() : false);

const chromium = await launchBrowser();
const quarn = [];
const anchor = [];
try {
  const port = await freePort();
  const python = spawn("python3", ["-m", "http.server", "--bind", "127.0.0.1", "--directory", root, String(port)],
                       { stdio: "ignore" });
  try {
    for (let i = 0; i < 100; i++) {
      try {
        await fetch(`http://127.0.0.1:${port}/index.html`);
        break;
      } catch {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
    // One warm-up of each, not counted: the browser's own start-up costs land there.
    await timed(chromium.browser, `http://127.0.0.1:${port}/?section=help`, headingReady);
    for (let i = 0; i <= runs; i++) {
      const server = await startFirstStart({ lang: "en_US.UTF-8" });
      try {
        const ticket = new URL(server.ticketUrl);
        ticket.searchParams.set("section", "server");
        const ms = await timed(chromium.browser, ticket.toString(), serverPageReady);
        if (i > 0) quarn.push(ms);
      } finally {
        await server.stop();
      }
      if (i > 0) anchor.push(await timed(chromium.browser, `http://127.0.0.1:${port}/?section=help`, headingReady));
    }
  } finally {
    python.kill();
  }
} finally {
  await chromium.close();
}

const q = median(quarn);
const a = median(anchor);
console.log(`ticket URL to server page with data: median ${q.toFixed(1)} ms over ${quarn.length} runs`);
console.log(`anchor (python3 http.server, same files, no API): median ${a.toFixed(1)} ms`);
console.log(`ratio ${(q / a).toFixed(2)} (target <= 2.0), absolute target < 300 ms: ${q <= 2 * a && q < 300 ? "met" : "MISSED"}`);
