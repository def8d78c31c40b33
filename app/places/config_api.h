// GET /api/config as a plain function: the page's settings that the service owns.
// Today that is the address of the online geocoder (a Nominatim-compatible search),
// so the service can be pointed at another one, or at none, without a new release.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qorl {

// Used when QORL_GEOCODER is not set at all.
inline constexpr const char* DEFAULT_GEOCODER = "https://nominatim.openstreetmap.org";

// The geocoder's base address from QORL_GEOCODER's value (nullptr when unset): the
// default when unset; nothing when empty, "off", or not a plain http(s) address
// (credentials, a query or a fragment, blanks or quotes); else the address without
// trailing slashes.
std::optional<std::string> geocoder_from(const char* qorl_geocoder);

// {"geocoder": address or null}
nlohmann::ordered_json answer_config(const char* qorl_geocoder);

}  // namespace qorl
