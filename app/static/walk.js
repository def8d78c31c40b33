// Walking the held point: W, A, S and D on the focused map (the arrow keys too while
// "Arrow keys walk" is on; otherwise they pan the map as ever) and the pad's four
// buttons walk while held down, at a speed chosen from the Route tab's own presets.
// The service walks only while asked (POST /api/walk every second; a walk not renewed
// for three seconds stops by itself), so letting go, leaving the window or closing the
// page stops it; letting go also says so at once (POST /api/walk/stop). While it walks
// the page reads the held point itself at the walk's pace and draws the heading from
// it. Through the command line's holder walking is not possible: the pad says why.
import { el, byId, setEnabled, enabled } from "./dom.js";
import { get, post, replyText } from "./api.js";
import * as state from "./state.js";
import * as status from "./status.js";
import * as maps from "./map.js";

const RENEW_MS = 1000; // well under the service's three seconds
const LINE_PX = 70; // the heading line's length on the screen
const KEYS = { w: 0, d: 90, s: 180, a: 270 };
const ARROWS = { ArrowUp: 0, ArrowRight: 90, ArrowDown: 180, ArrowLeft: 270 };
const NEEDS_SESSION =
  "Walking needs the resident location session: the device toolkit's own Python and its library " +
  "(install it with pip into .venv). Teleports and routes work as usual.";
const NOTHING_HELD = "Teleport first, then walk from the held point.";

const note = byId("walk-note");
const mode = byId("walk-mode");
const buttons = Array.from(document.querySelectorAll("#walk-pad .walk-dir"));

// ---- speed: the Route tab's presets, read from its list ----

const speedSelect = byId("walk-speed");
const custom = byId("walk-custom");
for (const input of document.querySelectorAll('input[name="route-speed"]')) {
  // A walk goes at a speed: the presets and a custom one, not a track's own times.
  if (input.value !== "custom" && !Number.isFinite(Number(input.value))) continue;
  const label = input.closest("label");
  const name = label.querySelector(".name").textContent;
  const shown = input.value === "custom" ? name : name + " · " + label.querySelector("small").textContent;
  speedSelect.append(el("option", { value: input.value }, shown));
}
speedSelect.addEventListener("change", () => {
  custom.hidden = speedSelect.value !== "custom";
  if (walking) renew();
});
custom.addEventListener("change", () => walking && renew());

// Metres per second, or null (the note says why) for a custom value out of range.
function speed() {
  const kmh = Number(speedSelect.value === "custom" ? custom.value.trim() : speedSelect.value);
  const ok = Number.isFinite(kmh) && kmh >= 0.1 && kmh <= 1000;
  custom.setAttribute("aria-invalid", String(!ok));
  return ok ? kmh / 3.6 : null;
}

// ---- what is held down, and the heading it makes ----

const held = new Map(); // key or button -> heading in degrees

// The heading of every direction held at once (W and D: north-east), or null when
// they cancel out or none is held.
function heading() {
  let x = 0;
  let y = 0;
  for (const h of held.values()) {
    x += Math.sin((h * Math.PI) / 180);
    y += Math.cos((h * Math.PI) / 180);
  }
  if (Math.hypot(x, y) < 1e-9) return null;
  return ((Math.atan2(x, y) * 180) / Math.PI + 360) % 360;
}

// ---- the walk ----

let walking = false; // this page asked the service to walk
let renewTimer = null;
let readTimer = null;
let readMs = 1000;

function canWalk(v) {
  return Boolean(v.online && v.held.state === "holding" && (!v.route || v.route.state === "ended") &&
    state.facts.status && state.facts.status.holder === "session");
}

async function renew() {
  const h = heading();
  const s = speed();
  if (s === null) say("Enter a custom speed from 0.1 to 1,000 km/h.", true);
  if (h === null || s === null) return stop();
  const r = await post("/api/walk", { heading: h, speed: s }).catch(() => ({ status: 0, body: null }));
  if (!walking) return; // let go meanwhile: the stop is on its way
  if (r.status !== 200) {
    say(r.status === 0 ? "The Qorl service is not answering." : replyText(r), true);
    return halt();
  }
  say(r.body.message, false);
  const w = r.body.walk;
  if (w && typeof w.interval === "number") readMs = Math.max(250, w.interval * 1000);
  if (!readTimer) readTimer = setTimeout(read, readMs);
  drawHeading();
}

function start() {
  if (!canWalk(state.view())) return;
  if (!walking) {
    walking = true;
    document.body.classList.add("walking");
    renewTimer = setInterval(renew, RENEW_MS);
  }
  renew();
}

// Ends this page's walk here, without telling the service.
function halt() {
  walking = false;
  document.body.classList.remove("walking");
  clearInterval(renewTimer);
  clearTimeout(readTimer);
  renewTimer = readTimer = null;
  held.clear();
  for (const b of buttons) b.classList.remove("down");
  drawHeading();
}

async function stop() {
  if (!walking) return;
  halt();
  const r = await post("/api/walk/stop").catch(() => ({ status: 0, body: null }));
  if (r.status === 200) say(r.body.message, false);
  status.poll();
}

