// The user's own proxy values through connects and disconnects of the real
// FenroVPN.exe under Wine, one program start, with its page in Chromium
// through the browser-control stand-in, the reference backend and tinyproxy.
//   node proxy_values.test.mjs <app folder> <fenro-backend> <work folder> <wininet_probe.exe>
// The cases run in order on the one program: each starts where the last ended.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import { FenroApp, WinePrefix, freePort, startBackend, startDisplay, startProxy } from "./harness.mjs";

const [appFolder, backendProgram, workFolder, wininetProbe] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // as built into the page
const BACKEND_PORT = 8787;
const PROXY_ADDRESS = "127.0.0.3";
const DIRECT_ADDRESS = "127.0.0.1"; // where a direct request to the backend comes from
const BYPASS = "localhost;127.0.0.1;<local>";

let display, prefix, standin, backend, proxy, app, connection, page, location;
const clickToConnected = [];

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder && wininetProbe,
    "usage: node proxy_values.test.mjs <app folder> <fenro-backend> <work folder> <wininet_probe.exe>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();

  const proxyPort = await freePort(PROXY_ADDRESS);
  location = `${PROXY_ADDRESS}:${proxyPort}`;
  proxy = await startProxy(PROXY_ADDRESS, proxyPort, workFolder);
  const locations = path.join(workFolder, "locations.json");
  fs.writeFileSync(
    locations,
    JSON.stringify([{ flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: PROXY_ADDRESS, port: proxyPort }]),
  );
  backend = await startBackend(backendProgram, BACKEND_ADDRESS, BACKEND_PORT, locations);
  standin = await startStandin({ port: 0, headless: true });

  // A user whose proxy is on with a ProxyServer that isn't text.
  prefix.freshInstall({ ProxyEnable: 1, ProxyServer: 3128, ProxyOverride: null });
  app = new FenroApp(prefix, appFolder, standin);
  ({ connection, page } = await app.open());
});

after(async () => {
  await app?.kill();
  prefix?.endPrograms();
  await standin?.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
  if (clickToConnected.length) console.log(`figures:\n  click to Connected: ${clickToConnected.join(", ")} ms`);
});

const text = (selector) => page.locator(selector).textContent();
const settingsBytes = () => fs.readFileSync(prefix.settingsFile());

async function waitForText(selector, expected, timeout = 20000) {
  await page.waitForFunction(
    ([selector, expected]) => document.querySelector(selector)?.textContent === expected,
    [selector, expected],
    { timeout },
  );
}

// Resolves to the way the page's next exit-address lookup went: "direct" or the proxy's address.
function nextExitLookup() {
  return new Promise((resolve) => {
    standin.onRequest = (url, record) => {
      if (new URL(url).pathname !== "/ip") return;
      standin.onRequest = null;
      resolve(record.via);
    };
  });
}

// Clicks the power button and resolves to the message line's next text.
async function press() {
  await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
  const clicked = Date.now();
  await page.locator("#power").click();
  await page.waitForFunction(() => document.querySelector("#msg").textContent !== "", null, { timeout: 20000 });
  return { message: await text("#msg"), took: Date.now() - clicked };
}

async function connect() {
  const { message, took } = await press();
  assert.equal(message, "Connect ho gaya.");
  assert.equal(await text("#status"), "Connected");
  clickToConnected.push(took);
}

async function disconnect() {
  assert.equal((await press()).message, "Disconnect ho gaya.");
  assert.equal(await text("#status"), "Not connected");
}


