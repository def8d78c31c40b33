// Setting, holding and clearing the phone's simulated location. The device tool's
// `simulate-location set` holds the location while it runs; at most one such holder
// lives at a time, the one in the holder slot.
#pragma once

#include <string>

#include "engine/outcome.h"

namespace nimbret {

// Readies the phone, ends a running holder and starts the set command; after 15 s a
// command still running becomes the holder. "Set to 51.50000, -0.12000 (holding)".
// Throws SpawnError when the device tool cannot be started.
Outcome set_location(double lat, double lng);

// Ends a running holder and, when the tunnel is up, runs the clear command.
// Always ok. Throws SpawnError when the tunnel is up and the tool cannot be started.
Outcome clear_location();

// Whether a holder is running right now.
bool holding();

// The command line's `set <lat> <lng>` and `clear`; return the exit status.
int cmd_set(const std::string& lat, const std::string& lng);
int cmd_clear();

}  // namespace nimbret
