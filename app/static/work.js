// The engine's long operations (warm-up, teleport, going back): one at a time, each
// showing its elapsed seconds, its answer kept in the page's state, and the checklist
// fetched again as soon as one ends.
window.qorlWork = (function () {
  "use strict";

  const { byId, secondsClock, listeners } = window.qorlDom;
  const { poll } = window.qorlStatus;
  const state = window.qorlState;

  const changed = listeners();

  function setBusy(value) {
    document.body.dataset.busy = String(value);
    state.update({ busy: value });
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

  // The answer for result line name ("warm", "move"): text, good or not; lost when the
  // service went away during the request.
  function show(name, text, good, lost) {
    state.setResult(name, text, good, lost);
  }

  const LOST = "The service went away during the request. It is reconnecting; please try again.";

  document.body.dataset.busy = "false";

  return {
    get busy() {
      return state.facts.busy;
    },
    run,
    show,
    // The result text when the service went away during an operation.
    LOST,
    // fn(busy) now and whenever an operation starts or ends.
    onChange(fn) {
      changed.add(fn);
      fn(state.facts.busy);
    },
  };
})();
