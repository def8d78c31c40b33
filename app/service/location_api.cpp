/*
 * Builds the JSON answer for a held location, assigning the keys in the order they must appear
 * because ordered_json keeps insertion order, and blanking point, time and route together in state
 * none.
 */
#include "app/service/location_api.h"

#include <ctime>

#include "app/service/route_api.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

// "2026-05-04T10:42:07Z": whole seconds, UTC.
std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A four-digit year gives 20 characters and the closing null, so 32 bytes leave room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

const char* state_name(nimbret::HeldLocation::State state) {
  switch (state) {
    case nimbret::HeldLocation::State::holding:
      return "holding";
    case nimbret::HeldLocation::State::ended:
      return "ended";
    case nimbret::HeldLocation::State::none:
      break;
  }
  return "none";
}

}  // namespace

json answer_location(const nimbret::HeldLocation& held) {
  json o;
  o["state"] = state_name(held.state);
  if (held.state == nimbret::HeldLocation::State::none) {
    o["lat"] = nullptr;
    o["lng"] = nullptr;
    o["since"] = nullptr;
  } else {
    o["lat"] = held.lat;
    o["lng"] = held.lng;
    o["since"] = iso8601_utc(held.since);
  }
  // A route still present in held after release is swapped for nullopt here, so it answers null
  // just as the point does.
  o["route"] = answer_route_state(held.state == nimbret::HeldLocation::State::none
                                      ? std::nullopt
                                      : held.route);
  o["why"] = held.why.empty() ? json(nullptr) : json(held.why);
  return o;
}

}  // namespace qorl
