// Equipment for the end-to-end tests: a display, a Wine prefix, the reference
// backend, the demo proxy and the program itself, all on loopback.
//
// How a test uses it (every wait has a deadline, so nothing hangs past it):
//   rig = await startLocationRig(workFolder, backendProgram)   display, prefix, tinyproxy, backend, stand-in
//   await stopLocationRig(rig)                                 ends all of it, whatever of it is there
//
//   prefix = new WinePrefix(folder, display); prefix.prepare()
//                                    a prefix of the test's own, booted once and kept, with a wineserver
//                                    of its own started first, printing into a file, so that no server
//                                    or service of Wine holds a test's pipes
//   prefix.run(program, args, { timeoutMs })
//                                    a command with the prefix's environment to its end: its standard
//                                    output, or an error at a status other than 0 or at the deadline,
//                                    where it is killed (its output goes through files, never pipes)
//   await prefix.runAsync(program, args, { timeoutMs })   the same without blocking: { status, stdout, ... }
//   prefix.start(program, args, { env, cwd })             a program left running, as startProgram
//   prefix.proxyValues(), storedValues(), setProxyValues(), importValues(), deleteKey(), freshInstall()
//   prefix.endPrograms()             every Windows program in the prefix and its server ended; the next
//                                    command starts the server again. A test's after() calls it (the
//                                    server stays 10 minutes otherwise); stopLocationRig does.
//
//   app = new FenroApp(prefix, appFolder, standin)   the program under test in that prefix, one copy
//   { page, connection, program } = await app.open({ env, launcher })
//                                    FenroVPN.exe started with the stand-in's control, once its window has
//                                    reached the stand-in and its page has drawn the list; a copy left
//                                    running is killed first; one that ends before fails at once
//   await app.close(connection)      its window closed as its user would: ends with 0, books balance
//   await app.kill()                 the copy still running, if any, killed with the prefix's programs
//   { code, signal } = await app.ended()                  the copy running, once it ended by itself
//   app.launch({ env, args, launcher, withControl })      a start only, tracked as app.program
//   { code, output } = await app.runToEnd(args, { env, cwd, launcher })   e.g. ["/disconnect"]
//   within(promise, what, ms)        the promise, or an error saying what it waited for
//   startBackend(...), listenWhenFree(server, port, address)   the backend's one address, waited for
//                                    while another run on the machine holds it
// startWithPage(prefix, appFolder, standin) and closeAsUser(connection, program) are the same start
// and close for a program the test keeps itself.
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

// Deadlines, generous: only something that hangs gets near them.
const BOOT_WITHIN_MS = 900000; // a new prefix's boot, behind the lock of another boot of it
const RUN_WITHIN_MS = 120000; // one command of prefix.run: a registry query, a probe
const SERVER_WITHIN_MS = 60000; // a wineserver to start, or to end once told to
const WINDOW_WITHIN_MS = 60000; // a start to its window at the stand-in, and to the page's list
const END_WITHIN_MS = 60000; // a program to end once its window is closed or it is killed

