// Places worth keeping: named favourites (rename, delete, reorder), the last 50
// destinations with their time and the last place used, kept in this browser's
// storage (this file alone reads and writes those keys); both lists exported and
// imported as GPX waypoints or JSON. An import is all or nothing: a file with one
// bad point changes nothing and says which point is wrong.
//
// Also the small sums the page shows before a teleport: the distance between two
// points and its text ("1,204 km from where the phone is").

const FAV_KEY = "qorl.favourites";
const HISTORY_KEY = "qorl.recent";
const LAST_KEY = "qorl.last";
const HISTORY_MAX = 50;
const NAME_MAX = 200;
const IMPORT_MAX_BYTES = 1 << 20;
const IMPORT_MAX_POINTS = 5000;
const EARTH_RADIUS_KM = 6371.0088;

const fixed6 = (v) => Number(v).toFixed(6).replace(/\.?0+$/, "");
const coordText = (p) => fixed6(p.lat) + ", " + fixed6(p.lng);
// Two points are the same spot when they agree to five decimals (about a metre),
// as the page writes them.
const sameSpot = (a, b) => a.lat.toFixed(5) === b.lat.toFixed(5) && a.lng.toFixed(5) === b.lng.toFixed(5);

function validPoint(p) {
  return p && Number.isFinite(p.lat) && Number.isFinite(p.lng) && Math.abs(p.lat) <= 90 && Math.abs(p.lng) <= 180;
}

function read(key) {
  try {
    const list = JSON.parse(localStorage.getItem(key) || "[]");
    return Array.isArray(list) ? list.filter(validPoint) : [];
  } catch (e) {
    return [];
  }
}

function write(key, list) {
  try {
    localStorage.setItem(key, JSON.stringify(list));
    return true;
  } catch (e) {
    return false; // storage full or disabled: the list lives for this page only
  }
}

// ---- favourites ----

function favourites() {
  return read(FAV_KEY).map((p) => ({ name: typeof p.name === "string" && p.name ? p.name : coordText(p), lat: p.lat, lng: p.lng }));
}

function cleanName(name, fallback) {
  const text = String(name ?? "").replace(/\s+/g, " ").trim();
  return Array.from(text || fallback).slice(0, NAME_MAX).join("");
}

function addFavourite(point, name) {
  const list = favourites().filter((p) => !sameSpot(p, point));
  list.unshift({ name: cleanName(name, coordText(point)), lat: point.lat, lng: point.lng });
  write(FAV_KEY, list);
  return list;
}

function isFavourite(point) {
  return favourites().some((p) => sameSpot(p, point));
}

function removeFavourite(index) {
  const list = favourites();
  list.splice(index, 1);
  write(FAV_KEY, list);
  return list;
}

function renameFavourite(index, name) {
  const list = favourites();
  if (list[index]) list[index].name = cleanName(name, list[index].name);
  write(FAV_KEY, list);
  return list;
}

// Moves one favourite by `step` places (-1 up, +1 down), staying within the list.
function moveFavourite(index, step) {
  const list = favourites();
  const to = Math.max(0, Math.min(list.length - 1, index + step));
  if (list[index] && to !== index) list.splice(to, 0, list.splice(index, 1)[0]);
  write(FAV_KEY, list);
  return list;
}

// ---- history ----

function history() {
  return read(HISTORY_KEY).map((p) => ({
    name: typeof p.name === "string" ? p.name : "",
    lat: p.lat,
    lng: p.lng,
    at: Number.isFinite(p.at) ? p.at : 0,
  }));
}

function addHistory(point, name, at) {
  const list = history().filter((p) => !sameSpot(p, point));
  list.unshift({ name: cleanName(name, ""), lat: point.lat, lng: point.lng, at: at ?? Date.now() });
  write(HISTORY_KEY, list.slice(0, HISTORY_MAX));
  return list.slice(0, HISTORY_MAX);
}

// ---- the last place used (the map opens there) ----

function lastPlace() {
  try {
    const p = JSON.parse(localStorage.getItem(LAST_KEY) || "null");
    return validPoint(p) ? { lat: p.lat, lng: p.lng } : null;
  } catch (e) {
    return null;
  }
}

function setLastPlace(point) {
  if (validPoint(point)) write(LAST_KEY, { lat: point.lat, lng: point.lng });
}

// ---- export ----

function toJson() {
  return JSON.stringify({ format: "qorl-places", version: 1, favourites: favourites(), history: history() }, null, 2);
}

function xml(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&apos;" })[c]);
}

function toGpx() {
  const wpt = (p, type) =>
    `  <wpt lat="${p.lat}" lon="${p.lng}">\n` +
    (p.at ? `    <time>${new Date(p.at).toISOString()}</time>\n` : "") +
    (p.name ? `    <name>${xml(p.name)}</name>\n` : "") +
    `    <type>${type}</type>\n  </wpt>\n`;
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<gpx version="1.1" creator="Qorl" xmlns="http://www.topografix.com/GPX/1/1">\n' +
    favourites().map((p) => wpt(p, "favourite")).join("") +
    history().map((p) => wpt(p, "history")).join("") +
    "</gpx>\n";
}

// ---- import ----

class ImportError extends Error {}

