// Properties of the "Where to?" box's coordinate reader over generated texts (not only
// the hand-picked cases): it is total, whatever it reads as a point is in range, and a
// point written in each form it accepts reads back as that point. Runs in node.
import assert from "node:assert/strict";
import { test } from "node:test";
import fc from "fast-check";
import { loadCoords } from "./coords_cases.mjs";

const coords = await loadCoords();
const RUNS = { numRuns: 10000 };

// What parse may answer: nothing, a refusal with its reason, or a point in range.
function wellFormed(got) {
  if (got === null) return true;
  if (typeof got !== "object") return false;
  if ("error" in got) return typeof got.error === "string" && got.error.length > 0;
  return Number.isFinite(got.lat) && Number.isFinite(got.lng) && Math.abs(got.lat) <= 90 &&
    Math.abs(got.lng) <= 180 && typeof got.form === "string";
}

// Texts made of what coordinates, links and codes are written with, so that the
// generator reaches the reader's paths rather than only place names.
const PIECES = ["4", "8", ".", ",", ";", " ", "-", "+", "°", "'", "\"", "N", "S", "E", "W", "(",
  ")", "/", ":", "0", "9", "1e5", "geo:", "https://maps.google.com/?q=", "@", "https://www.openstreetmap.org/#map=",
  "8FVC9G8F+6X", "+", "CFGHJMPQRVWX", "\u2032", "\u2033", "\u2212", "º", "?ll=", "&", "z", "#"];
const coordText = fc.array(fc.constantFrom(...PIECES), { maxLength: 24 }).map((parts) => parts.join(""));

test("any text gives nothing, a reason or a point in range, and never throws", () => {
  fc.assert(fc.property(fc.oneof(fc.string({ unit: "grapheme", maxLength: 64 }), coordText), (text) =>
    wellFormed(coords.parse(text))), RUNS);
});

const latitude = fc.double({ min: -90, max: 90, noNaN: true });
const longitude = fc.double({ min: -180, max: 180, noNaN: true });

// The value the text of x at 7 decimals stands for (what the reader should give).
function at7(x) {
  return Number(x.toFixed(7));
}

function near(a, b) {
  return Math.abs(a - b) <= 1e-12;
}

test("a point written as a decimal pair reads back as that point", () => {
  fc.assert(fc.property(latitude, longitude, fc.constantFrom(", ", ",", " ", "; ", "  "), (lat, lng, sep) => {
    const got = coords.parse(lat.toFixed(7) + sep + lng.toFixed(7));
    return got !== null && !got.error && near(got.lat, at7(lat)) && near(got.lng, at7(lng)) &&
      got.form === "decimal";
  }), RUNS);
});

test("a point written with decimal commas reads back as that point", () => {
  fc.assert(fc.property(latitude, longitude, (lat, lng) => {
    const got = coords.parse(lat.toFixed(7).replace(".", ",") + " " + lng.toFixed(7).replace(".", ","));
    return got !== null && !got.error && near(got.lat, at7(lat)) && near(got.lng, at7(lng));
  }), RUNS);
});

test("a point written with hemisphere letters reads back as that point", () => {
  fc.assert(fc.property(latitude, longitude, (lat, lng) => {
    const text = Math.abs(lat).toFixed(7) + "°" + (lat < 0 ? "S" : "N") + " " +
      Math.abs(lng).toFixed(7) + "°" + (lng < 0 ? "W" : "E");
    const got = coords.parse(text);
    return got !== null && !got.error && near(Math.abs(got.lat), Math.abs(at7(lat))) &&
      near(Math.abs(got.lng), Math.abs(at7(lng))) &&
      (at7(lat) === 0 || Math.sign(got.lat) === Math.sign(lat)) &&
      (at7(lng) === 0 || Math.sign(got.lng) === Math.sign(lng));
  }), RUNS);
});

// A number past the range may be degrees and minutes written together (4025.0999):
// read so only with a note that says so, in range; anything else is refused.
test("a point out of range is refused with a reason, or read as a packed form that says so", () => {
  const outside = fc.oneof(fc.double({ min: 90.001, max: 1e6, noNaN: true }),
    fc.double({ min: -1e6, max: -90.001, noNaN: true }));
  fc.assert(fc.property(outside, longitude, (lat, lng) => {
    const got = coords.parse(lat.toFixed(4) + ", " + lng.toFixed(4));
    if (got === null) return false;
    if (typeof got.error === "string") return true;
    return /written together/.test(got.note || "") && Math.abs(got.lat) <= 90 &&
      Math.abs(got.lng) <= 180;
  }), RUNS);
});
