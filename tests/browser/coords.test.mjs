// Every form the "Where to?" box reads as a point, each with the point it means, and
// the texts it refuses with their messages. Runs in node (no browser needed).
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadCoords, NOT_POINTS, POINTS, REFUSED } from "./coords_cases.mjs";

const coords = loadCoords();

test("each pasted form gives its point", () => {
  for (const [text, lat, lng, form] of POINTS) {
    const got = coords.parse(text);
    assert.ok(got && !got.error, `${text}: ${JSON.stringify(got)}`);
    assert.ok(Math.abs(got.lat - lat) < 1e-9 && Math.abs(got.lng - lng) < 1e-9,
      `${text}: got ${got.lat}, ${got.lng}, want ${lat}, ${lng}`);
    assert.equal(got.form, form, text);
  }
});

test("points that are no valid point are refused with their reason", () => {
  // Spread into an object of this realm: the script runs in a context of its own.
  for (const [text, message] of REFUSED) assert.deepEqual({ ...coords.parse(text) }, { error: message }, text);
});

test("place names are left to the place search", () => {
  for (const text of NOT_POINTS) assert.equal(coords.parse(text), null, text);
});
