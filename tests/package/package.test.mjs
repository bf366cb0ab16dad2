// The release files. The installer's cases run the Windows side,
// package_test.exe, one case per Wine prefix, each a copy of one booted
// template; the portable zip and signing are checked here.
//   node package.test.mjs <package_test.exe> <work folder>
// Environment: FENRO_INSTALLER and FENRO_PORTABLE, the files as built;
// FENRO_MAKE_PACKAGE with FENRO_EXE, FENRO_VERSION, FENRO_VERSION_FULL and
// FENRO_RUNTIME_PAGE, to make them again signed.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const [testProgram, workFolder] = process.argv.slice(2).map((arg) => path.resolve(arg));
const env = process.env;
const template = path.join(workFolder, "template");

// Runs a program to its end; throws on a failed start or a status other than 0.
function run(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: "utf8", ...options });
  if (result.error) throw result.error;
  if (result.status !== 0 && !options.anyStatus) {
    throw new Error(`${program} ${args.join(" ")}: status ${result.status}\n${result.stdout}\n${result.stderr}`);
  }
  return result;
}

function wineEnv(prefix) {
  const wine = { ...env, WINEPREFIX: prefix, WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree,mshtml=" };
  delete wine.DISPLAY;
  return wine;
}

// The template: booted once and kept, with Wine's display-free graphics
// driver named so that windows can be made without a display.
function makeTemplate() {
  if (fs.existsSync(path.join(template, ".ready"))) return;
  fs.rmSync(template, { recursive: true, force: true });
  fs.mkdirSync(workFolder, { recursive: true });
  const wine = { env: wineEnv(template) };
  run("wineboot", ["-i"], wine);
  run("wine", ["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"], wine);
  run("wineserver", ["-w"], wine);
  fs.writeFileSync(path.join(template, ".ready"), "");
}

// The Windows side's cases, as it lists them.
function windowsCases() {
  const wine = { env: wineEnv(template) };
  const listing = run("wine", [testProgram, "--gtest_list_tests"], wine).stdout;
  run("wineserver", ["-w"], wine);
  const cases = [];
  let suite = "";
  for (const line of listing.split(/\r?\n/)) {
    if (/^\S+\.$/.test(line)) suite = line;
    else if (/^ {2}\S/.test(line)) cases.push(suite + line.trim());
  }
  return cases;
}

// One case of the Windows side in a fresh copy of the template.
async function runWindowsCase(name) {
  const prefix = path.join(workFolder, "cases", name);
  fs.rmSync(prefix, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(prefix), { recursive: true });
  run("cp", ["-a", template, prefix]);
  const child = spawn("wine", [testProgram, `--gtest_filter=${name}`], { env: wineEnv(prefix) });
  let output = "";
  child.stdout.on("data", (data) => (output += data));
  child.stderr.on("data", (data) => (output += data));
  const status = await new Promise((resolve) => child.on("close", resolve));
  run("wineserver", ["-k"], { env: wineEnv(prefix), anyStatus: true });
  assert.equal(status, 0, output);
  assert.match(output, /\[  PASSED  \] 1 test/, output);
  fs.rmSync(prefix, { recursive: true, force: true });
}

makeTemplate();
const cases = windowsCases();

describe("the installer and uninstaller under Wine", { concurrency: true }, () => {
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

describe("signing", () => {
  test("with a certificate and its key, the executable and the installer carry signatures that verify", () => {
    const folder = path.join(workFolder, "signing");
    fs.rmSync(folder, { recursive: true, force: true });
    fs.mkdirSync(folder, { recursive: true });
    const cert = path.join(folder, "cert.pem");
    const key = path.join(folder, "key.pem");
    run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
      "-subj", "/CN=Fenro VPN test signing", "-addext", "extendedKeyUsage=codeSigning"]);
    const out = path.join(folder, "package");
    run("sh", [env.FENRO_MAKE_PACKAGE, env.FENRO_EXE, env.FENRO_VERSION, env.FENRO_VERSION_FULL, env.FENRO_RUNTIME_PAGE,
      out], { env: { ...env, SIGN_CERT: cert, SIGN_KEY: key } });

    const installer = path.join(out, `FenroVPN-Setup-${env.FENRO_VERSION}.exe`);
    const exe = path.join(folder, "FenroVPN.exe");
    fs.writeFileSync(exe, run("unzip", ["-p", path.join(out, `FenroVPN-${env.FENRO_VERSION}-portable.zip`),
      "FenroVPN.exe"], { encoding: "buffer" }).stdout);
    const verify = (file) => run("osslsigncode", ["verify", "-CAfile", cert, "-in", file], { anyStatus: true });
    for (const file of [exe, installer]) {
      const result = verify(file);
      assert.equal(result.status, 0, `${file}:\n${result.stdout}\n${result.stderr}`);
      assert.match(result.stdout, /Signature verification: ok/);
    }
    // The same check refuses the unsigned files built without a certificate.
    for (const file of [env.FENRO_EXE, env.FENRO_INSTALLER]) {
      assert.notEqual(verify(file).status, 0, `${file} verifies without a signature`);
    }
  });
});
