// The real FenroVPN.exe under Wine, with its real page in Chromium through the
// browser-control stand-in, against the reference backend and a real HTTP
// proxy, all on loopback. The stand-in behaves as the real control does by
// default, and as older or other runtimes do when asked (its variants). Every
// case ends by closing the window as a user would; the program must end with
// 0 and the stand-in's books must show every reference given back.
//   node e2e.test.mjs <app folder> <fenro-backend> <work folder> <window_probe.exe>
// The app folder holds FenroVPN.exe and the stand-in WebView2Loader.dll.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED, RENDER_PROCESS_UNRESPONSIVE, VARIANTS, startStandin,
} from "../../tools/standin/driver.mjs";
import {
  FenroApp, WinePrefix, assertBooksBalance, freePort, startBackend, startDisplay, startProxy, within,
} from "./harness.mjs";

const [appFolder, backendProgram, workFolder, windowProbe] = process.argv.slice(2).map((arg) => path.resolve(arg));
const BACKEND_ADDRESS = "127.0.0.2"; // api.fenro.test, as built into the page
const BACKEND_PORT = 8787;
const PROXY_ADDRESS = "127.0.0.3";
const PROXY_NAME = "de.fenro.test"; // the stand-in's name for PROXY_ADDRESS
const DIRECT_ADDRESS = "127.0.0.1"; // where a direct request to the backend comes from
const BYPASS = "localhost;127.0.0.1;<local>";
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null };
const LABEL = "Germany · Frankfurt";
const NAVY = { a: 255, r: 0x04, g: 0x18, b: 0x2b }; // the page's background

let display, prefix, standin, backend, proxy, proxyPort, app;
const figures = [];

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder && windowProbe,
    "usage: node e2e.test.mjs <app folder> <fenro-backend> <work folder> <window_probe.exe>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();

  proxyPort = await freePort(PROXY_ADDRESS);
  proxy = await startProxy(PROXY_ADDRESS, proxyPort, workFolder);
  const locations = path.join(workFolder, "locations.json");
  fs.writeFileSync(
    locations,
    JSON.stringify([
      { flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: PROXY_NAME, port: proxyPort },
      { flag: "🇳🇱", country: "Netherlands", city: "Zero Port", host: PROXY_NAME, port: 0 },
      { flag: "🏴", country: "Hostile", city: "Host", host: `${PROXY_NAME}:1;https=10.6.6.6`, port: proxyPort },
      { flag: "🇯🇵", country: "Japan", city: "Tokyo", host: "jp.fenro.example", port: 8080, coming_soon: true },
    ]),
  );
  backend = await startBackend(backendProgram, BACKEND_ADDRESS, BACKEND_PORT, locations);
  standin = await startStandin({ port: 0, headless: true });
  app = new FenroApp(prefix, appFolder, standin);
});

after(async () => {
  await app?.kill();
  // A program a failed case left running was ended with its wineserver
  // already; the rest must still go, or node never ends.
  try {
    prefix?.endPrograms();
  } catch {}
  await standin?.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
  if (figures.length) console.log("figures:\n  " + figures.join("\n  "));
});

// A fresh installation and the user's own proxy values.
const freshInstall = () => prefix.freshInstall(USER_VALUES);

// Starts FenroVPN.exe on a control of that variant and resolves to the page
// in its window, once the page has drawn the list (its first call answered).
async function startApp(variant = "current") {
  await app.kill();
  const started = Date.now();
  const { page, connection } = await app.open({ env: { FENRO_STANDIN_VARIANT: variant } });
  return { page, connection, startedToList: Date.now() - started };
}

const waitForList = (page) => page.locator("#locs .loc").first().waitFor({ timeout: 60000 });

// Closes the window as its user would: the program ends with 0, and every
// reference the stand-in handed out or took has come back.
const closeApp = (connection) => app.close(connection);

const settings = () => JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8"));
const text = (page, selector) => page.locator(selector).textContent();

async function waitForText(page, selector, expected, timeout = 20000) {
  await page.waitForFunction(
    ([selector, expected]) => document.querySelector(selector)?.textContent === expected,
    [selector, expected],
    { timeout },
  );
}


