// The side column's tabs (Teleport, Account, Assistant): click or arrow keys, Home and
// End; the chosen panel shows and a "qorl:tab" event names it.
import { byId } from "./dom.js";

const tabs = Array.from(document.querySelectorAll('.tabs [role="tab"]'));

function select(tab, focus) {
  for (const t of tabs) {
    const on = t === tab;
    t.setAttribute("aria-selected", String(on));
    t.tabIndex = on ? 0 : -1;
    byId(t.getAttribute("aria-controls")).hidden = !on;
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
