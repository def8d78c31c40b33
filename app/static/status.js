// What the service says about the way to a teleport: GET /api/status and
// GET /api/location, then the "Connected" line in the bar. Every status poll runs the
// device tool, which costs real CPU time on the user's machine. While the service's
// event stream is up (events.js) the page asks only when an event says something
// changed, and every second while an operation runs or a route plays. Without the
// stream it polls every second while something is on its way (an operation, a Trust
// prompt, the service away), every 15 s otherwise. Hidden, it does not poll; shown
// again, it asks at once. The service may go away for a few seconds (the desktop
// program restarts it as root behind the page): polling carries on and the page
// never reloads.
import { byId, listeners, repeating } from "./dom.js";
import { get } from "./api.js";
import * as state from "./state.js";

const FAST_MS = 1000;
const SLOW_MS = 15000;
const STATUS_TIMEOUT_MS = 20000;

const reconnected = listeners();
const answered = listeners();
let streaming = false; // the event stream tells of every change

function setOnline(value) {
  const was = state.facts.online;
  const conn = byId("conn");
  if (value) {
    conn.textContent = "Connected";
    conn.className = "conn conn-ok";
  } else {
    conn.textContent = "Service unavailable — reconnecting…";
    conn.className = "conn conn-down";
  }
  document.body.dataset.online = String(value);
  return was === false && value;
}

// The held location; a service without the route holds nothing the page can show,
// and is not asked again until it comes back (perhaps a newer one).
const NONE = { state: "none", lat: null, lng: null, since: null };
let hasLocation = true;
async function location() {
  if (!hasLocation) return NONE;
  try {
    const r = await get("/api/location", STATUS_TIMEOUT_MS);
    if (r.status === 404) hasLocation = false;
    if (r.status === 200 && r.body && typeof r.body.state === "string") return r.body;
  } catch (e) {
    // the status poll tells whether the service is away
  }
  return NONE;
}

// One poll at a time: a poll asked for while one runs follows it at once.
const loop = repeating(async () => {
  try {
    const [r, l] = await Promise.all([get("/api/status", STATUS_TIMEOUT_MS), location()]);
    if (r.status === 200 && r.body) {
      const back = setOnline(true);
      state.update({ online: true, status: r.body, location: l });
      answered.emit(r.body);
      if (back) reconnected.emit();
    }
  } catch (e) {
    setOnline(false);
    hasLocation = true;
    state.update({ online: false });
  }
}, (again) => schedule(again ? 0 : soon() ? FAST_MS : SLOW_MS));
const poll = loop.run;

// Whether to ask again within a second rather than wait.
function soon() {
  const v = state.view();
  if (!streaming) return v.pending;
  return state.facts.busy || Boolean(v.route && v.route.state === "playing");
}

function schedule(ms) {
  loop.stop();
  if (document.hidden) return; // visibilitychange polls when the page shows again
  if (streaming && ms === SLOW_MS) return; // an event will say when to ask
  loop.wait(ms);
}

// The event stream is up (on) or down (off): down, polling takes over at once.
function setStreaming(on) {
  if (streaming === on) return;
  streaming = on;
  if (!on) poll();
}

document.addEventListener("visibilitychange", () => {
  if (document.hidden) {
    loop.stop();
  } else {
    poll();
  }
});

// Something became pending (an operation started): a slow wait is cut short.
let wasPending = false;
state.onChange((v) => {
  const now = streaming ? soon() : v.pending;
  if (now && !wasPending && !loop.running && (loop.waiting || streaming)) schedule(FAST_MS);
  wasPending = now;
});

// Marks the service away at once (its event stream broke), then asks it.
function lost() {
  setOnline(false);
  state.update({ online: false });
  poll();
}

// fn(status) with every status reply, after the connection line says "Connected".
const onStatus = answered.add;
// fn() when the service answers again after it was away.
const onReconnect = reconnected.add;

// poll(): polls now (or right after the poll under way), then goes on polling.
// streaming: whether the event stream is up, so that the page does not poll.
// FAST_MS, SLOW_MS: the waits between polls, in milliseconds.
export { poll, onStatus, onReconnect, setStreaming, streaming, lost, FAST_MS, SLOW_MS };
