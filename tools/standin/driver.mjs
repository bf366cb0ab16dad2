// The browser-control stand-in's driver: shows the page of a FenroVPN.exe that
// runs under Wine in Debian's Chromium, through playwright-core. Test
// equipment for the end-to-end tests and `make run`; never shipped. It holds
// itself to what the real control is documented and seen to do, not to
// what our shell expects.
//
// Our own WebView2Loader.dll (tools/standin/loader/) connects to the driver
// over TCP on 127.0.0.1, one connection per program run, and both sides send
// one JSON object a line. Each controller the host makes is a "control",
// numbered by the loader; every message about one carries its number, and
// messages about a control that is no longer the current one are dropped.
// The loader sends "op" messages:
//   open {control, variant, window}
//                                 the host wants a control: a fresh browser context and page the size of
//                                 window (its client area; 0 x 0: 440 x 780) at about:blank; answered
//                                 {event: "ready"}, or {event: "failed", result} (an HRESULT) when no
//                                 control can be made. variant picks how the control reports pages
//                                 loaded from text (VARIANTS; "" is "current")
//   bounds {width, height, window} the control was resized; the viewport follows
//   focus                         the control was given the keyboard focus
//   addScript {id, script}        answered {event: "scriptAdded", id} at once; the script is put in
//                                 place only when the loader says scriptInPlace, after the host's
//                                 completion handler has run
//   scriptInPlace {id}            from now on the script runs first in every document and frame created
//   executeScript {id, script}    run script in the main document; answered {event: "scriptResult", id,
//                                 json} with the last value as JSON; json "null" (and "error") on a throw
//   navigateToString {html, settings}
//                                 navigationStarting as the variant says, then the text as a new
//                                 about:blank document (origin "null"), with settings applied
//   postWebMessage {json}         raise a "message" event on chrome.webview in the main document
//   navigationDecision {nav, cancel}, newWindowDecision {nav, handled}
//                                 the host's handlers have run: go ahead, or drop the navigation/window
//   background {a, r, g, b}       the control's default background colour
//   visible {visible}             the host showed or hid the control
//   parentMoved {window}          the host said its window moved
//   proxy {id, flags, server, bypass, script}
//                                 the answer to a proxyQuery: WinINet's options of the LAN connection
//                                 right now, as the program's own process asks them (PROXY_TYPE_* flags:
//                                 1 direct, 2 manual proxy, 4 setup script, 8 automatic detection).
//                                 {enable, server, override} (the legacy values) is read as flags 1 or 3
//   close                         the host closed its control
//   references {objects, leaks, extraReleases, handlersHeld, otherThreadCalls}
//                                 sent as the host's process ends: the loader's books on references, and
//                                 the calls the host made from a thread not the control's (refused)
// The driver sends "event" messages, besides the answers above:
//   navigationStarting {nav, uri, navigationId, userInitiated, redirected}
//                                 before a top-level navigation; the page stays put until the host decides.
//                                 The page's own navigations to about:blank make no request, so they go
//                                 ahead unasked, as on a runtime that ignored their cancel
//   sourceChanged {source}        the top-level document's address, for get_Source
//   newWindow {nav, uri}          the page asked for a new window; it only stays open if not handled
//   webMessage {source, json}     chrome.webview.postMessage(value) ran in the top-level document
//   processFailed {kind}          the page's renderer (1) or the browser (0) is gone, or the page's
//                                 renderer is unresponsive (2), said again while it stays so
//   closeWindow                   close the host's window, as its user would
//   proxyQuery {id}               before every request the page makes; the request then goes directly, or
//                                 through the proxy the answer names, in Chromium's order: automatic
//                                 detection (WPAD) first, then the setup script, then the manual proxy
// The driver itself makes every request the pages make (WebSockets aside),
// and only to loopback addresses: names it knows (TEST_NAMES, localhost)
// and 127.0.0.0/8; anything else fails like an unknown host, without a
// lookup. Chromium's own CORS check still applies to the replies.
import { execFile } from "node:child_process";
import { EventEmitter } from "node:events";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import tls from "node:tls";
import fs from "node:fs";
import { createRequire } from "node:module";
import { promisify } from "node:util";
import { createPacResolver } from "pac-resolver";
import { QuickJS } from "quickjs-wasi";
import { chromiumOnPath, launchChromium } from "../chromium.mjs";

const DEFAULT_SIZE = { width: 440, height: 780 };
const BINDING = "__fenroStandinPost";
const REQUEST_TIMEOUT_MS = 30000;
const NO_ORIGIN = "https://no-access-control-allow-origin.invalid";
const HOP_BY_HOP = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
  "host", "content-length", "accept-encoding"]);
export const RENDER_PROCESS_EXITED = 1;
export const BROWSER_PROCESS_EXITED = 0;
export const RENDER_PROCESS_UNRESPONSIVE = 2;
// How often a renderer that stays unresponsive is reported, as the control
// does it. The control's process failed to make a new one: E_FAIL.
const UNRESPONSIVE_REPORT_MS = 15000;
const CONTROL_FAILED = 0x80004005;

