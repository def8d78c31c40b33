// The service's event stream (GET /api/events): a phone plugged in, trusting or
// unplugged, a hold that began or ended, readiness that changed. Each event makes the
// page read the service again at once, so it shows a change within a moment, and while
// the stream is up the page does not poll. The service sends a heartbeat every few
// seconds: a stream that breaks, or goes quiet for two heartbeats, means the service
// is away; the page says so at once and falls back to polling until the stream is
// back.
import * as status from "./status.js";

const QUIET_MS = 7000; // two heartbeats missed
const REOPEN_MS = 15000; // after the service refused the stream (an older service)

let source = null;
let quiet = null;
let up = false;

function down(lost) {
  clearTimeout(quiet);
  quiet = null;
  if (!up) return;
  up = false;
  status.setStreaming(false);
  if (lost) status.lost();
}

function heard() {
  clearTimeout(quiet);
  quiet = setTimeout(() => {
    // No heartbeat: the service hangs or the machine slept; start afresh.
    if (source) source.close();
    down(true);
    open();
  }, QUIET_MS);
}

function open() {
  if (typeof EventSource !== "function") return;
  source = new EventSource("/api/events");
  const mine = source;
  mine.addEventListener("open", () => {
    up = true;
    heard();
    status.setStreaming(true);
    status.poll(); // what changed while the stream was down
  });
  mine.addEventListener("beat", heard);
  for (const name of ["device", "status", "location"]) {
    mine.addEventListener(name, () => {
      heard();
      status.poll();
    });
  }
  mine.addEventListener("error", () => {
    if (mine !== source) return;
    down(true);
    // The browser opens a broken stream again by itself; a refused one it does not.
    if (mine.readyState === EventSource.CLOSED) setTimeout(() => mine === source && open(), REOPEN_MS);
  });
}

// up: whether the stream is up.
export { open, up };
