// The engine's long operations (warm-up, teleport, going back): one at a time, each
// showing its elapsed seconds, its answer kept in the page's state, and the checklist
// fetched again as soon as one ends; most are one request whose reply is the answer.
import { byId, secondsClock, listeners } from "./dom.js";
import { post, replyText } from "./api.js";
import { poll } from "./status.js";
import * as state from "./state.js";

const changed = listeners();

function setBusy(value) {
  document.body.dataset.busy = String(value);
  state.update({ busy: value });
  changed.emit(value);
}

// Runs work() with the progress box progressId shown and its seconds counted in
// secondsId; returns what work returns. The page is busy meanwhile unless quiet (an
// operation the page started by itself leaves it free).
async function run(progressId, secondsId, work, quiet = false) {
  if (!quiet) setBusy(true);
  const box = byId(progressId);
  const stop = secondsClock(byId(secondsId));
  box.hidden = false;
  try {
    return await work();
  } finally {
    stop();
    box.hidden = true;
    if (!quiet) setBusy(false);
    poll();
  }
}

// The answer for result line name ("warm", "move"): text, good or not; lost when the
// service went away during the request.
function show(name, text, good, lost) {
  state.setResult(name, text, good, lost);
}

const LOST = "The service went away during the request. It is reconnecting; please try again.";

// Posts payload to path as an operation (see run, and its quiet) whose answer goes to
// result line name: the reply's text, or text(r), and good when good(r) says so (by
// default a 200); arrived(r) follows a good answer.
function send(name, progressId, secondsId, path, payload, how) {
  const { text = replyText, good = (r) => r.status === 200, arrived = null, quiet = false } = how || {};
  show(name, "", true);
  return run(progressId, secondsId, async () => {
    try {
      const r = await post(path, payload);
      const ok = good(r);
      show(name, text(r), ok);
      if (ok && arrived) arrived(r);
    } catch (e) {
      show(name, LOST, false, true);
    }
  }, quiet);
}

document.body.dataset.busy = "false";

// Whether an operation runs.
function busy() {
  return state.facts.busy;
}

// fn(busy) now and whenever an operation starts or ends.
function onChange(fn) {
  changed.add(fn);
  fn(state.facts.busy);
}

// LOST: the result text when the service went away during an operation.
export { busy, run, send, show, LOST, onChange };
