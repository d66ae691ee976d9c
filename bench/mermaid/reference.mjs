// The reference renderer in headless Chromium, its bundle from disk and no network, for the benchmarks
// that set our figures against its parse, layout and drawing of the same text.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

export async function openReference(modules, chromium) {
  const require = createRequire(path.join(path.resolve(modules), "noop.js"));
  const puppeteer = require("puppeteer-core");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-mermaid-bench-"));
  const flags = ["--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"];
  if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: profile, args: flags });
  const page = await browser.newPage();
  await page.setRequestInterception(true);
  page.on("request", (r) => (r.url().startsWith("data:") || r.url() === "about:blank" ? r.continue() : r.abort()));
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: fs.readFileSync(path.join(modules, "mermaid/dist/mermaid.min.js"), "utf8") });
  await page.evaluate(() => globalThis.mermaid.initialize({ startOnLoad: false, maxEdges: 100000, maxTextSize: 1e7 }));
  return {
    // The fastest of three renders of `text`, in milliseconds.
    async render(text) {
      return page.evaluate(async (source) => {
        let fastest = Infinity;
        for (let i = 0; i < 3; i++) {
          const start = performance.now();
          await globalThis.mermaid.render(`d${Math.random().toString(36).slice(2)}`, source);
          fastest = Math.min(fastest, performance.now() - start);
        }
        return fastest;
      }, text);
    },
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
