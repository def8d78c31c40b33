// How soon the "Where to?" list shows the offline places after /api/places answers:
// for each query, the time from the answer's last byte (Resource Timing) to the
// first animation frame after the list holds the results, in headless Chromium
// against the built service. The target is one frame (16.7 ms at 60 Hz).
import { Service, TILE, TILE_URLS, launchBrowser, pageModule } from "../tests/browser/map_support.mjs";

const QUERIES = ["paris", "springfield", "san", "new york", "tokyo", "lond", "berlin", "são paulo", "mumbai", "cairo",
  "los angeles", "saint", "port", "lagos", "sydney", "rio", "mexico", "karachi", "moscow", "lima"];
const ROUNDS = 5;

const service = new Service({});
await service.start();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  await page.waitForFunction((m) => m.map, await pageModule(page, "map.js"));
  const gaps = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const q of QUERIES) {
      const gap = await page.evaluate(async (query) => {
        const box = document.getElementById("coords");
        const list = document.getElementById("where-results");
        performance.clearResourceTimings();
        box.value = "";
        box.dispatchEvent(new Event("input"));
        const shown = new Promise((resolve) => {
          const seen = new MutationObserver(() => {
            if (!list.hidden && list.querySelector('[role="option"]')) {
              seen.disconnect();
              requestAnimationFrame(() => resolve(performance.now()));
            }
          });
          seen.observe(list, { childList: true, subtree: true, attributes: true });
        });
        box.value = query;
        box.dispatchEvent(new Event("input"));
        const painted = await shown;
        const answer = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/places?")).at(-1);
        return painted - answer.responseEnd;
      }, q);
      gaps.push(gap);
    }
  }
  gaps.sort((a, b) => a - b);
  const at = (p) => gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))].toFixed(1);
  console.log(`answer -> list painted, ${gaps.length} searches: median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms (target: within one frame, 16.7 ms)`);
} finally {
  await browser.close();
  await service.dispose();
}
