// The program outside its window, in the real FenroVPN.exe under Wine: closed
// while connected it stays in the notification area and keeps watching
// (someone else's change is let go with no window); Quit leaves the proxy as
// it is; the logon start lives exactly while connected, through a connect, a
// kill, a logon and a disconnect; /tray starts without a window or a browser
// control, and a second start shows the running copy's window. The page in
// Chromium through the browser-control stand-in, the reference backend and
// tinyproxy, all on loopback; a prefix of its own.
//   node tray.test.mjs <app folder> <fenro-backend> <work folder> <tray_probe.exe>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import {
  LOCATION, assertBooksBalance, startLocationRig, startProgram, startWithPage, stopLocationRig,
} from "./harness.mjs";

const [appFolder, backendProgram, workFolder, trayProbe] = process.argv.slice(2).map((arg) => path.resolve(arg));
const { proxyName: PROXY_NAME } = LOCATION;
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: "*.corp.example" };
const BYPASS = `*.corp.example;localhost;127.0.0.1;<local>`;
const LABEL = "Germany · Frankfurt";
const RUN_KEY = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

let display, prefix, standin, backend, proxy, proxyPort;
const running = new Set(); // the programs a case started, for a failed one to leave none behind

// Other runs on this machine may hold the backend's one address for a while:
// resolves once it can be listened on.
async function backendAddressFree(timeoutMs = 300000) {
  for (const deadline = Date.now() + timeoutMs; ;) {
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once("error", () => resolve(false));
      server.listen(LOCATION.backendPort, LOCATION.backendAddress, () => server.close(() => resolve(true)));
    });
    if (free) return;
    if (Date.now() > deadline) assert.fail(`${LOCATION.backendAddress}:${LOCATION.backendPort} stayed in use`);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

before(async () => {
  assert.ok(appFolder && backendProgram && workFolder && trayProbe,
    "usage: node tray.test.mjs <app folder> <fenro-backend> <work folder> <tray_probe.exe>");
  await backendAddressFree();
  ({ display, prefix, standin, backend, proxy, proxyPort } = await startLocationRig(workFolder, backendProgram));
});

after(async () => {
  await stopPrograms();
  // A logon start left in the prefix would start the program at its next logon.
  try {
    prefix?.run("wine", ["reg", "delete", RUN_KEY, "/v", "FenroVPN", "/f"]);
  } catch {}
  await stopLocationRig({ display, prefix, standin, backend, proxy });
});

const exe = () => path.join(appFolder, "FenroVPN.exe");
const location = () => `${PROXY_NAME}:${proxyPort}`;
const text = (page, selector) => page.locator(selector).textContent();
const logFile = () => path.join(prefix.windowsFolder("LOCALAPPDATA"), "FenroVPN", "fenro.log");
const withStandin = () => ({ env: { ...prefix.env, FENRO_STANDIN: `127.0.0.1:${standin.port}` }, cwd: appFolder });

// The command the logon start must hold: the program's own path as Windows sees it, quoted, and /tray.
let command;
const logonCommand = () => (command ??= `"${prefix.run("winepath", ["-w", exe()]).trim()}" /tray`);

// The logon start's data as the registry holds it, or null when there is none.
function logonStart() {
  const result = spawnSync("wine", ["reg", "query", RUN_KEY, "/v", "FenroVPN"], { env: prefix.env, encoding: "utf8" });
  if (result.status !== 0) return null;
  const match = result.stdout.match(/^\s+FenroVPN\s+REG_SZ\s+(.*?)\s*$/m);
  return match ? match[1] : null;
}

// The program's windows and its icon's owner, as Windows sees them at this moment.
const probe = () => JSON.parse(prefix.run("wine", [trayProbe]).trim());

function start(args, options) {
  const program = startProgram("wine", [exe(), ...args], options);
  running.add(program);
  program.ended.then(() => running.delete(program));
  return program;
}

async function stopPrograms() {
  for (const program of running) program.kill("SIGKILL");
  await Promise.all([...running].map((program) => program.ended));
  try {
    prefix?.run("wineserver", ["-k"]);
  } catch {}
}

// A fresh installation with the user's values, no logon start and no log yet.
async function freshStart(userValues = USER_VALUES) {
  await stopPrograms();
  prefix.freshInstall(userValues);
  spawnSync("wine", ["reg", "delete", RUN_KEY, "/v", "FenroVPN", "/f"], { env: prefix.env });
  fs.rmSync(path.dirname(logFile()), { recursive: true, force: true });
}

