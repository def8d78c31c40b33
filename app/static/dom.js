// Small DOM helpers shared by the page's panels.
window.qorlDom = (function () {
  "use strict";

  // Builds an element: el("p", {class: "hint"}, "text", child, ...).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === false || value === null || value === undefined) continue;
      node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of children) node.append(child);
    return node;
  }

  // A reply field shown as text, whatever JSON type the service put there.
  function asText(value) {
    return typeof value === "string" ? value : JSON.stringify(value);
  }

  return { el, asText };
})();
