// The release files. The installer's cases run the Windows side,
// package_test.exe, one case per Wine prefix, each a copy of one booted
// template; the portable zip and signing, with a timestamp server of our own
// on loopback, are checked here.
//   node package.test.mjs <package_test.exe> <work folder>
// Environment: FENRO_INSTALLER and FENRO_PORTABLE, the files as built;
// FENRO_MAKE_PACKAGE with FENRO_EXE, FENRO_VERSION, FENRO_VERSION_FULL,
// FENRO_RUNTIME_PAGE and FENRO_NSIS_NAMES, to make them again signed.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { WinePrefix } from "../e2e/harness.mjs";

const [testProgram, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const env = process.env;
const template = new WinePrefix(path.join(workFolder, "template"));
// Generous: only a case that hangs gets near it, and ctest's limit is 600 s.
const CASE_WITHIN_MS = 300000;

// Runs a program to its end; throws on a failed start or a status other than 0.
function run(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: "utf8", ...options });
  if (result.error) throw result.error;
  if (result.status !== 0 && !options.anyStatus) {
    throw new Error(`${program} ${args.join(" ")}: status ${result.status}\n${result.stdout}\n${result.stderr}`);
  }
  return result;
}

// The template: made by the project's one prefix set-up and kept, with Wine's
// display-free graphics driver named so that windows can be made without a
// display.
function makeTemplate() {
  const marked = path.join(template.folder, ".graphics");
  if (fs.existsSync(marked)) return;
  template.prepare();
  template.run("wine", ["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"]);
  template.endPrograms();
  fs.writeFileSync(marked, "");
}

// The Windows side's cases, as it lists them.
function windowsCases() {
  const listing = template.run("wine", [testProgram, "--gtest_list_tests"]);
  template.endPrograms();
  const cases = [];
  let suite = "";
  for (const line of listing.split(/\r?\n/)) {
    if (/^\S+\.$/.test(line)) suite = line;
    else if (/^ {2}\S/.test(line)) cases.push(suite + line.trim());
  }
  return cases;
}

// One case of the Windows side in a fresh copy of the template, with a
// wineserver of its own.
async function runWindowsCase(name) {
  const folder = path.join(workFolder, "cases", name);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(folder), { recursive: true });
  run("cp", ["-a", template.folder, folder]);
  const prefix = new WinePrefix(folder);
  let result;
  try {
    result = await prefix.runAsync("wine", [testProgram, `--gtest_filter=${name}`], { timeoutMs: CASE_WITHIN_MS });
  } finally {
    prefix.endPrograms();
  }
  const output = result.stdout + result.stderr + programLogs(folder);
  assert.ok(!result.timedOut, `still running after ${CASE_WITHIN_MS} ms, killed:\n${output}`);
  assert.equal(result.status, 0, output);
  assert.match(output, /\[  PASSED  \] 1 test/, output);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.rmSync(prefix.logs, { recursive: true, force: true });
  fs.rmSync(`${folder}.server.log`, { force: true });
}

// What the program wrote to its log in a case's prefix, for a failure's
// message: what each /close and /disconnect the uninstaller ran did.
function programLogs(folder) {
  const users = path.join(folder, "drive_c", "users");
  let logs = "";
  for (const user of fs.existsSync(users) ? fs.readdirSync(users) : []) {
    const log = path.join(users, user, "AppData", "Local", "FenroVPN", "fenro.log");
    if (fs.existsSync(log)) logs += `\n--- ${log}\n${fs.readFileSync(log, "utf8")}`;
  }
  return logs;
}

makeTemplate();
const cases = windowsCases();

// As many cases at once as there are processors: on a machine with few, more
// at once starve Wine's servers until a process start fails.
describe("the installer and uninstaller under Wine", { concurrency: os.availableParallelism() }, () => {
  before(() => assert.ok(cases.length > 0, "package_test.exe lists no cases"));
  for (const name of cases) test(name, () => runWindowsCase(name));
});

describe("the portable zip", () => {
  test("holds the executable as built and a text on what it needs and where it keeps its settings", () => {
    const names = run("unzip", ["-Z1", env.FENRO_PORTABLE]).stdout.split("\n").filter(Boolean);
    assert.deepEqual(names.sort(), ["FenroVPN.exe", "README.txt"]);
    const exe = run("unzip", ["-p", env.FENRO_PORTABLE, "FenroVPN.exe"], { encoding: "buffer" }).stdout;
    assert.ok(exe.equals(fs.readFileSync(env.FENRO_EXE)), "the zip's FenroVPN.exe differs from the built one");
    const text = run("unzip", ["-p", env.FENRO_PORTABLE, "README.txt"]).stdout;
    assert.ok(text.startsWith(`Fenro VPN ${env.FENRO_VERSION}, portable\r\n`), text);
    assert.ok(text.includes("Microsoft Edge WebView2 Runtime"), text);
    assert.ok(text.includes(env.FENRO_RUNTIME_PAGE), text);
    assert.ok(text.includes("%APPDATA%\\FenroVPN\\config.json"), text);
    assert.ok(!/[^\r]\n/.test(text), "every line ends with CR LF");
  });
});

