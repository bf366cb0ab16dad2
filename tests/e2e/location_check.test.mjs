// The real FenroVPN.exe under Wine checks a location's proxy before it
// switches to it, and its window goes on answering while a call is under way:
// a location that refuses, one that never answers, one that answers something
// other than HTTP, one that wants a password, a proxy that opens no tunnel to
// the directory, a name whose lookup never answers, a settings file held by
// another program, a window closed while a reply is pending. The page runs in Chromium through the
// browser-control stand-in; every listener is the test's own, on loopback.
//   node location_check.test.mjs <app folder> <fenro-backend> <work folder> <file_hold.exe>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import {
  FenroApp, WinePrefix, freePort, locationTimesDrawn, startBackend, startDisplay, startProxy, waitForOutput,
} from "./harness.mjs";

const [appFolder, backendProgram, workFolder, fileHold] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // api.fenro.test, as built into the page
const BACKEND_PORT = 8787;
const PROXY_ADDRESS = "127.0.0.3";
const PROXY_NAME = "de.fenro.test"; // the stand-in's name for PROXY_ADDRESS
const LISTENERS = "127.0.0.1";
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null };
const NO_ANSWER = "Location jawab nahi de rahi — dusri location chuno.";
const WANTS_PASSWORD = "Location password maang rahi hai — dusri location chuno.";
const QUIET_NAME = "quiet.fenro.test"; // the stand-in's name whose lookup never answers
const CHECK_WITHIN_MS = 3000 + 2000; // the check's time, and the bridge's and the page's around it under Wine
const ANSWER_WITHIN_MS = 1000; // how soon the window answers goState while a call is under way

let display, prefix, standin, backend, proxy, tunnelRefusingProxy, app;
let refusedPort, silent, notHttp, wantsPassword;

// A loopback listener that takes every connection and does `greet` with it
// (nothing, for one that never answers); counts the connections it took.
function startListener(greet) {
  const server = net.createServer((socket) => {
    server.connections.push(socket);
    socket.on("error", () => {});
    greet(socket);
  });
  server.connections = [];
  return new Promise((resolve) => server.listen(0, LISTENERS, () => resolve(server)));
}

const LOCATIONS = () => [
  { flag: "🚫", country: "Refused", city: "Port", host: LISTENERS, port: refusedPort },
  { flag: "🤐", country: "Silent", city: "Listener", host: LISTENERS, port: silent.address().port },
  { flag: "🔑", country: "Other", city: "Protocol", host: LISTENERS, port: notHttp.address().port },
  { flag: "🔒", country: "Password", city: "Wanted", host: LISTENERS, port: wantsPassword.address().port },
  { flag: "⛔", country: "Tunnel", city: "Blocked", host: PROXY_NAME, port: tunnelRefusingPort },
  { flag: "🤫", country: "Quiet", city: "Name", host: QUIET_NAME, port: 8080 },
  { flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: PROXY_NAME, port: proxyPortNumber },
];
let proxyPortNumber, tunnelRefusingPort;

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder && fileHold,
    "usage: node location_check.test.mjs <app folder> <fenro-backend> <work folder> <file_hold.exe>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();

  refusedPort = await freePort(LISTENERS);
  silent = await startListener(() => {});
  notHttp = await startListener((socket) => socket.write("SSH-2.0-OpenSSH_9.2\r\n"));
  wantsPassword = await startListener((socket) =>
    socket.once("data", () => socket.end("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")));
  proxyPortNumber = await freePort(PROXY_ADDRESS);
  proxy = await startProxy(PROXY_ADDRESS, proxyPortNumber, workFolder);
  // A proxy that forwards plain requests but opens tunnels to another port only.
  tunnelRefusingPort = await freePort(PROXY_ADDRESS);
  tunnelRefusingProxy = await startProxy(PROXY_ADDRESS, tunnelRefusingPort, workFolder, { connectPorts: [443] });
  const locations = path.join(workFolder, "locations.json");
  fs.writeFileSync(locations, JSON.stringify(LOCATIONS()));
  backend = await startBackend(backendProgram, BACKEND_ADDRESS, BACKEND_PORT, locations);
  standin = await startStandin({ port: 0, headless: true });
  app = new FenroApp(prefix, appFolder, standin);
});