// Names under the reserved .test domain that the stand-in resolves itself:
// the reference backend and the demo location's proxy. Chromium sends a
// loopback address directly whatever the proxy setting says; a name it
// cannot tell from any other host's goes through the proxy, so the page
// sees the location's exit address.
export const TEST_NAMES = new Map([
  ["api.fenro.test", "127.0.0.2"],
  ["de.fenro.test", "127.0.0.3"],
]);

let embedCount = 0;

const dataAddress = (html) => `data:text/html;charset=utf-8;base64,${Buffer.from(html, "utf8").toString("base64")}`;

// How a control reports a page it loaded from text: the address its
// NavigationStarting carries (null: no NavigationStarting at all), and the
// address of the document (get_Source and the source of its messages).
export const VARIANTS = {
  // Today's runtime.
  current: { startAddress: dataAddress, documentAddress: () => "about:blank" },
  // Runtimes that report the document's address in the event too.
  "blank-navigation": { startAddress: () => "about:blank", documentAddress: () => "about:blank" },
  // Runtimes before NavigationStarting fired for about: documents.
  "no-navigation-event": { startAddress: () => null, documentAddress: () => "about:blank" },
  // A runtime that reports the data: address everywhere.
  "data-source": { startAddress: dataAddress, documentAddress: dataAddress },
};

// Starts Chromium and listens for hosts on 127.0.0.1:port (0: any free port).
// ca: extra certificates (PEM) trusted for https requests besides Node's own.
// log(line): where the driver reports hosts coming and going and failed requests.
// embedProgram: at a display, tools/standin/embed/embed_x11 as built, which
// puts each page's window inside the host's Wine window.
// wpad: the network's answer to automatic detection, a setup script's text;
// null for a network where WPAD finds nothing, as on most home networks.
export async function startStandin({ port = 0, headless = !process.env.DISPLAY, executablePath = chromiumOnPath(),
  ca = [], log = () => {}, embedProgram = null, wpad = null } = {}) {
  const browser = await launchChromium({ headless, executablePath });
  const standin = new Standin(browser, { ca: [...tls.rootCertificates, ...[ca].flat()], log, headless, embedProgram, wpad });
  try {
    await standin.listen(port);
  } catch (error) {
    await browser.close();
    throw error;
  }
  return standin;
}

// The running driver. Emits "connection" with a HostConnection once a host's
// first window is open.
class Standin extends EventEmitter {
  constructor(browser, options) {
    super();
    this.browser = browser;
    this.options = options;
    this.port = 0;
    this.connections = []; // every host so far, in order
    this.onRequest = null; // (url, request record, connection) before each request a page makes
    // (connection) before a control opens; "hold" leaves the host waiting for it, as a slow start would,
    // and "refuse" fails its making, as a runtime that can't start a browser does
    this.beforeOpen = null;
    this.server = net.createServer((socket) => this.connections.push(new HostConnection(this, socket)));
    browser.on("disconnected", () => this.connections.forEach((connection) => connection.browserGone()));
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", () => {
        this.port = this.server.address().port;
        resolve();
      });
    });
  }

  // Resolves to the next host connection whose window opens after this call.
  nextConnection() {
    return new Promise((resolve) => this.once("connection", resolve));
  }

  // Resolves to the next host connection that asks for a control after this call, before its window opens.
  nextHost() {
    return new Promise((resolve) => this.once("host", resolve));
  }

  // Drops every host and closes the browser.
  async close() {
    this.server.close();
    for (const connection of this.connections) connection.socket.destroy();
    await Promise.all(this.connections.map((connection) => connection.closed));
    await this.browser.close();
  }
}

