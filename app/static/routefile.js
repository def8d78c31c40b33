// A route's points in and out of files, and its length and duration in words: GPX and
// KML read through toGeoJSON (tracks, routes and lines, else the file's points in
// order), GPX 1.1 written as one track. Nothing here touches the page.
//
// The browser's XML parser alone takes longer than a person should wait over a
// recorded track of 10,000 points, so a plain GPX file (no comments, CDATA or
// declarations, whole to its closing tag) has its track and route points picked out
// by a scan of the text, in the order and with the rules toGeoJSON follows; every
// other file goes through the parser and toGeoJSON.

// Larger files are refused before they are read: a long drive recorded every second
// is a few megabytes.
const MAX_BYTES = 20 * 1024 * 1024;
const MAX_POINTS = 100000;

class RouteFileError extends Error {}

// Great-circle distance in metres between two [lat, lng].
function metres(a, b) {
  const rad = Math.PI / 180;
  const dLat = (b[0] - a[0]) * rad;
  const dLng = (b[1] - a[1]) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a[0] * rad) * Math.cos(b[0] * rad) * Math.sin(dLng / 2) ** 2;
  return 2 * 6371008.8 * Math.asin(Math.min(1, Math.sqrt(h)));
}

function length(points) {
  let sum = 0;
  for (let i = 1; i < points.length; i++) sum += metres(points[i - 1], points[i]);
  return sum;
}

// "850 m", "4.2 km", "120 km".
function distanceText(m) {
  if (m < 1000) return Math.round(m) + " m";
  const km = m / 1000;
  return (km < 100 ? km.toFixed(km < 10 ? 2 : 1) : Math.round(km).toLocaleString("en")) + " km";
}

// "45 s", "12 min", "1 h 05 min", "3 d 4 h".
function durationText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return s + " s";
  if (s < 600) return Math.floor(s / 60) + " min " + String(s % 60).padStart(2, "0") + " s";
  const min = Math.round(s / 60);
  if (min < 60) return min + " min";
  const h = Math.floor(min / 60);
  if (h < 48) return h + " h " + String(min % 60).padStart(2, "0") + " min";
  return Math.floor(h / 24) + " d " + (h % 24) + " h";
}

function checked(lng, lat, where) {
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) throw new RouteFileError(where + " has no valid latitude and longitude.");
  if (Math.abs(lat) > 90) throw new RouteFileError(where + ": latitude " + lat + " is out of range (-90 to 90).");
  if (Math.abs(lng) > 180) throw new RouteFileError(where + ": longitude " + lng + " is out of range (-180 to 180).");
  return [lat, lng];
}

// The lines of a GeoJSON geometry, each a list of [lng, lat, ...].
function lines(geometry, out) {
  if (!geometry) return out;
  if (geometry.type === "LineString") out.push(geometry.coordinates);
  else if (geometry.type === "MultiLineString") out.push(...geometry.coordinates);
  else if (geometry.type === "GeometryCollection") for (const g of geometry.geometries) lines(g, out);
  return out;
}

const TAG_END = /[\s/>]/;

// The text of each <tag ...>...</tag> (unprefixed, as toGeoJSON reads them) in text.
function blocks(text, tag) {
  const out = [];
  const open = "<" + tag;
  const close = "</" + tag + ">";
  let at = 0;
  for (;;) {
    const start = text.indexOf(open, at);
    if (start < 0) return out;
    at = start + open.length;
    if (!TAG_END.test(text[at] || "")) continue; // <trkseg is not <trk
    const end = text.indexOf(close, at);
    if (end < 0) return out;
    out.push(text.slice(at, end));
    at = end + close.length;
  }
}

const LAT = /\blat\s*=\s*(?:"([^"]*)"|'([^']*)')/;
const LON = /\blon\s*=\s*(?:"([^"]*)"|'([^']*)')/;

