// The translation tables: the same keys in each, and every translation keeps its English placeholders.

import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { require } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bundle = require("esbuild").buildSync({
  entryPoints: [path.join(here, "..", "..", "..", "web", "src", "i18n", "index.ts")],
  bundle: true, format: "esm", write: false, logLevel: "silent",
});
const i18n = await import("data:text/javascript;base64," + Buffer.from(bundle.outputFiles[0].text).toString("base64"));

const placeholders = (text) => (text.match(/\{[a-z]+\}/gi) ?? []).sort();

test("17 tables with the same keys, placeholders as in English", () => {
  const others = i18n.LANGUAGES.filter((code) => code !== "en");
  assert.equal(others.length, 17);
  const reference = Object.keys(i18n.tableFor("de")).sort();
  for (const code of others) {
    const table = i18n.tableFor(code);
    assert.deepEqual(Object.keys(table).sort(), reference, code);
    for (const [key, value] of Object.entries(table)) {
      assert.ok(value.trim() !== "", `${code}: ${key}`);
      assert.deepEqual(placeholders(value), placeholders(key), `${code}: ${key}`);
    }
  }
});
