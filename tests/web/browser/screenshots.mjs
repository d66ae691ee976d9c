// Regenerates the screenshots: `--references` the server page in every theme and mode for the theme
// test and the remote desktop page in German and Arabic, `--help-media` the help documents' JPEGs in
// web/static. Run by scripts/web_screenshots.sh.

import fs from "node:fs";

import { settingsSession } from "./harness.mjs";
import {
  MODES, REFERENCES, REMOTE_DESKTOP_LANGUAGES, SCREEN_FLAGS, THEMES, referencePath, remoteDesktopReferencePath,
  remoteDesktopScreenshot, serverScreenshot, writeHelpMedia,
} from "./screens.mjs";

const { chromium, base, close } = await settingsSession({ extraFlags: SCREEN_FLAGS });
try {
  if (process.argv.includes("--references")) {
    fs.mkdirSync(REFERENCES, { recursive: true });
    for (const theme of THEMES)
      for (const mode of MODES) fs.writeFileSync(referencePath(theme, mode), await serverScreenshot(chromium.browser, base, theme, mode));
    for (const lang of REMOTE_DESKTOP_LANGUAGES)
      for (const mode of MODES)
        fs.writeFileSync(remoteDesktopReferencePath(lang, mode), await remoteDesktopScreenshot(chromium.browser, base, lang, mode));
  }
  if (process.argv.includes("--help-media")) await writeHelpMedia(chromium.browser, base);
} finally {
  await close();
}
