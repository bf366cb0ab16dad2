// The real FenroVPN.exe under Wine, with its real page in Chromium through the
// browser-control stand-in, against the reference backend and a real HTTP
// proxy, all on loopback.
//   node e2e.test.mjs <app folder> <fenro-backend> <work folder> <window_probe.exe>
// The app folder holds FenroVPN.exe and the stand-in WebView2Loader.dll.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import {
  WinePrefix,
  freePort,
  startBackend,
  startDisplay,
  startProgram,
  startProxy,
  tempFolder,
} from "./harness.mjs";

const [appFolder, backendProgram, workFolder, windowProbe] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // as built into the page
const BACKEND_PORT = 8787;
const PROXY_ADDRESS = "127.0.0.3";
const DIRECT_ADDRESS = "127.0.0.1"; // where a direct request to the backend comes from
const BYPASS = "localhost;127.0.0.1;<local>";
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null };
const LABEL = "Germany · Frankfurt";

let display, prefix, standin, backend, proxy, proxyPort, program;
const figures = [];

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder && windowProbe,
    "usage: node e2e.test.mjs <app folder> <fenro-backend> <work folder> <window_probe.exe>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.create();

  proxyPort = await freePort(PROXY_ADDRESS);
  proxy = await startProxy(PROXY_ADDRESS, proxyPort, workFolder);
  const locations = path.join(workFolder, "locations.json");
  fs.writeFileSync(
    locations,
    JSON.stringify([
      { flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: PROXY_ADDRESS, port: proxyPort },
      { flag: "🇳🇱", country: "Netherlands", city: "Zero Port", host: PROXY_ADDRESS, port: 0 },
      { flag: "🏴", country: "Hostile", city: "Host", host: `${PROXY_ADDRESS}:1;https=10.6.6.6`, port: proxyPort },
      { flag: "🇯🇵", country: "Japan", city: "Tokyo", host: "jp.fenro.example", port: 8080, coming_soon: true },
    ]),
  );
  backend = await startBackend(backendProgram, BACKEND_ADDRESS, BACKEND_PORT, locations);
  standin = await startStandin({ port: 0, headless: true });
});

after(async () => {
  await stopProgram();
  await standin?.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
  if (figures.length) console.log("figures:\n  " + figures.join("\n  "));
});

// Every test starts from a fresh installation and the user's own proxy values.
beforeEach(async () => {
  await stopProgram();
  fs.rmSync(path.dirname(prefix.settingsFile()), { recursive: true, force: true });
  fs.rmSync(prefix.noteFile(), { force: true });
  prefix.setProxyValues(USER_VALUES);
});

// Starts FenroVPN.exe and resolves to the page in its window, once the page has drawn.
async function startApp({ withStandin = true } = {}) {
  const env = { ...prefix.env };
  if (withStandin) env.FENRO_STANDIN = `127.0.0.1:${standin.port}`;
  const connection = withStandin ? standin.nextConnection() : null;
  const started = Date.now();
  program = startProgram("wine", [path.join(appFolder, "FenroVPN.exe")], { env, cwd: appFolder });
  if (!withStandin) return program;
  const window = await connection;
  const page = window.page;
  await page.locator("#locs .loc").first().waitFor({ timeout: 60000 });
  return { page, window, startedToList: Date.now() - started };
}

async function stopProgram() {
  if (!program) return;
  program.kill("SIGKILL");
  await program.ended;
  program = null;
  prefix.run("wineserver", ["-k"]);
}

const settings = () => JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8"));
const text = (page, selector) => page.locator(selector).textContent();

async function waitForText(page, selector, expected, timeout = 20000) {
  await page.waitForFunction(
    ([selector, expected]) => document.querySelector(selector)?.textContent === expected,
    [selector, expected],
    { timeout },
  );
}

async function connect(page) {
  const clicked = Date.now();
  await page.locator("#power").click();
  await waitForText(page, "#status", "Connected");
  return Date.now() - clicked;
}

