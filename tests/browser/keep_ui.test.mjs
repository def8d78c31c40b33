// The Places card and the pin's line in a real browser: favourites named from the
// pin, renamed, reordered and deleted with the keyboard or mouse; recent places with
// their time; export and import through files; copy coordinates; the distance from
// the phone's point; and where the map opens.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Service, TILE, TILE_URLS, inModule, launchBrowser, outputDir, pageModule } from "./map_support.mjs";

let service, browser;

before(async () => {
  service = new Service({ set: { mode: "exit" } });
  await service.start();
  browser = await launchBrowser();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.base });
});

after(async () => {
  await browser?.close();
  await service?.dispose();
});

// A fresh page with empty storage; location, when given, is what GET /api/location
// answers ({status, body}); without it the service answers as it does.
async function openPage({ location = null, storage = null, tiles = true, viewport = { width: 1280, height: 800 } } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.route(TILE_URLS, (route) => (tiles ? route.fulfill({ status: 200, contentType: "image/png", body: TILE }) : route.abort("internetdisconnected")));
  if (location) await page.route("**/api/location", (route) => route.fulfill({ status: location.status, contentType: "application/json", body: JSON.stringify(location.body) }));
  await page.addInitScript((items) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
    for (const [k, v] of Object.entries(items || {})) localStorage.setItem(k, JSON.stringify(v));
  }, storage);
  await page.goto(service.base + "/");
  await page.waitForFunction((m) => m.map, await pageModule(page, "map.js"));
  return page;
}

const box = (page) => page.getByRole("combobox", { name: "Search a place or paste coordinates" });
async function pinPoint(page, text) {
  await box(page).fill(text);
  await box(page).press("Enter");
}
const favouriteNames = (page) => page.locator("#favourites .place-name").allTextContents();

test("favourites: named from the pin, renamed, reordered and deleted", async () => {
  const page = await openPage();
  await box(page).fill("paris");
  await page.getByRole("option").first().waitFor();
  await box(page).press("ArrowDown");
  await box(page).press("Enter");
  await page.getByRole("button", { name: "☆ Favourite" }).click();
  await pinPoint(page, "-33.8568, 151.2153");
  await page.getByRole("button", { name: "☆ Favourite" }).click();
  assert.equal(await page.getByRole("button", { name: "★ Favourite" }).getAttribute("aria-pressed"), "true");
  assert.deepEqual(await favouriteNames(page), ["-33.85680, 151.21530", "Paris"]);

  // Rename with the keyboard: Enter keeps, Escape drops.
  await page.getByRole("button", { name: "Rename -33.85680, 151.21530" }).click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Opera House");
  await page.keyboard.press("Enter");
  assert.deepEqual(await favouriteNames(page), ["Opera House", "Paris"]);
  await page.getByRole("button", { name: "Rename Paris" }).click();
  await page.keyboard.type("nope");
  await page.keyboard.press("Escape");
  assert.deepEqual(await favouriteNames(page), ["Opera House", "Paris"]);

  // Reorder: the first can't go up, the last can't go down.
  assert.equal(await page.getByRole("button", { name: "Move up: Opera House" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Move down: Paris" }).isDisabled(), true);
  await page.getByRole("button", { name: "Move down: Opera House" }).click();
  assert.deepEqual(await favouriteNames(page), ["Paris", "Opera House"]);
  await page.screenshot({ path: join(outputDir(), "places_card_1280x800.png") });

  // Kept across a reload; a name pins without teleporting.
  await page.reload();
  assert.deepEqual(await favouriteNames(page), ["Paris", "Opera House"]);
  await page.locator("#favourites .place-name", { hasText: "Opera House" }).click();
  assert.equal(await page.locator("#pin-text").textContent(), "Opera House — -33.85680, 151.21530");
  await page.getByRole("button", { name: "Delete favourite: Opera House" }).click();
  assert.deepEqual(await favouriteNames(page), ["Paris"]);
  assert.equal(await page.locator("#keep-message").textContent(), "Deleted “Opera House”.");
  await page.close();
});

test("recent places: each teleport with its name and time, 8 shown of up to 50", async () => {
  const old = Array.from({ length: 12 }, (_, i) => ({ name: "", lat: i, lng: i, at: Date.UTC(2020, 0, 1 + i) }));
  const page = await openPage({ storage: { "qorl.recent": old } });
  assert.equal(await page.locator("#recent li").count(), 8);
  await page.getByRole("button", { name: "Show all 12" }).click();
  assert.equal(await page.locator("#recent li").count(), 12);
  assert.match(await page.locator("#recent li time").first().textContent(), /2020/);

  await box(page).fill("tokyo");
  await page.getByRole("option").first().waitFor();
  await box(page).press("Enter"); // online search is off: Enter takes the first place
  await page.getByRole("button", { name: "Teleport here" }).click();
  await page.locator("#message").getByText(/^Set to 35\./).waitFor({ timeout: 60000 });
  const first = page.locator("#recent li").first();
  assert.equal(await first.locator(".place-name").textContent(), "Tokyo");
  assert.match(await first.locator("time").textContent(), /^\d\d:\d\d/);
  const stored = await inModule(page, "keep.js", (keep) => keep.history());
  assert.equal(stored.length, 13);
  assert.equal(stored[0].name, "Tokyo");
  assert.ok(Date.now() - stored[0].at < 120000);
  await page.close();
});

test("export to files and import them back; a bad file changes nothing", async () => {
  const page = await openPage({
    storage: {
      "qorl.favourites": [{ name: "Liberty", lat: 40.6892, lng: -74.0445 }],
      "qorl.recent": [{ name: "Opera", lat: -33.8568, lng: 151.2153, at: Date.UTC(2024, 0, 2) }],
    },
  });
  const kept = () => inModule(page, "keep.js", (keep) => ({ f: keep.favourites(), h: keep.history() }));
  const before = await kept();
  const files = {};
  for (const [button, ext] of [["Export GPX", "gpx"], ["Export JSON", "json"]]) {
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: button }).click()]);
    assert.match(download.suggestedFilename(), new RegExp(`^qorl-places-\\d{4}-\\d\\d-\\d\\d\\.${ext}$`));
    files[ext] = join(outputDir(), "places-export." + ext);
    await download.saveAs(files[ext]);
  }
  assert.match(readFileSync(files.gpx, "utf8"), /<wpt lat="40.6892" lon="-74.0445">/);

  for (const ext of ["gpx", "json"]) {
    await page.evaluate(() => localStorage.clear());
    await page.locator("#import-file").setInputFiles(files[ext]);
    await page.locator("#keep-message").getByText("Imported 1 favourite and 1 history entry.").waitFor();
    assert.deepEqual(await favouriteNames(page), ["Liberty"]);
    assert.deepEqual(await kept(), before, ext);
  }

  const bad = [
    [{ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") }, "Nothing imported: Import a GPX or JSON file (notes.txt is neither)."],
    [{ name: "big.json", mimeType: "application/json", buffer: Buffer.alloc((1 << 20) + 1, 32) }, "Nothing imported: The file is larger than 1 MB."],
    [{ name: "far.gpx", mimeType: "application/gpx+xml", buffer: Buffer.from("<gpx><wpt lat='1' lon='2'/><wpt lat='91' lon='2'/></gpx>") },
      "Nothing imported: Point 2: latitude 91 is out of range (-90 to 90)."],
  ];
  for (const [file, message] of bad) {
    await page.locator("#import-file").setInputFiles(file);
    await page.locator("#keep-message").getByText(message).waitFor();
    assert.equal(await page.locator("#keep-message").getAttribute("class"), "result bad");
    assert.deepEqual(await kept(), before, file.name);
  }
  await page.close();
});

test("copy coordinates puts the pin's point on the clipboard", async () => {
  const page = await openPage();
  assert.equal(await page.getByRole("button", { name: "Copy coordinates" }).isDisabled(), true);
  await pinPoint(page, "48.858401, 2.2945");
  await page.getByRole("button", { name: "Copy coordinates" }).click();
  await page.locator("#copy-status").getByText("Copied 48.858401, 2.2945").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "48.858401, 2.2945");
  await page.close();
});

