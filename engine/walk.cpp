#include "engine/walk.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/location.h"
#include "engine/session.h"
#include "engine/text.h"

namespace nimbret {
namespace {

using Steady = std::chrono::steady_clock;

bool rate_allowed(double rate) { return rate >= WALK_MIN_RATE && rate <= WALK_MAX_RATE; }

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string point(Point p) { return fixed5(p.lat) + ", " + fixed5(p.lng); }

double normal_heading(double heading) {
  const double h = std::fmod(std::fmod(heading, 360.0) + 360.0, 360.0);
  return h >= 360 ? 0 : h;
}

const char* const kNeedsSession =
    "Walking needs the resident location session, which runs with the device toolkit's own "
    "Python interpreter and library; this toolkit is reached only through its command line, "
    "a process for every point. Install the toolkit with pip (python3 -m venv .venv && "
    ".venv/bin/pip install pymobiledevice3) to walk.";

// Why no walk can start from what is held now.
std::string nothing_to_walk_from(Location& location) {
  const HeldLocation held = location.held();
  if (held.route && held.route->state != HeldLocation::Route::State::ended)
    return "A route moves the phone: stop it before walking.";
  if (held.state == HeldLocation::State::holding)
    return "Walking starts from a point the location session holds: teleport there again first.";
  return "Nothing is held: teleport to a point first, then walk from there.";
}

}  // namespace

// The walk under way and the thread that steps it.
class Walks::Walker {
 public:
  Walker(Location& location, SessionSetup& sessions, double rate)
      : location_(location), sessions_(sessions), rate_(rate_allowed(rate) ? rate : WALK_MIN_RATE) {}
  ~Walker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  WalkAnswer walk(double heading, double speed) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (walking_) return renew(heading, speed);
    // A step of the walk that just stopped could still move the point.
    wake_.wait(lock, [this] { return !stepping_; });
    lock.unlock();
    if (!sessions_.usable()) return {{false, kNeedsSession}, true};
    const std::optional<Point> from = location_.session_point();
    if (!from) return {{false, nothing_to_walk_from(location_)}, true};
    lock.lock();
    if (walking_) return renew(heading, speed);  // another request started one meanwhile
    walking_ = true;
    at_ = *from;
    heading_ = normal_heading(heading);
    speed_ = speed;
    steps_ = 0;
    failure_.clear();
    refused_ = false;
    renewed_ = next_step_ = Steady::now();
    const long walk = ++walks_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
    // The first step is taken before the answer: a refusal or a failure is told now.
    wake_.wait(lock, [&] { return steps_ > 0 || !walking_ || walks_ != walk; });
    if (walks_ == walk && steps_ == 0 && !walking_) {
      return {{false, failure_.empty() ? "The walk was stopped before its first step." : failure_},
              refused_};
    }
    return {{true, walking_text()}};
  }

  WalkAnswer stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!walking_) return {{false, "No walk is under way."}, true};
    walking_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return !stepping_; });
    if (!failure_.empty()) return {{false, failure_}};
    return {{true, "Stopped at " + point(at_)}};
  }

  std::optional<Walking> state() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!walking_) return std::nullopt;
    return Walking{heading_, speed_, interval(), steps_};
  }

  void set_rate(double points_per_second) {
    if (rate_allowed(points_per_second)) rate_ = points_per_second;
  }
  double rate() const { return rate_.load(); }

 private:
  double interval() const { return 1 / rate_.load(); }

  // Under the lock, a walk running.
  WalkAnswer renew(double heading, double speed) {
    heading_ = normal_heading(heading);
    speed_ = speed;
    renewed_ = Steady::now();
    return {{true, walking_text()}};
  }

  std::string walking_text() const {
    return "Walking at " + format("%.3g", speed_) + " m/s, heading " +
           format("%.0f", std::fmod(std::round(heading_), 360.0)) +
           "\u00b0";
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (!walking_) {
        wake_.wait(lock, [this] { return quit_ || walking_; });
        continue;
      }
      const auto now = Steady::now();
      const auto give_up =
          renewed_ + std::chrono::duration_cast<Steady::duration>(
                         std::chrono::duration<double>(WALK_RENEW_SECONDS));
      if (now >= give_up) {  // nobody asks any more: hold where it stands
        walking_ = false;
        wake_.notify_all();
        continue;
      }
      if (now < next_step_) {
        wake_.wait_until(lock, std::min(next_step_, give_up));
        continue;
      }
      step(lock);
    }
  }

  // One step along the heading, through the session, with the lock let go.
  void step(std::unique_lock<std::mutex>& lock) {
    const double seconds = interval();
    const Point from = at_;
    const Point to = destination(from, heading_, speed_ * seconds);
    stepping_ = true;
    lock.unlock();
    const Outcome moved = location_.move_session_point(from, to);
    lock.lock();
    stepping_ = false;
    if (moved.ok) {
      at_ = to;
      ++steps_;
      const auto now = Steady::now();
      next_step_ += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
      if (next_step_ < now) next_step_ = now;  // late (a slow answer): no burst to catch up
    } else {
      // Another point, a clear, a route, or the session's end took the hold over; or
      // the set failed and the hold ended with the tool's words.
      walking_ = false;
      refused_ = moved.message.empty();
      failure_ = refused_ ? "The held point changed: the walk stopped." : moved.message;
    }
    wake_.notify_all();
  }

  Location& location_;
  SessionSetup& sessions_;
  std::atomic<double> rate_;
  std::mutex mutex_;
  std::condition_variable wake_;  // any change below
  bool quit_ = false;
  bool walking_ = false;
  bool stepping_ = false;  // a step is under way with the lock let go
  Point at_;               // the point the last step reached (or the walk started from)
  double heading_ = 0, speed_ = 0;
  long steps_ = 0;
  long walks_ = 0;           // walks started, so a request knows its own
  std::string failure_;      // why the last walk ended by itself, when it did
  bool refused_ = false;     // ...because the hold changed
  Steady::time_point renewed_, next_step_;
  std::thread thread_;  // last: started with everything above in place
};

Walks::Walks(Location& location, SessionSetup& sessions, double rate)
    : walker_(std::make_unique<Walker>(location, sessions, rate)) {}
Walks::~Walks() = default;

WalkAnswer Walks::walk(double heading, double speed) {
  const Outcome checked = check_walk(heading, speed);
  if (!checked.ok) return {checked};
  return walker_->walk(heading, speed);
}
WalkAnswer Walks::stop() { return walker_->stop(); }
std::optional<Walking> Walks::walking() { return walker_->state(); }
void Walks::set_rate(double points_per_second) { walker_->set_rate(points_per_second); }
double Walks::rate() const { return walker_->rate(); }

Outcome check_walk(double heading, double speed) {
  if (!std::isfinite(heading)) return {false, "The heading must be a finite number of degrees."};
  if (!(speed >= WALK_MIN_SPEED && speed <= WALK_MAX_SPEED)) {
    return {false, "The speed must be from " + format("%.2f", WALK_MIN_SPEED) + " to " +
                       format("%.2f", WALK_MAX_SPEED) + " m/s (0.1 to 1000 km/h)."};
  }
  return {true, ""};
}

}  // namespace nimbret
