/*
 * Turns the raw query parameters of the two place requests into a status and a JSON body. Both
 * answer functions work the same way: they check the parameters one by one and return a 422 at the
 * first bad one, then return a 503 if there is no gazetteer, and only then search and turn each
 * place into an object. Nothing here keeps state between calls.
 */
#include "app/places/places_api.h"

#include <charconv>
#include <cmath>

#include "engine/text.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

PlacesAnswer refuse(const std::string& detail) { return {422, json{{"detail", detail}}}; }

// limit as the request gave it, or the default; false when it is not one.
bool read_limit(const std::optional<std::string>& limit, int* count) {
  *count = PLACES_DEFAULT_LIMIT;
  if (!limit) return true;
  const char* end = limit->data() + limit->size();
  // from_chars skips no blanks and stops at the first character that is no digit: " 5" fails at
  // once, and "2.5" leaves p at the point, short of end. A number too large for int comes back as
  // an error in ec.
  const auto [p, ec] = std::from_chars(limit->data(), end, *count);
  return !limit->empty() && ec == std::errc() && p == end && *count >= 1 &&
         *count <= PLACES_MAX_LIMIT;
}

std::string limit_refusal() {
  return "parameter 'limit' must be a whole number from 1 to " + std::to_string(PLACES_MAX_LIMIT);
}

json place_json(const places::Place& p) {
  json place{{"name", p.name}, {"country", p.country}, {"admin", p.admin},
             {"lat", p.lat}, {"lng", p.lng}, {"population", p.population}};
  // The key is left out for ordinary matches, so its presence alone marks a guess.
  if (p.did_you_mean) place["did_you_mean"] = true;
  return place;
}

// Four decimal numbers separated by commas.
bool read_box(const std::string& text, double v[4]) {
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    // The fourth piece takes all that is left, so in "1,2,3,4,5" it is "4,5", which is no number
    // and fails the box.
    const size_t comma = i < 3 ? rest.find(',') : std::string_view::npos;
    if (i < 3 && comma == std::string_view::npos) return false;
    // NaN would slip through the caller's range checks, since every comparison with it is false.
    if (!nimbret::parse_decimal(rest.substr(0, comma), &v[i]) || !std::isfinite(v[i])) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

}  // namespace

PlacesAnswer answer_places(const places::Gazetteer* gazetteer, const std::string& load_error,
                           const std::optional<std::string>& q,
                           const std::optional<std::string>& limit) {
  if (!q) return refuse("parameter 'q' is required");
  // A shorter copy means that some bytes were not UTF-8.
  if (nimbret::utf8_drop_invalid(*q).size() != q->size())
    return refuse("parameter 'q' must be UTF-8 text");
  if (nimbret::char_count(*q) > PLACES_MAX_QUERY)
    return refuse("parameter 'q' must be at most " + std::to_string(PLACES_MAX_QUERY) +
                  " characters");
  if (nimbret::trim(*q).empty()) return refuse("parameter 'q' must not be empty");
  int count = 0;
  if (!read_limit(limit, &count)) return refuse(limit_refusal());
  // Checked after the parameters, so a bad request gets its 422 even when the index is absent.
  if (!gazetteer) return {503, json{{"detail", "The place index is not available: " + load_error}}};

  json out = json::array();
  for (const auto& p : gazetteer->search(*q, static_cast<size_t>(count))) out.push_back(place_json(p));
  return {200, std::move(out)};
}

PlacesAnswer answer_places_within(const places::Gazetteer* gazetteer,
                                  const std::string& load_error,
                                  const std::optional<std::string>& box,
                                  const std::optional<std::string>& limit) {
  if (!box) return refuse("parameter 'box' is required");
  double v[4];
  // v holds south, west, north, east. With south not above north, one bound on each is enough for
  // both latitudes. West above east is let through, as such a box crosses the antimeridian.
  if (!read_box(*box, v) || v[0] < -90 || v[2] > 90 || v[0] > v[2] || v[1] < -180 || v[1] > 180 ||
      v[3] < -180 || v[3] > 180)
    return refuse(
        "parameter 'box' must be SOUTH,WEST,NORTH,EAST in degrees, south not above north");
  int count = 0;
  if (!read_limit(limit, &count)) return refuse(limit_refusal());
  if (!gazetteer) return {503, json{{"detail", "The place index is not available: " + load_error}}};

  json out = json::array();
  for (const auto& p : gazetteer->within(v[0], v[1], v[2], v[3], static_cast<size_t>(count)))
    out.push_back(place_json(p));
  return {200, std::move(out)};
}

}  // namespace qorl
