// One host's end of the loader's line, and the control it asks for.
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
import { execFile } from "node:child_process";
import { EventEmitter } from "node:events";
import { promisify } from "node:util";
import { CONTROL_FAILED, processFailures } from "./failures.mjs";
import { blockAcceleratorKeys, deliverMessage, evaluateScript, installWebview } from "./page_scripts.mjs";
import { requestRouting } from "./routing.mjs";

const DEFAULT_SIZE = { width: 440, height: 780 };
const BINDING = "__fenroStandinPost";

let embedCount = 0;

const dataAddress = (html) => `data:text/html;charset=utf-8;base64,${Buffer.from(html, "utf8").toString("base64")}`;

// How a control reports a page it loaded from text: the address its
// NavigationStarting carries (null: no NavigationStarting at all), and the
// address of the document (get_Source and the source of its messages).
export const VARIANTS = {
  // The current runtime.
  current: { startAddress: dataAddress, documentAddress: () => "about:blank" },
  // Runtimes that report the document's address in the event too.
  "blank-navigation": { startAddress: () => "about:blank", documentAddress: () => "about:blank" },
  // Runtimes before NavigationStarting fired for about: documents.
  "no-navigation-event": { startAddress: () => null, documentAddress: () => "about:blank" },
  // A runtime that reports the data: address everywhere.
  "data-source": { startAddress: dataAddress, documentAddress: dataAddress },
};

// One host (one FenroVPN.exe): its socket, and its current control's browser
// context and page. Emits "page" with each page it shows (a new control, or
// a fresh page after the renderer failed), and "references" with the books.
export class HostConnection extends EventEmitter {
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

}

Object.assign(HostConnection.prototype, processFailures, requestRouting);
