// Finding places in a real browser against the real service: the offline base map
// with tiles blocked, the place search route through the page's origin.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Service, TILE_URLS, inModule, launchBrowser, outputDir } from "./map_support.mjs";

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

test("zoomed in without tiles, the map says so and names the places in view", async () => {
  const views = [["1280x800", { width: 1280, height: 800 }, "light"], ["940x640", { width: 940, height: 640 }, "dark"],
    ["1280x800", { width: 1280, height: 800 }, "dark"], ["940x640", { width: 940, height: 640 }, "light"]];
  for (const [name, viewport, scheme] of views) {
    const { page, problems } = await offlinePage(viewport);
    await page.emulateMedia({ colorScheme: scheme });
    await page.locator("#tiles-note").getByText("Map tiles unavailable — showing the offline map.").waitFor();
    // At street zoom in Paris: the city and the places around it in view.
    await inModule(page, "map.js", (m) => m.map.setView([48.8566, 2.3522], 12, { animate: false }));
    const labels = page.locator(".leaflet-basemapLabels-pane .basemap-label");
    await labels.getByText("Paris", { exact: true }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".leaflet-basemapLabels-pane .basemap-label").length >= 5);
    const inView = await inModule(page, "map.js", (maps) => {
      const map = maps.map;
      const box = map.getContainer().getBoundingClientRect();
      return [...document.querySelectorAll(".leaflet-basemapLabels-pane .basemap-label")].every((n) => {
        const r = n.getBoundingClientRect();
        return r.left >= box.left - 4 && r.top >= box.top - 10 && r.left <= box.right && r.top <= box.bottom;
      });
    });
    assert.ok(inView, "every name is of a place in view");
    await page.screenshot({ path: join(outputDir(), `basemap_offline_street_${name}_${scheme}.png`) });
    // Closer still (a park, no place of the gazetteer in view), the nearest places
    // beyond the view are pointed to from its edge, with their distance.
    await inModule(page, "map.js", (m) => m.map.setView([48.8625, 2.249], 17, { animate: false }));
    const edge = page.locator(".leaflet-basemapLabels-pane .basemap-edge");
    await edge.first().waitFor();
    const pointers = await edge.allTextContents();
    assert.ok(pointers.length >= 1 && pointers.length <= 3, JSON.stringify(pointers));
    for (const text of pointers) assert.match(text, /^[←↖↑↗→↘↓↙] \S.* · \d+(\.\d)? km$/);
    const inside = await edge.evaluateAll((nodes) => {
      const box = document.getElementById("map").getBoundingClientRect();
      return nodes.every((n) => {
        const r = n.getBoundingClientRect();
        return r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom;
      });
    });
    assert.ok(inside, "the pointers stay inside the map: " + JSON.stringify(pointers));
    await page.screenshot({ path: join(outputDir(), `basemap_offline_close_${name}_${scheme}.png`) });
    // Across the Pacific's date line, the places on both sides.
    await inModule(page, "map.js", (m) => m.map.setView([-17.5, 179.9], 8, { animate: false }));
    await labels.getByText("Suva", { exact: true }).waitFor();
    await labels.getByText("Labasa", { exact: true }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("the places in a box answer through the page's origin, largest first and bounded", async () => {
  const { page } = await offlinePage();
  const answer = await page.evaluate(async () => {
    const get = async (query) => {
      const res = await fetch("/api/places/within?" + query);
      return { status: res.status, body: await res.json() };
    };
    return {
      paris: await get("box=48.8,2.2,48.9,2.5&limit=5"),
      world: await get("box=-90,-180,90,180&limit=50"),
      fallback: await get("box=-90,-180,90,180"),
      bad: await get("box=48.9,2.2,48.8,2.5"),
      none: await get(""),
      limit: await get("box=0,0,1,1&limit=51"),
    };
  });
  assert.equal(answer.paris.status, 200);
  assert.equal(answer.paris.body[0].name, "Paris");
  assert.equal(answer.paris.body.length, 5);
  assert.ok(answer.paris.body.every((p) => p.lat >= 48.8 && p.lat <= 48.9 && p.lng >= 2.2 && p.lng <= 2.5));
  assert.equal(answer.world.body.length, 50);
  assert.equal(answer.fallback.body.length, 10);
  for (let i = 1; i < 50; i++) assert.ok(answer.world.body[i - 1].population >= answer.world.body[i].population);
  assert.deepEqual([answer.bad.status, answer.none.status, answer.limit.status], [422, 422, 422]);
  await page.close();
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
