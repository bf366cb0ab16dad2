// Browser tests of the control page. They load the exact text the host carries
// into Debian's Chromium, give it stand-in bridge functions and stand-in
// backend replies (no request leaves the browser) and drive its timers with
// a fake clock.
//   node page.test.mjs <control_page.html> <screenshot folder>
// Environment: FENRO_API_ORIGIN and FENRO_EXIT_IP_URL, the addresses built
// into the page; FENRO_VERSION, the project's version, which its footer shows;
// CMAKE_COMMAND, the cmake that runs page/embed.cmake.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { AxeBuilder } from "@axe-core/playwright";

import { launchChromium } from "../../tools/chromium.mjs";

const [htmlPath, shotsDir] = process.argv.slice(2);
const API = process.env.FENRO_API_ORIGIN;
const EXIT_IP_URL = process.env.FENRO_EXIT_IP_URL;
const VERSION = process.env.FENRO_VERSION;
const CMAKE = process.env.CMAKE_COMMAND || "cmake";
const pageDir = fileURLToPath(new URL("../../page/", import.meta.url));

const DIRECTORY_PREFIX = new URL(API + "/api/servers?").href;
const EXIT_REQUEST = new URL(EXIT_IP_URL + "?format=json").href;
const START = Date.UTC(2026, 2, 1, 10, 0, 0);

const NO_LIVE = "Abhi koi location live nahi — pehla server lagte hi connect hoga.";
const BAD_DETAILS = "Is location ki details galat hain — dusri location chuno.";
const BACKEND_DOWN = "Backend se rabta nahi hua — internet check karo.";
const PICK_HINT = "Location select kar ke power button dabao";
const CONNECT_NOT_SAVED = "Settings save nahi hui, isliye connect nahi kiya.";
const DISCONNECT_NOT_SAVED = "Disconnect ho gaya, lekin settings save nahi hui.";
const SETTINGS_IN_USE = "Settings file kisi aur program ke use mein hai — thodi der baad try karo.";
// A host's notice that the proxy was no longer its own when it came to put the user's back.
const PROXY_CHANGED_MEANWHILE = "Proxy setting beech mein kisi aur ne badal di thi, isliye use nahi chheda.";

const germany = { flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: "de1.fenro.example", port: 8080 };
const india = { flag: "🇮🇳", country: "India", city: "Mumbai", host: "in1.fenro.example", port: 3128, coming_soon: false };
const japan = { flag: "🇯🇵", country: "Japan", city: "Tokyo", host: "jp1.fenro.example", port: 8080, coming_soon: true };
const brazil = { flag: "🇧🇷", country: "Brazil", city: "São Paulo", host: "br1.fenro.example", port: 8080 };
const many = [germany, india, brazil, japan,
  { flag: "🇸🇬", country: "Singapore", city: "Singapore", host: "sg1.fenro.example", port: 8080 },
  { flag: "🇺🇸", country: "United States", city: "New York", host: "us1.fenro.example", port: 8080 },
  { flag: "🇬🇧", country: "United Kingdom", city: "London", host: "uk1.fenro.example", port: 8080 },
  { flag: "🇫🇷", country: "France", city: "Paris", coming_soon: true },
  { country: "Kenya", city: "Nairobi", coming_soon: true },
  { flag: "🇨🇦", country: "Canada", city: "Toronto", host: "ca1.fenro.example", port: 8080 }];
const fresh = { install_id: "win-0123456789abcdef01234567", connected: "" };
const connectedState = { install_id: "win-0123456789abcdef01234567", connected: "Germany · Frankfurt" };
const list = (...servers) => ({ json: { servers } });

let browser;

before(async () => {
  assert.ok(htmlPath && shotsDir, "usage: node page.test.mjs <control_page.html> <screenshot folder>");
  assert.ok(API && EXIT_IP_URL && VERSION, "FENRO_API_ORIGIN, FENRO_EXIT_IP_URL and FENRO_VERSION must be set");
  browser = await launchChromium();
  fs.mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
});

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// Takes the next answer from a queue; the last one keeps answering.
function next(queue) {
  return queue.length > 1 ? queue.shift() : queue[0];
}

// Waits (in real time) until check() gives a truthy value.
async function until(check, what) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 15));
  }
}

const rgb = (r, g, b) => `rgb(${r}, ${g}, ${b})`;

// Some computed styles of the element a selector finds.
function computed(page, selector, props) {
  return page.evaluate(([s, p]) => {
    const style = getComputedStyle(document.querySelector(s));
    return Object.fromEntries(p.map((name) => [name, style[name]]));
  }, [selector, props]);
}

// Waits for a transition to end, then checks the styles.
async function settleStyle(page, selector, expected) {
  let last;
  try {
    await until(async () => {
      last = await computed(page, selector, Object.keys(expected));
      return JSON.stringify(last) === JSON.stringify(expected);
    }, selector + " to look like " + JSON.stringify(expected));
  } catch {}
  assert.deepEqual(last, expected, selector);
}

// Saves a screenshot with the mouse out of the way and its hover gone.
async function shot(app, name, options = {}) {
  await app.page.mouse.move(0, 0);
  await new Promise((r) => setTimeout(r, 400));
  await app.page.screenshot({ path: path.join(shotsDir, name), ...options });
}

// Opens the control page in a fresh 440 × 780 context.
// setup.state / connect / disconnect: what goState, goConnect, goDisconnect
//   answer, in order ({ reject } rejects, "hold" waits for app.release());
//   state may be a single answer.
// setup.directory / exit: the backend's replies in order: { json } or
//   { body, contentType }, with optional status, or { fail } for a network
//   error; a reply with a gate waits for that promise.
// setup.check: what goCheck answers for each host, in order (a number, "hold" waits
//   for app.releaseCheck(host, answer), { reject } rejects); without it the page has no goCheck.
// setup.openLog: what goOpenLog answers, in order; null leaves goOpenLog out.
// setup.media: what page.emulateMedia gets, e.g. { forcedColors: "active" }.
async function openPage(setup = {}) {
  const context = await browser.newContext({
    viewport: { width: 440, height: 780 },
    deviceScaleFactor: 1,
    javaScriptEnabled: setup.javaScript ?? true,
  });
  const page = await context.newPage();
  const seen = { directory: [], exit: [], other: [], errors: [] };
  const replies = {
    directory: [...(setup.directory ?? [list(germany)])],
    exit: [...(setup.exit ?? [{ json: { ip: "203.0.113.10" } }])],
  };
  page.on("pageerror", (error) => seen.errors.push(error.message));
  await context.route("**/*", async (route) => {
    const request = route.request();
    const url = request.url();
    const kind = url.startsWith(DIRECTORY_PREFIX) ? "directory" : url === EXIT_REQUEST ? "exit" : null;
    if (!kind) {
      seen.other.push(url);
      return route.abort("blockedbyclient");
    }
    seen[kind].push({ url, method: request.method(), body: request.postData() });
    const reply = next(replies[kind]);
    await reply.gate;
    // A request the page gave up on while its reply waited is no longer there to answer.
    if (reply.fail) return route.abort(reply.fail).catch(() => {});
    return route.fulfill({
      status: reply.status ?? 200,
      contentType: reply.contentType ?? "application/json",
      headers: { "access-control-allow-origin": "*" },
      body: reply.body ?? JSON.stringify(reply.json),
    }).catch(() => {});
  });
  await page.addInitScript((answers) => {
    window.bridgeCalls = [];
    window.heldCalls = [];
    window.fetchLog = [];
    window.fetchesEnded = [];
    const stand = (name) => (...args) => {
      window.bridgeCalls.push([name, ...args]);
      const queue = answers[name];
      const answer = queue.length > 1 ? queue.shift() : queue[0];
      if (answer === "hold") return new Promise((resolve) => window.heldCalls.push(resolve));
      if (answer?.reject) return Promise.reject(new Error(answer.reject));
      return Promise.resolve(answer);
    };
    window.goState = stand("goState");
    window.goConnect = stand("goConnect");
    window.goDisconnect = stand("goDisconnect");
    if (answers.goOpenLog) window.goOpenLog = stand("goOpenLog");
    // goCheck answers by host; its calls are kept apart from the ordered ones.
    window.checkCalls = [];
    window.heldChecks = [];
    if (answers.goCheck) {
      window.goCheck = (host, port) => {
        window.checkCalls.push([host, port]);
        const queue = answers.goCheck[host] ?? [-1];
        const answer = queue.length > 1 ? queue.shift() : queue[0];
        if (answer === "hold") return new Promise((resolve) => window.heldChecks.push({ host, resolve }));
        if (answer?.reject) return Promise.reject(new Error(answer.reject));
        return Promise.resolve(answer);
      };
    }
    // Whether the window is shown, as the test sets it with app.setShown.
    window.pageShown = true;
    Object.defineProperty(Document.prototype, "visibilityState", { get: () => (window.pageShown ? "visible" : "hidden") });
    // The control's message channel, on which the host raises its own messages.
    window.chrome = { webview: new EventTarget() };
    // Every text the exit line has shown, in order.
    window.ipShown = [];
    new MutationObserver(() => {
      const ip = document.getElementById("ip")?.textContent;
      if (ip !== undefined && ip !== window.ipShown.at(-1)) window.ipShown.push(ip);
    }).observe(document, { subtree: true, childList: true, characterData: true });
    // Each reply body read, just before the page's own code takes it.
    window.bodiesRead = [];
    const realJson = Response.prototype.json;
    Response.prototype.json = function () {
      const read = realJson.call(this);
      read.then(() => window.bodiesRead.push(this.url), () => window.bodiesRead.push(this.url));
      return read;
    };
    // Records each request the moment the page makes it, before any reply, and
    // again as it ends, just before the page's own code takes the outcome.
    const realFetch = window.fetch;
    window.fetch = (url, options) => {
      window.fetchLog.push(String(url));
      return realFetch(url, options).finally(() => window.fetchesEnded.push(String(url)));
    };
  }, {
    goState: Array.isArray(setup.state) ? setup.state : [setup.state ?? fresh],
    goConnect: setup.connect ?? [""],
    goDisconnect: setup.disconnect ?? [""],
    goOpenLog: setup.openLog === null ? null : setup.openLog ?? [""],
    goCheck: setup.check && Object.fromEntries(Object.entries(setup.check).map(([host, a]) => [host, [a].flat()])),
  });
  if (setup.media) await page.emulateMedia(setup.media);
  await page.clock.install({ time: START - 1000 });
  await page.clock.pauseAt(START);
  const html = fs.readFileSync(htmlPath);
  await page.goto("data:text/html;charset=utf-8;base64," + html.toString("base64"));

  const app = {
    page,
    seen,
    calls: () => page.evaluate(() => window.bridgeCalls),
    // How many directory requests the page has made, and how many of them have ended.
    directoryRequests: () => page.evaluate((prefix) => [window.fetchLog, window.fetchesEnded]
      .map((urls) => urls.filter((u) => u.startsWith(prefix)).length), DIRECTORY_PREFIX),
    exitLookups: () => page.evaluate((url) => window.fetchLog.filter((u) => u.startsWith(url)).length, EXIT_IP_URL),
    release: (answer) => page.evaluate((a) => window.heldCalls.shift()(a), answer),
    // goCheck's calls as [host, port], and the hosts whose answers are held.
    checkCalls: () => page.evaluate(() => window.checkCalls),
    heldChecks: () => page.evaluate(() => window.heldChecks.map((held) => held.host)),
    releaseCheck: (host, answer) => page.evaluate(([h, a]) => {
      const i = window.heldChecks.findIndex((held) => held.host === h);
      window.heldChecks.splice(i, 1)[0].resolve(a);
    }, [host, answer]),
    // Shows or hides the window, as the control tells the document.
    setShown: (shown) => page.evaluate((v) => {
      window.pageShown = v;
      document.dispatchEvent(new Event("visibilitychange"));
    }, shown),
    // The host's own message on the control's channel, as PostWebMessageAsJson delivers it.
    hostSays: (data) => page.evaluate((d) => window.chrome.webview.dispatchEvent(new MessageEvent("message", { data: d })), data),
    ipShown: () => page.evaluate(() => window.ipShown),
    // Waits until the page has read `count` reply bodies from the address starting with prefix.
    bodiesRead: (prefix, count) => until(() => page.evaluate(([p, n]) =>
      window.bodiesRead.filter((u) => u.startsWith(p)).length >= n, [prefix, count]), count + " replies from " + prefix),
    state: () => page.evaluate(snapshot),
    // Waits until the fields of expected match the drawn page, then checks them.
    async settle(expected) {
      const pick = (state) => Object.fromEntries(Object.keys(expected).map((k) => [k, state[k]]));
      let last;
      try {
        await until(async () => {
          last = pick(await app.state());
          return JSON.stringify(last) === JSON.stringify(expected);
        }, "the page to show " + JSON.stringify(expected));
      } catch {}
      assert.deepEqual(last, expected);
    },
    click: (selector) => page.click(selector),
    // Closes the page; no request may have gone anywhere but the two stand-ins.
    async close(allowedErrors = 0) {
      assert.deepEqual(seen.other, [], "requests to unexpected addresses");
      assert.equal(seen.errors.length, allowedErrors, "script errors: " + seen.errors.join("; "));
      await context.close();
    },
  };
  return app;
}

// What the page shows, with each location row as one line:
// "<data-i> <classes> <flag> <country> / <city> [<badge>]"; focus names the
// focused element ("#power", "row <data-i>", or its tag) and says whether it
// shows the keyboard focus ring.
function snapshot() {
  const text = (id) => document.getElementById(id).textContent;
  const line = (el) => {
    if (!el.classList.contains("loc")) return el.className + ": " + el.textContent;
    const badge = el.querySelector(".badge");
    return [el.dataset.i, el.className, el.querySelector(".flag").textContent,
      el.querySelector(".name").textContent, "/", el.querySelector(".city").textContent]
      .join(" ") + (badge ? " [" + badge.textContent + "]" : "");
  };
  return {
    status: text("status"),
    sub: text("sub"),
    timer: text("timer"),
    ip: text("ip"),
    warn: text("warn"),
    msg: text("msg"),
    on: document.getElementById("power").classList.contains("on"),
    lost: document.getElementById("power").classList.contains("lost"),
    locs: [...document.getElementById("locs").children].map(line),
    selected: servers.indexOf(selected),
    focus: focusOf(document.activeElement),
  };
  function focusOf(el) {
    const name = el.id ? "#" + el.id : el.classList.contains("loc") ? "row " + el.dataset.i : el.tagName;
    return el.matches(":focus-visible") ? name + " (ring)" : name;
  }
}

const label = (server) => server.country + " · " + server.city;
const rowOf = (server, i, classes = "loc") =>
  `${i} ${classes} ${server.flag} ${server.country} / ${server.city}` + (server.coming_soon ? " [Coming soon]" : "");

