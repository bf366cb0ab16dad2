// Odd input from the page reaches the real FenroVPN.exe under Wine and every
// call still gets its answer. The page runs in Chromium through the
// browser-control stand-in, against a directory of this test's own on the
// backend address built into the page.
//   node bridge_input.test.mjs <app folder> <work folder>
// The app folder holds FenroVPN.exe and the stand-in WebView2Loader.dll.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import { FenroApp, WinePrefix, freePort, listenWhenFree, startDisplay, startProxy } from "./harness.mjs";

const [appFolder, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // as built into the page
const BACKEND_PORT = 8787;
const PROXY_ADDRESS = "127.0.0.3";

let display, prefix, standin, directory, proxy, app, proxyPort;

// The location directory: Berlin with the first half of U+1F600 after it, as a
// backend that cuts its texts by UTF-16 units sends it.
function startDirectory() {
  const body = `{"servers":[{"flag":"x","country":"Germany","city":"Berlin\\ud83d","host":"${PROXY_ADDRESS}","port":${proxyPort}}]}`;
  const server = http.createServer((request, reply) => {
    reply.setHeader("Access-Control-Allow-Origin", "*");
    reply.setHeader("Content-Type", "application/json");
    reply.end(request.url.startsWith("/api/servers") ? body : JSON.stringify({ ip: request.socket.remoteAddress }));
  });
  return listenWhenFree(server, BACKEND_PORT, BACKEND_ADDRESS);
}

before(async () => {
  assert.ok(appFolder && workFolder, "usage: node bridge_input.test.mjs <app folder> <work folder>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();
  prefix.freshInstall({ ProxyEnable: 0, ProxyServer: null, ProxyOverride: null });
  proxyPort = await freePort(PROXY_ADDRESS);
  // The program connects only to a location whose proxy answers.
  proxy = await startProxy(PROXY_ADDRESS, proxyPort, workFolder);
  directory = await startDirectory();
  standin = await startStandin({ port: 0, headless: true });
  app = new FenroApp(prefix, appFolder, standin);
});

after(async () => {
  await app?.kill();
  prefix?.endPrograms();
  await standin?.close();
  directory?.close();
  proxy?.kill();
  display?.stop();
});

// FenroVPN.exe, started once for all the tests: resolves to the stand-in's
// connection to it, once the page has drawn the list.
let started;
function opened() {
  started ??= app.open().then(({ connection }) => connection);
  return started;
}

async function waitForText(page, selector, expected) {
  await page.waitForFunction(
    ([selector, expected]) => document.querySelector(selector)?.textContent === expected,
    [selector, expected],
    { timeout: 20000 },
  );
}

test("a city cut in the middle of an emoji connects, and the label is kept with U+FFFD", async () => {
  const { page } = await opened();
  await page.locator("#power").click();
  await waitForText(page, "#status", "Connected");
  await waitForText(page, "#msg", "Connect ho gaya.");

  assert.equal(JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8")).connected, "Germany · Berlin\uFFFD");
  assert.equal(prefix.proxyValues().ProxyServer, `${PROXY_ADDRESS}:${proxyPort}`);
});

test("a call nested 25,000 arrays deep is refused, and the program goes on answering", async () => {
  const connection = await opened();
  const { page } = connection;
  await page.evaluate(() => {
    window.repliesSeen = [];
    chrome.webview.addEventListener("message", (event) => window.repliesSeen.push(event.data));
  });
  // The page's own JSON.stringify runs out of stack long before this depth, so
  // the message goes to the program as the control would deliver it.
  // It carries the page's launch secret, as the page's own calls do.
  const secret = await page.evaluate(() => document.querySelector('meta[name="host-call-secret"]').content);
  const id = 1000000;
  const deep = "[".repeat(25000) + "]".repeat(25000);
  connection.webMessage(page.mainFrame(), `{"secret":"${secret}","id":${id},"name":"goState","args":[${deep}]}`);
  const reply = await page.waitForFunction((id) => window.repliesSeen.find((reply) => reply?.id === id), id, { timeout: 20000 });
  assert.match((await reply.jsonValue()).error, /deep/);

  const state = await page.evaluate(() => goState());
  assert.match(state.install_id, /^win-[0-9a-f]{24}$/);
  assert.equal(app.program.exitCode, null, "FenroVPN.exe is still running");
});


test("closed by its user, the program ends with 0 and every reference back", async () => {
  await app.close(await opened());
});
