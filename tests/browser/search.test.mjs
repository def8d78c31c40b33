// The "Where to?" box in a real browser against the real service: offline search as
// you type, the online geocoder (a fake one on loopback) only when asked and at most
// once a second, either or both failing, pasted points, and the keyboard alone.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { FakeGeocoder } from "./fake_geocoder.mjs";
import { Service, TILE, TILE_URLS, inModule, launchBrowser, outputDir } from "./map_support.mjs";

const DOWNING = {
  place_id: 1, lat: "51.5033635", lon: "-0.1276248", name: "10 Downing Street",
  display_name: "10 Downing Street, Westminster, London, SW1A 2AA, United Kingdom",
};
const geocoder = new FakeGeocoder({
  "10 downing street": [DOWNING, { lat: "north", lon: "0", display_name: "broken" }, { lat: "95", lon: "0", display_name: "off the map" }],
  "paris": [{ lat: "48.8566", lon: "2.3522", display_name: "Paris, Île-de-France, France" },
    { lat: "48.8606", lon: "2.3376", name: "Louvre", display_name: "Louvre, Rue de Rivoli, Paris, France" }],
  "<img src=x onerror=alert(1)>": [{ lat: "1", lon: "2", display_name: "<b>bold</b>, <i>x</i>" }],
});
let service, browser, page;

before(async () => {
  await geocoder.start();
  service = new Service({}, { QORL_GEOCODER: geocoder.base + "/" });
  await service.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.dispose();
  await geocoder.stop();
});

beforeEach(async () => {
  await page?.close();
  geocoder.mode = "ok";
  geocoder.requests = [];
  geocoder.delays = {};
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  await page.evaluate(() => localStorage.clear());
});

const box = () => page.getByRole("combobox", { name: "Search a place or paste coordinates" });
const list = () => page.getByRole("listbox", { name: "Places found" });
const options = (group) => (group ? list().getByRole("group", { name: group }) : list()).getByRole("option");
const status = () => page.locator("#where-status");
const pinText = () => page.locator("#pin-text").textContent();
const mapCentre = () => inModule(page, "map.js", (m) => {
  const c = m.map.getCenter();
  return [c.lat, c.lng];
});
const near = (a, b) => Math.abs(a[0] - b[0]) < 1e-3 && Math.abs(a[1] - b[1]) < 1e-3;

test("typing lists offline places; arrows, Enter and Escape work the list", async () => {
  await box().pressSequentially("springf");
  await options("Places").first().waitFor();
  const details = await options("Places").locator(".where-detail").allTextContents();
  assert.ok(details.some((d) => /Illinois/.test(d)) && details.some((d) => /Massachusetts/.test(d)), details.join("|"));
  assert.equal(await box().getAttribute("aria-expanded"), "true");
  assert.equal(geocoder.requests.length, 0, "typing never asks the geocoder");

  await box().fill("paris");
  await options("Places").getByText("Paris", { exact: true }).first().waitFor();
  const first = options("Places").first();
  assert.equal(await first.locator(".where-name").textContent(), "Paris");
  assert.equal(await first.locator(".where-detail").textContent(), "Île-de-France, France");
  await box().press("ArrowDown");
  assert.equal(await first.getAttribute("aria-selected"), "true");
  assert.equal(await box().getAttribute("aria-activedescendant"), await first.getAttribute("id"));
  await box().press("ArrowUp"); // wraps to the last
  assert.equal(await options("Places").last().getAttribute("aria-selected"), "true");
  await box().press("ArrowDown"); // and back to the first
  await page.screenshot({ path: join(outputDir(), "search_offline_1280x800.png") });
  await box().press("Enter");
  assert.equal(await pinText(), "Paris — 48.85341, 2.34880");
  assert.ok(near(await mapCentre(), [48.85341, 2.3488]));
  assert.equal(await list().isHidden(), true);
  assert.equal(await box().getAttribute("aria-expanded"), "false");
  assert.equal(await box().inputValue(), "Paris");
  assert.equal(geocoder.requests.length, 0);

  // Escape closes the list, then empties the box.
  await box().fill("lond");
  await options("Places").first().waitFor();
  await box().press("Escape");
  assert.equal(await list().isHidden(), true);
  assert.equal(await box().inputValue(), "lond");
  await box().press("Escape");
  assert.equal(await box().inputValue(), "");

  // A click chooses too.
  await box().fill("tokyo");
  await options("Places").getByText("Tokyo", { exact: true }).click();
  assert.match(await pinText(), /^Tokyo — 35\.\d{5}, 139\.\d{5}$/);
});

