// What the map page tests need: the service (the service_fixture program) with the
// device simulator first on PATH and its usbmuxd stand-in for the device library,
// restartable on the same port, and a headless Debian chromium. QORL_BUILD (or
// QORL_BUILD_DIR) names the build directory.
import { spawn } from "node:child_process";
import { once } from "node:events";
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync,
} from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

export function buildDir() {
  const dir = process.env.QORL_BUILD || process.env.QORL_BUILD_DIR;
  if (!dir) throw new Error("QORL_BUILD must name the build directory");
  return dir;
}

// Where the tests leave their screenshots.
export function outputDir() {
  const dir = join(buildDir(), "browser");
  mkdirSync(dir, { recursive: true });
  return dir;
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  throw new Error("chromium not found on PATH (set CHROMIUM)");
}

// A headless browser with a fresh profile, at the desktop window's size.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "qorl-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 940, height: 640 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page's own module static/NAME, imported in the page as its scripts import it: a
// page loads a module once, so this is the instance the page runs, live state and
// all. A handle for page.waitForFunction((m) => ..., handle) or handle.evaluate(fn);
// it lasts until the page navigates.
export function pageModule(page, name) {
  return page.evaluateHandle((file) => import("/static/" + file), name);
}

// fn(module, arg) run in the page on its module static/NAME (see pageModule).
export async function inModule(page, name, fn, arg) {
  const module = await pageModule(page, name);
  try {
    return await module.evaluate(fn, arg);
  } finally {
    await module.dispose();
  }
}

// A 1x1 PNG standing in for every map tile, so the tests never need the network.
export const TILE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mPs3rnzPwAGhQLh3a0L8QAAAABJRU5ErkJggg==",
  "base64");
export const TILE_URLS = "https://tile.openstreetmap.org/**";

// Whether something accepts connections on the UNIX socket at `path`.
function answers(path) {
  return new Promise((resolve) => {
    const socket = connect(path);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The simulated phone's state directory and a service using it. start() may be
// called again after stop(): the service comes back on the same port. env adds to
// the service's environment; online place search is off unless env names a
// geocoder, so no test reaches the network.
export class Service {
  constructor(scenario, env = {}) {
    this.env = env;
    this.state = mkdtempSync(join(tmpdir(), "qorl-devsim-"));
    chmodSync(this.state, 0o700);
    this.scenario(scenario);
    this.port = 0;
    this.child = null;
    this.usbmuxd = null;
  }

  // Replaces the scenario whole, so the simulator never reads half a file.
  scenario(scenario) {
    const file = join(this.state, "scenario.json");
    writeFileSync(file + ".new", JSON.stringify(scenario));
    renameSync(file + ".new", file);
  }

  // The usbmuxd stand-in, started once and kept across service restarts.
  async startUsbmuxd() {
    const socket = join(this.state, "usbmuxd.sock");
    this.usbmuxd = spawn(join(buildDir(), "devsim", "devsim-usbmuxd"), [], {
      env: { ...process.env, QORL_DEVSIM_DIR: this.state },
      stdio: ["ignore", "inherit", "inherit"],
    });
    for (let i = 0; i < 500 && !(await answers(socket)); i++) await new Promise((r) => setTimeout(r, 10));
    if (!(await answers(socket))) throw new Error("the usbmuxd stand-in does not listen");
    return socket;
  }

  async start() {
    const usbmuxdSocket = this.usbmuxd ? join(this.state, "usbmuxd.sock") : await this.startUsbmuxd();
    const fixture = process.env.QORL_SERVICE_FIXTURE || join(buildDir(), "bin", "service_fixture");
    const env = {
      ...process.env,
      PATH: join(buildDir(), "devsim", "bin") + delimiter + process.env.PATH,
      QORL_DEVSIM_DIR: this.state,
      // Its hold record too, kept across restarts like the phone.
      QORL_RUNTIME_DIR: this.state,
      USBMUXD_SOCKET_ADDRESS: "UNIX:" + usbmuxdSocket,
      QORL_GEOCODER: "off",
      ...this.env,
    };
    const args = this.port ? [String(this.port)] : [];
    const child = spawn(fixture, args, { env, stdio: ["ignore", "pipe", "inherit"] });
    this.child = child;
    this.port = await new Promise((resolve, reject) => {
      let out = "";
      child.stdout.on("data", (d) => {
        out += d;
        const line = out.match(/^(\d+)\n/);
        if (line) resolve(Number(line[1]));
      });
      child.once("exit", (code) => reject(new Error(`service ended early (${code})`)));
    });
    this.base = `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await ended;
  }

  // The simulator's record of calls, as argument arrays.
  calls() {
    const file = join(this.state, "calls.log");
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
  }

  location() {
    const file = join(this.state, "location.json");
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
  }

  // Ends the service, the usbmuxd stand-in and the tunnel daemon the engine launched
  // (never stopped by it).
  async dispose() {
    await this.stop();
    if (this.usbmuxd && this.usbmuxd.exitCode === null && this.usbmuxd.signalCode === null) {
      this.usbmuxd.kill("SIGTERM");
      await once(this.usbmuxd, "exit");
    }
    const pidFile = join(this.state, "tunneld.pid");
    if (existsSync(pidFile)) {
      const pid = Number(readFileSync(pidFile, "utf8"));
      try {
        process.kill(pid, "SIGTERM");
      } catch (e) {
        // already gone
      }
      for (let i = 0; i < 200 && existsSync(pidFile); i++) await new Promise((r) => setTimeout(r, 25));
    }
    rmSync(this.state, { recursive: true, force: true });
  }
}
