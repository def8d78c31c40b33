// The tunnel daemon's status reply read as the manager reads it, for the fuzz target.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbret {

// The keys whose values are set in a status body (a JSON object); absent when the body
// is not a JSON object, nests too deep or is not JSON.
std::optional<std::vector<std::string>> tunneld_devices_in(const std::string& body);

}  // namespace nimbret