test("odd, unknown and very long queries are answered plainly", async () => {
  await box().fill("zzqxw");
  await status().getByText("No places match “zzqxw”: the offline search knows towns and cities; landmarks and postcodes need the online search. Press Enter to search addresses online too.").waitFor();
  assert.equal(await list().isHidden(), true);
  await box().fill("Ελλάδα ☃ 東京");
  await status().getByText(/No places match/).waitFor();
  await box().fill("paris ".repeat(60));
  await status().getByText(/^Only the first 200 characters are searched\./).waitFor();
  assert.equal(await page.locator("#coords-error").textContent(), "");
});

test("Enter asks the geocoder once; its results come below the offline ones", async () => {
  await box().fill("paris");
  await options("Places").first().waitFor();
  await box().press("Enter");
  await options("Online").first().waitFor();
  assert.deepEqual(geocoder.requests.map((r) => [r.path, r.q, r.params.format, r.params.limit]), [["/search", "paris", "jsonv2", "5"]]);
  // The offline group first, then the online one with its attribution.
  const groups = await list().getByRole("group").evaluateAll((g) => g.map((n) => n.getAttribute("aria-label")));
  assert.deepEqual(groups, ["Places", "Online"]);
  assert.deepEqual(await options("Online").locator(".where-name").allTextContents(), ["Paris", "Louvre"]);
  assert.match(await list().locator(".where-attribution").textContent(), /Nominatim, © OpenStreetMap contributors/);
  await page.screenshot({ path: join(outputDir(), "search_online_1280x800.png") });
  await page.setViewportSize({ width: 940, height: 640 });
  await page.screenshot({ path: join(outputDir(), "search_online_940x640.png") });
  // The keyboard reaches the online results: the last option is the Louvre.
  await box().press("ArrowUp");
  await box().press("Enter");
  assert.equal(await pinText(), "Louvre — 48.86060, 2.33760");
  // The same query again is answered from what the page kept.
  await box().fill("paris");
  await options("Places").first().waitFor();
  await box().press("Enter");
  await options("Online").first().waitFor();
  assert.equal(geocoder.requests.length, 1);
  // Enter again takes the first result.
  await box().press("Enter");
  assert.equal(await pinText(), "Paris — 48.85341, 2.34880");
});

test("online places that cannot be used are left out; names stay text", async () => {
  await box().fill("10 Downing Street");
  await box().press("Enter");
  await options("Online").first().waitFor();
  assert.deepEqual(await options("Online").locator(".where-name").allTextContents(), ["10 Downing Street"]);
  assert.equal(await options("Online").locator(".where-detail").textContent(), "Westminster, London, SW1A 2AA, United Kingdom");
  await box().press("ArrowDown");
  await box().press("Enter");
  assert.equal(await pinText(), "10 Downing Street — 51.50336, -0.12762");

  await box().fill("<img src=x onerror=alert(1)>");
  await box().press("Enter");
  await options("Online").first().waitFor();
  assert.equal(await options("Online").locator(".where-name").textContent(), "<b>bold</b>");
  assert.equal(await list().locator("img, b").count(), 0);
});

test("at most one request a second, only the newest waiting query sent", async () => {
  geocoder.delays = { "alpha one": 3000 }; // the next two wait behind it, however slow the test
  for (const q of ["alpha one", "beta two", "gamma three"]) {
    await box().fill(q);
    await box().press("Enter");
  }
  await status().getByText("No places match “gamma three”, offline or online.").waitFor();
  await box().fill("delta four");
  await box().press("Enter");
  await status().getByText("No places match “delta four”, offline or online.").waitFor();
  assert.deepEqual(geocoder.requests.map((r) => r.q), ["alpha one", "gamma three", "delta four"]);
  for (let i = 1; i < geocoder.requests.length; i++) {
    const gap = geocoder.requests[i].at - geocoder.requests[i - 1].at;
    assert.ok(gap >= 1000, `request ${i} came ${gap} ms after the one before`);
  }
});

test("a geocoder that is down, slow or answers garbage: Enter pins the top offline place", async () => {
  const cases = [
    ["down", "Online search is unreachable. The best offline match is pinned."],
    ["error", "Online search failed (HTTP 503). The best offline match is pinned."],
    ["not-json", "Online search gave an answer that could not be read. The best offline match is pinned."],
    ["garbage", "Online search gave an answer that could not be read. The best offline match is pinned."],
    ["slow", "Online search did not answer in time. The best offline match is pinned."],
  ];
  for (const [mode, message] of cases) {
    geocoder.mode = mode;
    // The same query each time: a failure is not kept, so each is asked afresh.
    await box().fill("");
    await box().fill("berlin");
    await options("Places").first().waitFor();
    await box().press("Enter");
    await status().getByText(message).waitFor({ timeout: 20000 });
    assert.equal(await list().getByRole("group", { name: "Online" }).count(), 0, mode);
    // One Enter was enough: the top offline place is pinned.
    assert.match(await pinText(), /^Berlin — 52\.\d{5}, 13\.\d{5}$/, mode);
  }
});

