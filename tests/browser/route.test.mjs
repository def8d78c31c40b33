// The map page's Route mode in a real browser against the real service: waypoints
// drawn, moved and removed on the map, GPX and KML imports (and a refused bad file),
// the GPX export read back, the speed choices, the layout at the desktop window's
// sizes, and Start, Pause, Resume and Stop with the simulated phone moving along the
// line.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Service, TILE, TILE_URLS, buildDir, inModule, launchBrowser, pageModule } from "./map_support.mjs";
import { gpxTrack, kmlLine, kmlPoints, pathMetres, readSummary, wander } from "./route_support.mjs";

let service, browser;

before(async () => {
  // Routes replay fast in the simulator; the page follows the service's estimate.
  service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, play: { speedup: 20 } });
  await service.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.dispose();
});

// The page on its Route tab, the map around lat, lng; console errors collected.
async function openRoute({ at = [48.8566, 2.3522], zoom = 14, size = null } = {}) {
  const page = await browser.context.newPage();
  if (size) await page.setViewportSize(size);
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  await page.goto(service.base + "/");
  // The map starts once every module of the page has set itself up.
  await page.waitForFunction((m) => m.map, await pageModule(page, "map.js"));
  await page.getByRole("tab", { name: "Route" }).click();
  await inModule(page, "map.js", (m, [lat, lng, z]) => m.map.setView([lat, lng], z, { animate: false }), [...at, zoom]);
  return { page, problems };
}

// The page's pixel for lat, lng on the map.
async function pixel(page, lat, lng) {
  const box = await page.locator("#map").boundingBox();
  const p = await inModule(page, "map.js", (m, at) => m.map.latLngToContainerPoint(at), [lat, lng]);
  return { x: box.x + p.x, y: box.y + p.y };
}

const points = (page) => inModule(page, "route.js", (route) => route.waypoints());
// fn(routefile.js, arg) in the page.
const reader = (page, fn, arg) => inModule(page, "routefile.js", fn, arg);
const summary = async (page) => readSummary(await page.locator("#route-summary").textContent());
const near = (a, b, what) => assert.ok(Math.abs(a - b) <= Math.max(1, 0.01 * b), `${what}: ${a} vs ${b}`);

async function importFile(page, name, text) {
  await page.locator("#route-file").setInputFiles({ name, mimeType: "application/octet-stream", buffer: Buffer.from(text) });
}

