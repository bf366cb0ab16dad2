// Equipment for the end-to-end tests: a display, a Wine prefix, the reference
// backend, the demo proxy and the program itself, all on loopback.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { TEST_NAMES, startStandin } from "../../tools/standin/driver.mjs";

export const INTERNET_SETTINGS = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The program's own key, which holds the settings record's copy.
const PROGRAM_KEY = "HKEY_CURRENT_USER\\Software\\FenroVPN";
// The directory's port, as built into the page (FENRO_API_ORIGIN).
const DIRECTORY_PORT = 8787;
const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const TEST_NAMES_LIBRARY = path.join(ROOT, "build", "native", "tools", "libfenro_test_names.so");
// The settings folder's name in the roaming folder, as the build names it for
// the tests that look at the settings.
const SETTINGS_FOLDER = process.env.FENRO_SETTINGS_FOLDER;

// Resolves when the child prints a line matching pattern; rejects if it ends first.
export function waitForOutput(child, pattern, what, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no "${pattern}" within ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    const onData = (data) => {
      seen += data;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", onData);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with status ${code} before it was ready:\n${seen}`));
    });
  });
}

export function freePort(host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A virtual X display for Wine's windows.
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const [, number] = await waitForOutput(xvfb, /^(\d+)\n/m, "Xvfb");
  return { display: `:${number}`, stop: () => xvfb.kill() };
}

