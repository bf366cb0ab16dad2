// The browser-control stand-in's driver, driven over TCP by a fake host that
// speaks the loader's side of the wire, with real Chromium, a real tinyproxy
// and small servers, all on loopback.
//   node driver.test.mjs
// Environment: TINYPROXY and OPENSSL, the programs to use (default: on PATH).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import {
  BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED, RENDER_PROCESS_UNRESPONSIVE, TEST_NAMES, startStandin,
} from "../../tools/standin/driver.mjs";

const SERVER_ADDRESS = "127.0.0.2";
const SERVER_NAME = "api.fenro.test"; // the stand-in's own name for SERVER_ADDRESS
const PROXY_ADDRESS = "127.0.0.3";
const PROXY_NAME = "de.fenro.test";
const DIRECT = "127.0.0.1"; // where a direct request comes from
const WAIT_MS = 15000;

let folder, standin, proxy, proxyPort, deadPort;
let plainPort, securePort, localPort; // the servers: http and https on 127.0.0.2, http on 127.0.0.1 (for "localhost")
const servers = [];
const seen = []; // every path the servers were asked for

const dataAddress = (html) => `data:text/html;charset=utf-8;base64,${Buffer.from(html, "utf8").toString("base64")}`;

// Every server answers with the caller's address (/ip..., readable by pages of
// any origin except at /ip-private), sends /redirect-NAME on to /NAME, or
// answers with a small document that reports its chrome.webview and the added
// scripts' globals.
function answer(request, response) {
  seen.push(request.url);
  if (!request.url.startsWith("/ip-private")) response.setHeader("access-control-allow-origin", "*");
  if (request.url.startsWith("/ip")) return response.end(request.socket.remoteAddress);
  if (request.url.startsWith("/pac-")) {
    // A setup script whose FindProxyForURL gives every URL the answer named in the path.
    const said = decodeURIComponent(request.url.slice("/pac-".length));
    response.setHeader("content-type", "application/x-ns-proxy-autoconfig");
    return response.end(`function FindProxyForURL(url, host) { return ${JSON.stringify(said)}; }`);
  }
  if (request.url.startsWith("/no-script")) {
    response.writeHead(404);
    return response.end();
  }
  if (request.url.startsWith("/redirect-")) {
    response.writeHead(302, { location: "/" + request.url.slice("/redirect-".length) });
    return response.end();
  }
  response.setHeader("content-type", "text/html; charset=utf-8");
  response.end(`<title>${request.url}</title><script>
    chrome.webview.postMessage({ from: location.pathname, order: window.order ?? null });
  </script>`);
}

function listen(server, address) {
  return new Promise((resolve) => server.listen(0, address, () => resolve(server.address().port)));
}

function serve(server, address) {
  servers.push(server);
  return listen(server, address);
}

async function freePort(address) {
  const server = net.createServer();
  const port = await listen(server, address);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function canConnect(address, port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, address);
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

async function until(check, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "standin-test-"));

  const key = path.join(folder, "key.pem"), cert = path.join(folder, "cert.pem");
  const made = spawnSync(process.env.OPENSSL || "openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", `/CN=${SERVER_ADDRESS}`,
    "-addext", `subjectAltName=IP:${SERVER_ADDRESS},DNS:${SERVER_NAME}`], { encoding: "utf8" });
  assert.equal(made.status, 0, `openssl could not make a certificate: ${made.stderr}`);

  plainPort = await serve(http.createServer(answer), SERVER_ADDRESS);
  securePort = await serve(https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, answer), SERVER_ADDRESS);
  localPort = await serve(http.createServer(answer), "127.0.0.1");

  proxyPort = await freePort(PROXY_ADDRESS);
  deadPort = await freePort(PROXY_ADDRESS);
  const conf = path.join(folder, "tinyproxy.conf");
  fs.writeFileSync(conf, [`Port ${proxyPort}`, `Listen ${PROXY_ADDRESS}`, `Bind ${PROXY_ADDRESS}`,
    "Timeout 30", "Allow 127.0.0.0/8", "LogLevel Warning", ""].join("\n"));
  proxy = spawn(process.env.TINYPROXY || "tinyproxy", ["-d", "-c", conf], { stdio: "ignore" });
  await until(() => canConnect(PROXY_ADDRESS, proxyPort), "tinyproxy to listen");

  standin = await startStandin({ port: 0, headless: true, ca: fs.readFileSync(cert, "utf8") });
});

