// Reads a point out of whatever people paste: decimal pairs (also with decimal
// commas), hemisphere letters, degrees-minutes-seconds and degrees-decimal-minutes,
// map links (Google Maps, Apple Maps, OpenStreetMap), geo: URIs and full plus codes.
//
// parse(text) returns
//   {lat, lng, form}  a point ("decimal", "hemisphere", "link", "geo", "pluscode"),
//                     with `note` when the text could be read more than one way and
//                     says which reading was taken;
//   {error}           text that is meant as a point but is not a valid one;
//   null              text that is no point at all (a place name to search for).
// placeText(text) is what to search for when parse gives null: the place a
// link names by text (geo:0,0?q=Eiffel+Tower), else the text itself.

const NUM = "[+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)";
const DECIMAL_PAIR = new RegExp("^(" + NUM + ")\\s*(?:[,;]\\s*|\\s+)(" + NUM + ")$");
// Decimal commas: "48,85 2,35" or "48,85; 2,35" (a blank or semicolon between).
const COMMA_NUM = "[+-]?\\d+(?:,\\d+)?";
const COMMA_PAIR = new RegExp("^(" + COMMA_NUM + ")\\s*(?:;\\s*|\\s+)(" + COMMA_NUM + ")$");
// What a coordinate with letters or marks is made of: N 48° 51' 30.2", 48.8584°N.
const TOKENS = /[NSEW]|[+-]?\d+(?:\.\d+)?|[°'"]|[,;/]|\s+/g;
// Only what coordinates are written with: anything else is a place name.
const COORD_CHARS = /^[\d\s.,;:+\-°'"()/NSEW]*$/;
const OLC_ALPHABET = "23456789CFGHJMPQRVWX";
const PLUS_CODE = /^[23456789CFGHJMPQRVWX0]+\+[23456789CFGHJMPQRVWX]*$/;
const SHORT_PLUS_CODE = /^[23456789CFGHJMPQRVWX]{2,7}\+[23456789CFGHJMPQRVWX]{2,}(\s|,|$)/;

function fail(text) {
  return { error: text };
}

function check(lat, lng, form) {
  if (!Number.isFinite(lat) || !Number.isFinite(lng)) return fail("That is not a number.");
  if (lat < -90 || lat > 90) return fail("Latitude " + lat + " is out of range: it must be between -90 and 90.");
  if (lng < -180 || lng > 180) return fail("Longitude " + lng + " is out of range: it must be between -180 and 180.");
  return { lat: lat, lng: lng, form: form };
}

// Typographic marks as plain ones: degrees, primes, quotes, minus signs.
function normalise(text) {
  return text
    .trim()
    .replace(/[º˚]/g, "°")
    .replace(/[′’‘`´]{2}|''|″|”|“/g, '"')
    .replace(/[′’‘`´]/g, "'")
    .replace(/[−–]/g, "-")
    .replace(/\u00a0/g, " ");
}

function decimalPair(text, form) {
  const t = text.replace(/^\(\s*/, "").replace(/\s*\)$/, "");
  let m = t.match(DECIMAL_PAIR);
  if (m) return checkOrUnpack(m[1], m[2], form);
  m = t.match(COMMA_PAIR);
  if (m) return check(Number(m[1].replace(",", ".")), Number(m[2].replace(",", ".")), form);
  return null;
}

// Degrees and minutes (and seconds) run together, as GPS receivers and aviation
// write them: 4025.0999 is 40° 25.0999′, 0740021 is 74° 00′ 21″. Read so only
// when the number does not look like plain degrees (see packedLooking); null when
// it is no such form either.
function unpack(numText, limit) {
  const m = String(numText).match(/^([+-]?)(\d{4,7})(\.\d+)?$/);
  if (!m) return null;
  const digits = m[2];
  const fraction = m[3] || "";
  const seconds = digits.length >= 6;
  const degEnd = digits.length - (seconds ? 4 : 2);
  const deg = Number(digits.slice(0, degEnd));
  const min = Number(digits.slice(degEnd, degEnd + 2) + (seconds ? "" : fraction));
  const sec = seconds ? Number(digits.slice(degEnd + 2) + fraction) : 0;
  if (min >= 60 || sec >= 60) return null;
  const value = deg + min / 60 + sec / 3600;
  if (value > limit) return null;
  const shown = deg + "° " + digits.slice(degEnd, degEnd + 2) + (seconds ? "′ " + digits.slice(degEnd + 2) + fraction + "″" : fraction + "′");
  return {
    value: m[1] === "-" ? -value : value,
    note: m[1] + digits + fraction + " read as " + shown + (seconds ? " (degrees, minutes and seconds written together)" : " (degrees and minutes written together)"),
  };
}

// Out of range as degrees, or four digits or more before the point (00007.4767):
// nobody writes plain degrees so.
const packedLooking = (text, limit) => Math.abs(Number(text)) > limit || /^[+-]?\d{4}/.test(text);

// A pair of plain numbers; either may be a packed form when it is out of range.
function checkOrUnpack(latText, lngText, form) {
  let lat = Number(latText);
  let lng = Number(lngText);
  const notes = [];
  for (const [text, limit, set] of [[latText, 90, (v) => (lat = v)], [lngText, 180, (v) => (lng = v)]]) {
    if (!packedLooking(text, limit)) continue;
    const packed = unpack(text, limit);
    if (packed) {
      set(packed.value);
      notes.push(packed.note);
    }
  }
  return withNote(check(lat, lng, form), notes);
}

function withNote(result, notes) {
  if (result.error || notes.length === 0) return result;
  result.note = notes.join("; ") + ".";
  return result;
}

// "40 7 22.8, -74 0 21.5" and "40 7.38, -74 0.35": degrees with minutes (and
// seconds) but no marks, the two coordinates apart by a comma or semicolon (or six
// numbers in all, three each). Without a separator four numbers could be split
// more than one way, so those stay refused.
const BARE_PART = "([+-]?\\d+)\\s+(\\d+(?:\\.\\d+)?)(?:\\s+(\\d+(?:\\.\\d+)?))?";
const BARE_DMS = new RegExp("^" + BARE_PART + "\\s*[,;]\\s*" + BARE_PART + "$");
const BARE_SIX = /^([+-]?\d+)\s+(\d+)\s+(\d+(?:\.\d+)?)\s+([+-]?\d+)\s+(\d+)\s+(\d+(?:\.\d+)?)$/;

function bareDms(text) {
  const m = text.match(BARE_DMS) || text.match(BARE_SIX);
  if (!m) return null;
  const seconds = m[3] !== undefined && m[6] !== undefined;
  if ((m[3] === undefined) !== (m[6] === undefined)) return null;
  const part = (d, mi, se) => ({ letter: "", leading: false, nums: [d, mi, se].filter((x) => x !== undefined).map((x) => ({ text: x, mark: "m" })) });
  const a = markedValue(part(m[1], m[2], m[3]));
  if (a.error) return a;
  const b = markedValue(part(m[4], m[5], m[6]));
  if (b.error) return b;
  return withNote(check(a.value, b.value, "hemisphere"), [seconds ? "Read as degrees, minutes and seconds" : "Read as degrees and decimal minutes"]);
}

// Units and hemispheres written as words or letters ("40d 25m 6s N", "40 deg 25'
// south", "Lat: 40.7 Long: -74") as marks and letters; null when other words are in
// the text (then it is a place name).
const NUMBER = "(\\d+(?:\\.\\d+)?)";
const DEG_UNIT = "\\s*(?:°|degrees?|degs?|d)";
const MIN_WORD = "\\s*(?:minutes?|mins?|m)";
const SEC_WORD = "\\s*(?:\"|seconds?|secs?|s)";
const NOT_LETTER = "(?![a-z])";
const DMS_WORDS = new RegExp(NUMBER + DEG_UNIT + "\\s*" + NUMBER + MIN_WORD + "\\s*" + NUMBER + SEC_WORD + NOT_LETTER, "gi");
const DMS_MARKS = new RegExp(NUMBER + DEG_UNIT + "\\s*" + NUMBER + "\\s*'\\s*" + NUMBER + "\\s*(?:\"|seconds?|secs?)" + NOT_LETTER, "gi");
const DM_WORDS = new RegExp(NUMBER + DEG_UNIT + "\\s*" + NUMBER + MIN_WORD + NOT_LETTER, "gi");
const DEG_WORD = new RegExp(NUMBER + "\\s*(?:degrees?|degs?|d)" + NOT_LETTER, "gi");

function wordsAsMarks(text) {
  let t = text
    .replace(/(?<![a-z])(?:latitude|longitude|lat|lng|lon|long)(?![a-z])\s*[:=]?/gi, " ")
    .replace(/(?<![a-z])(north|south|east|west)(?![a-z])/gi, (w) => w[0].toUpperCase())
    .replace(DMS_WORDS, "$1°$2'$3\"")
    .replace(DMS_MARKS, "$1°$2'$3\"")
    .replace(DM_WORDS, "$1°$2'")
    .replace(DEG_WORD, "$1°");
  // Colons between degrees, minutes and seconds: 40:25:6N.
  t = t.replace(/(\d+):(\d+(?:\.\d+)?)(?::(\d+(?:\.\d+)?))?/g, (all, d, m, s) => d + "°" + m + "'" + (s === undefined ? "" : s + '"'));
  // Dots between them (27.15.45S), when a hemisphere letter or a second such
  // coordinate says they are no decimal number.
  const DOTTED = /(?<![\d.])(\d{1,3})\.(\d{1,2})\.(\d{1,2}(?:\.\d+)?)(?![\d.])/g;
  const dotted = t.match(DOTTED) || [];
  if (dotted.length === 2 || (dotted.length > 0 && /[NSEW]/i.test(t))) t = t.replace(DOTTED, "$1°$2'$3\"");
  // A decimal comma with a degree mark: 40,446195° 79,948862°.
  t = t.replace(/(^|[^\d.,])(\d+),(\d+)(?=\s*°)/g, "$1$2.$3");
  t = t.trim();
  // What letters are left must be hemisphere letters, each on its own.
  if (!(t.match(/[a-z]+/gi) || []).every((w) => /^[nsew]$/i.test(w))) return null;
  return t;
}

// Splits marked text into coordinates of a letter and up to three numbers
// (degrees, minutes, seconds), each number with its mark, if any. A letter ends the
// coordinate it follows or starts the next; so do a separator and a number whose
// mark says it begins a coordinate (°) or one after a full coordinate.
function splitMarked(text) {
  const tokens = text.match(TOKENS) || [];
  if (tokens.join("") !== text) return null;
  const coords = [];
  let cur = null;
  const close = () => {
    if (cur && cur.nums.length) coords.push(cur);
    cur = null;
  };
  const open = () => {
    if (!cur) cur = { letter: "", leading: false, nums: [] };
    return cur;
  };
  for (const t of tokens) {
    if (/^\s+$/.test(t)) continue;
    if (/^[NSEW]$/.test(t)) {
      if (cur && cur.nums.length && !cur.leading && !cur.letter) {
        cur.letter = t;
        close();
      } else {
        close();
        cur = { letter: t, leading: true, nums: [] };
      }
    } else if (/^[,;/]$/.test(t)) {
      if (cur && cur.nums.length) close();
      else if (cur || !coords.length) return null;
    } else if (/^[°'"]$/.test(t)) {
      const last = cur && cur.nums[cur.nums.length - 1];
      if (!last || last.mark) return null;
      const wanted = { "°": 0, "'": 1, '"': 2 }[t];
      if (cur.nums.length - 1 !== wanted) {
        if (wanted !== 0) return null;
        // "48° 2°": a degree mark after a bare first number starts a new coordinate.
        const moved = cur.nums.pop();
        close();
        open().nums.push(moved);
      }
      cur.nums[cur.nums.length - 1].mark = t;
    } else {
      if (cur && cur.nums.length === 3) close();
      open().nums.push({ text: t, mark: "" });
    }
  }
  close();
  return coords;
}

// One coordinate: its signed value and the axis its letter names ("" for none).
function markedValue(c) {
  const [deg, min, sec] = c.nums;
  const bare = c.nums.every((n) => !n.mark);
  if (c.nums.length > 1 && bare && !c.letter) return fail("Write degrees with ° or add N/S and E/W.");
  if (min && !/^[+-]?\d+$/.test(deg.text)) return fail("Degrees with a fraction cannot have minutes as well.");
  if (sec && !/^\d+$/.test(min.text)) return fail("Minutes with a fraction cannot have seconds as well.");
  if ((min && /^[+-]/.test(min.text)) || (sec && /^[+-]/.test(sec.text))) return fail("Only degrees can have a sign.");
  const minutes = min ? Number(min.text) : 0;
  const seconds = sec ? Number(sec.text) : 0;
  if (minutes >= 60) return fail("Minutes must be below 60.");
  if (seconds >= 60) return fail("Seconds must be below 60.");
  const signed = /^[+-]/.test(deg.text);
  if (c.letter && signed) return fail("Use either a sign or a hemisphere letter, not both.");
  let value = Math.abs(Number(deg.text)) + minutes / 60 + seconds / 3600;
  if (deg.text.startsWith("-") || c.letter === "S" || c.letter === "W") value = -value;
  return { value: value, axis: c.letter === "N" || c.letter === "S" ? "lat" : c.letter ? "lng" : "" };
}

function markedPair(text) {
  const coords = splitMarked(text.toUpperCase());
  if (!coords || coords.length !== 2) return null;
  const a = markedValue(coords[0]);
  if (a.error) return a;
  const b = markedValue(coords[1]);
  if (b.error) return b;
  if (a.axis && a.axis === b.axis)
    return fail(a.axis === "lat" ? "Both values are latitudes (N/S)." : "Both values are longitudes (E/W).");
  const swapped = a.axis === "lng" || b.axis === "lat";
  const [latC, lngC] = swapped ? [coords[1], coords[0]] : [coords[0], coords[1]];
  const [latV, lngV] = swapped ? [b.value, a.value] : [a.value, b.value];
  const notes = [];
  const unpacked = (c, value, limit) => {
    if (!packedLooking(c.nums[0].text, limit) || c.nums.length !== 1 || c.nums[0].mark) return value;
    const packed = unpack(c.nums[0].text.replace(/^\+/, ""), limit);
    if (!packed) return value;
    notes.push(packed.note);
    return value < 0 ? -Math.abs(packed.value) : Math.abs(packed.value);
  };
  return withNote(check(unpacked(latC, latV, 90), unpacked(lngC, lngV, 180), "hemisphere"), notes);
}

// ---- plus codes (Open Location Code, full form) ----

function plusCode(text) {
  const code = text.toUpperCase();
  const plus = code.indexOf("+");
  if (plus !== 8 || code.indexOf("+", plus + 1) >= 0)
    return fail("A plus code needs its full form: eight characters, then + (for example 8FW4V75V+8Q).");
  const pad = code.indexOf("0");
  if (pad >= 0) {
    if (pad % 2 === 1 || !/^0+$/.test(code.slice(pad, plus)) || code.length > plus + 1)
      return fail("That plus code is padded wrongly.");
  }
  if (code.length === plus + 2) return fail("A plus code has at least two characters after the +.");
  const digits = (code.slice(0, pad >= 0 ? pad : plus) + code.slice(plus + 1)).split("").map((c) => OLC_ALPHABET.indexOf(c));
  if (digits[0] > 8 || digits[1] > 17) return fail("That plus code is outside the world.");
  const pairRes = [20, 1, 0.05, 0.0025, 0.000125];
  let lat = -90;
  let lng = -180;
  let latRes = 0;
  let lngRes = 0;
  let i = 0;
  for (; i < Math.min(digits.length, 10); i += 2) {
    latRes = lngRes = pairRes[i / 2];
    lat += digits[i] * latRes;
    lng += digits[i + 1] * lngRes;
  }
  for (; i < digits.length; i++) {
    latRes /= 5;
    lngRes /= 4;
    lat += Math.floor(digits[i] / 4) * latRes;
    lng += (digits[i] % 4) * lngRes;
  }
  // The centre of the code's area, kept inside the world.
  return check(Math.min(90, lat + latRes / 2), Math.min(180, lng + lngRes / 2), "pluscode");
}

// ---- links and geo: URIs ----

// "48.85,2.29", "loc:48.85+2.29", "48.85,2.29(Label)": the point in a link's value.
function pointIn(value, form) {
  if (!value) return null;
  const t = value.replace(/^loc:/i, "").replace(/\(.*\)$/, "").replace(/\+/g, " ").trim();
  return decimalPair(t, form);
}

// A path segment as text: "%2C" and "+" as the comma and blank they stand for.
function segmentText(segment) {
  try {
    return decodeURIComponent(segment.replace(/\+/g, " "));
  } catch (e) {
    return segment;
  }
}

// Google Maps names its place in the path (/maps/place/LAT,LNG/@view,
// /maps/search/LAT,LNG, /maps/dir/FROM/TO/@view); the view centre after @ is only
// where the map was looking, often hundreds of metres off (or the last stop's
// view). The place found there, or null.
function googlePathPoint(url) {
  const parts = url.pathname.split("/").filter((p) => p !== "");
  const at = parts.findIndex((p) => p === "place" || p === "search" || p === "dir");
  if (at < 0 || parts[at - 1] !== "maps") return null;
  const named = [];
  for (const p of parts.slice(at + 1)) {
    if (p.startsWith("@") || p.startsWith("data=")) break;
    named.push(segmentText(p));
  }
  if (named.length === 0) return null;
  const place = parts[at] === "dir" ? named[named.length - 1] : named[0];
  const point = pointIn(place, "link");
  if (point) return point;
  // Directions to a named stop: the data block gives each stop as !1dLNG!2dLAT.
  if (parts[at] === "dir") {
    const stops = [...url.href.matchAll(new RegExp("!1d(" + NUM + ")!2d(" + NUM + ")", "g"))];
    const last = stops[stops.length - 1];
    if (last && stops.length >= named.length) return check(Number(last[2]), Number(last[1]), "link");
  }
  return null;
}

// OpenStreetMap's short links (osm.org/go/CODE): each character of the code holds
// three bits of the longitude and three of the latitude, interleaved, most
// significant first, in the alphabet A-Z a-z 0-9 _ ~ ("@" in old links); the
// point is the south-west corner of the cell the code names. Trailing "-" only
// change the zoom.
const SHORT_LINK_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_~";

function osmShortLink(code) {
  let x = 0;
  let y = 0;
  let n = 0;
  for (const ch of code.replace(/@/g, "~")) {
    const digit = SHORT_LINK_ALPHABET.indexOf(ch);
    if (digit < 0) break;
    for (let bit = 2; bit >= 0; bit--) {
      x = x * 2 + ((digit >> (2 * bit + 1)) & 1);
      y = y * 2 + ((digit >> (2 * bit)) & 1);
    }
    n++;
  }
  const rest = code.slice(n);
  if (n === 0 || n > 10 || !/^[-=]*$/.test(rest)) return fail("That OpenStreetMap short link is not one.");
  const cells = Math.pow(2, 3 * n);
  return check((y / cells) * 180 - 90, (x / cells) * 360 - 180, "link");
}

function mapLink(url) {
  const q = url.searchParams;
  const host = url.hostname.toLowerCase();
  if (/(^|\.)(osm\.org|openstreetmap\.org)$/.test(host)) {
    const go = url.pathname.match(/^\/go\/([^/]+)\/?$/);
    if (go) return osmShortLink(go[1]);
  }
  const tries = [];
  // Google's place pin (!3dLAT!4dLNG), then the place its path names, before the
  // view's centre (@LAT,LNG,ZOOM).
  const pin = url.href.match(new RegExp("!3d(" + NUM + ")!4d(" + NUM + ")"));
  if (pin) tries.push(check(Number(pin[1]), Number(pin[2]), "link"));
  tries.push(googlePathPoint(url));
  if (q.get("mlat") !== null && q.get("mlon") !== null)
    tries.push(decimalPair(q.get("mlat") + "," + q.get("mlon"), "link"));
  const at = url.pathname.match(new RegExp("@(" + NUM + "),(" + NUM + ")"));
  if (at) tries.push(check(Number(at[1]), Number(at[2]), "link"));
  for (const key of ["ll", "q", "query", "coordinate", "center", "sll", "daddr", "destination"])
    tries.push(pointIn(q.get(key), "link"));
  // The fragment as the page writes it (#map=16/51.49/-0.13) or encoded by whatever
  // passed the link on (#map%3D16%2F51.49%2F-0.13).
  const osm = segmentText(url.hash).match(new RegExp("map=\\d+(?:\\.\\d+)?/(" + NUM + ")/(" + NUM + ")"));
  if (osm) tries.push(check(Number(osm[1]), Number(osm[2]), "link"));
  if (q.get("lat") !== null && (q.get("lng") !== null || q.get("lon") !== null))
    tries.push(decimalPair(q.get("lat") + "," + (q.get("lng") ?? q.get("lon")), "link"));
  const found = tries.find((t) => t !== null);
  return found || fail("This link has no coordinates in it: paste one from a pinned place, or search by name.");
}

// geo:LAT,LNG[,ALT][;u=...][?q=...]. Apps that share a place by name write
// geo:0,0?q=NAME: q is the place then, and 0, 0 means "no point", never the Gulf
// of Guinea. When q holds no coordinates the text is a name (see placeText).
const GEO_URI = new RegExp("^geo:(" + NUM + "),(" + NUM + ")(?:," + NUM + ")?(?:;[^?]*)?(?:\\?(.*))?$", "i");

function geoQuery(text) {
  const m = text.match(GEO_URI);
  if (!m) return null;
  let q = null;
  try {
    q = new URLSearchParams(m[3] || "").get("q");
  } catch (e) {
    q = null;
  }
  return { lat: Number(m[1]), lng: Number(m[2]), q: q && q.trim() ? q.trim() : null };
}

function geoUri(text) {
  const g = geoQuery(text);
  if (!g) return fail("That geo: link is not in the form geo:latitude,longitude.");
  if (g.q) {
    const inQuery = pointIn(g.q, "geo");
    if (inQuery) return inQuery;
    if (g.lat === 0 && g.lng === 0) return null;
  }
  return check(g.lat, g.lng, "geo");
}

// What to search for when parse() finds no point: the name a geo: link carries in
// its q (without a trailing "(label)" of its own), else the text as typed.
function placeText(input) {
  const text = normalise(String(input || ""));
  if (/^geo:/i.test(text)) {
    const g = geoQuery(text);
    if (g && g.q && g.lat === 0 && g.lng === 0 && !pointIn(g.q, "geo")) return g.q.replace(/^loc:/i, "").trim();
  }
  return text;
}

function parse(input) {
  const text = normalise(String(input || ""));
  if (!text) return null;
  if (/^geo:/i.test(text)) return geoUri(text);
  if (/^https?:\/\//i.test(text)) {
    let url;
    try {
      url = new URL(text);
    } catch (e) {
      return fail("That link is not a valid address.");
    }
    return mapLink(url);
  }
  const upper = text.toUpperCase();
  if (PLUS_CODE.test(upper)) return plusCode(upper);
  if (SHORT_PLUS_CODE.test(upper))
    return fail("Short plus codes need a town to complete them: paste the full code (for example 8FW4V75V+8Q).");
  const marked = wordsAsMarks(text);
  if (marked === null || !COORD_CHARS.test(marked.toUpperCase()) || !/\d/.test(marked)) return null;
  const found = decimalPair(marked, "decimal") || bareDms(marked) || markedPair(marked);
  return found || fail("Type latitude and longitude (for example 48.8584, 2.2945 or 48°51'30\"N 2°17'40\"E).");
}

export { parse, placeText };
