// The phone card: the primary phone's details from GET /api/device, fetched again every
// few seconds, whenever the primary phone changes and when the service comes back.
(function () {
  "use strict";

  const { el, byId } = window.qorlDom;
  const { get } = window.qorlApi;
  const status = window.qorlStatus;

  const DEVICE_MS = 10000;
  const DEVICE_TIMEOUT_MS = 20000;

  function gb(bytes) {
    return typeof bytes === "number" ? (bytes / 1e9).toFixed(1) + " GB" : "—";
  }

  function fact(name, value) {
    return [
      el("dt", {}, name),
      el("dd", {}, value === null || value === undefined || value === "" ? "—" : String(value)),
    ];
  }

  function render(d) {
    const box = byId("phone");
    if (!d || !d.connected) {
      box.replaceChildren(
        el("p", { class: "phone-name" }, "No phone connected"),
        el("p", { class: "hint" }, "Plug in the iPhone with a USB cable and unlock it."));
      if (d && d.error) box.append(el("p", { class: "hint" }, "Details: " + d.error));
      return;
    }
    let battery = null;
    if (typeof d.battery === "number") battery = d.battery + " %" + (d.charging ? " ⚡ charging" : "");
    box.replaceChildren(
      el("p", { class: "phone-name" }, d.name || "iPhone"),
      el("dl", { class: "facts" },
        ...fact("Model", d.model),
        ...fact("iOS", d.ios ? d.ios + (d.build ? " (" + d.build + ")" : "") : null),
        ...fact("Battery", battery),
        ...fact("Storage", d.storage_total != null ? gb(d.storage_free) + " free of " + gb(d.storage_total) : null),
        ...fact("Passcode", d.passcode === true ? "On" : d.passcode === false ? "Off" : null),
        ...fact("UDID", d.udid)));
  }

  // One request at a time: a refresh asked for while one runs follows it at once.
  let timer = null;
  let busy = false;
  let again = false;
  async function refresh() {
    clearTimeout(timer);
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      const r = await get("/api/device", DEVICE_TIMEOUT_MS);
      if (r.status === 200) render(r.body);
    } catch (e) {
      // the status poll shows the connection state
    }
    busy = false;
    const now = again;
    again = false;
    timer = setTimeout(refresh, now ? 0 : DEVICE_MS);
  }

  // The first status reply always differs from undefined: it starts the refreshes.
  let primary;
  status.onStatus((s) => {
    const name = s.primary ? s.primary.name : null;
    if (name === primary) return;
    primary = name;
    refresh();
  });
  status.onReconnect(refresh);
})();
