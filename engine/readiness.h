// Readiness: a trusted phone listed, Developer Mode not off, the tunnel up, the
// developer disk image mounted (once per process). Every step that changes what holds the phone runs one
// at a time under the engine lock (see lock_engine()).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "engine/outcome.h"

namespace nimbret {

// Whether the image has been mounted in this process (never goes back to false).
bool mounted();

// Mounts the image through the device tool unless it already was; through the tunnel
// daemon unless the toolkit reaches the phone on its own (through_daemon false).
// "DDI already mounted", "tunnel not up", "DDI mounted", or the tool's error text.
Outcome ensure_mounted(bool through_daemon = true);

// The steps in order; "ready" or the failing step's message. Until the image is
// mounted, Developer Mode's switch is read first: off, the answer is
// DEVELOPER_MODE_OFF (developer_mode.h) and neither tunnel nor mount is tried; a
// switch the tool cannot read (an older system has none) does not stop the steps.
// The tunnel step is skipped for a phone the toolkit reaches without the daemon (see
// toolkit.h). Throws SpawnError when the device tool cannot be started after it
// listed a phone.
Outcome ready();

// The engine lock. Taken by ready, set_location, clear_location, start_route,
// pause_route, resume_route, release_holder and move_session_point (a walk's step);
// stop_route reads the route's point without it (under the holder slot's own lock) and
// then sets it through set_location.
std::unique_lock<std::mutex> lock_engine();

// ready() for a caller that already holds the engine lock.
Outcome ready_locked();

// The UDID of the phone the last readiness check found; "" before one.
std::string ready_phone();

// What readiness last read of phone `udid`'s Developer Mode switch: true on, false
// off; absent when it has not read it since the phone came (or could not read it).
std::optional<bool> developer_mode_of(const std::string& udid);

// Forgets what was read of phone `udid`'s switch: the phone left, and may come back
// changed (turning Developer Mode on restarts it).
void forget_developer_mode(const std::string& udid);

}  // namespace nimbret
