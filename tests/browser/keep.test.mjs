// Places worth keeping, in the page's own script and storage: favourites, history,
// GPX and JSON export and import (all or nothing), and the distance text.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { Service, TILE, TILE_URLS, launchBrowser, pageModule } from "./map_support.mjs";

let service, browser, page, module;

before(async () => {
  service = new Service({});
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  module = await pageModule(page, "keep.js");
});

after(async () => {
  await browser?.close();
  await service?.dispose();
});

beforeEach(() => page.evaluate(() => localStorage.clear()));

const keep = (fn, ...args) => module.evaluate((k, [source, a]) => new Function("k", "args", "return (" + source + ")(k, ...args)")(k, a), [String(fn), args]);
const lists = () => keep((k) => ({ favourites: k.favourites(), history: k.history() }));

test("favourites are named, renamed, reordered and deleted", async () => {
  const names = await keep((k) => {
    k.addFavourite({ lat: 48.8584, lng: 2.2945 }, "Eiffel Tower");
    k.addFavourite({ lat: 51.5007, lng: -0.1246 }, "  Big   Ben ");
    k.addFavourite({ lat: -33.8568, lng: 151.2153 });
    const steps = [k.favourites().map((p) => p.name)];
    k.renameFavourite(0, "Opera House");
    k.moveFavourite(0, 1);
    steps.push(k.favourites().map((p) => p.name));
    k.moveFavourite(2, 1); // already last: stays
    k.removeFavourite(1);
    steps.push(k.favourites().map((p) => p.name));
    k.addFavourite({ lat: 48.858401, lng: 2.294501 }, "Tour Eiffel"); // the same spot: replaced, first
    steps.push(k.favourites().map((p) => p.name));
    return steps;
  });
  assert.deepEqual(names, [
    ["-33.8568, 151.2153", "Big Ben", "Eiffel Tower"],
    ["Big Ben", "Opera House", "Eiffel Tower"],
    ["Big Ben", "Eiffel Tower"],
    ["Tour Eiffel", "Big Ben"],
  ]);
});

test("history keeps the last 50 destinations, newest first, one entry per spot", async () => {
  const history = await keep((k) => {
    for (let i = 0; i < 60; i++) k.addHistory({ lat: i, lng: i }, "", 1000 + i);
    k.addHistory({ lat: 55, lng: 55 }, "again", 5000);
    return k.history();
  });
  assert.equal(history.length, 50);
  assert.deepEqual(history[0], { name: "again", lat: 55, lng: 55, at: 5000 });
  assert.deepEqual(history.slice(1, 3).map((p) => p.lat), [59, 58]);
  assert.equal(history.at(-1).lat, 10);
});

test("an export imports back the same places, as JSON and as GPX", async () => {
  for (const format of ["toJson", "toGpx"]) {
    await keep((k) => {
      k.addFavourite({ lat: 48.8584, lng: 2.2945 }, "Eiffel <Tower> & \"friends\"");
      k.addHistory({ lat: -33.8568, lng: 151.2153 }, "Opera", Date.UTC(2024, 0, 2, 3, 4, 5));
      k.addHistory({ lat: 35.6762, lng: 139.6503 }, "", Date.UTC(2024, 0, 3));
    });
    const before = await lists();
    const text = await keep((k, f) => k[f](), format);
    await page.evaluate(() => localStorage.clear());
    const result = await keep((k, t) => k.importText(t, "places"), text);
    assert.deepEqual(result, { ok: true, message: "Imported 1 favourite and 2 history entries." }, format);
    assert.deepEqual(await lists(), before, format);
    await page.evaluate(() => localStorage.clear());
  }
});

