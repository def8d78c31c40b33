// The "Where to?" card's ways of choosing the point besides the map itself: typed
// coordinates (pinned and brought into view) and the map's centre.
(function () {
  "use strict";

  const { byId } = window.qorlDom;
  const pin = window.qorlPin;
  const maps = window.qorlMap;

  // "48.8584, 2.2945", "48.8584 2.2945", "(48.8584, 2.2945)"; plain decimal only.
  // {lat, lng}, or {error} with the sentence to show.
  function parse(text) {
    const t = text.trim().replace(/^\(\s*/, "").replace(/\s*\)$/, "");
    const m = t.match(/^([+-]?(?:\d+\.?\d*|\.\d+))\s*(?:[,;]\s*|\s+)([+-]?(?:\d+\.?\d*|\.\d+))$/);
    if (!m) return { error: "Type two numbers: latitude, longitude (for example 48.8584, 2.2945)." };
    const lat = Number(m[1]);
    const lng = Number(m[2]);
    if (!(lat >= -90 && lat <= 90)) return { error: "Latitude must be between -90 and 90." };
    if (!(lng >= -180 && lng <= 180)) return { error: "Longitude must be between -180 and 180." };
    return { lat: lat, lng: lng };
  }

  byId("coords-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const parsed = parse(byId("coords").value);
    byId("coords-error").textContent = parsed.error || "";
    if (parsed.error) return;
    pin.set(parsed.lat, parsed.lng, true);
    const map = maps.map;
    if (map && map.getZoom() < 12) map.setView([parsed.lat, parsed.lng], 14);
  });

  byId("pick-centre").addEventListener("click", () => {
    const map = maps.map;
    if (!map) return;
    const c = map.getCenter();
    pin.set(c.lat, c.lng, false);
  });
})();
