// The browser-control stand-in's driver: shows the page of a FenroVPN.exe that
// runs under Wine in Debian's Chromium, through playwright-core. Test
// equipment for the end-to-end tests and `make run`; never shipped.
//
// Our own WebView2Loader.dll (tools/standin/loader/) connects to the driver
// over TCP on 127.0.0.1, one connection per program run, and both sides send
// one JSON object a line. The loader sends "op" messages:
//   open {width, height}          the host wants its control: a fresh browser context and page of that
//                                 size (0 x 0: 440 x 780) at about:blank; answered {event: "ready"}
//   bounds {width, height}        the control was resized; the viewport follows
//   focus                         the control was given the keyboard focus
//   addScript {id, script}        run script in every document and frame created from now on, after
//                                 chrome.webview and the scripts added before; answered {event: "scriptAdded", id}
//   executeScript {id, script}    run script in the main document; answered {event: "scriptResult", id,
//                                 json} with the last value as JSON, or json "null" and "error" on a throw
//   navigateToString {html}       ask the host (navigationStarting, uri about:blank), then load the text
//                                 into a new about:blank document (origin "null")
//   postWebMessage {json}         raise a "message" event on chrome.webview in the main document
//   navigationDecision {nav, cancel}, newWindowDecision {nav, handled}
//                                 the host's handlers have run: go ahead, or drop the navigation/window
//   proxy {id, enable, server, override}
//                                 the answer to a proxyQuery: the user's ProxyEnable, ProxyServer and
//                                 ProxyOverride right now
//   close                         the host closed its control
// The driver sends "event" messages, besides the answers above:
//   navigationStarting {nav, uri} before every top-level navigation; the page stays put until the host decides
//   newWindow {nav, uri}          the page asked for a new window; it only stays open if not handled
//   webMessage {source, json}     chrome.webview.postMessage(value) ran in the document at source
//   proxyQuery {id}               before every request the page makes; the request then goes directly, or
//                                 through the proxy the answer names, as the real control would send it
// The driver itself makes every request the pages make (WebSockets aside),
// and only to loopback addresses: one to anywhere else fails like an
// unreachable host. Chromium's own CORS check still applies to the replies.
import dns from "node:dns/promises";
import { EventEmitter } from "node:events";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import tls from "node:tls";
import { chromiumOnPath, launchChromium } from "../chromium.mjs";

const DEFAULT_SIZE = { width: 440, height: 780 };
const BINDING = "__fenroStandinPost";
const REQUEST_TIMEOUT_MS = 30000;
const NO_ORIGIN = "https://no-access-control-allow-origin.invalid";
const HOP_BY_HOP = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
  "host", "content-length", "accept-encoding"]);

// Starts Chromium and listens for hosts on 127.0.0.1:port (0: any free port).
// ca: extra certificates (PEM) trusted for https requests besides Node's own.
// log(line): where the driver reports hosts coming and going and failed requests.
export async function startStandin({ port = 0, headless = !process.env.DISPLAY, executablePath = chromiumOnPath(),
  ca = [], log = () => {} } = {}) {
  const browser = await launchChromium({ headless, executablePath });
  const standin = new Standin(browser, { ca: [...tls.rootCertificates, ...[ca].flat()], log });
  try {
    await standin.listen(port);
  } catch (error) {
    await browser.close();
    throw error;
  }
  return standin;
}

