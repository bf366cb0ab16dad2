// The proxy Chromium picks under WinINet's options: WPAD, the setup script, the manual proxy and its bypass list.
import fs from "node:fs";
import net from "node:net";
import { createRequire } from "node:module";
import { createPacResolver } from "pac-resolver";
import { QuickJS } from "quickjs-wasi";
import { inRange, sendRequest } from "./network.mjs";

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