describe("start-up", () => {
  const cases = [
    { name: "fresh install", state: fresh, status: "Not connected", sub: PICK_HINT, on: false, after3s: "00:00:00" },
    { name: "state without a connected member", state: { install_id: fresh.install_id }, status: "Not connected", sub: PICK_HINT, on: false, after3s: "00:00:00" },
    { name: "connected at the last run", state: connectedState, status: "Connected", sub: "Germany · Frankfurt", on: true, after3s: "00:00:03" },
    { name: "a stored label with markup is shown as text", state: { ...connectedState, connected: "<b>Côte</b> d'Ivoire · <i>Abidjan" }, status: "Connected", sub: "<b>Côte</b> d'Ivoire · <i>Abidjan", on: true, after3s: "00:00:03" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ state: c.state, directory: [list(germany)], exit: [{ json: { ip: "203.0.113.10" } }] });
      await app.settle({
        status: c.status, sub: c.sub, on: c.on, timer: "00:00:00", ip: "203.0.113.10", msg: "",
        locs: [rowOf(germany, 0, "loc sel")],
      });
      await app.page.clock.runFor(3000);
      assert.equal((await app.state()).timer, c.after3s);
      assert.deepEqual(await app.calls(), [["goState"]]);
      assert.deepEqual(app.seen.directory, [{ url: DIRECTORY_PREFIX + "install_id=" + fresh.install_id, method: "GET", body: null }]);
      assert.deepEqual(app.seen.exit, [{ url: EXIT_REQUEST, method: "GET", body: null }]);
      await app.close();
    });
  }

  test("the installation identifier is sent form-encoded", async () => {
    const app = await openPage({ state: { install_id: "win-a b&c=d/é+", connected: "" } });
    await until(() => app.seen.directory.length === 1, "the directory request");
    assert.equal(app.seen.directory[0].url, DIRECTORY_PREFIX + "install_id=win-a+b%26c%3Dd%2F%C3%A9%2B");
    await app.close();
  });

  test("the exit lookup and the directory request run side by side", async () => {
    const exitGate = deferred();
    const directoryGate = deferred();
    const app = await openPage({
      directory: [{ ...list(germany), gate: directoryGate.promise }],
      exit: [{ json: { ip: "203.0.113.10" }, gate: exitGate.promise }],
    });
    await until(() => app.seen.directory.length === 1 && app.seen.exit.length === 1, "both requests outstanding at once");
    exitGate.resolve();
    directoryGate.resolve();
    await app.settle({ ip: "203.0.113.10", locs: [rowOf(germany, 0, "loc sel")] });
    await app.close();
  });

  test("without script the page shows its first state", async () => {
    const app = await openPage({ javaScript: false });
    const shown = await app.page.evaluate(() => {
      const text = (selector) => document.querySelector(selector).textContent;
      const power = document.getElementById("power");
      return {
        title: document.title,
        header: [text(".top .logo"), text(".top h1"), text(".top h1 span"), text(".top .tag")],
        power: [power.tagName, power.className, power.title, power.textContent],
        hero: [...document.querySelector(".hero").children].map((el) => `${el.id || "-"}.${el.className}: ${el.textContent}`),
        ip: [document.getElementById("ip").tagName, document.getElementById("ip").parentElement.className],
        card: [...document.querySelector(".card").children].map((el) => `${el.tagName} ${el.id}`),
        locs: [...document.getElementById("locs").children].map((el) => `${el.className}: ${el.textContent}`),
        tail: [...document.body.children].slice(3).map((el) =>
          el.tagName === "SCRIPT" ? "SCRIPT" : `${el.tagName} ${el.id}.${el.className}: ${el.textContent}`),
        charset: document.characterSet,
        languages: [...document.querySelectorAll("[lang]")].map((el) => `${el.id || el.tagName}: ${el.lang}`),
      };
    });
    assert.deepEqual(shown, {
      title: "Fenro VPN",
      header: ["F", "Fenro VPN", "VPN", "Open every door ✈️"],
      power: ["BUTTON", "power", "Connect / Disconnect", "⏻"],
      hero: [
        "power.power: ⏻",
        "status.status: Not connected",
        "sub.sub: " + PICK_HINT,
        "timer.timer: 00:00:00",
        "-.sub: Exit IP: checking…",
        "warn.warn: ",
      ],
      ip: ["B", "sub"],
      card: ["H3 ", "DIV locs"],
      locs: ["sub: Loading…"],
      tail: ["DIV msg.msg: ", "DIV .foot: Fenro VPN v0.3.0 · No destination logs · Log folder", "SCRIPT"],
      charset: "UTF-8",
      languages: ["HTML: en", "msg: hi-Latn"],
    });
    assert.deepEqual(app.seen.directory, []);
    await app.close();
  });
});

describe("location list", () => {
  const odd = {
    flag: "<i>f</i>",
    country: "<b>Bold</b> & \"Co\"",
    city: "<img src=x onerror=\"window.pwned=1\">'",
    host: "odd.fenro.example",
    port: 1080,
  };
  const cases = [
    {
      name: "order, first live location selected, coming soon dimmed, missing flags",
      servers: [japan, { ...germany, flag: "" }, { ...india, flag: undefined }, { country: "Brazil", city: "São Paulo", host: "br1.fenro.example", port: 80 }],
      locs: [
        "0 loc dim 🇯🇵 Japan / Tokyo [Coming soon]",
        "1 loc sel 🌍 Germany / Frankfurt",
        "2 loc 🌍 India / Mumbai",
        "3 loc 🌍 Brazil / São Paulo",
      ],
      selected: 1,
    },
    {
      name: "every location coming soon",
      servers: [japan, { ...japan, country: "Korea", city: "Seoul", flag: "🇰🇷" }],
      locs: ["0 loc dim 🇯🇵 Japan / Tokyo [Coming soon]", "1 loc dim 🇰🇷 Korea / Seoul [Coming soon]"],
      selected: -1,
    },
    { name: "empty list", servers: [], locs: ["sub: Locations jald aa rahi hain"], selected: -1 },
    {
      name: "markup in the texts is shown as text",
      servers: [odd],
      locs: [`0 loc sel ${odd.flag} ${odd.country} / ${odd.city}`],
      selected: 0,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(...c.servers)] });
      await app.settle({ locs: c.locs, selected: c.selected, msg: "" });
      const structure = await app.page.evaluate(() => ({
        rows: [...document.querySelectorAll("#locs .loc")].map((row) =>
          [...row.children].map((el) => el.className || el.tagName + "(" + [...el.children].map((c) => c.className) + ")")),
        injected: document.querySelectorAll("#locs b, #locs i, #locs img").length,
        pwned: window.pwned ?? null,
      }));
      assert.deepEqual(structure.rows, c.servers.map((s) =>
        ["flag", "DIV(name,city)", ...(s.coming_soon ? ["badge soon"] : [])]));
      assert.equal(structure.injected, 0);
      assert.equal(structure.pwned, null);
      await app.close();
    });
  }
});

describe("choosing a row", () => {
  test("the choice is drawn only after the directory is fetched again", async () => {
    const refetch = deferred();
    const app = await openPage({ directory: [list(germany, india), { ...list(germany, india), gate: refetch.promise }] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)] });
    await app.click('#locs .loc[data-i="1"]');
    await until(() => app.seen.directory.length === 2, "the directory to be fetched again");
    assert.deepEqual((await app.state()).locs, [rowOf(germany, 0, "loc sel"), rowOf(india, 1)]);
    refetch.resolve();
    await app.settle({ locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel")], selected: 1, msg: "" });
    await app.close();
  });

  // Germany and India are listed, Germany chosen; a click on India, the directory's fresh reply,
  // then a press of the power button: the highlighted location is the one it connects to.
  const indiaElsewhere = { ...india, port: 3129 };
  const choices = [
    {
      name: "the fresh list holds the clicked location",
      reply: list(germany, india), locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel")], focus: "row 1", connects: india,
    },
    {
      name: "the backend reorders the list: the highlight and the focus follow the location",
      reply: list(india, japan, germany), locs: [rowOf(india, 0, "loc sel"), rowOf(japan, 1, "loc dim"), rowOf(germany, 2)],
      focus: "row 0", connects: india,
    },
    {
      name: "the clicked location is gone: the drawn choice stays and takes the focus",
      reply: list(germany, brazil), locs: [rowOf(germany, 0, "loc sel"), rowOf(brazil, 1)], focus: "row 0", connects: germany,
    },
    {
      name: "the same city on another port is another location",
      reply: list(germany, indiaElsewhere), locs: [rowOf(germany, 0, "loc sel"), rowOf(indiaElsewhere, 1)], focus: "row 0", connects: germany,
    },
    {
      name: "both are gone: the first live location is chosen",
      reply: list(brazil, japan), locs: [rowOf(brazil, 0, "loc sel"), rowOf(japan, 1, "loc dim")], focus: "row 0", connects: brazil,
    },
    {
      name: "with the backend down the drawn choice stays and the message shows",
      reply: { fail: "connectionrefused" }, locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)], msg: BACKEND_DOWN,
      focus: "row 1", connects: germany,
    },
  ];
  for (const c of choices) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(germany, india), c.reply] });
      await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)] });
      await app.click('#locs .loc[data-i="1"]');
      await until(() => app.seen.directory.length === 2, "the directory to be fetched again");
      await app.settle({ locs: c.locs, msg: c.msg ?? "", focus: c.focus });
      await app.click("#power");
      await app.settle({ status: "Connected", sub: label(c.connects) });
      assert.deepEqual(await app.calls(), [["goState"], ["goConnect", c.connects.host, c.connects.port, label(c.connects)]]);
      await app.close();
    });
  }

  test("while connected a choice changes only the selection; the next presses disconnect, then connect to it", async () => {
    const app = await openPage({ state: connectedState, directory: [list(germany, india)] });
    await app.settle({ status: "Connected", locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)] });
    await app.click('#locs .loc[data-i="1"]');
    await app.settle({ status: "Connected", on: true, sub: "Germany · Frankfurt", locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel")] });
    assert.deepEqual(await app.calls(), [["goState"]]);
    await app.click("#power");
    await app.settle({ status: "Not connected", msg: "Disconnect ho gaya." });
    await app.click("#power");
    await app.settle({ status: "Connected", sub: "India · Mumbai", msg: "Connect ho gaya." });
    assert.deepEqual(await app.calls(), [["goState"], ["goDisconnect"], ["goConnect", "in1.fenro.example", 3128, "India · Mumbai"]]);
    await app.close();
  });
});

describe("connect", () => {
  const bosnia = { flag: "🇧🇦", country: "Bosnia & Herzegovina", city: "Sarajevo", host: "ba1.fenro.example", port: 8888 };
  const connectedTo = (label) => ({ status: "Connected", sub: label, on: true, msg: "Connect ho gaya." });
  const notConnected = (message) => ({ status: "Not connected", sub: PICK_HINT, on: false, msg: message });
  const cases = [
    {
      name: "a live location",
      servers: [japan, germany], connect: [""],
      call: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"], shows: connectedTo("Germany · Frankfurt"),
    },
    {
      name: "an ampersand goes into the label unescaped",
      servers: [bosnia], connect: [""],
      call: ["goConnect", "ba1.fenro.example", 8888, "Bosnia & Herzegovina · Sarajevo"], shows: connectedTo("Bosnia & Herzegovina · Sarajevo"),
    },
    {
      name: "markup in the label is shown as text",
      servers: [{ ...germany, country: "<b>Côte</b> d'Ivoire", city: "<i>Abidjan" }], connect: [""],
      call: ["goConnect", "de1.fenro.example", 8080, "<b>Côte</b> d'Ivoire · <i>Abidjan"], shows: connectedTo("<b>Côte</b> d'Ivoire · <i>Abidjan"),
    },
    {
      name: "the host's message is shown unchanged",
      servers: [germany], connect: ["Proxy set nahi hua: <Access is denied> & baaki."], states: [fresh],
      call: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"], shows: notConnected("Proxy set nahi hua: <Access is denied> & baaki."),
    },
    {
      name: "a location with port 0",
      servers: [{ ...germany, port: 0 }], connect: ["Location select karo."], states: [fresh],
      call: ["goConnect", "de1.fenro.example", 0, "Germany · Frankfurt"], shows: notConnected("Location select karo."),
    },
    {
      name: "a switch undone because the record couldn't be saved leaves the page Not connected",
      servers: [germany], connect: [CONNECT_NOT_SAVED], states: [fresh],
      call: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"], shows: notConnected(CONNECT_NOT_SAVED),
    },
    {
      name: "a refusal while the host's record names a connection shows that connection, timed from now",
      servers: [india], connect: [SETTINGS_IN_USE], states: [connectedState],
      call: ["goConnect", "in1.fenro.example", 3128, "India · Mumbai"],
      shows: { status: "Connected", sub: "Germany · Frankfurt", on: true, timer: "00:00:00", msg: SETTINGS_IN_USE },
    },
    {
      name: "a refusal whose state can't be asked for goes back to Not connected",
      servers: [germany], connect: [SETTINGS_IN_USE], states: [{ reject: "the host could not take the call" }],
      call: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"], shows: notConnected(SETTINGS_IN_USE),
    },
    {
      name: "a call the bridge rejects goes back to Not connected",
      servers: [germany], connect: [{ reject: "the host could not take the call" }],
      call: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"], shows: notConnected(""),
    },
    {
      name: "a location without a city",
      servers: [{ host: "xx1.fenro.example", port: 8080, country: "Germany" }], connect: [""],
      call: ["goConnect", "xx1.fenro.example", 8080, "Germany · "], shows: connectedTo("Germany · "),
    },
    { name: "every location coming soon", servers: [japan], call: null, shows: notConnected(NO_LIVE) },
    { name: "an empty list", servers: [], call: null, shows: notConnected(NO_LIVE) },
    { name: "a live location without a host", servers: [{ ...germany, host: "" }], call: null, shows: notConnected(NO_LIVE) },
    { name: "a chosen coming-soon row", servers: [germany, japan], choose: 1, call: null, shows: notConnected(NO_LIVE) },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(...c.servers)], connect: c.connect, state: [fresh, ...(c.states ?? [])] });
      await until(async () => (await app.state()).locs[0] !== "sub: Loading…", "the list");
      if (c.choose !== undefined) {
        // A coming-soon row is marked disabled, which Playwright clicks only when forced; a user can.
        await app.page.click(`#locs .loc[data-i="${c.choose}"]`, { force: true });
        await until(async () => (await app.state()).selected === c.choose && app.seen.directory.length === 2, "the choice");
      }
      await app.click("#power");
      await app.settle(c.shows);
      assert.deepEqual(await app.calls(), [["goState"], ...(c.call ? [c.call] : []), ...(c.states ?? []).map(() => ["goState"])]);
      await app.page.clock.runFor(3000);
      assert.equal((await app.state()).timer, c.after3s ?? (c.shows.on ? "00:00:03" : "00:00:00"));
      await app.close();
    });
  }

  test("Connecting… while the host works, then the timer runs and the exit address is looked up 800 ms later", async () => {
    const app = await openPage({
      directory: [list(germany)],
      connect: ["hold"],
      exit: [{ json: { ip: "203.0.113.10" } }, { json: { ip: "198.51.100.7" } }],
    });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel")], ip: "203.0.113.10" });
    await app.click("#power");
    await app.settle({ status: "Connecting…", msg: "", on: false });
    await app.release("");
    await app.settle({ status: "Connected", on: true, timer: "00:00:00", msg: "Connect ho gaya." });
    assert.equal(await app.exitLookups(), 1);
    await app.page.clock.runFor(799);
    assert.equal(await app.exitLookups(), 1);
    await app.page.clock.runFor(1);
    assert.equal(await app.exitLookups(), 2);
    await app.settle({ ip: "198.51.100.7", timer: "00:00:00" });
    await app.page.clock.runFor(200);
    assert.equal((await app.state()).timer, "00:00:01");
    await app.page.clock.runFor(3_661_000);
    assert.equal((await app.state()).timer, "01:01:02");
    await app.page.clock.fastForward(99 * 3_600_000);
    assert.equal((await app.state()).timer, "100:01:02");
    await app.close();
  });
});

