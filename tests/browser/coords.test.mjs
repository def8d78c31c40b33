// Every form the "Where to?" box reads as a point, each with the point it means, and
// the texts it refuses with their messages. Runs in node (no browser needed).
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadCoords, NAMED, NOT_POINTS, POINTS, REFUSED } from "./coords_cases.mjs";

const coords = await loadCoords();

test("each pasted form gives its point", () => {
  for (const [text, lat, lng, form, note] of POINTS) {
    const got = coords.parse(text);
    assert.ok(got && !got.error, `${text}: ${JSON.stringify(got)}`);
    assert.ok(Math.abs(got.lat - lat) < 1e-9 && Math.abs(got.lng - lng) < 1e-9,
      `${text}: got ${got.lat}, ${got.lng}, want ${lat}, ${lng}`);
    assert.equal(got.form, form, text);
    assert.equal(got.note, note, text);
  }
});

test("points that are no valid point are refused with their reason", () => {
  for (const [text, message] of REFUSED) assert.deepEqual(coords.parse(text), { error: message }, text);
});

test("place names are left to the place search", () => {
  for (const text of NOT_POINTS) assert.equal(coords.parse(text), null, text);
});

test("a link that names a place by text is searched by that text", () => {
  for (const [text, search] of NAMED) {
    assert.equal(coords.parse(text), null, text);
    assert.equal(coords.placeText(text), search, text);
  }
});

// An encoder written from the short link's description (interleaved bits of the
// longitude and latitude, six to a character): what it writes reads back to the
// south-west corner of the cell, within the cell's size.
function shortLink(lat, lng, chars) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_~";
  const x = BigInt(Math.floor(((lng + 180) / 360) * 2 ** 32));
  const y = BigInt(Math.floor(((lat + 90) / 180) * 2 ** 32));
  let code = 0n;
  for (let bit = 31n; bit >= 0n; bit--) code = (code << 2n) | (((x >> bit) & 1n) << 1n) | ((y >> bit) & 1n);
  let text = "";
  for (let i = 0; i < chars; i++) text += alphabet[Number((code >> BigInt(58 - 6 * i)) & 63n)];
  return text;
}

test("OpenStreetMap short links read back to the point they were made from", () => {
  for (const [lat, lng] of [[51.5007, -0.1246], [-33.8568, 151.2153], [64.1466, -21.9426], [-54.8019, -68.303]]) {
    for (const chars of [4, 6, 8]) {
      const got = coords.parse("https://osm.org/go/" + shortLink(lat, lng, chars));
      const cellLat = 180 / 2 ** (3 * chars);
      const cellLng = 360 / 2 ** (3 * chars);
      assert.ok(lat - got.lat >= 0 && lat - got.lat < cellLat, `${lat} ${chars}: ${got.lat}`);
      assert.ok(lng - got.lng >= 0 && lng - got.lng < cellLng, `${lng} ${chars}: ${got.lng}`);
    }
  }
});
