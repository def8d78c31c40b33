// The "Ready to teleport?" card, drawn from the page's state: the checklist (folded
// away once the phone is ready, so the destination stays in view on a small window),
// the readiness badge, the tunnel's error, the way to administrator rights (the
// launcher's "Enable teleport" inside the desktop window, the sudo hint in a plain
// browser) and the warm-up that starts the tunnel and mounts the developer image.
import { el, byId, setEnabled, enabled } from "./dom.js";
import * as bridge from "./bridge.js";
import { post, replyText } from "./api.js";
import { nodes, fill } from "./errors.js";
import * as state from "./state.js";
import * as status from "./status.js";
import * as work from "./work.js";

const MARK = { ok: "✓", no: "✗", wait: "…" };
const WARM = "Warmed up: the phone is ready, so a teleport now starts at once.";
const REVEALED = "Done: Developer Mode now shows on the iPhone. Open Settings → Privacy & Security → " +
  "Developer Mode, turn it on and tap “Restart”; after the restart, unlock it and tap “Turn On”.";
const SAID = { ok: " (done)", no: " (missing)", wait: " (unknown)" };

function item(s) {
  const li = el("li", { class: s.state },
    el("span", { class: "mark", "aria-hidden": "true" }, MARK[s.state]),
    el("span", {}, s.text, el("span", { class: "sr-only" }, SAID[s.state])));
  if (s.fix) li.append(el("span", { class: "fix" }, s.fix));
  return li;
}

let shownError = null;
let byItself = false; // a warm-up the page started by itself runs
let arrival = null; // the trusted phone warmed up for, until it leaves
function render(v) {
  byId("steps").replaceChildren(...v.steps.map(item));
  // Ready: the checklist folds to one line; anything else unfolds it.
  const fold = byId("steps-fold");
  if (String(v.ready) !== fold.dataset.ready) {
    fold.dataset.ready = String(v.ready);
    fold.open = !v.ready;
  }
  byId("steps-summary").textContent = v.ready ? "Every check passed" : "Checklist";

  const badge = byId("ready-badge");
  badge.textContent = v.badge.text;
  badge.className = "badge badge-" + v.badge.kind;

  const err = byId("tunnel-error");
  if (v.tunnelError !== shownError) {
    shownError = v.tunnelError;
    err.replaceChildren(...(v.tunnelError ? nodes(v.tunnelError, "Tunnel: ") : []));
  }
  err.hidden = !v.tunnelError;

  byId("root-action").hidden = !v.rootAction;
  byId("enable-teleport").hidden = !bridge.available;
  byId("sudo-hint").hidden = bridge.available;

  setEnabled(byId("warm"), v.canWarm && !byItself);
  fill(byId("warm-result"), v.results.warm);

  byId("devmode-action").hidden = !v.developerModeOff;
  if (!v.developerModeOff) fill(byId("devmode-note"), null);
}

state.onChange(render);
state.onChange(warmByItself);

byId("enable-teleport").addEventListener("click", async () => {
  const button = byId("enable-teleport");
  const note = byId("enable-status");
  if (!enabled(button)) return;
  setEnabled(button, false);
  note.textContent = "Waiting for administrator approval…";
  const ok = await bridge.enable_teleport();
  note.textContent = ok
    ? "Restarting the service as administrator…"
    : "Teleport was not enabled: the approval was declined or failed, or the copy of Qorl that runs as administrator is not safe to run.";
  setEnabled(button, true);
  status.poll();
});

// A warm-up; one the page started by itself shows the same progress but leaves the
// page free: a teleport pressed meanwhile waits in the service for the warm-up it
// needs anyway.
function warm(quiet) {
  return work.send("warm", "warm-progress", "warm-seconds", "/api/ready", undefined, {
    text: (r) => (r.status === 200 ? WARM : replyText(r)),
    quiet,
  });
}

async function warmQuietly() {
  byItself = true;
  try {
    await warm(true);
  } finally {
    byItself = false;
    state.update({});
  }
}

byId("warm").addEventListener("click", () => {
  if (enabled(byId("warm"))) warm(false);
});

// The warm-up starts by itself once for each arrival of a trusted phone (and for the
// one that is there when the page opens), unless the phone waits for a step only
// the person can do: Trust, administrator rights, Developer Mode. A warm-up that
// fails (a locked phone) is not tried again until the phone comes again or the
// person presses "Warm up".
function warmByItself(v) {
  const s = state.facts.status;
  if (v.online !== true || !s) return;
  if (!s.primary || !s.cli) {
    arrival = null;
    return;
  }
  const phone = JSON.stringify(s.primary);
  if (arrival === phone) return;
  if (s.ready) arrival = phone; // nothing to do for this arrival
  if (!v.warmByItself || !v.canWarm || byItself) return;
  arrival = phone;
  warmQuietly();
}

byId("devmode-reveal").addEventListener("click", async () => {
  const button = byId("devmode-reveal");
  const note = byId("devmode-note");
  if (!enabled(button)) return;
  setEnabled(button, false);
  note.textContent = "Asking the phone…";
  note.className = "result";
  note.dataset.shown = "";
  try {
    const r = await post("/api/developer-mode/reveal");
    fill(note, r.status === 200 ? { text: REVEALED, good: true } : { text: replyText(r), good: false });
  } catch (e) {
    fill(note, { text: work.LOST, good: false });
  }
  setEnabled(button, true);
});