describe("disconnect", () => {
  test("the page shows it, stops the timer and looks the exit address up 700 ms later", async () => {
    const app = await openPage({
      state: connectedState,
      disconnect: [""],
      exit: [{ json: { ip: "198.51.100.7" } }, { json: { ip: "203.0.113.10" } }],
    });
    await app.settle({ status: "Connected", ip: "198.51.100.7" });
    await app.page.clock.runFor(5000);
    assert.equal((await app.state()).timer, "00:00:05");
    await app.click("#power");
    await app.settle({ status: "Not connected", sub: PICK_HINT, on: false, timer: "00:00:00", msg: "Disconnect ho gaya." });
    assert.deepEqual(await app.calls(), [["goState"], ["goDisconnect"]]);
    await app.page.clock.runFor(699);
    assert.equal(await app.exitLookups(), 1);
    await app.page.clock.runFor(1);
    assert.equal(await app.exitLookups(), 2);
    await app.settle({ ip: "203.0.113.10" });
    await app.page.clock.runFor(5000);
    assert.equal((await app.state()).timer, "00:00:00");
    await app.close();
  });

  // A press 5 s into a connection that the host answers with a message or a rejection; after a
  // message the page asks goState (answers in `states`) what the host's record holds.
  const stillOn = { status: "Connected", sub: "Germany · Frankfurt", on: true, timer: "00:00:05" };
  const nowOff = { status: "Not connected", sub: PICK_HINT, on: false, timer: "00:00:00" };
  const disconnects = { shows: { status: "Not connected", msg: "Disconnect ho gaya." }, call: ["goDisconnect"] };
  const connects = { shows: { status: "Connected", msg: "Connect ho gaya." }, call: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"] };
  const refusals = [
    {
      name: "a host error keeps the page connected",
      answer: "Purani proxy setting wapas nahi hui.", states: [connectedState],
      shows: stillOn, later: "00:00:07", lookups: 1, next: disconnects,
    },
    {
      name: "a settings file in use, with the host still connected, keeps the page connected and its timer",
      answer: SETTINGS_IN_USE, states: [connectedState],
      shows: stillOn, later: "00:00:07", lookups: 1, next: disconnects,
    },
    {
      name: "a rejected call keeps the page connected",
      answer: { reject: "the host could not take the call" }, states: [], msg: "",
      shows: stillOn, later: "00:00:07", lookups: 1, next: disconnects,
    },
    {
      name: "a restore whose record wasn't saved shows Not connected and the message",
      answer: DISCONNECT_NOT_SAVED, states: [fresh],
      shows: nowOff, later: "00:00:00", lookups: 2, next: connects,
    },
    {
      name: "a proxy changed by someone else meanwhile, the record cleared, shows Not connected and the notice",
      answer: PROXY_CHANGED_MEANWHILE, states: [fresh],
      shows: nowOff, later: "00:00:00", lookups: 2, next: connects,
    },
    {
      name: "a host record under another label shows that connection, timed from the answer",
      answer: SETTINGS_IN_USE, states: [{ ...connectedState, connected: "India · Mumbai" }],
      shows: { ...stillOn, sub: "India · Mumbai", timer: "00:00:00" }, later: "00:00:02", lookups: 2, next: disconnects,
    },
    {
      name: "a state that can't be asked for after a host error keeps the page connected",
      answer: DISCONNECT_NOT_SAVED, states: [{ reject: "the host could not take the call" }],
      shows: stillOn, later: "00:00:07", lookups: 1, next: disconnects,
    },
  ];
  for (const c of refusals) {
    test(c.name, async () => {
      const app = await openPage({ state: [connectedState, ...c.states], disconnect: [c.answer, ""] });
      await app.settle({ status: "Connected" });
      await app.page.clock.runFor(5000);
      await app.click("#power");
      const calls = [["goState"], ["goDisconnect"], ...c.states.map(() => ["goState"])];
      await until(async () => (await app.calls()).length === calls.length, "the disconnect and the state after it");
      await app.settle({ ...c.shows, msg: c.msg ?? c.answer });
      assert.deepEqual(await app.calls(), calls);
      await app.page.clock.runFor(2000);
      assert.equal((await app.state()).timer, c.later);
      assert.equal(await app.exitLookups(), c.lookups);
      await app.click("#power");
      await app.settle(c.next.shows);
      assert.deepEqual(await app.calls(), [...calls, c.next.call]);
      await app.close();
    });
  }
});

describe("one power-button action at a time", () => {
  const cases = [
    {
      name: "presses while a connect waits for the host do nothing",
      setup: { connect: ["hold"] }, busy: "Connecting…",
      first: [["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"]], answer: "", then: "Connected", next: ["goDisconnect"],
    },
    {
      name: "presses while a disconnect waits for the host do nothing",
      setup: { state: connectedState, disconnect: ["hold"] }, busy: "Disconnecting…",
      first: [["goDisconnect"]], answer: "", then: "Not connected", next: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"],
    },
    {
      name: "presses while the state after a refused connect is asked for do nothing",
      setup: { state: [fresh, "hold"], connect: [CONNECT_NOT_SAVED, ""] }, busy: "Connecting…",
      first: [["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"], ["goState"]], answer: fresh,
      then: "Not connected", next: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"],
    },
    {
      name: "presses while the state after a disconnect message is asked for do nothing",
      setup: { state: [connectedState, "hold"], disconnect: [DISCONNECT_NOT_SAVED, ""] }, busy: "Disconnecting…",
      first: [["goDisconnect"], ["goState"]], answer: fresh,
      then: "Not connected", next: ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(germany)], ...c.setup });
      await app.settle({ locs: [rowOf(germany, 0, "loc sel")] });
      await app.click("#power");
      await app.settle({ status: c.busy });
      await until(async () => (await app.calls()).length === 1 + c.first.length, "the held call");
      await app.click("#power");
      await app.page.keyboard.press("Enter");
      assert.deepEqual(await app.calls(), [["goState"], ...c.first]);
      // A host's message waits for the state it goes with.
      assert.equal(await app.page.textContent("#msg"), "");
      await app.release(c.answer);
      await app.settle({ status: c.then });
      await app.click("#power");
      await until(async () => (await app.calls()).length === 2 + c.first.length, "the next press to reach the host");
      assert.deepEqual(await app.calls(), [["goState"], ...c.first, c.next]);
      await app.close();
    });
  }
});

describe("directory replies", () => {
  const shown = [rowOf(germany, 0, "loc sel"), rowOf(india, 1)];
  const htmlPage = { status: 502, contentType: "text/html", body: "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>" };
  const cases = [
    { name: "status 500 with an empty list", reply: { status: 500, json: { servers: [] } }, locs: shown, msg: BACKEND_DOWN },
    { name: "status 503 with locations", reply: { status: 503, json: { servers: [japan] } }, locs: shown, msg: BACKEND_DOWN },
    { name: "status 201 with locations", reply: { status: 201, json: { servers: [japan] } }, locs: shown, msg: BACKEND_DOWN },
    { name: "servers null", reply: { json: { servers: null } }, locs: ["sub: Locations jald aa rahi hain"], msg: "" },
    { name: "no servers member", reply: { json: { version: 3 } }, locs: ["sub: Locations jald aa rahi hain"], msg: "" },
    { name: "a JSON array", reply: { json: [germany] }, locs: shown, msg: BACKEND_DOWN },
    { name: "servers that is not a list", reply: { json: { servers: "de1" } }, locs: shown, msg: BACKEND_DOWN },
    { name: "servers that is an object", reply: { json: { servers: { 0: germany } } }, locs: shown, msg: BACKEND_DOWN },
    { name: "entries that are not records are left out", reply: { json: { servers: [null, 5, "x", [germany], india] } }, locs: [rowOf(india, 0, "loc sel")], msg: "" },
    { name: "a bare null", reply: { json: null }, locs: shown, msg: BACKEND_DOWN },
    { name: "a bare number", reply: { json: 5 }, locs: shown, msg: BACKEND_DOWN },
    { name: "an HTML error page", reply: htmlPage, locs: shown, msg: BACKEND_DOWN },
    { name: "an empty body", reply: { status: 204, body: "" }, locs: shown, msg: BACKEND_DOWN },
    { name: "a network failure", reply: { fail: "connectionrefused" }, locs: shown, msg: BACKEND_DOWN },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(germany, india), c.reply] });
      await app.settle({ locs: shown });
      await app.click('#locs .loc[data-i="1"]');
      await until(() => app.seen.directory.length === 2, "the directory to be fetched again");
      await app.settle({ locs: c.locs, msg: c.msg });
      await app.close();
    });
  }

  test("a failure at start-up keeps Loading…", async () => {
    const app = await openPage({ directory: [htmlPage] });
    await app.settle({ locs: ["sub: Loading…"], msg: BACKEND_DOWN });
    await app.close();
  });

  // Waits until the page has made `made` directory requests and taken the outcome of each.
  const requestsEnded = (app, made) =>
    until(async () => JSON.stringify(await app.directoryRequests()) === JSON.stringify([made, made]), made + " directory requests to end");

  test("a start whose request failed tries again after 5, 10 and 20 s, then every minute, until a list is drawn", async () => {
    const down = { fail: "connectionrefused" };
    const app = await openPage({ directory: [down, down, down, down, down, down, list(germany)] });
    const waits = [5000, 10000, 20000, 60000, 60000, 60000];
    for (const [i, wait] of waits.entries()) {
      await requestsEnded(app, i + 1);
      await app.settle({ locs: ["sub: Loading…"], msg: BACKEND_DOWN });
      await app.page.clock.runFor(wait - 1);
      assert.deepEqual(await app.directoryRequests(), [i + 1, i + 1], `no try before ${wait} ms`);
      await app.page.clock.runFor(1);
      await until(async () => (await app.directoryRequests())[0] === i + 2, `a try after ${wait} ms`);
    }
    await app.settle({ locs: [rowOf(germany, 0, "loc sel")], msg: "" });
    await app.page.clock.runFor(600_000);
    assert.deepEqual(await app.directoryRequests(), [7, 7]);
    await app.close();
  });

  // A first answer of each failed kind, twice, then the backend's list: the tries go after 5 and
  // 10 s; a press before the list says no location is live, a press after it connects.
  const startFailures = [
    { name: "status 503 with a JSON body", reply: { status: 503, json: { servers: [] } } },
    { name: "status 503 with locations in its body", reply: { status: 503, json: { servers: [germany] } } },
    { name: "a body whose servers isn't a list", reply: { json: { servers: "de1" } } },
    { name: "a bare null", reply: { json: null } },
    { name: "an HTML error page", reply: htmlPage },
    { name: "an empty list", reply: list(), locs: ["sub: Locations jald aa rahi hain"] },
    { name: "entries that aren't records", reply: { json: { servers: [null, "de1", 5] } }, locs: ["sub: Locations jald aa rahi hain"] },
  ];
  for (const c of startFailures) {
    test(`a start answered with ${c.name} is tried again until locations are drawn`, async () => {
      const app = await openPage({ directory: [c.reply, c.reply, list(germany)] });
      const waiting = { locs: c.locs ?? ["sub: Loading…"], msg: c.locs ? "" : BACKEND_DOWN };
      await requestsEnded(app, 1);
      await app.settle(waiting);
      await app.click("#power");
      await app.settle({ msg: NO_LIVE });
      await app.page.clock.runFor(5000);
      await requestsEnded(app, 2);
      await app.settle({ ...waiting, msg: c.locs ? NO_LIVE : BACKEND_DOWN });
      await app.page.clock.runFor(9999);
      assert.deepEqual(await app.directoryRequests(), [2, 2]);
      await app.page.clock.runFor(1);
      await app.settle({ locs: [rowOf(germany, 0, "loc sel")], msg: c.locs ? NO_LIVE : "" });
      await app.click("#power");
      await app.settle({ status: "Connected", msg: "Connect ho gaya." });
      assert.deepEqual(await app.calls(), [["goState"], ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"]]);
      await app.page.clock.runFor(600_000);
      assert.deepEqual(await app.directoryRequests(), [3, 3]);
      await app.close();
    });
  }

  test("a list drawn empty after locations is tried again", async () => {
    const app = await openPage({ directory: [list(germany, india), list(), list(india)] });
    await app.settle({ locs: shown });
    await app.click('#locs .loc[data-i="1"]');
    await app.settle({ locs: ["sub: Locations jald aa rahi hain"], msg: "" });
    await app.page.clock.runFor(5000);
    await app.settle({ locs: [rowOf(india, 0, "loc sel")], msg: "" });
    await app.page.clock.runFor(600_000);
    assert.deepEqual(await app.directoryRequests(), [3, 3]);
    await app.close();
  });

  const onlineCases = [
    {
      name: "back online, a start whose request failed tries again at once",
      directory: [{ fail: "internetdisconnected" }, list(germany)],
      requests: 2, locs: [rowOf(germany, 0, "loc sel")], msg: "",
    },
    {
      name: "once a list is drawn, a failed request is not tried again, online or not",
      directory: [list(germany, india), { fail: "internetdisconnected" }], click: true,
      requests: 2, locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)], msg: BACKEND_DOWN,
    },
  ];
  for (const c of onlineCases) {
    test(c.name, async () => {
      const app = await openPage({ directory: c.directory });
      if (c.click) {
        await app.settle({ locs: c.locs });
        await app.click('#locs .loc[data-i="1"]');
      }
      await requestsEnded(app, c.click ? 2 : 1);
      await app.page.evaluate(() => window.dispatchEvent(new Event("online")));
      await requestsEnded(app, c.requests);
      await app.settle({ locs: c.locs, msg: c.msg });
      await app.page.clock.runFor(600_000);
      assert.deepEqual(await app.directoryRequests(), [c.requests, c.requests]);
      await app.close();
    });
  }
});

describe("exit-address replies", () => {
  const cases = [
    { name: "an address", reply: { json: { ip: "203.0.113.7" } }, ip: "203.0.113.7" },
    { name: "status 204 with an address", reply: { status: 204, json: { ip: "203.0.113.8" } }, ip: "203.0.113.8" },
    { name: "status 500 with an address", reply: { status: 500, json: { ip: "203.0.113.8" } }, ip: "unavailable" },
    { name: "status 404 with an address", reply: { status: 404, json: { ip: "203.0.113.8" } }, ip: "unavailable" },
    { name: "an empty ip", reply: { json: { ip: "" } }, ip: "—" },
    { name: "no ip member", reply: { json: { address: "203.0.113.9" } }, ip: "—" },
    { name: "markup in the address", reply: { json: { ip: "<b>203.0.113.7</b>" } }, ip: "<b>203.0.113.7</b>" },
    { name: "an HTML page", reply: { status: 503, contentType: "text/html", body: "<html>busy</html>" }, ip: "unavailable" },
    { name: "a network failure", reply: { fail: "connectionrefused" }, ip: "unavailable" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ exit: [c.reply] });
      await app.settle({ ip: c.ip });
      assert.equal(await app.page.locator("#ip b").count(), 0);
      await app.close();
    });
  }
});

