// Readiness: a trusted phone listed, Developer Mode not off, the tunnel up, the
// developer disk image mounted (once per engine). Every step that changes what holds
// the phone runs one at a time under the engine lock (see lock_engine()).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "engine/developer_mode.h"
#include "engine/outcome.h"

namespace nimbret {

class Spawner;
class Tunneld;

// The engine's readiness state: the mounted flag, the engine lock and what was last
// read of the phone. The engine keeps one (engine/engine.h); the free functions below
// are its calls on the default engine.
class Readiness {
 public:
  Readiness(Spawner& spawner, Tunneld& tunnel) : spawner_(spawner), tunnel_(tunnel) {}

  bool mounted() const { return mounted_.load(); }
  Outcome ensure_mounted(bool through_daemon = true);
  Outcome ready();
  Outcome ready_locked();
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(engine_mutex_); }
  std::string ready_phone();
  std::optional<bool> developer_mode_of(const std::string& udid);
  void forget_developer_mode(const std::string& udid);

 private:
  void record_switch(const std::string& udid, DeveloperMode mode);

  Spawner& spawner_;
  Tunneld& tunnel_;
  std::atomic<bool> mounted_{false};
  std::mutex engine_mutex_;
  std::mutex phone_mutex_;  // guards the three below; a leaf
  std::string last_phone_;
  // The phone whose Developer Mode switch was read, and what it said.
  std::string switch_phone_;
  std::optional<bool> switch_on_;
};

// Whether the image has been mounted by this engine (never goes back to false).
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
