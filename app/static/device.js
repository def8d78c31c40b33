// The phone card: drawn from the page's state. The phone's details (GET /api/device)
// are read again whenever the phones the status lists change and when the service
// comes back; the state ignores details read for another list of phones, so the card
// never shows one phone's battery under another state. Otherwise they are refreshed
// every minute while the page is shown.
import { el, byId, repeating } from "./dom.js";
import { get } from "./api.js";
import { nodes } from "./errors.js";
import * as state from "./state.js";
import * as status from "./status.js";

const DEVICE_MS = 60000;
const DEVICE_TIMEOUT_MS = 20000;

function fact(name, value) {
  return [
    el("dt", {}, name),
    el("dd", {}, value === null || value === undefined || value === "" ? "—" : String(value)),
  ];
}

let drawn = "";
function render(v) {
  const c = v.card;
  const key = JSON.stringify(c);
  if (key === drawn) return; // an opened "Details" stays open
  drawn = key;
  const parts = [el("p", { class: "phone-name" }, c.title)];
  if (c.error) parts.push(el("p", { class: "error-line" }, ...nodes(c.error)));
  if (c.hint) parts.push(el("p", { class: "hint" }, c.hint));
  if (c.facts.length) parts.push(el("dl", { class: "facts" }, ...c.facts.flatMap(([n, value]) => fact(n, value))));
  byId("phone").replaceChildren(...parts);
}

// One request at a time: a refresh asked for while one runs follows it at once.
let listed = null;
const loop = repeating(async () => {
  const asked = listed;
  try {
    const r = await get("/api/device", DEVICE_TIMEOUT_MS);
    if (r.status === 200 && r.body) state.update({ device: r.body, deviceFor: asked });
  } catch (e) {
    // the status poll shows the connection state
  }
}, (again) => {
  if (again) loop.run();
  else if (!document.hidden) loop.wait(DEVICE_MS);
});
const refresh = loop.run;

status.onStatus((s) => {
  const now = state.phones(s);
  if (now === listed) return;
  listed = now;
  refresh();
});
status.onReconnect(() => {
  state.update({ deviceFor: null });
  refresh();
});
document.addEventListener("visibilitychange", () => {
  if (document.hidden) {
    loop.stop();
  } else if (!loop.waiting && !loop.running && listed !== null) {
    refresh();
  }
});
state.onChange(render);
