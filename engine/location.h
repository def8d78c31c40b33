// Setting, holding and clearing the phone's simulated location. The device tool's
// `simulate-location set` holds the location while it runs; at most one such holder
// lives at a time, the one in the holder slot. The slot's watcher thread reaps a
// holder as soon as it ends (by itself or signalled) and records the end.
#pragma once

#include <chrono>

#include "engine/outcome.h"

namespace nimbret {

// Readies the phone, ends a running holder and starts the set command (with
// PYTHONUNBUFFERED=1). The command holds once it prints the toolkit's prompt line, or
// once it still runs after the hold wait (15 s) when it never prints it:
// "Set to 51.50000, -0.12000 (holding)". A failure after a running holder was ended
// says so after the tool's text. Throws SpawnError when the device tool cannot be started.
Outcome set_location(double lat, double lng);

// Ends a running holder and, when the tunnel is up (or the toolkit reaches the phone
// without it), runs the clear command.
// Always ok. Throws SpawnError when the tunnel is up and the tool cannot be started.
Outcome clear_location();

// Whether a holder is running right now.
bool holding();

// Waits up to `seconds` for the running holder to end; true when none runs (any more).
bool wait_holder_end(double seconds);

// What the engine last did to the phone's location.
struct HeldLocation {
  enum class State {
    none,     // nothing set, cleared, or released by a set that then failed
    holding,  // the point is set (its holder runs, or the tool set it and ended)
    ended,    // the holder ended by itself: the phone is back at its real location
  };
  State state = State::none;
  double lat = 0, lng = 0;  // the point (holding, ended)
  // When the state began: the hold's start (holding), the holder's end (ended).
  std::chrono::system_clock::time_point since;
  bool holder_running = false;  // a holder process runs for the point
};

HeldLocation held_location();

inline constexpr double HOLD_WAIT_SECONDS = 15.0;

// How long set_location waits for the prompt before a running set command counts as
// the holder: HOLD_WAIT_SECONDS, or QORL_TEST_HOLD_SECONDS from the environment
// (at most the default); tests shorten it.
double hold_wait();
void set_hold_wait(double seconds);

}  // namespace nimbret
