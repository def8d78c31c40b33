// The map page at the desktop window's smallest size and at a common laptop size, in
// the light and the dark theme: the destination, "Teleport here" and its answer in
// view without scrolling, the focus kept on the pressed button, a focus ring that
// stands out and is not clipped on the map, and tabs that stay put. Screenshots go to
// <build>/screenshots.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Service, TILE, TILE_URLS, buildDir, launchBrowser } from "./map_support.mjs";

let service, browser;
const shots = join(buildDir(), "screenshots");

before(async () => {
  mkdirSync(shots, { recursive: true });
  service = new Service({ tunnel_delay: 0, set: { mode: "exit" } });
  await service.start();
  const r = await fetch(service.base + "/api/ready", { method: "POST" });
  assert.equal(r.status, 200, await r.text());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.dispose();
});

// WCAG contrast of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Whether the element is wholly inside the window, with nothing scrolled.
async function inView(page, selector) {
  return page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    const panel = document.querySelector("#panel-teleport");
    return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 &&
      r.right <= window.innerWidth && window.scrollY === 0 && panel.scrollTop === 0;
  }, selector);
}

const SIZES = [
  { width: 940, height: 640 },
  { width: 1280, height: 800 },
];

for (const size of SIZES) {
  for (const scheme of ["light", "dark"]) {
    test(`ready at ${size.width}x${size.height}, ${scheme}: the destination, Teleport here and the answer in view`, async () => {
      const page = await browser.context.newPage();
      await page.setViewportSize(size);
      await page.emulateMedia({ colorScheme: scheme });
      await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
      await page.goto(service.base + "/");
      await page.locator("#ready-badge").getByText("Ready", { exact: true }).waitFor();
      const box = page.getByLabel("Search a place or paste coordinates");
      await box.fill("48.8584, 2.2945");
      await box.press("Enter");
      const teleport = page.getByRole("button", { name: "Teleport here" });
      await teleport.focus();
      await page.keyboard.press("Enter");
      await page.locator("#message").getByText("Set to 48.85840, 2.29450").waitFor({ timeout: 60000 });
      for (const sel of ["#place-title", "#teleport", "#message"]) {
        assert.ok(await inView(page, sel), `${sel} is out of view at ${size.width}x${size.height}`);
      }
      assert.equal(await page.evaluate(() => document.activeElement.id), "teleport");

      // The ring around the focused button against the card it sits on.
      const ring = await page.evaluate(() => {
        const b = document.activeElement;
        const card = b.closest(".card");
        return { outline: getComputedStyle(b).outlineColor, style: getComputedStyle(b).outlineStyle,
          card: getComputedStyle(card).backgroundColor };
      });
      assert.equal(ring.style, "solid");
      assert.ok(contrast(ring.outline, ring.card) >= 3, JSON.stringify(ring));

      // The dark theme follows the system's choice.
      const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
      const dark = contrast(bg, "rgb(0, 0, 0)") < contrast(bg, "rgb(255, 255, 255)");
      assert.equal(dark, scheme === "dark", bg);
      await page.screenshot({ path: join(shots, `ready-${size.width}x${size.height}-${scheme}.png`) });
      await page.close();
    });
  }
}

test("the map's focus ring is drawn inside it, and stands out from the map", async () => {
  const page = await browser.context.newPage();
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  const map = page.locator("#map");
  await map.waitFor();
  // To the map by keyboard: Tab from the last control before it.
  await page.getByRole("tab", { name: "Teleport" }).focus();
  for (let i = 0; i < 60 && (await page.evaluate(() => document.activeElement.id)) !== "map"; i++) {
    await page.keyboard.press("Tab");
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), "map");
  const ring = await page.evaluate(() => {
    const m = document.activeElement;
    const s = getComputedStyle(m);
    return { color: s.outlineColor, width: parseFloat(s.outlineWidth), offset: parseFloat(s.outlineOffset),
      style: s.outlineStyle, behind: getComputedStyle(m).backgroundColor };
  });
  assert.equal(ring.style, "solid");
  // Inside the element's own box: the map's edges would clip a ring outside it.
  assert.ok(ring.offset <= -ring.width, JSON.stringify(ring));
  assert.ok(contrast(ring.color, ring.behind) >= 3, JSON.stringify(ring));
  await page.screenshot({ path: join(shots, "map-focus-940x640.png") });
  await page.close();
});

test("choosing a tab moves none of the others", async () => {
  const page = await browser.context.newPage();
  await page.goto(service.base + "/");
  const places = () => page.$$eval('.tabs [role="tab"]', (tabs) =>
    tabs.map((t) => { const r = t.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.width)]; }));
  const first = await places();
  for (const name of ["Account", "Assistant", "Teleport"]) {
    await page.getByRole("tab", { name }).click();
    assert.deepEqual(await places(), first, name);
  }
  await page.close();
});