describe("the program end to end", () => {
  test("start: the list comes from the backend with the stored identifier; the exit address is direct", async () => {
    const directoryRequests = [];
    standin.onRequest = (url) => url.includes("/api/servers") && directoryRequests.push(url);
    const { page, startedToList } = await startApp();
    figures.push(`start to list drawn: ${startedToList} ms`);

    assert.deepEqual(page.viewportSize(), { width: 440, height: 780 }, "the window's content area");
    const names = await page.locator("#locs .loc .name").allTextContents();
    assert.deepEqual(names, ["Germany", "Netherlands", "Hostile", "Japan"]);
    assert.equal(await page.locator("#locs .loc.sel .name").textContent(), "Germany");
    await waitForText(page, "#ip", DIRECT_ADDRESS);
    assert.equal(await text(page, "#status"), "Not connected");

    const id = settings().install_id;
    assert.match(id, /^win-[0-9a-f]{24}$/);
    assert.ok(directoryRequests.length >= 1, "the page asked for the directory");
    for (const url of directoryRequests) {
      assert.equal(new URL(url).searchParams.get("install_id"), id);
    }
  });

  test("the window: its title, a 440 x 780 content area, centred, resizable and maximisable", async () => {
    await startApp();
    const window = JSON.parse(prefix.run("wine", [windowProbe]));
    assert.equal(window.found, true);
    assert.equal(window.title, "Fenro VPN — Open every door");
    assert.deepEqual([window.width, window.height], [440, 780]);
    assert.equal(window.visible, true);
    assert.equal(window.resizable, true);
    assert.equal(window.maximisable, true);
    const middle = (a, b) => (a + b) / 2;
    assert.ok(Math.abs(middle(window.left, window.right) - middle(window.workLeft, window.workRight)) <= 1, "centred across");
    assert.ok(Math.abs(middle(window.top, window.bottom) - middle(window.workTop, window.workBottom)) <= 1, "centred down");
  });

  test("connect, then disconnect: the system proxy points at the location and comes back", async () => {
    const { page } = await startApp();
    await waitForText(page, "#ip", DIRECT_ADDRESS);

    figures.push(`click to Connected: ${await connect(page)} ms`);
    assert.deepEqual(prefix.proxyValues(), {
      ProxyEnable: 1,
      ProxyServer: `${PROXY_ADDRESS}:${proxyPort}`,
      ProxyOverride: BYPASS,
    });
    const saved = settings();
    assert.equal(saved.connected, LABEL);
    assert.equal(saved.has_prev, true);
    assert.equal(saved.prev_enable, 0);
    assert.equal(saved.prev_server, USER_VALUES.ProxyServer);
    assert.equal(await text(page, "#sub"), LABEL);
    assert.equal(await text(page, "#msg"), "Connect ho gaya.");
    const firstTick = await text(page, "#timer");
    await page.waitForFunction((first) => document.querySelector("#timer").textContent !== first, firstTick);
    await waitForText(page, "#ip", PROXY_ADDRESS);

    await page.locator("#power").click();
    await waitForText(page, "#msg", "Disconnect ho gaya.");
    assert.equal(await text(page, "#status"), "Not connected");
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 0, ProxyServer: USER_VALUES.ProxyServer, ProxyOverride: BYPASS });
    assert.equal(settings().connected, "");
    assert.equal(settings().has_prev, false);
    await waitForText(page, "#ip", DIRECT_ADDRESS);
  });

  test("restart while connected: the stored label shows and a disconnect still restores the user's values", async () => {
    let { page } = await startApp();
    await connect(page);
    await stopProgram();

    ({ page } = await startApp());
    await waitForText(page, "#status", "Connected");
    assert.equal(await text(page, "#sub"), LABEL);
    assert.match(await text(page, "#timer"), /^00:00:0\d$/);
    await page.locator("#power").click();
    await waitForText(page, "#msg", "Disconnect ho gaya.");
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 0, ProxyServer: USER_VALUES.ProxyServer, ProxyOverride: BYPASS });
  });

  test("FenroVPN.exe /disconnect while connected: the open window closes the normal way and the user's values come back", { timeout: 120000 }, async () => {
    const { page } = await startApp();
    await connect(page);
    const window = program;
    const disconnect = startProgram("wine", [path.join(appFolder, "FenroVPN.exe"), "/disconnect"], { env: prefix.env, cwd: appFolder });
    const [switched, closed] = await Promise.all([disconnect.ended, window.ended]);
    program = null;
    assert.equal(switched.code, 0, disconnect.output);
    assert.deepEqual(closed, { code: 0, signal: null }, "the open copy ended by itself");
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 0, ProxyServer: USER_VALUES.ProxyServer, ProxyOverride: BYPASS });
    assert.equal(settings().connected, "");
    assert.equal(settings().has_prev, false);
  });

  test("bad calls from the page are refused and change nothing", async () => {
    const { page } = await startApp();
    const before = prefix.proxyValues();
    const calls = [
      ["a port as a string", () => goConnect("127.0.0.3", "8888", "x")],
      ["a missing argument", () => goConnect("127.0.0.3", 8888)],
      ["a fractional port", () => goConnect("127.0.0.3", 88.5, "x")],
      ["an extra argument to goState", () => goState(1)],
    ];
    for (const [name, call] of calls) {
      const outcome = await page.evaluate(`(${call})().then((r) => "resolved " + JSON.stringify(r), (e) => "rejected " + e.message)`);
      assert.match(outcome, /^rejected /, name);
    }
    assert.deepEqual(prefix.proxyValues(), before);
    assert.equal(settings().connected, "");
  });

  test("a port-0 or hostile-host location changes nothing and asks for a location", async () => {
    const { page } = await startApp();
    for (const name of ["Netherlands", "Hostile"]) {
      await page.locator("#locs .loc", { hasText: name }).click();
      await page.locator("#locs .loc.sel", { hasText: name }).waitFor();
      await page.locator("#power").click();
      await waitForText(page, "#msg", "Location select karo.");
      assert.equal(await text(page, "#status"), "Not connected", name);
      assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyOverride: null }, name);
      await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
    }
    assert.equal(settings().has_prev, false);
  });

  test("navigations away and new windows are refused; only the control page reaches the bound functions", async () => {
    const { page, window } = await startApp();
    await page.evaluate(() => (location.href = "http://127.0.0.2:8787/ip?format=json"));
    await page.evaluate(() => window.open("http://127.0.0.2:8787/ip?format=json"));
    // A document of another origin inside the page tries to connect.
    await page.evaluate((port) => {
      const frame = document.createElement("iframe");
      frame.srcdoc = `<script>chrome.webview.postMessage({id: 1, name: "goConnect", args: ["127.0.0.3", ${port}, "Evil · Frame"]})</script>`;
      document.body.append(frame);
    }, proxyPort);
    await page.waitForTimeout(1500);

    assert.equal(await page.evaluate(() => location.href), "about:blank");
    assert.ok(await page.locator("#power").isVisible());
    assert.equal(page.context().pages().length, 1, "no second window");
    assert.ok(window.messages.some((m) => m.source !== "about:blank" && m.json.includes("goConnect")), "the frame's call reached the host");
    assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyOverride: null });
    assert.equal(settings().connected, "");
  });

  test("without the browser control the program leaves the missing-runtime note", async () => {
    const app = await startApp({ withStandin: false });
    const { code } = await app.ended;
    program = null;
    assert.equal(code, 0);
    assert.equal(
      fs.readFileSync(prefix.noteFile(), "utf8"),
      "Microsoft Edge WebView2 Runtime install karo: https://developer.microsoft.com/microsoft-edge/webview2/",
    );
    assert.ok(fs.existsSync(prefix.settingsFile()));
  });
});
