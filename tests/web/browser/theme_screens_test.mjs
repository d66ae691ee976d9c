// The server page in the 8 themes × light and dark at 1280×800 against the committed references
// (pixelmatch threshold 0.1, at most 0.5% of the pixels may differ). A failing comparison leaves the
// screenshot and the diff image in the test's working folder. `screenshots.mjs --references` makes new ones.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { settingsSession } from "./harness.mjs";
import { MODES, SCREEN_FLAGS, THEMES, comparePng, referencePath, serverScreenshot } from "./screens.mjs";

let session;
let server;
let chromium;
let base;

before(async () => {
  session = await settingsSession({ extraFlags: SCREEN_FLAGS });
  ({ server, chromium, base } = session);
});

after(async () => {
  await session?.close();
});

test("server page in every theme and mode matches its reference", async () => {
  const failures = [];
  for (const theme of THEMES) {
    for (const mode of MODES) {
      const actual = await serverScreenshot(chromium.browser, base, theme, mode);
      const { differing, total, diff } = await comparePng(actual, fs.readFileSync(referencePath(theme, mode)));
      if (differing > total * 0.005) {
        const stem = path.join(process.cwd(), `server-${theme}-${mode}`);
        fs.writeFileSync(`${stem}.actual.png`, actual);
        if (diff) fs.writeFileSync(`${stem}.diff.png`, diff);
        failures.push(`${theme}/${mode}: ${differing} of ${total} pixels differ (diff in ${stem}.diff.png)`);
      }
    }
  }
  assert.deepEqual(failures, []);
});

// The comparison means something only if it tells the themes apart: every two references of one mode
// differ by more than the tolerance.
test("the references of any two themes differ beyond the tolerance", async () => {
  const close = [];
  for (const mode of MODES) {
    for (let i = 0; i < THEMES.length; i++) {
      for (let j = i + 1; j < THEMES.length; j++) {
        const { differing, total } = await comparePng(fs.readFileSync(referencePath(THEMES[i], mode)),
                                                      fs.readFileSync(referencePath(THEMES[j], mode)));
        if (differing <= total * 0.005) close.push(`${THEMES[i]}/${THEMES[j]} ${mode}: ${differing} pixels`);
      }
    }
  }
  assert.deepEqual(close, []);
});
