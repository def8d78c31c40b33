// The assistant routes of the service: /api/ai/status, /api/ai/chat, /api/ai/breach.
#pragma once

#include <httplib.h>

namespace qorl {

// Registers the three assistant routes on server, in the order status, chat, breach.
void add_ai_routes(httplib::Server& server);

}  // namespace qorl