// Resolves as promise does, or fails after timeoutMs saying what it waited for.
export function within(promise, what, timeoutMs = 60000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`)), timeoutMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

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
// The script keeps what the boot printed in a file of its own, so nothing of
// Wine holds this wait's pipes; the deadline covers a boot that hangs.
export function prepareWinePrefix(folder) {
  const script = path.join(ROOT, "cmake", "wine-prefix.sh");
  const result = spawnSync("sh", [script, folder], { encoding: "utf8", timeout: BOOT_WITHIN_MS, killSignal: "SIGKILL" });
  if (result.error?.code === "ETIMEDOUT") throw new Error(`${script} ${folder}: not done within ${BOOT_WITHIN_MS} ms`);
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

const neverStarted = ({ status, timedOut, stdout, stderr }) => status !== 0 && !timedOut && stdout === "" && stderr === "";

// A Wine prefix of the tests' own, inside the build folder, made once by the
// project's one prefix set-up (cmake/wine-prefix.sh) and kept; each test puts
// back what it uses (the settings folder, the note, the proxy values).
// Its wineserver is started here, printing into a file, and kept while Wine
// programs run and for 10 minutes after the last (so that a test killed
// before its end leaves nothing for long): a server or one of Wine's
// services started by a test's own command would inherit that command's
// output and hold it open long after it ended.
let runsMade = 0;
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
    if (!display) delete this.env.DISPLAY;
    delete this.env.FENRO_STANDIN;
    this.logs = `${folder}-logs`;
  }

  prepare() {
    prepareWinePrefix(this.folder);
    this.startServer();
  }

  // Starts the prefix's wineserver unless one runs, and Wine's services with
  // it, each printing into PREFIX.server.log. Kept until endPrograms, or 10
  // minutes without a Windows program.
  startServer() {
    fs.mkdirSync(this.logs, { recursive: true });
    const log = fs.openSync(`${this.folder}.server.log`, "a");
    let result;
    try {
      result = spawnSync("wineserver", ["-p600"], { env: this.env, stdio: ["ignore", log, log], timeout: SERVER_WITHIN_MS, killSignal: "SIGKILL" });
    } finally {
      fs.closeSync(log);
    }
    // 2: one runs already.
    if (result.status === 2) return;
    if (result.status !== 0) {
      throw new Error(`wineserver -p600 in ${this.folder}: ${result.error ?? `status ${result.status}`}\n` +
        fs.readFileSync(`${this.folder}.server.log`, "utf8").slice(-4000));
    }
    // The first program starts the services, which keep what it printed to.
    const warm = this.#runThroughFiles("wine", ["cmd", "/c", "exit"], RUN_WITHIN_MS);
    if (warm.status !== 0) throw new Error(`wine cmd /c exit in ${this.folder}: status ${warm.status}\n${warm.stderr}`);
  }

  // Ends every Windows program in the prefix and its server, and waits until
  // they have gone. The next command or start brings the server back.
  endPrograms() {
    this.#runThroughFiles("wineserver", ["-k"], SERVER_WITHIN_MS);
    const waited = this.#runThroughFiles("wineserver", ["-w"], SERVER_WITHIN_MS);
    if (waited.timedOut) throw new Error(`the wineserver of ${this.folder} still runs ${SERVER_WITHIN_MS} ms after it was ended`);
  }

  // A program of the prefix to its end, waited for: its standard output, or
  // an error with its status or at the deadline, where it is killed.
  // A Windows program that ended with a failure and printed nothing at all
  // most likely never started: Wine fails a start now and then on a loaded
  // machine. It is started again, twice at most.
  run(program, args, { timeoutMs = RUN_WITHIN_MS } = {}) {
    if (program !== "wineserver") this.startServer();
    const command = `${program} ${args.join(" ")}`;
    let result = this.#runThroughFiles(program, args, timeoutMs);
    for (let again = 2; again > 0 && program === "wine" && neverStarted(result); again--) {
      console.error(`note: ${command} ended with status ${result.status} and printed nothing; starting it again`);
      result = this.#runThroughFiles(program, args, timeoutMs);
    }
    const printed = result.stderr + result.stdout;
    if (result.timedOut) throw new Error(`${command}: still running after ${timeoutMs} ms, killed\n${printed}`);
    if (result.status !== 0) throw new Error(`${command}: status ${result.status ?? result.signal}\n${printed}`);
    return result.stdout;
  }

  // As run, for a long program, without holding up the tests' event loop:
  // resolves to { status, signal, stdout, stderr, timedOut }.
  async runAsync(program, args, { timeoutMs = RUN_WITHIN_MS } = {}) {
    this.startServer();
    const files = this.#outputFiles();
    const child = spawn(program, args, { env: this.env, stdio: ["ignore", files.out, files.err] });
    files.closeHere();
    const timer = setTimeout(() => ((child.timedOut = true), child.kill("SIGKILL")), timeoutMs);
    const { status, signal, error } = await new Promise((resolve) => {
      child.once("error", (error) => resolve({ status: null, signal: null, error }));
      child.once("exit", (status, signal) => resolve({ status, signal }));
    });
    clearTimeout(timer);
    if (error) throw error;
    return { status, signal, timedOut: Boolean(child.timedOut), ...files.read() };
  }

  // Starts a program with the prefix's environment (and env's additions) and
  // collects what it prints, as startProgram does.
  start(program, args, { env = {}, ...options } = {}) {
    this.startServer();
    return startProgram(program, args, { ...options, env: { ...this.env, ...env } });
  }

  // Two files for a command's output, unique to it: a service the command
  // started may keep writing to them after it ended.
  #outputFiles() {
    fs.mkdirSync(this.logs, { recursive: true });
    const base = path.join(this.logs, `run-${process.pid}-${++runsMade}`);
    const out = fs.openSync(`${base}.out`, "w");
    const err = fs.openSync(`${base}.err`, "w");
    return {
      out,
      err,
      closeHere: () => (fs.closeSync(out), fs.closeSync(err)),
      read: () => {
        const read = { stdout: fs.readFileSync(`${base}.out`, "utf8"), stderr: fs.readFileSync(`${base}.err`, "utf8") };
        fs.rmSync(`${base}.out`, { force: true });
        fs.rmSync(`${base}.err`, { force: true });
        return read;
      },
    };
  }

  #runThroughFiles(program, args, timeoutMs) {
    const files = this.#outputFiles();
    let result;
    try {
      result = spawnSync(program, args, { env: this.env, stdio: ["ignore", files.out, files.err], timeout: timeoutMs, killSignal: "SIGKILL" });
    } finally {
      files.closeHere();
    }
    if (result.error && result.error.code !== "ETIMEDOUT") throw result.error;
    return { status: result.status, signal: result.signal, timedOut: result.error?.code === "ETIMEDOUT", ...files.read() };
  }

  // As on a new installation, the prefix being kept between runs: no settings
  // folder, no copy of the record in the registry, no note, and the user's
  // own proxy values as given.
  freshInstall(userValues) {
    fs.rmSync(path.dirname(this.settingsFile()), { recursive: true, force: true });
    fs.rmSync(this.noteFile(), { force: true });
    this.importRegistry([`[-${PROGRAM_KEY}]`, "", ...valueLines(INTERNET_SETTINGS, userValues)]);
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
  child.ended = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", (error) => resolve({ code: null, signal: null, error }));
  });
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

// Listens with server on the address given, once no other run on this
// machine holds it, for up to 5 minutes: a directory of a test's own on the
// backend's one address.
export async function listenWhenFree(server, port, address) {
  for (const deadline = Date.now() + 300000; ;) {
    const error = await new Promise((resolve) => {
      server.once("error", resolve);
      server.listen(port, address, () => (server.off("error", resolve), resolve(null)));
    });
    if (!error) return server;
    if (error.code !== "EADDRINUSE" || Date.now() > deadline) throw error;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

// The reference backend on the address given. Other runs on this machine may
// hold the backend's one address for a while: it is tried again until it is
// free, for up to 5 minutes.
export async function startBackend(program, address, port, locationsFile) {
  for (const deadline = Date.now() + 300000; ;) {
    const backend = startProgram(program, ["--listen", address, "--port", String(port), "--locations", locationsFile]);
    try {
      await waitForOutput(backend, /listening on/, "fenro-backend");
      return backend;
    } catch (error) {
      if (Date.now() > deadline || !/address is in use/.test(error.message)) throw error;
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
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

// The program under test, FenroVPN.exe from the app folder, in one prefix,
// with the stand-in's control: one copy at a time, app.program while it runs.
export class FenroApp {
  constructor(prefix, appFolder, standin) {
    this.prefix = prefix;
    this.appFolder = appFolder;
    this.standin = standin;
    this.program = null;
  }

  // Starts FenroVPN.exe with the stand-in's control (withControl false: with
  // none, as a computer without the runtime), env added to the prefix's, from
  // launcher when given (a Windows program handed the program's path, then
  // args). It becomes app.program.
  launch({ env = {}, args = [], launcher, withControl = true, cwd = this.appFolder } = {}) {
    const exe = path.join(this.appFolder, "FenroVPN.exe");
    const command = launcher ? [launcher, windowsPath(exe), ...args] : [exe, ...args];
    const control = withControl ? { FENRO_STANDIN: `127.0.0.1:${this.standin.port}` } : {};
    this.program = this.prefix.start("wine", command, { env: { ...control, ...env }, cwd });
    return this.program;
  }

  // Starts the program, once a copy left running is killed, and resolves once
  // its window has reached the stand-in and the page has drawn the list.
  // A program that ends before that fails at once, with what it printed.
  async open({ env, launcher, timeoutMs = WINDOW_WITHIN_MS } = {}) {
    await this.kill();
    const next = this.standin.nextConnection();
    const program = this.launch({ env, launcher });
    const ended = program.ended.then(({ code, signal, error }) => {
      throw new Error(`FenroVPN.exe ended (${error ?? signal ?? code}) before its window reached the stand-in:\n${program.output}`);
    });
    ended.catch(() => {});
    const connection = await within(Promise.race([next, ended]), "FenroVPN.exe's window at the stand-in", timeoutMs);
    await connection.page.locator("#locs .loc").first().waitFor({ timeout: timeoutMs });
    return { program, connection, page: connection.page };
  }

  // Closes the program's window as its user would: the program ends with 0
  // and the stand-in's books balance.
  async close(connection, { timeoutMs = END_WITHIN_MS } = {}) {
    const program = this.program;
    assert.ok(program, "FenroVPN.exe runs, to be closed");
    await closeAsUser(connection, program, { timeoutMs });
    this.program = null;
  }

  // Waits for the copy running to end by itself (closed from elsewhere, or
  // with nothing to show): its { code, signal }.
  async ended({ timeoutMs = END_WITHIN_MS } = {}) {
    const program = this.program;
    assert.ok(program, "FenroVPN.exe runs, to end");
    const end = await within(program.ended, "FenroVPN.exe to end by itself", timeoutMs);
    this.program = null;
    return end;
  }

  // Kills the copy still running, if any, and with it what runs in the prefix.
  async kill({ timeoutMs = END_WITHIN_MS } = {}) {
    const program = this.program;
    if (!program) return;
    this.program = null;
    try {
      if (program.exitCode === null && program.signalCode === null) program.kill("SIGKILL");
      await within(program.ended, "FenroVPN.exe to end once killed", timeoutMs);
    } finally {
      this.prefix.endPrograms();
    }
  }

  // A run of the program to its end beside the copy open, if any (such as
  // ["/disconnect"], as the uninstaller runs it): its exit status and what it
  // printed; killed at the deadline.
  async runToEnd(args, { env = {}, cwd = this.appFolder, launcher, timeoutMs = END_WITHIN_MS } = {}) {
    const exe = path.join(this.appFolder, "FenroVPN.exe");
    const command = launcher ? [launcher, windowsPath(exe), ...args] : [exe, ...args];
    const run = this.prefix.start("wine", command, { env, cwd });
    try {
      const { code } = await within(run.ended, `FenroVPN.exe ${args.join(" ")} to end`, timeoutMs);
      // What it printed last may still be on its way.
      await within(new Promise((resolve) => run.once("close", resolve)), "its output", 5000).catch(() => {});
      return { code, output: run.output };
    } finally {
      if (run.exitCode === null && run.signalCode === null) run.kill("SIGKILL");
    }
  }
}

const windowsPath = (unixPath) => "Z:" + unixPath.replaceAll("/", "\\");

// Closes the program's window as its user would: the program ends with 0 and
// its books balance. Closed while connected, the program stays in the
// notification area, where its user then chooses Quit, as /close asks it to;
// a program that ends with its window is already gone for /close.
export async function closeAsUser(connection, program, { timeoutMs = END_WITHIN_MS } = {}) {
  connection.closeWindow();
  // The program itself, whatever started it (a wrapper may come first).
  const { program: wine, args, options } = program.launch;
  const exe = args.find((arg) => /FenroVPN\.exe$/i.test(arg));
  const quit = startProgram(wine, [exe, "/close"], options);
  let quitCode;
  try {
    ({ code: quitCode } = await within(quit.ended, "FenroVPN.exe /close, for the notification area's Quit", timeoutMs));
  } finally {
    if (quit.exitCode === null && quit.signalCode === null) quit.kill("SIGKILL");
  }
  assert.equal(quitCode, 0, `FenroVPN.exe /close, for the notification area's Quit:\n${quit.output}`);
  const { code } = await within(program.ended, "FenroVPN.exe to end once its window was closed", timeoutMs);
  await within(connection.closed, "the program's line to the stand-in to close", timeoutMs);
  assert.equal(code, 0, "the program's exit status");
  assertBooksBalance(connection);
}

// Resolves once the page has drawn the time of every live location in its
// list (each row that can be chosen has its badge): from then on the page's
// own checks are done until the next round, minutes away, so a test that
// counts the connections to a location's proxy counts only its own.
export async function locationTimesDrawn(page, { timeoutMs = 30000 } = {}) {
  await page.waitForFunction(
    () => [...document.querySelectorAll("#locs .loc:not(.dim)")].every((row) => row.querySelector(".badge.ping")),
    null,
    { timeout: timeoutMs },
  );
}

// FenroVPN.exe from the app folder with the stand-in's control: resolves to
// the program and the stand-in's connection to it, once the page has drawn
// the list of locations (FenroApp.open for a program not tracked).
export async function startWithPage(prefix, appFolder, standin) {
  const { program, connection } = await new FenroApp(prefix, appFolder, standin).open();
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
    prefix?.endPrograms();
  } catch {}
  await standin?.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
}
