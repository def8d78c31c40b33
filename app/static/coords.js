// Reads a point out of whatever people paste: decimal pairs (also with decimal
// commas), hemisphere letters, degrees-minutes-seconds and degrees-decimal-minutes,
// map links (Google Maps, Apple Maps, OpenStreetMap), geo: URIs and full plus codes.
//
// qorlCoords.parse(text) returns
//   {lat, lng, form}  a point ("decimal", "hemisphere", "link", "geo", "pluscode");
//   {error}           text that is meant as a point but is not a valid one;
//   null              text that is no point at all (a place name to search for).
window.qorlCoords = (function () {
  "use strict";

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
    if (m) return check(Number(m[1]), Number(m[2]), form);
    m = t.match(COMMA_PAIR);
    if (m) return check(Number(m[1].replace(",", ".")), Number(m[2].replace(",", ".")), form);
    return null;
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
    return check(swapped ? b.value : a.value, swapped ? a.value : b.value, "hemisphere");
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

  function mapLink(url) {
    const q = url.searchParams;
    const tries = [];
    // Google's place pin (!3dLAT!4dLNG) before the view's centre (@LAT,LNG,ZOOM).
    const pin = url.href.match(new RegExp("!3d(" + NUM + ")!4d(" + NUM + ")"));
    if (pin) tries.push(check(Number(pin[1]), Number(pin[2]), "link"));
    if (q.get("mlat") !== null && q.get("mlon") !== null)
      tries.push(decimalPair(q.get("mlat") + "," + q.get("mlon"), "link"));
    const at = url.pathname.match(new RegExp("@(" + NUM + "),(" + NUM + ")"));
    if (at) tries.push(check(Number(at[1]), Number(at[2]), "link"));
    for (const key of ["ll", "q", "query", "coordinate", "center", "sll", "daddr", "destination"])
      tries.push(pointIn(q.get(key), "link"));
    const osm = url.hash.match(new RegExp("map=\\d+(?:\\.\\d+)?/(" + NUM + ")/(" + NUM + ")"));
    if (osm) tries.push(check(Number(osm[1]), Number(osm[2]), "link"));
    if (q.get("lat") !== null && (q.get("lng") !== null || q.get("lon") !== null))
      tries.push(decimalPair(q.get("lat") + "," + (q.get("lng") ?? q.get("lon")), "link"));
    const found = tries.find((t) => t !== null);
    return found || fail("This link has no coordinates in it: paste one from a pinned place, or search by name.");
  }

  // geo:LAT,LNG[,ALT][;u=...][?q=LAT,LNG(Label)]; geo:0,0?q=... names its point in q.
  function geoUri(text) {
    const m = text.match(new RegExp("^geo:(" + NUM + "),(" + NUM + ")(?:," + NUM + ")?(?:;[^?]*)?(?:\\?(.*))?$", "i"));
    if (!m) return fail("That geo: link is not in the form geo:latitude,longitude.");
    const query = new URLSearchParams(m[3] || "");
    if (Number(m[1]) === 0 && Number(m[2]) === 0 && query.get("q")) {
      const inQuery = pointIn(query.get("q"), "geo");
      if (inQuery) return inQuery;
    }
    return check(Number(m[1]), Number(m[2]), "geo");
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
    if (!COORD_CHARS.test(upper) || !/\d/.test(text)) return null;
    const found = decimalPair(text, "decimal") || markedPair(text);
    return found || fail("Type latitude and longitude (for example 48.8584, 2.2945 or 48°51'30\"N 2°17'40\"E).");
  }

  return { parse };
})();