// The running driver. Emits "connection" with a HostConnection once a host's
// window is open.
class Standin extends EventEmitter {
  constructor(browser, options) {
    super();
    this.browser = browser;
    this.options = options;
    this.port = 0;
    this.connections = []; // every host so far, in order
    this.onRequest = null; // (url, request record, connection) before each request a page makes
    this.server = net.createServer((socket) => this.connections.push(new HostConnection(this, socket)));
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

  // Drops every host and closes the browser.
  async close() {
    this.server.close();
    for (const connection of this.connections) connection.socket.destroy();
    await Promise.all(this.connections.map((connection) => connection.closed));
    await this.browser.close();
  }
}

// One host (one FenroVPN.exe): its socket, browser context and page.
class HostConnection {
  constructor(standin, socket) {
    this.standin = standin;
    this.socket = socket;
    this.context = null;
    this.page = null; // the Playwright Page of the host's window, once open
    this.messages = []; // every webMessage sent to the host: { source, json }
    this.requests = []; // every request the pages made: { url, method, via: "direct" | "host:port" | "unreadable proxy setting", error? }
    this.ended = false;
    this.waiting = new Map(); // "nav:K" / "id:N" -> resolve of the host's answer
    this.nextNumber = 0;
    this.work = Promise.resolve(); // ops run one after another, in the order sent
    this.popupVerdicts = []; // for new windows asked about before their page showed up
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
    if (!this.ended) this.socket.write(JSON.stringify(message) + "\n");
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
    await this.context?.close().catch(() => {});
    this.log("host gone");
  }

  async perform(op) {
    switch (op.op) {
      case "open":
        return this.open(op);
      case "bounds":
        if (op.width > 0 && op.height > 0) await this.page?.setViewportSize({ width: op.width, height: op.height });
        return;
      case "focus":
        return this.page?.bringToFront();
      case "addScript":
        // Indirect eval runs the text as the page's own top-level code, so its
        // var and function declarations become globals.
        await this.page?.addInitScript(`(0, eval)(${JSON.stringify(String(op.script))});`);
        return this.send({ event: "scriptAdded", id: op.id });
      case "executeScript":
        return this.executeScript(op);
      case "navigateToString":
        return this.navigateToString(op);
      case "postWebMessage":
        return this.page?.evaluate(deliverMessage, String(op.json));
      case "close":
        await this.context?.close();
        this.page = null;
        return;
      default:
        this.log(`ignored an unknown op: ${op.op}`);
    }
  }

  async open({ width, height }) {
    if (this.context) return;
    const viewport = width > 0 && height > 0 ? { width, height } : DEFAULT_SIZE;
    const context = await this.standin.browser.newContext({ viewport, deviceScaleFactor: 1 });
    if (this.ended) return context.close();
    this.context = context;
    const page = await context.newPage();
    await page.exposeBinding(BINDING, ({ frame }, json) => this.webMessage(frame, json));
    await page.addInitScript(installWebview, BINDING);
    await context.route("**/*", (route) => this.route(route));
    context.on("page", (other) => other !== page && this.popup(other));
    await page.goto("about:blank");
    this.page = page;
    this.send({ event: "ready" });
    this.log(`window open, ${viewport.width} x ${viewport.height}`);
    this.standin.emit("connection", this);
  }

  async executeScript({ id, script }) {
    try {
      if (!this.page) throw new Error("no window");
      this.send({ event: "scriptResult", id, json: await this.page.evaluate(evaluateScript, String(script)) });
    } catch (error) {
      this.send({ event: "scriptResult", id, json: "null", error: error.message.split("\n")[0] });
    }
  }

  // A new about:blank document runs the added scripts; the text is then
  // written into it. (Writing reopens the document, which keeps its window and
  // globals but drops listeners that scripts put on window or document.)
  async navigateToString({ html }) {
    const decision = await this.ask("navigationStarting", "nav", { uri: "about:blank" });
    if (!decision || decision.cancel || !this.page) return;
    await this.page.goto("about:blank");
    await this.page.setContent(String(html), { waitUntil: "commit" });
  }

