// The simulated tunnel daemon: the status endpoint on 127.0.0.1:49151 (or the port in
// QORL_TEST_TUNNEL_PORT), which lists every trusted phone once the scenario's tunnel
// delay has passed since the start.
#pragma once

#include <filesystem>

namespace devsim {

// Serves until SIGTERM or SIGINT; returns the exit status (0, or 1 when the port is taken).
int serve_tunneld(const std::filesystem::path& dir);

}  // namespace devsim