// The [lng, lat] of every <tag .../> in text, with line.times the time of each
// (seconds since the epoch, or null); lines of fewer than two count for nothing.
function scanLine(text, tag) {
  const line = [];
  const times = [];
  const head = new RegExp("<" + tag + "(?=[\\s/>])([^>]*)>", "g");
  let m;
  while ((m = head.exec(text))) {
    const lat = m[1].match(LAT);
    const lon = m[1].match(LON);
    line.push([parseFloat(lon ? lon[1] ?? lon[2] : ""), parseFloat(lat ? lat[1] ?? lat[2] : "")]);
    const end = m[1].endsWith("/") ? -1 : text.indexOf("</" + tag, head.lastIndex);
    const inside = end < 0 ? "" : text.slice(head.lastIndex, end);
    const time = inside.match(/<time>([^<]*)<\/time>/);
    times.push(time ? unescape(time[1].trim()) : null);
  }
  return line.length >= 2 ? Object.assign(line, { times: times.map(seconds) }) : [];
}

// An ISO 8601 time as seconds since the epoch, or null.
function seconds(text) {
  const ms = typeof text === "string" && text ? Date.parse(text) : NaN;
  return Number.isFinite(ms) ? ms / 1000 : null;
}

// The lines' times, flat, when any point has one; and where each later track (or
// route) begins, for lines marked with the one they came from.
function timesOf(lines) {
  const times = [].concat(...lines.map((l) => l.times || l.map(() => null)));
  const starts = [];
  let at = 0;
  lines.forEach((l, i) => {
    if (i > 0 && l.piece !== lines[i - 1].piece) starts.push(at);
    at += l.length;
  });
  return times.some((t) => t !== null) ? { times: times, starts: starts } : null;
}

