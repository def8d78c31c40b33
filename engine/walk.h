// Walking: the point the location session holds moves along a heading at a speed, a
// step every interval, each step one set through the session (no process per point).
// A walk lasts only while it is renewed: one that hears nothing for WALK_RENEW_SECONDS
// stops and holds its last point, so a page that went away never leaves the phone
// walking. Another point, a clear, a route or the session's end stop it too (its next
// step finds the hold changed).
//
// The walker owns one thread, started by the first walk and sleeping between walks; it
// ends with its engine (the walker is destroyed before the holder slot and the session
// it steps through, which the engine made before it).
#pragma once

#include <memory>
#include <optional>

#include "engine/geo.h"
#include "engine/outcome.h"

namespace nimbret {

// A walk that hears no renewal for this long stops.
inline constexpr double WALK_RENEW_SECONDS = 3;
// The steps a second a walk may take: from one (the default) to four.
inline constexpr double WALK_MIN_RATE = 1, WALK_MAX_RATE = 4;
// The speeds a walk accepts, in metres per second (the routes' 0.1 to 1000 km/h).
inline constexpr double WALK_MIN_SPEED = 0.1 / 3.6, WALK_MAX_SPEED = 1000 / 3.6;

// What a walk request did; `conflict` when the engine is in no state to walk (nothing
// held, a route, the command line's holder), as opposed to a failing step.
struct WalkAnswer {
  Outcome outcome;
  bool conflict = false;
};

// Whether a heading and a speed can be walked: a finite heading, a speed in range;
// the message says what is wrong.
Outcome check_walk(double heading, double speed);

// Starts a walk from the session's held point, or renews the running one with a new
// heading (degrees clockwise from north, any finite value) and speed (metres per
// second, WALK_MIN_SPEED..WALK_MAX_SPEED; else check_walk's refusal). The first step of a new walk is taken
// before the answer: "Walking at 1.4 m/s, heading 90°". Refused through the command
// line's holder, without a held point, or while a route rides on it.
WalkAnswer walk(double heading, double speed);

// Stops a walk (after its step under way, if any); the point it reached stays held:
// "Stopped at 51.50000, -0.11998". Not ok (a conflict) when no walk runs.
WalkAnswer stop_walk();

// The running walk, for the page: where it heads and how fast.
struct Walking {
  double heading = 0;   // degrees [0, 360)
  double speed = 0;     // metres per second
  double interval = 1;  // seconds between steps
  long steps = 0;       // taken so far
};
std::optional<Walking> walking();

// Steps a second (WALK_MIN_RATE..WALK_MAX_RATE; others are ignored); the engine's
// option at start, else one.
void set_walk_rate(double points_per_second);
double walk_rate();

class Location;
class SessionSetup;

// The engine's walker: the calls above, on the engine's own location and session. The
// engine keeps one (engine/engine.h); the free functions are its calls on the default
// engine.
class Walks {
 public:
  Walks(Location& location, SessionSetup& sessions, double rate);
  ~Walks();
  Walks(const Walks&) = delete;
  Walks& operator=(const Walks&) = delete;
  WalkAnswer walk(double heading, double speed);
  WalkAnswer stop();
  std::optional<Walking> walking();
  void set_rate(double points_per_second);
  double rate() const;

  class Walker;  // walk.cpp's

 private:
  std::unique_ptr<Walker> walker_;
};

}  // namespace nimbret