describe("the host's state", () => {
  const PROXY_LET_GO = "Proxy kisi aur ne badla, use waise hi chhoda.";
  const VALUES_LOST = "Aapki apni proxy values kho gayi — power button se proxy band karo.";
  const SILENT = "Location jawab nahi de rahi — disconnect karke dusri location chuno.";
  const REFUSED = "Location jawab nahi de rahi — dusri location chuno.";
  const [DIRECT, PROXY] = ["203.0.113.10", "198.51.100.7"];
  const idle = { status: "Not connected", sub: PICK_HINT, on: false, warn: "" };
  const online = { status: "Connected", sub: "Germany · Frankfurt", on: true, warn: "" };
  // The goState answers in order, the first at start and each later one after the host's
  // {"host":"changed"}; what the page shows after each, a second later; every text the exit line showed.
  const cases = [
    {
      name: "a connect under way at start, then connected",
      answers: [{ ...fresh, under_way: "connect" }, connectedState], exit: [PROXY],
      shows: [{ ...idle, status: "Connecting…", ip: "checking…" }, { ...online, ip: PROXY }], ipShown: ["checking…", PROXY],
    },
    {
      name: "a connect under way at start, then refused with the host's notice",
      answers: [{ ...fresh, under_way: "connect" }, { ...fresh, notice: REFUSED }], exit: [DIRECT],
      shows: [{ ...idle, status: "Connecting…", ip: "checking…" }, { ...idle, ip: DIRECT, msg: REFUSED }], ipShown: ["checking…", DIRECT],
    },
    {
      name: "a disconnect under way at start, then not connected",
      answers: [{ ...connectedState, under_way: "disconnect" }, fresh], exit: [DIRECT],
      shows: [{ ...online, status: "Disconnecting…", ip: "checking…" }, { ...idle, ip: DIRECT }], ipShown: ["checking…", DIRECT],
    },
    {
      name: "still under way when the host is asked again",
      answers: [{ ...fresh, under_way: "connect" }, { ...fresh, under_way: "connect" }, connectedState], exit: [PROXY],
      shows: [{ ...idle, status: "Connecting…" }, { ...idle, status: "Connecting…", ip: "checking…" }, { ...online, ip: PROXY }],
      ipShown: ["checking…", PROXY],
    },
    {
      name: "a warning while connected, cleared by a later answer without it",
      answers: [connectedState, { ...connectedState, warning: SILENT }, connectedState], exit: [PROXY],
      shows: [{ ...online, ip: PROXY }, { ...online, warn: SILENT, msg: SILENT, ip: PROXY }, { ...online, msg: "", ip: PROXY }],
      ipShown: ["checking…", PROXY, "checking…", PROXY, "checking…", PROXY],
    },
    {
      name: "a warning at start",
      answers: [{ ...connectedState, warning: SILENT }], exit: [PROXY],
      shows: [{ ...online, warn: SILENT, msg: SILENT, ip: PROXY }], ipShown: ["checking…", PROXY],
    },
    {
      name: "a warning without a connection is not shown",
      answers: [{ ...fresh, warning: SILENT }], exit: [DIRECT],
      shows: [{ ...idle, ip: DIRECT }], ipShown: ["checking…", DIRECT],
    },
    {
      name: "the proxy let go of: Not connected with the notice, the exit address looked up again",
      answers: [connectedState, { ...fresh, notice: PROXY_LET_GO }], exit: [PROXY, DIRECT],
      shows: [{ ...online, ip: PROXY }, { ...idle, msg: PROXY_LET_GO, ip: DIRECT }], ipShown: ["checking…", PROXY, "checking…", DIRECT],
    },
    {
      name: "a notice at start",
      answers: [{ ...fresh, notice: PROXY_LET_GO }], exit: [DIRECT],
      shows: [{ ...idle, msg: PROXY_LET_GO }], ipShown: ["checking…", DIRECT],
    },
    {
      name: "a stored label loses its bidirectional controls",
      answers: [{ ...connectedState, connected: "\u202EGermany · \u2066Frankfurt\u2069" }], exit: [PROXY],
      shows: [{ ...online, ip: PROXY }], ipShown: ["checking…", PROXY],
    },
    {
      name: "members of the wrong type read as empty",
      answers: [{ install_id: fresh.install_id, connected: 5, under_way: "sideways", warning: ["x"], notice: { text: "x" }, values_lost: "yes" }],
      exit: [DIRECT], shows: [{ ...idle, msg: "", ip: DIRECT }], ipShown: ["checking…", DIRECT],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ state: c.answers, directory: [list(germany)], exit: c.exit.map((ip) => ({ json: { ip } })) });
      for (const [i, shows] of c.shows.entries()) {
        if (i > 0) await app.hostSays({ host: "changed" });
        await until(async () => (await app.calls()).length === i + 1, "goState " + (i + 1));
        await app.page.clock.runFor(1000);
        await app.settle(shows);
      }
      assert.deepEqual(await app.calls(), c.answers.map(() => ["goState"]));
      assert.deepEqual(await app.ipShown(), c.ipShown);
      await app.close();
    });
  }

  // The saved proxy values are lost while a manual proxy is in force: a press switches it off,
  // with no location listed.
  const lost = { ...fresh, values_lost: true, notice: VALUES_LOST };
  const lostLook = { status: "Proxy on hai", sub: "Power button dabao, proxy band ho jayegi.", lost: true };
  const lostCases = [
    {
      name: "a press switches the proxy off without a location",
      disconnect: [""], states: [],
      shows: { ...idle, lost: false, msg: "Disconnect ho gaya." }, lookups: 2, next: { msg: NO_LIVE, calls: [] },
    },
    {
      name: "a refused switch-off keeps the state the host reports",
      disconnect: ["Proxy band nahi hui."], states: [lost],
      shows: { ...idle, ...lostLook, msg: "Proxy band nahi hui." }, lookups: 1,
      next: { msg: "Disconnect ho gaya.", calls: [["goDisconnect"]] },
    },
  ];
  for (const c of lostCases) {
    test(`saved values lost: ${c.name}`, async () => {
      const app = await openPage({ state: [lost, ...c.states], directory: [list()], disconnect: [...c.disconnect, ""] });
      await app.settle({ ...idle, ...lostLook, msg: VALUES_LOST, ip: "203.0.113.10" });
      assert.equal(await app.page.getAttribute("#power", "aria-label"), "Disconnect");
      await app.click("#power");
      await app.settle(c.shows);
      const calls = [["goState"], ["goDisconnect"], ...c.states.map(() => ["goState"])];
      assert.deepEqual(await app.calls(), calls);
      await app.page.clock.runFor(1000);
      assert.equal(await app.exitLookups(), c.lookups);
      await app.click("#power");
      await app.settle({ msg: c.next.msg });
      assert.deepEqual(await app.calls(), [...calls, ...c.next.calls]);
      await app.close();
    });
  }
});

describe("the host's message", () => {
  // Each message goes to the page, then {"host":"changed"}: only that one asks goState.
  const cases = [
    { name: "{host: changed} asks the host's state", data: { host: "changed" }, asks: true },
    { name: "the text changed", data: "changed" },
    { name: "another host member", data: { host: "moved" } },
    { name: "host as a list", data: { host: ["changed"] } },
    { name: "a list", data: [{ host: "changed" }] },
    { name: "null", data: null },
    { name: "a call's reply", data: { id: 1, result: "" } },
    { name: "a message on the window rather than the control's channel", data: { host: "changed" }, window: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ state: [fresh, connectedState, fresh] });
      await app.settle({ status: "Not connected", ip: "203.0.113.10" });
      if (c.window) await app.page.evaluate((d) => window.dispatchEvent(new MessageEvent("message", { data: d })), c.data);
      else await app.hostSays(c.data);
      assert.equal((await app.calls()).length, c.asks ? 2 : 1);
      await app.hostSays({ host: "changed" });
      assert.equal((await app.calls()).length, c.asks ? 3 : 2);
      await app.settle({ status: c.asks ? "Not connected" : "Connected" });
      await app.close();
    });
  }

  test("an answer asked before a press began is not drawn over it; the press's end asks again", async () => {
    const app = await openPage({ state: [connectedState, "hold", { ...fresh, notice: "Proxy kisi aur ne badla, use waise hi chhoda." }], disconnect: ["hold"] });
    await app.settle({ status: "Connected" });
    await app.hostSays({ host: "changed" });
    await app.click("#power");
    await app.settle({ status: "Disconnecting…" });
    await app.release(connectedState);
    await app.hostSays({ host: "changed" });
    assert.deepEqual(await app.calls(), [["goState"], ["goState"], ["goDisconnect"]]);
    assert.equal((await app.state()).status, "Disconnecting…");
    await app.release("");
    await app.settle({ status: "Not connected", msg: "Proxy kisi aur ne badla, use waise hi chhoda." });
    assert.deepEqual(await app.calls(), [["goState"], ["goState"], ["goDisconnect"], ["goState"]]);
    await app.close();
  });

  test("a press while the host's own call is under way asks its state again", async () => {
    const app = await openPage({ state: [{ ...fresh, under_way: "connect" }, connectedState] });
    await app.settle({ status: "Connecting…", locs: [rowOf(germany, 0, "loc sel")] });
    await app.click("#power");
    await app.settle({ status: "Connected", sub: "Germany · Frankfurt" });
    assert.deepEqual(await app.calls(), [["goState"], ["goState"]]);
    await app.close();
  });
});

describe("the exit address follows the state", () => {
  const [DIRECT, PROXY] = ["203.0.113.10", "198.51.100.7"];
  const ip = (address, gate) => ({ json: { ip: address }, gate: gate?.promise });
  const down = { fail: "connectionrefused" };
  const exitEnded = (app, n) => until(async () => (await app.page.evaluate((u) => window.fetchesEnded.filter((x) => x.startsWith(u)).length, EXIT_IP_URL)) >= n, n + " exit lookups to end");
  const cases = [
    {
      name: "a slow first lookup that lands after a connect is dropped",
      gates: 1, exit: (g) => [ip(DIRECT, g[0]), ip(PROXY)],
      act: async (app, g) => {
        await app.click("#power");
        await app.settle({ status: "Connected" });
        g[0].resolve();
        await app.bodiesRead(EXIT_IP_URL, 1);
        assert.equal((await app.state()).ip, "checking…");
        await app.page.clock.runFor(800);
      },
      ip: PROXY, ipShown: ["checking…", PROXY], lookups: 2,
    },
    {
      name: "a disconnect during the connect's slow lookup drops the location's address",
      gates: 1, exit: (g) => [ip(DIRECT), ip(PROXY, g[0]), ip(DIRECT)],
      act: async (app, g) => {
        await app.settle({ ip: DIRECT });
        await app.click("#power");
        await app.page.clock.runFor(800);
        await until(async () => (await app.exitLookups()) === 2, "the lookup through the location");
        await app.click("#power");
        await app.settle({ status: "Not connected" });
        g[0].resolve();
        await app.bodiesRead(EXIT_IP_URL, 2);
        await app.page.clock.runFor(700);
      },
      ip: DIRECT, ipShown: ["checking…", DIRECT, "checking…", DIRECT], lookups: 3,
    },
    {
      name: "an answer that lands while a connect is under way is dropped",
      gates: 1, exit: (g) => [ip(DIRECT, g[0]), ip(PROXY)], setup: { connect: ["hold"] },
      act: async (app, g) => {
        await app.click("#power");
        await app.settle({ status: "Connecting…" });
        g[0].resolve();
        await app.bodiesRead(EXIT_IP_URL, 1);
        await app.release("");
        await app.page.clock.runFor(800);
      },
      ip: PROXY, ipShown: ["checking…", PROXY], lookups: 2,
    },
    {
      name: "an answer dropped by a refused connect is asked again",
      gates: 1, exit: (g) => [ip(DIRECT, g[0]), ip(DIRECT)], setup: { connect: ["hold"], state: [fresh, fresh] },
      act: async (app, g) => {
        await app.click("#power");
        await app.settle({ status: "Connecting…" });
        g[0].resolve();
        await app.bodiesRead(EXIT_IP_URL, 1);
        await app.release(CONNECT_NOT_SAVED);
        await app.settle({ status: "Not connected", msg: CONNECT_NOT_SAVED });
        await app.page.clock.runFor(700);
      },
      ip: DIRECT, ipShown: ["checking…", DIRECT], lookups: 2,
    },
    {
      name: "unavailable is asked again after 5, 10, 20 and 40 s, then every minute",
      exit: () => [down, down, down, down, down, down, down, ip(DIRECT)],
      act: async (app) => {
        for (const [i, wait] of [5000, 10_000, 20_000, 40_000, 60_000, 60_000, 60_000].entries()) {
          await exitEnded(app, i + 1);
          await app.settle({ ip: "unavailable" });
          await app.page.clock.runFor(wait - 1);
          assert.equal(await app.exitLookups(), i + 1, `no lookup before ${wait} ms`);
          await app.page.clock.runFor(1);
          assert.equal(await app.exitLookups(), i + 2, `a lookup after ${wait} ms`);
        }
        await app.settle({ ip: DIRECT });
        await app.page.clock.runFor(600_000);
      },
      ip: DIRECT, ipShown: ["checking…", "unavailable", DIRECT], lookups: 8,
    },
    {
      name: "an answer after failures starts the waits again from 5 s",
      exit: () => [down, down, ip(DIRECT), down, ip(DIRECT)], setup: { state: [fresh, fresh] },
      act: async (app) => {
        await exitEnded(app, 1);
        await app.page.clock.runFor(5000);
        await exitEnded(app, 2);
        await app.page.clock.runFor(10_000);
        await app.settle({ ip: DIRECT });
        // The host's news that nothing changed looks nothing up; a change of state would.
        await app.hostSays({ host: "changed" });
        await until(async () => (await app.calls()).length === 2, "the state asked again");
        await app.page.clock.runFor(600_000);
        assert.equal(await app.exitLookups(), 3);
        await app.click("#power");
        await app.settle({ status: "Connected" });
        await app.page.clock.runFor(800);
        await exitEnded(app, 4);
        await app.settle({ ip: "unavailable" });
        await app.page.clock.runFor(4999);
        assert.equal(await app.exitLookups(), 4);
        await app.page.clock.runFor(1);
      },
      ip: DIRECT, ipShown: ["checking…", "unavailable", DIRECT, "checking…", "unavailable", DIRECT], lookups: 5,
    },
    {
      name: "unavailable is asked again on the next change of state",
      exit: () => [down, ip(PROXY)],
      act: async (app) => {
        await app.settle({ ip: "unavailable" });
        await app.click("#power");
        await app.settle({ status: "Connected" });
        await app.page.clock.runFor(800);
      },
      ip: PROXY, ipShown: ["checking…", "unavailable", "checking…", PROXY], lookups: 2,
    },
    {
      name: "a minute's try that falls while a connect is under way waits for its outcome",
      exit: () => [down, ip(PROXY)], setup: { connect: ["hold"] },
      act: async (app) => {
        await app.settle({ ip: "unavailable" });
        await app.click("#power");
        await app.page.clock.runFor(60_000);
        assert.equal(await app.exitLookups(), 1);
        await app.release("");
        await app.page.clock.runFor(800);
      },
      ip: PROXY, ipShown: ["checking…", "unavailable", "checking…", PROXY], lookups: 2,
    },
    {
      name: "a refused connect keeps unavailable, and the try 5 s after the failure still comes",
      exit: () => [down, ip(DIRECT)], setup: { connect: [CONNECT_NOT_SAVED], state: [fresh, fresh] },
      act: async (app) => {
        await app.settle({ ip: "unavailable" });
        await app.click("#power");
        await app.settle({ msg: CONNECT_NOT_SAVED });
        await app.page.clock.runFor(1000);
        assert.deepEqual([(await app.state()).ip, await app.exitLookups()], ["unavailable", 1]);
        await app.page.clock.runFor(4000);
      },
      ip: DIRECT, ipShown: ["checking…", "unavailable", DIRECT], lookups: 2,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const gates = Array.from({ length: c.gates ?? 0 }, deferred);
      const app = await openPage({ directory: [list(germany)], exit: c.exit(gates), ...c.setup });
      await app.settle({ locs: [rowOf(germany, 0, "loc sel")] });
      await until(async () => (await app.exitLookups()) === 1, "the first lookup");
      await c.act(app, gates);
      await app.settle({ ip: c.ip });
      assert.deepEqual(await app.ipShown(), c.ipShown);
      assert.equal(await app.exitLookups(), c.lookups);
      await app.close();
    });
  }
});

