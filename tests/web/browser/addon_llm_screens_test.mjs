// The Addons, LLM and LLM Stats pages in the default theme, light and dark, with fixed answers,
// compared with committed references (pixelmatch threshold 0.1, at most 0.5% of the pixels may differ).
// QUARN_WRITE_REFERENCES=1 writes new references instead.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { settingsSession } from "./harness.mjs";
import { REFERENCES, SCREEN_FLAGS, VIEWPORT, comparePng } from "./screens.mjs";

let session;

before(async () => {
  session = await settingsSession({ extraFlags: SCREEN_FLAGS });
});

after(async () => {
  await session?.close();
});

const field = (key, label, fieldType = "text", extra = {}) =>
  ({ key, label, fieldType, required: false, defaultValue: null, description: null, ...extra });

const ADDONS = [
  { id: "openai-llm", name: "OpenAI Compatible LLM", description: "Chat completions from any OpenAI-compatible API.",
    author: "quarn", email: "", date: "2026-01-01", addonType: "llm", builtin: true, modified: true, enabled: true,
    configFields: [field("api_key", "API key", "password", { required: true }), field("model", "Model", "text", { defaultValue: "gpt-4o-mini" }),
                   field("temperature", "Temperature", "number")],
    userConfig: { api_key: "sk-example", model: "gpt-4o-mini" } },
  { id: "cloudflare-ddns", name: "Cloudflare DDNS", description: "Keeps a DNS record at the current address.",
    author: "quarn", email: "", date: "2026-01-01", addonType: "ddns", builtin: true, modified: false, enabled: false,
    configFields: [field("api_key", "API token", "password")], userConfig: {} },
  { id: "my-llm", name: "My LLM", description: "A local model behind a small HTTP server.", author: "Ann", email: "",
    date: "2026-02-01", addonType: "llm", builtin: false, modified: false, enabled: true,
    configFields: [field("base_url", "Base URL"), field("stream", "Stream answers", "boolean")],
    userConfig: { base_url: "http://127.0.0.1:8080/v1", stream: "true" } },
];

const selection = (extra = {}) => ({ enabled: false, config: {}, maxFailures: 3, retryCooldownSecs: 300, ...extra });
const LLM = {
  terminal: selection({ outputLanguage: "auto" }),
  git: selection({ enabled: true, provider: "openai-llm", config: { api_key: "sk-example", model: "gpt-4o" }, outputLanguage: "auto" }),
  gitConflict: selection({ outputLanguage: "auto" }),
  chat: selection({ enabled: true, provider: "my-llm", config: { base_url: "http://127.0.0.1:8080/v1", stream: "true" }, maxFailures: 5 }),
  voicePolish: selection(),
  codeAnalysis: selection({ outputLanguage: "en" }),
  translation: selection({ enabled: true, provider: "openai-llm", config: { api_key: "sk-example" }, outputLanguage: "de" }),
};

const group = (requestCount, totalTokens, successCount, avgDurationMs) =>
  ({ requestCount, totalTokens, inputTokens: Math.round(totalTokens * 0.7), outputTokens: totalTokens - Math.round(totalTokens * 0.7),
     successCount, avgDurationMs });
const STATS = {
  summary: { totalRequests: 1240, successCount: 1180, errorCount: 60, totalInputTokens: 861000, totalOutputTokens: 369000,
             totalTokens: 1230000, avgDurationMs: 1834.5, estimatedCount: 212 },
  byAddon: [{ addonName: "openai-llm", ...group(900, 1000000, 860, 1700.2) }, { addonName: "my-llm", ...group(340, 230000, 320, 2190.8) }],
  byCategory: [{ category: "git", ...group(600, 700000, 580, 2100) }, { category: "translation", ...group(400, 330000, 380, 1500) },
               { category: "chat", ...group(240, 200000, 220, 1650.3) }],
  byModel: [{ modelName: "gpt-4o", ...group(700, 800000, 680, 1900) }, { modelName: "llama-3", ...group(540, 430000, 500, 1750.1) }],
  timeSeries: Array.from({ length: 14 }, (_, i) => ({
    bucket: `2026-03-${String(i + 1).padStart(2, "0")}`, ...group(60 + ((i * 37) % 50), 40000 + ((i * 7919) % 90000), 55, 1800) })),
};

const FIXED = { "/api/addons": ADDONS, "/api/llm": LLM, "/api/llm/stats": STATS,
                "/api/addons/openai-llm/source": { source: "function chat_completion(messages, params) {\n  return {};\n}\n" } };

const PAGES = [
  ["addons", 'article.addon[data-id="my-llm"]', async (page) => {
    await page.$eval('article.addon[data-id="openai-llm"] details.addon-settings-section', (node) => { node.open = true; });
    await page.waitForSelector('article.addon[data-id="openai-llm"] [name="api_key"]');
  }],
  ["llm", 'form.llm [name="translation.config.api_key"]', null],
  ["llm-stats", "main:not([aria-busy]) .stats-chart", null],
];

async function fixedScreenshot(section, ready, prepare, mode) {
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
    await page.goto(`${session.base}?section=${section}&lang=en&theme=default&colormode=${mode}`);
    await page.waitForSelector(ready);
    if (prepare) await prepare(page);
    await page.evaluate(() => document.fonts.ready);
    return await page.screenshot({ type: "png" });
  } finally {
    await page.close();
  }
}

test("addons, llm and llm-stats pages in the default theme, light and dark, match their references", async () => {
  const failures = [];
  for (const [section, ready, prepare] of PAGES) {
    for (const mode of ["light", "dark"]) {
      const name = `${section}-default-${mode}`;
      const reference = path.join(REFERENCES, `${name}.png`);
      const actual = await fixedScreenshot(section, ready, prepare, mode);
      if (process.env.QUARN_WRITE_REFERENCES === "1") {
        fs.writeFileSync(reference, actual);
        continue;
      }
      const { differing, total, diff } = await comparePng(actual, fs.readFileSync(reference));
      if (differing > total * 0.005) {
        const stem = path.join(process.cwd(), name);
        fs.writeFileSync(`${stem}.actual.png`, actual);
        if (diff) fs.writeFileSync(`${stem}.diff.png`, diff);
        failures.push(`${name}: ${differing} of ${total} pixels differ (diff in ${stem}.diff.png)`);
      }
    }
  }
  assert.deepEqual(failures, []);
});