async function until(check, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function connect(page) {
  const clicked = Date.now();
  await page.locator("#power").click();
  await waitForText(page, "#status", "Connected");
  return Date.now() - clicked;
}

async function disconnect(page) {
  await page.locator("#power").click();
  await waitForText(page, "#msg", "Disconnect ho gaya.");
  assert.equal(await text(page, "#status"), "Not connected");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  assert.equal(settings().connected, "");
  assert.equal(settings().has_prev, false);
}

// The window as Windows reports it, after the user did each of actions to it.
function probeWindow(...actions) {
  return JSON.parse(prefix.run("wine", [windowProbe, ...actions]).split("\n")[0]);
}

for (const variant of Object.keys(VARIANTS)) {
  test(`${variant} control: start, connect, restart while connected, disconnect`, async () => {
    freshInstall();
    const directoryRequests = [];
    standin.onRequest = (url) => url.includes("/api/servers") && directoryRequests.push(url);
    let { page, connection, startedToList } = await startApp(variant);
    figures.push(`${variant}: start to list drawn: ${startedToList} ms`);

    assert.deepEqual(page.viewportSize(), { width: 440, height: 780 }, "the window's content area");
    const names = await page.locator("#locs .loc .name").allTextContents();
    assert.deepEqual(names, ["Germany", "Netherlands", "Hostile", "Japan"]);
    assert.equal(await page.locator("#locs .loc.sel .name").textContent(), "Germany");
    await waitForText(page, "#ip", DIRECT_ADDRESS);
    assert.equal(await text(page, "#status"), "Not connected");
    const id = settings().install_id;
    assert.match(id, /^win-[0-9a-f]{24}$/);
    assert.ok(directoryRequests.length >= 1, "the page asked for the directory");
    for (const url of directoryRequests) assert.equal(new URL(url).searchParams.get("install_id"), id);

    figures.push(`${variant}: click to Connected: ${await connect(page)} ms`);
    assert.deepEqual(prefix.proxyValues(), { ProxyEnable: 1, ProxyServer: `${PROXY_NAME}:${proxyPort}`, ProxyOverride: BYPASS });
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
    await closeApp(connection);

    ({ page, connection } = await startApp(variant));
    await waitForText(page, "#status", "Connected");
    assert.equal(await text(page, "#sub"), LABEL);
    assert.match(await text(page, "#timer"), /^00:00:0\d$/);
    await disconnect(page);
    await waitForText(page, "#ip", DIRECT_ADDRESS);
    await closeApp(connection);
  });
}

describe("the default control in the program's window, refusing all but the control page", () => {
  let page, connection;
  before(async () => {
    freshInstall();
    ({ page, connection } = await startApp());
  });

  test("the window: its title, content area and frame; the control behaves like part of it", async () => {
    const window = probeWindow("minimise", "restore", "move");
    assert.equal(window.found, true);
    assert.equal(window.title, "Fenro VPN — Open every door");
    assert.equal(window.line, "", "no line of the window's own over the page");
    assert.deepEqual([window.width, window.height], [440, 780]);
    assert.equal(window.visible, true);
    assert.equal(window.resizable, true);
    assert.equal(window.maximisable, true);
    const middle = (a, b) => (a + b) / 2;
    assert.ok(Math.abs(middle(window.left, window.right) - middle(window.workLeft, window.workRight)) <= 1, "centred across");
    assert.ok(Math.abs(middle(window.top, window.bottom) - middle(window.workTop, window.workBottom)) <= 1, "centred down");

    await until(() => connection.visibility.includes(false) && connection.visibility.at(-1) === true && connection.parentMoves > 0,
      "the control hidden while minimised, shown again and told of the move");
    assert.deepEqual(connection.background, NAVY, "the control's default background");
    assert.equal(connection.settings.acceleratorKeys, false, "the browser's accelerator keys");
  });

  test("bad calls from the page are refused and change nothing", async () => {
    const before = prefix.proxyValues();
    const calls = [
      ["a port as a string", () => goConnect("de.fenro.test", "8888", "x")],
      ["a missing argument", () => goConnect("de.fenro.test", 8888)],
      ["a fractional port", () => goConnect("de.fenro.test", 88.5, "x")],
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

  test("navigations away and new windows are refused; a frame's call never reaches the program", async () => {
    const away = "http://api.fenro.test:8787/ip?format=json";
    // How the page's request for away ended: "failed" with its error, or "finished".
    const ended = (event) => page.waitForEvent(event, { predicate: (r) => r.url() === away, timeout: 20000 });
    const navigation = Promise.race([
      ended("requestfailed").then((r) => `failed ${r.failure()?.errorText}`, () => "neither"),
      ended("requestfinished").then(() => "finished", () => "neither"),
    ]);
    await page.evaluate((away) => (location.href = away), away);
    assert.equal(await navigation, "failed net::ERR_ABORTED", "the navigation away");
    const opening = page.context().waitForEvent("page", { timeout: 20000 });
    await page.evaluate((away) => window.open(away), away);
    const opened = await opening;
    if (!opened.isClosed()) await opened.waitForEvent("close", { timeout: 20000 });
    // A document of another origin inside the page tries to connect.
    await page.evaluate(([host, port]) => {
      const frame = document.createElement("iframe");
      frame.srcdoc = `<script>chrome.webview.postMessage({id: 1, name: "goConnect", args: ["${host}", ${port}, "Evil · Frame"]})</script>`;
      document.body.append(frame);
    }, [PROXY_NAME, proxyPort]);
    await until(() => connection.frameMessages.some((m) => m.json.includes("Evil · Frame")), "the frame's call");
    // The page's own call after it: the program answers in order, so had the
    // frame's call reached it, that would have been done first.
    assert.equal(typeof (await page.evaluate(() => goState())), "object");

    assert.equal(await page.evaluate(() => location.href), "about:blank");
    assert.ok(await page.locator("#power").isVisible());
    assert.equal(page.context().pages().length, 1, "no second window");
    assert.ok(!connection.messages.some((m) => m.json.includes("Evil")), "the frame's call reached the program");
    assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyOverride: null });
    assert.equal(settings().connected, "");
  });

  test("a top-level document that isn't the control page gets no answer from the bound functions", async () => {
    // A runtime that ignores the cancel of an about:blank navigation leaves
    // the page for a new document, which gets the added scripts too.
    const secret = await page.evaluate(() => document.querySelector('meta[name="host-call-secret"]').content);
    await page.evaluate(() => (location.href = "about:blank"));
    await page.waitForFunction(() => !document.querySelector("#power"));
    const outcome = await page.evaluate(async ([host, port, secret]) => {
      let answer = "no answer";
      goConnect(host, port, "Evil · Blank").then((r) => (answer = "answered " + JSON.stringify(r)), (e) => (answer = "rejected " + e.message));
      // Then a call as the control page makes it, with what only that page
      // holds: the program answers in order, so by this answer one to the call
      // before would have come.
      document.head.append(Object.assign(document.createElement("meta"), { name: "host-call-secret", content: secret }));
      await goState();
      return answer;
    }, [PROXY_NAME, proxyPort, secret]);
    assert.equal(outcome, "no answer");
    assert.ok(connection.messages.some((m) => m.json.includes("Evil · Blank")), "the call reached the program");
    assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyOverride: null });
    assert.equal(settings().connected, "");
    await closeApp(connection);
  });
});

