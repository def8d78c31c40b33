// Saved places, kept in localStorage: the recent teleports (newest first) and the
// favourites, each listed with a Teleport button and a star, and the "☆ Favourite"
// button that stars the pin.
window.qorlPlaces = (function () {
  "use strict";

  const { el, byId } = window.qorlDom;
  const pin = window.qorlPin;
  const key = pin.text;
  const teleport = window.qorlTeleport;
  const keep = window.qorlKeep;

  const RECENT_KEY = "qorl.recent";
  const FAV_KEY = "qorl.favourites";
  const RECENT_MAX = 8;

  function load(storageKey) {
    try {
      const list = JSON.parse(localStorage.getItem(storageKey) || "[]");
      return Array.isArray(list)
        ? list.filter((p) => p && Number.isFinite(p.lat) && Number.isFinite(p.lng))
        : [];
    } catch (e) {
      return [];
    }
  }

  function save(storageKey, list) {
    try {
      localStorage.setItem(storageKey, JSON.stringify(list));
    } catch (e) {
      // storage full or disabled: the list lives for this page only
    }
  }

  function isFavourite(lat, lng) {
    const k = key(lat, lng);
    return load(FAV_KEY).some((p) => key(p.lat, p.lng) === k);
  }

  function toggleFavourite(lat, lng) {
    const k = key(lat, lng);
    let favs = load(FAV_KEY);
    if (favs.some((p) => key(p.lat, p.lng) === k)) {
      favs = favs.filter((p) => key(p.lat, p.lng) !== k);
    } else {
      favs.unshift({ lat: lat, lng: lng });
    }
    save(FAV_KEY, favs);
    render();
  }

  function addRecent(lat, lng) {
    if (keep) {
      // The kept history (the last 50, with their time) shares this list's storage.
      keep.addHistory({ lat: lat, lng: lng });
      render();
      return;
    }
    const k = key(lat, lng);
    const list = load(RECENT_KEY).filter((p) => key(p.lat, p.lng) !== k);
    list.unshift({ lat: lat, lng: lng, at: Date.now() });
    save(RECENT_KEY, list.slice(0, RECENT_MAX));
    render();
  }

  function item(p) {
    const name = key(p.lat, p.lng);
    const fav = isFavourite(p.lat, p.lng);
    const go = el("button", { type: "button", class: "btn btn-small btn-primary go", "aria-label": "Teleport to " + name }, "Teleport");
    go.addEventListener("click", () => teleport.to(p.lat, p.lng));
    const star = el("button", {
      type: "button", class: "btn btn-small star", "aria-pressed": String(fav),
      "aria-label": (fav ? "Remove from" : "Add to") + " favourites: " + name,
    }, fav ? "★" : "☆");
    star.addEventListener("click", () => toggleFavourite(p.lat, p.lng));
    return el("li", {}, el("span", { class: "label mono" }, name), go, star);
  }

  function fill(id, places, emptyText) {
    const ul = byId(id);
    if (places.length === 0) ul.replaceChildren(el("li", { class: "empty" }, emptyText));
    else ul.replaceChildren(...places.map(item));
  }

  function updateFavouriteButton() {
    const button = byId("favourite");
    const p = pin.current;
    const fav = Boolean(p) && isFavourite(p.lat, p.lng);
    button.textContent = fav ? "★ Favourite" : "☆ Favourite";
    button.setAttribute("aria-pressed", String(fav));
  }

  function render() {
    fill("favourites", load(FAV_KEY), "None yet: pin a place and press ☆ Favourite.");
    fill("recent", load(RECENT_KEY), "Places you teleport to appear here.");
    updateFavouriteButton();
  }

  byId("favourite").addEventListener("click", () => {
    const p = pin.current;
    if (p) toggleFavourite(p.lat, p.lng);
  });

  pin.onChange(() => {
    byId("favourite").disabled = false;
    updateFavouriteButton();
  });
  teleport.onArrive(addRecent);

  return {
    // The recent teleports, newest first: [{lat, lng, at, ...}].
    recent: () => load(RECENT_KEY),
    // The favourites, newest first: [{lat, lng}].
    favourites: () => load(FAV_KEY),
    render,
  };
})();
