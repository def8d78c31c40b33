// The Places card: favourites (teleport, rename, reorder, delete), the recent
// destinations with their time, export and import of both (GPX or JSON), and the
// "☆ Favourite" button that stars the pin. What is kept, and where, is keep.js's
// business; this file only shows it and passes the clicks on.
import { el, byId, download } from "./dom.js";
import * as pin from "./pin.js";
import * as teleport from "./teleport.js";
import * as keep from "./keep.js";
import * as maps from "./map.js";

const RECENT_SHOWN = 8;
let showAllRecent = false;
let named = null; // the last pin chosen by name: {lat, lng, name}

const label = (p) => p.name || pin.text(p.lat, p.lng);
const favouriteIndex = (p) => keep.favourites().findIndex((f) => keep.sameSpot(f, p));

function say(text, ok) {
  const line = byId("keep-message");
  line.textContent = text;
  line.className = "result" + (text ? (ok ? " ok" : " bad") : "");
}

function small(text, aria, onClick, extra) {
  const button = el("button", Object.assign({ type: "button", class: "btn btn-small", "aria-label": aria, title: aria }, extra || {}), text);
  button.addEventListener("click", onClick);
  return button;
}

// The place's name as a button that pins it (and shows it) without teleporting.
function nameButton(p) {
  const button = el("button", { type: "button", class: "label place-name", title: "Pin " + keep.coordText(p) }, label(p));
  button.addEventListener("click", () => {
    pin.set(p.lat, p.lng, true, p.name || "");
    if (maps.map && maps.map.getZoom() < 12) maps.map.setView([p.lat, p.lng], 12);
  });
  return button;
}

function goButton(p) {
  const go = el("button", { type: "button", class: "btn btn-small btn-primary go", "aria-label": "Teleport to " + label(p) }, "Teleport");
  go.addEventListener("click", () => {
    named = { lat: p.lat, lng: p.lng, name: p.name || "" };
    teleport.to(p.lat, p.lng);
  });
  return go;
}

function startRename(li, index, p) {
  const input = el("input", { type: "text", class: "rename", value: p.name, maxlength: 200, "aria-label": "New name for " + p.name });
  let done = false;
  const finish = (save) => {
    if (done) return;
    done = true;
    if (save) keep.renameFavourite(index, input.value);
    render();
    const again = byId("favourites").children[index];
    const target = again && again.querySelector(".place-name");
    if (target) target.focus();
  };
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      finish(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      finish(false);
    }
  });
  input.addEventListener("blur", () => finish(true));
  li.querySelector(".place-name").replaceWith(input);
  input.focus();
  input.select();
}

function favouriteItem(p, index, count) {
  const li = el("li", {});
  const move = (step, name) => small(step < 0 ? "↑" : "↓", name, () => {
    keep.moveFavourite(index, step);
    render();
    const row = byId("favourites").children[index + step];
    const same = row && row.querySelector(`[aria-label^="${step < 0 ? "Move up" : "Move down"}"]`);
    if (same && !same.disabled) same.focus();
  }, { disabled: step < 0 ? index === 0 : index === count - 1 });
  li.append(
    nameButton(p),
    goButton(p),
    small("✎", "Rename " + p.name, () => startRename(li, index, p)),
    move(-1, "Move up: " + p.name),
    move(1, "Move down: " + p.name),
    small("✕", "Delete favourite: " + p.name, () => {
      keep.removeFavourite(index);
      render();
      say(`Deleted “${p.name}”.`, true);
    }));
  return li;
}

function when(at) {
  if (!at) return "";
  const d = new Date(at);
  const now = new Date();
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (d.toDateString() === now.toDateString()) return time;
  const sameYear = d.getFullYear() === now.getFullYear();
  return d.toLocaleDateString([], sameYear ? { day: "numeric", month: "short" } : { day: "numeric", month: "short", year: "numeric" }) + (sameYear ? " " + time : "");
}

function recentItem(p) {
  const fav = favouriteIndex(p) >= 0;
  const star = small(fav ? "★" : "☆", (fav ? "Remove from" : "Add to") + " favourites: " + label(p), () => toggleFavourite(p), { "aria-pressed": String(fav), class: "btn btn-small star" });
  const time = el("time", { class: "when", datetime: p.at ? new Date(p.at).toISOString() : false }, when(p.at));
  return el("li", {}, nameButton(p), time, goButton(p), star);
}

function fill(id, items, emptyText) {
  const ul = byId(id);
  if (items.length === 0) ul.replaceChildren(el("li", { class: "empty" }, emptyText));
  else ul.replaceChildren(...items);
}

function toggleFavourite(p) {
  const index = favouriteIndex(p);
  if (index >= 0) keep.removeFavourite(index);
  else keep.addFavourite(p, p.name || pin.text(p.lat, p.lng));
  render();
}

function updateFavouriteButton() {
  const button = byId("favourite");
  const p = pin.current;
  const fav = Boolean(p) && favouriteIndex(p) >= 0;
  button.textContent = fav ? "★ Favourite" : "☆ Favourite";
  button.setAttribute("aria-pressed", String(fav));
}

function render() {
  const favs = keep.favourites();
  fill("favourites", favs.map((p, i) => favouriteItem(p, i, favs.length)), "None yet: pin a place and press ☆ Favourite.");
  const history = keep.history();
  const shown = showAllRecent ? history : history.slice(0, RECENT_SHOWN);
  fill("recent", shown.map(recentItem), "Places you teleport to appear here.");
  const more = byId("recent-more");
  more.hidden = history.length <= RECENT_SHOWN;
  more.textContent = showAllRecent ? "Show fewer" : `Show all ${history.length}`;
  more.setAttribute("aria-expanded", String(showAllRecent));
  updateFavouriteButton();
}

// ---- export and import ----

const stamp = () => new Date().toISOString().slice(0, 10);

byId("export-gpx").addEventListener("click", () => {
  download(keep.toGpx(), "application/gpx+xml", `qorl-places-${stamp()}.gpx`);
  say("Exported as GPX.", true);
});
byId("export-json").addEventListener("click", () => {
  download(keep.toJson(), "application/json", `qorl-places-${stamp()}.json`);
  say("Exported as JSON.", true);
});
byId("import").addEventListener("click", () => byId("import-file").click());
byId("import-file").addEventListener("change", async (e) => {
  const file = e.target.files && e.target.files[0];
  e.target.value = "";
  if (!file) return;
  // Refused before reading: a huge file is never loaded whole.
  if (file.size > keep.IMPORT_MAX_BYTES) return say("Nothing imported: The file is larger than 1 MB.", false);
  let text;
  try {
    text = await file.text();
  } catch (err) {
    return say("Nothing imported: the file could not be read.", false);
  }
  const result = keep.importText(text, file.name);
  say(result.message, result.ok);
  if (result.ok) render();
});

byId("recent-more").addEventListener("click", () => {
  showAllRecent = !showAllRecent;
  render();
});

byId("favourite").addEventListener("click", () => {
  const p = pin.current;
  if (p) toggleFavourite(p);
});

pin.onChange((p) => {
  byId("favourite").disabled = false;
  if (p.name) named = { lat: p.lat, lng: p.lng, name: p.name };
  keep.setLastPlace(p);
  updateFavouriteButton();
});

teleport.onArrive((lat, lng) => {
  const at = { lat: lat, lng: lng };
  let name = named && keep.sameSpot(named, at) ? named.name : "";
  if (!name) {
    const fav = keep.favourites().find((f) => keep.sameSpot(f, at));
    if (fav) name = fav.name;
  }
  keep.addHistory(at, name);
  render();
});

export { render };