// One host (one FenroVPN.exe): its socket, and its current control's browser
// context and page. Emits "page" with each page it shows (a new control, or
// a fresh page after the renderer failed), and "references" with the books.
class HostConnection extends EventEmitter {
  constructor(standin, socket) {
    super();
    this.standin = standin;
    this.socket = socket;
    this.control = 0; // the current control's number
    this.variant = VARIANTS.current;
    this.context = null;
    this.page = null; // the Playwright Page of the host's window, once open
    this.messages = []; // every webMessage sent to the host: { source, json }
    this.frameMessages = []; // what frames posted, which never reaches the host: { source, json }
    this.navigations = []; // every navigationStarting sent to the host
    this.requests = []; // every request the pages made: { url, method, via: "direct" | "host:port" | "unreadable proxy setting", error? }
    this.failures = []; // every processFailed sent: its kind
    this.settings = null; // the settings the last text document was loaded with
    this.background = null; // the default background colour, { a, r, g, b }
    this.visibility = []; // every put_IsVisible, in order
    this.parentMoves = 0; // NotifyParentWindowPositionChanged calls
    this.references = null; // the books, once the host's process has ended
    this.ended = false;
    this.waiting = new Map(); // "nav:K" / "id:N" -> resolve of the host's answer
    this.nextNumber = 0;
    this.nextNavigationId = 0;
    this.redirect = null; // { to, navigationId } of the top-level navigation being redirected
    this.scripts = new Map(); // added scripts not yet in place, by id
    this.textSource = null; // the address of the top-level document loaded from text, while it shows
    this.placement = null; // the host's content area: { x, y, width, height, x11Window }
    this.embedded = null; // { page, window }: the page whose X11 window sits inside the host's
    this.rendererGone = false;
    this.rendererHung = false;
    this.work = Promise.resolve(); // ops run one after another, in the order sent
    this.popupVerdicts = []; // for new windows asked about before their page showed up
    this.makingPage = false;
    this.opened = false; // whether a window has opened yet
    this.log = standin.options.log;

    let buffer = "";
    socket.setEncoding("utf8");
    socket.setNoDelay(true);
    socket.on("data", (text) => {
      buffer += text;
      for (let end; (end = buffer.indexOf("\n")) >= 0;) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line.trim()) this.receive(line);
      }
    });
    socket.on("error", () => {});
    // Resolves when the host has gone and its window is closed.
    this.closed = new Promise((resolve) => socket.on("close", () => this.end().then(resolve)));
    this.log("host connected");
  }

  send(message) {
    if (!this.ended) this.socket.write(JSON.stringify({ ...message, control: this.control }) + "\n");
  }

  receive(line) {
    let op;
    try {
      op = JSON.parse(line);
    } catch {
      this.log(`ignored a line that is not JSON: ${line.slice(0, 80)}`);
      return;
    }
    if (op.op === "navigationDecision" || op.op === "newWindowDecision") this.answer(`nav:${op.nav}`, op);
    else if (op.op === "proxy") this.answer(`id:${op.id}`, op);
    else if (op.op === "references") this.recordReferences(op);
    else if (op.op !== "open" && op.control !== this.control) this.log(`ignored ${op.op} for an old control`);
    else this.work = this.work.then(() => this.perform(op)).catch((error) => this.log(`${op.op} failed: ${error.message}`));
  }

  answer(key, value) {
    const resolve = this.waiting.get(key);
    this.waiting.delete(key);
    resolve?.(value);
  }

  // Sends an event that the host answers; resolves to the answer, or null once the host is gone.
  ask(event, numberName, fields = {}) {
    const number = ++this.nextNumber;
    return new Promise((resolve) => {
      if (this.ended) return resolve(null);
      this.waiting.set(`${numberName}:${number}`, resolve);
      this.send({ event, [numberName]: number, ...fields });
    });
  }

  async end() {
    this.ended = true;
    for (const resolve of this.waiting.values()) resolve(null);
    this.waiting.clear();
    await this.closeControl();
    this.log("host gone");
  }

  recordReferences(books) {
    const { op, ...report } = books;
    this.references = report;
    this.emit("references", report);
  }

  // Resolves to the next page this host's window shows.
  nextPage() {
    return new Promise((resolve) => this.once("page", resolve));
  }

  // Closes the host's window, as its user would.
  closeWindow() {
    this.send({ event: "closeWindow" });
  }

  // Crashes the page's renderer as Chromium crashes it; resolves once the host has been told.
  async crashRenderer() {
    const told = new Promise((resolve) => this.once("processFailed", resolve));
    const session = await this.context.newCDPSession(this.page);
    session.send("Page.crash").catch(() => {});
    await told;
  }

  // Keeps the page's renderer busy for good, as a script in an endless loop
  // does; resolves once the host has been told it is unresponsive. The control
  // tells it again every `every` ms while the page stays, each time the
  // renderer has not answered for that long.
  async hangRenderer({ every = UNRESPONSIVE_REPORT_MS } = {}) {
    const page = this.page;
    const told = new Promise((resolve) => this.once("processFailed", resolve));
    const session = await this.context.newCDPSession(page);
    session.send("Runtime.evaluate", { expression: "for (;;) {}" }).catch(() => {});
    this.rendererHung = true;
    (async () => {
      while (page === this.page && !this.ended) {
        const answered = await Promise.race([page.evaluate("1").then(() => true, () => true),
          new Promise((resolve) => setTimeout(() => resolve(false), every))]);
        if (answered || page !== this.page || this.ended) return;
        this.processFailed(RENDER_PROCESS_UNRESPONSIVE);
      }
    })();
    await told;
  }

  // Ends the browser under the host's control; resolves once the host has been told.
  async failBrowser() {
    const told = new Promise((resolve) => this.once("processFailed", resolve));
    await this.context.close();
    await told;
  }

  processFailed(kind) {
    this.failures.push(kind);
    this.send({ event: "processFailed", kind });
    this.emit("processFailed", kind);
  }

  browserGone() {
    if (!this.context || this.ended) return;
    this.context = null;
    this.page = null;
    this.processFailed(BROWSER_PROCESS_EXITED);
  }

  async perform(op) {
    switch (op.op) {
      case "open":
        return this.open(op);
      case "bounds":
        this.placement = op.window ?? this.placement;
        if (this.atDisplay()) return this.embed(this.page);
        if (op.width > 0 && op.height > 0) await this.page?.setViewportSize({ width: op.width, height: op.height });
        return;
      case "focus":
        return this.page?.bringToFront();
      case "addScript":
        this.scripts.set(op.id, String(op.script));
        return this.send({ event: "scriptAdded", id: op.id });
      case "scriptInPlace":
        return this.putScriptInPlace(op.id);
      case "executeScript":
        return this.executeScript(op);
      case "navigateToString":
        return this.navigateToString(op);
      case "postWebMessage":
        return this.page?.evaluate(deliverMessage, String(op.json));
      case "background":
        this.background = { a: op.a, r: op.r, g: op.g, b: op.b };
        return this.paintBackground();
      case "visible":
        this.visibility.push(Boolean(op.visible));
        return;
      case "parentMoved":
        this.parentMoves++;
        this.placement = op.window ?? this.placement;
        return;
      case "close":
        return this.closeControl();
      default:
        this.log(`ignored an unknown op: ${op.op}`);
    }
  }

  async open({ control, variant, window: area = {} }) {
    await this.closeControl();
    this.control = control;
    this.variant = VARIANTS[variant || "current"] ?? VARIANTS.current;
    this.placement = area;
    if (!VARIANTS[variant || "current"]) this.log(`unknown control variant "${variant}": the current one`);
    this.standin.emit("host", this);
    const verdict = this.standin.beforeOpen?.(this);
    if (verdict === "refuse") return this.send({ event: "failed", result: CONTROL_FAILED });
    if (verdict === "hold" || this.ended) return;
    const viewport = area.width > 0 && area.height > 0 ? { width: area.width, height: area.height } : DEFAULT_SIZE;
    // At a display the window's own size is the page's, once it sits in the host's window.
    const context = await this.standin.browser.newContext(this.atDisplay() ? { viewport: null } : { viewport, deviceScaleFactor: 1 });
    if (this.ended || this.control !== control) return context.close();
    this.context = context;
    await context.exposeBinding(BINDING, ({ frame }, json) => this.webMessage(frame, json));
    await context.addInitScript(installWebview, BINDING);
    await context.route("**/*", (route) => this.route(route));
    context.on("page", (other) => !this.makingPage && this.popup(other));
    context.on("close", () => this.contextClosed(context));
    await this.showPage();
    this.send({ event: "ready" });
    this.log(`window open, ${viewport.width} x ${viewport.height}`);
    if (!this.opened) {
      this.opened = true;
      this.standin.emit("connection", this);
    }
  }

  // A fresh page for the control at about:blank, in place of the one before.
  async showPage() {
    const old = this.page;
    this.makingPage = true;
    const page = await this.context.newPage().finally(() => (this.makingPage = false));
    page.on("crash", () => page === this.page && this.rendererFailed());
    page.on("framenavigated", (frame) => page === this.page && frame === page.mainFrame() && this.navigated(frame.url()));
    await page.goto("about:blank");
    this.page = page;
    this.rendererGone = false;
    this.rendererHung = false;
    await this.embed(page);
    await this.paintBackground();
    await old?.close().catch(() => {});
    this.emit("page", page);
  }

  rendererFailed() {
    this.rendererGone = true;
    this.textSource = null;
    this.processFailed(RENDER_PROCESS_EXITED);
  }

  contextClosed(context) {
    if (context !== this.context) return;
    this.context = null;
    this.page = null;
    if (!this.ended) this.processFailed(BROWSER_PROCESS_EXITED);
  }

  async closeControl() {
    const context = this.context;
    this.context = null;
    this.page = null;
    this.textSource = null;
    this.scripts.clear();
    await context?.close().catch(() => {});
  }

  // The top-level document changed; a document loaded from text keeps the address the variant gives it.
  navigated(url) {
    if (url === "about:blank") return;
    this.textSource = null;
    this.send({ event: "sourceChanged", source: url });
  }

  async putScriptInPlace(id) {
    const script = this.scripts.get(id);
    this.scripts.delete(id);
    // Indirect eval runs the text as the page's own top-level code, so its
    // var and function declarations become globals.
    if (script !== undefined) await this.context?.addInitScript(`(0, eval)(${JSON.stringify(script)});`);
  }

  async executeScript({ id, script }) {
    try {
      if (!this.page) throw new Error("no window");
      this.send({ event: "scriptResult", id, json: await this.page.evaluate(evaluateScript, String(script)) });
    } catch (error) {
      this.send({ event: "scriptResult", id, json: "null", error: error.message.split("\n")[0] });
    }
  }

  // A new about:blank document runs the scripts in place; the text is then
  // written into it. (Writing reopens the document, which keeps its window and
  // globals but drops listeners that scripts put on window or document.)
  async navigateToString({ html, settings = {} }) {
    html = String(html);
    const uri = this.variant.startAddress(html);
    if (uri !== null) {
      const navigationId = ++this.nextNavigationId;
      const decision = await this.askNavigation({ uri, navigationId, userInitiated: true, redirected: false });
      if (!decision || decision.cancel) return;
    }
    if (!this.context) return;
    // A hung renderer is left behind: the new document gets a fresh one.
    if (this.rendererGone || this.rendererHung || !this.page) await this.showPage();
    this.settings = settings;
    await this.page.goto("about:blank");
    this.textSource = this.variant.documentAddress(html);
    this.send({ event: "sourceChanged", source: this.textSource });
    await this.page.setContent(html, { waitUntil: "commit" });
    if (settings.acceleratorKeys === false) await this.page.evaluate(blockAcceleratorKeys);
  }

  askNavigation(fields) {
    this.navigations.push(fields);
    return this.ask("navigationStarting", "nav", fields);
  }

  // Only the top-level document's messages reach the host; a frame's stop here.
  webMessage(frame, json) {
    const message = { source: frame.url(), json: String(json) };
    if (!this.page || frame !== this.page.mainFrame()) return this.frameMessages.push(message);
    if (message.source === "about:blank" && this.textSource) message.source = this.textSource;
    this.messages.push(message);
    this.send({ event: "webMessage", ...message });
  }

  atDisplay() {
    return !this.standin.options.headless && Boolean(this.standin.options.embedProgram) && Boolean(this.placement?.x11Window);
  }

  // At a display: the page's window inside the host's, over its content
  // area, with Chromium's tabs and address bar above it, out of sight.
  async embed(page) {
    if (!page || !this.atDisplay()) return;
    const area = this.placement;
    const bars = await page.evaluate(() => outerHeight - innerHeight);
    let window = page === this.embedded?.page ? `#${this.embedded.window}` : `fenro-standin-${process.pid}-${++embedCount}`;
    if (!window.startsWith("#")) await page.evaluate((title) => (document.title = title), window);
    try {
      const { stdout } = await promisify(execFile)(this.standin.options.embedProgram,
        [area.x11Window, window, area.x, area.y, area.width, area.height, bars].map(String));
      this.embedded = { page, window: stdout.trim() };
    } catch (error) {
      this.log(`the page's window stays apart: ${error.message}`);
    }
  }

  async paintBackground() {
    if (!this.page || !this.background) return;
    const { a, r, g, b } = this.background;
    const session = await this.context.newCDPSession(this.page);
    await session.send("Emulation.setDefaultBackgroundColorOverride", { color: { r, g, b, a: a / 255 } });
  }

  // Every request of the host's pages: top-level navigations and new windows
  // are put to the host first, then the request goes out as the proxy settings say.
  async route(route) {
    const request = route.request();
    try {
      if (request.isNavigationRequest()) {
        const frame = frameOf(request);
        if (!frame) {
          // Only a new window's first navigation comes before its frame exists.
          const allowed = await this.askNewWindow(request.url());
          this.popupVerdicts.push(allowed);
          // An aborted first navigation would keep the new page from ever
          // showing up; a blocked one shows up, so popup() can close it.
          if (!allowed) return await route.abort("blockedbyclient");
        } else if (this.page && frame === this.page.mainFrame()) {
          // A redirect is the same navigation as the request it came from.
          const redirected = this.redirect?.to === request.url();
          const navigationId = redirected ? this.redirect.navigationId : ++this.nextNavigationId;
          this.redirect = null;
          const decision = await this.askNavigation({ uri: request.url(), navigationId, userInitiated: false, redirected });
          if (!decision || decision.cancel) return await route.abort("aborted");
          return await this.fetch(route, navigationId);
        }
      }
      await this.fetch(route);
    } catch (error) {
      this.log(`request failed: ${request.url()}: ${error.message}`);
      await route.abort("failed").catch(() => {});
    }
  }

  async askNewWindow(uri) {
    const decision = await this.ask("newWindow", "nav", { uri });
    return Boolean(decision) && !decision.handled;
  }

  // A window the page opened: it stays only if the host left it unhandled.
  async popup(page) {
    const allowed = this.popupVerdicts.length ? this.popupVerdicts.shift() : await this.askNewWindow(page.url());
    if (!allowed) await page.close().catch(() => {});
  }

  // navigationId: that of the top-level navigation this request is, if it is one.
  // Chromium would follow a redirect we answered outside our routes, so the
  // driver follows it itself: a top-level navigation as a new request of the
  // same navigation, which goes to the host again; anything else here.
  async fetch(route, navigationId = 0) {
    const request = route.request();
    let url = new URL(request.url());
    if (url.protocol !== "http:" && url.protocol !== "https:") return route.continue();
    let method = request.method();
    const headers = await request.allHeaders();
    let body = request.postDataBuffer();
    for (let hops = 0; ; hops++) {
      const { reply, failure } = await this.sendOnce(url, method, headers, body);
      if (!reply) return route.abort(failure).catch(() => {});
      const location = reply.status >= 300 && reply.status < 400 && reply.headers.location;
      if (!location || hops >= 10) return route.fulfill(reply);
      const next = new URL(location, url);
      if (navigationId) {
        this.redirect = { to: next.href, navigationId };
        await route.abort("aborted").catch(() => {});
        return request.frame().goto(next.href).catch(() => {});
      }
      if (reply.status !== 307 && reply.status !== 308) [method, body] = ["GET", null];
      url = next;
    }
  }

  // One request as the user's proxy settings say now; resolves to { reply },
  // or { failure } with the reason to abort with.
  async sendOnce(url, method, headers, body) {
    const settings = await this.ask("proxyQuery", "id");
    if (!settings) return { failure: "failed" };
    const record = { url: url.href, method, via: null };
    this.requests.push(record);
    try {
      const proxy = await resolveProxy(settings, url, { wpad: this.standin.options.wpad, ca: this.standin.options.ca });
      record.via = proxy ? `${proxy.host}:${proxy.port}` : "direct";
      this.standin.onRequest?.(url.href, record, this);
      const reply = await sendRequest({ method, url, headers, body, proxy, ca: this.standin.options.ca });
      // Playwright would let any origin read a reply that has no
      // Access-Control-Allow-Origin; one naming no origin keeps the browser's own check.
      if (headers.origin !== undefined && !("access-control-allow-origin" in reply.headers)) {
        reply.headers["access-control-allow-origin"] = NO_ORIGIN;
      }
      return { reply };
    } catch (error) {
      record.via ??= "unreadable proxy setting";
      record.error = error.message;
      this.log(`request failed: ${url.href} (${record.via}): ${error.message}`);
      return { failure: abortReason(error) };
    }
  }
}