describe("the last click wins", () => {
  // Germany is chosen; a click on India, whose refetch waits, then one on Brazil. The refetches'
  // answers land in the order given, the list drawn after the first as `between`; then a press.
  const three = list(germany, india, brazil);
  const before = [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(brazil, 2)];
  const cases = [
    {
      name: "the first click's refetch lands after the second's", second: three, order: [1, 0],
      between: [rowOf(germany, 0), rowOf(india, 1), rowOf(brazil, 2, "loc sel")], locs: [rowOf(germany, 0), rowOf(india, 1), rowOf(brazil, 2, "loc sel")], msg: "", connects: brazil,
    },
    {
      name: "the first click's refetch lands before the second's", second: three, order: [0, 1], between: before,
      locs: [rowOf(germany, 0), rowOf(india, 1), rowOf(brazil, 2, "loc sel")], msg: "", connects: brazil,
    },
    {
      name: "the second click's refetch fails: the drawn choice stays", second: { fail: "connectionrefused" }, order: [1, 0],
      between: before, locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(brazil, 2)], msg: BACKEND_DOWN, connects: germany,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const gates = [deferred(), deferred()];
      const app = await openPage({ directory: [three, { ...three, gate: gates[0].promise }, { ...c.second, gate: gates[1].promise }] });
      await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(brazil, 2)] });
      await app.click('#locs .loc[data-i="1"]');
      await until(() => app.seen.directory.length === 2, "the first click's refetch");
      await app.click('#locs .loc[data-i="2"]');
      await until(() => app.seen.directory.length === 3, "the second click's refetch");
      // Each answer is taken by the page before the next one lands.
      let [ended, read] = [1, 1];
      for (const which of c.order) {
        gates[which].resolve();
        ended++;
        if (!(which === 1 && c.second.fail)) read++;
        await until(async () => (await app.directoryRequests())[1] === ended, "the answer to land");
        await app.bodiesRead(DIRECTORY_PREFIX, read);
        if (ended === 2) assert.deepEqual((await app.state()).locs, c.between, "after the first answer");
      }
      await app.settle({ locs: c.locs, msg: c.msg });
      await app.click("#power");
      await app.settle({ status: "Connected", sub: label(c.connects) });
      assert.deepEqual(await app.calls(), [["goState"], ["goConnect", c.connects.host, c.connects.port, label(c.connects)]]);
      await app.close();
    });
  }
});

describe("rows with odd data", () => {
  const unavailable = (country, city) => `1 loc dim 🇩🇪 ${country} / ${city} [Unavailable]`;
  // India is listed and chosen; the second row has data of the wrong type. It is drawn as
  // unavailable, can be chosen, and a press on it says why instead of calling the host.
  const wrong = [
    { name: "a port given as text", entry: { ...germany, port: "8080" } },
    { name: "a fractional port", entry: { ...germany, port: 8080.5 } },
    { name: "a port past the whole numbers a double holds exactly", entry: { ...germany, port: 1e20 } },
    { name: "a host without a port", entry: { ...germany, port: undefined } },
    { name: "a port that is null", entry: { ...germany, port: null } },
    { name: "a host given as a number", entry: { ...germany, host: 127 } },
    { name: "a host given as an object", entry: { ...germany, host: { name: "de1" } } },
    { name: "a country that is a list", entry: { ...germany, country: ["Germany"] }, line: unavailable("", "Frankfurt") },
    { name: "a city that is an object", entry: { ...germany, city: { en: "Frankfurt" } }, line: unavailable("Germany", "") },
    { name: "a country that is a number", entry: { ...germany, country: 49 }, line: unavailable("", "Frankfurt") },
  ];
  for (const c of wrong) {
    test(`${c.name}: unavailable, and a press says why`, async () => {
      const line = c.line ?? unavailable("Germany", "Frankfurt");
      const app = await openPage({ directory: [list(india, c.entry)] });
      await app.settle({ locs: [rowOf(india, 0, "loc sel"), line], selected: 0 });
      await app.page.click('#locs .loc[data-i="1"]', { force: true });
      await app.settle({ locs: [rowOf(india, 0), line.replace("loc dim", "loc dim sel")], selected: 1 });
      await app.click("#power");
      await app.settle({ status: "Not connected", msg: BAD_DETAILS });
      assert.deepEqual(await app.calls(), [["goState"]]);
      await app.page.click('#locs .loc[data-i="0"]');
      await app.settle({ selected: 0 });
      await app.click("#power");
      await app.settle({ status: "Connected", sub: label(india) });
      await app.close();
    });
  }

  test("an unavailable row is never chosen by itself", async () => {
    const app = await openPage({ directory: [list({ ...germany, port: "8080" }, india)] });
    await app.settle({ locs: ["0 loc dim 🇩🇪 Germany / Frankfurt [Unavailable]", rowOf(india, 1, "loc sel")], selected: 1 });
    await app.close();
  });

  // What is drawn and what a press connects to, after an optional click on a row.
  const drawn = [
    {
      name: "a flag that isn't text shows the globe",
      servers: [{ ...germany, flag: 1 }], locs: ["0 loc sel 🌍 Germany / Frankfurt"], connects: germany,
    },
    {
      name: "a coming-soon twin listed first: the live one is drawn and chosen",
      servers: [{ ...germany, coming_soon: true }, india, germany], click: 0,
      locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)], connects: germany,
    },
    {
      name: "a coming-soon twin listed after the live one",
      servers: [india, germany, { ...germany, coming_soon: true }], click: 1,
      locs: [rowOf(india, 0), rowOf(germany, 1, "loc sel")], connects: germany,
    },
    {
      name: "the same location twice is drawn once",
      servers: [germany, india, { ...germany, flag: "🏳️" }], click: 1,
      locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel")], connects: india,
    },
    {
      name: "bidirectional controls are stripped from every text",
      servers: [{
        flag: "\u202E🇩🇪\u200F", country: "\u202DGer\u2066man\u2069y\u200E", city: "Frank\u061C\u202Afurt\u202C\u2067\u2068",
        host: "de1\u202B.fenro.example", port: 8080,
      }],
      locs: [rowOf(germany, 0, "loc sel")], connects: germany,
    },
    {
      name: "a right-to-left override reverses nothing after it",
      servers: [{ ...india, country: "\u202EIndia" }, germany], click: 1,
      locs: [rowOf(india, 0), rowOf(germany, 1, "loc sel")], connects: germany,
    },
  ];
  for (const c of drawn) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(...c.servers)] });
      if (c.click !== undefined) {
        await until(async () => (await app.state()).locs.length > 1, "the list");
        await app.click(`#locs .loc[data-i="${c.click}"]`);
      }
      await app.settle({ locs: c.locs });
      const controls = await app.page.evaluate(() => /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/.test(document.body.textContent));
      assert.equal(controls, false, "no bidirectional control is drawn");
      await app.click("#power");
      await app.settle({ status: "Connected", sub: label(c.connects) });
      assert.deepEqual(await app.calls(), [["goState"], ["goConnect", c.connects.host, c.connects.port, label(c.connects)]]);
      await app.close();
    });
  }

  test("names of any length keep to one line with an ellipsis; the page stays 440 wide", async () => {
    const long = "W".repeat(20_000);
    const spaced = "Bad Homburg vor der Höhe ".repeat(800);
    const servers = [{ ...germany, country: long, city: spaced }, { ...india, flag: "🇮🇳".repeat(5000) }, { ...japan, country: long }, brazil];
    const app = await openPage({ directory: [list(...servers)] });
    await until(async () => (await app.state()).locs.length === 4, "the list");
    await app.click("#power");
    await app.settle({ status: "Connected", sub: long + " · " + spaced });
    const measured = await app.page.evaluate(() => {
      const boxes = (selector) => [...document.querySelectorAll(selector)].map((el) => ({
        height: el.getBoundingClientRect().height, cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow,
      }));
      const row = document.querySelector('.loc[data-i="2"]').getBoundingClientRect();
      const badge = document.querySelector('.loc[data-i="2"] .badge').getBoundingClientRect();
      return {
        width: document.scrollingElement.scrollWidth,
        rows: boxes(".loc").map((box) => box.height), names: boxes(".name"), cities: boxes(".city"), sub: boxes("#sub"),
        badgeInside: badge.left >= row.left && badge.right <= row.right,
      };
    });
    await shot(app, "long-names.png");
    assert.equal(measured.width, 440);
    // Brazil's row, last, has short texts: every row is as high as it.
    const [rowHeight, nameHeight, cityHeight] = [measured.rows[3], measured.names[3].height, measured.cities[3].height];
    assert.deepEqual(measured.rows, [rowHeight, rowHeight, rowHeight, rowHeight], "every row one line high");
    const line = (height, cut) => ({ height, cut, overflow: "ellipsis" });
    assert.deepEqual(measured.names, [line(nameHeight, true), line(nameHeight, false), line(nameHeight, true), line(nameHeight, false)]);
    assert.deepEqual(measured.cities, [line(cityHeight, true), line(cityHeight, false), line(cityHeight, false), line(cityHeight, false)]);
    assert.deepEqual(measured.sub.map((s) => [s.cut, s.overflow]), [[true, "ellipsis"]]);
    assert.ok(measured.sub[0].height < 2 * cityHeight, "the connection label keeps to one line");
    assert.ok(measured.badgeInside, "the Coming soon badge stays inside its row");
    await app.close();
  });
});

describe("script helpers", () => {
  test("fmt", async () => {
    const app = await openPage();
    const cases = [
      [0, "00:00:00"], [999, "00:00:00"], [1000, "00:00:01"], [59_999, "00:00:59"], [60_000, "00:01:00"],
      [3_599_999, "00:59:59"], [3_600_000, "01:00:00"], [359_999_000, "99:59:59"], [360_000_000, "100:00:00"],
      [4_442_706_000, "1234:05:06"], [-1500, "00:00:00"],
    ];
    const got = await app.page.evaluate((ms) => ms.map((m) => fmt(m)), cases.map(([ms]) => ms));
    assert.deepEqual(got, cases.map(([, text]) => text));
    await app.close();
  });

  test("esc", async () => {
    const app = await openPage();
    const cases = [
      [undefined, ""], [null, ""], ["", ""], [42, "42"], ["Köln 🇩🇪", "Köln 🇩🇪"],
      [`<a href="x">Tom & Jerry's</a>`, "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"],
      ["&amp;", "&amp;amp;"],
    ];
    const got = await app.page.evaluate((values) => values.map((v) => esc(v)), cases.map(([value]) => value));
    assert.deepEqual(got, cases.map(([, text]) => text));
    await app.close();
  });
});

