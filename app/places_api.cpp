/*
 * Checks the two query parameters of a place search and turns the outcome into a status and a JSON
 * body. Both parameters are judged before the index is looked at, so a bad request gets 422 even
 * when no index could be loaded. A null gazetteer then gives 503, and otherwise the matches are
 * written in the order the search returned them.
 */
#include "app/places_api.h"

#include <charconv>

#include "engine/text.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

PlacesAnswer refuse(const std::string& detail) { return {422, json{{"detail", detail}}}; }

}  // namespace

PlacesAnswer answer_places(const places::Gazetteer* gazetteer, const std::string& load_error,
                           const std::optional<std::string>& q,
                           const std::optional<std::string>& limit) {
  if (!q) return refuse("parameter 'q' is required");
  // Dropping invalid bytes shortens the text exactly when there were some.
  if (nimbret::utf8_drop_invalid(*q).size() != q->size())
    return refuse("parameter 'q' must be UTF-8 text");
  if (nimbret::char_count(*q) > PLACES_MAX_QUERY)
    return refuse("parameter 'q' must be at most " + std::to_string(PLACES_MAX_QUERY) +
                  " characters");
  if (nimbret::trim(*q).empty()) return refuse("parameter 'q' must not be empty");
  int count = PLACES_DEFAULT_LIMIT;
  if (limit) {
    const char* end = limit->data() + limit->size();
    const auto [p, ec] = std::from_chars(limit->data(), end, count);
    // Text such as "ten" leaves count at its valid default, so ec must be tested as well as the
    // range; p != end catches "2.5", where reading stops after the 2.
    if (limit->empty() || ec != std::errc() || p != end || count < 1 || count > PLACES_MAX_LIMIT)
      return refuse("parameter 'limit' must be a whole number from 1 to " +
                    std::to_string(PLACES_MAX_LIMIT));
  }
  if (!gazetteer) return {503, json{{"detail", "The place index is not available: " + load_error}}};

  json out = json::array();
  for (const auto& p : gazetteer->search(*q, static_cast<size_t>(count))) {
    json place{{"name", p.name}, {"country", p.country}, {"admin", p.admin},
               {"lat", p.lat}, {"lng", p.lng}, {"population", p.population}};
    if (p.did_you_mean) place["did_you_mean"] = true;
    out.push_back(std::move(place));
  }
  return {200, std::move(out)};
}

}  // namespace qorl
