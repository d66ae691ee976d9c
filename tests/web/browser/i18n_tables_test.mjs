// The translation tables: every table holds every English key of keys.ts, each translation keeps the
// placeholders of its English text, and a text missing from a table shows in English.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { require } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const i18nDir = path.join(here, "..", "..", "..", "web", "src", "i18n");
const bundle = require("esbuild").buildSync({
  entryPoints: [path.join(i18nDir, "index.ts")],
  bundle: true, format: "esm", write: false, logLevel: "silent",
});
const i18n = await import("data:text/javascript;base64," + Buffer.from(bundle.outputFiles[0].text).toString("base64"));

// The members of the `Key` union, one `| "text"` line each.
const english = [...fs.readFileSync(path.join(i18nDir, "keys.ts"), "utf8").matchAll(/^\s*\| ("(?:[^"\\]|\\.)*")/gm)]
  .map((match) => JSON.parse(match[1]));
const placeholders = (text) => (text.match(/\{[a-z]+\}/gi) ?? []).sort();

test("17 tables, each with every English key and its placeholders", () => {
  assert.ok(english.length > 100, `${english.length} keys read`);
  assert.equal(new Set(english).size, english.length, "a key listed twice");
  const others = i18n.LANGUAGES.filter((code) => code !== "en");
  assert.equal(others.length, 17);
  for (const code of others) {
    const table = i18n.tableFor(code);
    assert.deepEqual(Object.keys(table).sort(), [...english].sort(), code);
    for (const key of english) {
      const value = table[key];
      assert.ok(value.trim() !== "", `${code}: ${key}`);
      assert.deepEqual(placeholders(value), placeholders(key), `${code}: ${key}`);
    }
  }
});

test("a text missing from the chosen table shows in English, placeholders filled", () => {
  const storage = new Map();
  globalThis.document = { documentElement: {} };
  globalThis.localStorage = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) };
  assert.equal(i18n.chooseLanguage(new URLSearchParams("lang=de_DE")), "de");
  assert.equal(i18n.t("Secret key"), "Geheimer Schlüssel");
  assert.equal(i18n.t("Delete {name}?", { name: "Greeting" }), "Greeting löschen?");
  assert.equal(i18n.t("Not in any table: {what}", { what: "x" }), "Not in any table: x");
  i18n.setLanguage("en");
  assert.equal(i18n.t("Delete {name}?", { name: "Greeting" }), "Delete Greeting?");
});
