// What the service says about the way to a teleport, polled: GET /api/status and
// GET /api/location, then the "Connected" line in the bar. Every status poll runs the
// device tool, which costs real CPU time on the user's machine, so the page polls
// every second only while something is on its way (an operation, a Trust prompt, the
// service away), every 15 s otherwise and not at all while the page is hidden; shown
// again, it asks at once. The service may go away for a few seconds (the desktop
// program restarts it as root behind the page): polling carries on and the page
// never reloads.
window.qorlStatus = (function () {
  "use strict";

  const { byId, listeners } = window.qorlDom;
  const { get } = window.qorlApi;
  const state = window.qorlState;

  const FAST_MS = 1000;
  const SLOW_MS = 15000;
  const STATUS_TIMEOUT_MS = 20000;

  const reconnected = listeners();
  const answered = listeners();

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
  let pollTimer = null;
  let polling = false;
  let pollAgain = false;
  async function poll() {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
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
    polling = false;
    const again = pollAgain;
    pollAgain = false;
    schedule(again ? 0 : state.view().pending ? FAST_MS : SLOW_MS);
  }

  function schedule(ms) {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (document.hidden) return; // visibilitychange polls when the page shows again
    pollTimer = setTimeout(poll, ms);
  }

  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      clearTimeout(pollTimer);
      pollTimer = null;
    } else {
      poll();
    }
  });

  // Something became pending (an operation started): a slow wait is cut short.
  let wasPending = false;
  state.onChange((v) => {
    if (v.pending && !wasPending && pollTimer !== null && !polling) schedule(FAST_MS);
    wasPending = v.pending;
  });

  return {
    // Polls now (or right after the poll under way), then goes on polling.
    poll,
    // fn(status) with every status reply, after the connection line says "Connected".
    onStatus: answered.add,
    // fn() when the service answers again after it was away.
    onReconnect: reconnected.add,
    // The waits between polls, in milliseconds.
    FAST_MS,
    SLOW_MS,
  };
})();