// Runs first in every document and frame of the host's window: the
// window.chrome.webview the program talks to. Serialised into the page.
function installWebview(binding) {
  const post = window[binding];
  class WebView extends EventTarget {
    postMessage(value) {
      const json = JSON.stringify(value);
      post(json === undefined ? "null" : json);
    }
  }
  window.chrome = window.chrome || {};
  window.chrome.webview = new WebView();
}

// With the browser's accelerator keys off, the page still gets such a key but
// the browser does nothing with it: the keys the control is known to keep
// while they are on, find (Ctrl+F, F3), print (Ctrl+P), reload (Ctrl+R, F5)
// and zoom (Ctrl+Plus, Ctrl+Minus). Serialised into the page.
function blockAcceleratorKeys() {
  const withControl = new Set(["f", "p", "r", "+", "=", "-"]);
  const alone = new Set(["F3", "F5"]);
  addEventListener("keydown", (event) => {
    const control = event.ctrlKey || event.metaKey;
    if ((control && withControl.has(event.key.toLowerCase())) || alone.has(event.key)) event.preventDefault();
  }, true);
}

// ExecuteScript in the page: the script's last value as JSON, "null" for none.
function evaluateScript(script) {
  const json = JSON.stringify(globalThis.eval(script));
  return json === undefined ? "null" : json;
}

