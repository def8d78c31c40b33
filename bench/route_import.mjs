// How long a 10,000-point GPX track takes to load in the map page: from the file
// chosen in the Route card's import to the first animation frame after the line is
// on the map, in headless Chromium against the built service. The target is 200 ms.
import { Service, TILE, TILE_URLS, launchBrowser, pageModule } from "../tests/browser/map_support.mjs";
import { gpxTrack, wander } from "../tests/browser/route_support.mjs";

const POINTS = 10000;
const ROUNDS = 15;

const text = gpxTrack(wander(POINTS), { timed: true });
const service = new Service({});
await service.start();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  await page.waitForFunction((m) => m.map, await pageModule(page, "map.js"));
  await page.getByRole("tab", { name: "Route" }).click();
  const times = [];
  for (let round = 0; round < ROUNDS; round++) {
    const ms = await page.evaluate(async ([gpx, n]) => {
      const route = await import("/static/route.js");
      document.getElementById("route-clear").click();
      const input = document.getElementById("route-file");
      const files = new DataTransfer();
      files.items.add(new File([gpx], "walk.gpx", { type: "application/gpx+xml" }));
      input.files = files.files;
      const drawn = new Promise((resolve) => {
        const check = () => {
          const line = route.line;
          if (line && line.getLatLngs().length === n && line._path && line._path.getAttribute("d")) {
            requestAnimationFrame(() => resolve(performance.now()));
          } else {
            setTimeout(check, 0);
          }
        };
        check();
      });
      const began = performance.now();
      input.dispatchEvent(new Event("change"));
      return (await drawn) - began;
    }, [text, POINTS]);
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  const at = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(1);
  console.log(`${POINTS}-point GPX, file chosen -> line drawn, ${times.length} imports: median ${at(0.5)} ms, ` +
    `p90 ${at(0.9)} ms, max ${at(1)} ms (target: < 200 ms)`);
} finally {
  await browser.close();
  await service.dispose();
}
