// The real FenroVPN.exe under Wine, its window's shell seen from outside: a
// page loaded anew after its renderer crashed goes without the calls the old
// page queued, and hears from the host once the old page's call under way has
// ended; a window closed while a connect is checking its location switches
// nothing; and the log says what the program did, and nothing of where its
// page went. The page runs in Chromium through the browser-control stand-in;
// the location is the test's own listener on loopback.
//   node shell.test.mjs <app folder> <fenro-backend> <work folder>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import { FenroApp, WinePrefix, freePort, locationTimesDrawn, startBackend, startDisplay } from "./harness.mjs";

const [appFolder, backendProgram, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // api.fenro.test, as built into the page
const BACKEND_PORT = 8787;
const LISTENER = "127.0.0.1";
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null };
const SLOW_LABEL = "Slow · Answer";
// Within the program's 3 s for a location's answer, and long enough for what
// each case does while the check waits.
const ANSWER_AFTER_MS = 2500;

let display, prefix, standin, backend, slow, refusedPort, app;

// A location's proxy that answers each connection with an HTTP status line,
// ANSWER_AFTER_MS after its request came; counts the connections it took.
function startSlowLocation() {
  const server = net.createServer((socket) => {
    server.connections.push(socket);
    socket.on("error", () => {});
    socket.once("data", () => {
      const timer = setTimeout(() => socket.end("HTTP/1.0 200 OK\r\n\r\n"), ANSWER_AFTER_MS);
      socket.once("close", () => clearTimeout(timer));
    });
  });
  server.connections = [];
  return new Promise((resolve) => server.listen(0, LISTENER, () => resolve(server)));
}

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder, "usage: node shell.test.mjs <app folder> <fenro-backend> <work folder>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();
  slow = await startSlowLocation();
  refusedPort = await freePort(LISTENER);
  const locations = path.join(workFolder, "locations.json");
  fs.writeFileSync(locations, JSON.stringify([
    { flag: "🐢", country: "Slow", city: "Answer", host: LISTENER, port: slow.address().port },
  ]));
  backend = await startBackend(backendProgram, BACKEND_ADDRESS, BACKEND_PORT, locations);
  standin = await startStandin({ port: 0, headless: true });
  app = new FenroApp(prefix, appFolder, standin);
});

after(async () => {
  await app?.kill();
  prefix?.endPrograms();
  await standin?.close();
  slow?.connections.forEach((socket) => socket.destroy());
  slow?.close();
  backend?.kill();
  display?.stop();
});

const logFile = () => path.join(prefix.windowsFolder("LOCALAPPDATA"), "FenroVPN", "fenro.log");
const settingsBytes = () => fs.readFileSync(prefix.settingsFile());

// FenroVPN.exe on a fresh installation, with no log yet: its page and the
// stand-in's connection, once the page has drawn the list.
// A program a failed case left running, whose window a new start would only
// bring forward, is killed first.
async function startApp() {
  await app.kill();
  prefix.freshInstall(USER_VALUES);
  fs.rmSync(path.dirname(logFile()), { recursive: true, force: true });
  const { page, connection } = await app.open();
  await locationTimesDrawn(page);
  return { page, connection };
}

const closeApp = (connection) => app.close(connection);

const waitForList = (page) => page.locator("#locs .loc").first().waitFor({ timeout: 60000 });

async function until(condition, what, timeout = 20000) {
  for (const end = Date.now() + timeout; !condition(); await new Promise((resolve) => setTimeout(resolve, 20))) {
    if (Date.now() > end) throw new Error(`${what}: not within ${timeout} ms`);
  }
}

// The log's lines without their times.
function loggedLines() {
  return fs.readFileSync(logFile(), "utf8").split("\r\n").filter(Boolean).map((line) => {
    const match = line.match(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$/);
    assert.ok(match, `a log line with its time: ${line}`);
    return match[1];
  });
}

// The expected lines are among the log's, in this order, the last one last.
function assertInOrder(lines, expected) {
  let at = 0;
  for (const line of lines) if (line === expected[at]) at++;
  assert.equal(at, expected.length, `the log's lines:\n${lines.join("\n")}`);
  assert.equal(lines.at(-1), expected.at(-1), "the log's last line");
}

function assertNoDestinations(lines) {
  for (const line of lines) {
    assert.doesNotMatch(line, /fenro\.test|127\.0\.0\.2|\/api\/|\/ip\b|https?:|data:/, `a page's destination in the log: ${line}`);
  }
}

test("a renderer crash during a slow connect: the old page's queued calls are dropped, the new page hears when the connect under way has ended", async () => {
  const { page, connection } = await startApp();
  // Every document the control makes from now on writes down the messages it gets.
  await connection.context.addInitScript(() => {
    window.__messages = [];
    window.chrome?.webview?.addEventListener("message", (event) => window.__messages.push(event.data));
  });
  const port = slow.address().port;
  // The page's own check of the location, done by now, came first.
  const taken = slow.connections.length;
  const queued = 30;
  await page.evaluate(([host, port, label, queued]) => {
    for (let i = 0; i <= queued; i++) goConnect(host, port, label).catch(() => {});
  }, [LISTENER, port, SLOW_LABEL, queued]);
  await until(() => slow.connections.length === taken + 1, "the first connect's check");

  const shown = connection.nextPage();
  await connection.crashRenderer();
  const fresh = await shown;
  await waitForList(fresh);
  // The new page checks the location too, beside the connect under way.
  await locationTimesDrawn(fresh);
  // Behind the old page's connect under way, and behind nothing else.
  const refused = await fresh.evaluate((port) => goConnect("127.0.0.1", port, "Refused · Port"), refusedPort);
  assert.equal(refused, "Location jawab nahi de rahi — dusri location chuno.");
  assert.equal(slow.connections.length, taken + 2, "the old page's queued connects ran after the crash");

  const hostMessages = await fresh.evaluate(() => window.__messages.filter((data) => !("id" in data)));
  assert.deepEqual(hostMessages, [{ host: "changed" }], "what the host told the new page by itself");
  assert.equal((await fresh.evaluate(() => goState())).connected, SLOW_LABEL, "the connect under way went through");
  assert.equal(prefix.proxyValues().ProxyServer, `${LISTENER}:${port}`);
  assert.equal(await fresh.evaluate(() => goDisconnect()), "");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  await closeApp(connection);

  const lines = loggedLines();
  assertInOrder(lines, ["start", "page's renderer exited: page loaded again", "window closed"]);
  assertNoDestinations(lines);
});

test("the window closed during Connecting…: the connect switches nothing, and the program ends with 0", async () => {
  const { page, connection } = await startApp();
  const values = prefix.proxyValues();
  const file = settingsBytes();
  const taken = slow.connections.length;
  await page.locator("#locs .loc", { hasText: "Slow" }).click();
  await page.locator("#locs .loc.sel", { hasText: "Slow" }).waitFor();
  await page.locator("#power").click();
  await page.waitForFunction(() => document.querySelector("#status")?.textContent === "Connecting…");
  await until(() => slow.connections.length > taken, "the connect's check");
  const checked = slow.connections.at(-1);
  const answered = new Promise((resolve) => checked.once("close", resolve));
  await closeApp(connection);
  await answered;
  assert.deepEqual(prefix.proxyValues(), values, "the registry");
  assert.deepEqual(settingsBytes(), file, "the settings file");
  const lines = loggedLines();
  // The connect under way learns of the close once the window has gone, and says it switched nothing.
  assertInOrder(lines, ["start", "window closed", `connect to ${LISTENER}:${slow.address().port} abandoned: the window closed`]);
  assertNoDestinations(lines);
});
