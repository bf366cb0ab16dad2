// Debian's Chromium for the browser tests and the stand-in, through
// playwright-core. Never a downloaded browser.
import fs from "node:fs";
import path from "node:path";

// Keeps Chromium off the network it would reach on its own; our machines have none.
const QUIET_ARGS = ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];

// The chromium executable on PATH, or null.
export function chromiumOnPath() {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const file = path.join(dir || ".", "chromium");
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

// Starts Chromium; as root only, without its sandbox, which it refuses to start with there.
export async function launchChromium({ headless = true, executablePath = chromiumOnPath() } = {}) {
  if (!executablePath) throw new Error("chromium is not on PATH: install Debian's chromium package");
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    throw new Error("playwright-core is missing: run `npm ci` in the repository root");
  }
  const args = [...QUIET_ARGS];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, args, headless, chromiumSandbox: process.getuid?.() !== 0 });
}
