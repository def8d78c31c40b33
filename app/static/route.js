// The Route mode: waypoints added by clicking the map (while the Route tab is open),
// dragged to move, removed from their list or by right-clicking them; or a GPX or KML
// file imported whole. The line is drawn on the map with its length and the time it
// takes at the chosen speed; Start sends it to POST /api/route, Pause/Resume and Stop
// to their routes, a speed chosen while it plays to POST /api/route/speed, and the service's answer about the route playing (GET
// /api/location's "route") draws the progress. The phone's own dot, moved by every
// poll, travels along the line. The route can be saved as a GPX file built here.
import { el, byId, setEnabled, enabled, download } from "./dom.js";
import { get } from "./api.js";
import { fill } from "./errors.js";
import * as file from "./routefile.js";
import * as words from "./routetext.js";
import * as maps from "./map.js";
import * as state from "./state.js";
import * as work from "./work.js";
import * as pin from "./pin.js";
import { ask } from "./ask.js";

// Beyond this many points (an imported track) each one is no longer a marker and a
// row of the list: the line alone shows them, with its two ends marked.
const EDITABLE_MAX = 100;
const MAP_LABEL = byId("map").getAttribute("aria-label");
const ROUTE_MAP_LABEL = "Map: click to add a waypoint to the route; arrow keys pan, plus and minus zoom";

let points = []; // [[lat, lng], ...]: the route being drawn
let name = ""; // the imported file's route name, for the export
let line = null; // the Leaflet polyline
let markers = null; // the Leaflet layer of waypoint markers
let revision = 0; // the service's route revision last fetched
// An imported track's own times: {times, starts, seconds} (see routefile.js's read),
// while its points are as imported; null otherwise.
let recorded = null;

// ---- speed ----

// km/h chosen, or null with the reason when the custom value is not a speed;
// `times` when the track is to keep its own times.
function speed() {
  const choice = document.querySelector('input[name="route-speed"]:checked');
  if (choice && choice.value === "times") return { kmh: null, error: null, times: Boolean(recorded) };
  if (!choice || choice.value !== "custom") return { kmh: Number(choice ? choice.value : 5), error: null };
  const raw = byId("route-custom").value.trim();
  const kmh = Number(raw);
  if (raw === "" || !Number.isFinite(kmh) || kmh < 0.1) return { kmh: null, error: "Enter a speed of at least 0.1 km/h." };
  if (kmh > 1000) return { kmh: null, error: "Enter a speed of at most 1,000 km/h." };
  return { kmh: kmh, error: null };
}

const kmhText = (kmh) => (Math.round(kmh * 10) / 10).toLocaleString("en") + " km/h";

// ---- drawing ----

function icon(n) {
  return L.divIcon({ className: "route-wp", iconSize: [22, 22], html: "<span>" + n + "</span>" });
}

function endIcon(kind) {
  return L.divIcon({ className: "route-end route-end-" + kind, iconSize: [14, 14], html: "<span></span>" });
}

function drawMarkers() {
  markers.clearLayers();
  if (points.length > EDITABLE_MAX) {
    L.marker(points[0], { icon: endIcon("start"), interactive: false, keyboard: false }).addTo(markers);
    L.marker(points[points.length - 1], { icon: endIcon("finish"), interactive: false, keyboard: false }).addTo(markers);
    return;
  }
  points.forEach((p, i) => {
    const m = L.marker(p, {
      icon: icon(i + 1),
      draggable: true,
      keyboard: true,
      title: "Waypoint " + (i + 1) + " (drag to move, right-click or Delete to remove)",
      alt: "Waypoint " + (i + 1),
    });
    m.on("drag", () => {
      const at = m.getLatLng();
      const moved = points.slice();
      moved[i] = [at.lat, at.lng];
      line.setLatLngs(moved);
    });
    m.on("dragend", () => {
      const at = m.getLatLng();
      points[i] = [at.lat, at.lng];
      keepTimes(null); // a moved point has no recorded time
      changed();
    });
    m.on("contextmenu", (e) => {
      L.DomEvent.preventDefault(e.originalEvent);
      remove(i);
    });
    m.on("keydown", (e) => {
      if (e.originalEvent.key === "Delete" || e.originalEvent.key === "Backspace") remove(i);
    });
    m.addTo(markers);
  });
}

function draw() {
  const map = maps.map;
  if (!map) return;
  if (!line) {
    line = L.polyline([], { className: "route-line", weight: 4, opacity: 0.85, interactive: false }).addTo(map);
    markers = L.layerGroup().addTo(map);
  }
  line.setLatLngs(points);
  drawMarkers();
}

function fit() {
  const map = maps.map;
  if (!map || points.length === 0) return;
  if (points.length === 1) map.panTo(points[0]);
  else map.fitBounds(L.latLngBounds(points), { padding: [30, 30], maxZoom: 16 });
}