describe("look", () => {
  const styles = [
    ["body", {
      boxSizing: "border-box", marginTop: "0px", fontFamily: '"Segoe UI", system-ui, sans-serif',
      backgroundImage: "linear-gradient(160deg, rgb(4, 24, 43), rgb(7, 41, 63) 55%, rgb(10, 58, 82))",
      color: rgb(240, 249, 255), minHeight: "780px", paddingTop: "22px", paddingBottom: "22px",
      paddingLeft: "20px", paddingRight: "20px", userSelect: "none",
    }],
    [".top", { display: "flex", alignItems: "center", columnGap: "12px" }],
    [".logo", {
      width: "46px", height: "46px", borderRadius: "13px",
      backgroundImage: "linear-gradient(135deg, rgb(14, 165, 233), rgb(45, 212, 191))",
      display: "flex", alignItems: "center", justifyContent: "center",
      fontSize: "26px", fontWeight: "800", color: rgb(4, 38, 59), boxShadow: "rgba(45, 212, 191, 0.35) 0px 6px 18px 0px",
    }],
    ["h1", { fontSize: "23px", letterSpacing: "0.2px", marginTop: "0px" }],
    ["h1 span", { color: rgb(56, 189, 248) }],
    [".tag", { fontSize: "12px", color: rgb(125, 211, 252) }],
    [".hero", { textAlign: "center", marginTop: "26px", marginBottom: "8px" }],
    ["#power", {
      boxSizing: "border-box", width: "132px", height: "132px", borderRadius: "50%", padding: "0px",
      border: "3px solid rgba(125, 211, 252, 0.35)",
      backgroundImage: "radial-gradient(at 35% 30%, rgb(18, 63, 92), rgb(8, 42, 68))",
      fontSize: "52px", color: rgb(125, 211, 252), cursor: "pointer",
      transitionProperty: "all", transitionDuration: "0.25s", boxShadow: "rgba(0, 0, 0, 0.45) 0px 10px 30px 0px",
    }],
    ["#status", { fontSize: "18px", fontWeight: "700", marginTop: "16px" }],
    ["#sub", { fontSize: "13px", color: rgb(186, 230, 253), marginTop: "4px" }],
    [".hero > .sub:has(#ip)", { fontSize: "13px", color: rgb(186, 230, 253), marginTop: "4px" }],
    ["#timer", { fontFamily: "Consolas, monospace", fontSize: "15px", color: rgb(94, 234, 212), marginTop: "2px" }],
    [".card", {
      backgroundColor: "rgba(11, 53, 82, 0.72)", border: "1px solid rgba(125, 211, 252, 0.22)",
      borderRadius: "16px", padding: "16px", marginTop: "18px", backdropFilter: "blur(6px)",
    }],
    [".card h3", { fontSize: "13px", textTransform: "uppercase", letterSpacing: "1.2px", color: rgb(125, 211, 252), marginBottom: "12px" }],
    ['.loc[data-i="1"]', {
      display: "flex", alignItems: "center", columnGap: "12px", padding: "11px 12px", borderRadius: "12px",
      cursor: "pointer", border: "1px solid rgba(0, 0, 0, 0)", transitionProperty: "all", transitionDuration: "0.15s",
      backgroundColor: "rgba(0, 0, 0, 0)", opacity: "1",
    }],
    [".loc.sel", { backgroundColor: "rgba(45, 212, 191, 0.14)", borderColor: "rgba(94, 234, 212, 0.55)" }],
    [".loc.dim", { opacity: "0.55" }],
    [".flag", { fontSize: "24px" }],
    [".name", { fontWeight: "600" }],
    [".city", { fontSize: "12px", color: rgb(186, 230, 253) }],
    [".badge", {
      fontSize: "11px", fontWeight: "700", padding: "3px 10px",
      backgroundColor: "rgba(245, 158, 11, 0.16)", color: rgb(251, 191, 36),
    }],
    ["#msg", { color: rgb(251, 191, 36), fontSize: "13px", minHeight: "18px", height: "18px", marginTop: "10px", textAlign: "center" }],
    [".foot", { textAlign: "center", color: rgb(91, 135, 163), fontSize: "11px", marginTop: "18px" }],
  ];

  test("computed styles match the look of each element", async () => {
    const app = await openPage({ directory: [list(germany, india, japan)] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")] });
    for (const [selector, expected] of styles) {
      assert.deepEqual(await computed(app.page, selector, Object.keys(expected)), expected, selector);
    }
    const box = await app.page.evaluate(() => {
      const rect = (s) => document.querySelector(s).getBoundingClientRect();
      return { row: rect(".loc.dim"), badge: rect(".badge"), body: rect("body"), h3: rect(".card h3"), locs: rect("#locs") };
    });
    assert.equal(box.badge.right, box.row.right - 1 - 12, "the badge ends at the row's right padding");
    assert.ok(box.badge.height / 2 <= parseFloat(await app.page.$eval(".badge", (el) => getComputedStyle(el).borderTopLeftRadius)), "the badge is pill-shaped");
    assert.ok(box.body.height >= 780, "the body fills the view");
    assert.equal(box.locs.top - box.h3.bottom, 12, "12 below the card heading");

    await app.page.hover('.loc[data-i="1"]');
    await settleStyle(app.page, '.loc[data-i="1"]', { backgroundColor: "rgba(56, 189, 248, 0.1)" });
    await app.page.hover("#power");
    await settleStyle(app.page, "#power", { transform: "matrix(1.04, 0, 0, 1.04, 0, 0)", borderColor: rgb(56, 189, 248) });
    await app.close();
  });

  test("the power button while a proxy is in force that the page can't name: lit amber, neither off nor the location's look", async () => {
    const app = await openPage({ state: { ...fresh, values_lost: true } });
    await app.settle({ status: "Proxy on hai", on: false, lost: true });
    await settleStyle(app.page, "#power", {
      backgroundImage: "radial-gradient(at 35% 30%, rgb(252, 211, 77), rgb(245, 158, 11))",
      color: rgb(4, 38, 59), borderColor: rgb(253, 230, 138), boxShadow: "rgba(251, 191, 36, 0.55) 0px 0px 42px 0px",
    });
    await shot(app, "values-lost.png");
    await app.close();
  });

  test("the power button with class on", async () => {
    const app = await openPage({ state: connectedState });
    await app.settle({ on: true });
    await settleStyle(app.page, "#power", {
      backgroundImage: "radial-gradient(at 35% 30%, rgb(45, 212, 191), rgb(14, 165, 233))",
      color: rgb(4, 38, 59), borderColor: rgb(94, 234, 212), boxShadow: "rgba(45, 212, 191, 0.65) 0px 0px 42px 0px",
    });
    await app.close();
  });

  test("screenshots: not connected, connected, connected with a warning, a long list that scrolls", async () => {
    const idle = await openPage({ directory: [list(germany, india, japan)] });
    await idle.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")], ip: "203.0.113.10" });
    await shot(idle, "not-connected.png");
    await idle.close();

    const busy = await openPage({
      directory: [list(germany, india, japan)],
      exit: [{ json: { ip: "203.0.113.10" } }, { json: { ip: "198.51.100.7" } }],
    });
    await busy.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")] });
    await busy.click('#locs .loc[data-i="1"]');
    await busy.settle({ locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel"), rowOf(japan, 2, "loc dim")] });
    await busy.click("#power");
    await busy.settle({ status: "Connected", sub: "India · Mumbai", msg: "Connect ho gaya." });
    await busy.page.clock.runFor(800);
    await busy.settle({ ip: "198.51.100.7" });
    await busy.page.clock.runFor(4_000_000 - 800);
    await busy.settle({ timer: "01:06:40", ip: "198.51.100.7" });
    await shot(busy, "connected.png");
    await busy.close();

    const warned = await openPage({
      state: { ...connectedState, warning: "Location jawab nahi de rahi — disconnect karke dusri location chuno." },
      directory: [list(germany, india, japan)],
    });
    await warned.settle({ status: "Connected", warn: "Location jawab nahi de rahi — disconnect karke dusri location chuno.", ip: "203.0.113.10" });
    await shot(warned, "connected-warning.png");
    await warned.close();

    const long = await openPage({ directory: [list(...many)] });
    await long.settle({ locs: many.map((s, i) => rowOf({ ...s, flag: s.flag ?? "🌍" }, i, ["loc", i === 0 && "sel", s.coming_soon && "dim"].filter(Boolean).join(" "))) });
    const height = await long.page.evaluate(() => document.scrollingElement.scrollHeight);
    assert.ok(height > 780, "the long list makes the document taller than the window");
    await shot(long, "long-list.png");
    await long.page.mouse.wheel(0, height);
    await until(() => long.page.evaluate((h) => window.scrollY === h - 780, height), "the document to scroll to its end");
    await shot(long, "long-list-scrolled.png");
    await shot(long, "long-list-full.png", { fullPage: true });
    await long.close();
  });
});

describe("keyboard", () => {
  // Presses a key and waits until the page shows what it should.
  async function press(app, key, expected) {
    await app.page.keyboard.press(key);
    await app.settle(expected);
  }

  test("choose a row and connect, then disconnect, with keys only", async () => {
    const app = await openPage({ directory: [list(germany, india, japan)] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")], focus: "BODY" });
    await press(app, "Tab", { focus: "#power (ring)" });
    await press(app, "Tab", { focus: "row 0 (ring)" });
    await press(app, "ArrowDown", { locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel"), rowOf(japan, 2, "loc dim")], focus: "row 1 (ring)" });
    await press(app, "Shift+Tab", { focus: "#power (ring)" });
    await press(app, "Enter", { status: "Connected", sub: "India · Mumbai", msg: "Connect ho gaya.", focus: "#power (ring)" });
    await press(app, " ", { status: "Not connected", msg: "Disconnect ho gaya.", on: false, focus: "#power (ring)" });
    assert.deepEqual(await app.calls(), [["goState"], ["goConnect", "in1.fenro.example", 3128, "India · Mumbai"], ["goDisconnect"]]);
    assert.equal(app.seen.directory.length, 1, "an arrow chooses without asking the directory again");
    await app.close();
  });

  test("Space or Enter on a row chooses it as a click does, once the directory is fetched again", async () => {
    const refetch = deferred();
    const app = await openPage({ directory: [list(germany, india, japan), { ...list(germany, india, japan), gate: refetch.promise }] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")] });
    await app.page.focus('#locs .loc[data-i="1"]');
    await app.page.keyboard.press(" ");
    await until(() => app.seen.directory.length === 2, "the directory to be fetched again");
    refetch.resolve();
    await app.settle({ locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel"), rowOf(japan, 2, "loc dim")], focus: "row 1 (ring)" });
    await app.close();
  });

  test("a mouse choice keeps the focus on the redrawn row without a ring", async () => {
    const app = await openPage({ directory: [list(germany, india)] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)] });
    await app.click('#locs .loc[data-i="1"]');
    await app.settle({ locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel")], focus: "row 1" });
    await app.click("#power");
    await app.settle({ status: "Connected", focus: "#power" });
    assert.deepEqual(await computed(app.page, "#power", ["outlineStyle"]), { outlineStyle: "none" });
    assert.deepEqual(await computed(app.page, ".loc.sel", ["outlineStyle"]), { outlineStyle: "none" });
    await app.close();
  });

  test("the focus ring: 2 px of the hover blue, 3 px out", async () => {
    const app = await openPage({ directory: [list(germany, india)] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)] });
    const ring = { outlineStyle: "solid", outlineWidth: "2px", outlineColor: rgb(56, 189, 248), outlineOffset: "3px" };
    await press(app, "Tab", { focus: "#power (ring)" });
    await settleStyle(app.page, "#power", ring);
    await press(app, "Tab", { focus: "row 0 (ring)" });
    await settleStyle(app.page, ".loc.sel", ring);
    await settleStyle(app.page, "#power", { outlineStyle: "none" });
    await app.close();
  });
});

// Where elements lie in the document (their tops, scrolled or not), and the document's height.
function layout(page, selectors) {
  return page.evaluate((list) => ({
    ...Object.fromEntries(list.map((s) => [s, document.querySelector(s).getBoundingClientRect().top + window.scrollY])),
    height: document.scrollingElement.scrollHeight,
  }), selectors);
}

// Whether an element lies wholly inside the 780 px high view.
const inView = (page, selector) => page.$eval(selector, (el) => {
  const box = el.getBoundingClientRect();
  return box.top >= 0 && box.bottom <= window.innerHeight;
});

const canada = many[9];
const eight = [germany, india, brazil, japan, many[4], many[5], many[6], canada];
const SILENT_ON = "Location jawab nahi de rahi — proxy abhi bhi on hai, chaho to disconnect karo.";

describe("a message after a press is in sight", () => {
  // Eight locations make the page taller than the window, the message line below its bottom edge.
  const cases = [
    {
      name: "the host refuses the connect",
      setup: { connect: ["Location jawab nahi de rahi — dusri location chuno."], state: [fresh, fresh] },
      msg: "Location jawab nahi de rahi — dusri location chuno.", status: "Not connected",
    },
    { name: "a connect", setup: {}, msg: "Connect ho gaya.", status: "Connected" },
    { name: "no live location", setup: { directory: [list(...eight.map((s) => ({ ...s, coming_soon: true })))] }, msg: NO_LIVE, status: "Not connected" },
    {
      name: "a refused disconnect",
      setup: { state: [connectedState, connectedState], disconnect: ["Purani proxy setting wapas nahi hui."] },
      msg: "Purani proxy setting wapas nahi hui.", status: "Connected",
    },
    {
      name: "a press with Enter that the host refuses",
      setup: { connect: [SETTINGS_IN_USE], state: [fresh, fresh] }, key: "Enter", msg: SETTINGS_IN_USE, status: "Not connected",
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(...eight)], ...c.setup });
      await until(async () => (await app.state()).locs.length === 8, "the list");
      assert.equal(await inView(app.page, "#msg"), false, "the message line starts out of sight");
      if (c.key) {
        await app.page.focus("#power");
        await app.page.keyboard.press(c.key);
      } else {
        await app.click("#power");
      }
      await app.settle({ msg: c.msg, status: c.status });
      assert.equal(await inView(app.page, "#msg"), true, "the message is in sight");
      assert.equal(await inView(app.page, "#status"), true, "the status line stays in sight");
      await shot(app, "message-in-sight-" + c.name.replaceAll(" ", "-") + ".png");
      await app.close();
    });
  }
});

describe("the warning", () => {
  const warnedState = { ...connectedState, warning: SILENT_ON };
  const other = "Location ka jawab bahut der se aa raha hai.";
  const long = (SILENT_ON + " ").repeat(4).trim();
  // The message line grows by a line for a long text, as any message does; what lies above it stays.
  const below = ["#status", "#ip", ".card", "#locs", "#msg"];
  // The goState answers, the first at start and the next after the host's news; a press before the
  // news when `connect`, a click on the log link when `logSays`; the message lines before and after.
  const cases = [
    {
      name: "comes after a connect: it takes the message line from Connect ho gaya.",
      states: [fresh, warnedState], connect: true, before: "Connect ho gaya.", after: SILENT_ON, warn: SILENT_ON,
    },
    { name: "goes: it takes itself off the message line", states: [warnedState, connectedState], before: SILENT_ON, after: "", warn: "" },
    {
      name: "goes after a newer message: that message stays",
      states: [warnedState, connectedState], logSays: "Log folder nahi khula.", before: "Log folder nahi khula.", after: "Log folder nahi khula.", warn: "",
    },
    { name: "gives way to another warning", states: [warnedState, { ...connectedState, warning: other }], before: SILENT_ON, after: other, warn: other },
    { name: "a long one keeps to its room", states: [connectedState, { ...connectedState, warning: long }], before: "", after: long, warn: long },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({
        state: c.states, directory: [list(germany, india, japan)], openLog: c.logSays ? [c.logSays] : undefined,
        exit: [{ json: { ip: "198.51.100.7" } }],
      });
      await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")], ip: "198.51.100.7" });
      if (c.connect) await app.click("#power");
      if (c.logSays) await app.click("#log");
      await app.page.clock.runFor(1000);
      await app.settle({ status: "Connected", msg: c.before, ip: "198.51.100.7" });
      const lookups = await app.exitLookups();
      const was = await layout(app.page, below);
      await app.hostSays({ host: "changed" });
      await app.settle({ status: "Connected", warn: c.warn, msg: c.after, ip: "checking…" });
      assert.deepEqual(await layout(app.page, below), was, "nothing below the warning moved");
      await app.page.clock.runFor(800);
      await app.settle({ ip: "198.51.100.7" });
      assert.equal(await app.exitLookups(), lookups + 1, "the exit address is asked again");
      const room = await app.page.$eval("#warn", (el) => el.getBoundingClientRect().height);
      assert.ok(room <= 38, `the warning is ${room} px high`);
      await app.close();
    });
  }

  test("connected with and without a warning and not connected are laid out alike", async () => {
    const layouts = [];
    for (const state of [fresh, connectedState, warnedState, { ...fresh, values_lost: true }]) {
      const app = await openPage({ state, directory: [list(germany, india, japan)] });
      await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")] });
      layouts.push(await layout(app.page, [".card", "#locs", "#msg"]));
      await app.close();
    }
    assert.deepEqual(layouts, [layouts[0], layouts[0], layouts[0], layouts[0]]);
  });
});

describe("the exit address after a failed answer", () => {
  const [DIRECT, PROXY] = ["203.0.113.10", "198.51.100.7"];
  const failures = [
    { name: "no network", reply: { fail: "connectionrefused" } },
    { name: "status 503 with an address", reply: { status: 503, json: { ip: PROXY } } },
    { name: "status 404 with an address", reply: { status: 404, json: { ip: PROXY } } },
    { name: "a body that isn't JSON", reply: { contentType: "text/html", body: "<html>busy</html>" } },
    { name: "an empty body", reply: { body: "" } },
    { name: "no answer within 10 s", silent: true },
  ];
  for (const c of failures) {
    test(`${c.name}: unavailable, asked again 5 s later`, async () => {
      const never = deferred();
      const reply = c.silent ? { json: { ip: PROXY }, gate: never.promise } : c.reply;
      const app = await openPage({ exit: [reply, { json: { ip: DIRECT } }] });
      await until(async () => (await app.exitLookups()) === 1, "the first lookup");
      if (c.silent) {
        await app.page.clock.runFor(9999);
        assert.equal((await app.state()).ip, "checking…");
        await app.page.clock.runFor(1);
      }
      await app.settle({ ip: "unavailable" });
      await app.page.clock.runFor(4999);
      assert.equal(await app.exitLookups(), 1);
      await app.page.clock.runFor(1);
      await app.settle({ ip: DIRECT });
      assert.equal(await app.exitLookups(), 2);
      assert.deepEqual(await app.ipShown(), ["checking…", "unavailable", DIRECT]);
      never.resolve();
      await app.close();
    });
  }
});

describe("the list as a radio group", () => {
  // The ten locations of `many`: the live rows are 0, 1, 2, 4, 5, 6 and 9; 3, 7 and 8 are coming soon.
  // A click on row `from`, then the keys; `to` is the row chosen and focused after them.
  const cases = [
    { name: "ArrowDown goes to the next row", from: 0, keys: ["ArrowDown"], to: 1 },
    { name: "ArrowRight goes to the next row", from: 0, keys: ["ArrowRight"], to: 1 },
    { name: "a coming-soon row is skipped", from: 2, keys: ["ArrowDown"], to: 4 },
    { name: "two coming-soon rows are skipped", from: 6, keys: ["ArrowDown"], to: 9 },
    { name: "past the last live row, round to the first", from: 9, keys: ["ArrowDown"], to: 0 },
    { name: "ArrowUp goes to the previous live row", from: 4, keys: ["ArrowUp"], to: 2 },
    { name: "ArrowLeft goes to the previous live row", from: 4, keys: ["ArrowLeft"], to: 2 },
    { name: "before the first live row, round to the last", from: 0, keys: ["ArrowUp"], to: 9 },
    { name: "three steps", from: 0, keys: ["ArrowDown", "ArrowDown", "ArrowDown"], to: 4 },
    { name: "Home", from: 5, keys: ["Home"], to: 0 },
    { name: "End", from: 1, keys: ["End"], to: 9 },
    { name: "from a chosen coming-soon row, the next live row", from: 3, keys: ["ArrowDown"], to: 4 },
    { name: "from a chosen coming-soon row, the previous live row", from: 3, keys: ["ArrowUp"], to: 2 },
    { name: "Space keeps the row, fetching the directory again as a click does", from: 5, keys: [" "], to: 5, refetch: true },
    { name: "other keys change nothing", from: 1, keys: ["a", "Escape", "Shift"], to: 1 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ directory: [list(...many)] });
      await until(async () => (await app.state()).locs.length === many.length, "the list");
      await app.page.click(`#locs .loc[data-i="${c.from}"]`, { force: true });
      await app.settle({ selected: c.from, focus: "row " + c.from });
      await until(() => app.seen.directory.length === 2, "the click's refetch");
      const scrolled = await app.page.evaluate(() => window.scrollY);
      for (const key of c.keys) await app.page.keyboard.press(key);
      await app.settle({ selected: c.to });
      if (c.refetch) await until(() => app.seen.directory.length === 3, "the refetch");
      const rows = await app.page.evaluate(() => [...document.querySelectorAll("#locs .loc")].map((el) => ({
        sel: el.classList.contains("sel"), checked: el.getAttribute("aria-checked"), tab: el.tabIndex, focused: el === document.activeElement,
        top: el.getBoundingClientRect().top + window.scrollY, bottom: el.getBoundingClientRect().bottom + window.scrollY,
      })));
      assert.deepEqual(rows.map((r) => [r.sel, r.checked, r.tab, r.focused]),
        rows.map((_, i) => (i === c.to ? [true, "true", 0, true] : [false, "false", -1, false])), "sel, aria-checked, the Tab stop and the focus move together");
      assert.equal(app.seen.directory.length, c.refetch ? 3 : 2, "arrows ask nothing of the directory");
      // The page scrolls only as far as it takes to bring the row into view.
      const { top, bottom } = rows[c.to];
      const expected = top < scrolled ? top : bottom > scrolled + 780 ? bottom - 780 : scrolled;
      assert.equal(await app.page.evaluate(() => window.scrollY), expected);
      await app.close();
    });
  }

  const stops = [
    { name: "the chosen row", servers: many, click: 4, stop: 4 },
    { name: "the first live row when none is chosen", servers: [japan, germany], stop: 1 },
    { name: "the first row when every row is coming soon", servers: [japan, { ...japan, country: "Korea", city: "Seoul" }], stop: 0 },
  ];
  for (const c of stops) {
    test(`the list is one Tab stop: ${c.name}`, async () => {
      const app = await openPage({ directory: [list(...c.servers)] });
      await until(async () => (await app.state()).locs.length === c.servers.length, "the list");
      if (c.click !== undefined) {
        await app.click(`#locs .loc[data-i="${c.click}"]`);
        await app.settle({ selected: c.click });
      }
      await app.click("h1"); // Tab goes on from here
      const reached = [];
      for (let i = 0; i < 3; i++) {
        await app.page.keyboard.press("Tab");
        reached.push((await app.state()).focus);
      }
      assert.deepEqual(reached, ["#power (ring)", `row ${c.stop} (ring)`, "#log (ring)"]);
      await app.page.keyboard.press("Shift+Tab");
      assert.equal((await app.state()).focus, `row ${c.stop} (ring)`);
      await app.close();
    });
  }

  test("keys on the list never connect, and the power button still does", async () => {
    const app = await openPage({ directory: [list(germany, india)] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1)] });
    await app.page.focus('#locs .loc[data-i="0"]');
    await app.page.keyboard.press("End");
    await app.page.keyboard.press("Enter");
    await app.settle({ selected: 1, locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel")] });
    assert.deepEqual(await app.calls(), [["goState"]]);
    await app.click("#power");
    await app.settle({ status: "Connected", sub: "India · Mumbai" });
    await app.close();
  });
});

describe("how each location answers", () => {
  // The badge of each row: its classes and its text, or "" without one.
  const badges = (app) => app.page.evaluate(() => [...document.querySelectorAll("#locs .loc")].map((el) => {
    const badge = el.querySelector(".badge");
    return badge ? badge.className + ": " + badge.textContent : "";
  }));
  const hosts = (calls) => calls.map(([host]) => host);
  const SOON = "badge soon: Coming soon";

  test("answers, failures and slow checks, a few at once; the choice stays and a connect goes through", async () => {
    const app = await openPage({
      directory: [list(...many)],
      check: {
        "de1.fenro.example": -1, "in1.fenro.example": 42, "br1.fenro.example": { reject: "the host refused the call" },
        "sg1.fenro.example": "hold", "us1.fenro.example": 0, "uk1.fenro.example": "hold", "ca1.fenro.example": "hold",
      },
    });
    await until(async () => (await app.heldChecks()).length === 3, "three checks under way");
    assert.deepEqual(hosts(await app.checkCalls()), ["de1.fenro.example", "in1.fenro.example", "br1.fenro.example",
      "sg1.fenro.example", "us1.fenro.example", "uk1.fenro.example", "ca1.fenro.example"]);
    assert.deepEqual((await app.checkCalls())[0], ["de1.fenro.example", 8080]);
    await until(async () => (await badges(app))[5] !== "", "the answers drawn");
    assert.deepEqual(await badges(app), ["badge ping down: Offline", "badge ping: 42 ms", "", SOON, "", "badge ping: 0 ms", "", SOON, SOON, ""]);
    assert.deepEqual((await app.state()).selected, 0, "an Offline choice stays chosen");
    // With three checks held, a press connects at once.
    await app.click("#power");
    await app.settle({ status: "Connected", sub: "Germany · Frankfurt", msg: "Connect ho gaya." });
    await app.releaseCheck("uk1.fenro.example", 1234);
    await app.releaseCheck("sg1.fenro.example", 7);
    await app.releaseCheck("ca1.fenro.example", "fast");
    await until(async () => (await badges(app))[4] !== "", "the slow answers drawn");
    assert.deepEqual(await badges(app), ["badge ping down: Offline", "badge ping: 42 ms", "", SOON, "badge ping: 7 ms",
      "badge ping: 0 ms", "badge ping: 1234 ms", SOON, SOON, ""]);
    assert.equal((await app.state()).selected, 0);
    assert.deepEqual(await app.calls(), [["goState"], ["goConnect", "de1.fenro.example", 8080, "Germany · Frankfurt"]]);
    assert.deepEqual(hosts(await app.checkCalls()).length, 7, "each live location once");
    await app.close();
  });

  test("no more than three at once: each answer lets the next go", async () => {
    const live = many.filter((s) => !s.coming_soon);
    const app = await openPage({ directory: [list(...many)], check: Object.fromEntries(live.map((s) => [s.host, "hold"])) });
    await until(async () => (await app.checkCalls()).length === 3, "the first three checks");
    for (let n = 3; n < live.length; n++) {
      assert.equal((await app.checkCalls()).length, n);
      const [first] = await app.heldChecks();
      await app.releaseCheck(first, 10);
      await until(async () => (await app.checkCalls()).length === n + 1, `check ${n + 1}`);
      assert.equal((await app.heldChecks()).length, 3);
    }
    await app.close();
  });

  test("checked again every 5 minutes while the window shows; a round due while hidden runs once it shows", async () => {
    const app = await openPage({ directory: [list(germany, japan)], check: { "de1.fenro.example": [42, 50, 60, 70] } });
    await until(async () => (await badges(app))[0] === "badge ping: 42 ms", "the first answer");
    await app.page.clock.runFor(299_999);
    assert.equal((await app.checkCalls()).length, 1);
    await app.page.clock.runFor(1);
    await until(async () => (await badges(app))[0] === "badge ping: 50 ms", "the second round");
    await app.setShown(false);
    await app.page.clock.runFor(600_000);
    assert.equal((await app.checkCalls()).length, 2, "no round while hidden");
    await app.setShown(true);
    await until(async () => (await badges(app))[0] === "badge ping: 60 ms", "the round once shown");
    await app.page.clock.runFor(299_999);
    assert.equal((await app.checkCalls()).length, 3);
    await app.page.clock.runFor(1);
    await until(async () => (await badges(app))[0] === "badge ping: 70 ms", "the next round");
    assert.deepEqual(await app.checkCalls(), Array(4).fill(["de1.fenro.example", 8080]));
    await app.close();
  });

  test("a redrawn list keeps the times and checks only the locations new to it", async () => {
    const app = await openPage({
      directory: [list(germany, india), list(germany, india, brazil)],
      check: { "de1.fenro.example": 42, "in1.fenro.example": 9, "br1.fenro.example": 300 },
    });
    await until(async () => (await badges(app))[1] === "badge ping: 9 ms", "the first answers");
    await app.click('#locs .loc[data-i="1"]');
    await app.settle({ selected: 1 });
    await until(async () => (await badges(app))[2] === "badge ping: 300 ms", "the new location's answer");
    assert.deepEqual(await badges(app), ["badge ping: 42 ms", "badge ping: 9 ms", "badge ping: 300 ms"]);
    assert.deepEqual(hosts(await app.checkCalls()), ["de1.fenro.example", "in1.fenro.example", "br1.fenro.example"]);
    await shot(app, "ping-badges.png");
    await app.close();
  });

  test("a host without goCheck shows no times", async () => {
    const app = await openPage({ directory: [list(germany, japan)] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(japan, 1, "loc dim")] });
    assert.deepEqual(await badges(app), ["", SOON]);
    await app.page.clock.runFor(600_000);
    assert.deepEqual(await badges(app), ["", SOON]);
    await app.close();
  });
});