test("clicks on the map add waypoints that drag and remove, with the distance and time redrawn", async () => {
  const { page, problems } = await openRoute();
  const pinBefore = await page.locator("#pin-text").textContent();
  const wanted = [[48.8566, 2.3522], [48.8606, 2.3622], [48.8526, 2.3702]];
  for (const [lat, lng] of wanted) {
    const p = await pixel(page, lat, lng);
    await page.mouse.click(p.x, p.y);
  }
  await page.locator("#route-count").getByText("3 waypoints").waitFor();
  const got = await points(page);
  got.forEach((p, i) => {
    // A click lands on a whole pixel: a few metres at this zoom.
    assert.ok(Math.abs(p[0] - wanted[i][0]) < 1e-4 && Math.abs(p[1] - wanted[i][1]) < 1e-4, JSON.stringify(got));
  });
  assert.equal(await page.locator("#route-points li").count(), 3);
  assert.equal(await page.locator("#pin-text").textContent(), pinBefore, "route clicks leave the pin alone");
  let s = await summary(page);
  near(s.metres, pathMetres(got), "distance");
  near(s.seconds, pathMetres(got) / (5 / 3.6), "walking time");

  // Dragging the second waypoint away lengthens the route.
  const from = await pixel(page, ...got[1]);
  await page.mouse.move(from.x, from.y - 11); // the marker's centre is its anchor
  await page.mouse.down();
  await page.mouse.move(from.x + 40, from.y - 91, { steps: 8 });
  await page.mouse.up();
  await page.waitForFunction(([route, before]) => route.waypoints()[1][0] !== before, [await pageModule(page, "route.js"), got[1][0]]);
  const dragged = await points(page);
  assert.ok(dragged[1][0] > got[1][0], "moved north");
  assert.deepEqual([dragged[0], dragged[2]], [got[0], got[2]]);
  s = await summary(page);
  near(s.metres, pathMetres(dragged), "distance after the drag");
  assert.match(await page.locator("#route-points li").nth(1).textContent(), new RegExp(dragged[1][0].toFixed(5)));

  // Removing: the list's button, then a right-click on the marker.
  await page.getByRole("button", { name: "Remove waypoint 1" }).click();
  await page.locator("#route-count").getByText("2 waypoints").waitFor();
  assert.deepEqual(await points(page), dragged.slice(1));
  const last = await pixel(page, ...dragged[2]);
  await page.mouse.click(last.x, last.y - 11, { button: "right" });
  await page.locator("#route-count").getByText("1 waypoint").waitFor();
  assert.equal(await page.locator("#route-summary").textContent(), "Add one more waypoint to make a route.");
  assert.equal(await page.locator("#route-start").getAttribute("aria-disabled"), "true");

  // On the Teleport tab the map's clicks move the pin again.
  await page.getByRole("tab", { name: "Teleport" }).click();
  const p = await pixel(page, 48.855, 2.36);
  await page.mouse.click(p.x, p.y);
  await page.locator("#pin-text").getByText(/48\.85\d+, 2\.3\d+/).waitFor();
  assert.equal((await points(page)).length, 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test("speed presets and a custom speed set the time; a speed that is not one is refused", async () => {
  const { page } = await openRoute();
  const route = [[48.85, 2.35], [48.94, 2.35]]; // 10 km north
  await importFile(page, "north.gpx", gpxTrack(route));
  await page.locator("#route-count").getByText("2 waypoints").waitFor();
  const metres = pathMetres(route);
  const cases = [["Walk", 5], ["Run", 10], ["Cycle", 18], ["Drive", 50], ["Custom", 7.5]];
  for (const [label, kmh] of cases) {
    await page.locator(".speed-choices label").filter({ hasText: label }).click();
    if (label === "Custom") await page.locator("#route-custom").fill(String(kmh));
    const s = await summary(page);
    assert.equal(s.kmh, kmh, label);
    near(s.metres, metres, label + " distance");
    // The time is shown to the minute above ten minutes.
    assert.ok(Math.abs(s.seconds - metres / (kmh / 3.6)) <= 60, `${label}: ${s.seconds} s`);
  }
  for (const [value, why] of [["0", /at least 0\.1/], ["-3", /at least 0\.1/], ["0.05", /at least 0\.1/], ["2000", /at most 1,000/], ["", /at least 0\.1/]]) {
    await page.locator("#route-custom").fill(value);
    assert.match(await page.locator("#route-speed-error").textContent(), why, value);
    assert.equal(await page.locator("#route-start").getAttribute("aria-disabled"), "true", value);
  }
  await page.close();
});

test("GPX and KML files import as the route; a bad file is refused with the reason", async () => {
  const { page, problems } = await openRoute();
  const three = [[51.5007, -0.1246], [51.5033, -0.1196], [51.5081, -0.0759]];
  const good = [
    ["track.gpx", gpxTrack(three, { timed: true })],
    ["route.gpx", gpxTrack(three, { rte: true })],
    ["line.kml", kmlLine(three)],
    ["stops.kml", kmlPoints(three)],
  ];
  for (const [name, text] of good) {
    await page.evaluate(() => document.getElementById("route-clear").click());
    await importFile(page, name, text);
    await page.locator("#route-file-message").getByText(`Imported 3 points from ${name}.`).waitFor();
    assert.deepEqual(await points(page), three, name);
    // The map shows the whole route.
    assert.ok(await inModule(page, "map.js", (m, p) => p.every((q) => m.map.getBounds().contains(q)), three), name);
  }
  const bad = [
    ["notes.gpx", "just some words", /Import a GPX or KML file \(notes\.gpx is neither/],
    ["broken.gpx", "<gpx><trk><trkseg><trkpt", /Import a GPX or KML file/],
    ["empty.gpx", gpxTrack([]), /no track, route or points/],
    ["one.kml", kmlPoints([[1, 2]]), /single point/],
    ["far.gpx", gpxTrack([[95, 2], [48, 2]]), /Point 1: latitude 95 is out of range/],
    ["page.kml", "<html><body>hello</body></html>", /Import a GPX or KML file/],
  ];
  for (const [name, text, why] of bad) {
    await importFile(page, name, text);
    await page.locator("#route-file-message.bad").getByText(why).waitFor();
    assert.match(await page.locator("#route-file-message").textContent(), /^Nothing imported: /, name);
    assert.deepEqual(await points(page), three, name + " left the route alone");
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a plain GPX file's quick reading gives what the XML parser and toGeoJSON give", async () => {
  const { page } = await openRoute();
  const three = [[51.5007, -0.1246], [51.5033, -0.1196], [51.5081, -0.0759]];
  const head = '<?xml version="1.0"?>\n<gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1">';
  const cases = [
    ["timed track", gpxTrack(three, { timed: true })],
    ["route", gpxTrack(three, { rte: true })],
    ["segments, one of a single point", head + '<trk><name>A &amp; B</name><trkseg><trkpt lat="1" lon="2"/></trkseg>' +
      '<trkseg><trkpt lat="3" lon="4"></trkpt><trkpt lon=\'6\' lat=\'5\'><ele>3</ele></trkpt></trkseg></trk></gpx>'],
    ["track then route", head + '<rte><rtept lat="9" lon="9"/><rtept lat="8" lon="8"/></rte>' +
      '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="2" lon="2"/></trkseg></trk></gpx>'],
    ["a bad point", head + '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1" lon="200"/></trkseg></trk></gpx>'],
    ["a lone track point beside a route", head + '<trk><trkseg><trkpt lat="1" lon="1"/></trkseg></trk>' +
      '<rte><rtept lat="9" lon="9"/><rtept lat="8" lon="8"/><rtept lat="7" lon="7"/></rte></gpx>'],
    ["tracks far apart", head + '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1.001" lon="1"/></trkseg></trk>' +
      '<trk><trkseg><trkpt lat="2" lon="1"/><trkpt lat="2.001" lon="1"/></trkseg></trk></gpx>'],
    ["a track's segments far apart", head + '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1.001" lon="1"/></trkseg>' +
      '<trkseg><trkpt lat="2" lon="1"/><trkpt lat="2.001" lon="1"/></trkseg></trk></gpx>'],
    ["timed tracks and segments, some times missing", head +
      '<trk><trkseg><trkpt lat="1" lon="1"><ele>3</ele><time>2026-01-01T10:00:00Z</time></trkpt><trkpt lat="1.001" lon="1"/></trkseg>' +
      '<trkseg><trkpt lat="1.002" lon="1"><time>2026-01-01T10:01:00.500Z</time></trkpt><trkpt lat="1.003" lon="1"><time>2026-01-01T10:02:00Z</time></trkpt></trkseg></trk>' +
      '<trk><trkseg><trkpt lat="2" lon="1"><time>2026-01-02T08:00:00Z</time></trkpt><trkpt lat="2.001" lon="1"><time>2026-01-02T08:00:30Z</time></trkpt></trkseg></trk></gpx>'],
  ];
  for (const [what, text] of cases) {
    const both = await reader(page, (file, t) => {
      const attempt = (fn) => {
        try {
          const r = fn(t, "x.gpx");
          return { points: r.points, name: r.name, note: r.note, took: r.took, gaps: r.gaps, times: r.times,
            trackStarts: r.trackStarts };
        } catch (e) {
          return { error: e.message };
        }
      };
      return [attempt(file.read), attempt(file.readParsed)];
    }, text);
    assert.deepEqual(both[0], both[1], what);
  }
  // Times are seconds since the epoch, null where a point has none; each later track's
  // first point is named.
  const timed = await reader(page, (file, t) => {
    const r = file.read(t, "x.gpx");
    return { times: r.times, trackStarts: r.trackStarts };
  }, cases[cases.length - 1][1]);
  const at = (iso) => Date.parse(iso) / 1000;
  assert.deepEqual(timed, {
    times: [at("2026-01-01T10:00:00Z"), null, at("2026-01-01T10:01:00.500Z"), at("2026-01-01T10:02:00Z"), at("2026-01-02T08:00:00Z"), at("2026-01-02T08:00:30Z")],
    trackStarts: [4],
  });
  await page.close();
});

test("a file with a track and a route gives what play takes, saying which; empty KML coordinates are skipped", async () => {
  const { page } = await openRoute();
  const head = '<?xml version="1.0"?>\n<gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1">';
  const kmlHead = '<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2"><Document><Placemark><gx:Track>';
  const cases = [
    ["a track and a route", head + '<rte><rtept lat="9" lon="9"/><rtept lat="8" lon="8"/></rte>' +
      '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1.001" lon="1"/></trkseg></trk></gpx>',
      [[1, 1], [1.001, 1]], "Took the track; the file's route (2 points) is left out."],
    ["a lone track point beside a route", head + '<trk><trkseg><trkpt lat="1" lon="1"/></trkseg></trk>' +
      '<rte><rtept lat="9" lon="9"/><rtept lat="8" lon="8"/><rtept lat="7" lon="7"/></rte></gpx>',
      [[9, 9], [8, 8], [7, 7]], "The file's track has only 1 point: took its route (3 points) instead."],
    ["tracks far apart", head + '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1.001" lon="1"/></trkseg></trk>' +
      '<trk><trkseg><trkpt lat="2" lon="1"/><trkpt lat="2.001" lon="1"/></trkseg></trk></gpx>',
      [[1, 1], [1.001, 1], [2, 1], [2.001, 1]], "Joined across a gap of 111 km between track 1 and track 2 in a straight line."],
    // A pause in a recording is no gap between tracks: play joins a track's segments.
    ["a track's segments far apart", head + '<trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1.001" lon="1"/></trkseg>' +
      '<trkseg><trkpt lat="2" lon="1"/><trkpt lat="2.001" lon="1"/></trkseg></trk></gpx>',
      [[1, 1], [1.001, 1], [2, 1], [2.001, 1]], ""],
    ["a gx:Track with empty coordinates", kmlHead + "<when>2026-01-01T10:00:00Z</when><when>2026-01-01T10:00:10Z</when>" +
      "<when>2026-01-01T10:00:20Z</when><gx:coord>1 2 0</gx:coord><gx:coord/><gx:coord>1.001 2.001 0</gx:coord>" +
      "</gx:Track></Placemark></Document></kml>", [[2, 1], [2.001, 1.001]], ""],
  ];
  for (const [what, text, want, note] of cases) {
    const got = await reader(page, (file, t) => {
      try {
        const r = file.read(t, "x");
        return { points: r.points, note: r.note };
      } catch (e) {
        return { error: e.message };
      }
    }, text);
    assert.deepEqual(got, { points: want, note: note }, what);
  }
  await page.close();
});

test("tracks a kilometre or more apart join only when the person says so, asked in the page; close ones join at once", async () => {
  const { page, problems } = await openRoute();
  const head = '<?xml version="1.0"?>\n<gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1">';
  const gpxTracks = (lines) => head + lines.map((line) => "<trk><trkseg>" +
    line.map(([lat, lng]) => `<trkpt lat="${lat}" lon="${lng}"/>`).join("") + "</trkseg></trk>").join("") + "</gpx>";
  const first = [[48.85, 2.35], [48.851, 2.35]];
  const far = [[48.851, 2.4183], [48.852, 2.4183]]; // 5 km east of the first track's end
  const near = [[48.851, 2.354], [48.852, 2.354]]; // 300 m east
  const three = [[51.5007, -0.1246], [51.5033, -0.1196], [51.5081, -0.0759]];
  await importFile(page, "three.gpx", gpxTrack(three));
  await page.locator("#route-file-message").getByText("Imported 3 points from three.gpx.").waitFor();

  const dialog = page.getByRole("dialog", { name: "Join the tracks of gaps.gpx?" });
  const message = page.locator("#route-file-message");
  // Each way of saying no leaves the route as it was.
  for (const [how, refuse] of [["Escape", () => page.keyboard.press("Escape")],
    ["Cancel", () => dialog.getByRole("button", { name: "Cancel" }).click()]]) {
    await importFile(page, "gaps.gpx", gpxTracks([first, far]));
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator("li").allTextContents(), ["5.00 km between track 1 and track 2"], how);
    // The question has the keyboard: its first answer is focused.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Join into one route", how);
    await refuse();
    await message.getByText("Nothing imported from gaps.gpx: the route is as it was.").waitFor();
    assert.equal(await dialog.count(), 0, how);
    assert.deepEqual(await points(page), three, how);
  }

  // Enter takes the first answer: the tracks as one route, the gap said.
  await importFile(page, "gaps.gpx", gpxTracks([first, far]));
  await dialog.waitFor();
  await page.keyboard.press("Enter");
  await message.getByText("Imported 4 points from gaps.gpx. Joined across a gap of 5.00 km between track 1 and track 2 in a straight line.").waitFor();
  assert.deepEqual(await points(page), [...first, ...far]);

  // Or the tracks before the first far gap only.
  await importFile(page, "gaps.gpx", gpxTracks([first, near, far]));
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator("li").allTextContents(), [/* the 300 m gap is not asked about */ "4.71 km between track 2 and track 3"]);
  await dialog.getByRole("button", { name: "Only tracks 1–2" }).click();
  await message.getByText("Imported 4 points from gaps.gpx. Took tracks 1–2 only; the 2 points after the gap of 4.71 km are left out.").waitFor();
  assert.deepEqual(await points(page), [...first, ...near]);

  // Tracks closer than a kilometre are joined without a question.
  await importFile(page, "close.gpx", gpxTracks([first, near]));
  await message.getByText("Imported 4 points from close.gpx.", { exact: true }).waitFor();
  assert.equal(await dialog.count(), 0);
  assert.equal(await page.locator("dialog").count(), 0);
  assert.deepEqual(await points(page), [...first, ...near]);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the exported GPX imports back as the same route", async () => {
  const { page } = await openRoute();
  for (const route of [wander(3), wander(150)]) {
    await importFile(page, "walk.gpx", gpxTrack(route));
    await page.locator("#route-file-message").getByText(`Imported ${route.length} points from walk.gpx.`).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#route-export").click()]);
    assert.match(download.suggestedFilename(), /^qorl-route-\d{4}-\d\d-\d\d\.gpx$/);
    const text = readFileSync(await download.path(), "utf8");
    assert.equal(text.match(/<trkpt /g).length, route.length);
    await page.evaluate(() => document.getElementById("route-clear").click());
    assert.deepEqual(await points(page), []);
    await importFile(page, "back.gpx", text);
    await page.locator("#route-file-message").getByText(`Imported ${route.length} points from back.gpx.`).waitFor();
    assert.deepEqual(await points(page), route);
  }
  // A long track is drawn as a line with its ends marked, not as 150 markers.
  assert.equal(await page.locator(".route-wp").count(), 0);
  assert.equal(await page.locator(".route-end").count(), 2);
  assert.equal(await page.locator("#route-count").textContent(), "150 points");
  await page.close();
});

test("the Route card fits the window at 940x640 and 1280x800", async () => {
  for (const size of [{ width: 940, height: 640 }, { width: 1280, height: 800 }]) {
    const { page, problems } = await openRoute({ size });
    await importFile(page, "walk.gpx", gpxTrack(wander(4, 48.8566, 2.3522).map(([a, b], i) => [a + i * 0.002, b])));
    await page.locator("#route-count").getByText("4 waypoints").waitFor();
    const fits = await page.evaluate(() => {
      const tabs = [...document.querySelectorAll('.tabs [role="tab"]')].map((t) => t.getBoundingClientRect());
      return {
        noSideways: document.documentElement.scrollWidth <= window.innerWidth,
        oneRowOfTabs: tabs.every((r) => r.top === tabs[0].top && r.right <= document.querySelector(".side").getBoundingClientRect().right),
        cardInside: document.querySelector("#panel-route").scrollWidth <= document.querySelector("#panel-route").clientWidth,
      };
    });
    assert.deepEqual(fits, { noSideways: true, oneRowOfTabs: true, cardInside: true }, `${size.width}x${size.height}`);
    await page.screenshot({ path: join(buildDir(), "screenshots", `route-${size.width}x${size.height}.png`) });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("Start moves the phone's marker along the line with the time left; Pause, Resume, a new speed and Stop", async () => {
  const ready = await fetch(service.base + "/api/ready", { method: "POST" });
  assert.equal(ready.status, 200, await ready.text());
  const { page, problems } = await openRoute({ at: [48.87, 2.35], zoom: 12 });
  const route = [[48.85, 2.35], [48.89, 2.35]]; // 4.4 km: five minutes at 50 km/h
  await importFile(page, "north.gpx", gpxTrack(route));
  await page.locator(".speed-choices label").filter({ hasText: "Drive" }).click();
  await page.locator("#route-start").click();
  const progress = page.locator("#route-progress-line");
  await progress.getByText(/^Moving along the route: [\d.]+ % of .+ · .+ left$/).waitFor({ timeout: 30000 });
  assert.ok(service.calls().some((c) => c.includes("play")), JSON.stringify(service.calls()));
  // The phone's dot travels north along the line between polls.
  const maps = await pageModule(page, "map.js");
  const dot = () => maps.evaluate((m) => m.phoneMarker && m.phoneMarker.getLatLng().lat);
  await page.waitForFunction((m) => m.phoneMarker, maps);
  const first = await dot();
  await page.waitForFunction(([m, lat]) => m.phoneMarker && m.phoneMarker.getLatLng().lat > lat, [maps, first], { timeout: 15000 });
  assert.ok((await dot()) <= route[1][0] + 1e-6);
  await page.screenshot({ path: join(buildDir(), "screenshots", "route-playing-940x640.png") });

  await page.locator("#route-pause").click();
  await progress.getByText(/^Paused at [\d.]+ %/).waitFor({ timeout: 30000 });
  await page.locator("#route-pause").getByText("Resume").waitFor();
  await page.locator("#route-pause").click();
  await progress.getByText(/^Moving along the route/).waitFor({ timeout: 30000 });
  // Another speed applies to the route playing, from where it is.
  await page.locator(".speed-choices label").filter({ hasText: "Walk" }).click();
  await page.locator("#route-message.ok").getByText("Speed changed to 5.0 km/h").waitFor({ timeout: 30000 });
  const retimed = await (await fetch(service.base + "/api/location")).json();
  assert.ok(Math.abs(retimed.route.speed - 5 / 3.6) < 1e-9, JSON.stringify(retimed.route));
  assert.equal(retimed.route.state, "playing");
  await page.locator("#route-stop").click();
  // The service's answer shows, and with nothing playing there is nothing to stop.
  await page.locator("#route-message.ok").waitFor({ timeout: 30000 });
  await page.waitForFunction(() => document.body.dataset.busy === "false" &&
    document.getElementById("route-stop").getAttribute("aria-disabled") === "true", null, { timeout: 30000 });
  // Stopped, the phone holds a point of the line.
  const held = await (await fetch(service.base + "/api/location")).json();
  assert.equal(held.state, "holding");
  assert.ok(held.lat >= route[0][0] - 1e-6 && held.lat <= route[1][0] + 1e-6, JSON.stringify(held));
  // The Route tab itself offers the way back.
  const back = page.getByRole("button", { name: "Back to real location" });
  assert.equal(await back.getAttribute("aria-disabled"), "false");
  await back.click();
  await page.locator("#route-message").getByText(/^Cleared/).waitFor({ timeout: 30000 });
  assert.equal((await (await fetch(service.base + "/api/location")).json()).state, "none");
  await page.waitForFunction(() => document.getElementById("route-back").getAttribute("aria-disabled") === "true");
  assert.deepEqual(problems, []);
  await page.close();
});

// "Moving along the route: 0.4 % of 11.35 km · 13 min 33 s left" as numbers.
function readProgress(text) {
  const m = text.match(/^Moving along the route: ([\d.]+) % of (.+) · (.+) left$/);
  if (!m) throw new Error("unexpected progress: " + text);
  let seconds = 0;
  for (const [, n, unit] of m[3].matchAll(/(\d+) (h|min|s)\b/g)) seconds += Number(n) * { h: 3600, min: 60, s: 1 }[unit];
  return { pct: Number(m[1]), distance: m[2], left: m[3], seconds };
}

test("the progress line says what the start message said and moves from the first second", async () => {
  const ready = await fetch(service.base + "/api/ready", { method: "POST" });
  assert.equal(ready.status, 200, await ready.text());
  const { page, problems } = await openRoute({ at: [48.85, 2.35], zoom: 11 });
  await importFile(page, "long.gpx", gpxTrack([[48.80, 2.35], [48.902, 2.35]])); // about 11 km
  await page.locator(".speed-choices label").filter({ hasText: "Drive" }).click();
  const planned = await page.locator("#route-summary").textContent();
  await page.locator("#route-start").click();
  await page.locator("#route-message.ok").getByText(/^Route started: /).waitFor({ timeout: 30000 });
  const started = (await page.locator("#route-message").textContent()).match(/^Route started: (.+ km), (\d+ min \d\d s)$/);
  assert.ok(started, await page.locator("#route-message").textContent());
  // The summary before the start gave the same figures.
  assert.equal(planned, `${started[1]} · ${started[2]} at 50 km/h`);
  const total = readProgress("Moving along the route: 0 % of x · " + started[2] + " left").seconds;
  const line = page.locator("#route-progress-line");
  await line.getByText(/^Moving along the route/).waitFor({ timeout: 10000 });
  const first = readProgress(await line.textContent());
  assert.equal(first.distance, started[1]);
  assert.ok(first.seconds <= total && first.seconds >= total - 15, `${first.left} against ${started[2]}`);
  // Within seconds of the start, the share is above nothing and the line moves on.
  await page.waitForFunction((was) => {
    const text = document.getElementById("route-progress-line").textContent;
    const pct = Number((text.match(/: ([\d.]+) %/) || [])[1]);
    return text !== was && pct > 0;
  }, await line.textContent(), { timeout: 10000 });
  const later = readProgress(await line.textContent());
  assert.ok(later.pct > 0 && later.pct < 5, JSON.stringify(later));
  assert.ok(later.seconds < total, JSON.stringify(later));
  assert.ok(Math.abs((later.pct / 100) * total - (total - later.seconds)) <= 2, JSON.stringify(later));
  await fetch(service.base + "/api/clear", { method: "POST" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("an imported track with times replays at them, as recorded; a speed plays it evenly instead", async () => {
  const ready = await fetch(service.base + "/api/ready", { method: "POST" });
  assert.equal(ready.status, 200, await ready.text());
  const { page, problems } = await openRoute({ at: [48.851, 2.35], zoom: 15 });
  // Three points 100 m apart, recorded a minute and then two minutes apart.
  const at = [["48.85", "10:00:00"], ["48.8509", "10:01:00"], ["48.8518", "10:03:00"]];
  const rows = at.map(([lat, t]) => `<trkpt lat="${lat}" lon="2.35"><time>2026-01-01T${t}Z</time></trkpt>`).join("");
  const text = '<?xml version="1.0"?><gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1">' +
    `<trk><name>Timed</name><trkseg>${rows}</trkseg></trk></gpx>`;
  await importFile(page, "timed.gpx", text);
  await page.locator("#route-file-message").getByText("It keeps its own times (3 min 00 s)").waitFor();
  const own = page.getByRole("radio", { name: /Its own times/ });
  assert.ok(await own.isChecked());
  assert.equal(await page.locator("#route-times-shown").textContent(), "recorded 3 min 00 s");
  assert.equal(await page.locator("#route-summary").textContent(), "200 m · 3 min 00 s as recorded");
  assert.ok(await page.locator("#route-loop").isDisabled());
  await page.locator("#route-start").click();
  await page.locator("#route-message.ok").getByText("Route started: 200 m, 3 min 00 s").waitFor({ timeout: 30000 });
  const playing = (await (await fetch(service.base + "/api/location")).json()).route;
  assert.equal(playing.seconds, 180);
  // A speed instead: the same points, evenly at 5 km/h.
  await page.locator(".speed-choices label").filter({ hasText: "Walk" }).click();
  assert.equal(await page.locator("#route-summary").textContent(), "200 m · 2 min 24 s at 5 km/h");
  await page.locator("#route-start").click();
  await page.locator("#route-message.ok").getByText("Route started: 200 m, 2 min 24 s").waitFor({ timeout: 30000 });
  // Cleared, there are no recorded times to keep; a track without times offers none.
  await page.evaluate(() => document.getElementById("route-clear").click());
  assert.equal(await page.locator("#route-times-choice").isHidden(), true);
  await importFile(page, "plain.gpx", gpxTrack([[48.85, 2.35], [48.8509, 2.35]]));
  await page.locator("#route-file-message").getByText("Imported 2 points from plain.gpx.").waitFor();
  assert.equal(await page.locator("#route-times-choice").isHidden(), true);
  assert.equal(await page.locator("#route-file-message").textContent(), "Imported 2 points from plain.gpx.");
  await fetch(service.base + "/api/clear", { method: "POST" });
  assert.deepEqual(problems, []);
  await page.close();
});
