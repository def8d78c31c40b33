// The engine: everything that moves the phone's location and what it must remember
// between calls, in one object. The command line and the service each make one at
// start (install_default_engine) from the options their edge reads; tests make a fresh
// one per test, so no state leaks from one test into the next.
//
// It composes the modules, each of which keeps its own job in its own file:
//   spawner     every child the engine starts (engine/spawner.h)
//   toolkit     the toolkit's version, read once (engine/toolkit.h)
//   tunnel      the tunnel daemon manager (engine/tunnel.h)
//   sessions    the location session's settings and check (engine/session.h)
//   readiness   the engine lock, the mounted flag, the phone last read (engine/readiness.h)
//   location    the holder slot, its watcher, the holders and routes (engine/location.h)
//   walks       the walker and its thread (engine/walk.h)
// made in that order and destroyed the other way round: the walker's thread ends before
// the location it steps, whose threads and session end before the rest. Each module is
// handed the parts it uses and knows nothing of the engine; the free functions
// (set_location, ready, walk, ...) are defined in engine.cpp, each a call on the
// default engine.
//
// Lock order (a lock may be taken while holding only those above it):
//   1. the engine lock (Readiness::lock): ready, set, clear, routes, release and a walk's
//      step; stop_route reads the route's point without it, then sets through set.
//   2. the session's request lock, then its state lock (SessionHolder).
//   3. the holder slot's lock (HolderSlot in location.cpp), then a route stepper's
//      (RouteSteps); a stepper calls back into the slot and the session with its own let go.
//   Leaves, never held while taking another: the walker's lock (let go before each
//   engine call), the tunnel manager's, the phone state's, the session options',
//   the play hook's, and the process reaper's.
// No lock is held while a child is started or waited for, except the engine lock
// (and the session's request lock for the session's own answers).
#pragma once

#include <memory>

#include "engine/location.h"
#include "engine/readiness.h"
#include "engine/session.h"
#include "engine/spawner.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"
#include "engine/walk.h"

namespace nimbret {

struct EngineOptions {
  // How children start; none: real processes (process_spawner()).
  std::shared_ptr<Spawner> spawner;
  // The tunnel daemon's status port.
  int tunnel_port = TUNNELD_PORT;
  // How long a set command may run without its prompt before it counts as holding
  // (0 to HOLD_WAIT_SECONDS).
  double hold_wait = HOLD_WAIT_SECONDS;
  // A walk's steps a second (WALK_MIN_RATE to WALK_MAX_RATE).
  double walk_rate = WALK_MIN_RATE;
  // The location session; no program: points are held through the command line.
  SessionOptions session;
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineOptions& options() const { return options_; }
  Spawner& spawner() { return spawner_; }
  ToolkitVersion& toolkit() { return toolkit_; }
  Tunneld& tunnel() { return tunnel_; }
  SessionSetup& sessions() { return sessions_; }
  Readiness& readiness() { return readiness_; }
  Location& location() { return *location_; }
  Walks& walks() { return *walks_; }

  // Ends the engine's threads and its session (the walker, then the holder slot's
  // watcher and the session holder); what it started and still runs is left running,
  // as at the program's exit. Nothing may be asked of it after.
  void shut_down();

 private:
  EngineOptions options_;
  Spawner& spawner_;
  ToolkitVersion toolkit_;
  Tunneld tunnel_;
  SessionSetup sessions_;
  Readiness readiness_;
  std::unique_ptr<Location> location_;
  std::unique_ptr<Walks> walks_;
};

// The process's engine, which the free functions (set_location, status, ...)
// act on: the one installed last, else one with the default options made at first use.
Engine& default_engine();

// Makes the process's engine from `options`, shutting down the one before (while it is
// still the default, so its threads end before it goes). For a program's start, before
// its threads, and for tests between tests; never while another thread uses the engine.
void install_default_engine(EngineOptions options = {});

}  // namespace nimbret