describe("the timer counts from the connection's start", () => {
  const cases = [
    { name: "an hour before the start", since: START - 3_600_000, timer: "01:00:00", after3s: "01:00:03" },
    { name: "two days before", since: START - 2 * 86_400_000 - 5000, timer: "48:00:05", after3s: "48:00:08" },
    { name: "0: unknown, from when the page saw it", since: 0, timer: "00:00:00", after3s: "00:00:03" },
    { name: "absent", since: undefined, timer: "00:00:00", after3s: "00:00:03" },
    { name: "given as text", since: String(START - 3_600_000), timer: "00:00:00", after3s: "00:00:03" },
    { name: "negative", since: -5, timer: "00:00:00", after3s: "00:00:03" },
    { name: "fractional", since: START - 0.5, timer: "00:00:00", after3s: "00:00:03" },
    { name: "a moment after the page's clock", since: START + 2000, timer: "00:00:00", after3s: "00:00:01" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ state: { ...connectedState, since: c.since } });
      await app.settle({ status: "Connected", timer: c.timer });
      await app.page.clock.runFor(3000);
      assert.equal((await app.state()).timer, c.after3s);
      await app.close();
    });
  }

  test("a later answer with the start moves the timer to it; not connected, it stops", async () => {
    const app = await openPage({ state: [connectedState, { ...connectedState, since: START - 60_000 }, fresh] });
    await app.page.clock.runFor(5000);
    await app.settle({ status: "Connected", timer: "00:00:05" });
    await app.hostSays({ host: "changed" });
    await app.settle({ timer: "00:01:05" });
    await app.hostSays({ host: "changed" });
    await app.settle({ status: "Not connected", timer: "00:00:00" });
    await app.close();
  });
});

describe("the log link", () => {
  const cases = [
    { name: "the folder opens: the message line stays", openLog: [""], msg: "", calls: 1 },
    { name: "the host's message goes to the message line", openLog: ["Log folder nahi khula: <Access is denied>."], msg: "Log folder nahi khula: <Access is denied>.", calls: 1 },
    { name: "a rejected call says nothing", openLog: [{ reject: "the host could not take the call" }], msg: "", calls: 1 },
    { name: "an answer that isn't text says nothing", openLog: [{ opened: true }], msg: "", calls: 1 },
    { name: "with Enter", openLog: ["Log folder nahi khula."], key: "Enter", msg: "Log folder nahi khula.", calls: 1 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openPage({ openLog: c.openLog });
      await app.settle({ ip: "203.0.113.10", locs: [rowOf(germany, 0, "loc sel")] });
      if (c.key) {
        await app.page.focus("#log");
        await app.page.keyboard.press(c.key);
      } else {
        await app.click("#log");
      }
      await until(async () => (await app.calls()).length === 1 + c.calls, "goOpenLog");
      await app.settle({ msg: c.msg });
      assert.deepEqual(await app.calls(), [["goState"], ["goOpenLog"]]);
      assert.equal(await app.page.$eval(".foot", (el) => el.innerText), "Fenro VPN v0.3.0 · No destination logs · Log folder");
      await app.close();
    });
  }

  test("a host without goOpenLog shows no link", async () => {
    const app = await openPage({ openLog: null });
    await app.settle({ ip: "203.0.113.10" });
    assert.equal(await app.page.$eval(".foot", (el) => el.innerText), "Fenro VPN v0.3.0 · No destination logs");
    assert.equal(await app.page.isVisible("#log"), false);
    await app.close();
  });

  test("the link keeps the footer's size and is underlined", async () => {
    const app = await openPage();
    await app.settle({ ip: "203.0.113.10" });
    assert.deepEqual(await computed(app.page, "#log", ["fontSize", "textDecorationLine", "cursor", "backgroundColor", "borderTopWidth", "paddingTop"]),
      { fontSize: "11px", textDecorationLine: "underline", cursor: "pointer", backgroundColor: "rgba(0, 0, 0, 0)", borderTopWidth: "0px", paddingTop: "0px" });
    await app.close();
  });
});

// The browser's own accessibility record of an element, through the DevTools protocol:
// its description and its properties by name.
async function accessible(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
  await cdp.detach();
  const properties = Object.fromEntries((nodes[0].properties ?? []).map((p) => [p.name, p.value.value]));
  return { description: nodes[0].description?.value ?? "", ...properties };
}

// The accessibility tree of the page with Germany, India and Japan (coming soon)
// listed, the row at index `checked` chosen; msg is the message line's entry.
const readerTree = ({ button, status, line, timer = "00:00:00", ip, warn, checked, msg }) => [
  '- heading "Fenro VPN" [level=1]',
  "- text: Open every door ✈️",
  `- button "${button}": ⏻`,
  `- status: ${status}`,
  `- text: "${line} ${timer} Exit IP:"`,
  `- status "Exit IP": ${ip}`,
  ...(warn ? [`- alert: ${warn}`] : []),
  '- heading "Locations" [level=3]',
  '- radiogroup "Locations":',
  ...["Germany Frankfurt", "India Mumbai", "Japan Tokyo Coming soon"]
    .map((name, i) => `  - radio "${name}"` + (i === checked ? " [checked]" : "") + (i === 2 ? " [disabled]" : "")),
  msg,
  "- text: Fenro VPN v0.3.0 · No destination logs ·",
  '- button "Log folder"',
].join("\n");

