// Small helpers shared by every script of the page: building elements, reply texts,
// a seconds clock, listener lists, a task run one at a time and downloads.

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

// The element of index.html with this id.
function byId(id) {
  return document.getElementById(id);
}

// A reply field shown as text, whatever JSON type the service put there.
function asText(value) {
  return typeof value === "string" ? value : JSON.stringify(value);
}

// Counts whole seconds in node ("0 s", "1 s", ...) from now; returns the stop function.
// Ticks twice a second so that a late timer never shows a second twice as long.
function secondsClock(node) {
  const began = Date.now();
  node.textContent = "0 s";
  const timer = setInterval(() => {
    node.textContent = Math.floor((Date.now() - began) / 1000) + " s";
  }, 500);
  return () => clearInterval(timer);
}

// A list of listeners: add(fn), then emit(...args) calls each in the order added.
function listeners() {
  const fns = [];
  return {
    add(fn) {
      fns.push(fn);
    },
    emit(...args) {
      for (const fn of fns) fn(...args);
    },
  };
}

// A task run one at a time, again and again: run() starts it now, or once more
// straight after the run under way. When a run ends, next(again) decides what comes
// after it (again: run() was called during it): run() at once, wait(ms) or nothing.
// stop() ends a wait.
function repeating(task, next) {
  let timer = null;
  let running = false;
  let again = false;
  function stop() {
    clearTimeout(timer);
    timer = null;
  }
  async function run() {
    stop();
    if (running) {
      again = true;
      return;
    }
    running = true;
    await task();
    running = false;
    const now = again;
    again = false;
    next(now);
  }
  return {
    run,
    wait(ms) {
      stop();
      timer = setTimeout(run, ms);
    },
    stop,
    // A run is under way.
    get running() {
      return running;
    },
    // The next run waits for its time.
    get waiting() {
      return timer !== null;
    },
  };
}

// Enables or disables a button without the disabled attribute: a disabled button
// drops the keyboard focus, and the person who pressed it would have to find their
// place again. Click handlers check enabled() first.
function setEnabled(button, on) {
  button.setAttribute("aria-disabled", String(!on));
}

function enabled(button) {
  return button.getAttribute("aria-disabled") !== "true";
}

// Offers text to the person as a file called name: a download built in the page.
function download(text, type, name) {
  const url = URL.createObjectURL(new Blob([text], { type: type }));
  const a = el("a", { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export { el, byId, asText, secondsClock, listeners, repeating, setEnabled, enabled, download };