// PostWebMessageAsJson in the page.
function deliverMessage(json) {
  const webview = window.chrome && window.chrome.webview;
  if (webview) webview.dispatchEvent(new MessageEvent("message", { data: JSON.parse(json) }));
}

function frameOf(request) {
  try {
    return request.frame();
  } catch {
    return null;
  }
}

const PROXY_DIRECT = 1, PROXY_MANUAL = 2, PROXY_SCRIPT = 4, PROXY_DETECT = 8;

// Where a request for url goes under WinINet's answer, in Chromium's order:
// with automatic detection on, the script WPAD finds; then the setup script,
// if it loads; the manual proxy only when neither gave an answer. Null for
// directly, else the proxy's { host, port }. Throws on a proxy it cannot read.
export async function resolveProxy(settings, url, { wpad = null, ca } = {}) {
  const { flags, server, bypass, script } = connectionOptions(settings);
  if (flags & PROXY_DETECT && wpad !== null) return proxyFromScript(wpad, url);
  if (flags & PROXY_SCRIPT && script) {
    const text = await loadScript(script, ca);
    if (text !== null) return proxyFromScript(text, url);
  }
  if (!(flags & PROXY_MANUAL)) return null;
  return proxyFor({ enable: 1, server, override: bypass }, url);
}

// The answer in its per-connection form; an answer of legacy values is a manual proxy or none.
function connectionOptions(settings) {
  if (settings.flags !== undefined) return { flags: Number(settings.flags), server: settings.server ?? "",
    bypass: settings.bypass ?? "", script: settings.script ?? "" };
  return { flags: Number(settings.enable) ? PROXY_DIRECT | PROXY_MANUAL : PROXY_DIRECT, server: settings.server ?? "",
    bypass: settings.override ?? "", script: "" };
}