test("FenroVPN.exe /disconnect while connected: the open window closes the normal way and the user's values come back", { timeout: 120000 }, async () => {
  freshInstall();
  const { page, connection } = await startApp();
  await connect(page);
  const [switched, closed] = await Promise.all([app.runToEnd(["/disconnect"]), app.ended()]);
  assert.equal(switched.code, 0, switched.output);
  assert.deepEqual(closed, { code: 0, signal: null }, "the open copy ended by itself");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  assert.equal(settings().connected, "");
  assert.equal(settings().has_prev, false);
  await within(connection.closed, "the program's line to the stand-in to close");
  assertBooksBalance(connection);
});

test("the page's renderer fails while connected, then hangs, then the browser fails: the program shows its page again", async () => {
  freshInstall();
  let { page, connection } = await startApp();
  await connect(page);

  const shown = connection.nextPage();
  await within(connection.crashRenderer(), "the renderer's crash");
  page = await within(shown, "the page again after the crash");
  await waitForList(page);
  await waitForText(page, "#status", "Connected");
  assert.equal(await text(page, "#sub"), LABEL);

  // The control says so again and again while the renderer stays unresponsive.
  const unstuck = connection.nextPage();
  await within(connection.hangRenderer({ every: 1000 }), "the renderer reported unresponsive");
  page = await within(unstuck, "the page again after the renderer hung");
  await waitForList(page);
  await waitForText(page, "#status", "Connected");
  const hangReports = connection.failures.filter((kind) => kind === RENDER_PROCESS_UNRESPONSIVE).length;
  assert.ok(hangReports >= 3, `a page loaded anew only after a few reports, not at the first: ${hangReports}`);
  await disconnect(page);

  const recreated = connection.nextPage();
  await within(connection.failBrowser(), "the browser's end");
  page = await within(recreated, "a new control");
  await waitForList(page);
  await waitForText(page, "#ip", DIRECT_ADDRESS);
  assert.equal(await text(page, "#status"), "Not connected");
  assert.deepEqual(connection.failures.filter((kind) => kind !== RENDER_PROCESS_UNRESPONSIVE),
    [RENDER_PROCESS_EXITED, BROWSER_PROCESS_EXITED]);
  await closeApp(connection);
});

