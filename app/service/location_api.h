// GET /api/location as a plain function: where the engine holds the phone, as
// {"state": "none"|"holding"|"ended", "lat", "lng", "since"} (lat, lng and since null
// in state none; since in ISO 8601 UTC), then "route" (null, or where the route
// stands: app/service/route_api.h), then "why" (null, or what the holder said as its hold
// ended by itself). Keys are only ever added after these.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/location.h"

namespace qorl {

nlohmann::ordered_json answer_location(const nimbret::HeldLocation& held);

}  // namespace qorl
