// The pin: the one point the page would teleport to, and the "Pin:" line that shows
// it. The map, the "Where to?" card and the saved places all set it; whoever shows
// it listens.
window.qorlPin = (function () {
  "use strict";

  const { byId, listeners } = window.qorlDom;

  // "48.85840, 2.29450": how the page writes a point (as the service's messages do).
  function text(lat, lng) {
    return lat.toFixed(5) + ", " + lng.toFixed(5);
  }

  let pin = null; // {lat, lng, name} once chosen
  const changed = listeners();

  // Puts the pin at lat, lng; pan asks the map to bring it into view. name is the
  // place's name when it was chosen by name ("" for a click on the map).
  function set(lat, lng, pan, name) {
    pin = { lat: lat, lng: lng, name: typeof name === "string" ? name : "" };
    const line = byId("pin-text");
    line.textContent = pin.name ? pin.name + " — " + text(lat, lng) : text(lat, lng);
    line.className = "mono";
    changed.emit(pin, Boolean(pan));
  }

  return {
    // {lat, lng, name} or null.
    get current() {
      return pin;
    },
    set,
    text,
    // fn(pin, pan) after every move of the pin.
    onChange: changed.add,
  };
})();