test("Enter typed before the offline places are listed, with no network, pins the top one", async () => {
  geocoder.mode = "down";
  await box().fill("zürich");
  await box().press("Enter");
  await status().getByText("The best offline match is pinned.").waitFor({ timeout: 20000 });
  assert.match(await pinText(), /^Z[üu]rich — 47\.\d{5}, 8\.\d{5}$/);
});

test("a second Enter while the online search has not answered pins the top offline place", async () => {
  geocoder.mode = "slow";
  await box().fill("berlin");
  await options("Places").first().waitFor();
  await box().press("Enter");
  await status().getByText(/Searching|online/i).first().waitFor();
  await box().press("Enter");
  assert.match(await pinText(), /^Berlin — 52\.\d{5}, 13\.\d{5}$/);
});

test("with the offline search and the geocoder both failing, the page says so and pasted points still work", async () => {
  geocoder.mode = "down";
  await page.route("**/api/places?*", (route) => route.abort("connectionrefused"));
  await box().fill("lisbon");
  await status().getByText("Offline place search is not available right now.").waitFor();
  await box().press("Enter");
  await status().getByText("Offline place search is not available right now. Online search is unreachable.").waitFor();
  await box().fill("38.7223, -9.1393");
  await box().press("Enter");
  assert.equal(await pinText(), "38.72230, -9.13930");
});

test("pasted points of every kind pin where they say; bad ones are explained", async () => {
  const longLink = "https://www.google.com/maps/place/Eiffel+Tower/@48.8583701,2.2944813,17z/data=" + "!3m1!4b1".repeat(30);
  const cases = [
    ["48.8584, 2.2945", "48.85840, 2.29450"],
    ["48,85 2,35", "48.85000, 2.35000"],
    ["S 33.86 E 151.2", "-33.86000, 151.20000"],
    ["40°41'21\"N 74°2'40\"W", "40.68917, -74.04444"],
    ["geo:37.786971,-122.399677", "37.78697, -122.39968"],
    ["https://www.openstreetmap.org/#map=15/51.5007/-0.1246", "51.50070, -0.12460"],
    [longLink, "48.85837, 2.29448"],
    ["8FW4V75V+8Q", "48.85831, 2.29444"],
  ];
  for (const [text, want] of cases) {
    await box().fill(text);
    assert.equal(await options("Point").count(), 1, text);
    await box().press("Enter");
    assert.equal(await pinText(), want, text);
    assert.equal(await page.locator("#coords-error").textContent(), "", text);
  }
  assert.equal(geocoder.requests.length, 0);
  const refused = [
    ["95, 2", "Latitude 95 is out of range: it must be between -90 and 90."],
    ["12, 200", "Longitude 200 is out of range: it must be between -180 and 180."],
    ["48.85.84 2", /^Type latitude and longitude/],
  ];
  for (const [text, want] of refused) {
    await box().fill(text);
    await box().press("Enter");
    const shown = await page.locator("#coords-error").textContent();
    if (want instanceof RegExp) assert.match(shown, want, text);
    else assert.equal(shown, want, text);
  }
  assert.equal(geocoder.requests.length, 0);
});

test("a geo: link that names a place by text searches for the name, never pins 0, 0", async () => {
  await box().fill("geo:0,0?q=Springfield");
  await options("Places").first().waitFor();
  assert.equal(await options("Point").count(), 0);
  assert.match(await options("Places").first().textContent(), /Springfield/);
  await box().fill("4025.0999N 07956.9111W");
  assert.match(await options("Point").first().textContent(), /4025\.0999 read as 40° 25\.0999′/);
});

test("a name with a typo is offered as a guess; other names and scripts find the place", async () => {
  await box().fill("Amsterdm");
  await options("Places").first().waitFor();
  assert.match(await options("Places").first().textContent(), /^AmsterdamDid you mean this\? .*Netherlands/);
  await box().fill("München");
  await options("Places").filter({ hasText: "Munich" }).first().waitFor();
  assert.match(await options("Places").first().textContent(), /^Munich/);
  assert.doesNotMatch(await options("Places").first().textContent(), /Did you mean/);
});
