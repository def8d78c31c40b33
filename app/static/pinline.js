// Under the pin: "Copy coordinates" and how far the pin is from where the phone is
// ("1,204 km from where the phone is"), asked afresh whenever the pin moves or a
// teleport ends; nothing is said while the phone's point is unknown.
import { byId } from "./dom.js";
import * as pin from "./pin.js";
import * as keep from "./keep.js";
import * as phone from "./phone_point.js";
import * as state from "./state.js";
import * as teleport from "./teleport.js";

const copyButton = byId("copy-coords");
const distance = byId("distance");
let asked = 0;

async function showDistance() {
  const p = pin.current;
  const number = ++asked;
  if (!p) return;
  const at = await phone.held();
  if (number !== asked) return; // the pin moved meanwhile
  if (!at) distance.textContent = "";
  else {
    const km = keep.distanceKm(at, p);
    distance.textContent = km < 0.001 ? "The phone is here." : keep.distanceText(km) + " from where the phone is";
  }
}

// The clipboard API needs a secure context (loopback is one) and, in some web
// views, is missing: then a selected text area and the copy command.
async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.className = "sr-only";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e2) {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

copyButton.addEventListener("click", async () => {
  const p = pin.current;
  if (!p) return;
  const text = keep.coordText(p);
  const ok = await copy(text);
  byId("copy-status").textContent = ok ? "Copied " + text : "Could not copy: select the pin's line and copy it.";
});

pin.onChange(() => {
  copyButton.disabled = false;
  byId("copy-status").textContent = "";
  showDistance();
});
teleport.onArrive(showDistance);
// The phone's point changed (a hold began, ended or was found after a restart).
let heldKey = "";
state.onChange((v) => {
  const key = v.held.state + " " + v.held.lat + " " + v.held.lng;
  if (key === heldKey) return;
  heldKey = key;
  if (pin.current) showDistance();
});