describe("the user's own proxy values", () => {
  test("a ProxyServer that isn't text comes back as it was, and no bypass list where there was none", async () => {
    let lookup = nextExitLookup();
    await connect();
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 1, ProxyServer: location, ProxyOverride: BYPASS });
    assert.equal(await lookup, location);
    lookup = nextExitLookup();
    await disconnect();
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 1, ProxyServer: 3128, ProxyOverride: null });
    assert.equal(await lookup, "direct");
    await waitForText("#ip", DIRECT_ADDRESS);
  });

  test("the user's bypass list stays, ahead of ours, through a connect and a disconnect", async () => {
    const own = "api.fenro.test;*.corp.example;LOCALHOST";
    const kept = `${own};127.0.0.1;<local>`;
    prefix.setProxyValues({ ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: own });
    const lookup = nextExitLookup();
    await connect();
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 1, ProxyServer: location, ProxyOverride: kept });
    // The user's own entry is in force while connected: the backend is still reached directly.
    assert.equal(await lookup, "direct");
    await disconnect();
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: own });
  });

  test("a connect whose record can't be saved answers the system's error and switches nothing", async () => {
    prefix.setProxyValues({ ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null });
    const values = prefix.proxyValues();
    const saved = settingsBytes();
    const stale = prefix.settingsFile() + ".tmp";
    fs.mkdirSync(stale);
    try {
      const { message } = await press();
      assert.match(message, /denied/i, "the system's text for the refused file");
      assert.equal(await text("#status"), "Not connected");
      assert.deepEqual(prefix.proxyValues(), values);
      assert.deepEqual(settingsBytes(), saved);
    } finally {
      fs.rmdirSync(stale);
    }
    await connect();
    assert.equal(JSON.parse(settingsBytes()).prev_server, "10.9.9.9:3128");
    await disconnect();
    assert.deepEqual(prefix.proxyValues(), values);
  });

  test("WinINet answers with the location while connected, and typed and absent values come back exactly", async () => {
    // Wine's WinINet itself writes ProxyEnable 0 at every read where it is
    // missing or not a REG_DWORD, so here only the other values can be absent or odd.
    prefix.setProxyValues({ ProxyEnable: 0, ProxyServer: { expand: "%CORP_PROXY%:3128" }, ProxyOverride: null,
      AutoConfigURL: "http://127.0.0.2:8787/proxy.pac" });
    const answered = prefix.wininet(wininetProbe);
    const stored = prefix.storedValues();
    assert.equal(stored.ProxyServer.type, "REG_EXPAND_SZ");
    assert.equal(stored.ProxyOverride, null);
    await connect();
    const connected = prefix.wininet(wininetProbe);
    assert.equal(connected.flags & 2, 2, "a manual proxy");
    assert.equal(connected.flags & (4 | 8), 0, "no setup script, no automatic detection");
    assert.equal(connected.server, location);
    assert.equal(prefix.storedValues().AutoConfigURL, null, "no setup script while connected");
    await disconnect();
    assert.deepEqual(prefix.storedValues(), stored);
    assert.deepEqual(prefix.wininet(wininetProbe), answered);
  });

  test("where policy controls the proxy, a connect is refused and changes nothing", async () => {
    const control = "Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel";
    const machine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const cases = [
      { name: "locked for the user", key: `HKEY_CURRENT_USER\\${control}`, values: { Proxy: 1 } },
      { name: "locked for the machine", key: `HKEY_LOCAL_MACHINE\\${control}`, values: { Proxy: 1 } },
      { name: "kept per machine", key: machine, values: { ProxySettingsPerUser: 0 } },
    ];
    prefix.setProxyValues({ ProxyEnable: 1, ProxyServer: "10.9.9.9:3128", ProxyOverride: null, AutoConfigURL: null });
    for (const c of cases) {
      const stored = prefix.storedValues();
      const saved = settingsBytes();
      prefix.importValues(c.key, c.values);
      try {
        const { message } = await press();
        assert.equal(message, "Proxy setting organisation ke control mein hai.", c.name);
        assert.equal(await text("#status"), "Not connected", c.name);
        assert.deepEqual(prefix.storedValues(), stored, c.name);
        assert.deepEqual(settingsBytes(), saved, c.name);
      } finally {
        prefix.deleteKey(c.key);
      }
    }
  });

  test("a proxy the user set by hand since the connect stays, and the page says so without a click", async () => {
    prefix.setProxyValues({ ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null });
    await connect();
    await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
    prefix.setProxyValues({ ProxyEnable: 1, ProxyServer: "10.8.8.8:8080", ProxyOverride: "*.new.example" });
    const theirs = prefix.storedValues();
    // The host tells the page what it now holds: no connection of ours.
    await page.waitForFunction(() => document.querySelector("#status").textContent === "Not connected", null, { timeout: 5000 });
    await page.waitForFunction(
      (notice) => document.querySelector("#msg").textContent === notice, "Proxy kisi aur ne badla, use waise hi chhoda.");
    assert.deepEqual(prefix.storedValues(), theirs);
    assert.equal(JSON.parse(settingsBytes()).has_prev, false);
    prefix.setProxyValues({ ProxyEnable: 0, ProxyServer: null, ProxyOverride: null });
  });

  test("closed by its user, the program ends with 0 and every reference back", async () => {
    await app.close(connection);
  });
});
