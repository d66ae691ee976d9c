// Regenerates the screenshots: `--references` the server page in every theme and mode for the theme
// test, `--help-media` the help documents' JPEGs in web/static. Run by scripts/web_screenshots.sh.

import fs from "node:fs";

import { settingsSession } from "./harness.mjs";
import { MODES, REFERENCES, SCREEN_FLAGS, THEMES, referencePath, serverScreenshot, writeHelpMedia } from "./screens.mjs";

const { chromium, base, close } = await settingsSession({ extraFlags: SCREEN_FLAGS });
try {
  if (process.argv.includes("--references")) {
    fs.mkdirSync(REFERENCES, { recursive: true });
    for (const theme of THEMES)
      for (const mode of MODES) fs.writeFileSync(referencePath(theme, mode), await serverScreenshot(chromium.browser, base, theme, mode));
  }
  if (process.argv.includes("--help-media")) await writeHelpMedia(chromium.browser, base);
} finally {
  await close();
}
