// The browser-control stand-in's driver: shows the page of a FenroVPN.exe that
// runs under Wine in Debian's Chromium, through playwright-core. Test
// equipment for the end-to-end tests and `make run`; never shipped. It holds
// itself to what the real control is documented and seen to do, not to
// what our shell expects.
//
// The parts are in driver/: the loader's line and each host (host.mjs), the
// browser's processes failing (failures.mjs), the pages' requests
// (routing.mjs), the proxy Chromium picks (proxy.mjs), the requests themselves
// and the names they go to (network.mjs), and what runs in the page (page_scripts.mjs).
import { EventEmitter } from "node:events";
import net from "node:net";
import tls from "node:tls";
import { chromiumOnPath, launchChromium } from "../chromium.mjs";
import { HostConnection } from "./driver/host.mjs";

export { BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED, RENDER_PROCESS_UNRESPONSIVE } from "./driver/failures.mjs";
export { VARIANTS } from "./driver/host.mjs";
export { TEST_NAMES } from "./driver/network.mjs";
export { bypasses, proxyFor, resolveProxy } from "./driver/proxy.mjs";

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
