// The map page: what stands between the user and a teleport, the phone's details,
// picking a point (map, typed coordinates, saved places), teleport and clear.
// The service may go away for a few seconds (the desktop program restarts it as
// root behind the page): polling carries on and the page never reloads.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const bridge = window.qorlBridge || {
    available: false,
    open_url: () => Promise.resolve(false),
    enable_teleport: () => Promise.resolve(false),
  };

  const POLL_MS = 3000;
  const RETRY_MS = 1000;
  const DEVICE_MS = 10000;
  const STATUS_TIMEOUT_MS = 20000;

  // ---- talking to the service ----

  // The service could not be reached at all (as opposed to an error reply).
  class Unreachable extends Error {}

  async function api(path, options, timeoutMs) {
    const init = Object.assign({ cache: "no-store" }, options || {});
    let timer = null;
    if (timeoutMs) {
      const ctrl = new AbortController();
      init.signal = ctrl.signal;
      timer = setTimeout(() => ctrl.abort(), timeoutMs);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new Unreachable(String(e));
    } finally {
      if (timer) clearTimeout(timer);
    }
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    return { status: res.status, body: body };
  }

  function post(path, payload) {
    const init = { method: "POST" };
    if (payload !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(payload);
    }
    return api(path, init); // no time limit: a warm-up can take minutes
  }

  // What a reply says, for people: the envelope's message, else the refusal's detail.
  function replyText(r) {
    if (r.body && typeof r.body.message === "string") return r.body.message;
    if (r.body && typeof r.body.detail === "string") return r.body.detail;
    return "Unexpected reply from the service (status " + r.status + ").";
  }

  // ---- connection state ----

  let online = null; // null until the first answer
  let lastStatus = null;

  function setOnline(value) {
    if (online === value) return;
    const wasOffline = online === false;
    online = value;
    const conn = $("conn");
    if (value) {
      conn.textContent = "Connected";
      conn.className = "conn conn-ok";
      if (wasOffline) refreshDevice();
    } else {
      conn.textContent = "Service unavailable — reconnecting…";
      conn.className = "conn conn-down";
    }
    document.body.dataset.online = String(value);
  }

  // ---- status and the steps to a teleport ----

  function step(state, text, fix) {
    const li = document.createElement("li");
    li.className = state;
    const mark = document.createElement("span");
    mark.className = "mark";
    mark.setAttribute("aria-hidden", "true");
    mark.textContent = state === "ok" ? "✓" : state === "no" ? "✗" : "…";
    const label = document.createElement("span");
    label.textContent = text;
    const sr = document.createElement("span");
    sr.className = "sr-only";
    sr.textContent = state === "ok" ? " (done)" : state === "no" ? " (missing)" : " (unknown)";
    label.appendChild(sr);
    li.append(mark, label);
    if (fix && state !== "ok") {
      const p = document.createElement("span");
      p.className = "fix";
      p.textContent = fix;
      li.appendChild(p);
    }
    return li;
  }

  function rootFix() {
    return bridge.available
      ? "Press “Enable teleport” below and approve once."
      : "Quit and start again with: sudo ./nimbret app";
  }

  function renderStatus(s) {
    lastStatus = s;
    const steps = $("steps");
    const items = [];
    items.push(
      step(s.cli ? "ok" : "no", s.cli ? "Device tool found" : "Device tool not found",
        "Install the toolkit: python3 -m venv .venv && .venv/bin/pip install pymobiledevice3")
    );
    const devices = Array.isArray(s.devices) ? s.devices : [];
    if (!s.cli) {
      items.push(step("wait", "Phone: cannot look without the device tool", ""));
    } else if (s.primary) {
      items.push(step("ok", "Phone trusted: " + s.primary.name + " (iOS " + s.primary.ios + ")", ""));
    } else if (devices.length > 0) {
      items.push(step("no", "Phone found but not trusted yet", "Unlock the phone and tap “Trust” on “Trust This Computer?”."));
    } else {
      items.push(step("no", "No phone found", "Plug the iPhone in with a USB cable, unlock it and tap “Trust”."));
    }
    items.push(step(s.root ? "ok" : "no", s.root ? "Running as administrator" : "Not running as administrator", rootFix()));
    items.push(
      step(s.tunnel ? "ok" : "no", s.tunnel ? "Tunnel up" : "Tunnel not up",
        s.root ? "“Warm up” starts it (this can take a minute)." : "The tunnel needs administrator rights (see above).")
    );
    items.push(
      step(s.mounted ? "ok" : "no", s.mounted ? "Developer image mounted" : "Developer image not mounted yet",
        "“Warm up” mounts it; tap “Allow” on the phone.")
    );
    items.push(step(s.ready ? "ok" : "no", s.ready ? "Ready to teleport" : "Not ready yet", ""));
    steps.replaceChildren(...items);

    const badge = $("ready-badge");
    badge.textContent = s.ready ? "Ready" : "Not ready";
    badge.className = "badge " + (s.ready ? "badge-ok" : "badge-no");

    const err = $("tunnel-error");
    err.hidden = !s.tunnel_error;
    err.textContent = s.tunnel_error ? "Tunnel: " + s.tunnel_error : "";

    $("root-action").hidden = Boolean(s.root);
    $("enable-teleport").hidden = !bridge.available;
    $("sudo-hint").hidden = bridge.available;

    const primaryName = s.primary ? s.primary.name : null;
    if (primaryName !== lastPrimary) {
      lastPrimary = primaryName;
      refreshDevice();
    }
  }
  let lastPrimary;

  // One poll at a time: a poll asked for while one runs follows it at once.
  let pollTimer = null;
  let polling = false;
  let pollAgain = false;
  async function pollStatus() {
    clearTimeout(pollTimer);
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    try {
      const r = await api("/api/status", null, STATUS_TIMEOUT_MS);
      if (r.status === 200 && r.body) {
        setOnline(true);
        renderStatus(r.body);
      }
    } catch (e) {
      setOnline(false);
    }
    polling = false;
    const again = pollAgain;
    pollAgain = false;
    pollTimer = setTimeout(pollStatus, again ? 0 : online ? POLL_MS : RETRY_MS);
  }

  // ---- the phone's details ----

  function gb(bytes) {
    return typeof bytes === "number" ? (bytes / 1e9).toFixed(1) + " GB" : "—";
  }

  function fact(dl, name, value) {
    const dt = document.createElement("dt");
    dt.textContent = name;
    const dd = document.createElement("dd");
    dd.textContent = value === null || value === undefined || value === "" ? "—" : String(value);
    dl.append(dt, dd);
  }

  function renderDevice(d) {
    const box = $("phone");
    if (!d || !d.connected) {
      const p = document.createElement("p");
      p.className = "phone-name";
      p.textContent = "No phone connected";
      const hint = document.createElement("p");
      hint.className = "hint";
      hint.textContent = "Plug in the iPhone with a USB cable and unlock it.";
      box.replaceChildren(p, hint);
      if (d && d.error) {
        const detail = document.createElement("p");
        detail.className = "hint";
        detail.textContent = "Details: " + d.error;
        box.appendChild(detail);
      }
      return;
    }
    const name = document.createElement("p");
    name.className = "phone-name";
    name.textContent = d.name || "iPhone";
    const dl = document.createElement("dl");
    dl.className = "facts";
    fact(dl, "Model", d.model);
    fact(dl, "iOS", d.ios ? d.ios + (d.build ? " (" + d.build + ")" : "") : null);
    let battery = null;
    if (typeof d.battery === "number") battery = d.battery + " %" + (d.charging ? " ⚡ charging" : "");
    fact(dl, "Battery", battery);
    fact(dl, "Storage", d.storage_total != null ? gb(d.storage_free) + " free of " + gb(d.storage_total) : null);
    fact(dl, "Passcode", d.passcode === true ? "On" : d.passcode === false ? "Off" : null);
    fact(dl, "UDID", d.udid);
    box.replaceChildren(name, dl);
  }

  let deviceTimer = null;
  let deviceBusy = false;
  let deviceAgain = false;
  async function refreshDevice() {
    clearTimeout(deviceTimer);
    if (deviceBusy) {
      deviceAgain = true;
      return;
    }
    deviceBusy = true;
    try {
      const r = await api("/api/device", null, STATUS_TIMEOUT_MS);
      if (r.status === 200) renderDevice(r.body);
    } catch (e) {
      // the status poll shows the connection state
    }
    deviceBusy = false;
    const again = deviceAgain;
    deviceAgain = false;
    deviceTimer = setTimeout(refreshDevice, again ? 0 : DEVICE_MS);
  }

  // ---- long operations: one at a time, with elapsed seconds ----

  let busy = false;

  function setBusy(value) {
    busy = value;
    $("warm").disabled = value;
    $("clear").disabled = value;
    $("teleport").disabled = value || !pin;
    document.body.dataset.busy = String(value);
  }

  async function longCall(progressId, secondsId, work) {
    setBusy(true);
    const box = $(progressId);
    const started = Date.now();
    const seconds = $(secondsId);
    seconds.textContent = "0 s";
    box.hidden = false;
    const tick = setInterval(() => {
      seconds.textContent = Math.floor((Date.now() - started) / 1000) + " s";
    }, 1000);
    try {
      return await work();
    } finally {
      clearInterval(tick);
      box.hidden = true;
      setBusy(false);
      pollStatus();
    }
  }

  function show(id, text, good) {
    const el = $(id);
    el.textContent = text;
    el.className = "result " + (good ? "ok" : "bad");
  }

  const LOST = "The service went away during the request. It is reconnecting; please try again.";

  $("warm").addEventListener("click", () => {
    show("warm-result", "", true);
    longCall("warm-progress", "warm-seconds", async () => {
      try {
        const r = await post("/api/ready");
        show("warm-result", replyText(r), r.status === 200);
      } catch (e) {
        show("warm-result", LOST, false);
      }
    });
  });

  async function teleport(lat, lng) {
    if (busy) return;
    setPin(lat, lng, true);
    $("move-label").textContent = "Teleporting…";
    show("message", "", true);
    await longCall("move-progress", "move-seconds", async () => {
      try {
        const r = await post("/api/set", { lat: lat, lng: lng });
        show("message", replyText(r), r.status === 200);
        if (r.status === 200) addRecent(lat, lng);
      } catch (e) {
        show("message", LOST, false);
      }
    });
  }

  $("teleport").addEventListener("click", () => {
    if (pin) teleport(pin.lat, pin.lng);
  });

  $("clear").addEventListener("click", () => {
    $("move-label").textContent = "Going back to the real location…";
    show("message", "", true);
    longCall("move-progress", "move-seconds", async () => {
      try {
        const r = await post("/api/clear");
        show("message", replyText(r), r.status === 200);
      } catch (e) {
        show("message", LOST, false);
      }
    });
  });

  $("enable-teleport").addEventListener("click", async () => {
    const button = $("enable-teleport");
    const note = $("enable-status");
    button.disabled = true;
    note.textContent = "Waiting for administrator approval…";
    const ok = await bridge.enable_teleport();
    note.textContent = ok
      ? "Restarting the service as administrator…"
      : "Teleport was not enabled: the approval was declined or failed.";
    button.disabled = false;
    pollStatus();
  });

  // ---- the pin ----

  let pin = null;
  let map = null;
  let marker = null;

  function fixed5(v) {
    return v.toFixed(5);
  }
  function placeKey(lat, lng) {
    return fixed5(lat) + ", " + fixed5(lng);
  }

  function setPin(lat, lng, pan) {
    pin = { lat: lat, lng: lng };
    $("pin-text").textContent = placeKey(lat, lng);
    $("pin-text").className = "mono";
    $("teleport").disabled = busy;
    $("favourite").disabled = false;
    updateFavouriteButton();
    if (map) {
      if (!marker) {
        marker = L.marker([lat, lng], { draggable: true, keyboard: true, title: "Teleport pin (drag to move)" }).addTo(map);
        marker.on("dragend", () => {
          const p = marker.getLatLng();
          setPin(p.lat, p.lng, false);
        });
      } else {
        marker.setLatLng([lat, lng]);
      }
      if (pan) map.panTo([lat, lng]);
    }
  }

  // "48.8584, 2.2945", "48.8584 2.2945", "(48.8584, 2.2945)"; plain decimal only.
  function parseCoords(text) {
    const t = text.trim().replace(/^\(\s*/, "").replace(/\s*\)$/, "");
    const m = t.match(/^([+-]?(?:\d+\.?\d*|\.\d+))\s*(?:[,;]\s*|\s+)([+-]?(?:\d+\.?\d*|\.\d+))$/);
    if (!m) return { error: "Type two numbers: latitude, longitude (for example 48.8584, 2.2945)." };
    const lat = Number(m[1]);
    const lng = Number(m[2]);
    if (!(lat >= -90 && lat <= 90)) return { error: "Latitude must be between -90 and 90." };
    if (!(lng >= -180 && lng <= 180)) return { error: "Longitude must be between -180 and 180." };
    return { lat: lat, lng: lng };
  }

  $("coords-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const parsed = parseCoords($("coords").value);
    $("coords-error").textContent = parsed.error || "";
    if (parsed.error) return;
    setPin(parsed.lat, parsed.lng, true);
    if (map && map.getZoom() < 12) map.setView([parsed.lat, parsed.lng], 14);
  });

  $("pick-centre").addEventListener("click", () => {
    if (!map) return;
    const c = map.getCenter();
    setPin(c.lat, c.lng, false);
  });

  // ---- saved places (localStorage) ----

  const RECENT_KEY = "qorl.recent";
  const FAV_KEY = "qorl.favourites";
  const RECENT_MAX = 8;

  function loadPlaces(key) {
    try {
      const list = JSON.parse(localStorage.getItem(key) || "[]");
      return Array.isArray(list)
        ? list.filter((p) => p && Number.isFinite(p.lat) && Number.isFinite(p.lng))
        : [];
    } catch (e) {
      return [];
    }
  }
  function savePlaces(key, list) {
    try {
      localStorage.setItem(key, JSON.stringify(list));
    } catch (e) {
      // storage full or disabled: the list lives for this page only
    }
  }

  function isFavourite(lat, lng) {
    const k = placeKey(lat, lng);
    return loadPlaces(FAV_KEY).some((p) => placeKey(p.lat, p.lng) === k);
  }

  function toggleFavourite(lat, lng) {
    const k = placeKey(lat, lng);
    let favs = loadPlaces(FAV_KEY);
    if (favs.some((p) => placeKey(p.lat, p.lng) === k)) {
      favs = favs.filter((p) => placeKey(p.lat, p.lng) !== k);
    } else {
      favs.unshift({ lat: lat, lng: lng });
    }
    savePlaces(FAV_KEY, favs);
    renderPlaces();
  }

  function addRecent(lat, lng) {
    if (window.qorlKeep) {
      // The kept history (the last 50, with their time) shares this list's storage.
      qorlKeep.addHistory({ lat: lat, lng: lng });
      renderPlaces();
      return;
    }
    const k = placeKey(lat, lng);
    const list = loadPlaces(RECENT_KEY).filter((p) => placeKey(p.lat, p.lng) !== k);
    list.unshift({ lat: lat, lng: lng, at: Date.now() });
    savePlaces(RECENT_KEY, list.slice(0, RECENT_MAX));
    renderPlaces();
  }

  function placeItem(p) {
    const li = document.createElement("li");
    const label = document.createElement("span");
    label.className = "label mono";
    label.textContent = placeKey(p.lat, p.lng);
    const go = document.createElement("button");
    go.type = "button";
    go.className = "btn btn-small btn-primary go";
    go.textContent = "Teleport";
    go.setAttribute("aria-label", "Teleport to " + placeKey(p.lat, p.lng));
    go.addEventListener("click", () => teleport(p.lat, p.lng));
    const fav = isFavourite(p.lat, p.lng);
    const star = document.createElement("button");
    star.type = "button";
    star.className = "btn btn-small star";
    star.textContent = fav ? "★" : "☆";
    star.setAttribute("aria-pressed", String(fav));
    star.setAttribute("aria-label", (fav ? "Remove from" : "Add to") + " favourites: " + placeKey(p.lat, p.lng));
    star.addEventListener("click", () => toggleFavourite(p.lat, p.lng));
    li.append(label, go, star);
    return li;
  }

  function fillList(id, places, emptyText) {
    const ul = $(id);
    if (places.length === 0) {
      const li = document.createElement("li");
      li.className = "empty";
      li.textContent = emptyText;
      ul.replaceChildren(li);
    } else {
      ul.replaceChildren(...places.map(placeItem));
    }
  }

  function renderPlaces() {
    fillList("favourites", loadPlaces(FAV_KEY), "None yet: pin a place and press ☆ Favourite.");
    fillList("recent", loadPlaces(RECENT_KEY), "Places you teleport to appear here.");
    updateFavouriteButton();
  }

  function updateFavouriteButton() {
    const button = $("favourite");
    const fav = Boolean(pin) && isFavourite(pin.lat, pin.lng);
    button.textContent = fav ? "★ Favourite" : "☆ Favourite";
    button.setAttribute("aria-pressed", String(fav));
  }

  $("favourite").addEventListener("click", () => {
    if (pin) toggleFavourite(pin.lat, pin.lng);
  });

  // ---- the map ----

  function tilesUnavailable(text) {
    const note = $("tiles-note");
    if (text) note.textContent = text;
    note.hidden = false;
  }

  function startMap() {
    if (!window.L) {
      tilesUnavailable("The map could not be loaded — you can still type coordinates and teleport.");
      return;
    }
    const recent = loadPlaces(RECENT_KEY)[0];
    map = L.map("map", { keyboard: true, worldCopyJump: true, zoomControl: true });
    if (window.qorlBasemap) {
      qorlBasemap.firstView(map, recent);
      qorlBasemap.add(map).catch(() => {});
    } else if (recent) map.setView([recent.lat, recent.lng], 12);
    else map.setView([35, 12], 2);
    let loaded = false;
    const tiles = L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 19,
      attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors',
    });
    tiles.on("tileload", () => {
      loaded = true;
      $("tiles-note").hidden = true;
    });
    tiles.on("tileerror", () => {
      if (!loaded) tilesUnavailable();
    });
    tiles.addTo(map);
    map.on("click", (e) => setPin(e.latlng.lat, e.latlng.lng, false));
  }

  // ---- external links and tabs ----

  // Inside the desktop window a link would replace the map page: the launcher opens
  // it in the user's browser instead. In a plain browser links behave as usual.
  document.addEventListener("click", (event) => {
    if (!bridge.available) return;
    const a = event.target.closest && event.target.closest("a[href]");
    if (!a) return;
    const url = new URL(a.href, location.href);
    if (url.origin === location.origin || !/^https?:$/.test(url.protocol)) return;
    event.preventDefault();
    bridge.open_url(url.href);
  });

  function setupTabs() {
    const tabs = Array.from(document.querySelectorAll('.tabs [role="tab"]'));
    function select(tab, focus) {
      for (const t of tabs) {
        const on = t === tab;
        t.setAttribute("aria-selected", String(on));
        t.tabIndex = on ? 0 : -1;
        $(t.getAttribute("aria-controls")).hidden = !on;
      }
      if (focus) tab.focus();
      document.dispatchEvent(new CustomEvent("qorl:tab", { detail: tab.getAttribute("aria-controls") }));
    }
    tabs.forEach((tab, i) => {
      tab.addEventListener("click", () => select(tab, false));
      tab.addEventListener("keydown", (e) => {
        let next = null;
        if (e.key === "ArrowRight") next = tabs[(i + 1) % tabs.length];
        if (e.key === "ArrowLeft") next = tabs[(i - 1 + tabs.length) % tabs.length];
        if (e.key === "Home") next = tabs[0];
        if (e.key === "End") next = tabs[tabs.length - 1];
        if (next) {
          e.preventDefault();
          select(next, true);
        }
      });
    });
  }

  setupTabs();
  startMap();
  renderPlaces();
  setBusy(false);
  pollStatus();
})();
