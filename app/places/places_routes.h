// The place routes of the service: GET /api/places (search by name) and
// GET /api/places/within (the largest places in a box, for the map).
#pragma once

#include <string>
#include <vector>

#include "app/http/http_json.h"

namespace qorl {

// GET /api/places, searching the index file at index_path. The file is read on the
// first search, so a service that never searches never pays for it.
std::vector<Route> places_routes(const std::string& index_path);

}  // namespace qorl
