// The control's processes failing: a renderer that crashes or hangs, a browser that ends, a control refused.
export const RENDER_PROCESS_EXITED = 1;
export const BROWSER_PROCESS_EXITED = 0;
export const RENDER_PROCESS_UNRESPONSIVE = 2;
// How often a renderer that stays unresponsive is reported, as the control
// does it.
const UNRESPONSIVE_REPORT_MS = 15000;
// The control's process failed to make a new one: E_FAIL.
export const CONTROL_FAILED = 0x80004005;

// HostConnection's part in them.
export const processFailures = {
  // Crashes the page's renderer as Chromium crashes it; resolves once the host has been told.
  async crashRenderer() {
    const told = new Promise((resolve) => this.once("processFailed", resolve));
    const session = await this.context.newCDPSession(this.page);
    session.send("Page.crash").catch(() => {});
    await told;
  },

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
  },

  // Ends the browser under the host's control; resolves once the host has been told.
  async failBrowser() {
    const told = new Promise((resolve) => this.once("processFailed", resolve));
    await this.context.close();
    await told;
  },

  processFailed(kind) {
    this.failures.push(kind);
    this.send({ event: "processFailed", kind });
    this.emit("processFailed", kind);
  },

  browserGone() {
    if (!this.context || this.ended) return;
    this.context = null;
    this.page = null;
    this.processFailed(BROWSER_PROCESS_EXITED);
  },

  rendererFailed() {
    this.rendererGone = true;
    this.textSource = null;
    this.processFailed(RENDER_PROCESS_EXITED);
  },

  contextClosed(context) {
    if (context !== this.context) return;
    this.context = null;
    this.page = null;
    if (!this.ended) this.processFailed(BROWSER_PROCESS_EXITED);
  }
};
