// The map's offline base: land, coastlines and country borders (Natural Earth) and
// the largest cities' names (GeoNames), all from our own served tree and drawn under
// the tiles. With tiles the base is hidden behind them; without (no network, a
// blocked tile server) the map still shows where a click lands: up to zoom 9 the
// world's largest cities are named from a file, and from zoom 7 on, once the tiles
// are known to be missing (map.js fires "tilesunavailable"), the largest places in
// view come from the service's gazetteer (GET /api/places/within) and take over.
//
// add(map)                         draws the base (once its files have loaded)
// firstView(map, last, held)       the first view: `last` ({lat, lng}) if given, else
//                                  the point `held()` resolves to (the phone's held
//                                  point, or null), else the whole world

const WORLD_CENTRE = [35, 12]; // the Mediterranean: the whole world in view, no desert in the middle
const WORLD_ZOOM = 2;
const PLACE_ZOOM = 12;
// How many of the largest cities are named at each zoom (more as the map zooms in).
const LABELS_AT_ZOOM = [[0, 0], [2, 30], [3, 80], [4, 200], [5, 400]];
const LABELS_UP_TO_ZOOM = 9;
// From this zoom on, without tiles, the places in view are asked of the service.
const NEAR_FROM_ZOOM = 7;
const NEAR_LIMIT = 40;
// With fewer names than this in view, the nearest places beyond it are pointed to.
const EDGE_BELOW = 3;
const EDGE_NAMES = 3;

function labelCount(zoom) {
  let count = 0;
  for (const [z, n] of LABELS_AT_ZOOM) if (zoom >= z) count = n;
  return zoom > LABELS_UP_TO_ZOOM ? 0 : count;
}

async function getJson(path) {
  const res = await fetch(path, { cache: "force-cache" });
  if (!res.ok) throw new Error(path + ": " + res.status);
  return res.json();
}

// Lines and rings that cross the antimeridian jump from +180 to -180; drawn as
// they are, that is a stroke across the whole world. Continuous longitudes
// (beyond 180 where needed) draw them where they are.
function unwrap(coords) {
  if (typeof coords[0] === "number") return coords;
  if (typeof coords[0][0] !== "number") return coords.map(unwrap);
  let prev = coords[0][0];
  return coords.map(([lng, lat]) => {
    while (lng - prev > 180) lng -= 360;
    while (lng - prev < -180) lng += 360;
    prev = lng;
    return [lng, lat];
  });
}

function unwrapped(geojson) {
  const fix = (g) => Object.assign({}, g, { coordinates: unwrap(g.coordinates) });
  if (geojson.type === "FeatureCollection")
    return Object.assign({}, geojson, { features: geojson.features.map((f) => Object.assign({}, f, { geometry: fix(f.geometry) })) });
  if (geojson.type === "Feature") return Object.assign({}, geojson, { geometry: fix(geojson.geometry) });
  return fix(geojson);
}

function addShapes(map, topo) {
  const renderer = L.canvas({ pane: "basemap" });
  const countries = topo.objects.countries;
  L.geoJSON(unwrapped(topojson.feature(topo, topo.objects.land)), {
    pane: "basemap", renderer, interactive: false,
    style: { stroke: false, fillColor: "#f2efe9", fillOpacity: 1 },
  }).addTo(map);
  L.geoJSON(unwrapped(topojson.mesh(topo, countries, (a, b) => a !== b)), {
    pane: "basemap", renderer, interactive: false,
    style: { color: "#9e8fae", weight: 1, dashArray: "4 3", fill: false },
  }).addTo(map);
  L.geoJSON(unwrapped(topojson.mesh(topo, topo.objects.land)), {
    pane: "basemap", renderer, interactive: false,
    style: { color: "#6b93b5", weight: 1.2, fill: false },
  }).addTo(map);
}

// A name at `at` (a Leaflet LatLng or [lat, lng]) on the labels' pane; an edge
// label (a place beyond the view) has no dot.
function labelMarker(name, at, edge) {
  return L.marker(at, {
    pane: "basemapLabels", interactive: false, keyboard: false,
    icon: L.divIcon({ className: edge ? "basemap-label basemap-edge" : "basemap-label", html: "", iconSize: null }),
  }).on("add", (e) => {
    // The name as text, never as markup.
    const node = e.target.getElement();
    if (node && !node.firstChild) {
      const text = document.createElement("span");
      text.textContent = name;
      if (edge) return node.append(text);
      const dot = document.createElement("span");
      dot.className = "basemap-dot";
      node.append(dot, text);
    }
  });
}

// Puts the first `count` of `labels` ([{marker, name}], larger places first) on
// `layer`, leaving out a name that would overlap one already placed.
function place(map, layer, labels, count) {
  layer.clearLayers();
  const placed = [];
  for (let i = 0; i < count && i < labels.length; i++) {
    const p = map.latLngToLayerPoint(labels[i].marker.getLatLng());
    const box = { x0: p.x - 4, x1: p.x + 8 + 6.5 * labels[i].name.length, y0: p.y - 8, y1: p.y + 8 };
    if (placed.some((b) => box.x0 < b.x1 && b.x0 < box.x1 && box.y0 < b.y1 && b.y0 < box.y1)) continue;
    placed.push(box);
    layer.addLayer(labels[i].marker);
  }
}

// Whether the map has no tiles to show (map.js marks the container).
const tileless = (map) => map.getContainer().dataset.tiles === "unavailable";

