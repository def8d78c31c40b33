// The Leaflet map: OpenStreetMap tiles with their attribution, the note when tiles
// (or Leaflet itself) cannot be loaded, the draggable marker that shows the pin and
// the phone's own dot where it is held. Clicking the map or dragging the marker moves
// the pin, unless a mode (the route's waypoints) takes the clicks for itself.
import { add as addBase, firstView } from "./basemap.js";
import { byId, listeners } from "./dom.js";
import { held } from "./phone_point.js";
import * as pin from "./pin.js";

const started = listeners();
let clicks = null; // fn(lat, lng) taking the map's clicks instead of the pin

let map = null;
let marker = null;
let phoneMarker = null; // the phone's own marker: where it is held now
let phoneAt = null; // {lat, lng} to show, kept for a map that starts later

function tilesUnavailable(text) {
  const note = byId("tiles-note");
  note.textContent = text || "Map tiles unavailable — showing the offline map.";
  note.hidden = false;
}

// Shows the map drawn over the offline base, first around last ({lat, lng}: the
// last place used) if given, else around the phone's held point, else the whole
// world; without Leaflet only the note shows.
function start(last) {
  if (!window.L) {
    tilesUnavailable("The map could not be loaded — you can still type coordinates and teleport.");
    return;
  }
  map = L.map("map", { keyboard: true, worldCopyJump: true, zoomControl: true });
  firstView(map, last, held);
  addBase(map).catch(() => {});
  let loaded = false;
  const tiles = L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
    maxZoom: 19,
    attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors',
  });
  tiles.on("tileload", () => {
    loaded = true;
    map.getContainer().dataset.tiles = "loaded";
    byId("tiles-note").hidden = true;
  });
  tiles.on("tileerror", () => {
    if (loaded) return;
    tilesUnavailable();
    // The offline base names the places in view instead.
    if (map.getContainer().dataset.tiles !== "unavailable") {
      map.getContainer().dataset.tiles = "unavailable";
      map.fire("tilesunavailable");
    }
  });
  tiles.addTo(map);
  map.on("click", (e) => (clicks || ((lat, lng) => pin.set(lat, lng, false)))(e.latlng.lat, e.latlng.lng));
  showPhone(phoneAt);
  started.emit(map);
}

// Shows the phone's marker at at ({lat, lng}), or none for null. A round dot, not a
// pin: the pin is where the page would send the phone, the dot where it is.
function showPhone(at) {
  phoneAt = at;
  if (!map) return;
  if (!at) {
    if (phoneMarker) phoneMarker.remove();
    phoneMarker = null;
    return;
  }
  if (!phoneMarker) {
    const icon = L.divIcon({ className: "phone-dot", iconSize: [20, 20], html: '<span></span>' });
    phoneMarker = L.marker([at.lat, at.lng], { icon: icon, keyboard: false, interactive: false, title: "The phone is here", zIndexOffset: 1000 })
      .addTo(map);
  } else {
    phoneMarker.setLatLng([at.lat, at.lng]);
  }
}

pin.onChange((p, pan) => {
  if (!map) return;
  if (!marker) {
    marker = L.marker([p.lat, p.lng], { draggable: true, keyboard: true, title: "Teleport pin (drag to move)" }).addTo(map);
    marker.on("dragend", () => {
      const at = marker.getLatLng();
      pin.set(at.lat, at.lng, false);
    });
  } else {
    marker.setLatLng([p.lat, p.lng]);
  }
  if (pan) map.panTo([p.lat, p.lng]);
});

// fn(map) once the Leaflet map exists.
const onStart = started.add;

// Gives the map's clicks to fn(lat, lng) instead of the pin; null gives them back.
function takeClicks(fn) {
  clicks = fn || null;
}

// map: the Leaflet map, or null before start() and when Leaflet could not be loaded.
// marker: the pin's Leaflet marker, or null while there is no pin.
// phoneMarker: the phone's Leaflet marker, or null while it holds no point.
export { start, map, marker, phoneMarker, showPhone, onStart, takeClicks };
