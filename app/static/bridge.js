// The page's one road to the desktop launcher. Inside the desktop window the
// launcher registers a script message handler named "qorl"; a call posts
// {"id", "method", "args"} as JSON text and the launcher answers by evaluating
// window.qorlBridge._resolve(id, true|false): the page's one global, since the
// launcher's script reaches no module. In a plain browser there is no handler:
// every call answers false and `available` is false.

function handler() {
  const w = window.webkit;
  return w && w.messageHandlers && w.messageHandlers.qorl;
}

let nextId = 1;
const pending = new Map();

function call(method, args) {
  const h = handler();
  if (!h) return Promise.resolve(false);
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    try {
      h.postMessage(JSON.stringify({ id: id, method: method, args: args }));
    } catch (e) {
      pending.delete(id);
      resolve(false);
    }
  });
}

// Whether the page runs inside the desktop window.
const available = Boolean(handler());
const open_url = (url) => call("open_url", [String(url)]);
const enable_teleport = () => call("enable_teleport", []);

// The launcher's answer to call id.
function settle(id, value) {
  const resolve = pending.get(id);
  if (!resolve) return;
  pending.delete(id);
  resolve(value === true);
}

window.qorlBridge = Object.freeze({ _resolve: settle });

export { available, open_url, enable_teleport };
