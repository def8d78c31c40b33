// The map page in a real browser against the real service and the simulated phone.
// The tests run in order and share one service: warm-up, teleports and clear build
// on each other the way a user's session does.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Service, TILE, TILE_URLS, inModule, launchBrowser, outputDir } from "./map_support.mjs";

const PHONE_STEP = "Phone trusted: Demo iPhone (iOS 17.4.1)";
// Once the phone is ready the checklist is folded away: the step is there, not shown.
const phoneStep = (page) => page.locator("#steps").getByText(PHONE_STEP).waitFor({ state: "attached" });
const SET_MESSAGE = /^Set to -?\d+\.\d{5}, -?\d+\.\d{5}( \(holding\))?$/;

let service, browser;

before(async () => {
  // The tunnel comes up a little after the daemon starts, so warm-up visibly waits.
  service = new Service({ tunnel_delay: 2, set: { mode: "exit" } });
  await service.start();
  locationMissing = (await fetch(service.base + "/api/location")).status === 404;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.dispose();
});

// A page with map tiles answered locally; errors and console errors collected.
async function openPage({ tiles = true, script = null, warmup = null } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !NO_LOCATION(m)) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  if (tiles) {
    await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  } else {
    await page.route(TILE_URLS, (route) => route.abort("internetdisconnected"));
  }
  if (script) await page.addInitScript(script);
  // The warm-up's answer, kept back by the test until it has seen what it wants.
  if (warmup) await page.route("**/api/ready", async (route) => {
    await warmup();
    await route.continue();
  });
  await page.goto(service.base + "/");
  return { page, problems };
}

const message = (page) => page.locator("#message");
// A service without the held-location route answers 404, which the browser logs.
let locationMissing = false;
const NO_LOCATION = (m) => locationMissing && /status of 404/.test(m.text());
const lastSet = () => service.calls().filter((c) => c[3] === "set").at(-1);

