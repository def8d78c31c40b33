// How soon the page shows what the phone and the service do, now that the service
// pushes changes over its event stream: a phone plugged in, trusting this computer and
// unplugged in the simulator (target: shown within 1 s), the service killed (target:
// the page says so within 2 s), and the status polls of an idle page while the stream
// is up (target: none). Each change is timed from the moment the simulator's state
// changes to the moment the page's checklist or connection line shows it.
import { Service, TILE, TILE_URLS, launchBrowser, pageModule } from "../tests/browser/map_support.mjs";

const ROUNDS = Number(process.env.QORL_BENCH_ROUNDS || 5);
const IDLE_MS = Number(process.env.QORL_BENCH_IDLE_SECONDS || 30) * 1000;
const PHONE = { udid: "00008110-BENCH0000000001", name: "Bench iPhone" };

const service = new Service({ phones: [], tunnel_delay: 0 });
await service.start();
const browser = await launchBrowser();
const figures = { plug: [], trust: [], unplug: [], killed: [] };
try {
  const page = await browser.context.newPage();
  let polls = 0;
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/status") polls++;
  });
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  const shows = async (re) => {
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById("steps").textContent),
      re.source, { timeout: 20000, polling: 20 });
  };
  // Milliseconds from the change to the page showing it.
  const timed = async (change, re) => {
    const start = performance.now();
    change();
    await shows(re);
    return performance.now() - start;
  };
  await shows(/No phone/);
  const events = await pageModule(page, "events.js");
  await page.waitForFunction((e) => e.up, events, { timeout: 20000 });
  for (let i = 0; i < ROUNDS; i++) {
    figures.plug.push(await timed(() => service.scenario({ phones: [{ ...PHONE, trusted: false }], tunnel_delay: 0 }),
      /not trusted yet/));
    figures.trust.push(await timed(() => service.scenario({ phones: [{ ...PHONE, trusted: true }], tunnel_delay: 0 }),
      /trusted: Bench iPhone/));
    figures.unplug.push(await timed(() => service.scenario({ phones: [], tunnel_delay: 0 }), /No phone found/));
  }
  await page.waitForTimeout(2000);
  const asked = polls;
  await page.waitForTimeout(IDLE_MS);
  const idlePolls = polls - asked;

  const conn = page.locator("#conn");
  for (let i = 0; i < ROUNDS; i++) {
    await conn.getByText("Connected").waitFor({ timeout: 20000 });
    await page.waitForFunction((e) => e.up, events, { timeout: 20000 });
    const ended = new Promise((resolve) => service.child.once("exit", resolve));
    const start = performance.now();
    service.child.kill("SIGKILL");
    await page.waitForFunction(() => /unavailable/.test(document.getElementById("conn").textContent), null,
      { timeout: 20000, polling: 20 });
    figures.killed.push(performance.now() - start);
    await ended;
    await service.start();
  }

  const summary = (name, list, target) => {
    const sorted = [...list].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    console.log(`${name}: median ${(median / 1000).toFixed(2)} s, worst ${(sorted[sorted.length - 1] / 1000).toFixed(2)} s` +
      ` over ${list.length} (target <= ${target} s)`);
  };
  summary("phone plugged in -> page shows it", figures.plug, 1);
  summary("phone trusts -> page shows it", figures.trust, 1);
  summary("phone unplugged -> page shows it", figures.unplug, 1);
  summary("service killed -> page says so", figures.killed, 2);
  console.log(`status polls while the stream is up and idle: ${idlePolls} in ${IDLE_MS / 1000} s (target 0)`);
} finally {
  await browser.close();
  await service.dispose();
}
