// Renders the control page as the user sees it, connected, with a few locations
// and their proxies' times, in Debian's Chromium at the window's 440 × 780, and
// saves it as the README's picture.
//   node tools/screenshot.mjs [out.png]      (default docs/window.png)
// The page's bound functions and its two requests are answered here; nothing
// leaves the browser.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./chromium.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(root, "docs", "window.png"));
const html = fs.readFileSync(path.join(root, "page", "index.html"), "utf8");
const constant = (name) => html.match(new RegExp(`const ${name} = "([^"]*)"`))[1];
const API = constant("API");
const EXIT_IP_URL = constant("EXIT_IP_URL");

const servers = [
  { flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: "de1.fenro.example", port: 8080 },
  { flag: "🇳🇱", country: "Netherlands", city: "Amsterdam", host: "nl1.fenro.example", port: 8080 },
  { flag: "🇮🇳", country: "India", city: "Mumbai", host: "in1.fenro.example", port: 3128 },
  { flag: "🇸🇬", country: "Singapore", city: "Singapore", host: "sg1.fenro.example", port: 8080 },
  { flag: "🇯🇵", country: "Japan", city: "Tokyo", coming_soon: true },
];
const times = { "de1.fenro.example": 38, "nl1.fenro.example": 45, "in1.fenro.example": 162, "sg1.fenro.example": -1 };
const now = Date.UTC(2026, 2, 1, 10, 0, 0);
const state = {
  install_id: "win-0123456789abcdef01234567", connected: "Germany · Frankfurt", under_way: "",
  warning: "", notice: "", values_lost: false, since: now - (1 * 3600 + 23 * 60 + 41) * 1000,
};

const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 440, height: 780 }, deviceScaleFactor: 1 });
  await context.route("**/*", (route) => {
    const url = route.request().url();
    const reply = url.startsWith(API + "/api/servers?") ? { servers }
      : url.startsWith(EXIT_IP_URL) ? { ip: "198.51.100.24" } : null;
    if (!reply) return route.abort("blockedbyclient");
    return route.fulfill({ contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: JSON.stringify(reply) });
  });
  const page = await context.newPage();
  await page.addInitScript(([answer, pings]) => {
    window.goState = async () => answer;
    window.goConnect = async () => "";
    window.goDisconnect = async () => "";
    window.goOpenLog = async () => "";
    window.goCheck = async (host) => pings[host] ?? -1;
  }, [state, times]);
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now);
  await page.goto("data:text/html;charset=utf-8;base64," + Buffer.from(html).toString("base64"));
  // The page's timers stand still on the fake clock, so the wait polls from here.
  const deadline = Date.now() + 10_000;
  while (!(await page.evaluate(() => document.querySelectorAll("#locs .ping").length === 4 &&
    document.getElementById("ip").textContent === "198.51.100.24"))) {
    if (Date.now() > deadline) throw new Error("the page did not draw the list and the exit address");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.clock.runFor(1000);
  await page.mouse.move(0, 0);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out });
  console.log("saved " + path.relative(process.cwd(), out));
} finally {
  await browser.close();
}