test("the page loads without console errors and shows the simulated phone", async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const { page, problems } = await openPage({ warmup: () => held });
  await page.locator("#steps").getByText(PHONE_STEP).waitFor();
  await page.locator("#conn").getByText("Connected").waitFor();
  // The details come from the device library, which reads the usbmuxd stand-in; the
  // device tool's version from the status.
  const card = page.locator("#phone");
  await card.getByText("Demo iPhone").waitFor();
  const facts = await card.locator("dd").allTextContents();
  assert.deepEqual(facts, ["iPhone15,2", "17.4.1 (21E236)", "82 %", "53.7 GB free of 128.0 GB", "On", "00008110…", "10.1.0"]);
  // Warming up by itself meanwhile: a teleport would work, the first one a little slower.
  await page.locator("#warm-progress").waitFor({ state: "visible" });
  assert.equal(await page.locator("#ready-badge").textContent(), "Ready — the first teleport takes a few seconds");
  assert.match(await page.locator(".leaflet-control-attribution").textContent(), /OpenStreetMap/);
  // Readable at the desktop window's smallest size: nothing wider than the window.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  await page.screenshot({ path: join(outputDir(), "map_page.png") });
  release();
  await page.locator("#ready-badge").getByText("Ready", { exact: true }).waitFor({ timeout: 60000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test("warm-up starts by itself, shows progress, then says the phone is ready; the button does it again", async () => {
  // A new service process: its engine has mounted nothing yet.
  await service.stop();
  await service.start();
  const { page, problems } = await openPage({ warmup: () => new Promise((resolve) => setTimeout(resolve, 1500)) });
  const progress = page.locator("#warm-progress");
  await progress.waitFor({ state: "visible" });
  assert.match(await progress.textContent(), /tap Trust/);
  await page.locator("#warm-seconds").getByText("1 s").waitFor(); // the clock runs
  const WARMED = "Warmed up: the phone is ready, so a teleport now starts at once.";
  await page.locator("#warm-result").getByText(WARMED).waitFor({ timeout: 60000 });
  assert.equal(await progress.isVisible(), false);
  await page.locator("#ready-badge").getByText("Ready", { exact: true }).waitFor();
  await phoneStep(page);
  await page.getByRole("button", { name: "Warm up" }).click();
  await progress.waitFor({ state: "visible" });
  await page.locator("#warm-result").getByText(WARMED).waitFor({ timeout: 60000 });
  assert.deepEqual(problems, []);
  await page.close();
});

test("clicking the map and teleporting shows the Set to message", async () => {
  const { page, problems } = await openPage();
  assert.equal(await page.getByRole("button", { name: "Teleport here" }).isDisabled(), true);
  await page.locator("#map").click({ position: { x: 260, y: 300 } });
  const pin = await page.locator("#pin-text").textContent();
  assert.match(pin, /^-?\d+\.\d{5}, -?\d+\.\d{5}$/);
  await page.getByRole("button", { name: "Teleport here" }).click();
  await message(page).getByText(SET_MESSAGE).waitFor({ timeout: 60000 });
  assert.equal(await message(page).textContent(), "Set to " + pin);
  const [lat, lng] = pin.split(", ").map(Number);
  const at = service.location();
  assert.ok(Math.abs(at.lat - lat) < 1e-5 && Math.abs(at.lng - lng) < 1e-5, JSON.stringify(at));
  assert.deepEqual(problems, []);
  await page.close();
});

test("typed coordinates pin and teleport; bad ones are explained", async () => {
  const { page } = await openPage();
  const box = page.getByLabel("Search a place or paste coordinates");
  await box.fill("48.8584 , 2.2945.");
  await box.press("Enter");
  assert.match(await page.locator("#coords-error").textContent(), /Type latitude and longitude/);
  await box.fill("95, 2");
  await box.press("Enter");
  assert.match(await page.locator("#coords-error").textContent(), /Latitude 95 is out of range/);
  await box.fill("48.8584, 2.2945");
  await box.press("Enter");
  assert.equal(await page.locator("#coords-error").textContent(), "");
  assert.equal(await page.locator("#pin-text").textContent(), "48.85840, 2.29450");
  await page.getByRole("button", { name: "Teleport here" }).click();
  await message(page).getByText("Set to 48.85840, 2.29450").waitFor({ timeout: 60000 });
  assert.deepEqual(lastSet().slice(-2), ["48.8584", "2.2945"]);
  await page.close();
});

test("the keyboard alone reaches the coordinates and teleports", async () => {
  const { page } = await openPage();
  await page.keyboard.press("Tab"); // the skip link comes first
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to place search");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "coords");
  await page.keyboard.type("-33.8688, 151.2093");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#pin-text").textContent(), "-33.86880, 151.20930");
  await page.getByRole("button", { name: "Teleport here" }).focus();
  await page.keyboard.press("Enter");
  await message(page).getByText("Set to -33.86880, 151.20930").waitFor({ timeout: 60000 });
  await page.close();
});

test("clear goes back to the real location", async () => {
  const { page } = await openPage();
  assert.notEqual(service.location(), null);
  await page.getByRole("button", { name: "Back to real location" }).click();
  await page.waitForFunction(() => {
    const m = document.querySelector("#message");
    return m.textContent.length > 0 && m.classList.contains("ok");
  }, null, { timeout: 60000 });
  assert.equal(service.location(), null);
  const moves = service.calls().filter((c) => c[2] === "simulate-location");
  assert.equal(moves.at(-1).join(" "), "developer dvt simulate-location clear");
  await page.close();
});

test("a recent place teleports again with one click and can become a favourite", async () => {
  const { page } = await openPage();
  const recent = page.locator("#recent");
  // Newest first: Sydney, then Paris from the earlier tests.
  await recent.getByRole("button", { name: "Teleport to 48.85840, 2.29450" }).click();
  await message(page).getByText("Set to 48.85840, 2.29450").waitFor({ timeout: 60000 });
  assert.deepEqual(lastSet().slice(-2), ["48.8584", "2.2945"]);
  assert.match(await recent.locator("li").first().textContent(), /48\.85840, 2\.29450/);
  await recent.getByRole("button", { name: "Add to favourites: 48.85840, 2.29450" }).click();
  await page.locator("#favourites").getByRole("button", { name: "Teleport to 48.85840, 2.29450" }).waitFor();
  // Kept across a reload (localStorage).
  await page.reload();
  await page.locator("#favourites").getByText("48.85840, 2.29450").waitFor();
  await page.close();
});

test("the page survives a service restart without reloading", async () => {
  const { page } = await openPage();
  await page.locator("#conn").getByText("Connected").waitFor();
  await page.evaluate(() => { window.sameDocument = true; });
  await service.stop();
  // An idle page asks every 15 s: the next question finds the service gone.
  await page.locator("#conn").getByText("reconnecting").waitFor({ timeout: 40000 });
  await service.start(); // the same port
  await page.locator("#conn").getByText("Connected").waitFor({ timeout: 15000 });
  await phoneStep(page);
  assert.equal(await page.evaluate(() => window.sameDocument), true);
  // And it works again: a teleport through the new service.
  await page.getByLabel("Search a place or paste coordinates").fill("51.5, -0.12");
  await page.getByLabel("Search a place or paste coordinates").press("Enter");
  await page.getByRole("button", { name: "Teleport here" }).click();
  await message(page).getByText("Set to 51.50000, -0.12000").waitFor({ timeout: 60000 });
  await page.close();
});

test("without tiles the map says so and everything else works", async () => {
  const { page } = await openPage({ tiles: false });
  const note = page.locator("#tiles-note");
  await note.waitFor({ state: "visible" });
  assert.match(await note.textContent(), /tiles unavailable/);
  await phoneStep(page);
  await page.getByLabel("Search a place or paste coordinates").fill("40.7128, -74.006");
  await page.getByLabel("Search a place or paste coordinates").press("Enter");
  assert.equal(await page.locator("#pin-text").textContent(), "40.71280, -74.00600");
  await page.close();
});

test("without the map library the page says so and typed coordinates still pin", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.route("**/static/leaflet/leaflet.js", (route) => route.abort("failed"));
  await page.goto(service.base + "/");
  const note = page.locator("#tiles-note");
  await note.waitFor({ state: "visible" });
  assert.equal(await note.textContent(), "The map could not be loaded — you can still type coordinates and teleport.");
  await page.getByRole("button", { name: "Pin map centre" }).click();
  assert.match(await page.locator("#pin-text").textContent(), /^none/);
  await page.getByLabel("Search a place or paste coordinates").fill("35.6762, 139.6503");
  await page.getByLabel("Search a place or paste coordinates").press("Enter");
  assert.equal(await page.locator("#pin-text").textContent(), "35.67620, 139.65030");
  assert.equal(await page.getByRole("button", { name: "Teleport here" }).isDisabled(), false);
  await phoneStep(page);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a panel whose script cannot be loaded leaves the map page working", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.route("**/static/assistant.js", (route) => route.abort("failed"));
  await page.goto(service.base + "/");
  await page.locator("#map.leaflet-container").waitFor();
  await phoneStep(page);
  await page.getByLabel("Search a place or paste coordinates").fill("35.6762, 139.6503");
  await page.getByLabel("Search a place or paste coordinates").press("Enter");
  assert.equal(await page.locator("#pin-text").textContent(), "35.67620, 139.65030");
  // The other panel still builds its card.
  await page.getByRole("tab", { name: "Account" }).click();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  assert.equal(await page.locator("#assistant-panel .card").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

// The service answers root false and, as an ordinary user's service would before
// anything started the tunnel, no tunnel; in a plain browser the page tells how to restart.
async function asOrdinaryUser(page) {
  await page.route("**/api/status", async (route) => {
    try {
      const response = await route.fetch();
      const json = await response.json();
      // A phone that needs the root tunnel daemon (iOS 17.0-17.3 or a toolkit before 10).
      Object.assign(json, { root: false, tunnel: false, ready: false, access: "tunnel-daemon", needs_root: true });
      await route.fulfill({ response, json });
    } catch (e) {
      // the page was closed while a poll was on its way
    }
  });
}

test("in a plain browser without root the sudo hint shows and links open normally", async () => {
  const page = await browser.context.newPage();
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await asOrdinaryUser(page);
  await page.goto(service.base + "/");
  await page.locator("#sudo-hint").waitFor({ state: "visible" });
  assert.match(await page.locator("#sudo-hint").textContent(), /sudo \.\/nimbret app/);
  assert.equal(await page.locator("#enable-teleport").isVisible(), false);
  // The modules share nothing through window: the launcher's resolver is the page's
  // one global.
  assert.deepEqual(await page.evaluate(() => Object.keys(window).filter((k) => /^qorl/i.test(k))), ["qorlBridge"]);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.qorlBridge)), ["_resolve"]);
  assert.equal(await inModule(page, "bridge.js", (bridge) => bridge.available), false);
  assert.equal(await inModule(page, "bridge.js", (bridge) => bridge.open_url("https://example.org/")), false);
  await page.close();
});

// A stand-in for the desktop window's message handler: records each posted text and
// answers true through the page's resolver, as the launcher does.
const FAKE_BRIDGE = `
  window.posted = [];
  window.webkit = { messageHandlers: { qorl: { postMessage(text) {
    window.posted.push(text);
    const { id } = JSON.parse(text);
    setTimeout(() => window.qorlBridge._resolve(id, true), 10);
  } } } };
`;

test("inside the window the page offers Enable teleport and opens links through the bridge", async () => {
  const page = await browser.context.newPage();
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.addInitScript(FAKE_BRIDGE);
  await asOrdinaryUser(page);
  await page.goto(service.base + "/");
  const button = page.getByRole("button", { name: "Enable teleport (needs administrator approval once)" });
  await button.waitFor();
  assert.equal(await page.locator("#sudo-hint").isVisible(), false);
  await button.click();
  await page.locator("#enable-status").getByText("Restarting the service as administrator").waitFor();
  const first = JSON.parse((await page.evaluate(() => window.posted))[0]);
  assert.deepEqual(first, { id: first.id, method: "enable_teleport", args: [] });
  assert.equal(typeof first.id, "number");

  const before = page.url();
  await page.locator(".leaflet-control-attribution a", { hasText: "OpenStreetMap" }).click();
  await page.waitForFunction(() => window.posted.length === 2);
  const second = JSON.parse((await page.evaluate(() => window.posted))[1]);
  assert.equal(second.method, "open_url");
  assert.deepEqual(second.args, ["https://www.openstreetmap.org/copyright"]);
  assert.equal(page.url(), before);
  await page.close();
});

test("unplugging the phone empties its card and the checklist says so", async () => {
  const { page, problems } = await openPage();
  const card = page.locator("#phone");
  await card.getByText("Demo iPhone").waitFor();
  service.scenario({ phones: [], tunnel_delay: 2, set: { mode: "exit" } });
  await page.locator("#steps").getByText("No phone found").waitFor();
  await card.getByText("No phone connected").waitFor();
  // No phone is no failure: no details to show, and nothing left of the phone.
  const text = await card.innerText();
  for (const gone of ["Details", "Demo iPhone", "82 %", "GB free"]) assert.ok(!text.includes(gone), text);
  assert.deepEqual(problems, []);
  await page.close();
});
