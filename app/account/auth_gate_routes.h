// The account routes of the service: /api/auth/me, signup, login and logout.
#pragma once

#include <vector>

#include "app/http/http_json.h"

namespace qorl {

// The four account routes, in the order me, signup, login, logout.
std::vector<Route> account_routes();

}  // namespace qorl