after(async () => {
  await standin?.close();
  proxy?.kill();
  for (const server of servers) {
    server.closeAllConnections();
    server.close();
  }
  fs.rmSync(folder, { recursive: true, force: true });
});

// Speaks the loader's side of the wire: answers proxy questions with
// `proxy`, navigations with `cancelNavigation(uri)`, new windows with
// `handleNewWindow`, and keeps every event.
class FakeHost {
  constructor(socket) {
    this.socket = socket;
    this.control = 0;
    this.events = [];
    this.proxy = { enable: 0, server: "", override: "" };
    this.cancelNavigation = () => false;
    this.handleNewWindow = true;
    this.nextId = 0;
    let buffer = "";
    socket.setEncoding("utf8");
    socket.on("data", (text) => {
      buffer += text;
      for (let end; (end = buffer.indexOf("\n")) >= 0; buffer = buffer.slice(end + 1)) {
        this.receive(JSON.parse(buffer.slice(0, end)));
      }
    });
  }

  // Connects and opens a window; resolves to the host and the driver's connection.
  static async open(size = { width: 0, height: 0 }, variant = "") {
    const socket = net.connect(standin.port, "127.0.0.1");
    await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
    const host = new FakeHost(socket);
    const connection = standin.nextConnection();
    await host.openControl(size, variant);
    host.connection = await connection;
    host.page = host.connection.page;
    return host;
  }

  // Asks for a (further) control and waits until it is ready.
  async openControl(size = { width: 0, height: 0 }, variant = "") {
    const from = this.events.length;
    this.control++;
    this.send({ op: "open", variant, window: { x: 0, y: 0, ...size, x11Window: 0 } });
    await this.waitFor((e) => e.event === "ready" && e.control === this.control, "ready", from);
  }

  send(message) {
    this.socket.write(JSON.stringify({ control: this.control, ...message }) + "\n");
  }

  receive(event) {
    this.events.push(event);
    if (event.event === "proxyQuery") this.send({ op: "proxy", id: event.id, ...this.proxy });
    if (event.event === "navigationStarting") {
      this.send({ op: "navigationDecision", nav: event.nav, cancel: this.cancelNavigation(event.uri) });
    }
    if (event.event === "newWindow") this.send({ op: "newWindowDecision", nav: event.nav, handled: this.handleNewWindow });
  }

  // The first event from index `from` on that matches.
  waitFor(match, what, from = 0) {
    return until(() => this.events.slice(from).find(match), what);
  }

  // The webMessages whose value matches, as { source, value }.
  messages(match = () => true) {
    return this.events.filter((e) => e.event === "webMessage")
      .map((e) => ({ source: e.source, value: JSON.parse(e.json) }))
      .filter((m) => match(m.value));
  }

  // Adds a script and, as the loader does once the host's completion handler has run, says it may go in place.
  async addScript(script) {
    const id = ++this.nextId;
    this.send({ op: "addScript", id, script });
    await this.waitFor((e) => e.event === "scriptAdded" && e.id === id, "scriptAdded");
    this.send({ op: "scriptInPlace", id });
  }

  async execute(script) {
    const id = ++this.nextId;
    this.send({ op: "executeScript", id, script });
    return this.waitFor((e) => e.event === "scriptResult" && e.id === id, "scriptResult");
  }

  // Loads a document from text and waits until it shows.
  async load(title, body = "") {
    this.send({ op: "navigateToString", html: `<!doctype html><title>${title}</title>${body}` });
    await this.page.waitForFunction((t) => document.title === t, title, { timeout: WAIT_MS });
  }

  // Hangs up, as the program does when it ends.
  async close() {
    this.socket.end();
    await this.connection.closed;
  }
}

