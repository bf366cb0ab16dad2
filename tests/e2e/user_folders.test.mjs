// Where the real FenroVPN.exe under Wine keeps its settings, and how many
// copies run: the settings go in the shell's roaming folder also without
// APPDATA in the environment, and /disconnect puts the user's values back
// from there; with no roaming folder at all /disconnect fails and makes
// nothing where it was started; and two users, each in a prefix of their own,
// get a window each.
//   node user_folders.test.mjs <app folder> <fenro-backend> <work folder> <without_appdata.exe>
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import { FenroApp, WinePrefix, freePort, startBackend, startDisplay, startProxy } from "./harness.mjs";

const [appFolder, backendProgram, workFolder, withoutAppData] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // as built into the page
const BACKEND_PORT = 8787;
const PROXY_ADDRESS = "127.0.0.3";
const BYPASS = "localhost;127.0.0.1;<local>";
const USER_SHELL_FOLDERS = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const OWN_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null };

let display, prefixes, standin, backend, proxy, location;
let apps = []; // the program in each user's prefix

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder && withoutAppData,
    "usage: node user_folders.test.mjs <app folder> <fenro-backend> <work folder> <without_appdata.exe>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefixes = ["first-user", "second-user"].map((name) => new WinePrefix(path.join(workFolder, name), display.display));
  for (const prefix of prefixes) {
    prefix.prepare();
    // The roaming folder as the user's environment names it, and the shell's from now on.
    prefix.roaming = prefix.run("wine", ["cmd", "/c", "echo", "%APPDATA%"]).trim();
    restoreRoamingFolder(prefix);
  }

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
  apps = prefixes.map((prefix) => new FenroApp(prefix, appFolder, standin));
});

// A copy a failed case left open would take the next case's start for a second one.
afterEach(async () => {
  for (const app of apps) await app.kill();
});

after(async () => {
  for (const prefix of prefixes ?? []) {
    if (prefix.roaming) restoreRoamingFolder(prefix);
    prefix.endPrograms();
  }
  await standin?.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
});

const restoreRoamingFolder = (prefix) => prefix.importValues(USER_SHELL_FOLDERS, { AppData: prefix.roaming });

// The program started with its window in the user's prefix, through the
// stand-in, without APPDATA when asked; resolves once its page lists the location.
async function open(prefix, { appData = true } = {}) {
  const app = apps[prefixes.indexOf(prefix)];
  const { connection, page } = await app.open({ launcher: appData ? undefined : withoutAppData });
  return { app, connection, page };
}

async function connect(page) {
  await page.locator("#power").click();
  await page.waitForFunction(() => document.querySelector("#msg").textContent !== "", null, { timeout: 20000 });
  assert.equal(await page.locator("#msg").textContent(), "Connect ho gaya.");
  assert.equal(await page.locator("#status").textContent(), "Connected");
}

// FenroVPN.exe /disconnect without APPDATA, in the folder given; its exit status.
async function disconnectWithoutAppData(prefix, cwd) {
  const { code } = await apps[prefixes.indexOf(prefix)].runToEnd(["/disconnect"], { launcher: withoutAppData, cwd });
  return code;
}

test("without APPDATA the settings go in the roaming folder, and /disconnect puts the user's values back", async () => {
  const [prefix] = prefixes;
  prefix.freshInstall(OWN_VALUES);
  const { app, connection, page } = await open(prefix, { appData: false });
  await connect(page);
  assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 1, ProxyServer: location, ProxyOverride: BYPASS });
  const saved = JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8"));
  assert.equal(saved.connected, "Germany · Frankfurt");
  await app.close(connection);

  assert.equal(await disconnectWithoutAppData(prefix, appFolder), 0);
  assert.deepEqual(prefix.proxyValues(), OWN_VALUES);
  assert.equal(JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8")).connected, "");
});

test("with no roaming folder at all /disconnect ends 1, changes nothing and makes no folder where it starts", async () => {
  const [prefix] = prefixes;
  prefix.freshInstall(OWN_VALUES);
  const { app, connection, page } = await open(prefix);
  await connect(page);
  await app.close(connection);
  const connected = prefix.proxyValues();
  const settings = fs.readFileSync(prefix.settingsFile());

  // A relative folder is one the shell won't give.
  prefix.importValues(USER_SHELL_FOLDERS, { AppData: "Roaming" });
  const started = fs.mkdtempSync(path.join(workFolder, "started-"));
  try {
    assert.equal(await disconnectWithoutAppData(prefix, started), 1);
    assert.deepEqual(fs.readdirSync(started), [], "a folder was made where /disconnect started");
    assert.deepEqual(prefix.proxyValues(), connected);
    assert.deepEqual(fs.readFileSync(prefix.settingsFile()), settings);
  } finally {
    restoreRoamingFolder(prefix);
  }
  assert.equal(await disconnectWithoutAppData(prefix, appFolder), 0, "with the folder back the restore goes through");
  assert.deepEqual(prefix.proxyValues(), OWN_VALUES);
});

test("two users, each in a prefix of their own, get a window each and a proxy each", async () => {
  for (const prefix of prefixes) prefix.freshInstall(OWN_VALUES);
  const copies = [];
  for (const prefix of prefixes) copies.push(await open(prefix));
  await connect(copies[0].page);
  assert.deepEqual(prefixes[0].proxyValues(), { ProxyEnable: 1, ProxyServer: location, ProxyOverride: BYPASS });
  assert.deepEqual(prefixes[1].proxyValues(), OWN_VALUES, "the second user's proxy moved with the first's");
  assert.equal(await copies[1].page.locator("#status").textContent(), "Not connected");
  for (const { app, connection } of copies) await app.close(connection);
  assert.equal(await disconnectWithoutAppData(prefixes[0], appFolder), 0);
  assert.deepEqual(prefixes[0].proxyValues(), OWN_VALUES);
});
