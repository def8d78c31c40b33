// The online geocoder: a Nominatim-compatible search for street addresses and
// landmarks the offline gazetteer does not hold. Its address comes from the service
// (GET /api/config; null turns online search off).
//
// The public Nominatim's usage policy is kept for every user of the page: a search
// is sent only when asked for (never while typing), at most one request a second
// (a newer query waiting replaces an older one), answers are kept so the same query
// is asked once, and the page shows the attribution with the results.
//
// available()   resolves to true when a geocoder is configured
// search(q)     resolves to {places: [{name, detail, lat, lng}]} or
//               {error: sentence}; {stale: true} when a newer search
//               replaced this one before it was sent

const MIN_INTERVAL_MS = 1000;
const TIMEOUT_MS = 8000;
const LIMIT = 5;
const CACHE_MAX = 50;
const NAME_MAX = 200;

let base = undefined; // undefined until asked, then an address or null
let configAsked = null;
const cache = new Map();
let lastSent = 0; // when the last request ended
let latest = 0; // the newest search's ticket
let inflight = null; // the request under way

function config() {
  if (!configAsked) {
    configAsked = fetch("/api/config", { cache: "no-store" })
      .then((res) => (res.ok ? res.json() : {}))
      .catch(() => ({}))
      .then((body) => {
        base = typeof body.geocoder === "string" && /^https?:\/\//.test(body.geocoder) ? body.geocoder : null;
        return base;
      });
  }
  return configAsked;
}

async function available() {
  return (await config()) !== null;
}

const cut = (text) => Array.from(String(text)).slice(0, NAME_MAX).join("");

// Nominatim's answer is a list of places with lat and lon as text and a
// display_name; anything else in it is skipped, an answer of another shape refused.
function readAnswer(body) {
  if (!Array.isArray(body)) return { error: "Online search gave an answer that could not be read." };
  const places = [];
  for (const item of body) {
    if (!item || typeof item !== "object") continue;
    const lat = Number(item.lat);
    const lng = Number(item.lon);
    if (typeof item.lat === "boolean" || typeof item.lon === "boolean") continue;
    if (!Number.isFinite(lat) || !Number.isFinite(lng) || Math.abs(lat) > 90 || Math.abs(lng) > 180) continue;
    if (typeof item.display_name !== "string" || !item.display_name.trim()) continue;
    const parts = item.display_name.split(",").map((s) => s.trim()).filter(Boolean);
    const name = typeof item.name === "string" && item.name.trim() ? item.name.trim() : parts[0];
    const detail = parts.filter((p) => p !== name).join(", ");
    places.push({ name: cut(name), detail: cut(detail), lat, lng });
  }
  return { places };
}

async function send(query) {
  const url = base + "/search?" + new URLSearchParams({ q: query, format: "jsonv2", limit: String(LIMIT) });
  const ctrl = new AbortController();
  const stop = setTimeout(() => ctrl.abort(), TIMEOUT_MS);
  try {
    const res = await fetch(url, { signal: ctrl.signal, credentials: "omit", headers: { Accept: "application/json" } });
    if (!res.ok) return { error: `Online search failed (HTTP ${res.status}).` };
    let body;
    try {
      body = await res.json();
    } catch (e) {
      return { error: "Online search gave an answer that could not be read." };
    }
    return readAnswer(body);
  } catch (e) {
    return { error: ctrl.signal.aborted ? "Online search did not answer in time." : "Online search is unreachable." };
  } finally {
    clearTimeout(stop);
    lastSent = Date.now(); // counted from the end: a second between requests, wherever measured
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function search(query) {
  if ((await config()) === null) return { error: "Online search is turned off." };
  const key = query.trim().toLowerCase();
  if (cache.has(key)) return cache.get(key);
  // One request at a time, a second apart; only the newest query waiting is sent.
  const ticket = ++latest;
  do {
    while (inflight) await inflight;
    await sleep(Math.max(0, lastSent + MIN_INTERVAL_MS - Date.now()));
    if (ticket !== latest) return { stale: true };
  } while (inflight);
  inflight = send(query).finally(() => {
    inflight = null;
  });
  const answer = await inflight;
  if (!answer.error) {
    cache.set(key, answer);
    if (cache.size > CACHE_MAX) cache.delete(cache.keys().next().value);
  }
  return answer;
}

export { available, search, readAnswer };
