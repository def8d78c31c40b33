// Teleport and back: "Teleport here" sends the pin to POST /api/set, "Back to real
// location" calls POST /api/clear; each reply's message shows under the buttons. The
// buttons are enabled from the page's state: not while an operation runs, nor while
// the service is away.
window.qorlTeleport = (function () {
  "use strict";

  const { byId, listeners, setEnabled, enabled } = window.qorlDom;
  const { fill } = window.qorlErrors;
  const pin = window.qorlPin;
  const state = window.qorlState;
  const work = window.qorlWork;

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

  return {
    to,
    // fn(lat, lng) after the service said a teleport there succeeded.
    onArrive: arrived.add,
  };
})();