// ---- the panel ----

function listRow(p, i) {
  const remove_ = el("button", { type: "button", class: "btn btn-small", "aria-label": "Remove waypoint " + (i + 1), title: "Remove" }, "✕");
  remove_.addEventListener("click", () => remove(i));
  return el("li", {}, el("span", { class: "wp-n" }, String(i + 1)), el("span", { class: "mono wp-at" }, pin.text(p[0], p[1])), remove_);
}

function renderPoints() {
  const count = points.length;
  const badge = byId("route-count");
  badge.textContent = count === 0 ? "No waypoints"
    : count > EDITABLE_MAX ? count.toLocaleString("en") + " points"
      : count + (count === 1 ? " waypoint" : " waypoints");
  badge.className = "badge " + (count >= 2 ? "badge-ok" : "badge-wait");
  const list = byId("route-points");
  list.hidden = count === 0 || count > EDITABLE_MAX;
  list.replaceChildren(...(list.hidden ? [] : points.map(listRow)));
  renderSummary();
}

function renderSummary() {
  const s = speed();
  const custom = byId("route-speed-custom").checked;
  byId("route-custom-row").hidden = !custom;
  byId("route-custom-shown").textContent = custom && s.kmh ? kmhText(s.kmh) : "km/h";
  byId("route-speed-error").textContent = s.error || "";
  byId("route-custom").setAttribute("aria-invalid", String(Boolean(s.error)));
  const summary = byId("route-summary");
  if (points.length < 2) {
    summary.textContent = points.length === 0 ? "" : "Add one more waypoint to make a route.";
    return;
  }
  const metres = file.length(points);
  byId("route-loop").disabled = Boolean(s.times);
  if (s.times) {
    summary.textContent = words.distanceText(metres) + " · " + words.durationText(recorded.seconds) + " as recorded";
    return;
  }
  const loop = byId("route-loop").value;
  const lap = loop === "back_and_forth" ? " each way" : loop === "round" ? " a round" : "";
  summary.textContent = words.distanceText(metres) + lap +
    (s.kmh ? " · " + words.durationText(metres / (s.kmh / 3.6)) + " at " + kmhText(s.kmh) : "");
}

function render(v) {
  v = v || state.view();
  const r = v.route;
  const live = Boolean(r && (r.state === "playing" || r.state === "paused"));
  const s = speed();
  setEnabled(byId("route-start"), v.canMove && points.length >= 2 && (s.kmh !== null || s.times));
  byId("route-start").textContent = live ? "Start again" : "Start";
  const pause = byId("route-pause");
  pause.textContent = r && r.state === "paused" ? "Resume" : "Pause";
  setEnabled(pause, v.canMove && live);
  setEnabled(byId("route-stop"), v.canMove && live);
  // A stopped route holds its point: going back is one click away here too.
  setEnabled(byId("route-back"), v.canMove && v.held.state === "holding");
  setEnabled(byId("route-export"), points.length >= 2);
  setEnabled(byId("route-clear"), points.length > 0);
  renderProgress(r);
  fill(byId("route-message"), v.results.route);
  if (r && r.revision !== revision) fetchRoute(r.revision);
}

// The last route answer and when it came: between answers a playing route's line
// moves on every second by the page's clock, from the figures the service gave.
let shown = null;
let ticker = null;

function renderProgress(r) {
  const box = byId("route-progress");
  box.hidden = !r;
  if (!shown || shown.r !== r) {
    // A new answer (the page redraws for other reasons too: those keep the count).
    shown = r ? { r: r, at: performance.now() } : null;
    clearInterval(ticker);
    ticker = r && r.state === "playing" ? setInterval(() => shown && drawProgress(shown.r, performance.now() - shown.at), 1000) : null;
  }
  if (r) drawProgress(r, performance.now() - shown.at);
}

// The line and bar for the answer r, `ms` after it came.
function drawProgress(r, ms) {
  const now = words.standing(r, ms);
  const lapSeconds = Number(r.seconds) || 0;
  const pct = words.percentText(now.done, lapSeconds) + " of " + words.distanceText(r.metres);
  const left = words.durationText(now.seconds_left) + " left";
  const lap = r.loop && r.loop !== "none" && now.lap > 0 ? " · lap " + (now.lap + 1) : "";
  const lines = {
    playing: "Moving along the route: " + pct + " · " + left + lap,
    paused: "Paused at " + pct + " · " + left + lap,
    finished: "Arrived: the phone holds the route's last point.",
    ended: "The route stopped by itself at " + words.percentText(now.done, lapSeconds) + ": the phone went back to its real location (was it unplugged?).",
  };
  const text = lines[r.state] || "Route: " + r.state;
  const row = byId("route-progress-line");
  if (row.textContent !== text) row.textContent = text;
  byId("route-progress").className = "route-progress " + r.state;
  byId("route-bar").style.width = (r.state === "finished" ? 100 : now.done * 100) + "%";
}

