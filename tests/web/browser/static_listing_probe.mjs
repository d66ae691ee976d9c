// Opens a hosted folder's address in headless Chromium and prints {"dialog": bool, "title": text} as
// JSON: whether any script dialog fired, and the page's title. The leaf certificate is trusted by its
// public-key hash. Run by the static hosting tests:
//   node static_listing_probe.mjs --modules DIR --chromium PATH --url URL --spki BASE64
import { launchBrowser } from "./harness.mjs";

const option = (name) => process.argv[process.argv.indexOf(`--${name}`) + 1];
const { browser, close } = await launchBrowser({
  extraFlags: [`--ignore-certificate-errors-spki-list=${option("spki")}`],
});
let dialog = false;
try {
  const page = await browser.newPage();
  page.on("dialog", async (d) => {
    dialog = true;
    await d.dismiss();
  });
  await page.goto(option("url"), { waitUntil: "load" });
  // Image errors fire after load; give them time.
  await new Promise((resolve) => setTimeout(resolve, 500));
  console.log(JSON.stringify({ dialog, title: await page.title() }));
} finally {
  await close();
}
