// The pin: the one point the page would teleport to, and the "Pin:" line that shows
// it. The map, the "Where to?" card and the saved places all set it; whoever shows
// it listens.
import { byId, listeners } from "./dom.js";

// "48.85840, 2.29450": how the page writes a point (as the service's messages do).
function text(lat, lng) {
  return lat.toFixed(5) + ", " + lng.toFixed(5);
}

let current = null; // {lat, lng, name} once chosen
const changed = listeners();

// Puts the pin at lat, lng; pan asks the map to bring it into view. name is the
// place's name when it was chosen by name ("" for a click on the map).
function set(lat, lng, pan, name) {
  current = { lat: lat, lng: lng, name: typeof name === "string" ? name : "" };
  const line = byId("pin-text");
  line.textContent = current.name ? current.name + " — " + text(lat, lng) : text(lat, lng);
  line.className = "mono";
  changed.emit(current, Boolean(pan));
}

// fn(pin, pan) after every move of the pin.
const onChange = changed.add;

// current: the pin, {lat, lng, name}, or null.
export { current, set, text, onChange };