async function startApp() {
  const started = await startWithPage(prefix, appFolder, standin);
  running.add(started.program);
  started.program.ended.then(() => running.delete(started.program));
  return started;
}

// FenroVPN.exe with a switch, to its end: its exit status.
async function runSwitch(name) {
  const program = start([name], { env: prefix.env, cwd: appFolder });
  const { code } = await program.ended;
  return { code, output: program.output };
}

// Quit, as the notification area's menu does it: /close asks the running copy for it.
async function quit(program) {
  const { code, output } = await runSwitch("/close");
  assert.equal(code, 0, `FenroVPN.exe /close:\n${output}`);
  assert.deepEqual(await program.ended, { code: 0, signal: null }, "the program ended by its Quit");
}

async function press(page) {
  await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
  await page.locator("#power").click();
  await page.waitForFunction(() => document.querySelector("#msg").textContent !== "", null, { timeout: 20000 });
  return text(page, "#msg");
}

async function connect(page) {
  assert.equal(await press(page), "Connect ho gaya.");
  assert.equal(prefix.proxyValues().ProxyServer, location());
}

// The log's lines without their times.
function loggedLines() {
  if (!fs.existsSync(logFile())) return [];
  return fs.readFileSync(logFile(), "utf8").split("\r\n").filter(Boolean).map((line) => line.replace(/^\S+Z /, ""));
}

// Waits for the line to be logged: the program's own word that it did it.
async function logged(line, timeoutMs = 30000) {
  for (const deadline = Date.now() + timeoutMs; !loggedLines().includes(line);) {
    if (Date.now() > deadline) assert.fail(`no "${line}" in the log within ${timeoutMs} ms:\n${loggedLines().join("\n")}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function assertInOrder(expected) {
  const lines = loggedLines();
  let at = 0;
  for (const line of lines) if (line === expected[at]) at++;
  assert.equal(at, expected.length, `expected, in order:\n${expected.join("\n")}\nthe log's lines:\n${lines.join("\n")}`);
}

const stillRunning = (program) => program.exitCode === null && program.signalCode === null;

test("closed while connected, the program stays in the notification area and watches: someone else's change is let go and told with no window", { timeout: 180000 }, async () => {
  await freshStart();
  const { program, connection } = await startApp();
  await connect(connection.page);
  assert.equal(logonStart(), logonCommand(), "the connect wrote the logon start");
  // The page leads to the log: its folder opens in the shell.
  assert.equal(await connection.page.evaluate(() => window.goOpenLog()), "");
  await logged("log folder opened");

  connection.closeWindow();
  await logged("window closed while connected: kept in the notification area, watching");
  await logged("notification: kept running in the notification area");
  assert.ok(stillRunning(program), "the program ended with its window");
  assert.deepEqual(probe(), { windows: 0, visibleWindows: 0, iconOwners: 1, visibleIconOwners: 0 },
    "no window; the icon's owner never shown");
  assert.equal(prefix.proxyValues().ProxyServer, location(), "the proxy stays on");

  const theirs = "127.0.0.9:8080";
  prefix.setProxyValues({ ProxyServer: theirs });
  await logged("watch: someone else changed the proxy setting, let go: done, parts someone else changed left as they are");
  await logged("notification: the proxy let go");
  await logged("logon start removed");
  assert.equal(logonStart(), null, "not connected: no logon start");
  assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyEnable: 1, ProxyServer: theirs });
  assert.equal(JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8")).connected, "");
  assert.ok(stillRunning(program), "its news stays in sight until the user opens or quits it");

  await quit(program);
  await connection.closed;
  assertBooksBalance(connection);
  assertInOrder([
    "start", "notification-area icon shown", `switch to ${location()}: done`, `logon start written: ${logonCommand()}`,
    "window closed", "window closed while connected: kept in the notification area, watching",
    "notification: kept running in the notification area",
    "watch: someone else changed the proxy setting, let go: done, parts someone else changed left as they are",
    "logon start removed", "notification: the proxy let go", "quit: the proxy left as it is",
  ]);
});

test("Quit and a kill leave the proxy and the logon start; the next logon starts the program in the notification area, watching; /disconnect ends it and removes the logon start", { timeout: 240000 }, async () => {
  await freshStart();
  let { program, connection } = await startApp();
  await connect(connection.page);
  await quit(program);
  await connection.closed;
  assertBooksBalance(connection);
  assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyEnable: 1, ProxyServer: location(), ProxyOverride: BYPASS },
    "Quit leaves the proxy as it is");
  assert.equal(JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8")).connected, LABEL);
  assert.equal(logonStart(), logonCommand(), "Quit leaves the logon start");

  ({ program, connection } = await startApp());
  await connection.page.waitForFunction(() => document.querySelector("#status").textContent === "Connected");
  program.kill("SIGKILL");
  await program.ended;
  prefix.run("wineserver", ["-k"]);
  assert.equal(logonStart(), logonCommand(), "a kill leaves the logon start");

  // A logon: wineboot runs the Run values. (A mere start of the prefix, which
  // boots it with --init, doesn't.) The programs it starts would hold on to
  // any pipe it was given.
  fs.rmSync(path.dirname(logFile()), { recursive: true, force: true });
  const hosts = standin.connections.length;
  const boot = spawnSync("wine", ["wineboot"], { env: prefix.env, stdio: "ignore", timeout: 60000 });
  assert.equal(boot.status, 0, "wineboot");
  await logged("start in the notification area, without a window");
  await logged(`watch started over ${location()}`);
  assert.deepEqual(probe(), { windows: 0, visibleWindows: 0, iconOwners: 1, visibleIconOwners: 0 });
  assert.equal(standin.connections.length, hosts, "no browser control until the user opens the window");

  const { code, output } = await runSwitch("/disconnect");
  assert.equal(code, 0, `FenroVPN.exe /disconnect:\n${output}`);
  assert.deepEqual(probe(), { windows: 0, visibleWindows: 0, iconOwners: 0, visibleIconOwners: 0 }, "the copy ended first");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  assert.equal(logonStart(), null, "the restore removed the logon start");
  assertInOrder(["start", "start in the notification area, without a window", "notification-area icon shown",
    `watch started over ${location()}`, "quit: the proxy left as it is", "logon start removed"]);
});

