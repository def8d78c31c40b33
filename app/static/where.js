// The "Where to?" box: one text box for everything. Typing searches the offline
// gazetteer (GET /api/places) as you type; Enter also asks the online geocoder, whose
// results are listed below the offline ones. Pasted coordinates, map links, geo: URIs
// and plus codes are read by coords.js and offered as one result. Choosing a result
// (click, or arrows and Enter) pins it and moves the map there. The box and its list
// are an ARIA combobox and listbox; Escape closes the list, then clears the box.
//
// Also "Pin map centre", which puts the pin where the map is looking.
import { el, byId } from "./dom.js";
import * as pin from "./pin.js";
import * as maps from "./map.js";
import * as coords from "./coords.js";
import * as geocoder from "./geocoder.js";
import { sameSpot } from "./keep.js";

const QUERY_MAX = 200; // code points searched, as the service counts them
const PASTE_MAX = 2048; // a map link can be long; only a point is read from it
const OFFLINE_LIMIT = 8;
const TYPING_PAUSE_MS = 120;
const ZOOM = { point: 14, city: 12, online: 16 };

const box = byId("coords");
const list = byId("where-results");
const status = byId("where-status");
const error = byId("coords-error");

let full = ""; // the box's text, trimmed
let query = ""; // the text searched for: its first QUERY_MAX code points
let offline = []; // [{name, detail, lat, lng, kind}]
let online = null; // null: not asked for this query; else {places} or {error}
let point = null; // the pasted point, when the text is one
let options = []; // the choosable results in list order, each with its element
let active = -1;
let asked = 0; // the newest offline search's number; older answers are dropped
let typingTimer = null;
let onlineBusy = false;
let offlineDown = false; // the offline search failed for this query
let geocoderOn = false;
geocoder.available().then((on) => {
  geocoderOn = on;
});

const cap = (text) => Array.from(text).slice(0, QUERY_MAX).join("");

function say(text) {
  status.textContent = text;
}

// ---- the list ----

function open(isOpen) {
  const opening = isOpen && list.hidden;
  list.hidden = !isOpen;
  // The card sits in a scrolling column: bring the whole list into view.
  if (opening) list.scrollIntoView({ block: "nearest" });
  box.setAttribute("aria-expanded", String(isOpen));
  if (!isOpen) setActive(-1);
}

function setActive(index) {
  if (options[active]) options[active].node.setAttribute("aria-selected", "false");
  active = index;
  const option = options[active];
  if (option) {
    option.node.setAttribute("aria-selected", "true");
    box.setAttribute("aria-activedescendant", option.node.id);
    option.node.scrollIntoView({ block: "nearest" });
  } else {
    box.removeAttribute("aria-activedescendant");
  }
}

function optionNode(result, index) {
  const node = el("div", { role: "option", id: "where-option-" + index, class: "where-option", "aria-selected": "false" },
    el("span", { class: "where-name" }, result.name),
    result.detail ? el("span", { class: "where-detail" }, result.detail) : "");
  // Pressing must not take the focus from the box before the click chooses.
  node.addEventListener("mousedown", (e) => e.preventDefault());
  node.addEventListener("click", () => choose(result));
  return node;
}

function group(label, results, extra) {
  if (results.length === 0 && !extra) return null;
  const head = el("div", { class: "where-head", role: "presentation" }, label);
  const nodes = results.map((r) => {
    const node = optionNode(r, options.length);
    options.push({ result: r, node: node });
    return node;
  });
  return el("div", { role: "group", "aria-label": label, class: "where-group" }, head, ...nodes, extra || "");
}

// Draws the list from what is known now; called as each answer arrives, so the
// results show in the frame after their answer.
function draw() {
  options = [];
  active = -1;
  const parts = [];
  if (point) parts.push(group("Point", [point]));
  else {
    parts.push(group("Places", offline));
    const onlinePlaces = online && online.places ? online.places : [];
    if (online) {
      const note = el("p", { class: "where-attribution" },
        "Online search by Nominatim, © ", el("a", { href: "https://www.openstreetmap.org/copyright", target: "_blank", rel: "noopener" }, "OpenStreetMap"), " contributors");
      parts.push(group("Online", onlinePlaces, onlinePlaces.length ? note : null));
    }
  }
  list.replaceChildren(...parts.filter(Boolean));
  box.removeAttribute("aria-activedescendant");
  open(options.length > 0);
}

// The line under the box: what was found where, and what failed.
function summary() {
  if (point || !query) return "";
  const none = offline.length === 0;
  const lines = [];
  if (full.length > query.length) lines.push(`Only the first ${QUERY_MAX} characters are searched.`);
  if (offlineDown) lines.push("Offline place search is not available right now.");
  if (onlineBusy) lines.push("Searching online…");
  else if (!online) {
    if (none && !offlineDown) lines.push(`No places match “${query}”: the offline search knows towns and cities; landmarks and postcodes need the online search.`);
    if (geocoderOn) lines.push("Press Enter to search addresses online too.");
  } else if (online.error) lines.push(online.error, offlineDown ? "" : none ? `No places match “${query}” offline.` : "Showing offline places only.");
  else if (online.places.length === 0) lines.push(none ? `No places match “${query}”, offline or online.` : "Nothing more found online.");
  return lines.filter(Boolean).join(" ");
}

