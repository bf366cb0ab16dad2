// The watch while connected, in the real FenroVPN.exe under Wine: someone
// else's proxy reaches the page without a click, a location gone quiet puts
// a warning on it while the connection stays, and the log says what the
// program did without a page's destinations. The page in Chromium through the
// browser-control stand-in, the reference backend and tinyproxy, all on
// loopback; a prefix of its own.
//   node watch.test.mjs <app folder> <fenro-backend> <work folder>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  FenroApp, LOCATION, startLocationRig, startProxy, stopLocationRig,
} from "./harness.mjs";

const [appFolder, backendProgram, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const { proxyAddress: PROXY_ADDRESS, proxyName: PROXY_NAME } = LOCATION;
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: "*.corp.example" };
const CHANGED = "Proxy kisi aur ne badla, use waise hi chhoda.";
const WARNING = "Location jawab nahi de rahi — proxy abhi bhi on hai, chaho to disconnect karo.";

let display, prefix, standin, backend, proxy, proxyPort, app;

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder, "usage: node watch.test.mjs <app folder> <fenro-backend> <work folder>");
  ({ display, prefix, standin, backend, proxy, proxyPort } = await startLocationRig(workFolder, backendProgram));
  app = new FenroApp(prefix, appFolder, standin);
});

after(async () => {
  await app?.kill();
  await stopLocationRig({ display, prefix, standin, backend, proxy });
});

const location = () => `${PROXY_NAME}:${proxyPort}`;
const text = (page, selector) => page.locator(selector).textContent();
const logFile = () => path.join(prefix.windowsFolder("LOCALAPPDATA"), "FenroVPN", "fenro.log");

// FenroVPN.exe on a fresh installation with the user's values, and no log yet.
async function startApp() {
  await app.kill();
  prefix.freshInstall(USER_VALUES);
  fs.rmSync(path.dirname(logFile()), { recursive: true, force: true });
  const { page, connection } = await app.open();
  return { page, connection };
}

const closeApp = (connection) => app.close(connection);

// A case that failed leaves no program behind for the next to meet.
// Clicks the power button and resolves to the message line's next text.
async function press(page) {
  await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
  await page.locator("#power").click();
  await page.waitForFunction(() => document.querySelector("#msg").textContent !== "", null, { timeout: 20000 });
  return text(page, "#msg");
}

async function connect(page) {
  assert.equal(await press(page), "Connect ho gaya.");
  assert.equal(prefix.proxyValues().ProxyServer, location());
  assert.equal(await text(page, "#status"), "Connected");
}

// The log's lines without their times.
function loggedLines() {
  return fs.readFileSync(logFile(), "utf8").split("\r\n").filter(Boolean).map((line) => {
    const match = line.match(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$/);
    assert.ok(match, `a log line with its time: ${line}`);
    return match[1];
  });
}

// The expected lines are among the log's, in this order.
function assertInOrder(lines, expected) {
  let at = 0;
  for (const line of lines) if (line === expected[at]) at++;
  assert.equal(at, expected.length, `the log's lines:\n${lines.join("\n")}`);
}

// The location's own address is what the program switched to; the page's
// destinations (the directory, the exit-address service) never show.
function assertNoDestinations(lines) {
  for (const line of lines) {
    assert.doesNotMatch(line, /api\.fenro\.test|127\.0\.0\.2|\/api\/|\/ip\b|https?:|data:/, `a page's destination in the log: ${line}`);
  }
}

test("the log says each switch and restore with the location's address and outcome, and no page's destination", { timeout: 120000 }, async () => {
  const { page, connection } = await startApp();
  await connect(page);
  assert.equal(await press(page), "Disconnect ho gaya.");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  await closeApp(connection);

  const lines = loggedLines();
  assertInOrder(lines, [
    "start", `watch started over ${location()}`, `switch to ${location()}: done`, `restore from ${location()}: done`,
    "window closed",
  ]);
  assertNoDestinations(lines);
});

test("ProxyServer set by hand while connected: the page says Not connected and why, with no click", { timeout: 120000 }, async () => {
  const { page, connection } = await startApp();
  await connect(page);
  // The page notes the moment it draws the outcome itself.
  await page.evaluate(() => {
    window.__redrawnAt = 0;
    new MutationObserver(() => {
      if (!window.__redrawnAt && document.querySelector("#status").textContent === "Not connected") {
        window.__redrawnAt = Date.now();
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const theirs = "127.0.0.9:8080";
  const writeBegan = Date.now();
  prefix.setProxyValues({ ProxyServer: theirs });
  const written = Date.now();
  await page.waitForFunction(() => window.__redrawnAt > 0, null, { timeout: 10000 });
  const redrawnAt = await page.evaluate(() => window.__redrawnAt);
  console.log(`someone else's ProxyServer on the page ${redrawnAt - written} ms after the write was done ` +
    `(${redrawnAt - writeBegan} ms after reg import began)`);
  assert.ok(redrawnAt - writeBegan < 3000, `the page redrew ${redrawnAt - writeBegan} ms after the write began`);
  await page.waitForFunction((notice) => document.querySelector("#msg").textContent === notice, CHANGED, { timeout: 3000 });
  assert.equal(await text(page, "#status"), "Not connected");
  assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyEnable: 1, ProxyServer: theirs },
    "their manual proxy stays, the bypass list goes back");
  assert.equal(JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8")).has_prev, false);
  await closeApp(connection);

  const lines = loggedLines();
  assertInOrder(lines, [
    `switch to ${location()}: done`,
    "watch: someone else changed the proxy setting, let go: done, parts someone else changed left as they are",
    "window closed",
  ]);
  assertNoDestinations(lines);
});

test("the location's proxy stopped while connected: a warning within 45 s, still Connected, gone once it answers again", { timeout: 180000 }, async () => {
  const { page, connection } = await startApp();
  await connect(page);
  proxy.kill();
  await proxy.ended;
  const stopped = Date.now();
  await page.waitForFunction((warning) => document.querySelector("#warn").textContent === warning, WARNING, { timeout: 45000 });
  console.log(`the warning on the page ${Date.now() - stopped} ms after the location's proxy stopped`);
  assert.equal(await text(page, "#status"), "Connected");
  assert.equal(prefix.proxyValues().ProxyServer, location(), "the proxy stays on");

  proxy = await startProxy(PROXY_ADDRESS, proxyPort, workFolder);
  const back = Date.now();
  // The next check comes 5 s after the last failed one.
  await page.waitForFunction(() => document.querySelector("#warn").textContent === "", null, { timeout: 15000 });
  console.log(`the warning gone ${Date.now() - back} ms after the proxy came back`);
  assert.equal(await text(page, "#status"), "Connected");

  assert.equal(await press(page), "Disconnect ho gaya.");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  await closeApp(connection);
  const lines = loggedLines();
  assertInOrder(lines, [
    "watch: the location failed two checks in a row", "watch: the location answers again", `restore from ${location()}: done`,
  ]);
  assertNoDestinations(lines);
});