test("/tray starts with no window and no browser control; a second start shows the running copy's window, again after a close; closed while not connected, it ends", { timeout: 240000 }, async () => {
  // Connected, as a session before a reboot leaves it.
  await freshStart();
  let { program, connection } = await startApp();
  await connect(connection.page);
  await quit(program);
  await connection.closed;
  fs.rmSync(path.dirname(logFile()), { recursive: true, force: true });

  const hosts = standin.connections.length;
  program = start(["/tray"], withStandin());
  await logged("notification-area icon shown");
  await logged(`watch started over ${location()}`);
  assert.deepEqual(probe(), { windows: 0, visibleWindows: 0, iconOwners: 1, visibleIconOwners: 0 });
  assert.equal(standin.connections.length, hosts, "no browser control");

  const next = standin.nextConnection();
  const second = start([], withStandin());
  assert.deepEqual(await second.ended, { code: 0, signal: null }, "the second start ends once it has asked");
  connection = await next;
  const { page } = connection;
  await page.locator("#locs .loc").first().waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Connected");
  assert.equal(await text(page, "#sub"), LABEL);
  assert.ok(stillRunning(program));

  // Closed while connected, and opened again by another start, in the same
  // process, twice: the notification that it keeps running comes the first time only.
  let page2 = page;
  for (let round = 0; round < 2; round++) {
    connection.closeWindow();
    await logged("window closed while connected: kept in the notification area, watching");
    const reopened = connection.nextPage();
    const again = start([], withStandin());
    assert.deepEqual(await again.ended, { code: 0, signal: null });
    page2 = await reopened;
    await page2.locator("#locs .loc").first().waitFor({ timeout: 60000 });
    await page2.waitForFunction(() => document.querySelector("#status").textContent === "Connected");
    assert.ok(stillRunning(program));
  }
  const closes = loggedLines().filter((line) => line === "window closed while connected: kept in the notification area, watching");
  const told = loggedLines().filter((line) => line === "notification: kept running in the notification area");
  assert.deepEqual([closes.length, told.length], [2, 1], "told once, on the first close");

  assert.equal(await press(page2), "Disconnect ho gaya.");
  assert.deepEqual(prefix.proxyValues(), USER_VALUES);
  await logged("logon start removed");
  connection.closeWindow();
  assert.deepEqual(await program.ended, { code: 0, signal: null }, "closed while not connected, it ends as ever");
  await connection.closed;
  assertBooksBalance(connection);
  assertInOrder(["start", "start in the notification area, without a window", "notification-area icon shown",
    "window opened from the notification area", "window closed",
    "window closed while connected: kept in the notification area, watching", "window opened from the notification area",
    "window opened from the notification area", `restore from ${location()}: done`, "logon start removed", "window closed"]);
});
