/*
 * Translates between the route JSON of the API and the engine's route types. On the way in,
 * route_plan checks the fields one after another and stops at the first bad one, leaving its
 * reason in detail. It then gets the lap from one of two planners: recorded_lap when the body
 * brings times, plan_track when only a speed sets the pace. On the way out, the answer functions
 * copy engine values into objects whose key order is fixed by the order of insertion.
 */
#include "app/service/route_api.h"

#include <cmath>

#include "engine/gpx.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;
using RouteState = nimbret::HeldLocation::Route::State;

const char* state_name(RouteState state) {
  switch (state) {
    case RouteState::playing:
      return "playing";
    case RouteState::paused:
      return "paused";
    case RouteState::finished:
      return "finished";
    case RouteState::ended:
      break;
  }
  return "ended";
}

// Checks the shape only; whether the numbers lie in range is left to the planner. On false, point
// is untouched.
bool point_pair(const json& value, nimbret::Point* point) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    return false;
  *point = {value[0].get<double>(), value[1].get<double>()};
  return true;
}

// A lap that keeps the recorded times of the points, as `nimbret play` keeps a GPX
// file's: `times` one per point (seconds since the epoch, or null where the file had
// none), `starts` the points that begin each later track. Tracks are joined across
// their gaps (the page has already said where), untimed parts go at walking pace.
bool recorded_lap(const std::vector<nimbret::Point>& points, const json& times,
                  const json& starts, nimbret::Track* lap, std::string* detail) {
  if (!times.is_array() || times.size() != points.size()) {
    *detail = "field 'times' must hold one time (a number of seconds, or null) for each point";
    return false;
  }
  std::vector<size_t> cuts;
  if (!starts.is_null()) {
    const char* wrong =
        "field 'track_starts' must list, in increasing order, the points that begin a track";
    if (!starts.is_array() || starts.size() > points.size()) {
      *detail = wrong;
      return false;
    }
    for (const json& at : starts) {
      // Anything that is not a number becomes -1, which the range test below refuses.
      const double i = at.is_number() ? at.get<double>() : -1;
      // Point 0 is refused since it begins the first track anyway. The negated range also turns
      // away NaN, and it runs before the casts, so they only see values that fit. With three
      // points, [2] and [1, 2] pass, while [0], [3], [1.5] and [2, 2] fail.
      if (!(i >= 1 && i < static_cast<double>(points.size())) || std::floor(i) != i ||
          (!cuts.empty() && static_cast<size_t>(i) <= cuts.back())) {
        *detail = wrong;
        return false;
      }
      cuts.push_back(static_cast<size_t>(i));
    }
  }
  nimbret::GpxFile file;
  // The first track is opened here because cuts names only the later ones, and back() below needs
  // a track to exist.
  file.tracks.emplace_back();
  for (size_t i = 0, next = 0; i < points.size(); ++i) {
    // Since cuts rises strictly, one index into it is enough. Three points with cuts {2} give a
    // track of points 0 and 1 and another of point 2.
    if (next < cuts.size() && cuts[next] == i) {
      file.tracks.emplace_back();
      ++next;
    }
    nimbret::GpxPoint p{points[i], std::nullopt};
    if (times[i].is_number()) {
      p.time = times[i].get<double>();
    } else if (!times[i].is_null()) {
      *detail = "field 'times' must hold one time (a number of seconds, or null) for each point";
      return false;
    }
    file.tracks.back().push_back(p);
  }
  nimbret::GpxPlan planned;
  const nimbret::Outcome made = nimbret::plan_gpx(file, {std::nullopt, true, false}, &planned);
  if (!made.ok) {
    *detail = made.message;
    return false;
  }
  *lap = std::move(planned.track);
  return true;
}

}  // namespace

// These are the words route_plan accepts for "loop", so an answered value can be posted again
// unchanged; keep the two in step.
const char* loop_name(nimbret::Loop loop) {
  switch (loop) {
    case nimbret::Loop::back_and_forth:
      return "back_and_forth";
    case nimbret::Loop::round:
      return "round";
    case nimbret::Loop::none:
      break;
  }
  return "none";
}