test("the distance from the phone shows only while its point is known", async () => {
  const held = { state: "holding", lat: 48.8566, lng: 2.3522, since: "2026-01-01T10:00:00Z" };
  const cases = [
    [{ status: 200, body: held }, "51.5074, -0.1278", "344 km from where the phone is"],
    [{ status: 200, body: held }, "48.8566, 2.3522", "The phone is here."],
    [{ status: 200, body: { state: "none", lat: null, lng: null, since: null } }, "51.5074, -0.1278", ""],
    [{ status: 200, body: { ...held, state: "ended" } }, "51.5074, -0.1278", ""],
    [{ status: 404, body: { detail: "Not Found" } }, "51.5074, -0.1278", ""],
    [{ status: 200, body: { state: "holding", lat: "x" } }, "51.5074, -0.1278", ""],
  ];
  for (const [location, point, want] of cases) {
    const page = await openPage({ location });
    const asked = page.waitForResponse("**/api/location");
    await pinPoint(page, point);
    await asked;
    if (want) await page.locator("#distance").getByText(want).waitFor();
    await page.evaluate(() => new Promise(requestAnimationFrame));
    assert.equal(await page.locator("#distance").textContent(), want, JSON.stringify(location));
    await page.close();
  }
});

test("the map opens at the last place, else the phone's point, else the whole world", async () => {
  const held = { status: 200, body: { state: "holding", lat: -22.9519, lng: -43.2105, since: "2026-01-01T10:00:00Z" } };
  const cases = [
    [{ storage: { "qorl.last": { lat: 35.6762, lng: 139.6503 } }, location: held }, [35.6762, 139.6503], 12],
    [{ storage: { "qorl.recent": [{ name: "", lat: 51.5, lng: -0.12, at: 1 }] }, location: held }, [51.5, -0.12], 12],
    [{ location: held }, [-22.9519, -43.2105], 12],
    [{ location: { status: 404, body: {} }, tiles: false }, [35, 12], 2],
  ];
  for (const [setup, centre, zoom] of cases) {
    const page = await openPage(setup);
    await page.waitForFunction(([maps, lat, lng, z]) => {
      const m = maps.map;
      const c = m.getCenter();
      return m.getZoom() === z && Math.abs(c.lat - lat) < 1e-3 && Math.abs(c.lng - lng) < 1e-3;
    }, [await pageModule(page, "map.js"), ...centre, zoom]);
    if (zoom === 2) {
      await page.locator("#map[data-basemap=ready]").waitFor();
      await page.screenshot({ path: join(outputDir(), "first_view_world_1280x800.png") });
    }
    await page.close();
  }
});
