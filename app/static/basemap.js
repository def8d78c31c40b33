// The map's offline base: land, coastlines and country borders (Natural Earth) and
// the largest cities' names (GeoNames), all from our own served tree and drawn under
// the tiles. With tiles the base is hidden behind them; without (no network, a
// blocked tile server) the map still shows where a click lands.
//
// qorlBasemap.add(map)             draws the base (once its files have loaded)
// qorlBasemap.firstView(map, last, held)
//                                  the first view: `last` ({lat, lng}) if given, else
//                                  the point `held()` resolves to (the phone's held
//                                  point, or null), else the whole world
window.qorlBasemap = (function () {
  "use strict";

  const WORLD_CENTRE = [35, 12]; // the Mediterranean: the whole world in view, no desert in the middle
  const WORLD_ZOOM = 2;
  const PLACE_ZOOM = 12;
  // How many of the largest cities are named at each zoom (more as the map zooms in).
  const LABELS_AT_ZOOM = [[0, 0], [2, 30], [3, 80], [4, 200], [5, 400]];
  const LABELS_UP_TO_ZOOM = 9;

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

  function addLabels(map, largest) {
    const markers = largest.places.map(([name, lat, lng]) =>
      L.marker([lat, lng], {
        pane: "basemapLabels", interactive: false, keyboard: false,
        icon: L.divIcon({ className: "basemap-label", html: "", iconSize: null }),
      }).on("add", (e) => {
        // The name as text, never as markup.
        const node = e.target.getElement();
        if (node && !node.firstChild) {
          const dot = document.createElement("span");
          dot.className = "basemap-dot";
          const text = document.createElement("span");
          text.textContent = name;
          node.append(dot, text);
        }
      }));
    const layer = L.layerGroup().addTo(map);
    // Larger cities first; a name that would overlap one already placed is left out.
    function update() {
      const count = labelCount(map.getZoom());
      layer.clearLayers();
      const placed = [];
      for (let i = 0; i < count && i < markers.length; i++) {
        const p = map.latLngToLayerPoint(markers[i].getLatLng());
        const box = { x0: p.x - 4, x1: p.x + 8 + 6.5 * largest.places[i][0].length, y0: p.y - 8, y1: p.y + 8 };
        if (placed.some((b) => box.x0 < b.x1 && b.x0 < box.x1 && box.y0 < b.y1 && b.y0 < box.y1)) continue;
        placed.push(box);
        layer.addLayer(markers[i]);
      }
    }
    map.on("zoomend", update);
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

  return { add, firstView };
})();
