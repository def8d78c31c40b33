// The assistant routes of the service: /api/ai/status, /api/ai/chat, /api/ai/breach.
#pragma once

#include <vector>

#include "app/http/http_json.h"

namespace qorl {

// The three assistant routes, in the order status, chat, breach.
std::vector<Route> ai_routes();

}  // namespace qorl
