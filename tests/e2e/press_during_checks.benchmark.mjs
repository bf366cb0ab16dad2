// Benchmark, not a test: how long a press on power takes to reach
// "Connected" while goCheck checks every location of the list over and over,
// against the same press with no checks running. The real FenroVPN.exe under
// Wine, its page in Chromium through the stand-in, tinyproxy as the live
// locations' proxy, listeners of its own for the dead ones; all on loopback.
// The presses of both kinds alternate, so that a drift in the machine's load
// falls on both alike. Needs the address the page's build lists locations
// from, so no end-to-end test may run meanwhile.
//   FENRO_SETTINGS_FOLDER=FenroVPN node press_during_checks.benchmark.mjs <app folder> <fenro-backend> <work folder> [presses of each kind]
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

import { startStandin } from "../../tools/standin/driver.mjs";
import { WinePrefix, closeAsUser, freePort, startBackend, startDisplay, startProxy, startWithPage } from "./harness.mjs";

const [appFolder, backendProgram, workFolder] = process.argv.slice(2, 5).map((arg) => path.resolve(arg));
const PRESSES = Number(process.argv[5] ?? 15);
const PROXY_ADDRESS = "127.0.0.3";
const PROXY_NAME = "de.fenro.test";
const LISTENERS = "127.0.0.1";
// Checks under way at once, as the page runs them: a few at a time.
const LANES = 4;

if (!appFolder || !backendProgram || !workFolder) {
  console.error("usage: node press_during_checks.benchmark.mjs <app folder> <fenro-backend> <work folder> [presses]");
  process.exit(2);
}

function listen(greet) {
  const server = net.createServer((socket) => {
    socket.on("error", () => {});
    greet(socket);
  });
  return new Promise((resolve) => server.listen(0, LISTENERS, () => resolve(server)));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const round = (ms) => Math.round(ms * 10) / 10;

let display, prefix, standin, backend, proxy, program;
const listeners = [];
try {
  fs.mkdirSync(workFolder, { recursive: true });
  display = await startDisplay();
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"), display.display);
  prefix.prepare();
  const proxyPort = await freePort(PROXY_ADDRESS);
  proxy = await startProxy(PROXY_ADDRESS, proxyPort, workFolder);
  const silent = await listen(() => {});
  const otherProtocol = await listen((socket) => socket.write("SSH-2.0-OpenSSH_9.2\r\n"));
  listeners.push(silent, otherProtocol);
  const locations = [
    { flag: "🇩🇪", country: "Germany", city: "Frankfurt", host: PROXY_NAME, port: proxyPort },
    { flag: "🇦🇹", country: "Austria", city: "Wien", host: PROXY_ADDRESS, port: proxyPort },
    { flag: "🇨🇭", country: "Switzerland", city: "Zürich", host: PROXY_NAME, port: proxyPort },
    { flag: "🇫🇷", country: "France", city: "Paris", host: LISTENERS, port: silent.address().port },
    { flag: "🇮🇹", country: "Italy", city: "Milano", host: LISTENERS, port: silent.address().port },
    { flag: "🇪🇸", country: "Spain", city: "Madrid", host: LISTENERS, port: otherProtocol.address().port },
    { flag: "🇳🇱", country: "Netherlands", city: "Amsterdam", host: LISTENERS, port: await freePort(LISTENERS) },
    { flag: "🇵🇱", country: "Poland", city: "Warszawa", host: "quiet.fenro.test", port: 8080 },
  ];
  const list = path.join(workFolder, "locations.json");
  fs.writeFileSync(list, JSON.stringify(locations));
  backend = await startBackend(backendProgram, "127.0.0.2", 8787, list);
  standin = await startStandin({ port: 0, headless: true });
  prefix.freshInstall({ ProxyEnable: 0, ProxyServer: "", ProxyOverride: null });
  const started = await startWithPage(prefix, appFolder, standin);
  program = started.program;
  const { connection } = started;
  const { page } = connection;
  await page.locator("#locs .loc", { hasText: "Germany" }).click();
  await page.locator("#locs .loc.sel", { hasText: "Germany" }).waitFor();

  // Checks of every location, LANES at a time, until told to stop; counts those answered.
  const startChecks = () => page.evaluate(({ locations, lanes }) => {
    window.benchChecks = { running: true, answered: 0 };
    const lane = async (first) => {
      for (let i = first; window.benchChecks.running; i += lanes) {
        const { host, port } = locations[i % locations.length];
        await goCheck(host, port).catch(() => {});
        window.benchChecks.answered++;
      }
    };
    window.benchChecks.done = Promise.all(Array.from({ length: lanes }, (_, i) => lane(i)));
  }, { locations, lanes: LANES });
  const stopChecks = () => page.evaluate(async () => {
    window.benchChecks.running = false;
    await window.benchChecks.done;
    return window.benchChecks.answered;
  });

  // From the click's event in the page to the status line reading "Connected".
  const press = async () => {
    const timing = page.evaluate(() => new Promise((resolve) => {
      const power = document.querySelector("#power");
      const status = document.querySelector("#status");
      let clicked;
      power.addEventListener("click", () => (clicked = performance.now()), { capture: true, once: true });
      const seen = new MutationObserver(() => {
        if (status.textContent === "Connected") {
          seen.disconnect();
          resolve(performance.now() - clicked);
        }
      });
      seen.observe(status, { childList: true, characterData: true, subtree: true });
    }));
    await page.locator("#power").click();
    const ms = await timing;
    await page.locator("#power").click();
    await page.waitForFunction(() => document.querySelector("#msg").textContent === "Disconnect ho gaya.");
    await page.evaluate(() => (document.querySelector("#msg").textContent = ""));
    return ms;
  };

  await press(); // the first connect of a run pays for what it loads once
  const quiet = [], busy = [];
  let answered = 0;
  for (let i = 0; i < PRESSES; i++) {
    quiet.push(await press());
    await startChecks();
    busy.push(await press());
    answered += await stopChecks();
  }
  const result = {
    presses: PRESSES,
    checksAnsweredDuringBusyPresses: answered,
    withoutChecksMs: { median: round(median(quiet)), min: round(Math.min(...quiet)), max: round(Math.max(...quiet)) },
    withChecksMs: { median: round(median(busy)), min: round(Math.min(...busy)), max: round(Math.max(...busy)) },
    ratioOfMedians: Math.round((median(busy) / median(quiet)) * 1000) / 1000,
  };
  console.log(JSON.stringify(result, null, 2));
  await closeAsUser(connection, program);
  program = null;
} finally {
  if (program) {
    program.kill("SIGKILL");
    await program.ended;
  }
  try {
    prefix?.run("wineserver", ["-k"]);
  } catch {}
  await standin?.close();
  for (const listener of listeners) listener.close();
  backend?.kill();
  proxy?.kill();
  display?.stop();
}
// Listeners that hold connections open would keep node alive past the run.
process.exit(0);
