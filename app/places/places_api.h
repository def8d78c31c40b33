// GET /api/places?q=TEXT&limit=N as a plain function of its two parameters: the
// best places for the query from the offline gazetteer, as a JSON array of
// {"name","country","admin","lat","lng","population"}, best first.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/places/places.h"

namespace qorl {

inline constexpr size_t PLACES_MAX_QUERY = 200;  // code points
inline constexpr int PLACES_DEFAULT_LIMIT = 10;
inline constexpr int PLACES_MAX_LIMIT = 50;

struct PlacesAnswer {
  int status;                    // 200, 422 for bad parameters, 503 without an index
  nlohmann::ordered_json body;   // the array, or {"detail": "..."}
};

// GET /api/places/within?box=SOUTH,WEST,NORTH,EAST&limit=N: the most populous places
// inside the box (degrees; WEST greater than EAST crosses the antimeridian), most
// populous first, as the same array; limit defaults to PLACES_DEFAULT_LIMIT, at most
// PLACES_MAX_LIMIT.
PlacesAnswer answer_places_within(const places::Gazetteer* gazetteer,
                                  const std::string& load_error,
                                  const std::optional<std::string>& box,
                                  const std::optional<std::string>& limit);

// q and limit as the request gave them (nullopt when absent). gazetteer is nullptr
// when the index could not be loaded; load_error then says why.
PlacesAnswer answer_places(const places::Gazetteer* gazetteer, const std::string& load_error,
                           const std::optional<std::string>& q,
                           const std::optional<std::string>& limit);

}  // namespace qorl
