// `make run` (tools/run.sh), at a display and headless, stopped with Ctrl-C
// as a terminal sends it: to its whole process group. Everything it started
// must be gone when it has ended, and a demo left connected must have been
// disconnected, so the run prefix's proxy no longer points at a location
// that has stopped.
//   node make_run.test.mjs <source folder> <work folder>
// It uses the builds `make run` uses and the fixed addresses of `make run`.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { WinePrefix, startDisplay, waitForOutput } from "./harness.mjs";

const [sourceFolder, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const USER_VALUES = { ProxyEnable: 0, ProxyServer: "10.9.9.9:3128", ProxyOverride: null };
const DEMO_LOCATION = "de.fenro.test:8888"; // the sample locations' German one, tools/run.sh's tinyproxy
const BYPASS = "localhost;127.0.0.1;<local>";
const STOP_WITHIN_MS = 60000;

let display, prefix, run;

before(async () => {
  assert.ok(sourceFolder && workFolder, "usage: node make_run.test.mjs <source folder> <work folder>");
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();
});

after(() => {
  if (run?.exitCode === null) process.kill(-run.pid, "SIGKILL");
  display?.stop();
  prefix?.endPrograms(); // none may be left to end
});

// What still runs of this user's that make run started: in its process
// group, or in its Wine prefix (wineserver and Wine's own services leave the
// group). Each as "pid name".
function leftOver(group) {
  const left = [];
  for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const [, name, rest] = stat.match(/^\d+ \((.*)\) (.*)$/s);
      const processGroup = Number(rest.split(" ")[2]);
      const environment = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (processGroup === group || environment.includes(`WINEPREFIX=${prefix.folder}`)) left.push(`${pid} ${name}`);
    } catch {
      // Gone meanwhile, or another user's.
    }
  }
  return left;
}

for (const atDisplay of [true, false]) {
  test(`Ctrl-C ${atDisplay ? "at a display" : "headless"} while the demo is connected: make run ends, leaves nothing running and gives the user's proxy back`, { timeout: 300000 }, async () => {
    // The demo as a connected session leaves it: the proxy on at the demo
    // location and the record of the user's own values.
    prefix.freshInstall({ ProxyEnable: 1, ProxyServer: DEMO_LOCATION, ProxyOverride: BYPASS });
    fs.mkdirSync(path.dirname(prefix.settingsFile()), { recursive: true });
    fs.writeFileSync(prefix.settingsFile(), JSON.stringify({
      install_id: "win-0123456789abcdef01234567",
      prev_enable: USER_VALUES.ProxyEnable,
      prev_server: USER_VALUES.ProxyServer,
      has_prev: true,
      connected: "Germany · Frankfurt",
    }, null, 2));

    // make run starts the prefix's server itself, and ends it.
    prefix.endPrograms();
    const env = { ...process.env, FENRO_RUN_FOLDER: workFolder };
    if (atDisplay) env.DISPLAY = display.display;
    else delete env.DISPLAY;
    run = spawn(path.join(sourceFolder, "tools", "run.sh"), [], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
      detached: true, // a process group of its own, as a terminal's foreground job
    });
    let output = "";
    run.stdout.on("data", (d) => (output += d));
    run.stderr.on("data", (d) => (output += d));
    const ended = new Promise((resolve) => run.once("exit", (code, signal) => resolve({ code, signal })));
    await waitForOutput(run, /standin: window open/, "make run's window", 120000);

    process.kill(-run.pid, "SIGINT");
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), STOP_WITHIN_MS)));
    const stopped = await Promise.race([ended, late]).finally(() => clearTimeout(timer));
    const left = leftOver(run.pid);
    assert.ok(stopped, `make run still runs ${STOP_WITHIN_MS} ms after Ctrl-C; running: ${left.join(", ")}\n${output}`);
    assert.deepEqual(left, [], `left running after make run ended:\n${output}`);

    assert.deepEqual(prefix.proxyValues(), { ...USER_VALUES, ProxyOverride: BYPASS }, output);
    const record = JSON.parse(fs.readFileSync(prefix.settingsFile(), "utf8"));
    assert.equal(record.connected, "");
    assert.equal(record.has_prev, false);
  });
}
