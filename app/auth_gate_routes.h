// The account routes of the service: /api/auth/me, signup, login and logout.
#pragma once

#include <httplib.h>

namespace qorl {

// Registers the four account routes on server, in the order me, signup, login, logout.
void add_account_routes(httplib::Server& server);

}  // namespace qorl