test("GPX from elsewhere: waypoints become favourites; a route's or track's points are never kept", async () => {
  const gpx = `<?xml version="1.0"?>
    <gpx xmlns="http://www.topografix.com/GPX/1/0" version="1.0">
      <wpt lat="40.6892" lon="-74.0445"><name>Liberty</name></wpt>
      <wpt lat="1.5" lon="2.5"/>
      <rte><rtept lat="11" lon="21"/><rtept lat="12" lon="22"/></rte>
      <trk><trkseg><trkpt lat="10" lon="20"><time>2024-05-01T10:00:00Z</time></trkpt></trkseg></trk>
    </gpx>`;
  const result = await keep((k, t) => k.importText(t, "walk.gpx"), gpx);
  assert.deepEqual(result, { ok: true, message: "Imported 2 favourites and 0 history entries." });
  const { favourites, history } = await lists();
  assert.deepEqual(favourites, [
    { name: "Liberty", lat: 40.6892, lng: -74.0445 },
    { name: "1.5, 2.5", lat: 1.5, lng: 2.5 },
  ]);
  assert.deepEqual(history, []);

  await page.evaluate(() => localStorage.clear());
  const track = `<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1">
      <trk><trkseg><trkpt lat="10" lon="20"/><trkpt lat="10.1" lon="20.1"/></trkseg></trk></gpx>`;
  assert.deepEqual(await keep((k, t) => k.importText(t, "walk.gpx"), track), {
    ok: false,
    message: "Nothing imported: This file holds a route or track, not places: import it in the Route tab (Import GPX or KML…).",
  });
  assert.deepEqual(await lists(), { favourites: [], history: [] });
});

test("a bad file changes nothing and says why", async () => {
  const big = JSON.stringify({ format: "qorl-places", favourites: [{ lat: 1, lng: 1, name: "x".repeat(1 << 20) }] });
  const cases = [
    ["", "Nothing imported: The file is empty."],
    ["hello", "Nothing imported: Import a GPX or JSON file (notes.txt is neither)."],
    [big, "Nothing imported: The file is larger than 1 MB."],
    ["{ broken", /^Nothing imported: This JSON file cannot be read: /],
    ['{"favourites": []}', "Nothing imported: This JSON file is not a Qorl places export."],
    ['[{"lat": 1, "lng": 2}]', "Nothing imported: This JSON file is not a Qorl places export."],
    ['{"format": "qorl-places", "favourites": {}}', 'Nothing imported: "favourites" must be a list.'],
    ['{"format": "qorl-places", "favourites": [{"lat": 1, "lng": 2}, {"lat": 95, "lng": 2}]}',
      "Nothing imported: Favourite 2: latitude 95 is out of range (-90 to 90)."],
    ['{"format": "qorl-places", "history": [{"lat": 1, "lng": 2, "at": "yesterday"}]}',
      "Nothing imported: History entry 1 has a time that cannot be read."],
    ['{"format": "qorl-places", "favourites": [{"lat": 1, "lng": 2, "name": 7}]}',
      "Nothing imported: Favourite 1 has a name that is not text."],
    ['{"format": "qorl-places", "favourites": []}', "Nothing imported: The file holds no places."],
    ["<gpx><wpt lat='1' lon='2'></gpx>", "Nothing imported: This file is not GPX (or its XML is broken)."],
    ["<kml></kml>", "Nothing imported: This file is not GPX (or its XML is broken)."],
    ["<gpx><wpt lat='1' lon='2'/><wpt lat='3' lon='200'/></gpx>",
      "Nothing imported: Point 2: longitude 200 is out of range (-180 to 180)."],
    ["<gpx><wpt lat='north' lon='2'/></gpx>", "Nothing imported: Point 1 has no valid latitude and longitude."],
  ];
  await keep((k) => {
    k.addFavourite({ lat: 1, lng: 1 }, "kept");
    k.addHistory({ lat: 2, lng: 2 }, "", 1);
  });
  const before = await lists();
  for (const [text, message] of cases) {
    const result = await keep((k, t) => k.importText(t, "notes.txt"), text);
    assert.equal(result.ok, false, String(text).slice(0, 40));
    if (message instanceof RegExp) assert.match(result.message, message);
    else assert.equal(result.message, message);
    assert.deepEqual(await lists(), before, String(text).slice(0, 40));
  }
});

test("distances read as people say them", async () => {
  const texts = await keep((k) => [
    k.distanceText(k.distanceKm({ lat: 48.8566, lng: 2.3522 }, { lat: 51.5074, lng: -0.1278 })),
    k.distanceText(k.distanceKm({ lat: 0, lng: 0 }, { lat: 0, lng: 180 })),
    k.distanceText(1204.4),
    k.distanceText(12.54),
    k.distanceText(0.8504),
    k.distanceText(0),
  ]);
  assert.deepEqual(texts, ["344 km", "20,015 km", "1,204 km", "12.5 km", "850 m", "0 m"]);
});
