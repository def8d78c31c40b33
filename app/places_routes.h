// The place search route of the service: GET /api/places.
#pragma once

#include <httplib.h>

#include <string>

namespace qorl {

// Registers GET /api/places, searching the index file at index_path. The file is
// read on the first search, so a service that never searches never pays for it.
void add_places_routes(httplib::Server& server, const std::string& index_path);

}  // namespace qorl