after(async () => {
  await app?.kill();
  prefix?.endPrograms();
  await standin?.close();
  for (const listener of [silent, notHttp, wantsPassword]) {
    listener?.connections.forEach((socket) => socket.destroy());
    listener?.close();
  }
  backend?.kill();
  proxy?.kill();
  tunnelRefusingProxy?.kill();
  display?.stop();
});

// FenroVPN.exe on a fresh installation: resolves to its page and the stand-in's
// connection, once the page has drawn the list.
async function startApp() {
  await app.kill();
  prefix.freshInstall(USER_VALUES);
  const { page, connection } = await app.open();
  await locationTimesDrawn(page);
  return { page, connection };
}

const closeApp = (connection) => app.close(connection);

async function waitForText(page, selector, expected, timeout = 20000) {
  await page.waitForFunction(
    ([selector, expected]) => document.querySelector(selector)?.textContent === expected,
    [selector, expected],
    { timeout },
  );
}

const text = (page, selector) => page.locator(selector).textContent();
const settingsBytes = () => fs.readFileSync(prefix.settingsFile());

async function choose(page, country) {
  await page.locator("#locs .loc", { hasText: country }).click();
  await page.locator("#locs .loc.sel", { hasText: country }).waitFor();
}

// goState as the page calls it: how long its answer took, and what the status
// line said when it came.
function timedState(page) {
  return page.evaluate(async () => {
    const asked = performance.now();
    const state = await goState();
    return { ms: performance.now() - asked, state, status: document.querySelector("#status").textContent };
  });
}

const goConnectCalls = (connection) => connection.messages.filter((m) => JSON.parse(m.json).name === "goConnect").length;

test("a location that opens no tunnel is refused within the check's time, before the switch; the window answers meanwhile; then one that does connects", async () => {
  const { page, connection } = await startApp();
  const cases = [
    { country: "Refused" },
    { country: "Silent", listener: () => silent, whileChecking: true },
    { country: "Other", listener: () => notHttp },
    { country: "Password", listener: () => wantsPassword, message: WANTS_PASSWORD },
    { country: "Tunnel" },
    { country: "Quiet", whileChecking: true },
  ];
  for (const c of cases) {
    const values = prefix.proxyValues();
    const file = settingsBytes();
    const callsBefore = goConnectCalls(connection);
    const taken = c.listener?.().connections.length;
    await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
    await choose(page, c.country);
    const pressed = Date.now();
    await page.locator("#power").click();
    if (c.whileChecking) {
      await waitForText(page, "#status", "Connecting…");
      const during = await timedState(page);
      assert.ok(during.ms < ANSWER_WITHIN_MS, `${c.country}: goState took ${Math.round(during.ms)} ms during the check`);
      assert.equal(during.status, "Connecting…", `${c.country}: goState was answered while the check was under way`);
      assert.equal(during.state.connected, "");
      // A second press while the check is under way starts nothing.
      await page.locator("#power").click();
    }
    await waitForText(page, "#msg", c.message ?? NO_ANSWER, 10000);
    const took = Date.now() - pressed;
    assert.ok(took < CHECK_WITHIN_MS, `${c.country}: refused after ${took} ms`);
    assert.equal(await text(page, "#status"), "Not connected", c.country);
    assert.deepEqual(prefix.proxyValues(), values, `${c.country}: the registry`);
    assert.deepEqual(settingsBytes(), file, `${c.country}: the settings file`);
    assert.equal(goConnectCalls(connection) - callsBefore, 1, `${c.country}: goConnect calls from the page`);
    if (c.listener) assert.equal(c.listener().connections.length - taken, 1, `${c.country}: connections the check made`);
  }

  await choose(page, "Germany");
  await page.locator("#power").click();
  await waitForText(page, "#status", "Connected");
  assert.equal(await text(page, "#msg"), "Connect ho gaya.");
  assert.equal(prefix.proxyValues().ProxyServer, `${PROXY_NAME}:${proxyPortNumber}`);
  assert.equal(JSON.parse(settingsBytes()).connected, "Germany · Frankfurt");
  await page.locator("#power").click();
  await waitForText(page, "#msg", "Disconnect ho gaya.");
  assert.equal(prefix.proxyValues().ProxyServer, USER_VALUES.ProxyServer);
  await closeApp(connection);
});

