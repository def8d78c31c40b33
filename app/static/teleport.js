// Teleport and back: "Teleport here" sends the pin to POST /api/set, "Back to real
// location" calls POST /api/clear; each reply's message shows under the buttons.
window.qorlTeleport = (function () {
  "use strict";

  const { byId, listeners } = window.qorlDom;
  const { post, replyText } = window.qorlApi;
  const pin = window.qorlPin;
  const work = window.qorlWork;
  const { show, LOST } = work;

  const arrived = listeners();

  // Moves the pin to lat, lng and teleports there, unless an operation is under way.
  async function to(lat, lng) {
    if (work.busy) return;
    pin.set(lat, lng, true);
    byId("move-label").textContent = "Teleporting…";
    show("message", "", true);
    await work.run("move-progress", "move-seconds", async () => {
      try {
        const r = await post("/api/set", { lat: lat, lng: lng });
        show("message", replyText(r), r.status === 200);
        if (r.status === 200) arrived.emit(lat, lng);
      } catch (e) {
        show("message", LOST, false);
      }
    });
  }

  function updateButtons() {
    byId("clear").disabled = work.busy;
    byId("teleport").disabled = work.busy || !pin.current;
  }

  byId("teleport").addEventListener("click", () => {
    const p = pin.current;
    if (p) to(p.lat, p.lng);
  });

  byId("clear").addEventListener("click", () => {
    byId("move-label").textContent = "Going back to the real location…";
    show("message", "", true);
    work.run("move-progress", "move-seconds", async () => {
      try {
        const r = await post("/api/clear");
        show("message", replyText(r), r.status === 200);
      } catch (e) {
        show("message", LOST, false);
      }
    });
  });

  work.onChange(updateButtons);
  pin.onChange(updateButtons);

  return {
    to,
    // fn(lat, lng) after the service said a teleport there succeeded.
    onArrive: arrived.add,
  };
})();
