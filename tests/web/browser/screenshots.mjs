// Regenerates the screenshots: `--references` the server page in every theme and mode for the theme
// test, `--help-media` the help documents' JPEGs in web/static. Run by scripts/web_screenshots.sh.

import fs from "node:fs";

import { launchBrowser, startFirstStart } from "./harness.mjs";
import { MODES, REFERENCES, THEMES, referencePath, serverScreenshot, writeHelpMedia } from "./screens.mjs";

const server = await startFirstStart({ lang: "en_US.UTF-8" });
const chromium = await launchBrowser({ extraFlags: ["--font-render-hinting=none", "--hide-scrollbars"] });
try {
  const base = `http://localhost:${server.configPort}/`;
  const page = await chromium.browser.newPage();
  await page.goto(server.ticketUrl);
  await page.close();
  if (process.argv.includes("--references")) {
    fs.mkdirSync(REFERENCES, { recursive: true });
    for (const theme of THEMES)
      for (const mode of MODES) fs.writeFileSync(referencePath(theme, mode), await serverScreenshot(chromium.browser, base, theme, mode));
  }
  if (process.argv.includes("--help-media")) await writeHelpMedia(chromium.browser, base);
} finally {
  await chromium.close();
  await server.stop();
}