// The service's route, fetched once per revision: after a reload (or a start from
// another window) the line drawn is the one the phone follows.
async function fetchRoute(rev) {
  revision = rev;
  try {
    const r = await get("/api/route", 20000);
    const b = r.body;
    if (r.status !== 200 || !b || !Array.isArray(b.points) || b.revision !== rev) return;
    const theirs = b.points.filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]));
    if (theirs.length < 2 || same(theirs, points)) return;
    points = theirs.map((p) => [p[0], p[1]]);
    name = "";
    keepTimes(null);
    changed();
    fit();
  } catch (e) {
    revision = 0; // asked again with the next poll
  }
}

function same(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (Math.abs(a[i][0] - b[i][0]) > 1e-9 || Math.abs(a[i][1] - b[i][1]) > 1e-9) return false;
  }
  return true;
}

// The track's own times, offered while its points are the ones imported.
function keepTimes(got) {
  recorded = got && got.times ? { times: got.times, starts: got.trackStarts, seconds: recordedSeconds(got.times, got.trackStarts) } : null;
  const choice = byId("route-speed-times");
  byId("route-times-choice").hidden = !recorded;
  byId("route-times-shown").textContent = recorded ? "recorded " + words.durationText(recorded.seconds) : "";
  if (recorded) choice.checked = true;
  else if (choice.checked) document.querySelector('input[name="route-speed"][value="5"]').checked = true;
}

// Seconds from the first to the last time of each track, added up (the service
// crosses the gaps between tracks at their pace and says the exact figure).
function recordedSeconds(times, starts) {
  let sum = 0;
  const bounds = [0, ...starts, times.length];
  for (let i = 1; i < bounds.length; i++) {
    const own = times.slice(bounds[i - 1], bounds[i]).filter((t) => t !== null);
    if (own.length) sum += Math.max(...own) - Math.min(...own);
  }
  return sum;
}

function changed() {
  if (recorded && recorded.times.length !== points.length) keepTimes(null);
  draw();
  renderPoints();
  render();
}

// ---- editing ----

function add(lat, lng) {
  if (points.length > EDITABLE_MAX) return; // an imported track is replaced, not edited point by point
  points.push([lat, lng]);
  changed();
}

function remove(i) {
  points.splice(i, 1);
  changed();
}

function fileSay(text, good) {
  fill(byId("route-file-message"), text ? { text: text, good: good } : null);
}

byId("route-add-centre").addEventListener("click", () => {
  const map = maps.map;
  if (!map) return fileSay("The map could not be loaded: import a GPX or KML file instead.", false);
  const c = map.getCenter();
  add(c.lat, c.lng);
});

byId("route-clear").addEventListener("click", () => {
  if (!enabled(byId("route-clear"))) return;
  points = [];
  name = "";
  keepTimes(null);
  fileSay("", true);
  changed();
});

byId("route-import").addEventListener("click", () => byId("route-file").click());
byId("route-file").addEventListener("change", async (e) => {
  const chosen = e.target.files && e.target.files[0];
  e.target.value = "";
  if (!chosen) return;
  if (chosen.size > file.MAX_BYTES) {
    return fileSay(`Nothing imported: ${chosen.name} is larger than ${file.MAX_BYTES / 1024 / 1024} MB.`, false);
  }
  let got;
  try {
    got = file.read(await chosen.text(), chosen.name);
  } catch (err) {
    if (!(err instanceof file.RouteFileError)) throw err;
    return fileSay("Nothing imported: " + err.message, false);
  }
  let note = got.note;
  let kept = got;
  if (got.gaps.length) {
    const answer = await askJoin(got, chosen.name);
    if (answer === null) return fileSay(`Nothing imported from ${chosen.name}: the route is as it was.`, true);
    if (answer === "first") {
      kept = firstPart(got);
      note = firstPartNote(got);
    }
  }
  points = kept.points;
  name = got.name || chosen.name.replace(/\.(gpx|kml)$/i, "");
  keepTimes(kept);
  changed();
  fit();
  fileSay(`Imported ${points.length.toLocaleString("en")} points from ${chosen.name}.` + (note ? " " + note : "") +
    (recorded ? ` It keeps its own times (${words.durationText(recorded.seconds)}); a speed plays it evenly instead.` : ""), true);
});

