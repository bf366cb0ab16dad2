// The end-to-end tests' own equipment: commands in a Wine prefix end when
// they end, whatever they leave running, or at their deadline; the prefix's
// wineserver and Wine's services never hold a test's pipes.
//   node harness.test.mjs <work folder>
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { WinePrefix, within } from "./harness.mjs";

const [workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
// Far longer than any command here takes, far shorter than the test's limit.
const LEFT_RUNNING_S = 120;

let prefix;

before(() => {
  assert.ok(workFolder, "usage: node harness.test.mjs <work folder>");
  fs.mkdirSync(workFolder, { recursive: true });
  prefix = new WinePrefix(path.join(workFolder, "wineprefix"));
  prefix.prepare();
});

after(() => prefix?.endPrograms());

// The prefix's processes that run now, each with where its standard output
// and error go.
function prefixProcesses() {
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const environment = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!environment.includes(`WINEPREFIX=${prefix.folder}`)) continue;
      const name = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      found.push({ pid, name, out: fs.readlinkSync(`/proc/${pid}/fd/1`), err: fs.readlinkSync(`/proc/${pid}/fd/2`) });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

test("a command's output comes back once it has ended, though what it started still runs and holds it", async () => {
  const cases = [
    { name: "a Linux command", program: "sh", args: ["-c", `sleep ${LEFT_RUNNING_S} & echo started`] },
    // A Windows program left running by the one that started it.
    { name: "a Windows command", program: "wine", args: ["cmd", "/c", "start", "/b", "ping", "-n", `${LEFT_RUNNING_S}`, "127.0.0.1", ">nul", "&", "echo", "started"] },
  ];
  for (const c of cases) {
    const began = Date.now();
    const output = prefix.run(c.program, c.args);
    assert.match(output, /started/, c.name);
    assert.ok(Date.now() - began < LEFT_RUNNING_S * 1000, `${c.name}: run waited for what the command left running`);
  }
  prefix.endPrograms();
});

test("a command that fails or hangs is an error that says so, the hung one killed at its deadline", () => {
  const cases = [
    { name: "a status other than 0", program: "sh", args: ["-c", "echo why >&2; exit 3"], error: /status 3\nwhy/ },
    { name: "a Windows status", program: "wine", args: ["cmd", "/c", "echo failing & exit 5"], error: /status 5\nfailing/ },
    { name: "a hang", program: "sh", args: ["-c", `echo waiting >&2; exec sleep ${LEFT_RUNNING_S}`], timeoutMs: 1000,
      error: /still running after 1000 ms, killed\nwaiting/ },
  ];
  for (const c of cases) {
    assert.throws(() => prefix.run(c.program, c.args, { timeoutMs: c.timeoutMs }), c.error, c.name);
  }
});

test("a Windows program that fails without a word is started again, twice at most, as one Wine failed to start", () => {
  const tally = path.join(workFolder, "starts.txt");
  fs.rmSync(tally, { force: true });
  const windowsTally = "Z:" + tally.replaceAll("/", "\\");
  assert.throws(() => prefix.run("wine", ["cmd", "/c", `echo started>>${windowsTally}& exit 7`]), /status 7/);
  assert.equal(fs.readFileSync(tally, "utf8").split("\n").filter(Boolean).length, 3, "starts");
});

test("runAsync gives the output and status without holding up the tests, and kills at its deadline", async () => {
  const ended = await within(prefix.runAsync("wine", ["cmd", "/c", "echo", "answered"]), "the command");
  assert.equal(ended.status, 0);
  assert.match(ended.stdout, /answered/);
  const hung = await within(prefix.runAsync("sh", ["-c", `sleep ${LEFT_RUNNING_S}`], { timeoutMs: 1000 }), "the kill");
  assert.equal(hung.timedOut, true);
  assert.equal(hung.signal, "SIGKILL");
});

test("the prefix's wineserver and Wine's services print into files, never into a test's pipes, also once started again", () => {
  for (const round of ["first", "after endPrograms"]) {
    if (round !== "first") prefix.endPrograms();
    prefix.run("wine", ["cmd", "/c", "exit"]);
    const running = prefixProcesses();
    assert.ok(running.some(({ name }) => name.startsWith("wineserver")), `${round}: a wineserver runs`);
    for (const { pid, name, out, err } of running) {
      for (const target of [out, err]) assert.doesNotMatch(target, /^(pipe|socket):/, `${round}: ${pid} ${name} holds ${target}`);
    }
    const server = running.find(({ name }) => name.startsWith("wineserver"));
    assert.equal(server.err, `${prefix.folder}.server.log`, `${round}: the server prints into its log`);
  }
});
