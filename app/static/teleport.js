// Teleport and back: "Teleport here" sends the pin to POST /api/set, "Back to real
// location" calls POST /api/clear; each reply's message shows under the buttons. The
// buttons are enabled from the page's state: not while an operation runs, nor while
// the service is away.
import { byId, listeners, setEnabled, enabled } from "./dom.js";
import { fill } from "./errors.js";
import * as pin from "./pin.js";
import * as state from "./state.js";
import * as work from "./work.js";

const arrived = listeners();

// Moves the pin to lat, lng and teleports there, unless an operation is under way
// or the service is away.
async function to(lat, lng) {
  if (!state.view().canMove) return;
  pin.set(lat, lng, true);
  byId("move-label").textContent = "Teleporting…";
  await work.send("move", "move-progress", "move-seconds", "/api/set", { lat: lat, lng: lng }, {
    arrived: () => arrived.emit(lat, lng),
  });
}

function render(v) {
  setEnabled(byId("clear"), v.canMove);
  setEnabled(byId("teleport"), v.canMove && Boolean(pin.current));
  fill(byId("message"), v.results.move);
}

byId("teleport").addEventListener("click", () => {
  const p = pin.current;
  if (p && enabled(byId("teleport"))) to(p.lat, p.lng);
});

byId("clear").addEventListener("click", () => {
  if (!enabled(byId("clear"))) return;
  byId("move-label").textContent = "Going back to the real location…";
  work.send("move", "move-progress", "move-seconds", "/api/clear");
});

state.onChange(render);
pin.onChange(() => render(state.view()));

// fn(lat, lng) after the service said a teleport there succeeded.
const onArrive = arrived.add;

export { to, onArrive };
