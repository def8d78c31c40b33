// The map page's start: every module has set itself up as it loaded (index.html loads
// them in dependency order); this draws the saved places, opens the map where the
// last teleport went and starts polling the service.
(function () {
  "use strict";

  window.qorlMap.start(window.qorlPlaces.recent()[0]);
  window.qorlPlaces.render();
  window.qorlStatus.poll();
})();
