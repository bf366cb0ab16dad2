// The saved proxy state of the real FenroVPN.exe under Wine: what a start, the
// power button and /disconnect do with a proxy someone else respelt or added
// to, a settings file that isn't a record, and a record a switch left that
// never took. The page in Chromium through the browser-control stand-in, the
// reference backend and tinyproxy, all on loopback; a prefix of its own.
//   node saved_state.test.mjs <app folder> <fenro-backend> <work folder>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  FenroApp, LOCATION, startLocationRig, stopLocationRig,
} from "./harness.mjs";

const [appFolder, backendProgram, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const { proxyName: PROXY_NAME } = LOCATION;
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: "*.corp.example" };
const CHANGED = "Proxy kisi aur ne badla, use waise hi chhoda.";

let display, prefix, standin, backend, proxy, proxyPort, app;

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder, "usage: node saved_state.test.mjs <app folder> <fenro-backend> <work folder>");
  ({ display, prefix, standin, backend, proxy, proxyPort } = await startLocationRig(workFolder, backendProgram));
  app = new FenroApp(prefix, appFolder, standin);
});

after(async () => {
  await app?.kill();
  await stopLocationRig({ display, prefix, standin, backend, proxy });
});

const location = () => `${PROXY_NAME}:${proxyPort}`;
const text = (page, selector) => page.locator(selector).textContent();

async function startApp() {
  const { page, connection } = await app.open();
  return { page, connection };
}

const closeApp = (connection) => app.close(connection);

// FenroVPN.exe /disconnect, as the uninstaller runs it: its exit status and what it said.
async function disconnectSwitch() {
  const { code, output } = await app.runToEnd(["/disconnect"]);
  return { code, said: output };
}

// Clicks the power button and resolves to the message line's next text.
async function press(page) {
  await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
  await page.locator("#power").click();
  await page.waitForFunction(() => document.querySelector("#msg").textContent !== "", null, { timeout: 20000 });
  return text(page, "#msg");
}

async function connect(page) {
  assert.equal(await press(page), "Connect ho gaya.");
  assert.deepEqual(prefix.proxyValues(), {
    ProxyEnable: 1, ProxyServer: location(), ProxyOverride: `${USER_VALUES.ProxyOverride};localhost;127.0.0.1;<local>`,
  });
}

const settingsText = () => fs.readFileSync(prefix.settingsFile(), "utf8");

test("a location respelt while connected is still ours: the power button and /disconnect put the user's values back", { timeout: 300000 }, async () => {
  const respellings = [
    { name: "in capitals, by the power button", server: () => location().toUpperCase(), by: "page" },
    { name: "with spaces and an empty last entry, by /disconnect", server: () => ` ${location()} ;`, by: "switch" },
    { name: "for each scheme, by /disconnect", server: () => `http=${location()};https=${location().toUpperCase()}`, by: "switch" },
  ];
  for (const respelt of respellings) {
    prefix.freshInstall(USER_VALUES);
    const { page, connection } = await startApp();
    await connect(page);
    prefix.setProxyValues({ ProxyServer: respelt.server() });
    if (respelt.by === "page") {
      assert.equal(await press(page), "Disconnect ho gaya.", respelt.name);
      await closeApp(connection);
    } else {
      await closeApp(connection);
      const { code, said } = await disconnectSwitch();
      assert.equal(code, 0, `${respelt.name}: ${said}`);
    }
    assert.deepEqual(prefix.proxyValues(), USER_VALUES, respelt.name);
    assert.equal(JSON.parse(settingsText()).has_prev, false, respelt.name);
  }
});

test("a setup script added while connected stays, and the manual proxy, still ours, goes back", { timeout: 120000 }, async () => {
  prefix.freshInstall(USER_VALUES);
  const script = "http://127.0.0.2:8787/proxy.pac";
  const { page, connection } = await startApp();
  await connect(page);
  await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
  prefix.setProxyValues({ AutoConfigURL: script });
  // The watch lets go by itself, and the page hears of it without a click.
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Not connected", null, { timeout: 5000 });
  await page.waitForFunction((notice) => document.querySelector("#msg").textContent === notice, CHANGED);
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  assert.equal(prefix.storedValues().AutoConfigURL?.data, script);
  assert.equal(JSON.parse(settingsText()).has_prev, false);
  await closeApp(connection);
  prefix.setProxyValues({ AutoConfigURL: null });
});

test("null in config.json is a damaged file: /disconnect sets it aside and puts the values back from the copy", { timeout: 120000 }, async () => {
  prefix.freshInstall(USER_VALUES);
  const { page, connection } = await startApp();
  await connect(page);
  await closeApp(connection);
  fs.writeFileSync(prefix.settingsFile(), "null");

  const { code, said } = await disconnectSwitch();
  assert.equal(code, 0, said);
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  assert.equal(fs.readFileSync(prefix.settingsFile() + ".damaged", "utf8"), "null");
  assert.equal(JSON.parse(settingsText()).has_prev, false);

  // The next start finds nothing due, and a connect still saves the user's own values.
  const again = await startApp();
  assert.equal(await text(again.page, "#status"), "Not connected");
  await connect(again.page);
  assert.equal(JSON.parse(settingsText()).prev_server, USER_VALUES.ProxyServer);
  assert.equal(await press(again.page), "Disconnect ho gaya.");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  await closeApp(again.connection);
});

test("a record left by a switch that never took never puts old values over the user's newer ones", { timeout: 180000 }, async () => {
  prefix.freshInstall(USER_VALUES);
  // What a connect killed just after its first save leaves: the old values, our address.
  fs.mkdirSync(path.dirname(prefix.settingsFile()), { recursive: true });
  fs.writeFileSync(prefix.settingsFile(), JSON.stringify({
    install_id: "win-00112233445566778899aabb", prev_enable: 0, prev_server: USER_VALUES.ProxyServer, has_prev: true,
    connected: "Germany · Frankfurt", our_server: location(), state: "switching", seq: 3,
  }, null, 2));
  // Since then the user set a proxy of their own, on loopback, with the backend bypassed so the page still lists.
  const newer = { ProxyEnable: 1, ProxyServer: "127.0.0.9:8080", ProxyOverride: "api.fenro.test;*.new.example" };
  prefix.setProxyValues(newer);

  const { page, connection } = await startApp();
  assert.equal(await text(page, "#status"), "Not connected");
  assert.deepEqual(prefix.proxyValues(), newer);
  assert.equal(JSON.parse(settingsText()).has_prev, false, "the stale record is forgotten");
  assert.equal(await press(page), "Connect ho gaya.");
  assert.equal(JSON.parse(settingsText()).prev_server, newer.ProxyServer);
  assert.equal(await press(page), "Disconnect ho gaya.");
  assert.deepEqual(prefix.proxyValues(), newer);
  await closeApp(connection);

  const { code, said } = await disconnectSwitch();
  assert.equal(code, 0, said);
  assert.deepEqual(prefix.proxyValues(), newer);
});
