// Finding places in a real browser against the real service: the offline base map
// with tiles blocked, the place search route through the page's origin.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Service, TILE_URLS, launchBrowser, outputDir } from "./map_support.mjs";

let service, browser;

before(async () => {
  service = new Service({});
  await service.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.dispose();
});

// A page with every map tile refused, as with no network; errors collected.
async function offlinePage(viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (m) => {
    const unknownPoint = /\/api\/location$/.test(m.location().url) && /404/.test(m.text()); // no point known yet
    if (m.type() === "error" && !unknownPoint && !/Failed to load resource: net::ERR_INTERNET_DISCONNECTED/.test(m.text()))
      problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.route(TILE_URLS, (route) => route.abort("internetdisconnected"));
  await page.goto(service.base + "/");
  await page.locator("#map[data-basemap=ready]").waitFor();
  return { page, problems };
}

// How many pixels of the base map's canvas have the coastline's colour.
const COAST_PIXELS = () => {
  const canvas = document.querySelector(".leaflet-basemap-pane canvas");
  const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
  let n = 0;
  for (let i = 0; i < data.length; i += 4) {
    // #6b93b5 drawn with anti-aliasing: blue-grey, clearly bluer than red
    if (data[i + 3] > 200 && data[i + 2] > 150 && data[i + 2] - data[i] > 50 && data[i] < 140) n++;
  }
  return n;
};

test("without tiles the map shows coastlines, borders and the largest cities", async () => {
  for (const [name, viewport] of [["1280x800", { width: 1280, height: 800 }], ["940x640", null]]) {
    const { page, problems } = await offlinePage(viewport);
    await page.locator("#tiles-note").waitFor({ state: "visible" });
    assert.ok((await page.evaluate(COAST_PIXELS)) > 1000, "coastlines drawn");
    // Up to 30 names at the world view, none overlapping another.
    const labels = page.locator(".leaflet-basemapLabels-pane .basemap-label");
    const count = await labels.count();
    assert.ok(count >= 10 && count <= 30, String(count));
    const boxes = await labels.evaluateAll((nodes) => nodes.map((n) => n.getBoundingClientRect().toJSON()));
    for (const [i, a] of boxes.entries())
      for (const b of boxes.slice(i + 1))
        assert.ok(a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top, "labels overlap");
    for (const city of ["Shanghai", "Istanbul", "Mumbai"]) await labels.getByText(city, { exact: true }).waitFor();
    assert.match(await page.locator(".leaflet-control-attribution").textContent(), /Natural Earth.*GeoNames/);
    await page.screenshot({ path: join(outputDir(), `basemap_offline_${name}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("zooming in names more cities", async () => {
  const { page } = await offlinePage();
  const count = () => page.locator(".leaflet-basemapLabels-pane .basemap-label").count();
  const before = await count();
  await page.locator(".leaflet-control-zoom-in").click();
  await page.locator(".leaflet-control-zoom-in").click();
  await page.waitForFunction((n) => document.querySelectorAll(".leaflet-basemapLabels-pane .basemap-label").length > n * 2, before);
  await page.close();
});

test("the place search answers through the page's origin", async () => {
  const { page } = await offlinePage();
  const answer = await page.evaluate(async () => {
    const get = async (query) => {
      const res = await fetch("/api/places?" + query);
      return { status: res.status, body: await res.json() };
    };
    return {
      paris: await get("q=paris&limit=3"),
      springfield: await get("q=springfield"),
      accents: await get("q=" + encodeURIComponent("SÃO PAULO") + "&limit=1"),
      empty: await get("q=%20"),
      long: await get("q=" + "a".repeat(201)),
      limit: await get("q=paris&limit=0"),
    };
  });
  assert.equal(answer.paris.status, 200);
  assert.deepEqual(Object.keys(answer.paris.body[0]), ["name", "country", "admin", "lat", "lng", "population"]);
  assert.deepEqual([answer.paris.body[0].name, answer.paris.body[0].country], ["Paris", "France"]);
  assert.equal(answer.paris.body.length, 3);
  const regions = answer.springfield.body.map((p) => p.admin);
  assert.ok(regions.includes("Illinois") && regions.includes("Massachusetts"), regions.join());
  assert.equal(answer.accents.body[0].name, "São Paulo");
  for (const bad of [answer.empty, answer.long, answer.limit]) {
    assert.equal(bad.status, 422);
    assert.match(bad.body.detail, /^parameter '(q|limit)'/);
  }
  await page.close();
});