test("goCheck answers each location's time to its tunnel or -1, refuses what goConnect would, and neither it nor a connect waits for the other", async () => {
  const { page, connection } = await startApp();
  const values = prefix.proxyValues();
  const file = settingsBytes();
  // Every location at once, as the page's list asks: only the one behind tinyproxy forwards.
  const answers = await page.evaluate((locations) =>
    Promise.all(locations.map(({ host, port }) => goCheck(host, port).then((result) => result, (error) => error.message))),
  LOCATIONS());
  LOCATIONS().forEach((location, i) => {
    if (location.country === "Germany") {
      assert.ok(Number.isInteger(answers[i]) && answers[i] >= 0, `${location.country}: ${answers[i]}`);
    } else {
      assert.equal(answers[i], -1, location.country);
    }
  });
  const refusals = await page.evaluate((port) => Promise.all([
    goCheck("127.0.0.1", String(port)), goCheck("127.0.0.1:1;https=evil", port), goCheck("0x7f000001", port),
    goCheck("127.0.0.1", 0), goCheck("127.0.0.1"),
  ].map((call) => call.then((result) => ({ result }), (error) => ({ error: error.message })))), proxyPortNumber);
  assert.deepEqual(refusals, [
    { error: "argument 2 must be a whole number" },
    { error: "argument 1 must be a location's host name or address" },
    { error: "argument 1 must be a location's host name or address" },
    { error: "argument 2 must be a port from 1 to 65535" },
    { error: "expected 2 arguments, got 1" },
  ]);
  assert.deepEqual(prefix.proxyValues(), values, "checks switch nothing");
  assert.deepEqual(settingsBytes(), file, "checks save nothing");

  // A check while a connect's own check waits out a silent location: it answers first.
  const silentPort = silent.address().port;
  const beside = await page.evaluate(async ({ silentPort, host, port }) => {
    const order = [];
    const connect = goConnect("127.0.0.1", silentPort, "Silent · Listener").then(() => order.push("connect"));
    const check = goCheck(host, port).then((ms) => order.push(ms >= 0 ? "check" : "check failed"));
    await Promise.all([connect, check]);
    return order;
  }, { silentPort, host: PROXY_NAME, port: proxyPortNumber });
  assert.deepEqual(beside, ["check", "connect"], "a check waited for a connect under way");

  // Checks of silent locations fill every worker and more; a connect pressed meanwhile settles before them.
  await choose(page, "Germany");
  await page.evaluate((silentPort) => {
    window.checksSettled = 0;
    for (let i = 0; i < 6; i++) goCheck("127.0.0.1", silentPort).then(() => window.checksSettled++);
  }, silentPort);
  await page.locator("#power").click();
  await waitForText(page, "#status", "Connected");
  assert.equal(await page.evaluate(() => window.checksSettled), 0, "the connect waited for the checks");
  assert.equal(prefix.proxyValues().ProxyServer, `${PROXY_NAME}:${proxyPortNumber}`);
  await page.waitForFunction(() => window.checksSettled === 6, null, { timeout: 20000 });
  await page.locator("#power").click();
  await waitForText(page, "#msg", "Disconnect ho gaya.");
  assert.ok(connection.messages.some((m) => JSON.parse(m.json).name === "goCheck"));
  await closeApp(connection);
});