// A setup script's text, fetched directly as Chromium does; null when it doesn't load.
async function loadScript(address, ca) {
  try {
    const reply = await sendRequest({ method: "GET", url: new URL(address), headers: {}, body: null, proxy: null, ca });
    return reply.status === 200 ? reply.body.toString("utf8") : null;
  } catch {
    return null;
  }
}

let quickJs = null;

// What a setup script's FindProxyForURL says for url, evaluated by a real
// PAC evaluator: its first entry, "DIRECT" or "PROXY host:port".
async function proxyFromScript(text, url) {
  quickJs ??= QuickJS.create(fs.readFileSync(createRequire(import.meta.url).resolve("quickjs-wasi/quickjs.wasm")));
  const findProxyForURL = createPacResolver(await quickJs, text);
  const first = String(await findProxyForURL(url.href)).split(";")[0].trim();
  if (/^DIRECT$/i.test(first)) return null;
  const match = /^(?:PROXY|HTTP)\s+(\S+)$/i.exec(first);
  if (!match) throw new Error(`the setup script answered "${first}", which names no HTTP proxy`);
  return parseProxy(match[1]);
}

// Where a request for url goes under the user's legacy proxy values: null for
// directly, else the proxy's { host, port }. Throws on a proxy it cannot read.
export function proxyFor({ enable, server, override }, url) {
  if (!Number(enable) || bypasses(override ?? "", url)) return null;
  const address = serverFor(server ?? "", url.protocol.slice(0, -1));
  return address ? parseProxy(address) : null;
}

