// A question asked inside the page, with its answers as buttons. The desktop window's
// web views show nothing for window.confirm(), so the page asks with a modal dialog
// of its own: it takes the keyboard focus (on the first answer), keeps the rest of the
// page out of reach while open, Escape cancels, Enter gives the focused answer (the
// first one unless the person moved on), and the focus goes back where it was.
import { el } from "./dom.js";

let open = null; // the dialog being shown: one question at a time
let asked = 0; // numbers each dialog's ids: a closed one leaves the page a moment later

// Asks {title, text, items: [line, ...], answers: [{value, label}, ...]} with a
// Cancel button after the answers. Resolves with the chosen answer's value, or null
// when cancelled (Cancel, Escape, or another question taking its place).
function ask({ title, text, items = [], answers }) {
  if (open) open.close("");
  const back = document.activeElement;
  const titleId = "ask-title-" + ++asked;
  const textId = "ask-text-" + asked;
  const buttons = answers.map((a, i) =>
    el("button", { type: "button", class: i === 0 ? "btn btn-primary" : "btn", "data-answer": String(i) }, a.label));
  const cancel = el("button", { type: "button", class: "btn", "data-answer": "" }, "Cancel");
  const dialog = el("dialog", { class: "ask", "aria-labelledby": titleId, "aria-describedby": textId },
    el("h2", { id: titleId }, title),
    el("p", { id: textId }, text),
    items.length ? el("ul", {}, ...items.map((line) => el("li", {}, line))) : "",
    el("div", { class: "ask-answers" }, ...buttons, cancel));
  document.body.append(dialog);
  open = dialog;
  return new Promise((resolve) => {
    dialog.addEventListener("click", (e) => {
      const button = e.target.closest("button[data-answer]");
      if (button) dialog.close(button.getAttribute("data-answer"));
    });
    // Enter on the dialog's text (not on a button, which answers for itself) takes
    // the first answer.
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.target.closest("button")) {
        e.preventDefault();
        dialog.close("0");
      }
    });
    // Escape closes a modal dialog with an empty answer.
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      dialog.close("");
    });
    dialog.addEventListener("close", () => {
      const chosen = dialog.returnValue === "" ? null : answers[Number(dialog.returnValue)].value;
      dialog.remove();
      if (open === dialog) open = null;
      if (back && back.isConnected && typeof back.focus === "function") back.focus();
      resolve(chosen);
    });
    dialog.showModal();
    buttons[0].focus();
  });
}

export { ask };