// The page in the states a reader meets: before a connection, connected, with a warning, and after a refused connect.
const readerStates = [
  {
    name: "not connected",
    setup: {},
    reach: async (app) => app.settle({ status: "Not connected", ip: "203.0.113.10", locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")] }),
    power: "Not connected",
    tree: readerTree({ button: "Connect", status: "Not connected", line: PICK_HINT, ip: "203.0.113.10", checked: 0, msg: "- status" }),
  },
  {
    name: "connected",
    setup: { exit: [{ json: { ip: "203.0.113.10" } }, { json: { ip: "198.51.100.7" } }] },
    reach: async (app) => {
      await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")] });
      await app.click('#locs .loc[data-i="1"]');
      await app.settle({ locs: [rowOf(germany, 0), rowOf(india, 1, "loc sel"), rowOf(japan, 2, "loc dim")] });
      await app.click("#power");
      await app.page.clock.runFor(3000);
      await app.settle({ status: "Connected", timer: "00:00:03", ip: "198.51.100.7" });
    },
    power: "Connected",
    tree: readerTree({
      button: "Disconnect", status: "Connected", line: "India · Mumbai", timer: "00:00:03", ip: "198.51.100.7", checked: 1,
      msg: "- status: Connect ho gaya.",
    }),
  },
  {
    name: "connected with a warning",
    setup: {
      state: { ...connectedState, warning: "Location jawab nahi de rahi — disconnect karke dusri location chuno." },
      exit: [{ json: { ip: "198.51.100.7" } }],
    },
    reach: async (app) => app.settle({
      status: "Connected", warn: "Location jawab nahi de rahi — disconnect karke dusri location chuno.", ip: "198.51.100.7",
      locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")],
    }),
    power: "Connected",
    tree: readerTree({
      button: "Disconnect", status: "Connected", line: "Germany · Frankfurt", ip: "198.51.100.7",
      warn: "Location jawab nahi de rahi — disconnect karke dusri location chuno.", checked: 0,
      msg: "- status: Location jawab nahi de rahi — disconnect karke dusri location chuno.",
    }),
  },
  {
    name: "a refused connect",
    setup: { connect: ["Proxy set nahi hua: <Access is denied> & baaki."], exit: [{ fail: "connectionrefused" }] },
    reach: async (app) => {
      await app.settle({ locs: [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")], ip: "unavailable" });
      await app.click("#power");
      await app.settle({ status: "Not connected", msg: "Proxy set nahi hua: <Access is denied> & baaki." });
    },
    power: "Not connected",
    tree: readerTree({
      button: "Connect", status: "Not connected", line: PICK_HINT, ip: "unavailable", checked: 0,
      msg: '- status: "Proxy set nahi hua: <Access is denied> & baaki."',
    }),
  },
];

async function openInState(state) {
  const app = await openPage({ directory: [list(germany, india, japan)], ...state.setup });
  await state.reach(app);
  return app;
}

describe("screen reader", () => {
  for (const state of readerStates) {
    test(`the accessibility tree: ${state.name}`, async () => {
      const app = await openInState(state);
      assert.equal(await app.page.locator("body").ariaSnapshot(), state.tree);
      assert.equal((await accessible(app.page, "#power")).description, state.power, "the power button is described by the status line");
      await app.close();
    });
  }

  test("while a connect is under way the power button is described as Connecting…", async () => {
    const app = await openPage({ connect: ["hold"] });
    await app.settle({ locs: [rowOf(germany, 0, "loc sel")] });
    await app.click("#power");
    await app.settle({ status: "Connecting…" });
    assert.equal((await accessible(app.page, "#power")).description, "Connecting…");
    await app.release("");
    await app.settle({ status: "Connected" });
    await app.close();
  });

  test("the status, message and exit lines are polite live regions, read whole", async () => {
    const app = await openPage();
    await app.settle({ ip: "203.0.113.10" });
    for (const selector of ["#status", "#msg", "#ip"]) {
      const { live, atomic } = await accessible(app.page, selector);
      assert.deepEqual({ live, atomic }, { live: "polite", atomic: true }, selector);
    }
    await app.close();
  });
});

// The contrast of each element's text over what lies behind it, for the texts
// axe can't measure over the page's gradient. The gradient runs at 160° from
// dark to light, so each text is taken over the gradient's colour at its own
// bottom right corner, its lightest; the backgrounds and opacities of its
// ancestors are laid over that in turn, as the browser paints them.
function contrasts(selectors) {
  const parse = (css) => {
    const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
    return [r, g, b, a];
  };
  const mix = (top, under, alpha) => [0, 1, 2].map((i) => top[i] * alpha + under[i] * (1 - alpha));
  const over = (top, under) => mix(top, under, top[3]);
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => (v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const stops = [[0, [4, 24, 43]], [0.55, [7, 41, 63]], [1, [10, 58, 82]]];
  const page = document.documentElement.getBoundingClientRect();
  const angle = (160 * Math.PI) / 180;
  const [dx, dy] = [Math.sin(angle), -Math.cos(angle)];
  const length = Math.abs(page.width * dx) + Math.abs(page.height * dy);
  const gradientAt = (x, y) => {
    const t = Math.min(1, Math.max(0, 0.5 + ((x - page.width / 2) * dx + (y - page.height / 2) * dy) / length));
    const k = t <= stops[1][0] ? 0 : 1;
    const [[t0, c0], [t1, c1]] = [stops[k], stops[k + 1]];
    return mix(c1, c0, (t - t0) / (t1 - t0));
  };
  return selectors.map((selector) => {
    const el = document.querySelector(selector);
    const box = el.getBoundingClientRect();
    let bg = gradientAt(box.right - page.left, box.bottom - page.top);
    const groups = [];
    const chain = [];
    for (let e = el; e !== document.body; e = e.parentElement) chain.unshift(e);
    for (const e of chain) {
      const style = getComputedStyle(e);
      if (Number(style.opacity) < 1) groups.unshift([bg, Number(style.opacity)]);
      bg = over(parse(style.backgroundColor), bg);
    }
    let fg = over(parse(getComputedStyle(el).color), bg);
    for (const [under, opacity] of groups) [fg, bg] = [mix(fg, under, opacity), mix(bg, under, opacity)];
    const [light, dark] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    return { selector, ratio: Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100, required: large ? 3 : 4.5 };
  });
}

const WCAG = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];

// Texts whose colours, fixed by the page's look, stay below the contrast WCAG
// asks for (4.5:1 for text this size), with the ratio measured in every state;
// a taller page puts the footer over a lighter part of the gradient.
// Coming-soon rows are disabled controls, which the contrast rule leaves out.
const contrastExceptions = [
  { selector: ".foot", ratio: { default: 3.32 }, what: "the footer, #5b87a3" },
];

// Advice beyond WCAG that the page's fixed structure leaves standing: landmarks
// would need an element around the hero, the card and the message line, and the
// card's heading is an h3 right under the h1.
const adviceLeft = ["heading-order", "landmark-one-main", "region"];

describe("axe-core", () => {
  for (const state of readerStates) {
    test(`no WCAG 2.2 A and AA violations: ${state.name}`, async () => {
      const app = await openInState(state);
      // axe waits on timers of its own, which the page's paused clock would hold.
      await app.page.clock.resume();
      const results = await new AxeBuilder({ page: app.page }).withTags([...WCAG, "best-practice"]).analyze();
      const summary = (rule) => rule.id + ": " + rule.nodes.map((n) => n.target.join(" ")).join(", ");
      const wcag = results.violations.filter((rule) => rule.tags.some((tag) => WCAG.includes(tag)));
      assert.deepEqual(wcag.map(summary), []);
      const advice = results.violations.filter((rule) => rule.tags.includes("best-practice"));
      assert.deepEqual(advice.map((rule) => rule.id), adviceLeft, advice.map(summary).join("; "));

      const overGradient = results.incomplete.find((rule) => rule.id === "color-contrast").nodes
        .filter((n) => n.any.some((check) => check.data?.messageKey === "bgGradient")).map((n) => n.target[0]);
      const measured = await app.page.evaluate(contrasts, overGradient);
      const low = measured.filter((m) => m.ratio < m.required);
      assert.deepEqual(low.map((m) => m.selector), contrastExceptions.map((e) => e.selector), JSON.stringify(measured));
      for (const [i, e] of contrastExceptions.entries()) {
        const listed = e.ratio[state.name] ?? e.ratio.default;
        assert.ok(Math.abs(low[i].ratio - listed) < 0.05, `${e.what}: ${low[i].ratio}:1, listed as ${listed}:1`);
      }
      await app.close();
    });
  }
});

describe("reduced motion and forced colours", () => {
  const three = [rowOf(germany, 0, "loc sel"), rowOf(india, 1), rowOf(japan, 2, "loc dim")];

  test("with reduced motion nothing animates and the power button doesn't grow on hover", async () => {
    const app = await openPage({ directory: [list(germany, india, japan)], media: { reducedMotion: "reduce" } });
    await app.settle({ locs: three });
    assert.deepEqual(await computed(app.page, "#power", ["transitionDuration"]), { transitionDuration: "0s" });
    assert.deepEqual(await computed(app.page, ".loc", ["transitionDuration"]), { transitionDuration: "0s" });
    await app.page.hover("#power");
    assert.deepEqual(await computed(app.page, "#power", ["transform", "borderColor"]), { transform: "none", borderColor: rgb(56, 189, 248) });
    await app.page.keyboard.press("Tab");
    await app.page.keyboard.press("Tab");
    await app.settle({ focus: "row 0 (ring)" });
    assert.deepEqual(await computed(app.page, ".loc.sel", ["outlineStyle", "outlineColor"]), { outlineStyle: "solid", outlineColor: rgb(56, 189, 248) });
    await app.page.screenshot({ path: path.join(shotsDir, "reduced-motion.png") });
    await app.close();
  });

  test("in forced colours the power button, the selected row, the badge and the focus ring keep system colours", async () => {
    const app = await openPage({ directory: [list(germany, india, japan)], media: { forcedColors: "active" } });
    await app.settle({ locs: three });
    const system = await app.page.evaluate(() => Object.fromEntries(
      ["ButtonFace", "ButtonText", "Highlight", "HighlightText", "CanvasText"].map((name) => {
        const probe = document.body.appendChild(document.createElement("i"));
        probe.style.cssText = "forced-color-adjust: none; color: " + name;
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return [name, colour];
      })));
    assert.notEqual(system.Highlight, system.ButtonFace);
    const looks = (selector, expected) => settleStyle(app.page, selector, expected);
    const button = (back, text, border) => ({
      backgroundColor: back, backgroundImage: "none", color: text, borderTopColor: border, borderTopWidth: "3px", boxShadow: "none",
    });
    await looks("#power", button(system.ButtonFace, system.ButtonText, system.ButtonText));
    await looks(".loc.sel", { backgroundColor: system.Highlight, color: system.HighlightText, borderTopColor: system.Highlight });
    await looks(".loc.sel .city", { color: system.HighlightText });
    await looks('.loc[data-i="1"]', { backgroundColor: "rgba(255, 255, 255, 0)", borderTopColor: system.CanvasText });
    await looks(".badge", { borderTopStyle: "solid", borderTopWidth: "1px", borderTopColor: system.CanvasText });

    await app.page.keyboard.press("Tab");
    await app.page.keyboard.press("Tab");
    await app.page.keyboard.press("ArrowDown");
    await app.settle({ focus: "row 1 (ring)" });
    await looks('.loc[data-i="1"]', { outlineStyle: "solid", outlineWidth: "2px", outlineColor: system.CanvasText });
    await shot(app, "forced-colours-not-connected.png");
    await app.page.keyboard.press("Shift+Tab");
    await app.page.keyboard.press("Enter");
    await app.settle({ status: "Connected", focus: "#power (ring)" });
    await looks("#power", { ...button(system.Highlight, system.HighlightText, system.Highlight), outlineColor: system.CanvasText });
    await shot(app, "forced-colours-connected.png");
    await app.close();
  });
});

describe("build", () => {
  const source = path.join(pageDir, "index.html");
  const embed = path.join(pageDir, "embed.cmake");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "fenro-page-"));
  after(() => fs.rmSync(work, { recursive: true, force: true }));

  // Runs the page build with the two addresses and a version.
  function build(api, exitUrl, version = "0.3.0") {
    const html = path.join(work, "page.html");
    const cpp = path.join(work, "page.cpp");
    fs.rmSync(html, { force: true });
    const run = spawnSync(CMAKE, [`-DSOURCE=${source}`, `-DAPI=${api}`, `-DEXIT_IP_URL=${exitUrl}`,
      `-DVERSION=${version}`, `-DHTML=${html}`, `-DCPP=${cpp}`, "-P", embed], { encoding: "utf8" });
    return { ok: run.status === 0, error: run.stderr.replace(/\s+/g, " "), html, cpp };
  }

  const apiCases = [
    ["https://api.fenro.example", null],
    ["https://api.fenro.example:8443", null],
    ["http://127.0.0.2:8787", null],
    ["http://localhost:8787", null],
    ["http://[::1]:8787", null],
    ["http://api.fenro.test:8787", null],
    ["https://api.fenro.example/", "must not end with a slash"],
    ["https://api.fenro.example/v1", "must be an origin, without a path"],
    ["http://api.fenro.example", "must use https://"],
    ["http://127.0.0.2.fenro.example", "must use https://"],
    ["http://api.fenro.test.example", "must use https://"],
    ["http://test", "must use https://"],
    ["ftp://api.fenro.example", "must be an http(s) address"],
    ['https://api.fenro.example";alert(1);"', "must be an http(s) address"],
    ["", "must be an http(s) address"],
  ];
  for (const [api, error] of apiCases) {
    test(`backend origin ${JSON.stringify(api)} ${error ? "is refused" : "is built in"}`, () => {
      const run = build(api, "https://ip.fenro.example/json");
      assert.equal(run.ok, !error, run.error);
      if (error) assert.match(run.error, new RegExp("FENRO_API_ORIGIN " + error.replace(/[()/]/g, "\\$&")));
      else assert.ok(fs.readFileSync(run.html, "utf8").includes(`const API = "${api}";`));
    });
  }

  const exitCases = [
    ["https://ip.fenro.example/json", null],
    ["https://ip.fenro.example", null],
    ["http://127.0.0.2:8787/ip", null],
    ["http://api.fenro.test:8787/ip", null],
    ["https://ip.fenro.example/json?x=1", "must be an http(s) address"],
    ["https://ip.fenro.example/json#top", "must be an http(s) address"],
    ["http://ip.fenro.example/json", "must use https://"],
  ];
  for (const [url, error] of exitCases) {
    test(`exit-address service ${JSON.stringify(url)} ${error ? "is refused" : "is built in"}`, () => {
      const run = build("https://api.fenro.example", url);
      assert.equal(run.ok, !error, run.error);
      if (error) assert.match(run.error, new RegExp("FENRO_EXIT_IP_URL " + error.replace(/[()/]/g, "\\$&")));
      else assert.ok(fs.readFileSync(run.html, "utf8").includes(`const EXIT_IP_URL = "${url}";`));
    });
  }

  const versionCases = [
    ["0.3.0", null],
    ["12.40.7", null],
    ["1.0.0.2", null],
    ["1", "must be numbers and dots"],
    ["1.0.0-beta", "must be numbers and dots"],
    ['1.0"<b>', "must be numbers and dots"],
    ["", "must be numbers and dots"],
  ];
  for (const [version, error] of versionCases) {
    test(`version ${JSON.stringify(version)} ${error ? "is refused" : "goes into the footer"}`, () => {
      const run = build("https://api.fenro.example", "https://ip.fenro.example/json", version);
      assert.equal(run.ok, !error, run.error);
      if (error) assert.match(run.error, new RegExp("VERSION " + error));
      else assert.equal(fs.readFileSync(run.html, "utf8").match(/<div class="foot">[^<]*/g).join(),
        `<div class="foot">Fenro VPN v${version} · No destination logs`);
    });
  }

  test("the C++ source holds the HTML byte for byte", () => {
    const run = build("https://api.fenro.example", "https://ip.fenro.example/json");
    assert.ok(run.ok, run.error);
    const literal = fs.readFileSync(run.cpp, "utf8").match(/kControlPage\[\] =([\s\S]*?);\n/)[1];
    const bytes = Buffer.from([...literal.matchAll(/\\x([0-9a-f]{2})/g)].map((m) => parseInt(m[1], 16)));
    assert.deepEqual(bytes, fs.readFileSync(run.html));
  });

  test("the page is one self-contained document under 28 KiB", () => {
    const built = fs.readFileSync(htmlPath);
    assert.ok(built.length < 28 * 1024, `the page is ${built.length} bytes`);
    assert.doesNotMatch(built.toString("utf8"), /<link|<img|<iframe|\ssrc=|\shref=|url\(|@import|@font-face/);
  });

  test("the tested page is the source with only its two addresses and its version replaced", () => {
    const built = fs.readFileSync(htmlPath, "utf8");
    const original = fs.readFileSync(source, "utf8");
    const restore = (text) => text
      .replace(/const API = "[^"]*";/, 'const API = "";')
      .replace(/const EXIT_IP_URL = "[^"]*";/, 'const EXIT_IP_URL = "";')
      .replace(/Fenro VPN v[0-9.]+ ·/, "Fenro VPN v ·");
    assert.equal(restore(built), restore(original));
    assert.ok(built.includes(`const API = "${API}";`) && built.includes(`const EXIT_IP_URL = "${EXIT_IP_URL}";`));
    assert.ok(built.includes(`>Fenro VPN v${VERSION} · No destination logs<`));
  });
});
