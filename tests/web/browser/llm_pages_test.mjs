// Headless Chromium against the real quarn-server: the LLM page picks the built-in OpenAI-compatible
// addon for translation and stores it with its key protected, shows the limits the server raised and keeps
// a purpose another browser saved meanwhile;
// the statistics page over a generated usage database shows the route's totals, with and without a
// filter.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { notification, settingsSession, setValue } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let session;

before(async () => {
  session = await settingsSession({
    prepare: (home) => {
      const folder = path.join(home, ".ostrelterminal");
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      const made = spawnSync("python3", ["-c", "import sys, llm_stats_fixture as f; f.make_database(sys.argv[1], 200000)",
                                          path.join(folder, "llm_stats.sqlite")], { cwd: path.join(here, ".."), encoding: "utf8" });
      if (made.status !== 0) throw new Error(`the usage database was not made: ${made.stderr}`);
    },
  });
});

after(async () => {
  await session?.close();
});

const stored = () =>
  JSON.parse(fs.readFileSync(path.join(session.server.home, ".ostrelterminal", "server.json"), "utf8")).llm;

test("llm page: choose openai-llm for translation and save; raised limits are shown", async () => {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=llm&lang=en`);
  await page.waitForSelector('form.llm [name="translation.provider"]');
  assert.deepEqual(await page.$$eval("fieldset.llm-purpose", (nodes) => nodes.map((n) => n.dataset.purpose)),
                   ["terminal", "git", "gitConflict", "chat", "voicePolish", "codeAnalysis", "translation"]);
  assert.ok((await page.$$eval('[name="translation.provider"] option', (nodes) => nodes.map((n) => n.value))).includes("openai-llm"));
  await setValue(page, '[name="translation.provider"]', "openai-llm");
  await page.waitForSelector('[name="translation.config.api_key"]');
  await setValue(page, '[name="translation.enabled"]', "true");
  await setValue(page, '[name="translation.config.api_key"]', "sk-translate");
  await setValue(page, '[name="translation.config.model"]', "gpt-4o-mini");
  await setValue(page, '[name="translation.outputLanguage"]', "de");
  await setValue(page, '[name="chat.maxFailures"]', "0");
  // Another browser saves voice polishing after this page was shown: this page's save keeps it.
  await page.evaluate(async () => {
    const form = await (await fetch("/api/llm")).json();
    form.voicePolish.maxFailures = 8;
    const saved = await fetch("/api/llm", { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(form) });
    if (!saved.ok) throw new Error(await saved.text());
  });
  await page.click("form.llm button.primary");
  assert.equal(await notification(page), "Saved");

  const llm = stored();
  assert.equal(llm.translation.provider, "openai-llm");
  assert.equal(llm.translation.enabled, true);
  assert.equal(llm.translation.output_language, "de");
  assert.match(llm.translation.user_config.api_key, /^enc-v2:/);
  assert.equal(llm.chat.max_failures, 3);
  assert.equal(llm.voice_polish.max_failures, 8);
  assert.equal(await page.$eval('[name="voicePolish.maxFailures"]', (node) => node.value), "8");
  assert.equal(await page.$eval('[name="chat.maxFailures"]', (node) => node.value), "3");
  assert.equal(await page.$eval('[name="translation.config.api_key"]', (node) => node.value), "sk-translate");
  await page.close();
});

async function shownTotals(page) {
  await page.waitForSelector("main:not([aria-busy]) .stats-summary dd[data-key]");
  return page.$$eval(".stats-summary dd[data-key]", (nodes) =>
    Object.fromEntries(nodes.map((node) => [node.dataset.key, Number(node.dataset.value)])));
}

const routeTotals = (page, query) => page.evaluate(async (q) => (await (await fetch(`/api/llm/stats${q}`)).json()).summary, query);

test("statistics page: the route's totals, the chart and the tables, unfiltered and by category", async () => {
  const page = await session.chromium.browser.newPage();
  await page.goto(`${session.base}?section=llm-stats&lang=en`);
  const totals = await shownTotals(page);
  assert.deepEqual(totals, await routeTotals(page, ""));
  assert.equal(totals.totalRequests, 200000);
  const answer = await page.evaluate(async () => (await fetch("/api/llm/stats")).json());
  assert.equal(await page.$$eval(".stats-chart rect.bar", (nodes) => nodes.length), answer.timeSeries.length);
  assert.deepEqual(await page.$$eval(".by-model tbody tr td:first-child", (nodes) => nodes.map((n) => n.textContent)),
                   answer.byModel.map((row) => row.modelName));

  await setValue(page, '[name="category"]', "chat");
  await page.click(".stats-filters button.primary");
  await page.waitForFunction(() => document.querySelectorAll(".by-category tbody tr").length === 1);
  const filtered = await shownTotals(page);
  assert.deepEqual(filtered, await routeTotals(page, "?category=chat"));
  assert.ok(filtered.totalRequests < totals.totalRequests);
  await page.close();
});
