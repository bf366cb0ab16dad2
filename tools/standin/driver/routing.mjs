// Each request of a host's pages: put to the host where the control asks it, then sent as the proxy says.
import { resolveProxy } from "./proxy.mjs";
import { abortReason, sendRequest } from "./network.mjs";

const NO_ORIGIN = "https://no-access-control-allow-origin.invalid";

// HostConnection's part in them.
export const requestRouting = {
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
  },

  async askNewWindow(uri) {
    const decision = await this.ask("newWindow", "nav", { uri });
    return Boolean(decision) && !decision.handled;
  },

  // A window the page opened: it stays only if the host left it unhandled.
  async popup(page) {
    const allowed = this.popupVerdicts.length ? this.popupVerdicts.shift() : await this.askNewWindow(page.url());
    if (!allowed) await page.close().catch(() => {});
  },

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
  },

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
};

function frameOf(request) {
  try {
    return request.frame();
  } catch {
    return null;
  }
}
