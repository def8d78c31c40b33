// What an open page costs when nobody touches it: CPU seconds per minute spent by the
// service and the device tool runs it starts, with each run of the simulated tool
// burning a fixed CPU time like the real toolkit's Python start-up (0.7 s). Measured
// for a visible idle page, then for the same page hidden. Linux: reads /proc.
import { readFileSync } from "node:fs";
import { Service, TILE, TILE_URLS, launchBrowser } from "../tests/browser/map_support.mjs";

const MINUTE = Number(process.env.QORL_BENCH_SECONDS || 60) * 1000;
const TOOL_CPU = 0.7;
const TICKS = 100; // USER_HZ on Linux

// The service's CPU time plus that of the children it has reaped (the tool runs).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // utime, stime, cutime, cstime are fields 14-17; fields[0] here is field 3.
  return fields.slice(11, 15).reduce((sum, t) => sum + Number(t), 0) / TICKS;
}

const service = new Service({ tunnel_delay: 0, run_cpu_seconds: TOOL_CPU, set: { mode: "hold" } });
await service.start();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => Boolean(window.testHidden) });
    Object.defineProperty(Document.prototype, "visibilityState", {
      configurable: true,
      get: () => (window.testHidden ? "hidden" : "visible"),
    });
    window.setHidden = (h) => {
      window.testHidden = h;
      document.dispatchEvent(new Event("visibilitychange"));
    };
  });
  let polls = 0;
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/status") polls++;
  });
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  await page.locator("#ready-badge").filter({ hasNotText: "Checking…" }).waitFor({ timeout: 60000 });
  await page.waitForTimeout(3000); // the first readings settle

  const measure = async (name) => {
    const [cpu, asked] = [cpuSeconds(service.child.pid), polls];
    await page.waitForTimeout(MINUTE);
    const used = ((cpuSeconds(service.child.pid) - cpu) * 60000) / MINUTE;
    const rate = ((polls - asked) * 60000) / MINUTE;
    console.log(`${name}: ${used.toFixed(1)} CPU s per minute, ${rate.toFixed(1)} status polls per minute`);
  };
  await measure("idle page, visible (target <= 5)");
  await page.evaluate(() => window.setHidden(true));
  await measure("idle page, hidden (target 0)");
} finally {
  await browser.close();
  await service.dispose();
}
