// The pages' requests on the wire: the names the driver resolves itself, directly or through an HTTP proxy.
//
// The driver itself makes every request the pages make (WebSockets aside),
// and only to loopback addresses: names it knows (TEST_NAMES, localhost)
// and 127.0.0.0/8; anything else fails like an unknown host, without a
// lookup. Chromium's own CORS check still applies to the replies.
import http from "node:http";
import https from "node:https";
import net from "node:net";
import tls from "node:tls";

const REQUEST_TIMEOUT_MS = 30000;
const HOP_BY_HOP = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
  "host", "content-length", "accept-encoding"]);

// Names under the reserved .test domain that the stand-in resolves itself:
// the reference backend and the demo location's proxy. Chromium sends a
// loopback address directly whatever the proxy setting says; a name it
// cannot tell from any other host's goes through the proxy, so the page
// sees the location's exit address.
export const TEST_NAMES = new Map([
  ["api.fenro.test", "127.0.0.2"],
  ["de.fenro.test", "127.0.0.3"],
]);

export function inRange(address, base, bits) {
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
export async function sendRequest({ method, url, headers, body, proxy, ca }) {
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

export function abortReason(error) {
  switch (error.code) {
    case "ECONNREFUSED": return "connectionrefused";
    case "ECONNRESET": return "connectionreset";
    case "ETIMEDOUT": return "timedout";
    case "ENOTFOUND": return "namenotresolved";
    case "EHOSTUNREACH": return "addressunreachable";
    default: return "failed";
  }
}
