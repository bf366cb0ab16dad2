// Loads pages into Debian's Chromium the way the browser control loads a text
// (a data: address of its UTF-8 in base64), with the binding scripts added
// before and a stand-in message channel that records what each frame posts.
//   node bind_browser.mjs <input.json>
// The input is {scripts: [text], pages: [{name, plain, keyed}]}: each page's
// text without and with the secret. Prints one JSON line per page: for each
// text, its rendering mode, where the secret's element sits and what was
// posted; and whether both texts look the same, pixel for pixel.
import fs from "node:fs";

import { launchChromium } from "../../tools/chromium.mjs";

const { scripts, pages } = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const browser = await launchChromium();

async function load(html) {
  const context = await browser.newContext({ viewport: { width: 360, height: 240 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const posted = [];
  await page.exposeBinding("__record", ({ frame }, value) => {
    posted.push({ top: frame === page.mainFrame(), value });
  });
  await page.addInitScript(() => {
    window.chrome = { webview: { addEventListener() {}, postMessage: (value) => window.__record(value) } };
  });
  for (const script of scripts) await page.addInitScript(script);
  await page.goto("data:text/html;charset=utf-8;base64," + Buffer.from(html, "utf8").toString("base64"));
  // Each frame has loaded; a last round trip through the recorder makes sure
  // everything posted before it has arrived.
  await page.evaluate(() => window.__record("end"));
  const seen = await page.evaluate(() => {
    const meta = document.querySelector('meta[name="host-call-secret"]');
    return { compatMode: document.compatMode, secretInHead: Boolean(meta && document.head.contains(meta)) };
  });
  const shot = await page.screenshot();
  await context.close();
  return { ...seen, posted: posted.filter((entry) => entry.value !== "end"), shot };
}

try {
  for (const { name, plain, keyed } of pages) {
    const withoutSecret = await load(plain);
    const withSecret = await load(keyed);
    const sameLook = withoutSecret.shot.equals(withSecret.shot);
    delete withoutSecret.shot;
    delete withSecret.shot;
    process.stdout.write(JSON.stringify({ name, plain: withoutSecret, keyed: withSecret, sameLook }) + "\n");
  }
} finally {
  await browser.close();
}
