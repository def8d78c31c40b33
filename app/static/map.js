// The Leaflet map: OpenStreetMap tiles with their attribution, the note when tiles
// (or Leaflet itself) cannot be loaded, and the draggable marker that shows the pin.
// Clicking the map or dragging the marker moves the pin.
window.qorlMap = (function () {
  "use strict";

  const { byId } = window.qorlDom;
  const pin = window.qorlPin;

  let map = null;
  let marker = null;

  function tilesUnavailable(text) {
    const note = byId("tiles-note");
    if (text) note.textContent = text;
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
    if (window.qorlBasemap) {
      qorlBasemap.firstView(map, last, window.qorlPhonePoint && qorlPhonePoint.held);
      qorlBasemap.add(map).catch(() => {});
    } else if (last) map.setView([last.lat, last.lng], 12);
    else map.setView([35, 12], 2);
    let loaded = false;
    const tiles = L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 19,
      attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors',
    });
    tiles.on("tileload", () => {
      loaded = true;
      byId("tiles-note").hidden = true;
    });
    tiles.on("tileerror", () => {
      if (!loaded) tilesUnavailable();
    });
    tiles.addTo(map);
    map.on("click", (e) => pin.set(e.latlng.lat, e.latlng.lng, false));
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

  return {
    start,
    // The Leaflet map, or null before start() and when Leaflet could not be loaded.
    get map() {
      return map;
    },
    // The pin's Leaflet marker, or null while there is no pin.
    get marker() {
      return marker;
    },
  };
})();