// ---- searching ----

function fromGazetteer(p) {
  const where = [p.admin, p.country].filter((s) => s && s !== p.name).join(", ");
  // Found by allowing for a typo: offered, not claimed.
  const detail = p.did_you_mean ? "Did you mean this? " + where : where;
  return { name: p.name, detail: detail, lat: p.lat, lng: p.lng, kind: "city" };
}

async function searchOffline(text, number) {
  let answer;
  try {
    const res = await fetch("/api/places?" + new URLSearchParams({ q: text, limit: String(OFFLINE_LIMIT) }), { cache: "no-store" });
    answer = res.ok ? await res.json() : null;
  } catch (e) {
    answer = null;
  }
  if (number !== asked) return; // the box has changed since
  offline = Array.isArray(answer) ? answer.filter((p) => p && Number.isFinite(p.lat) && Number.isFinite(p.lng)).map(fromGazetteer) : [];
  offlineDown = !Array.isArray(answer);
  draw();
  say(summary());
}

async function searchOnline() {
  const text = query;
  onlineBusy = true;
  say(summary());
  const answer = await geocoder.search(text);
  if (answer.stale || text !== query) return;
  onlineBusy = false;
  online = answer.places
    ? { places: answer.places.filter((p) => !offline.some((o) => sameSpot(o, p))).map((p) => Object.assign({ kind: "online" }, p)) }
    : answer;
  draw();
  say(summary());
}

function changed() {
  const whole = box.value.trim();
  // A link that names its place by text (geo:0,0?q=NAME) is searched by that name.
  const named = coords.placeText(whole);
  const text = cap(named);
  error.textContent = "";
  clearTimeout(typingTimer);
  if (whole === full) return;
  full = whole;
  query = text;
  offline = [];
  online = null;
  onlineBusy = false;
  offlineDown = false;
  point = null;
  asked++;
  if (!text) {
    draw();
    say("");
    return;
  }
  const parsed = coords.parse(whole);
  if (parsed && !parsed.error) {
    point = { name: pin.text(parsed.lat, parsed.lng), detail: parsed.note || "Pasted point", lat: parsed.lat, lng: parsed.lng, kind: "point" };
    draw();
    say("");
    return;
  }
  if (parsed) {
    // Meant as a point but not one (yet): explained on Enter, not while typing.
    draw();
    say("");
    return;
  }
  say(named.length > text.length ? `Only the first ${QUERY_MAX} characters are searched.` : "");
  const number = asked;
  typingTimer = setTimeout(() => searchOffline(text, number), TYPING_PAUSE_MS);
}

function choose(result) {
  const map = maps.map;
  pin.set(result.lat, result.lng, true, result.kind === "point" ? "" : result.name);
  if (map) map.setView([result.lat, result.lng], Math.max(map.getZoom(), ZOOM[result.kind] || ZOOM.point));
  if (result.kind !== "point") box.value = result.name;
  full = box.value.trim();
  query = cap(full);
  open(false);
  say("");
  error.textContent = "";
}

// Enter with no result highlighted: a point is pinned, a meant-but-bad point is
// explained; a name is searched online the first time and its first result chosen
// the next. Enter always pins something when the box matches a place: when the
// online search fails, the top offline place is chosen as soon as it says so, and
// an Enter while it has not answered yet chooses the top offline place at once.
function enter() {
  changed();
  if (!query) return;
  const parsed = coords.parse(full);
  if (parsed && parsed.error) {
    error.textContent = parsed.error;
    return;
  }
  if (point) return choose(point);
  if (onlineBusy && offline.length) return choose(offline[0]);
  if (geocoderOn && online === null) {
    clearTimeout(typingTimer);
    const number = asked;
    const offlineDone = offline.length === 0 ? searchOffline(query, number) : Promise.resolve();
    searchOnline().then(async () => {
      await offlineDone;
      if (number !== asked || !online || !online.error || !offline.length) return;
      choose(offline[0]);
      say(online.error + " The best offline match is pinned.");
    });
    return;
  }
  if (options.length) choose(options[0].result);
}

box.addEventListener("input", () => {
  if (box.value.length > PASTE_MAX) box.value = box.value.slice(0, PASTE_MAX);
  changed();
});

box.addEventListener("keydown", (e) => {
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (list.hidden && options.length) open(true);
    if (!options.length) return;
    const step = e.key === "ArrowDown" ? 1 : -1;
    setActive(active < 0 ? (step > 0 ? 0 : options.length - 1) : (active + step + options.length) % options.length);
  } else if (e.key === "Escape") {
    e.preventDefault();
    if (!list.hidden) open(false);
    else {
      box.value = "";
      changed();
    }
  } else if (e.key === "Enter" && !list.hidden && options[active]) {
    e.preventDefault();
    choose(options[active].result);
  }
});

box.addEventListener("focus", () => {
  if (options.length && full === box.value.trim()) open(true);
});
box.addEventListener("blur", () => open(false));

byId("coords-form").addEventListener("submit", (event) => {
  event.preventDefault();
  enter();
});

byId("pick-centre").addEventListener("click", () => {
  const map = maps.map;
  if (!map) return;
  const c = map.getCenter();
  pin.set(c.lat, c.lng, false);
});