// ProxyServer is "host:port" for every scheme, or "http=host:port;https=host:port";
// a scheme without an entry goes directly.
function serverFor(server, scheme) {
  const entries = server.split(";").map((entry) => entry.trim()).filter(Boolean);
  if (!entries.some((entry) => entry.includes("="))) return entries[0] ?? "";
  for (const entry of entries) {
    const equals = entry.indexOf("=");
    if (equals > 0 && entry.slice(0, equals).trim().toLowerCase() === scheme) return entry.slice(equals + 1).trim();
  }
  return "";
}

function parseProxy(text) {
  const match = /^(?:[a-z]+:\/\/)?(\[[^\]]+\]|[^:/\[\]]+)(?::(\d{1,5}))?\/?$/i.exec(text);
  const port = match?.[2] === undefined ? 80 : Number(match[2]);
  if (!match || port < 1 || port > 65535) throw new Error(`ProxyServer "${text}" names no proxy`);
  return { host: match[1].replace(/^\[|\]$/g, ""), port };
}

// Whether a request for url passes the proxy by, as Chromium reads the
// ProxyOverride list: entries separated by ";", "," or white space, each
// [scheme://]host-pattern[:port] ("*" matching anything, a leading "." any
// subdomain, letter case ignored), an IPv4 range a.b.c.d/bits, or "<local>"
// (a host name without a dot). Loopback and link-local hosts and localhost
// pass by whatever the list says, unless it holds "<-loopback>".
export function bypasses(override, url) {
  const host = url.hostname.toLowerCase().replace(/^\[|\]$/g, "");
  const scheme = url.protocol.slice(0, -1);
  const port = url.port || (scheme === "https" ? "443" : "80");
  const rules = override.split(/[;,\s]+/).filter(Boolean);
  if (!rules.includes("<-loopback>") && passesImplicitly(host)) return true;
  return rules.some((rule) => {
    if (rule.toLowerCase() === "<local>") return !host.includes(".") && !net.isIP(host);
    const range = /^(\d+\.\d+\.\d+\.\d+)\/(\d+)$/.exec(rule);
    if (range) return net.isIPv4(host) && inRange(host, range[1], Number(range[2]));
    const parts = /^(?:([a-z][a-z0-9+.-]*):\/\/)?(\[[^\]]*\]|[^:]*)(?::(\d+))?$/i.exec(rule);
    if (!parts) return false;
    const [, ruleScheme, rawPattern, rulePort] = parts;
    if (ruleScheme && ruleScheme.toLowerCase() !== scheme) return false;
    if (rulePort && rulePort !== port) return false;
    const pattern = rawPattern.toLowerCase().replace(/^\[|\]$/g, "").replace(/^\./, "*.");
    return new RegExp("^" + pattern.replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*") + "$").test(host);
  });
}

// Chromium's implicit bypass: localhost names, 127.0.0.0/8, [::1] and link-local addresses.
function passesImplicitly(host) {
  if (host === "localhost" || host.endsWith(".localhost") || host === "::1") return true;
  if (net.isIPv4(host)) return inRange(host, "127.0.0.0", 8) || inRange(host, "169.254.0.0", 16);
  return net.isIPv6(host) && /^fe[89ab]/.test(host);
}

