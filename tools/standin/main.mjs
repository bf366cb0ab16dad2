// The browser-control stand-in for `make run`:
//   node tools/standin/main.mjs --port 9333 [--headless] [--screenshots DIR] [--embed PROGRAM]
// Prints "standin listening on 127.0.0.1:PORT" once hosts can connect. With
// --screenshots it saves a PNG of the host's window after each change of its
// status line (#status), and when asked (a line on standard input, or
// SIGUSR1), and prints where. At a display, --embed names
// tools/standin/embed/embed_x11 as built, which puts the page inside the
// program's window. Ctrl-C or SIGTERM closes the browser.
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";

import { startStandin } from "./driver.mjs";

const STATUS_POLL_MS = 100;

const { values } = parseArgs({
  options: {
    port: { type: "string", default: "9333" },
    headless: { type: "boolean", default: false },
    screenshots: { type: "string" },
    embed: { type: "string" },
  },
});
const port = Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`--port ${values.port}: not a port number`);
  process.exit(2);
}
const shotsDir = values.screenshots && path.resolve(values.screenshots);
if (shotsDir) fs.mkdirSync(shotsDir, { recursive: true });

const standin = await startStandin({
  port,
  headless: values.headless || !process.env.DISPLAY,
  embedProgram: values.embed ?? null,
  log: (line) => console.log(`standin: ${line}`),
});
console.log(`standin listening on 127.0.0.1:${standin.port}`);

let stopping = false;
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, async () => {
    if (stopping) process.exit(1);
    stopping = true;
    await standin.close().catch((error) => console.error(error.message));
    process.exit(0);
  });
}

let shots = 0;

// Saves the window as the next numbered PNG, named after why it was taken.
async function screenshot(page, why) {
  const name = why.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "page";
  const file = path.join(shotsDir, `${String(++shots).padStart(3, "0")}-${name}.png`);
  await page.screenshot({ path: file });
  console.log(`screenshot (${why}): ${file}`);
}

// Takes a screenshot whenever the window's status line changes, until the host goes.
async function watchStatus(connection) {
  let gone = false;
  connection.closed.then(() => (gone = true));
  let shown = null;
  while (!gone) {
    const page = connection.page;
    const status = await page?.evaluate(() => document.querySelector("#status")?.textContent ?? null).catch(() => null);
    if (page && status !== null && status !== shown) {
      shown = status;
      await screenshot(page, status).catch((error) => console.error(`screenshot failed: ${error.message}`));
    }
    await new Promise((resolve) => setTimeout(resolve, STATUS_POLL_MS));
  }
}

function screenshotAll(why) {
  const open = standin.connections.filter((connection) => connection.page && !connection.ended);
  if (!open.length) console.log("screenshot: no window is open");
  for (const { page } of open) screenshot(page, why).catch((error) => console.error(`screenshot failed: ${error.message}`));
}

if (shotsDir) {
  console.log(`screenshots go to ${shotsDir}: after each change of the status line, or on Enter or SIGUSR1 (pid ${process.pid})`);
  standin.on("connection", watchStatus);
  process.on("SIGUSR1", () => screenshotAll("asked"));
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", () => screenshotAll("asked"));
  process.stdin.on("error", () => {});
}
