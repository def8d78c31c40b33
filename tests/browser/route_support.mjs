// What the Route mode's tests and benchmark share: small GPX and KML texts written on
// the spot, the distance the page should find for a list of points, and reading the
// Route card's summary back into numbers.

// [[lat, lng], ...] as a GPX 1.1 track (or route, with rte), each point timed a
// second apart when timed.
export function gpxTrack(points, { rte = false, timed = false } = {}) {
  const start = Date.parse("2026-01-01T00:00:00Z");
  const tag = rte ? "rtept" : "trkpt";
  const rows = points.map(([lat, lng], i) =>
    `<${tag} lat="${lat}" lon="${lng}">` + (timed ? `<time>${new Date(start + i * 1000).toISOString()}</time>` : "") + `</${tag}>`);
  const body = rte ? `<rte><name>Errand</name>${rows.join("")}</rte>` : `<trk><name>Park loop</name><trkseg>${rows.join("\n")}</trkseg></trk>`;
  return `<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">${body}</gpx>\n`;
}

export function kmlLine(points) {
  const coords = points.map(([lat, lng]) => `${lng},${lat},0`).join(" ");
  return `<?xml version="1.0" encoding="UTF-8"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document>` +
    `<Placemark><name>River walk</name><LineString><coordinates>${coords}</coordinates></LineString></Placemark></Document></kml>`;
}

export function kmlPoints(points) {
  const marks = points.map(([lat, lng], i) =>
    `<Placemark><name>Stop ${i + 1}</name><Point><coordinates>${lng},${lat}</coordinates></Point></Placemark>`).join("");
  return `<?xml version="1.0" encoding="UTF-8"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document>${marks}</Document></kml>`;
}

// n points wandering north-east from lat, lng, about 10 m apart.
export function wander(n, lat = 48.85, lng = 2.35) {
  const out = [];
  for (let i = 0; i < n; i++) out.push([+(lat + i * 0.00007).toFixed(7), +(lng + Math.sin(i / 20) * 0.0004 + i * 0.00003).toFixed(7)]);
  return out;
}

// Great-circle metres along the points (mean Earth radius), worked out here apart
// from the page's own arithmetic.
export function pathMetres(points) {
  const R = 6371000;
  const rad = (d) => (d * Math.PI) / 180;
  let sum = 0;
  for (let i = 1; i < points.length; i++) {
    const [a, b] = [points[i - 1], points[i]];
    const x = Math.sin(rad(b[0] - a[0]) / 2) ** 2 + Math.cos(rad(a[0])) * Math.cos(rad(b[0])) * Math.sin(rad(b[1] - a[1]) / 2) ** 2;
    sum += 2 * R * Math.asin(Math.sqrt(x));
  }
  return sum;
}

// {metres, seconds, kmh} read from the summary line ("4.20 km · 50 min at 5 km/h").
export function readSummary(text) {
  const m = text.match(/^([\d.,]+) (m|km)\b.*· (.+) at ([\d.,]+) km\/h$/);
  if (!m) throw new Error("unexpected summary: " + text);
  const num = (s) => Number(s.replace(/,/g, ""));
  let seconds = 0;
  for (const [, n, unit] of m[3].matchAll(/(\d+) (d|h|min|s)\b/g)) seconds += Number(n) * { d: 86400, h: 3600, min: 60, s: 1 }[unit];
  return { metres: num(m[1]) * (m[2] === "km" ? 1000 : 1), seconds, kmh: num(m[4]) };
}