function inRange(address, base, bits) {
  const number = (text) => text.split(".").reduce((sum, part) => sum * 256 + Number(part), 0);
  const size = 2 ** (32 - Math.min(32, bits));
  return Math.floor(number(address) / size) === Math.floor(number(base) / size);
}

// The IPv4 loopback address a host stands for: a loopback address itself,
// localhost, or one of TEST_NAMES. Nothing is looked up.
function loopbackAddress(host) {
  const name = host.toLowerCase().replace(/^\[|\]$/g, "").replace(/\.$/, "");
  if (net.isIPv4(name)) {
    if (inRange(name, "127.0.0.0", 8)) return name;
    throw Object.assign(new Error(`${host} is not a loopback address`), { code: "EHOSTUNREACH" });
  }
  if (name === "localhost" || name.endsWith(".localhost")) return "127.0.0.1";
  if (TEST_NAMES.has(name)) return TEST_NAMES.get(name);
  throw Object.assign(new Error(`${host} is not known`), { code: "ENOTFOUND" });
}

// Makes one request as the control would, directly or through an HTTP proxy
// (absolute form for http, a CONNECT tunnel for https); resolves to the reply
// for route.fulfill. Our demo proxy can't resolve the .test names, so what
// it is asked for names the target by its address; the Host header, the TLS
// server name and the reply stay the target's.
async function sendRequest({ method, url, headers, body, proxy, ca }) {
  const secure = url.protocol === "https:";
  const target = { host: url.hostname.replace(/^\[|\]$/g, ""), port: Number(url.port) || (secure ? 443 : 80) };
  const targetAddress = loopbackAddress(target.host);
  const outgoing = { ...requestHeaders(headers), host: url.host };
  if (body?.length) outgoing["content-length"] = String(body.length);
  const pathAndQuery = url.pathname + url.search;
  if (!secure) {
    const via = proxy ? { host: loopbackAddress(proxy.host), port: proxy.port } : { host: targetAddress, port: target.port };
    const path = proxy ? `http://${targetAddress}:${target.port}${pathAndQuery}` : pathAndQuery;
    return exchange(http.request({ host: via.host, port: via.port, method, path, headers: outgoing, agent: false }), body);
  }
  const servername = net.isIP(target.host) ? undefined : target.host;
  const options = { host: targetAddress, port: target.port, method, path: pathAndQuery, headers: outgoing, agent: false, ca, servername };
  if (proxy) {
    const socket = await tunnel(proxy, `${targetAddress}:${target.port}`);
    delete options.agent; // a request with its own connection takes no agent
    options.createConnection = () => tls.connect({ socket, host: target.host, servername, ca });
  }
  return exchange(https.request(options), body);
}

// Opens a CONNECT tunnel through the proxy to authority ("host:port").
async function tunnel(proxy, authority) {
  const address = loopbackAddress(proxy.host);
  return new Promise((resolve, reject) => {
    const request = http.request({ host: address, port: proxy.port, method: "CONNECT", path: authority,
      headers: { host: authority }, agent: false });
    request.setTimeout(REQUEST_TIMEOUT_MS, () => request.destroy(Object.assign(new Error("timed out"), { code: "ETIMEDOUT" })));
    request.on("error", reject);
    request.on("connect", (response, socket) => {
      if (response.statusCode === 200) return resolve(socket);
      socket.destroy();
      reject(new Error(`the proxy refused the tunnel (${response.statusCode})`));
    });
    request.end();
  });
}

function exchange(request, body) {
  return new Promise((resolve, reject) => {
    request.setTimeout(REQUEST_TIMEOUT_MS, () => request.destroy(Object.assign(new Error("timed out"), { code: "ETIMEDOUT" })));
    request.on("error", reject);
    request.on("response", (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("error", reject);
      response.on("end", () => resolve({ status: response.statusCode, headers: replyHeaders(response.headers), body: Buffer.concat(chunks) }));
    });
    request.end(body?.length ? body : undefined);
  });
}

// The browser's request headers, less those of its own connection; replies
// come back unencoded.
function requestHeaders(headers) {
  const kept = { "accept-encoding": "identity" };
  for (const [name, value] of Object.entries(headers)) {
    if (!name.startsWith(":") && !HOP_BY_HOP.has(name.toLowerCase())) kept[name] = value;
  }
  return kept;
}

function replyHeaders(headers) {
  const kept = {};
  for (const [name, value] of Object.entries(headers)) {
    if (!HOP_BY_HOP.has(name)) kept[name] = Array.isArray(value) ? value.join(name === "set-cookie" ? "\n" : ", ") : value;
  }
  return kept;
}

function abortReason(error) {
  switch (error.code) {
    case "ECONNREFUSED": return "connectionrefused";
    case "ECONNRESET": return "connectionreset";
    case "ETIMEDOUT": return "timedout";
    case "ENOTFOUND": return "namenotresolved";
    case "EHOSTUNREACH": return "addressunreachable";
    default: return "failed";
  }
}
