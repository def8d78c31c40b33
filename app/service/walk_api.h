// The walking routes of the service: POST /api/walk {"heading", "speed"} starts a walk
// from the held point or renews the running one (the page renews it every second
// while a key or a pad button is down), POST /api/walk/stop ends it; both answer the
// envelope {"ok", "message"} and then "walk" (as below). 200 done; 409 nothing to walk
// (no point held, a route, the command line's holder) or no walk to stop; 422 a body
// that is not a heading and a speed in range; 500 a step that failed.
#pragma once

#include <optional>
#include <vector>

#include "app/http/http_json.h"
#include "engine/walk.h"

namespace qorl {

std::vector<Route> walk_routes();

// The "walk" of GET /api/location: null, or {"heading", "speed", "interval", "steps"}
// while a walk runs (degrees, metres per second, seconds between steps).
json answer_walk(const std::optional<nimbret::Walking>& walking);

}  // namespace qorl