function addLabels(map, largest) {
  const labels = largest.places.map(([name, lat, lng]) => ({ name, marker: labelMarker(name, [lat, lng]) }));
  const layer = L.layerGroup().addTo(map);
  const near = L.layerGroup().addTo(map);
  let asked = 0; // the latest request for the places in view; older answers are dropped
  let nearShown = false;

  // The largest places inside `bounds` (a box of the service's form), or null.
  async function within(bounds) {
    const wide = bounds.getEast() - bounds.getWest() >= 360;
    const wrap = (lng) => L.Util.wrapNum(lng, [-180, 180], true);
    const box = [Math.max(-90, bounds.getSouth()), wide ? -180 : wrap(bounds.getWest()),
      Math.min(90, bounds.getNorth()), wide ? 180 : wrap(bounds.getEast())].map((v) => v.toFixed(5)).join(",");
    const res = await fetch("/api/places/within?box=" + box + "&limit=" + NEAR_LIMIT);
    const found = res.ok ? await res.json() : null;
    if (!Array.isArray(found)) return null;
    // Each place on the world copy in view (the box may cross the antimeridian).
    const centre = map.getCenter().lng;
    return found.map((p) => ({ name: String(p.name), at: L.latLng(p.lat, p.lng + 360 * Math.round((centre - p.lng) / 360)) }));
  }

  // The places nearest the view's centre outside it, pinned to its edge with the
  // way and the distance to them ("↗ Paris · 3.9 km"): at street zoom a view often
  // holds no place of the gazetteer.
  function edgeLabels(found, view) {
    const size = map.getSize();
    const middle = size.divideBy(2);
    const arrows = ["→", "↘", "↓", "↙", "←", "↖", "↑", "↗"];
    return found.filter((p) => !view.contains(p.at))
      .map((p) => Object.assign(p, { metres: map.distance(map.getCenter(), p.at) }))
      .sort((a, b) => a.metres - b.metres).slice(0, EDGE_NAMES)
      .map((p) => {
        const d = map.latLngToContainerPoint(p.at).subtract(middle);
        const arrow = arrows[(Math.round(Math.atan2(d.y, d.x) / (Math.PI / 4)) + 8) % 8];
        const text = arrow + " " + p.name + " · " + (p.metres < 10000 ? (p.metres / 1000).toFixed(1) : Math.round(p.metres / 1000)) + " km";
        // Where the line from the centre to the place leaves the view, kept inside
        // and below the note at the top.
        const room = d.y < 0 ? middle.y - 70 : middle.y - 28;
        const scale = Math.min((middle.x - 16) / Math.max(1, Math.abs(d.x)), Math.max(0, room) / Math.max(1, Math.abs(d.y)));
        const at = middle.add(d.multiplyBy(scale));
        const x = Math.min(Math.max(at.x, 8), size.x - 12 - 6.5 * text.length);
        return { name: text, marker: labelMarker(text, map.containerPointToLatLng([x, at.y]), true) };
      });
  }

  // The largest places inside the view, from the service, and the nearest ones
  // outside it when the view holds few; on failure the names shown stay.
  async function askNear() {
    const mine = ++asked;
    const view = map.getBounds();
    try {
      const found = await within(view);
      if (mine !== asked || !found || !nearActive()) return;
      const named = found.map((p) => ({ name: p.name, marker: labelMarker(p.name, p.at) }));
      if (named.length < EDGE_BELOW) {
        // A box around the view, wide enough to reach the next town.
        const grow = Math.max(8, 0.5 / Math.max(1e-6, view.getNorth() - view.getSouth()));
        const around = await within(view.pad((grow - 1) / 2));
        if (mine !== asked || !nearActive()) return;
        if (around) named.push(...edgeLabels(around, view));
      }
      place(map, near, named, named.length);
      nearShown = true;
      layer.clearLayers();
      map.getContainer().dataset.nearPlaces = String(near.getLayers().length);
    } catch (e) {
      // the service is away: the names shown stay
    }
  }

  const nearActive = () => tileless(map) && map.getZoom() >= NEAR_FROM_ZOOM;

  function update() {
    if (nearActive()) {
      askNear();
      if (nearShown) return; // the names shown stay until the new ones come
    } else {
      asked++;
      near.clearLayers();
      nearShown = false;
    }
    place(map, layer, labels, labelCount(map.getZoom()));
  }
  map.on("moveend tilesunavailable", update);
  update();
}

async function add(map) {
  // Under the tiles (tilePane is at 200): seen only where no tile covers it.
  map.createPane("basemap").style.zIndex = 150;
  map.createPane("basemapLabels").style.zIndex = 160;
  map.getContainer().classList.add("has-basemap");
  map.attributionControl.addAttribution(
    'Borders <a href="https://www.naturalearthdata.com/">Natural Earth</a>; places <a href="https://www.geonames.org/">GeoNames</a> (<a href="https://creativecommons.org/licenses/by/4.0/">CC BY 4.0</a>)');
  const [topo, largest] = await Promise.all([
    window.topojson ? getJson("/static/basemap/countries-50m.json") : Promise.reject(new Error("topojson-client is missing")),
    getJson("/static/places/largest.json").catch(() => ({ places: [] })),
  ]);
  addShapes(map, topo);
  addLabels(map, largest);
  map.getContainer().dataset.basemap = "ready";
}

async function firstView(map, last, held) {
  if (last) return map.setView([last.lat, last.lng], PLACE_ZOOM);
  map.setView(WORLD_CENTRE, WORLD_ZOOM);
  const centre = map.getCenter();
  const point = held ? await held().catch(() => null) : null;
  // Only if nobody has moved the map meanwhile.
  if (point && map.getZoom() === WORLD_ZOOM && map.getCenter().equals(centre))
    map.setView([point.lat, point.lng], PLACE_ZOOM);
}

export { add, firstView };
