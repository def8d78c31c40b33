// The route routes as plain functions: reading a POST /api/route body into a plan
// for the engine, the "route" object of GET /api/location, and GET /api/route.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/location.h"

namespace qorl {

// Most a route may ask the device tool to vary each wait by, in milliseconds.
inline constexpr double kMaxJitterMs = 60000;

// A checked body's fields ({"points", "speed", "loop", "jitter_ms", "times",
// "track_starts"}, absent optional ones null) as a plan; or the reason it cannot be
// played, for a 422 detail. With "times" (one per point: seconds since the epoch, or
// null) the lap keeps them as `nimbret play` keeps a GPX file's, "track_starts" naming
// the points that begin each later track of the file; the speed is then not used.
std::optional<nimbret::RoutePlan> route_plan(const nlohmann::ordered_json& body,
                                             std::string* detail);

// {"state", "done", "seconds_left", "metres", "seconds", "speed", "loop", "lap",
// "revision"}, or null without a route.
nlohmann::ordered_json answer_route_state(const std::optional<nimbret::HeldLocation::Route>& route);

// {"revision", "points": [[lat, lng], ...]}.
nlohmann::ordered_json answer_route_points(const nimbret::RoutePoints& points);

const char* loop_name(nimbret::Loop loop);

}  // namespace qorl