std::optional<nimbret::RoutePlan> route_plan(const json& body, std::string* detail) {
  nimbret::RoutePlan plan;
  // The body is const, so operator[] must not meet a missing key: points, speed, loop and
  // jitter_ms have to be present, if only as null where optional. Speed must already be a string
  // and jitter a number or null, as get throws on other types.
  const json& points = body["points"];
  if (!points.is_array()) {
    *detail = "field 'points' must be an array of [lat, lng] pairs";
    return std::nullopt;
  }
  // Refused before any point is read: the plan's work and its file grow with them.
  if (points.size() > nimbret::kMaxWaypoints) {
    *detail = nimbret::too_many_points(points.size());
    return std::nullopt;
  }
  plan.waypoints.reserve(points.size());
  for (const json& value : points) {
    nimbret::Point p;
    if (!point_pair(value, &p)) {
      *detail = "field 'points' must be an array of [lat, lng] pairs";
      return std::nullopt;
    }
    plan.waypoints.push_back(p);
  }
  // Parsed even when recorded times will replace it, so a timed body with an unreadable speed is
  // refused too.
  const nimbret::Outcome speed = nimbret::parse_speed(body["speed"].get<std::string>(), &plan.speed);
  if (!speed.ok) {
    *detail = speed.message;
    return std::nullopt;
  }
  const json& loop = body["loop"];
  if (loop.is_null() || loop == "none") {
    plan.loop = nimbret::Loop::none;
  } else if (loop == "back_and_forth") {
    plan.loop = nimbret::Loop::back_and_forth;
  } else if (loop == "round") {
    plan.loop = nimbret::Loop::round;
  } else {
    *detail = "field 'loop' must be \"none\", \"back_and_forth\" or \"round\"";
    return std::nullopt;
  }
  const json& jitter = body["jitter_ms"];
  if (!jitter.is_null()) {
    const double ms = jitter.get<double>();
    // Written as a negated range so that NaN is refused along with -1 and 60001; floor then turns
    // away fractions such as 2.5.
    if (!(ms >= 0 && ms <= kMaxJitterMs) || std::floor(ms) != ms) {
      *detail = "field 'jitter_ms' must be a whole number of milliseconds from 0 to 60000";
      return std::nullopt;
    }
    plan.jitter_ms = static_cast<long>(ms);
  }
  // Null times count as absent and lead to the constant-speed plan further down.
  if (body.contains("times") && !body["times"].is_null()) {
    if (plan.loop != nimbret::Loop::none) {
      *detail = "field 'loop' must be \"none\" for a route that keeps its times";
      return std::nullopt;
    }
    // track_starts may be missing altogether; value then supplies null, which recorded_lap takes
    // as a single track.
    if (!recorded_lap(plan.waypoints, body["times"], body.value("track_starts", json()), &plan.lap,
                      detail))
      return std::nullopt;
    plan.speed = 0;  // the lap's own pace
    return plan;
  }
  const nimbret::Outcome planned =
      nimbret::plan_track(plan.waypoints, plan.speed, plan.loop, &plan.lap);
  if (!planned.ok) {
    *detail = planned.message;
    return std::nullopt;
  }
  return plan;
}

json answer_route_state(const std::optional<nimbret::HeldLocation::Route>& route) {
  if (!route) return nullptr;
  json o;
  o["state"] = state_name(route->state);
  o["done"] = route->at.done;
  o["seconds_left"] = route->at.seconds_left;
  o["metres"] = route->metres;
  o["seconds"] = route->seconds;
  o["speed"] = route->speed;
  o["loop"] = loop_name(route->loop);
  o["lap"] = route->at.lap;
  o["revision"] = route->revision;
  return o;
}

json answer_route_points(const nimbret::RoutePoints& points) {
  // Starting from an explicit array makes an empty route answer [] instead of null.
  json list = json::array();
  for (const auto& p : points.points) list.push_back(json::array({p.lat, p.lng}));
  return json{{"revision", points.revision}, {"points", std::move(list)}};
}

}  // namespace qorl
