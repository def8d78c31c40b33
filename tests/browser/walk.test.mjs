// Walking from the page, through the resident location session with the stand-in of
// the toolkit's library: W A S D on the focused map and the pad's buttons move the
// phone's dot, letting go stops the walk where it got to, the arrow keys pan until
// "Arrow keys walk" is on; through the command line's holder the pad says why it
// cannot walk. Leaves screenshots of the walking pad (light and dark, two sizes).
import assert from "node:assert/strict";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { Service, TILE, TILE_URLS, inModule, launchBrowser, outputDir } from "./map_support.mjs";

const STANDIN = fileURLToPath(new URL("../../tools/devsim/pylib", import.meta.url));
const SESSION_ENV = {
  QORL_SESSION_PYTHON: "python3",
  QORL_SESSION_PYTHONPATH: STANDIN,
  QORL_WALK_POINTS_PER_SECOND: "4",
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function until(done, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await done();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function openPage(service) {
  const page = await browser.context.newPage();
  const problems = [];
  const walks = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/walk")) walks.push(new URL(r.url()).pathname);
  });
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  return { page, problems, walks };
}

const where = async (service) => (await fetch(service.base + "/api/location")).json();
const dot = (page) => inModule(page, "map.js", (maps) => {
  const m = maps.phoneMarker;
  return m ? m.getLatLng() : null;
});
const centre = (page) => inModule(page, "map.js", (m) => m.map.getCenter());
const note = (page) => page.locator("#walk-note").textContent();

describe("walking through the location session", () => {
  let service;
  let page;
  let problems;
  let walks;
  before(async () => {
    service = new Service({ tunnel_delay: 0 }, SESSION_ENV);
    await service.start();
    ({ page, problems, walks } = await openPage(service));
    const set = await fetch(service.base + "/api/set", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ lat: 48.8584, lng: 2.2945 }),
    });
    const answer = await set.json();
    assert.equal(answer.ok, true, answer.message);
    await until(async () => (await dot(page))?.lat === 48.8584, "the phone's dot");
    await until(async () => (await note(page)).startsWith("Hold a direction"), "the pad to be ready");
  });
  after(async () => {
    await page?.close();
    await service?.dispose();
  });

  test("D on the focused map walks east, with the heading drawn, and letting go stops", async () => {
    await page.locator("#map").focus();
    const from = await dot(page);
    await page.keyboard.down("d");
    await until(async () => (await dot(page)).lng > from.lng + 1e-5, "the dot to move east");
    const moved = await dot(page);
    assert.equal(moved.lat.toFixed(6), from.lat.toFixed(6));
    assert.equal(await page.locator("path.walk-heading").count(), 1);
    assert.match(await note(page), /^Walking at 1\.39 m\/s, heading 90°/);
    await inModule(page, "map.js", (m) => m.map.setView(m.phoneMarker.getLatLng(), 17, { animate: false }));
    for (const size of [{ width: 1280, height: 800 }, { width: 940, height: 640 }]) {
      for (const scheme of ["light", "dark"]) {
        await page.setViewportSize(size);
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: join(outputDir(), `walk-${size.width}x${size.height}-${scheme}.png`) });
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.keyboard.up("d");
    const stopped = await until(async () => {
      const w = await where(service);
      return w.walk === null && w;
    }, "the walk to stop");
    await until(async () => (await note(page)).startsWith("Stopped at"), "the stop's answer");
    assert.equal(await note(page), `Stopped at ${stopped.lat.toFixed(5)}, ${stopped.lng.toFixed(5)}`);
    assert.equal(stopped.state, "holding");
    await until(async () => (await dot(page)).lng === stopped.lng, "the dot at the held point");
    assert.equal(await page.locator("path.walk-heading").count(), 0);
    assert.equal(service.location().lng, stopped.lng);
    // Every step went through the session: the simulator's command never set a point.
    assert.equal(service.calls().filter((c) => c[3] === "simulate-location" || c[2] === "simulate-location").length, 0);
  });

  test("the arrow keys pan the map until the Walk mode is on, then walk", async () => {
    await page.locator("#map").focus();
    const before = walks.length;
    const first = await centre(page);
    await page.keyboard.press("ArrowUp");
    await until(async () => (await centre(page)).lat > first.lat, "the map to pan");
    assert.equal(walks.length, before);

    await page.getByRole("button", { name: "Arrow keys walk" }).click();
    assert.equal(await page.locator("#walk-mode").getAttribute("aria-pressed"), "true");
    await page.locator("#map").focus();
    const from = await dot(page);
    // The pan's animation over.
    let last = null;
    const centreNow = await until(async () => {
      const c = await centre(page);
      const settled = last && last.lat === c.lat && last.lng === c.lng;
      last = c;
      if (!settled) await new Promise((r) => setTimeout(r, 300));
      return settled && c;
    }, "the pan to end");
    await page.keyboard.down("ArrowUp");
    await until(async () => (await dot(page)).lat > from.lat + 1e-5, "the dot to move north");
    await page.keyboard.up("ArrowUp");
    await until(async () => (await where(service)).walk === null, "the walk to stop");
    assert.ok(walks.includes("/api/walk/stop"));
    // The arrow walked, and did not also pan.
    assert.equal((await centre(page)).lat, centreNow.lat);
    await page.getByRole("button", { name: "Arrow keys walk" }).click();
  });

  test("the pad walks while a button is held, at the chosen preset", async () => {
    const options = await page.locator("#walk-speed option").allTextContents();
    assert.deepEqual(options, ["Walk · 5 km/h", "Run · 10 km/h", "Cycle · 18 km/h", "Drive · 50 km/h", "Custom"]);
    await page.locator("#walk-speed").selectOption("50");
    const from = await dot(page);
    await page.getByRole("button", { name: "Walk south" }).hover();
    await page.mouse.down();
    await until(async () => (await dot(page)).lat < from.lat - 1e-5, "the dot to move south");
    assert.match(await note(page), /^Walking at 13\.9 m\/s, heading 180°/);
    // The held line says the phone walks rather than holds.
    await until(async () => /^Walking, now at -?\d+\.\d{5}, -?\d+\.\d{5}$/.test(await page.locator("#held-line").textContent()),
      "the held line to say the phone walks");
    await page.mouse.up();
    await until(async () => (await where(service)).walk === null, "the walk to stop");
    await until(async () => (await page.locator("#held-line").textContent()).startsWith("Holding "), "the held line to hold");
    assert.deepEqual(problems, []);
  });
});

describe("walking through the command line's holder", () => {
  test("the pad says what walking needs and keys send nothing", async () => {
    const service = new Service({ tunnel_delay: 0 });
    await service.start();
    const { page, problems, walks } = await openPage(service);
    try {
      await until(async () => (await note(page)).startsWith("Walking needs the resident location session"), "the pad's reason");
      // Nothing to press: the pad keeps only its reason.
      for (const name of ["Walk north", "Walk west", "Walk east", "Walk south", "Arrow keys walk"]) {
        const button = page.getByRole("button", { name, includeHidden: true });
        assert.equal(await button.getAttribute("aria-disabled"), name === "Arrow keys walk" ? null : "true");
        assert.equal(await button.isVisible(), false, name);
      }
      await page.locator("#map").focus();
      await page.keyboard.down("w");
      await page.keyboard.up("w");
      await page.getByRole("button", { name: "Walk north", includeHidden: true }).dispatchEvent("pointerdown");
      assert.deepEqual(walks, []);
      await page.screenshot({ path: join(outputDir(), "walk-fallback-940x640.png") });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await service.dispose();
    }
  });
});