function checkedPoint(raw, where) {
  const lat = typeof raw.lat === "string" ? Number(raw.lat) : raw.lat;
  const lng = typeof raw.lng === "string" ? Number(raw.lng) : raw.lng;
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) throw new ImportError(where + " has no valid latitude and longitude.");
  if (Math.abs(lat) > 90) throw new ImportError(where + ": latitude " + lat + " is out of range (-90 to 90).");
  if (Math.abs(lng) > 180) throw new ImportError(where + ": longitude " + lng + " is out of range (-180 to 180).");
  if (raw.name !== undefined && raw.name !== null && typeof raw.name !== "string") throw new ImportError(where + " has a name that is not text.");
  let at = 0;
  if (raw.at !== undefined && raw.at !== null && raw.at !== "") {
    at = typeof raw.at === "number" ? raw.at : Date.parse(raw.at);
    if (!Number.isFinite(at)) throw new ImportError(where + " has a time that cannot be read.");
  }
  return { name: cleanName(raw.name, ""), lat, lng, at };
}

function fromJson(data) {
  if (!data || typeof data !== "object" || Array.isArray(data) || data.format !== "qorl-places")
    throw new ImportError("This JSON file is not a Qorl places export.");
  const lists = {};
  for (const key of ["favourites", "history"]) {
    const list = data[key] === undefined ? [] : data[key];
    if (!Array.isArray(list)) throw new ImportError(`"${key}" must be a list.`);
    lists[key] = list.map((p, i) => {
      if (!p || typeof p !== "object") throw new ImportError(`${key} entry ${i + 1} is not a place.`);
      return checkedPoint(p, `${key === "favourites" ? "Favourite" : "History entry"} ${i + 1}`);
    });
  }
  return lists;
}

function fromGpx(text) {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length || doc.documentElement.localName !== "gpx")
    throw new ImportError("This file is not GPX (or its XML is broken).");
  const lists = { favourites: [], history: [] };
  const child = (node, name) => {
    for (const c of node.children) if (c.localName === name) return c.textContent.trim();
    return undefined;
  };
  // Waypoints only: a route's or track's points are a way travelled, not places to
  // keep (the Route tab imports those).
  const points = [...doc.getElementsByTagNameNS("*", "wpt")];
  const travelled = doc.getElementsByTagNameNS("*", "rtept").length + doc.getElementsByTagNameNS("*", "trkpt").length;
  if (points.length === 0 && travelled > 0)
    throw new ImportError("This file holds a route or track, not places: import it in the Route tab (Import GPX or KML…).");
  points.forEach((node, i) => {
    const point = checkedPoint(
      { lat: node.getAttribute("lat") ?? "", lng: node.getAttribute("lon") ?? "", name: child(node, "name"), at: child(node, "time") },
      `Point ${i + 1}`);
    const type = child(node, "type");
    (node.localName === "wpt" && type !== "history" ? lists.favourites : lists.history).push(point);
  });
  return lists;
}

// Reads a file's text (JSON or GPX) and adds what it holds. Returns {ok, message}.
function importText(text, fileName) {
  try {
    if (typeof text !== "string" || !text.trim()) throw new ImportError("The file is empty.");
    if (new Blob([text]).size > IMPORT_MAX_BYTES) throw new ImportError("The file is larger than 1 MB.");
    const head = text.trimStart();
    let lists;
    if (head.startsWith("{") || head.startsWith("[")) {
      let data;
      try {
        data = JSON.parse(text);
      } catch (e) {
        throw new ImportError("This JSON file cannot be read: " + e.message);
      }
      lists = fromJson(data);
    } else if (head.startsWith("<")) {
      lists = fromGpx(text);
    } else {
      throw new ImportError("Import a GPX or JSON file" + (fileName ? " (" + fileName + " is neither)" : "") + ".");
    }
    const count = lists.favourites.length + lists.history.length;
    if (count === 0) throw new ImportError("The file holds no places.");
    if (count > IMPORT_MAX_POINTS) throw new ImportError(`The file holds more than ${IMPORT_MAX_POINTS} places.`);

    // Everything checked: only now does anything change.
    const favs = favourites();
    let addedFavs = 0;
    for (const p of lists.favourites) {
      if (favs.some((f) => sameSpot(f, p))) continue;
      favs.push({ name: p.name || coordText(p), lat: p.lat, lng: p.lng });
      addedFavs++;
    }
    const merged = history();
    let addedHistory = 0;
    for (const p of lists.history) {
      if (merged.some((h) => sameSpot(h, p))) continue;
      merged.push(p);
      addedHistory++;
    }
    merged.sort((a, b) => b.at - a.at);
    if (!write(FAV_KEY, favs) || !write(HISTORY_KEY, merged.slice(0, HISTORY_MAX)))
      throw new ImportError("The browser's storage is full or turned off.");
    return {
      ok: true,
      message: `Imported ${addedFavs} favourite${addedFavs === 1 ? "" : "s"} and ${addedHistory} history entr${addedHistory === 1 ? "y" : "ies"}.`,
    };
  } catch (e) {
    if (e instanceof ImportError) return { ok: false, message: "Nothing imported: " + e.message };
    throw e;
  }
}

// ---- distance ----

// Great-circle distance in kilometres.
function distanceKm(a, b) {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLng = (b.lng - a.lng) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLng / 2) ** 2;
  return 2 * EARTH_RADIUS_KM * Math.asin(Math.min(1, Math.sqrt(h)));
}

// "1,204 km", "12.5 km", "850 m".
function distanceText(km) {
  if (km < 1) return Math.round(km * 1000) + " m";
  const digits = km < 100 ? 1 : 0;
  return new Intl.NumberFormat("en", { maximumFractionDigits: digits, minimumFractionDigits: 0 }).format(km) + " km";
}

export {
  favourites, addFavourite, isFavourite, removeFavourite, renameFavourite, moveFavourite,
  history, addHistory, lastPlace, setLastPlace, toJson, toGpx, importText,
  distanceKm, distanceText, coordText, sameSpot, HISTORY_MAX, IMPORT_MAX_BYTES,
};
