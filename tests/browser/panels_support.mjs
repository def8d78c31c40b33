// What the account and assistant panel tests add to map_support.mjs: the service
// started with an environment of the test's choosing and a private HOME, and
// recording HTTP stand-ins for the outside services it talks to.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { TILE, TILE_URLS, buildDir } from "./map_support.mjs";

export { launchBrowser } from "./map_support.mjs";

// A new page of context on the service's map page, with map tiles answered locally.
export async function openMapPage(context, service) {
  const page = await context.newPage();
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  return page;
}

// An HTTP server on a free loopback port. answer(record) returns {status, body, delay}
// (body: an object sent as JSON); every request is recorded with its parsed body.
export async function startFake(answer) {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try { body = JSON.parse(text); } catch (e) { body = null; }
      const record = { method: req.method, path: req.url, headers: req.headers, body };
      requests.push(record);
      const reply = answer(record);
      const timer = setTimeout(() => {
        res.writeHead(reply.status || 200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(reply.body ?? {}));
      }, reply.delay || 0);
      res.on("close", () => clearTimeout(timer));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// The service on a free port, with env laid over ours (undefined removes a variable)
// and a fresh HOME of its own, removed again by stop(). SUDO_UID goes: a run as root
// through sudo would otherwise keep its data in the invoking user's real home.
export async function startService(env = {}) {
  const program = process.env.QORL_SERVICE_FIXTURE || join(buildDir(), "bin", "service_fixture");
  const home = mkdtempSync(join(tmpdir(), "qorl-home-"));
  const childEnv = { ...process.env, HOME: home, SUDO_UID: undefined, ...env };
  for (const [k, v] of Object.entries(childEnv)) if (v === undefined) delete childEnv[k];
  const child = spawn(program, [], { env: childEnv, stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.match(/^(\d+)\n/);
      if (line) resolve(Number(line[1]));
    });
    child.once("exit", (code) => reject(new Error(`service ended early (${code})`)));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    home,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // A service that does not end on SIGTERM within 10 s is killed, so no run leaves one behind.
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
        await ended;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}
