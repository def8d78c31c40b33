// A route stepped by the engine itself, one point at a time, through something that
// sets a point and waits for the phone's acknowledgement (the resident location
// session). The points and their times are the planned track's, as the device tool's
// `play` would replay them: the same waits between points (each changed by a random
// jitter within ±jitter_ms, as the tool's timing randomness does), laps played again
// and again when the route loops. Each point falls due its wait after the one before
// fell due (the track's clock), so a slow answer does not push the later points back.
// Where the route stands is always the point last acknowledged, so a pause holds
// exactly what the phone has.
//
// A RouteSteps owns one stepping thread, started by the constructor and joined by
// stop() (and so by the destructor). The thread calls `send` and `changed` with no lock
// of its own held; stop() waits for a set in flight to be answered, never for a wait
// between points.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/route.h"

namespace nimbret {

// Where a stepped route stands: a point of the pass being stepped (the rest of a lap
// after a speed change, else a whole lap), and the point the phone has.
struct StepPosition {
  std::shared_ptr<const Track> pass;  // starts where the phone is; its times from there
  size_t index = 0;  // the pass's point last acknowledged
  Point at;          // that point as set (pass->points[index].at, or where a change of
                     // speed found the phone)
  long lap = 0;      // laps completed
};

// The start of a lap: its first point, set already.
StepPosition lap_start(std::shared_ptr<const Track> lap);

// Where `position` (on a lap stepped at `old_speed`) stands on `lap` planned for
// another speed over the same way: at the same distance along the lap, the phone's
// point kept, the rest of that lap timed for the new speed. Speeds in metres per
// second.
StepPosition moved_to(const StepPosition& position, double old_speed,
                      const std::shared_ptr<const Track>& lap, double new_speed);

class RouteSteps {
 public:
  // Sets one point and waits for the phone; the failure's words when it did not.
  // `wanted` says whether the point is still to be set: asked once the request's turn
  // has come, so that a stop that came first (another request may have been waiting
  // for that turn) sends nothing more.
  struct Sent {
    bool ok = false;
    std::string failure;
  };
  using Send = std::function<Sent(Point, const std::function<bool()>& wanted)>;
  // The route finished or a set failed (called once, from the stepping thread).
  using Changed = std::function<void(const RouteSteps*)>;

  enum class State {
    stepping,  // the thread sets the points in turn
    finished,  // a route that does not loop reached its last point, which stays set
    failed,    // a set failed: failure() says why
    stopped,   // stop() came first: frozen at the point last acknowledged
  };

  // Starts stepping `lap` from `from` (whose point is set now); with `stepping` false,
  // stands stopped there (no thread) to be replaced later.
  RouteSteps(std::shared_ptr<const Track> lap, bool looping, long jitter_ms,
             StepPosition from, Send send, Changed changed, bool stepping = true);
  ~RouteSteps();
  RouteSteps(const RouteSteps&) = delete;
  RouteSteps& operator=(const RouteSteps&) = delete;

  // Asks the thread to end before its next set; does not wait.
  void ask_stop();
  // ask_stop(), then waits for the thread (and a set in flight) to end.
  void stop();

  // Where the route stands: at the point last acknowledged; while stepping, the time
  // behind and left move on with the clock until the next point is due.
  Progress progress() const;
  StepPosition position() const;
  State state() const;
  std::string failure() const;

 private:
  void run();
  // The point after the current one, its pass and lap; false at a route's end.
  bool next(StepPosition* after) const;

  const std::shared_ptr<const Track> lap_;
  const bool looping_;
  const long jitter_ms_;
  const Send send_;
  const Changed changed_;

  mutable std::mutex mutex_;  // guards what follows; never held across a set or a call out
  std::condition_variable wake_;
  StepPosition at_;
  std::chrono::steady_clock::time_point at_since_;  // when at_ was due
  State state_ = State::stepping;
  bool stop_ = false;
  std::string failure_;
  std::thread thread_;  // started last, with everything above ready
};

}  // namespace nimbret
