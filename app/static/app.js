// The map page's start: every module has set itself up as it loaded (index.html loads
// them in dependency order); this draws the saved places, opens the map where the
// last place used was, asks the service and opens its event stream.
(function () {
  "use strict";

  const keep = window.qorlKeep;
  window.qorlMap.start(keep.lastPlace() || keep.history()[0]);
  window.qorlPlaces.render();
  window.qorlStatus.poll();
  window.qorlEvents.open();
})();