describe("the browser-control stand-in's driver", () => {
  test("each host gets a fresh window, sized by its bounds and closed when the host goes", async () => {
    const first = await FakeHost.open();
    const size = () => first.page.evaluate(() => [innerWidth, innerHeight]);
    assert.deepEqual(await size(), [440, 780]);
    first.send({ op: "bounds", width: 520, height: 640 });
    await until(async () => (await size()).join() === "520,640", "the viewport to follow the bounds");
    await first.execute("window.mark = 'first host'");
    await first.close();
    assert.ok(first.page.isClosed(), "the window closed with its host");

    const second = await FakeHost.open({ width: 300, height: 400 });
    assert.notEqual(second.connection, first.connection);
    assert.deepEqual(await second.page.evaluate(() => [innerWidth, innerHeight, typeof window.mark]), [300, 400, "undefined"]);
    await second.close();
  });

  test("added scripts run in order before the page's own scripts, in every document and frame", async () => {
    const host = await FakeHost.open();
    await host.addScript(`var order = ["first sees webview." + typeof chrome.webview.postMessage]; var fromFirst = "yes";`);
    await host.addScript("a script that does not parse (");
    await host.addScript(`order.push("second sees first:" + fromFirst);`);
    const body = `<script>order.push("page sees first:" + fromFirst); chrome.webview.postMessage({ from: "page", order });</script>
      <iframe srcdoc="<script>chrome.webview.postMessage({ from: 'srcdoc', order })</script>"></iframe>
      <iframe src="http://${SERVER_NAME}:${plainPort}/frame"></iframe>`;
    const scripts = ["first sees webview.function", "second sees first:yes"];
    // Only the top-level document is heard; what frames post stops at the driver.
    const cases = [
      { from: "page", source: "about:blank", order: [...scripts, "page sees first:yes"], heard: true },
      { from: "srcdoc", source: "about:srcdoc", order: scripts, heard: false },
      { from: "/frame", source: `http://${SERVER_NAME}:${plainPort}/frame`, order: scripts, heard: false },
    ];
    const posted = () => [...host.messages(), ...host.connection.frameMessages.map(({ source, json }) => ({ source, value: JSON.parse(json) }))];
    for (const documentNumber of [1, 2]) {
      const before = posted().map((m) => m.value);
      await host.load(`document ${documentNumber}`, body);
      for (const c of cases) {
        const message = await until(() => posted().find((m) => !before.includes(m.value) && m.value.from === c.from && !m.seen),
          `document ${documentNumber}: the message from ${c.from}`);
        message.seen = true;
        assert.equal(message.source, c.source, `document ${documentNumber}, ${c.from}`);
        assert.deepEqual(message.value.order, c.order, `document ${documentNumber}, ${c.from}`);
        assert.equal(host.messages((v) => v.from === c.from).length > 0, c.heard, `${c.from} reaches the host`);
      }
    }
    const received = host.events.filter((e) => e.event === "webMessage").map(({ source, json }) => ({ source, json }));
    assert.deepEqual(host.connection.messages, received, "the driver keeps every message it sent");
    await host.close();
  });

  test("a script goes in place only once the host has had its completion: a document made before goes without", async () => {
    const host = await FakeHost.open();
    const report = `<script>chrome.webview.postMessage({ from: document.title, added: typeof window.added })</script>`;
    const id = ++host.nextId;
    host.send({ op: "addScript", id, script: "var added = 1;" });
    await host.waitFor((e) => e.event === "scriptAdded" && e.id === id, "scriptAdded");
    await host.load("before", report);
    host.send({ op: "scriptInPlace", id });
    await host.load("after", report);
    const added = (title) => until(() => host.messages((v) => v.from === title)[0], title).then((m) => m.value.added);
    assert.equal(await added("before"), "undefined");
    assert.equal(await added("after"), "number");
    await host.close();
  });

  test("each control variant reports a page from text its own way", async () => {
    const html = `<!doctype html><title>variant</title><script>chrome.webview.postMessage({ from: "variant" })</script>`;
    const cases = [
      { variant: "", starts: [dataAddress(html)], source: "about:blank" },
      { variant: "current", starts: [dataAddress(html)], source: "about:blank" },
      { variant: "blank-navigation", starts: ["about:blank"], source: "about:blank" },
      { variant: "no-navigation-event", starts: [], source: "about:blank" },
      { variant: "data-source", starts: [dataAddress(html)], source: dataAddress(html) },
    ];
    for (const c of cases) {
      const host = await FakeHost.open(undefined, c.variant);
      host.send({ op: "navigateToString", html });
      const message = await until(() => host.messages((v) => v.from === "variant")[0], `${c.variant}: the message`);
      const starts = host.events.filter((e) => e.event === "navigationStarting");
      assert.deepEqual(starts.map((e) => e.uri), c.starts, c.variant);
      for (const start of starts) assert.deepEqual([start.userInitiated, start.redirected], [true, false], c.variant);
      assert.equal(message.source, c.source, c.variant);
      assert.equal(host.events.filter((e) => e.event === "sourceChanged").at(-1).source, c.source, `${c.variant}: get_Source`);
      await host.close();
    }
  });

  test("PostWebMessageAsJson raises the page's message event", async () => {
    const host = await FakeHost.open();
    await host.load("echo", `<script>
      chrome.webview.addEventListener("message", (event) => chrome.webview.postMessage({ echo: event.data }));
      const deaf = () => chrome.webview.postMessage({ removed: "heard" });
      chrome.webview.addEventListener("message", deaf);
      chrome.webview.removeEventListener("message", deaf);
    </script>`);
    const values = [{ n: 1, text: "Connect ho gaya · ü" }, "plain text", [1, null, true]];
    for (const value of values) {
      host.send({ op: "postWebMessage", json: JSON.stringify(value) });
      const echo = await until(() => host.messages((v) => JSON.stringify(v.echo) === JSON.stringify(value))[0], "the echo");
      assert.equal(echo.source, "about:blank");
    }
    assert.deepEqual(host.messages((v) => "removed" in v), []);
    await host.close();
  });

  test("ExecuteScript runs in the page and its last value comes back as JSON", async () => {
    const host = await FakeHost.open();
    await host.load("scripts", `<script>var fromPage = 41;</script>`);
    const cases = [
      { script: "fromPage + 1", json: "42" },
      { script: "var made = 'x'; ({ made, list: [1, 'b', null] })", json: '{"made":"x","list":[1,"b",null]}' },
      { script: "made + document.title", json: '"xscripts"' },
      { script: "undefined", json: "null" },
      { script: "Promise.resolve(5)", json: "{}" },
      { script: "throw new Error('boom')", json: "null", error: /boom/ },
      { script: "this is not a script", json: "null", error: /SyntaxError/ },
    ];
    for (const c of cases) {
      const result = await host.execute(c.script);
      assert.equal(result.json, c.json, c.script);
      if (c.error) assert.match(result.error, c.error, c.script);
      else assert.equal(result.error, undefined, c.script);
    }
    await host.close();
  });

  test("a navigation goes to the host first and is dropped when cancelled", async () => {
    const away = (name) => `http://${SERVER_NAME}:${plainPort}/away-${name}`;
    const cases = [
      { name: "cancelled", cancel: true, start: (host) => host.execute(`location.href = "${away("cancelled")}"`), uri: away("cancelled"), stays: true },
      { name: "allowed", cancel: false, start: (host) => host.execute(`location.href = "${away("allowed")}"`), uri: away("allowed"), stays: false },
      { name: "a link", cancel: true, start: (host) => host.page.click("a"), uri: away("link"), stays: true },
      { name: "text", cancel: true, start: (host) => host.send({ op: "navigateToString", html: "<title>other</title>" }), uri: dataAddress("<title>other</title>"), stays: true },
    ];
    for (const c of cases) {
      const host = await FakeHost.open();
      await host.load("start", `<a href="${away("link")}">away</a>`);
      host.cancelNavigation = () => c.cancel;
      const documents = []; // every document the window went to from here on
      host.page.on("framenavigated", (frame) => frame === host.page.mainFrame() && documents.push(frame.url()));
      const from = host.events.length;
      await c.start(host);
      await host.waitFor((e) => e.event === "navigationStarting" && e.uri === c.uri, `${c.name}: navigationStarting`, from);
      if (c.stays) {
        // The driver does the host's asks in order: a document from text that
        // wrongly went ahead would show by this answer.
        assert.equal((await host.execute("document.title")).json, '"start"', c.name);
        // Then a navigation the host lets go ahead: one that wrongly went
        // ahead before it would have been fetched, and shown, first.
        host.cancelNavigation = () => false;
        await host.execute(`location.href = "${away("next")}"`);
        await host.page.waitForURL(away("next"), { timeout: WAIT_MS });
        assert.deepEqual(documents, [away("next")], c.name);
        assert.ok(!seen.includes(new URL(c.uri).pathname), `${c.name}: nothing was fetched`);
      } else {
        await host.page.waitForURL(c.uri, { timeout: WAIT_MS });
        const message = await until(() => host.messages((v) => v.from === new URL(c.uri).pathname)[0], "the new document's message");
        assert.equal(message.source, c.uri, "the new document speaks with its own address");
        assert.ok(host.connection.requests.some((r) => r.url === c.uri), "the navigation went out as a request");
      }
      await host.close();
    }
  });

  test("a navigation and its redirects share one navigation id; only the host's own are user-initiated", async () => {
    const host = await FakeHost.open();
    await host.load("start");
    const from = host.events.length;
    await host.execute(`location.href = "http://${SERVER_NAME}:${plainPort}/redirect-landing"`);
    // The page is not told of the redirect's first leg, which ends as aborted.
    await until(() => host.page.url() === `http://${SERVER_NAME}:${plainPort}/landing`, "the landing page");
    const starts = host.events.slice(from).filter((e) => e.event === "navigationStarting");
    assert.deepEqual(starts.map((e) => [new URL(e.uri).pathname, e.redirected, e.userInitiated]),
      [["/redirect-landing", false, false], ["/landing", true, false]]);
    assert.equal(starts[0].navigationId, starts[1].navigationId);
    const own = host.events.filter((e) => e.event === "navigationStarting" && e.uri.startsWith("data:"));
    assert.equal(own.length, 1);
    assert.equal(own[0].userInitiated, true);
    assert.notEqual(own[0].navigationId, starts[0].navigationId);
    assert.equal(host.events.filter((e) => e.event === "sourceChanged").at(-1).source, `http://${SERVER_NAME}:${plainPort}/landing`);
    await host.close();
  });

  test("a crashed or hung renderer is reported; the next page from text shows in a fresh one with the scripts in place", async () => {
    const cases = [
      { name: "crashed", fail: (connection) => connection.crashRenderer(), reports: 1, kind: RENDER_PROCESS_EXITED },
      // Said again while it stays unresponsive.
      { name: "hung", fail: (connection) => connection.hangRenderer({ every: 300 }), reports: 3, kind: RENDER_PROCESS_UNRESPONSIVE },
    ];
    for (const { name, fail, reports, kind } of cases) {
      const host = await FakeHost.open();
      await host.addScript("var added = 'yes';");
      await host.load("before");
      const shown = host.connection.nextPage();
      await fail(host.connection);
      await until(() => host.events.filter((e) => e.event === "processFailed").length >= reports, `${name}: ${reports} reports`);
      assert.deepEqual(host.events.filter((e) => e.event === "processFailed").map((e) => [e.kind, e.control]).slice(0, reports),
        Array(reports).fill([kind, 1]), name);
      host.send({ op: "navigateToString", html: `<title>after</title><script>chrome.webview.postMessage({ from: "after", added })</script>` });
      const page = await shown;
      assert.notEqual(page, host.page, name);
      const message = await until(() => host.messages((v) => v.from === "after")[0], `${name}: the message after`);
      assert.deepEqual([message.source, message.value.added], ["about:blank", "yes"], name);
      assert.equal(await page.evaluate(() => document.title), "after", `${name}: the fresh page answers`);
      assert.ok(host.connection.failures.length >= reports && host.connection.failures.every((k) => k === kind), name);
      await host.close();
    }
  });

  test("a failed browser is reported and closes the control; a new control opens and old ones are ignored", async () => {
    const host = await FakeHost.open();
    await host.load("first control");
    await host.connection.failBrowser();
    const failed = await host.waitFor((e) => e.event === "processFailed", "processFailed");
    assert.deepEqual([failed.kind, failed.control], [BROWSER_PROCESS_EXITED, 1]);
    assert.equal(host.connection.page, null, "the control is gone");
    // A runtime that can't start a browser yet says so to the control's maker.
    standin.beforeOpen = () => ((standin.beforeOpen = null), "refuse");
    const from = host.events.length;
    host.control++;
    host.send({ op: "open", variant: "", window: { x: 0, y: 0, width: 0, height: 0, x11Window: 0 } });
    const refused = await host.waitFor((e) => e.event === "failed", "the refusal", from);
    assert.deepEqual([refused.control, refused.result], [2, 0x80004005]);
    const shown = host.connection.nextPage();
    await host.openControl();
    const page = await shown;
    host.send({ op: "close", control: 1 }); // a late word about the old control
    host.page = page;
    await host.load("second control");
    assert.equal(await page.title(), "second control");
    assert.equal(host.connection.page, page);
    await host.close();
  });

  test("with the accelerator keys off the browser does nothing with them; the page still gets them", async () => {
    const keys = ["Control+p", "Control+f", "Control+=", "F5", "a"];
    for (const acceleratorKeys of [true, false]) {
      const host = await FakeHost.open();
      host.send({ op: "navigateToString", html: `<title>keys</title><script>
        window.pressed = []; addEventListener("keydown", (e) => e.key !== "Control" && pressed.push(e.key + (e.defaultPrevented ? " blocked" : "")));
      </script>`, settings: { acceleratorKeys } });
      await host.page.waitForFunction(() => document.title === "keys" && window.pressed, null, { timeout: WAIT_MS });
      for (const key of keys) await host.page.keyboard.press(key);
      const blocked = acceleratorKeys ? "" : " blocked";
      assert.deepEqual(await host.page.evaluate(() => pressed), ["p", "f", "=", "F5"].map((k) => k + blocked).concat("a"));
      assert.equal(host.connection.settings.acceleratorKeys, acceleratorKeys);
      await host.close();
    }
  });

  test("what the host asks of the control's window is kept: background, visibility, moves, the books", async () => {
    const host = await FakeHost.open();
    host.send({ op: "background", a: 255, r: 4, g: 24, b: 43 });
    host.send({ op: "visible", visible: false });
    host.send({ op: "visible", visible: true });
    host.send({ op: "parentMoved", window: { x: 10, y: 20, width: 440, height: 780, x11Window: 0 } });
    await until(() => host.connection.parentMoves === 1, "the move");
    assert.deepEqual(host.connection.background, { a: 255, r: 4, g: 24, b: 43 });
    assert.deepEqual(host.connection.visibility, [false, true]);
    const books = { objects: 9, leaks: ["controller"], extraReleases: [], handlersHeld: 5 };
    const reported = new Promise((resolve) => host.connection.once("references", resolve));
    host.send({ op: "references", ...books });
    assert.deepEqual(await reported, { ...books, control: host.control });
    await host.close();
  });

  test("a control can be held back while the driver closes the host's window", async () => {
    const socket = net.connect(standin.port, "127.0.0.1");
    await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
    const host = new FakeHost(socket);
    standin.beforeOpen = (connection) => (connection.closeWindow(), "hold");
    try {
      host.control = 1;
      host.send({ op: "open", variant: "", window: { width: 0, height: 0 } });
      await host.waitFor((e) => e.event === "closeWindow", "closeWindow");
      // The driver answers in order: a window that wrongly opened would have
      // been "ready" before this answer.
      await host.addScript("var later = true;");
      assert.ok(!host.events.some((e) => e.event === "ready"), "no window while held");
    } finally {
      standin.beforeOpen = null;
    }
    socket.end();
  });

  test("a new window goes to the host and stays closed when handled", async () => {
    const popup = (name) => `http://${SERVER_NAME}:${plainPort}/popup-${name}`;
    const cases = [
      { name: "handled", handled: true, url: popup("handled"), uri: popup("handled") },
      { name: "not handled", handled: false, url: popup("open"), uri: popup("open") },
      { name: "an empty window", handled: true, url: "", uri: "about:blank" },
    ];
    for (const c of cases) {
      const host = await FakeHost.open();
      await host.load("opener");
      host.handleNewWindow = c.handled;
      const opened = host.connection.context.waitForEvent("page", { timeout: WAIT_MS });
      await host.execute(`window.open("${c.url}"); "asked"`);
      await host.waitFor((e) => e.event === "newWindow" && e.uri === c.uri, `${c.name}: newWindow`);
      const page = await opened;
      if (c.handled) {
        if (!page.isClosed()) await page.waitForEvent("close", { timeout: WAIT_MS });
        assert.ok(!seen.includes(new URL(c.uri).pathname), `${c.name}: nothing was fetched`);
      } else {
        await page.waitForURL(c.uri, { timeout: WAIT_MS });
        assert.ok(seen.includes(new URL(c.uri).pathname), c.name);
      }
      assert.equal(host.connection.context.pages().length, c.handled ? 1 : 2, c.name);
      await host.close();
    }
  });

  test("every request follows the proxy settings the host reports at that moment, as Chromium reads them", async () => {
    const host = await FakeHost.open();
    await host.load("requests");
    const live = `${PROXY_NAME}:${proxyPort}`, dead = `${PROXY_ADDRESS}:${deadPort}`;
    const named = `http://${SERVER_NAME}:${plainPort}/ip`;
    const secured = `https://${SERVER_NAME}:${securePort}/ip`;
    const address = `http://${SERVER_ADDRESS}:${plainPort}/ip`;
    const localhost = `http://localhost:${localPort}/ip`;
    const proxied = PROXY_ADDRESS;
    const cases = [
      { name: "off, even with a dead proxy named", enable: 0, server: dead, url: named, from: DIRECT },
      { name: "on", enable: 1, server: live, url: named, from: proxied },
      { name: "on, the proxy by its address", enable: 1, server: `${PROXY_ADDRESS}:${proxyPort}`, url: named, from: proxied },
      { name: "on, by scheme", enable: 1, server: `http=${live};https=${dead}`, url: named, from: proxied },
      { name: "https through a tunnel", enable: 1, server: live, url: secured, from: proxied },
      { name: "https directly when off", enable: 0, server: live, url: secured, from: DIRECT },
      { name: "a scheme without a proxy goes directly", enable: 1, server: `http=${dead}`, url: secured, from: DIRECT },
      { name: "a loopback address passes by implicitly", enable: 1, server: dead, url: address, from: DIRECT },
      { name: "localhost passes by implicitly", enable: 1, server: dead, url: localhost, from: DIRECT },
      { name: "<-loopback> takes the implicit rule away", enable: 1, server: live, override: "<-loopback>", url: address, from: proxied },
      { name: "<local> passes by a name without a dot", enable: 1, server: dead, override: "<-loopback>;<local>", url: localhost, from: DIRECT },
      { name: "<local> does not pass by a name with one", enable: 1, server: live, override: "<local>", url: named, from: proxied },
      { name: "a pattern passes by", enable: 1, server: dead, override: "*.example; *.fenro.test", url: named, from: DIRECT },
      { name: "a leading dot is any subdomain", enable: 1, server: dead, override: ".fenro.test", url: named, from: DIRECT },
      { name: "entries split by commas and spaces", enable: 1, server: dead, override: "x.example, api.fenro.test other", url: named, from: DIRECT },
      { name: "a pattern ignores letter case", enable: 1, server: dead, override: "API.Fenro.TEST", url: named, from: DIRECT },
      { name: "a pattern with the port and scheme", enable: 1, server: dead, override: `http://api.fenro.test:${plainPort}`, url: named, from: DIRECT },
      { name: "patterns that do not match", enable: 1, server: live,
        override: `fenro.test;api.fenro.test:1;https://api.fenro.test;127.0.0.0/8;api.*.example`, url: named, from: proxied },
      { name: "an address range", enable: 1, server: dead, override: "<-loopback>;127.0.0.0/24", url: address, from: DIRECT },
      { name: "a dead proxy fails the request", enable: 1, server: dead, url: named, from: "failed" },
      { name: "a proxy text that names none fails", enable: 1, server: "127.0.0.3:99999", url: named, from: "failed" },
      { name: "a name the stand-in does not know fails, unasked", enable: 0, server: "", url: `http://nowhere.fenro.test:${plainPort}/ip`, from: "failed", direct: true },
    ];
    for (const c of cases) {
      host.proxy = { enable: c.enable, server: c.server, override: c.override ?? "" };
      const from = await host.page.evaluate((url) => fetch(url).then((r) => r.text(), () => "failed"), c.url);
      assert.equal(from, c.from, c.name);
      const record = host.connection.requests.at(-1);
      assert.equal(record.url, c.url, c.name);
      assert.equal(record.via === "direct", c.direct ?? c.from === DIRECT, `${c.name}: recorded as ${record.via}`);
    }
    assert.match(host.connection.requests.at(-1).error, /is not known/);
    assert.deepEqual([...TEST_NAMES], [[SERVER_NAME, SERVER_ADDRESS], [PROXY_NAME, PROXY_ADDRESS]]);
    await host.close();
  });

  test("WinINet's answer is taken in Chromium's order: automatic detection, then the setup script, then the manual proxy", async () => {
    const host = await FakeHost.open();
    await host.load("precedence");
    const live = `${PROXY_ADDRESS}:${proxyPort}`, dead = `${PROXY_ADDRESS}:${deadPort}`;
    const url = `http://${SERVER_NAME}:${plainPort}/ip`;
    const script = (said) => `http://${SERVER_NAME}:${plainPort}/pac-${encodeURIComponent(said)}`;
    const pac = (said) => `function FindProxyForURL(url, host) { return ${JSON.stringify(said)}; }`;
    // flags: 1 direct, 2 manual proxy, 4 setup script, 8 automatic detection
    const cases = [
      { name: "the manual proxy alone", flags: 3, server: live, from: PROXY_ADDRESS },
      { name: "direct alone, a server named", flags: 1, server: live, from: DIRECT },
      { name: "detection on where WPAD finds nothing: the manual proxy after it", flags: 11, server: live, from: PROXY_ADDRESS },
      { name: "detection on where WPAD answers: the manual proxy is ignored", flags: 11, server: live,
        wpad: pac("DIRECT"), from: DIRECT },
      { name: "WPAD's script names a proxy", flags: 9, wpad: pac(`PROXY ${live}; DIRECT`), from: PROXY_ADDRESS },
      { name: "detection off: WPAD is not asked", flags: 3, server: live, wpad: pac(`PROXY ${dead}`), from: PROXY_ADDRESS },
      { name: "a setup script in force wins over the manual proxy", flags: 7, server: live, script: script("DIRECT"),
        from: DIRECT },
      { name: "a setup script that names the proxy", flags: 5, script: script(`PROXY ${live}`), from: PROXY_ADDRESS },
      { name: "a setup script that doesn't load: the manual proxy", flags: 7, server: live,
        script: `http://${SERVER_NAME}:${plainPort}/no-script`, from: PROXY_ADDRESS },
      { name: "a script URL without its flag is not used", flags: 3, server: live, script: script("DIRECT"), from: PROXY_ADDRESS },
      { name: "WPAD comes before the setup script", flags: 15, server: dead, wpad: pac(`PROXY ${live}`),
        script: script(`PROXY ${dead}`), from: PROXY_ADDRESS },
      { name: "a script's answer of no HTTP proxy fails the request", flags: 5, script: script("SOCKS5 127.0.0.3:1"),
        from: "failed" },
      { name: "the manual proxy's bypass list still applies", flags: 3, server: dead, bypass: "*.fenro.test", from: DIRECT },
    ];
    try {
      for (const c of cases) {
        standin.options.wpad = c.wpad ?? null;
        host.proxy = { flags: c.flags, server: c.server ?? "", bypass: c.bypass ?? "", script: c.script ?? "" };
        const from = await host.page.evaluate((url) => fetch(url).then((r) => r.text(), () => "failed"), url);
        assert.equal(from, c.from, c.name);
      }
    } finally {
      standin.options.wpad = null;
    }
    await host.close();
  });

  test("the browser's own CORS check still applies to the replies", async () => {
    const host = await FakeHost.open();
    await host.load("cors");
    const read = (url) => host.page.evaluate((url) => fetch(url).then((r) => r.text(), () => "failed"), url);
    assert.equal(await read(`http://${SERVER_NAME}:${plainPort}/ip`), DIRECT);
    assert.equal(await read(`http://${SERVER_NAME}:${plainPort}/ip-private`), "failed");
    assert.ok(seen.includes("/ip-private"), "the request itself went out");
    await host.close();
  });
});