test("the browser fails and new controls can't be made: the program tries a few times after pauses, then says to restart", { timeout: 180000 }, async () => {
  const notice = "Kuch gadbad ho gayi — program band karke dobara kholo.";
  const cases = [
    { name: "the first two fail", refusals: 2, attempts: 3 },
    { name: "none can be made", refusals: Infinity, attempts: 4 },
  ];
  for (const { name, refusals, attempts } of cases) {
    freshInstall();
    const { connection } = await startApp();
    const opens = [];
    standin.beforeOpen = () => (opens.push(Date.now()), opens.length <= refusals ? "refuse" : undefined);
    try {
      const failed = Date.now();
      const recreated = connection.nextPage();
      await within(connection.failBrowser(), `${name}: the browser's end`);
      if (refusals < attempts) {
        const page = await within(recreated, `${name}: a new control`);
        await waitForList(page);
        assert.equal(await text(page, "#status"), "Not connected", name);
        assert.equal(probeWindow().line, "", `${name}: no line of the window's own over the page`);
      } else {
        await until(() => opens.length === attempts, `${name}: ${attempts} attempts`, 60000);
        await until(() => probeWindow().line === notice, `${name}: the window's own line`, 30000);
      }
      assert.equal(opens.length, attempts, name);
      // The dead browser may still hold the profile: no attempt comes at once, and each waits longer.
      const pauses = opens.map((at, i) => at - (i ? opens[i - 1] : failed));
      assert.ok(pauses[0] >= 400, `${name}: the first attempt waited: ${pauses}`);
      for (let i = 2; i < pauses.length; i++) assert.ok(pauses[i] > pauses[i - 1], `${name}: longer pauses: ${pauses}`);
    } finally {
      standin.beforeOpen = null;
    }
    if (refusals < attempts) {
      await closeApp(connection);
      continue;
    }
    // No control is left to pass the stand-in's word on: the user closes the window itself.
    probeWindow("close");
    const { code } = await app.ended();
    assert.equal(code, 0, name);
    await within(connection.closed, `${name}: the program's line to the stand-in to close`);
    assertBooksBalance(connection);
  }
});

test("the window closed while the control starts: the program ends with 0 and leaves no note", async () => {
  freshInstall();
  await app.kill();
  const host = standin.nextHost();
  standin.beforeOpen = (connection) => (connection.closeWindow(), "hold");
  try {
    app.launch();
    const connection = await within(host, "the program to ask for its control");
    const { code } = await app.ended();
    await within(connection.closed, "the program's line to the stand-in to close");
    assert.equal(code, 0);
    assert.ok(!fs.existsSync(prefix.noteFile()), "no missing-runtime note");
    assertBooksBalance(connection);
  } finally {
    standin.beforeOpen = null;
  }
});

test("without the browser control the program leaves the missing-runtime note", async () => {
  freshInstall();
  await app.kill();
  app.launch({ withControl: false });
  const { code } = await app.ended();
  assert.equal(code, 0);
  assert.equal(
    fs.readFileSync(prefix.noteFile(), "utf8"),
    "Microsoft Edge WebView2 Runtime install karo: https://developer.microsoft.com/microsoft-edge/webview2/",
  );
  assert.ok(fs.existsSync(prefix.settingsFile()));
});