  webMessage(frame, json) {
    const message = { source: frame.url(), json: String(json) };
    this.messages.push(message);
    this.send({ event: "webMessage", ...message });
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
          const decision = await this.ask("navigationStarting", "nav", { uri: request.url() });
          if (!decision || decision.cancel) return await route.abort("aborted");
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

  async fetch(route) {
    const request = route.request();
    const url = new URL(request.url());
    if (url.protocol !== "http:" && url.protocol !== "https:") return route.continue();
    const settings = await this.ask("proxyQuery", "id");
    if (!settings) return route.abort("failed");
    const record = { url: url.href, method: request.method(), via: null };
    this.requests.push(record);
    try {
      const proxy = proxyFor(settings, url);
      record.via = proxy ? `${proxy.host}:${proxy.port}` : "direct";
      this.standin.onRequest?.(url.href, record, this);
      const headers = await request.allHeaders();
      const body = request.postDataBuffer();
      const reply = await sendRequest({ method: request.method(), url, headers, body, proxy, ca: this.standin.options.ca });
      // Playwright would let any origin read a reply that has no
      // Access-Control-Allow-Origin; one naming no origin keeps the browser's own check.
      if (headers.origin !== undefined && !("access-control-allow-origin" in reply.headers)) {
        reply.headers["access-control-allow-origin"] = NO_ORIGIN;
      }
      await route.fulfill(reply);
    } catch (error) {
      record.via ??= "unreadable proxy setting";
      record.error = error.message;
      this.log(`request failed: ${url.href} (${record.via}): ${error.message}`);
      await route.abort(abortReason(error)).catch(() => {});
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

// Where a request for url goes under the user's proxy settings: null for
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

// ProxyOverride: entries separated by ";", "*" matching anything, letter case
// ignored; "<local>" matches host names without a dot.
export function bypasses(override, url) {
  const host = url.hostname.toLowerCase();
  const scheme = url.protocol.slice(0, -1);
  const port = url.port || (scheme === "https" ? "443" : "80");
  const forms = [host, `${host}:${port}`, `${scheme}://${host}`, `${scheme}://${host}:${port}`];
  return override.split(";").map((entry) => entry.trim()).filter(Boolean).some((entry) => {
    if (entry.toLowerCase() === "<local>") return !host.includes(".") && !host.includes(":");
    const pattern = new RegExp("^" + entry.replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*") + "$", "i");
    return forms.some((form) => pattern.test(form));
  });
}

// The IPv4 loopback address a host name stands for; anything else is refused.
async function loopbackAddress(host) {
  const { address } = await dns.lookup(host, { family: 4 }).catch(() => ({ address: null }));
  if (!address) throw Object.assign(new Error(`${host} is not known`), { code: "ENOTFOUND" });
  if (!address.startsWith("127.")) throw Object.assign(new Error(`${host} is not a loopback address`), { code: "EHOSTUNREACH" });
  return address;
}

// Makes one request as the control would, directly or through an HTTP proxy
// (absolute form for http, a CONNECT tunnel for https); resolves to the reply
// for route.fulfill.
async function sendRequest({ method, url, headers, body, proxy, ca }) {
  const secure = url.protocol === "https:";
  const target = { host: url.hostname.replace(/^\[|\]$/g, ""), port: Number(url.port) || (secure ? 443 : 80) };
  const targetAddress = await loopbackAddress(target.host);
  const outgoing = { ...requestHeaders(headers), host: url.host };
  if (body?.length) outgoing["content-length"] = String(body.length);
  const pathAndQuery = url.pathname + url.search;
  if (!secure) {
    const via = proxy ? { host: await loopbackAddress(proxy.host), port: proxy.port } : { host: targetAddress, port: target.port };
    const path = proxy ? url.origin + pathAndQuery : pathAndQuery;
    return exchange(http.request({ host: via.host, port: via.port, method, path, headers: outgoing, agent: false }), body);
  }
  const servername = net.isIP(target.host) ? undefined : target.host;
  const options = { host: targetAddress, port: target.port, method, path: pathAndQuery, headers: outgoing, agent: false, ca, servername };
  if (proxy) {
    const socket = await tunnel(proxy, `${url.hostname}:${target.port}`);
    delete options.agent; // a request with its own connection takes no agent
    options.createConnection = () => tls.connect({ socket, host: target.host, servername, ca });
  }
  return exchange(https.request(options), body);
}

// Opens a CONNECT tunnel through the proxy to authority ("host:port").
async function tunnel(proxy, authority) {
  const address = await loopbackAddress(proxy.host);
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