function unescape(text) {
  return text.replace(/&(?:#x([0-9a-f]+)|#(\d+)|(amp|lt|gt|quot|apos));/gi, (all, hex, dec, name) =>
    hex ? String.fromCodePoint(parseInt(hex, 16)) : dec ? String.fromCodePoint(Number(dec))
      : { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" }[name.toLowerCase()]);
}

// A plain GPX file's {raw: [[lng, lat], ...], name, note}, or null when the file
// needs the parser.
function scanGpx(text) {
  const body = text.trim();
  if (!/^(<\?xml[^>]*\?>\s*)?<gpx[\s>]/.test(body) || !body.endsWith("</gpx>") || body.includes("<!")) return null;
  const found = { trk: { lines: [], name: "", points: 0 }, rte: { lines: [], name: "", points: 0 } };
  // A lone track point counts: it decides whether the route is taken instead.
  for (const block of blocks(body, "trk")) for (const seg of blocks(block, "trkseg")) found.trk.points += (seg.match(/<trkpt(?=[\s/>])/g) || []).length;
  for (const [outer, inner, tag] of [["trk", "trkseg", "trkpt"], ["rte", null, "rtept"]]) {
    const part = found[outer];
    for (const [piece, block] of blocks(body, outer).entries()) {
      const before = part.lines.length;
      // A track's segments are one line, as play takes them: a pause in a recording
      // is no gap between tracks.
      if (inner) {
        const segments = blocks(block, inner).map((seg) => scanLine(seg, tag));
        part.lines.push(Object.assign([].concat(...segments), {
          piece, times: [].concat(...segments.map((seg) => seg.times || [])) }));
      } else part.lines.push(Object.assign(scanLine(block, tag), { piece }));
      if (outer === "rte") part.points += part.lines[part.lines.length - 1].length;
      const title = block.match(/^[^>]*>\s*<name>([^<]*)<\/name>/);
      const got = part.lines.slice(before).some((l) => l.length);
      if (!part.name && got && title && title[1].trim()) part.name = unescape(title[1].trim());
    }
  }
  const chosen = choose(found.trk.lines.filter((l) => l.length), found.trk.points, found.rte.lines.filter((l) => l.length), found.rte.points);
  if (!chosen) return null;
  const raw = [].concat(...chosen.lines);
  return raw.length ? { raw: raw, name: chosen.kind === "trk" ? found.trk.name || found.rte.name : found.rte.name || found.trk.name,
    note: chosen.note, took: chosen.took, gaps: chosen.gaps, timed: timesOf(chosen.lines) } : null;
}

const count = (n, one, many) => n.toLocaleString("en") + " " + (n === 1 ? one : many);

// Which of a GPX file's parts is followed, as `nimbret play` chooses: the tracks when
// they have two points or more, else the routes; and the sentence that says so when
// the file holds both. Null when neither has two points.
function choose(trackLines, trackPoints, routeLines, routePoints) {
  const inTracks = trackLines.reduce((n, l) => n + l.length, 0);
  if (inTracks >= 2) {
    const note = routePoints > 0 ? `Took the track; the file's route (${count(routePoints, "point", "points")}) is left out.` : "";
    return { kind: "trk", lines: trackLines, took: note, note: joinNote(trackLines, "track", note), gaps: farGaps(trackLines, "track") };
  }
  const inRoutes = routeLines.reduce((n, l) => n + l.length, 0);
  if (inRoutes >= 2) {
    const note = trackPoints > 0 ? `The file's track has only ${count(trackPoints, "point", "points")}: took its route (${count(inRoutes, "point", "points")}) instead.` : "";
    return { kind: "rte", lines: routeLines, took: note, note: joinNote(routeLines, "route", note), gaps: farGaps(routeLines, "route") };
  }
  return null;
}

// Where lines ([lng, lat] each) end a kilometre or more before the next begins:
// joined, the phone would cross each gap in a straight line, so a person is asked
// first. Each {after: the line's number, at: the index of the next line's first
// point in the joined points, metres, kind, text}.
const FAR_GAP_METRES = 1000;
function farGaps(lines, kind) {
  const gaps = [];
  let at = 0;
  for (let i = 1; i < lines.length; i++) {
    at += lines[i - 1].length;
    const a = lines[i - 1][lines[i - 1].length - 1];
    const b = lines[i][0];
    const m = metres([a[1], a[0]], [b[1], b[0]]);
    if (m >= FAR_GAP_METRES) gaps.push({ after: i, at: at, metres: m, kind: kind, text: `${distanceText(m)} between ${kind} ${i} and ${kind} ${i + 1}` });
  }
  return gaps;
}

// The note for lines joined across their far gaps.
function joinNote(lines, kind, note) {
  const gaps = farGaps(lines, kind).map((g) => g.text);
  if (gaps.length === 0) return note;
  return (note ? note + " " : "") + `Joined across ${gaps.length === 1 ? "a gap" : "gaps"} of ${gaps.join(", ")} in a straight line.`;
}

function finish(raw, name, kind, note, took, gaps, timed) {
  if (raw.length === 0) throw new RouteFileError("The file holds no track, route or points to follow.");
  if (raw.length > MAX_POINTS) throw new RouteFileError(`The file holds more than ${MAX_POINTS.toLocaleString("en")} points.`);
  const points = raw.map((c, i) => checked(c[0], c[1], "Point " + (i + 1)));
  if (points.length < 2) throw new RouteFileError("The file holds a single point: a route needs two or more.");
  return { points: points, name: name, kind: kind, note: note || "", took: took || "", gaps: gaps || [],
    times: timed ? timed.times : null, trackStarts: timed ? timed.starts : [] };
}

// A coordinate with no number in it at all: what an empty <gx:coord/> reads as.
const empty = (c) => !c.some((v) => Number.isFinite(v));

// {points: [[lat, lng], ...], name, kind: "GPX"|"KML", note, took, gaps} from a file's text.
// A GPX file's tracks, or its routes when the tracks have fewer than two points; a
// KML file's lines; joined in the file's order. A file with none gives its points
// (waypoints, placemarks) in order. `times` (a GPX file's, when it has any): each
// point's time in seconds since the epoch or null; `trackStarts`: the points that
// begin each later track. `note` says which part was taken when there
// was a choice, and where far-apart lines were joined ("" when nothing needs
// saying); `took` the first of those alone; `gaps` the far gaps crossed (farGaps).
// Throws RouteFileError with a sentence.
function read(text, fileName, parserOnly) {
  if (typeof text !== "string" || !text.trim()) throw new RouteFileError("The file is empty.");
  const plain = parserOnly ? null : scanGpx(text);
  if (plain) return finish(plain.raw, plain.name, "GPX", plain.note, plain.took, plain.gaps, plain.timed);
  if (!window.toGeoJSON) throw new RouteFileError("The GPX and KML reader could not be loaded; reload the page.");
  const doc = new DOMParser().parseFromString(text, "application/xml");
  const root = doc.documentElement;
  const kind = doc.getElementsByTagName("parsererror").length ? null
    : root.localName === "gpx" ? "GPX" : root.localName === "kml" ? "KML" : null;
  if (!kind) {
    throw new RouteFileError("Import a GPX or KML file" + (fileName ? " (" + fileName + " is neither, or its XML is broken)" : "") + ".");
  }
  const collection = kind === "GPX" ? window.toGeoJSON.gpx(doc) : window.toGeoJSON.kml(doc);
  let features = collection.features || [];
  // A feature's lines, each with the time of each point beside it (line.times, as
  // toGeoJSON gives them); a GPX track's segments as one line.
  const ownLines = (f) => {
    const given = f.properties && f.properties.coordinateProperties && f.properties.coordinateProperties.times;
    const multi = f.geometry && f.geometry.type === "MultiLineString";
    const own = lines(f.geometry, []).map((line, i) => {
      const at = !Array.isArray(given) ? null : multi ? given[i] : given;
      const kept = [];
      const times = [];
      line.forEach((c, k) => {
        if (empty(c)) return;
        kept.push(c);
        times.push(seconds(at && at[k]));
      });
      return Object.assign(kept, { times });
    }).filter((line) => line.length);
    if (!(f.properties && f.properties._gpxType === "trk") || !own.length) return own;
    return [Object.assign([].concat(...own), { times: [].concat(...own.map((line) => line.times)) })];
  };
  const linesOf = (list) => [].concat(...list.map(ownLines));
  let note = "", took = "", gaps = [];
  let timed = null;
  if (kind === "GPX") {
    const trk = features.filter((f) => f.properties && f.properties._gpxType === "trk");
    const rte = features.filter((f) => f.properties && f.properties._gpxType === "rte");
    const trackPoints = doc.getElementsByTagNameNS("*", "trkpt").length;
    const routeLines = linesOf(rte);
    const chosen = choose(linesOf(trk), trackPoints, routeLines, routeLines.reduce((n, l) => n + l.length, 0));
    if (chosen) {
      features = chosen.kind === "trk" ? trk : rte;
      ({ note, took, gaps } = chosen);
      // Each track's (or route's) lines marked with the one they came from.
      timed = timesOf([].concat(...features.map((f, piece) => ownLines(f).map((line) => Object.assign(line, { piece })))));
    }
  }
  const tracks = linesOf(features);
  if (kind === "KML") {
    note = joinNote(tracks, "line", "");
    gaps = farGaps(tracks, "line");
  }
  let raw = [];
  for (const line of tracks) for (const c of line) raw.push(c);
  if (raw.length === 0) raw = features.filter((f) => f.geometry && f.geometry.type === "Point").map((f) => f.geometry.coordinates);
  const named = features.find((f) => f.properties && typeof f.properties.name === "string" && f.properties.name.trim());
  return finish(raw, named ? named.properties.name.trim() : "", kind, note, took, gaps, timed);
}

function xml(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&apos;" })[c]);
}

// The points as a GPX 1.1 track named name.
function toGpx(points, name) {
  const rows = points.map((p) => `      <trkpt lat="${p[0]}" lon="${p[1]}"/>`).join("\n");
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<gpx version="1.1" creator="Qorl" xmlns="http://www.topografix.com/GPX/1/1">\n' +
    "  <trk>\n" +
    (name ? `    <name>${xml(name)}</name>\n` : "") +
    "    <trkseg>\n" + rows + "\n    </trkseg>\n  </trk>\n</gpx>\n";
}

// The parser's reading alone, which read() skips for a plain GPX file.
const readParsed = (text, fileName) => read(text, fileName, true);

export { RouteFileError, MAX_BYTES, metres, length, distanceText, durationText, read, readParsed, toGpx };