// Makes the prefix ready as every user of one does, through cmake/wine-prefix.sh.
export function prepareWinePrefix(folder) {
  const script = path.join(ROOT, "cmake", "wine-prefix.sh");
  const result = spawnSync("sh", [script, folder], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${script} ${folder}: status ${result.status}\n${result.stderr}`);
}

// The lines of a REGEDIT4 file that set values under a key: numbers become
// REG_DWORD, texts REG_SZ, { expand: text } REG_EXPAND_SZ, null deletes.
function valueLines(key, values) {
  const lines = [`[${key}]`];
  for (const [name, value] of Object.entries(values)) {
    if (value === null) lines.push(`"${name}"=-`);
    else if (typeof value === "number") lines.push(`"${name}"=dword:${value.toString(16).padStart(8, "0")}`);
    else if (typeof value === "object") lines.push(`"${name}"=hex(2):${[...Buffer.from(value.expand + "\0", "utf16le")].map((b) => b.toString(16).padStart(2, "0")).join(",")}`);
    else lines.push(`"${name}"=${JSON.stringify(value)}`);
  }
  return lines;
}

// A Wine prefix of the tests' own, inside the build folder, made once by the
// project's one prefix set-up (cmake/wine-prefix.sh) and kept; each test puts
// back what it uses (the settings folder, the note, the proxy values).
export class WinePrefix {
  constructor(folder, display) {
    this.folder = folder;
    this.env = {
      ...process.env,
      WINEPREFIX: folder,
      WINEDEBUG: "-all",
      WINEDLLOVERRIDES: "mscoree,mshtml=",
      DISPLAY: display,
    };
    delete this.env.FENRO_STANDIN;
  }

  prepare() {
    prepareWinePrefix(this.folder);
  }

  // As on a new installation, the prefix being kept between runs: no settings
  // folder, no copy of the record in the registry, no note, and the user's
  // own proxy values as given.
  freshInstall(userValues) {
    fs.rmSync(path.dirname(this.settingsFile()), { recursive: true, force: true });
    fs.rmSync(this.noteFile(), { force: true });
    this.importRegistry([`[-${PROGRAM_KEY}]`, "", ...valueLines(INTERNET_SETTINGS, userValues)]);
  }

  run(program, args, input) {
    const result = spawnSync(program, args, { env: this.env, encoding: "utf8", input });
    if (result.status !== 0) throw new Error(`${program} ${args.join(" ")}: status ${result.status}\n${result.stderr}`);
    return result.stdout;
  }

  // A folder as the prefix's Windows programs see it, as a Unix path; asked
  // of Wine once per prefix.
  windowsFolder(variable) {
    const saved = path.join(this.folder, "folders.json");
    this.folders ??= fs.existsSync(saved) ? JSON.parse(fs.readFileSync(saved, "utf8")) : {};
    if (!this.folders[variable]) {
      const windowsPath = this.run("wine", ["cmd", "/c", "echo", `%${variable}%`]).trim();
      this.folders[variable] = this.run("winepath", ["-u", windowsPath]).trim();
      fs.writeFileSync(saved, JSON.stringify(this.folders));
    }
    return this.folders[variable];
  }
  settingsFile() {
    assert.ok(SETTINGS_FOLDER, "FENRO_SETTINGS_FOLDER names the settings folder");
    return path.join(this.windowsFolder("APPDATA"), SETTINGS_FOLDER, "config.json");
  }
  noteFile() {
    return path.join(this.windowsFolder("TEMP"), "fenro-vpn-error.txt");
  }

  // Sets the user's proxy values: numbers become REG_DWORD, texts REG_SZ,
  // { expand: text } REG_EXPAND_SZ, null deletes.
  setProxyValues(values) {
    this.importValues(INTERNET_SETTINGS, values);
  }

  // Sets values under a key as setProxyValues does, creating the key.
  importValues(key, values) {
    this.importRegistry(valueLines(key, values));
  }

  // Imports the lines of a REGEDIT4 file into the prefix's registry.
  importRegistry(lines) {
    const file = path.join(this.folder, "import.reg");
    fs.writeFileSync(file, ["REGEDIT4", "", ...lines].join("\r\n") + "\r\n");
    this.run("wine", ["reg", "import", "Z:" + file.replaceAll("/", "\\")]);
  }

  // Removes a key with all it holds, if it is there.
  deleteKey(key) {
    const file = path.join(this.folder, "delete-key.reg");
    fs.writeFileSync(file, ["REGEDIT4", "", `[-${key}]`, ""].join("\r\n"));
    this.run("wine", ["reg", "import", "Z:" + file.replaceAll("/", "\\")]);
  }

  // The named values under Internet Settings as stored: { type, data } as
  // reg shows them, or null when absent.
  storedValues(names = ["ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"]) {
    const out = this.run("wine", ["reg", "query", INTERNET_SETTINGS]);
    const values = Object.fromEntries(names.map((name) => [name, null]));
    for (const line of out.split(/\r?\n/)) {
      const match = line.match(/^\s+(\S+)\s+(REG_\w+)\s*(.*)$/);
      if (match && names.includes(match[1])) values[match[1]] = { type: match[2], data: match[3] };
    }
    return values;
  }

  // WinINet's answer for the LAN connection, asked by a program of the tests' own.
  wininet(probe) {
    return JSON.parse(this.run("wine", [probe]));
  }

  // The three proxy values as the registry holds them now.
  proxyValues() {
    const out = this.run("wine", ["reg", "query", INTERNET_SETTINGS]);
    const values = { ProxyEnable: null, ProxyServer: null, ProxyOverride: null };
    for (const line of out.split(/\r?\n/)) {
      const match = line.match(/^\s+(ProxyEnable|ProxyServer|ProxyOverride)\s+(REG_\w+)\s*(.*)$/);
      if (!match) continue;
      const [, name, type, data] = match;
      values[name] = type === "REG_DWORD" ? Number(data) : data;
    }
    return values;
  }
}

// Starts a program and collects what it prints.
export function startProgram(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  child.launch = { program, args, options };
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

// The demo location's proxy: listens on one loopback address and leaves from
// it, and opens tunnels to the ports given, by default the directory's as
// built into the page, where the program's check asks for one. It resolves
// names as the stand-in does (tools/test_names), so the check's tunnel to
// api.fenro.test reaches the backend and nothing is looked up off the machine.
export async function startProxy(address, port, folder, { connectPorts = [DIRECTORY_PORT] } = {}) {
  assert.ok(fs.existsSync(TEST_NAMES_LIBRARY), `${TEST_NAMES_LIBRARY} is built by the native preset`);
  const conf = path.join(folder, `tinyproxy-${port}.conf`);
  fs.writeFileSync(
    conf,
    [`Port ${port}`, `Listen ${address}`, `Bind ${address}`, "Timeout 30", "Allow 127.0.0.0/8", "LogLevel Info",
      ...connectPorts.map((connectPort) => `ConnectPort ${connectPort}`), ""].join("\n"),
  );
  const names = [...TEST_NAMES].map(([name, testAddress]) => `${name}=${testAddress}`).join(" ");
  const proxy = startProgram("tinyproxy", ["-d", "-c", conf], {
    env: { ...process.env, LD_PRELOAD: TEST_NAMES_LIBRARY, FENRO_TEST_NAMES: names },
  });
  for (let i = 0; i < 100; i++) {
    if (await canConnect(address, port)) return proxy;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`tinyproxy did not start:\n${proxy.output}`);
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, host);
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

export async function startBackend(program, address, port, locationsFile) {
  const backend = startProgram(program, ["--listen", address, "--port", String(port), "--locations", locationsFile]);
  await waitForOutput(backend, /listening on/, "fenro-backend");
  return backend;
}

export const tempFolder = (prefix) => fs.mkdtempSync(path.join(os.tmpdir(), prefix));

// Asserts that every reference the stand-in handed the program, or took from
// it, has come back by the time the program ended, and that the program
// called the control from the window's thread only.
export function assertBooksBalance(connection) {
  const books = connection.references;
  assert.ok(books, "the stand-in's books came when the program ended");
  assert.deepEqual({ leaks: books.leaks, extraReleases: books.extraReleases, handlersHeld: books.handlersHeld },
    { leaks: [], extraReleases: [], handlersHeld: 0 }, "references the program kept or gave back twice");
  assert.deepEqual(books.otherThreadCalls, [], "calls into the control from a thread not the window's");
}

// Closes the program's window as its user would: the program ends with 0 and
// its books balance. Closed while connected, the program stays in the
// notification area, where its user then chooses Quit, as /close asks it to;
// a program that ends with its window is already gone for /close.
export async function closeAsUser(connection, program) {
  connection.closeWindow();
  // The program itself, whatever started it (a wrapper may come first).
  const { program: wine, args, options } = program.launch;
  const exe = args.find((arg) => /FenroVPN\.exe$/i.test(arg));
  const quit = startProgram(wine, [exe, "/close"], options);
  const { code: quitCode } = await quit.ended;
  assert.equal(quitCode, 0, `FenroVPN.exe /close, for the notification area's Quit:\n${quit.output}`);
  const { code } = await program.ended;
  await connection.closed;
  assert.equal(code, 0, "the program's exit status");
  assertBooksBalance(connection);
}

// FenroVPN.exe from the app folder with the stand-in's control: resolves to
// the program and the stand-in's connection to it, once the page has drawn
// the list of locations.
export async function startWithPage(prefix, appFolder, standin) {
  const next = standin.nextConnection();
  const program = startProgram("wine", [path.join(appFolder, "FenroVPN.exe")], {
    env: { ...prefix.env, FENRO_STANDIN: `127.0.0.1:${standin.port}` },
    cwd: appFolder,
  });
  // A program that ends before the stand-in hears from it fails the test at
  // once, with what it printed, rather than at the test's own time limit.
  const ended = program.ended.then(({ code, signal }) => {
    throw new Error(`FenroVPN.exe ended (${signal ?? code}) before its window reached the stand-in:\n${program.output}`);
  });
  ended.catch(() => {});
  const connection = await Promise.race([next, ended]);
  await connection.page.locator("#locs .loc").first().waitFor({ timeout: 60000 });
  return { program, connection };
}

// What a test of the program with one live location stands on: a display, a
// prefix of the test's own, the demo location (Frankfurt, by the stand-in's
// name for its address) behind tinyproxy, the reference backend listing it
// on the address built into the page, and the stand-in.
export const LOCATION = { backendAddress: "127.0.0.2", backendPort: DIRECTORY_PORT, proxyAddress: "127.0.0.3", proxyName: "de.fenro.test" };

export async function startLocationRig(workFolder, backendProgram) {
  const rig = {};
  fs.mkdirSync(workFolder, { recursive: true });
  rig.display = await startDisplay();
  rig.prefix = new WinePrefix(path.join(workFolder, "wineprefix"), rig.display.display);
  rig.prefix.prepare();
  rig.proxyPort = await freePort(LOCATION.proxyAddress);
  rig.proxy = await startProxy(LOCATION.proxyAddress, rig.proxyPort, workFolder);
  const locations = path.join(workFolder, "locations.json");
  fs.writeFileSync(
    locations,
    JSON.stringify([{ flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: LOCATION.proxyName, port: rig.proxyPort }]),
  );
  rig.backend = await startBackend(backendProgram, LOCATION.backendAddress, LOCATION.backendPort, locations);
  rig.standin = await startStandin({ port: 0, headless: true });
  return rig;
}

// Ends what startLocationRig started, whatever of it is there; the prefix's
// wineserver too, which a program killed may leave behind.
export async function stopLocationRig({ display, prefix, standin, backend, proxy } = {}) {
  try {
    prefix?.run("wineserver", ["-k"]);
  } catch {}
  await standin?.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
}
