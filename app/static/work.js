// The engine's long operations (warm-up, teleport, going back): one at a time, each
// showing its elapsed seconds, and the checklist fetched again as soon as one ends.
window.qorlWork = (function () {
  "use strict";

  const { byId, secondsClock, listeners } = window.qorlDom;
  const { poll } = window.qorlStatus;

  let busy = false;
  const changed = listeners();

  function setBusy(value) {
    busy = value;
    document.body.dataset.busy = String(value);
    changed.emit(value);
  }

  // Runs work() with the progress box progressId shown and its seconds counted in
  // secondsId; returns what work returns.
  async function run(progressId, secondsId, work) {
    setBusy(true);
    const box = byId(progressId);
    const stop = secondsClock(byId(secondsId));
    box.hidden = false;
    try {
      return await work();
    } finally {
      stop();
      box.hidden = true;
      setBusy(false);
      poll();
    }
  }

  // The result line resultId: text, green when good, red otherwise.
  function show(resultId, text, good) {
    const line = byId(resultId);
    line.textContent = text;
    line.className = "result " + (good ? "ok" : "bad");
  }

  const LOST = "The service went away during the request. It is reconnecting; please try again.";

  document.body.dataset.busy = "false";

  return {
    get busy() {
      return busy;
    },
    run,
    show,
    // The result text when the service went away during an operation.
    LOST,
    // fn(busy) now and whenever an operation starts or ends.
    onChange(fn) {
      changed.add(fn);
      fn(busy);
    },
  };
})();