// The held point, at the walk's pace: the events leave the steps out.
async function read() {
  readTimer = null;
  if (!walking) return;
  try {
    const r = await get("/api/location", 5000);
    if (r.status === 200 && r.body && typeof r.body.state === "string") state.update({ location: r.body });
  } catch (e) {
    // the next renewal tells whether the service is away
  }
  drawHeading();
  if (walking) readTimer = setTimeout(read, readMs);
}

function press(key, h) {
  const had = held.size > 0;
  held.set(key, h);
  if (!had) start();
  else if (walking) renew();
}

function release(key) {
  if (!held.delete(key)) return;
  if (held.size === 0 || heading() === null) stop();
  else if (walking) renew();
}

// ---- the heading on the map ----

let line = null;

// The point metres away from at on the heading, on the sphere the map draws.
function ahead(at, h, metres) {
  const r = Math.PI / 180;
  const d = metres / 6371008.8;
  const lat = at.lat * r;
  const t = h * r;
  const lat2 = Math.asin(Math.sin(lat) * Math.cos(d) + Math.cos(lat) * Math.sin(d) * Math.cos(t));
  const lng2 = at.lng * r + Math.atan2(Math.sin(t) * Math.sin(d) * Math.cos(lat), Math.cos(d) - Math.sin(lat) * Math.sin(lat2));
  return [lat2 / r, lng2 / r];
}

function drawHeading() {
  const map = maps.map;
  if (!map) return;
  const v = state.view();
  const h = heading();
  if (!walking || h === null || v.held.state !== "holding") {
    if (line) line.remove();
    line = null;
    return;
  }
  const at = { lat: v.held.lat, lng: v.held.lng };
  const metresPerPixel = (40075016.686 * Math.cos((at.lat * Math.PI) / 180)) / Math.pow(2, map.getZoom() + 8);
  const points = [[at.lat, at.lng], ahead(at, h, LINE_PX * metresPerPixel)];
  if (!line) {
    line = L.polyline(points, { className: "walk-heading", weight: 4, interactive: false }).addTo(map);
  } else {
    line.setLatLngs(points);
  }
}

// ---- keys on the map, and the pad ----

function mapFocused() {
  const map = maps.map;
  return Boolean(map && map.getContainer().contains(document.activeElement));
}

// Seen before Leaflet's own handler (capture on the page), so that arrows that walk
// do not also pan.
document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || !mapFocused()) return;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const h = key in KEYS ? KEYS[key] : mode.getAttribute("aria-pressed") === "true" && key in ARROWS ? ARROWS[key] : null;
  if (h === null) return;
  e.preventDefault();
  e.stopPropagation();
  if (!canWalk(state.view())) return say(whyNot(state.view()), false);
  if (!e.repeat || !held.has(key)) press(key, h);
}, true);

document.addEventListener("keyup", (e) => {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (held.has(key)) {
    e.stopPropagation();
    release(key);
  }
}, true);

// A key let go in another window never comes back as a keyup here.
window.addEventListener("blur", () => stop());
document.addEventListener("visibilitychange", () => document.hidden && stop());

for (const b of buttons) {
  const h = Number(b.dataset.heading);
  const key = "pad" + h;
  const down = (e) => {
    if (!enabled(b)) return;
    if (e.type === "pointerdown") b.setPointerCapture(e.pointerId);
    b.classList.add("down");
    press(key, h);
  };
  const up = () => {
    b.classList.remove("down");
    release(key);
  };
  b.addEventListener("pointerdown", down);
  b.addEventListener("pointerup", up);
  b.addEventListener("pointercancel", up);
  b.addEventListener("lostpointercapture", up);
  b.addEventListener("keydown", (e) => {
    if ((e.key === " " || e.key === "Enter") && !e.repeat) {
      e.preventDefault();
      down(e);
    }
  });
  b.addEventListener("keyup", (e) => {
    if (e.key === " " || e.key === "Enter") up();
  });
  b.addEventListener("contextmenu", (e) => e.preventDefault()); // a long touch
}

mode.addEventListener("click", () => {
  const on = mode.getAttribute("aria-pressed") !== "true";
  mode.setAttribute("aria-pressed", String(on));
  for (const key of Object.keys(ARROWS)) release(key);
});

// ---- what the pad says ----

let told = null; // {text, bad}: the last walk answer, shown while it is current

function say(text, bad) {
  told = text ? { text: text, bad: bad } : null;
  render(state.view());
}

function whyNot(v) {
  const s = state.facts.status;
  if (s && s.holder === "command") return NEEDS_SESSION;
  if (!v.online) return "Walking waits for the service to answer.";
  if (v.route && v.route.state !== "ended") return "A route moves the phone: stop it to walk.";
  return NOTHING_HELD;
}

function render(v) {
  const can = canWalk(v);
  for (const b of buttons) setEnabled(b, can);
  const s = state.facts.status;
  const fallback = Boolean(s && s.holder === "command");
  byId("walk-pad").classList.toggle("unavailable", fallback);
  if (walking && !can) halt();
  if (told && (told.bad || can)) {
    note.textContent = told.text;
    note.classList.toggle("bad", told.bad);
  } else {
    note.textContent = can ? "Hold a direction, or W A S D on the map." : whyNot(v);
    note.classList.remove("bad");
  }
  drawHeading();
}

state.onChange(render);
maps.onStart((map) => map.on("zoomend", drawHeading));
render(state.view());