// A timestamp server (RFC 3161) on loopback: openssl's own answers each
// request, signing with a throwaway certificate of its own.
async function startTimestampServer(folder) {
  const cert = path.join(folder, "tsa-cert.pem");
  const key = path.join(folder, "tsa-key.pem");
  makeCertificate(cert, key, "Fenro VPN test timestamps", "critical,timeStamping");
  const config = path.join(folder, "tsa.cnf");
  fs.writeFileSync(path.join(folder, "tsa-serial"), "01\n");
  fs.writeFileSync(config, [
    "[ tsa ]", "default_tsa = tsa_config", "[ tsa_config ]", `serial = ${path.join(folder, "tsa-serial")}`,
    `signer_cert = ${cert}`, `signer_key = ${key}`, "signer_digest = sha256", "default_policy = 1.2.3.4.1",
    "digests = sha256, sha384, sha512", "ess_cert_id_alg = sha256", ""].join("\n"));
  const query = path.join(folder, "query.tsq");
  const reply = path.join(folder, "reply.tsr");
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      fs.writeFileSync(query, Buffer.concat(chunks));
      run("openssl", ["ts", "-reply", "-config", config, "-queryfile", query, "-out", reply]);
      response.writeHead(200, { "Content-Type": "application/timestamp-reply" });
      response.end(fs.readFileSync(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { address: `http://127.0.0.1:${server.address().port}/`, cert, close: () => server.close() };
}

function makeCertificate(cert, key, name, usage) {
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
    "-subj", `/CN=${name}`, "-addext", `extendedKeyUsage=${usage}`]);
}

// Makes the release files again, as `make package` does, with the signing
// variables given.
async function makePackage(out, signing) {
  const child = spawn("sh", [env.FENRO_MAKE_PACKAGE, env.FENRO_EXE, env.FENRO_VERSION, env.FENRO_VERSION_FULL,
    env.FENRO_RUNTIME_PAGE, env.FENRO_NSIS_NAMES, out], { env: { ...env, ...signing } });
  let output = "";
  child.stdout.on("data", (data) => (output += data));
  child.stderr.on("data", (data) => (output += data));
  const status = await new Promise((resolve) => child.on("close", resolve));
  assert.equal(status, 0, output);
}

describe("signing", () => {
  const folder = path.join(workFolder, "signing");
  const cert = path.join(folder, "cert.pem");
  const key = path.join(folder, "key.pem");
  let timestamps;

  before(async () => {
    fs.rmSync(folder, { recursive: true, force: true });
    fs.mkdirSync(folder, { recursive: true });
    makeCertificate(cert, key, "Fenro VPN test signing", "codeSigning");
    timestamps = await startTimestampServer(folder);
  });
  after(() => timestamps?.close());

  const cases = [
    { name: "without a timestamp server", timestamped: false },
    { name: "with a timestamp server", timestamped: true },
  ];
  for (const c of cases) {
    test(`the executable and the installer carry signatures that verify, ${c.name}`, async () => {
      const out = path.join(folder, c.timestamped ? "timestamped" : "plain");
      const signing = { SIGN_CERT: cert, SIGN_KEY: key, SIGN_TIMESTAMP: c.timestamped ? timestamps.address : "" };
      await makePackage(out, signing);

      const installer = path.join(out, `FenroVPN-Setup-${env.FENRO_VERSION}.exe`);
      const exe = path.join(out, "FenroVPN.exe");
      fs.writeFileSync(exe, run("unzip", ["-p", path.join(out, `FenroVPN-${env.FENRO_VERSION}-portable.zip`),
        "FenroVPN.exe"], { encoding: "buffer" }).stdout);
      for (const file of [exe, installer]) {
        const result = verify(file, timestamps.cert);
        assert.equal(result.status, 0, `${file}:\n${result.stdout}\n${result.stderr}`);
        assert.match(result.stdout, /Signature verification: ok/);
        assert.equal(/Timestamp Server Signature verification: ok/.test(result.stdout), c.timestamped, result.stdout);
      }
    });
  }

  test("the files built without a certificate carry no signature", () => {
    for (const file of [env.FENRO_EXE, env.FENRO_INSTALLER]) {
      assert.notEqual(verify(file, timestamps.cert).status, 0, `${file} verifies without a signature`);
    }
  });

  function verify(file, timestampCert) {
    return run("osslsigncode", ["verify", "-CAfile", cert, "-TSA-CAfile", timestampCert, "-in", file], { anyStatus: true });
  }
});