test("replies that come later settle in the order the calls came; goState goes ahead of a call under way", async () => {
  const { page, connection } = await startApp();
  const silentPort = silent.address().port;
  const calls = {
    silent: `goConnect("${LISTENERS}", ${silentPort}, "Silent · Listener")`,
    refused: `goConnect("${LISTENERS}", ${refusedPort}, "Refused · Port")`,
    badArgument: `goConnect("${LISTENERS}", "${refusedPort}", "Refused · Port")`,
    state: "goState()",
  };
  const cases = [
    { name: "a later reply before quick ones", calls: ["silent", "badArgument", "refused"], order: [0, 1, 2] },
    { name: "a later reply between quick ones", calls: ["badArgument", "silent", "refused"], order: [0, 1, 2] },
    { name: "a later reply after a quick one", calls: ["refused", "silent"], order: [0, 1] },
    { name: "two later replies", calls: ["silent", "silent"], order: [0, 1] },
    { name: "goState during a later reply", calls: ["silent", "state"], order: [1, 0] },
  ];
  for (const c of cases) {
    const values = prefix.proxyValues();
    const settled = await page.evaluate(async (calls) => {
      const order = [];
      await Promise.all(calls.map((call, i) =>
        (0, eval)(call).then((result) => ({ result }), (error) => ({ error: error.message })).then((outcome) => {
          order.push(i);
          return outcome;
        })));
      return order;
    }, c.calls.map((name) => calls[name]));
    assert.deepEqual(settled, c.order, c.name);
    assert.deepEqual(prefix.proxyValues(), values, `${c.name}: the registry`);
  }
  assert.equal(await page.evaluate(() => goConnect("127.0.0.1", 1, "x").then((r) => typeof r)), "string",
    "the program goes on answering");
  await closeApp(connection);
});

test("a connect whose save waits out a held settings file: the window answers goState meanwhile", async () => {
  const { page, connection } = await startApp();
  const file = "Z:" + prefix.settingsFile().replaceAll("/", "\\");
  const holder = prefix.start("wine", [fileHold, file, "1500"]);
  await waitForOutput(holder, /held/, "file_hold");
  await choose(page, "Germany");
  await page.locator("#power").click();
  const during = await timedState(page);
  assert.ok(during.ms < ANSWER_WITHIN_MS, `goState took ${Math.round(during.ms)} ms during the save`);
  assert.equal(during.status, "Connecting…", "goState was answered while the save waited");
  assert.equal(during.state.connected, "");
  await waitForText(page, "#status", "Connected");
  assert.equal((await holder.ended).code, 0);
  assert.equal(JSON.parse(settingsBytes()).connected, "Germany · Frankfurt");
  await page.locator("#power").click();
  await waitForText(page, "#msg", "Disconnect ho gaya.");
  await closeApp(connection);
});

test("the window closed while a reply is pending: the program ends with 0, soon, nothing switched, every reference back", async () => {
  const cases = [
    { country: "Silent", checking: () => silent.connections.length },
    // The lookup's thread is still waiting for a name server when the program ends.
    { country: "Quiet" },
  ];
  for (const c of cases) {
    const { page, connection } = await startApp();
    const values = prefix.proxyValues();
    const file = settingsBytes();
    const taken = c.checking?.();
    await choose(page, c.country);
    await page.locator("#power").click();
    await waitForText(page, "#status", "Connecting…");
    while (c.checking && c.checking() === taken) await new Promise((resolve) => setTimeout(resolve, 20));
    const closed = Date.now();
    await closeApp(connection);
    // A second start waits this long for the running copy to end.
    assert.ok(Date.now() - closed < 10000, `${c.country}: the program ended ${Date.now() - closed} ms after its window closed`);
    assert.deepEqual(prefix.proxyValues(), values, c.country);
    assert.deepEqual(settingsBytes(), file, c.country);
  }
});