// Tracks (routes, lines) a kilometre or more apart would be crossed in a straight
// line when played as one: the person decides. "join", "first" or null (cancelled).
function askJoin(got, fileName) {
  const { kind, after } = got.gaps[0];
  const many = got.gaps.length > 1;
  return ask({
    title: `Join the ${kind}s of ${fileName}?`,
    text: `Played as one route, the phone would cross ${many ? "these gaps" : "this gap"} in a straight line:`,
    items: got.gaps.map((g) => g.text),
    answers: [
      { value: "join", label: "Join into one route" },
      { value: "first", label: after === 1 ? `Only ${kind} 1` : `Only ${kind}s 1–${after}` },
    ],
  });
}

// The tracks before the first far gap, with their times.
function firstPart(got) {
  const at = got.gaps[0].at;
  return Object.assign({}, got, {
    points: got.points.slice(0, at),
    times: got.times ? got.times.slice(0, at) : null,
    trackStarts: got.trackStarts.filter((s) => s < at),
  });
}

function firstPartNote(got) {
  const { kind, after } = got.gaps[0];
  const left = got.points.length - got.gaps[0].at;
  return (got.took ? got.took + " " : "") +
    `Took ${after === 1 ? kind + " 1" : kind + "s 1–" + after} only; the ${left === 1 ? "point" : left.toLocaleString("en") + " points"} after the gap of ${file.distanceText(got.gaps[0].metres)} ${left === 1 ? "is" : "are"} left out.`;
}

byId("route-export").addEventListener("click", () => {
  if (!enabled(byId("route-export"))) return;
  const stamp = new Date().toISOString().slice(0, 10);
  download(file.toGpx(points, name || "Qorl route " + stamp), "application/gpx+xml", `qorl-route-${stamp}.gpx`);
  fileSay(`Exported ${points.length.toLocaleString("en")} points as GPX.`, true);
});

for (const input of document.querySelectorAll('input[name="route-speed"]')) {
  input.addEventListener("change", () => {
    renderSummary();
    render();
    if (input.value === "custom") byId("route-custom").select();
    else applySpeed();
  });
}
byId("route-custom").addEventListener("input", () => {
  byId("route-speed-custom").checked = true;
  renderSummary();
  render();
});
// A typed speed applies once it is entered, not at every key.
byId("route-custom").addEventListener("change", () => applySpeed());
byId("route-loop").addEventListener("change", renderSummary);

// ---- playing ----

// Runs one request to a route of the service with its progress box and answer.
function act(label, path, body) {
  byId("route-busy-label").textContent = label;
  return work.send("route", "route-busy", "route-busy-seconds", path, body, {
    good: (r) => r.status === 200 && !(r.body && r.body.ok === false),
  });
}

byId("route-start").addEventListener("click", () => {
  const s = speed();
  if (!enabled(byId("route-start")) || (s.kmh === null && !s.times)) return;
  // With its own times, parts of the track without any are played at walking pace.
  act("Starting the route…", "/api/route", Object.assign({
    points: points.map((p) => [p[0], p[1]]),
    speed: (s.times ? 5 : s.kmh) + "km/h",
    loop: s.times ? "none" : byId("route-loop").value,
  }, s.times ? { times: recorded.times, track_starts: recorded.starts } : {}));
});

// A speed chosen while a route plays or is paused applies to it at once: the rest of
// the lap is retimed from where the phone is. A track replaying its own times keeps
// them; a speed takes over when it is started again.
function applySpeed() {
  const r = state.view().route;
  const s = speed();
  if (!r || (r.state !== "playing" && r.state !== "paused") || !(r.speed > 0) || !s.kmh) return;
  if (!enabled(byId("route-pause"))) return;
  act("Changing the speed…", "/api/route/speed", { speed: s.kmh + "km/h" });
}

byId("route-pause").addEventListener("click", () => {
  if (!enabled(byId("route-pause"))) return;
  const r = state.view().route;
  if (r && r.state === "paused") act("Resuming…", "/api/route/resume");
  else act("Pausing…", "/api/route/pause");
});

byId("route-back").addEventListener("click", () => {
  if (enabled(byId("route-back"))) act("Going back to the real location…", "/api/clear");
});

byId("route-stop").addEventListener("click", () => {
  if (enabled(byId("route-stop"))) act("Stopping…", "/api/route/stop");
});

// ---- the mode ----

// While the Route tab shows, the map's clicks add waypoints; elsewhere they move the pin.
document.addEventListener("qorl:tab", (e) => {
  const on = e.detail === "panel-route";
  maps.takeClicks(on ? add : null);
  byId("map").setAttribute("aria-label", on ? ROUTE_MAP_LABEL : MAP_LABEL);
  byId("map").classList.toggle("adding", on);
});

maps.onStart(() => draw());
state.onChange(render);
renderPoints();

// [[lat, lng], ...]: a copy of the route being drawn.
function waypoints() {
  return points.map((p) => p.slice());
}

// line: the Leaflet line, or null before the map.
export { waypoints, line };
