// Setting, holding and clearing the phone's simulated location. The device tool's
// `simulate-location set` holds the location while it runs, and `simulate-location
// play` moves it along a route and then holds the route's last point; at most one
// such holder lives at a time, the one in the holder slot. The slot's watcher thread
// reaps a holder as soon as it ends (by itself or signalled) and records the end.
//
// A route rides on the slot: its track, the private GPX file the play reads, and
// where it stands. A new set, a new route or a clear ends it. Pausing ends the play
// and sets the estimated current point; resuming plays the rest of the lap from
// there. A looping route plays many laps at once and the watcher starts a new play
// when one reaches its end.
//
// Where the location session holds points (engine/session.h), the engine steps a
// route itself instead of the play (engine/route_steps.h): the same points at the
// same times, each set through the session. Pause, resume and a change of speed then
// act at once, without readiness steps or a new process, and where the route stands
// is the point the phone last acknowledged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "engine/route.h"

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
  bool holder_running = false;  // a holder process (or the location session) runs for the point

  // The route attached to the slot, when there is one.
  struct Route {
    enum class State {
      playing,   // the play runs
      paused,    // a set holds the point where it stood
      finished,  // a route that does not loop reached its last point, which is held
      ended,     // its holder ended by itself (the phone unplugged, the tool died)
    };
    State state = State::playing;
    Progress at;              // where it stands now (where it stood when it ended)
    double metres = 0;        // one lap's length
    double seconds = 0;       // one lap's duration
    double speed = 0;         // metres per second (the average for recorded times)
    Loop loop = Loop::none;
    long revision = 0;        // which route this is (see route_points)
  };
  std::optional<Route> route;
  // ended: what the holder said as it ended, when it said anything (the location
  // session's last words, the toolkit's own when it gave any).
  std::string why;
};

HeldLocation held_location();

// What a walk (engine/walk.h) moves: the point the location session holds, when no
// route rides on it; none otherwise.
std::optional<Point> session_point();
// One step of a walk: the session's point goes from `from` to `to` through the running
// session, under the engine lock, with no readiness check and no process started.
// Refused (not ok, no message) when the session no longer holds `from`; a set that
// fails ends the hold as the session's own end does, with the tool's words.
Outcome move_session_point(Point from, Point to);

// A route to play: the waypoints as given (for the page to draw), and one lap planned
// from them (plan_track, or a file's own times).
struct RoutePlan {
  std::vector<Point> waypoints;
  Track lap;
  Loop loop = Loop::none;
  double speed = 0;    // metres per second, 0 for a lap that keeps recorded times
  long jitter_ms = 0;  // the device tool's random change of each wait, 0 for none
};

// Readies the phone (unless a location session is up), ends a running holder (and
// route), then steps the lap through the session, or writes the lap's GPX file and
// starts the play command as the holder. The play holds once it logs its first point
// or prints the prompt, or once it still runs after the hold wait:
// "Route started: 1.20 km, 14 min 24 s". Failures as for set_location ("play failed"
// when the tool says nothing). Throws SpawnError when the device tool cannot be started.
Outcome start_route(RoutePlan plan);

// What a route command did; `conflict` when there was no route in a state for it
// ("No route is playing.").
struct RouteStep {
  Outcome outcome;
  bool conflict = false;
};

// Ends the play and sets the point the route stands at (readiness first).
RouteStep pause_route();
// Plays on from the paused point.
RouteStep resume_route();
// Goes on at another speed (metres per second) from where the route stands, playing
// or paused as it was: "Speed changed to 18.0 km/h". Through the command line a playing
// route is paused and resumed for it (readiness first).
RouteStep change_route_speed(double metres_per_second);
// Ends the route and holds the point it stands at with a set (a finished route's last
// point, a paused route's point).
RouteStep stop_route();

// Ends a running holder and its route without asking the tool for anything more (the
// command line's end after an interrupt the holder shared).
void release_holder();

// The waypoints of the latest route (kept after it ends) and its revision, which
// changes with each new route; 0 and none before the first.
struct RoutePoints {
  long revision = 0;
  std::vector<Point> points;
};
RoutePoints route_points();

inline constexpr double HOLD_WAIT_SECONDS = 15.0;

// How long set_location waits for the prompt before a running set command counts as
// the holder: the engine's option (HOLD_WAIT_SECONDS unless a test shortens it).
double hold_wait();
void set_hold_wait(double seconds);

class Readiness;
class SessionSetup;
class Spawner;
class Tunneld;

// The engine's holder slot (with its watcher thread), its two holders (the command
// line's and the location session's) and the route riding on it. The engine keeps one
// (engine/engine.h); each free function above is the same call on the default engine.
class Location {
 public:
  // Holders start through `spawner`; readiness runs under `readiness`'s engine lock; the
  // session holder runs as `sessions` says; a set waits `hold_wait` seconds for its prompt.
  Location(Spawner& spawner, Tunneld& tunnel, SessionSetup& sessions, Readiness& readiness,
           double hold_wait);
  ~Location();
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  Outcome set(double lat, double lng);
  Outcome clear();
  bool holding();
  bool wait_holder_end(double seconds);
  HeldLocation held();
  std::optional<Point> session_point();
  Outcome move_session_point(Point from, Point to);
  Outcome start_route(RoutePlan plan);
  RouteStep pause_route();
  RouteStep resume_route();
  RouteStep change_route_speed(double metres_per_second);
  RouteStep stop_route();
  void release_holder();
  RoutePoints route_points();
  double hold_wait() const;
  void set_hold_wait(double seconds);
  // See engine/location_internal.h.
  void set_play_start_hook(std::function<void()> hook);

  struct Impl;  // location.cpp's

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbret
