// Time to read one pasted text as a point, over every form the reader's test lists
// (and the texts it refuses), 2,000 rounds after a warm-up.
import { performance } from "node:perf_hooks";
import { loadCoords, NOT_POINTS, POINTS, REFUSED } from "../tests/browser/coords_cases.mjs";

const coords = await loadCoords();
const texts = [...POINTS.map((p) => p[0]), ...REFUSED.map((r) => r[0]), ...NOT_POINTS];
const ROUNDS = 2000;
for (let i = 0; i < 200; i++) for (const t of texts) coords.parse(t);
const each = new Map(texts.map((t) => [t, 0]));
for (let i = 0; i < ROUNDS; i++) {
  for (const t of texts) {
    const start = performance.now();
    coords.parse(t);
    each.set(t, each.get(t) + performance.now() - start);
  }
}
const means = [...each.entries()].map(([t, ms]) => [t, (ms / ROUNDS) * 1000]).sort((a, b) => b[1] - a[1]);
const overall = means.reduce((s, [, us]) => s + us, 0) / means.length;
console.log(`parse: mean ${overall.toFixed(1)} us over ${texts.length} texts; slowest ${means[0][1].toFixed(1)} us`
  + ` (${JSON.stringify(means[0][0]).slice(0, 60)}) (target < 1000 us)`);
