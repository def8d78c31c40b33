// What the service says about the way to a teleport, polled: GET /api/status every few
// seconds (every second while the service is away) and the "Connected" line in the
// bar. The service may go away for a few seconds (the desktop program restarts it as
// root behind the page): polling carries on and the page never reloads.
window.qorlStatus = (function () {
  "use strict";

  const { byId, listeners } = window.qorlDom;
  const { get } = window.qorlApi;

  const POLL_MS = 3000;
  const RETRY_MS = 1000;
  const STATUS_TIMEOUT_MS = 20000;

  let online = null; // null until the first answer
  const reconnected = listeners();
  const answered = listeners();

  function setOnline(value) {
    if (online === value) return;
    const wasOffline = online === false;
    online = value;
    const conn = byId("conn");
    if (value) {
      conn.textContent = "Connected";
      conn.className = "conn conn-ok";
      if (wasOffline) reconnected.emit();
    } else {
      conn.textContent = "Service unavailable — reconnecting…";
      conn.className = "conn conn-down";
    }
    document.body.dataset.online = String(value);
  }

  // One poll at a time: a poll asked for while one runs follows it at once.
  let pollTimer = null;
  let polling = false;
  let pollAgain = false;
  async function poll() {
    clearTimeout(pollTimer);
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    try {
      const r = await get("/api/status", STATUS_TIMEOUT_MS);
      if (r.status === 200 && r.body) {
        setOnline(true);
        answered.emit(r.body);
      }
    } catch (e) {
      setOnline(false);
    }
    polling = false;
    const again = pollAgain;
    pollAgain = false;
    pollTimer = setTimeout(poll, again ? 0 : online ? POLL_MS : RETRY_MS);
  }

  return {
    // Polls now (or right after the poll under way), then goes on polling.
    poll,
    // fn(status) with every status reply, after the connection line says "Connected".
    onStatus: answered.add,
    // fn() when the service answers again after it was away.
    onReconnect: reconnected.add,
  };
})();
