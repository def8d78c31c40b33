// Where the phone is now, as the service holds it (GET /api/location, read with every
// status poll, so a reload shows it again): the line "Holding … since …" and the
// phone's own marker on the map; when the hold ended by itself, the sentence saying
// so with one button to teleport there again, and the option to do that by itself
// once the phone is back.
import { byId } from "./dom.js";
import * as state from "./state.js";
import * as teleport from "./teleport.js";
import * as maps from "./map.js";

const REAPPLY_KEY = "qorl.reapply";

const option = byId("reapply");
try {
  option.checked = localStorage.getItem(REAPPLY_KEY) !== "off";
} catch (e) {
  option.checked = true;
}
option.addEventListener("change", () => {
  try {
    localStorage.setItem(REAPPLY_KEY, option.checked ? "on" : "off");
  } catch (e) {
    // storage disabled: the choice lasts for this page
  }
});

// The ended hold ({since}) the phone was seen away after, and the one re-applied
// already, so that each ended hold is set again at most once, and only after the
// phone went and came back.
let awayAfter = null;
let reapplied = null;

function render(v) {
  const h = v.held;
  byId("held").hidden = h.state === "none";
  byId("held-line").textContent = h.line;
  byId("held-line").className = h.state === "ended" ? "held-line ended" : "held-line";
  byId("held-again").hidden = h.state !== "ended";
  maps.showPhone(h.state === "holding" ? { lat: h.lat, lng: h.lng } : null);

  if (h.state !== "ended") return;
  if (!v.phonePresent) awayAfter = h.since;
  else if (option.checked && awayAfter === h.since && reapplied !== h.since && v.canMove) {
    reapplied = h.since;
    teleport.to(h.lat, h.lng);
  }
}

byId("held-again").addEventListener("click", () => {
  const h = state.view().held;
  if (h.state === "ended") teleport.to(h.lat, h.lng);
});

state.onChange(render);
