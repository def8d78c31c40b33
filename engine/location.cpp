#include "engine/location.h"
#include "engine/location_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/commands.h"
#include "engine/device.h"
#include "engine/fd.h"
#include "engine/gpx.h"
#include "engine/hold_record.h"
#include "engine/holder.h"
#include "engine/private_file.h"
#include "engine/process.h"
#include "engine/readiness.h"
#include "engine/route_steps.h"
#include "engine/session.h"
#include "engine/spawner.h"
#include "engine/text.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

using Clock = std::chrono::system_clock;
using State = HeldLocation::State;

// How long the next holder waits for the one it replaces (signalled with SIGTERM) to
// end; a holder that ignores the signal is left to the watcher after that.
constexpr double kReleaseWait = 3;

std::string point(double lat, double lng) { return fixed5(lat) + ", " + fixed5(lng); }

using Steady = std::chrono::steady_clock;
using RouteState = HeldLocation::Route::State;

// Whole laps a looping route's play holds, in points: at the longest steps an hour
// and a half of travel before the next play, in a file of a few hundred kilobytes.
constexpr size_t kLoopPlayPoints = 2000;

// The first lap's rest from `elapsed` on, then (looping) as many whole laps after it
// as kLoopPlayPoints allows, so that a looping route rarely needs a new play.
Track play_track(const Track& lap, double elapsed, bool looping) {
  Track track = rest_of(lap, elapsed, looping);
  if (!looping) return track;
  const Track laps = repeated(lap, kLoopPlayPoints);
  const double shift = track.duration();
  for (size_t i = 1; i < laps.points.size(); ++i)
    track.points.push_back({laps.points[i].at, laps.points[i].seconds + shift});
  return track;
}

SpawnOptions holder_options() {
  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::to_stdout;
  options.capture_limit = 64 << 10;  // only the tail is ever shown
  options.keep_tail = true;
  options.env = developer_environment();
  return options;
}

// A route attached to the holder slot.
struct RouteRun {
  RoutePlan plan;
  bool looping = false;
  double metres = 0, speed = 0;
  long revision = 0;
  PrivateFile file;  // the current play's track; removed when the route ends
  RouteState state = RouteState::playing;
  // Seconds into the route (laps included) when the current play started; the frozen
  // value while paused, finished or ended.
  double offset = 0;
  double play_duration = 0;  // of the current play's track
  Steady::time_point play_start;
  // Through the location session the engine steps the route itself: then no play,
  // no file, and where it stands is the point the phone last acknowledged.
  std::unique_ptr<RouteSteps> steps;

  double elapsed() const {
    if (state != RouteState::playing) return offset;
    return offset + std::chrono::duration<double>(Steady::now() - play_start).count();
  }
  Progress at() const { return steps ? steps->progress() : progress(plan.lap, elapsed(), looping); }

  // Writes the play's file for the route `elapsed` seconds in.
  Outcome write_play(double from) { return write_play_file(plan.lap, from, looping, file, &play_duration); }

  // Writes into `into` the file of a play of `lap` from `from` seconds in; sets the
  // play's duration.
  static Outcome write_play_file(const Track& lap, double from, bool looping, PrivateFile& into,
                                 double* duration) {
    const Track track = play_track(lap, from, looping);
    *duration = track.duration();
    const double now =
        std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    return into.write("route.gpx", gpx_text(track, now));
  }
};

// What runs each time a looping route's next play is about to be made (tests make it
// slow); nothing by default.
class PlayHook {
 public:
  void set(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  void run() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  std::mutex mutex_;  // a leaf
  std::function<void()> hook_;
};

// The holder slot. It owns the holder and the holders being ended, and one watcher
// thread that drains their pipes and reaps each as soon as it ends (within 20 ms); the
// thread starts with the first holder, sleeps while there is nothing to watch, and is
// joined when the slot is destroyed at exit. A route rides on the slot: the watcher
// also sees its play reach the end (the prompt line), and starts a looping route's
// next play.
class HolderSlot {
 public:
  // Plays are started through `spawner`; `hook` runs before each next play is made.
  HolderSlot(Spawner& spawner, PlayHook& hook) : spawner_(spawner), hook_(hook) {}
  ~HolderSlot() {
    stop_steps();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      wake_.nudge();
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Children still running are left to run; their Child hands them to the reaper.
  }

  // `child` (running, or invalid for a set that ended at once) holds the point from now.
  void hold(Child child, double lat, double lng) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = {State::holding, lat, lng, Clock::now(), child.valid(), std::nullopt, {}};
    set_holder(std::move(child));
  }

  // `child` plays `run` from now on, `run.offset` seconds into it.
  void hold_route(Child child, RouteRun run) {
    std::lock_guard<std::mutex> lock(mutex_);
    run.state = RouteState::playing;
    run.play_start = Steady::now();
    drop_route();
    route_ = std::make_unique<RouteRun>(std::move(run));
    last_points_ = {route_->revision, route_->plan.waypoints};
    const Point at = route_->at().at;
    held_ = {State::holding, at.lat, at.lng, Clock::now(), child.valid(), std::nullopt, {}};
    set_holder(std::move(child));
  }

  // The location session `id` holds the point from now.
  void hold_session(long id, double lat, double lng) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = {State::holding, lat, lng, Clock::now(), true, std::nullopt, {}};
    session_ = id;
    changed_.notify_all();
  }

  // The session `id` ended by itself, or stopped acknowledging, saying `words`: when it
  // still held the point, the hold has ended.
  void session_ended(long id, const std::string& words) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != id || id == 0) return;
    session_ = 0;
    if (route_ && route_->steps) end_steps();
    held_.state = State::ended;
    held_.since = Clock::now();
    held_.holder_running = false;
    held_.why = words;
    changed_.notify_all();
  }

  // Signals a running holder to end, without waiting for it, and forgets the point
  // and the route. The point released, when a holder was running. A point the
  // session holds is only forgotten here: the caller tells the session.
  std::optional<HeldLocation> release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (route_ && route_->steps) {  // the released point is where the phone is
      held_.lat = route_->steps->position().at.lat;
      held_.lng = route_->steps->position().at.lng;
    }
    drop_route();
    if (session_ != 0) {
      const HeldLocation released = held_;
      session_ = 0;
      held_ = {};
      changed_.notify_all();
      return released;
    }
    if (!holder_.valid()) return std::nullopt;
    if (!holder_.running()) {  // ended by itself just now (and reaped by that look)
      held_.state = State::ended;
      held_.since = Clock::now();
      held_.holder_running = false;
      holder_ = Child();
      return std::nullopt;
    }
    const HeldLocation released = held_;  // held_ carries no route: report() adds it
    end_holder();
    held_ = {};
    changed_.notify_all();
    return released;
  }

  // The point the session holds, with no route attached.
  std::optional<Point> session_point() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == 0 || held_.state != State::holding || route_) return std::nullopt;
    return Point{held_.lat, held_.lng};
  }

  // The session that holds `from` (a walk's last point), or 0.
  long session_holding(Point from) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_point_locked_matches(from)) return session_;
    return 0;
  }

  // The session `id` holds `to` from now (a walk's step).
  void moved(long id, Point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != id || held_.state != State::holding) return;
    held_.lat = to.lat;
    held_.lng = to.lng;
    changed_.notify_all();
  }

  // Forgets the point without a running holder to end (a clear).
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = {};
    session_ = 0;
    drop_route();
  }

  // What begin_step() found: the point the route stands at, or why the step is
  // refused (a conflict when the route's state does not allow it).
  struct StepStart {
    bool ok = false;
    Point at;
    RouteStep refusal;
  };

  // The route's next step begins: `to_pause` ends a playing route's play (the caller
  // sets its point next), otherwise a paused route's set is ended and its play file
  // written. The route stays attached without a holder until hold_route() or
  // hold_paused().
  StepStart begin_step(bool to_pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    StepStart step;
    if (const auto refusal = refused(to_pause)) {
      step.refusal = *refusal;
      return step;
    }
    const double elapsed = route_->elapsed();
    step.at = progress(route_->plan.lap, elapsed, route_->looping).at;
    if (!to_pause) {
      const Outcome written = route_->write_play(elapsed);
      if (!written.ok) {
        step.refusal = {written, false};
        return step;
      }
    }
    route_->offset = elapsed;
    route_->state = RouteState::paused;  // frozen until the next holder
    if (holder_.valid() && holder_.running()) end_holder();
    holder_ = Child();
    step.ok = true;
    return step;
  }

  // The paused route's point is held by `child` (a set).
  void hold_paused(Child child) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_) return;
    const Point at = route_->at().at;
    held_.state = State::holding;
    held_.lat = at.lat;
    held_.lng = at.lng;
    held_.holder_running = child.valid();
    set_holder(std::move(child));
  }

  // The paused route plays again through `child`.
  void hold_resumed(Child child) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_) return;
    route_->state = RouteState::playing;
    route_->play_start = Steady::now();
    held_.state = State::holding;
    held_.holder_running = child.valid();
    set_holder(std::move(child));
  }

  // The file the route's next play reads (begin_step wrote it).
  std::string play_file(long* jitter_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_) return {};
    *jitter_ms = route_->plan.jitter_ms;
    return route_->file.path();
  }

  // Where the paused or finished route stands, for a stop.
  std::optional<Point> route_point() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_ || route_->state == RouteState::ended) return std::nullopt;
    return route_->at().at;
  }

  HeldLocation report() {
    std::lock_guard<std::mutex> lock(mutex_);
    HeldLocation held = held_;
    if (!route_) return held;
    HeldLocation::Route r;
    r.state = route_->state;
    r.at = route_->at();
    r.metres = route_->metres;
    r.seconds = route_->plan.lap.duration();
    r.speed = route_->speed;
    r.loop = route_->plan.loop;
    r.revision = route_->revision;
    if (r.state != RouteState::ended) {
      held.lat = r.at.at.lat;
      held.lng = r.at.at.lng;
    }
    held.route = r;
    return held;
  }

  RoutePoints points() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_points_;
  }

  // --- routes stepped through the location session ---

  // The session `id` holds the route's first point; `send` sets each next one.
  void hold_steps(long id, RouteRun run, RouteSteps::Send send) {
    std::lock_guard<std::mutex> lock(mutex_);
    run.state = RouteState::playing;
    const Point first = run.plan.lap.points.front().at;
    run.steps = make_steps(run, std::nullopt, std::move(send), true);
    drop_route();
    route_ = std::make_unique<RouteRun>(std::move(run));
    last_points_ = {route_->revision, route_->plan.waypoints};
    held_ = {State::holding, first.lat, first.lng, Clock::now(), true, std::nullopt, {}};
    session_ = id;
    changed_.notify_all();
  }

  // The session that steps the route, when the route is stepped and still has one.
  long stepping_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    return route_ && route_->steps ? session_ : 0;
  }

  // Whether the route attached is stepped by the engine.
  bool stepped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return route_ && route_->steps;
  }

  // Stops every route stepping (joined with the slot's lock let go, since a stepping
  // thread reports to the slot): the routes let go of, and the attached route's, which
  // stays where the phone is. Called under the engine lock before anything else sets a
  // point, so that no step goes out after it.
  void stop_steps() {
    std::vector<std::unique_ptr<RouteSteps>> retired;
    RouteSteps* current = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      retired.swap(retired_steps_);
      if (route_ && route_->steps) current = route_->steps.get();
    }
    for (auto& steps : retired) steps->stop();
    // Only engine calls (under the engine lock) take a stepper out of retired_steps_
    // and destroy it, so `current` outlives this.
    if (current) current->stop();
  }

  // After stop_steps(): a playing stepped route pauses where the phone is; or the
  // refusal.
  StepStart pause_steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    StepStart step;
    if (const auto refusal = refused(true)) {
      step.refusal = *refusal;
      return step;
    }
    route_->state = RouteState::paused;
    step.at = route_->steps->position().at;
    held_.lat = step.at.lat;
    held_.lng = step.at.lng;
    step.ok = true;
    return step;
  }

  // A paused stepped route steps on from where the phone is; or the refusal.
  StepStart resume_steps(RouteSteps::Send send) {
    std::lock_guard<std::mutex> lock(mutex_);
    StepStart step;
    if (const auto refusal = refused(false)) {
      step.refusal = *refusal;
      return step;
    }
    const StepPosition from = route_->steps->position();
    retire(route_->steps);
    route_->state = RouteState::playing;
    route_->steps = make_steps(*route_, from, std::move(send), true);
    step.at = from.at;
    step.ok = true;
    return step;
  }

  // The route's plan and its speed, for a change of speed; or the refusal when there
  // is no route to change.
  // What a change of a route's speed starts from: its plan, speed and whether it
  // plays; or the refusal when no route goes on.
  struct SpeedPlan {
    std::optional<RoutePlan> plan;
    double speed = 0;
    bool playing = false;
    RouteStep refusal;
  };
  SpeedPlan speed_plan() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_ || route_->state == RouteState::ended || route_->state == RouteState::finished)
      return {std::nullopt, 0, false, *refused(true)};
    return {route_->plan, route_->speed, route_->state == RouteState::playing, {}};
  }

  // A paused route (played by the command line) goes on along `lap` (the same way at
  // `speed`) from the point where it stands.
  void retime(Track lap, double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_ || route_->steps || route_->state != RouteState::paused) return;
    const double old_lap = route_->plan.lap.duration();
    const double laps = old_lap > 0 ? std::floor(route_->offset / old_lap) : 0;
    const double into = route_->offset - laps * old_lap;
    route_->offset = laps * lap.duration() + (speed > 0 ? into * route_->speed / speed : 0);
    route_->plan.lap = std::move(lap);
    if (route_->plan.speed > 0) route_->plan.speed = speed;
    route_->speed = speed;
  }

  // The stepped route goes on along `lap` (the same way at `speed`) from where the
  // phone is, playing on unless it was paused.
  bool change_steps(Track lap, double speed, RouteSteps::Send send) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_ || !route_->steps || route_->state == RouteState::ended ||
        route_->state == RouteState::finished)
      return false;
    auto shared = std::make_shared<const Track>(lap);
    const StepPosition from = moved_to(route_->steps->position(), route_->speed, shared, speed);
    retire(route_->steps);
    route_->plan.lap = std::move(lap);
    if (route_->plan.speed > 0) route_->plan.speed = speed;
    route_->speed = speed;
    route_->steps = make_steps(*route_, from, std::move(send),
                               route_->state == RouteState::playing);
    return true;
  }

  long next_revision() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++revision_;
  }

  bool running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != 0 || (holder_.valid() && holder_.running());
  }

  // Waits up to `seconds` for the holders signalled to end to be gone, so that the
  // next command does not meet a phone an earlier holder still talks to (a holder
  // that ends after the next one has set its point could take that point away).
  void wait_released(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [this] { return ending_.empty(); });
  }

  bool wait_end(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return !holder_.valid() && session_ == 0; });
  }

 private:
  // Why a route step is refused (a conflict with the route's state), if it is.
  std::optional<RouteStep> refused(bool to_pause) const {
    if (!route_ || route_->state == RouteState::ended) {
      return RouteStep{{false, "No route is playing."}, true};
    }
    const RouteState wanted = to_pause ? RouteState::playing : RouteState::paused;
    if (route_->state == wanted) return std::nullopt;
    return RouteStep{{false, route_->state == RouteState::finished ? "The route has finished."
                             : to_pause ? "The route is paused already."
                                        : "The route is not paused."},
                     true};
  }

  // A stepper for `run`'s lap from `from` (none: the lap's start), stepping at once or
  // paused there.
  std::unique_ptr<RouteSteps> make_steps(const RouteRun& run, std::optional<StepPosition> from,
                                         RouteSteps::Send send, bool stepping) {
    auto lap = std::make_shared<const Track>(run.plan.lap);
    StepPosition start = from ? std::move(*from) : lap_start(lap);
    return std::make_unique<RouteSteps>(
        std::move(lap), run.looping, run.plan.jitter_ms, std::move(start), std::move(send),
        [this](const RouteSteps* steps) { steps_changed(steps); }, stepping);
  }

  // A stepper let go of: asked to stop now, joined by the next stop_steps().
  void retire(std::unique_ptr<RouteSteps>& steps) {
    if (!steps) return;
    steps->ask_stop();
    retired_steps_.push_back(std::move(steps));
  }

  // The route is forgotten; its stepper (if any) is retired, not joined here.
  void drop_route() {
    if (route_) retire(route_->steps);
    route_.reset();
  }

  // The stepped route ends where the phone was (its session ended).
  void end_steps() {
    route_->steps->ask_stop();
    route_->state = RouteState::ended;
    held_.lat = route_->steps->position().at.lat;
    held_.lng = route_->steps->position().at.lng;
  }

  // From a stepping thread: the route finished, or a set failed (the session has
  // ended then, with the words the stepper keeps).
  void steps_changed(const RouteSteps* steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route_ || route_->steps.get() != steps || route_->state == RouteState::ended) return;
    if (steps->state() == RouteSteps::State::finished) {
      route_->state = RouteState::finished;
      return;
    }
    end_steps();
    session_ = 0;
    held_.state = State::ended;
    held_.since = Clock::now();
    held_.holder_running = false;
    held_.why = steps->failure();
    changed_.notify_all();
  }

  bool session_point_locked_matches(Point p) const {
    return session_ != 0 && held_.state == State::holding && !route_ && held_.lat == p.lat &&
           held_.lng == p.lng;
  }

  // A child has ended once a short wait (which also reads its pipes) says so.
  static bool ended(Child& child) { return child.wait_for(0.001); }

  void set_holder(Child child) {
    holder_ = std::move(child);
    if (holder_.valid() && !watcher_.joinable()) {
      watcher_ = std::thread([this] { watch(); });
    }
    wake_.nudge();
    changed_.notify_all();
  }

  void end_holder() {
    holder_.signal(SIGTERM);
    ending_.push_back(std::move(holder_));
    holder_ = Child();
    wake_.nudge();
    changed_.notify_all();
  }

  // Why a holder that ended by itself let go: the last line it printed after its
  // prompt (the toolkit's words), else how its process ended. A play's lines are its
  // points, so a route's holder is told by its end alone.
  static std::string end_words(const Child& holder, bool play) {
    const std::string& out = holder.out();
    const size_t prompt = out.rfind(HOLD_PROMPT);
    const size_t after = prompt == std::string::npos ? 0 : out.find('\n', prompt);
    const std::string said =
        play || after == std::string::npos ? "" : trim(utf8_repair(out.substr(after)));
    if (!said.empty()) return last_chars(trim(said.substr(said.rfind('\n') + 1)), 200);
    const int code = holder.returncode().value_or(0);
    return code < 0 ? "its process was killed (signal " + std::to_string(-code) + ")"
                    : "its process exited with status " + std::to_string(code);
  }

  // The holder ended by itself: the route (if any) ends where it stood.
  void holder_ended() {
    held_.why = end_words(holder_, route_ != nullptr);
    if (route_) {
      route_->offset = route_->elapsed();
      route_->state = RouteState::ended;
      const Progress at = route_->at();
      route_->file.remove();
      held_.lat = at.at.lat;
      held_.lng = at.at.lng;
    }
    held_.state = State::ended;
    held_.since = Clock::now();
    held_.holder_running = false;
    holder_ = Child();
    changed_.notify_all();
  }

  // A playing route's play printed the prompt: its last point is set. A looping
  // route's next play (its file and its process) is made with the lock let go, since
  // readings of the slot come from a thread that must never wait; the play is taken
  // on only when nothing changed the route meanwhile.
  void play_reached_end(std::unique_lock<std::mutex>& lock) {
    if (!route_->looping) {
      route_->offset = route_->plan.lap.duration();
      route_->state = RouteState::finished;
      return;
    }
    const long revision = route_->revision;
    const pid_t playing = holder_.pid();
    const Track lap = route_->plan.lap;
    const long jitter_ms = route_->plan.jitter_ms;
    lock.unlock();
    hook_.run();
    // The next laps, from the lap's start.
    PrivateFile file;
    double duration = 0;
    Child next;
    if (RouteRun::write_play_file(lap, 0, true, file, &duration).ok) {
      try {
        next = spawner_.start(play_argv(file.path(), jitter_ms), holder_options());
      } catch (const SpawnError&) {
      }
    }
    lock.lock();
    if (!route_ || route_->revision != revision || route_->state != RouteState::playing ||
        holder_.pid() != playing) {
      // A pause, a stop, a new route or the play's end came first: they decide.
      if (next.valid()) {
        next.signal(SIGTERM);
        ending_.push_back(std::move(next));
      }
      return;
    }
    RouteRun& run = *route_;
    const double from = run.offset + run.play_duration;  // where the play ended
    if (!next.valid()) {  // the last play holds on where it ended
      run.offset = from;
      run.state = RouteState::finished;
      return;
    }
    end_holder();
    run.offset = from;
    run.play_start = Steady::now();
    run.play_duration = duration;
    run.file = std::move(file);
    holder_ = std::move(next);
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (holder_.valid() && ended(holder_)) {
        holder_ended();
      } else if (holder_.valid() && route_ && route_->state == RouteState::playing &&
                 holder_.out().find(HOLD_PROMPT) != std::string::npos) {
        play_reached_end(lock);
      }
      if (std::erase_if(ending_, ended) > 0) changed_.notify_all();
      if (!holder_.valid() && ending_.empty()) {
        changed_.wait(lock, [this] { return quit_ || holder_.valid() || !ending_.empty(); });
      } else if (!quit_) {
        sleep_on_children(lock);
      }
    }
  }

  // Sleeps until a child watched writes or ends, or the slot's children change (a
  // nudge). Where a child's end wakes no descriptor, a timer looks: soon for one
  // whose pipes have closed (it is ending), else within a second.
  void sleep_on_children(std::unique_lock<std::mutex>& lock) {
    std::vector<pollfd> fds;
    // Without the pipe (out of descriptors) the watcher looks on a short timer.
    if (wake_.valid()) fds.push_back({wake_.fd(), POLLIN, 0});
    int look = wake_.valid() ? -1 : 20;
    const auto add = [&](const Child& child) {
      const std::vector<int> its = child.wait_descriptors();
      for (int fd : its) fds.push_back({fd, POLLIN, 0});
      if (!child.end_wakes()) look = its.empty() || look == 20 ? 20 : 1000;
    };
    if (holder_.valid()) add(holder_);
    for (const Child& child : ending_) add(child);
    lock.unlock();
    // A child's descriptor closed by another thread meanwhile is still waited on
    // here; whoever let go of it nudged us.
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), look);
    wake_.drain();
    lock.lock();
  }

  Spawner& spawner_;
  PlayHook& hook_;
  // Guards everything below; held only for non-blocking steps (the watcher's looks at
  // its children wait at most a millisecond each).
  std::mutex mutex_;
  std::condition_variable changed_;
  Child holder_;
  std::vector<Child> ending_;  // signalled holders not reaped yet
  HeldLocation held_;
  long session_ = 0;  // the location session that holds held_'s point, 0 for none
  std::unique_ptr<RouteRun> route_;
  std::vector<std::unique_ptr<RouteSteps>> retired_steps_;  // asked to stop, not joined yet
  RoutePoints last_points_;
  long revision_ = 0;
  bool quit_ = false;
  WakePipe wake_;  // nudges the watcher's sleep (set_holder, end_holder, the end)
  std::thread watcher_;
};

enum class SetEnd { ended, confirmed, still_running };

// The toolkit's log line for each point a play sets (after the logger's prefix).
constexpr const char* kPointLogged = "set location to ";

// Waits for a holder command to end or to confirm its hold (the prompt line, or for
// a play its first point logged), for at most `wait` seconds; its pipes are read all
// the while.
SetEnd wait_for_hold(Child& child, bool play, double wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  for (;;) {
    if (child.wait_for(0.01)) return SetEnd::ended;
    const std::string& out = child.out();
    if (out.find(HOLD_PROMPT) != std::string::npos) return SetEnd::confirmed;
    if (play && out.find(kPointLogged) != std::string::npos) return SetEnd::confirmed;
    if (std::chrono::steady_clock::now() >= deadline) return SetEnd::still_running;
  }
}

// A holder command started and waited for: running (a holder), ended with 0 (the
// tool did its work and left), or failed with the message to give.
struct Started {
  Child child;
  bool ok = false;
  std::string failure;
};

std::string released_note(const std::optional<HeldLocation>& released) {
  if (!released) return "";
  return " \u2014 the previous point " + point(released->lat, released->lng) + " was released";
}

}  // namespace

// The engine's holder slot, its two holders and the route and walk hooks on them.
struct Location::Impl {
  Impl(Spawner& spawner, Tunneld& tunnel, SessionSetup& sessions, Readiness& readiness,
       double hold_wait)
      : spawner_(spawner),
        tunnel_(tunnel),
        sessions_(sessions),
        readiness_(readiness),
        hold_wait_(hold_wait),
        slot_(spawner, hook_),
        command_holder_(*this),
        session_holder_(*this) {}

  // The command line's holder: a `simulate-location set` process per point.
  class CommandHolder : public PointHolder {
   public:
    explicit CommandHolder(Impl& impl) : impl_(impl) {}
    const char* kind() const override { return "command"; }

    Hold set(double lat, double lng) override {
      Started s = impl_.start_holder(set_argv(lat, lng), false);
      Hold h;
      h.ok = s.ok;
      h.failure = std::move(s.failure);
      h.process = std::move(s.child);
      return h;
    }

    Outcome clear() override {
      if (!impl_.tool_reaches_phone()) return {true, "Cleared"};
      SpawnOptions options;
      options.out = Stream::capture;
      options.err = Stream::capture;
      options.env = developer_environment();
      impl_.spawner_.start(clear_argv(), options).wait();
      return {true, "Cleared \u2014 back to real location"};
    }

    void let_go() override {}  // the slot signals the process

   private:
    Impl& impl_;
  };

  // The resident session's holder: one session for the primary phone, kept across points.
  class SessionPointHolder : public PointHolder {
   public:
    explicit SessionPointHolder(Impl& impl)
        : impl_(impl),
          sessions_(impl.sessions_,
                    [&slot = impl.slot_](long id, const std::string& words) {
                      slot.session_ended(id, words);
                    }) {}
    // A route's steps go through the session: they end before it does.
    ~SessionPointHolder() { impl_.slot_.stop_steps(); }

    const char* kind() const override { return "session"; }

    Hold set(double lat, double lng) override {
      // A play being ended could otherwise take the new point away as it lets go.
      impl_.slot_.wait_released(kReleaseWait);
      Spawner& spawner = impl_.spawner_;
      const auto phone = [&spawner] {
        const auto device = primary_device(spawner);
        return device ? device->udid : std::string();
      };
      SessionHolder::Set set = sessions_.set(phone, lat, lng);
      Hold h;
      h.ok = set.id != 0;
      h.failure = std::move(set.failure);
      h.session = set.id;
      return h;
    }

    // Through the running session; without one (or when it fails) as the command line does.
    Outcome clear() override {
      const std::optional<Outcome> cleared = sessions_.clear();
      if (cleared && cleared->ok) return {true, "Cleared \u2014 back to real location"};
      return impl_.command_holder_.clear();
    }

    void let_go() override { sessions_.close(); }

    bool connected() override { return sessions_.connected(); }

    // How a route's next point is set: through the session `id` alone.
    RouteSteps::Send steps_through(long id) {
      return [this, id](Point p, const std::function<bool()>& wanted) {
        SessionHolder::Set set = sessions_.step(id, p.lat, p.lng, wanted);
        return RouteSteps::Sent{set.id != 0, std::move(set.failure)};
      };
    }

    // Sets the point through the session that runs, never starting one.
    SessionHolder::Set move(double lat, double lng) { return sessions_.set({}, lat, lng); }

   private:
    Impl& impl_;
    SessionHolder sessions_;
  };

  // Whether the clear command can reach the phone: through the daemon's tunnel, or by
  // itself (a toolkit that builds its own tunnel, not root, a phone that allows it).
  bool tool_reaches_phone() {
    if (tunnel_.alive()) return true;
    if (is_root() || !toolkit_builds_tunnels()) return false;
    const auto phone = primary_device(spawner_);
    return phone && access_for(*phone) == Access::in_process;
  }

  // Starts a holder once the holders it replaces have let go (up to kReleaseWait), so a
  // late release cannot undo the new point, then waits for its hold.
  Started start_holder(const std::vector<std::string>& argv, bool play) {
    slot_.wait_released(kReleaseWait);
    Started s;
    s.child = spawner_.start(argv, holder_options());
    if (wait_for_hold(s.child, play, hold_wait_.load()) != SetEnd::ended ||
        s.child.returncode() == 0) {
      s.ok = true;
      if (!s.child.running()) s.child = Child();
      return s;
    }
    const std::string output = trim(utf8_repair(s.child.out()));
    s.failure = output.empty() ? std::string(play ? "play" : "set") + " failed"
                               : last_chars(output, 200);
    s.child = Child();
    return s;
  }

  // The session where this engine's check found it usable, else the command line.
  PointHolder& holder() {
    if (sessions_.usable()) return session_holder_;
    return command_holder_;
  }

  std::unique_lock<std::mutex> lock_engine() { return readiness_.lock(); }
  Outcome ready_locked() { return readiness_.ready_locked(); }

  // The readiness check, unless `through` is a session that is up and so reaches its
  // phone already: the check lists the phones through a toolkit start, which would cost
  // every click and every route a second.
  Outcome ready_for(PointHolder& through) {
    if (through.connected()) return {true, "ready"};
    return ready_locked();
  }

  Outcome set_location(double lat, double lng) {
    const auto lock = lock_engine();
    PointHolder& through = holder();
    const Outcome readiness = ready_for(through);
    if (!readiness.ok) return readiness;

    slot_.stop_steps();
    const std::optional<HeldLocation> released = slot_.release();
    end_recorded_hold();
    Hold h = through.set(lat, lng);
    if (!h.ok) return {false, h.failure + released_note(released)};
    const bool running = h.process.valid() || h.session != 0;
    if (h.session != 0) {
      slot_.hold_session(h.session, lat, lng);
    } else {
      const int pid = h.process.valid() ? h.process.pid() : 0;
      slot_.hold(std::move(h.process), lat, lng);
      if (pid != 0) record_hold(pid, lat, lng, Clock::now(), readiness_.ready_phone());
    }
    return {true, "Set to " + point(lat, lng) + (running ? " (holding)" : "")};
  }

  Outcome start_route(RoutePlan plan) {
    if (plan.lap.points.size() < 2) return {false, "A route needs at least two points"};
    const auto lock = lock_engine();
    const Outcome readiness = ready_for(holder());
    if (!readiness.ok) return readiness;

    slot_.stop_steps();
    const std::optional<HeldLocation> released = slot_.release();
    end_recorded_hold();
    RouteRun run;
    run.looping = plan.loop != Loop::none;
    run.metres = track_metres(plan.lap);
    run.speed = plan.speed > 0 ? plan.speed
                : plan.lap.duration() > 0 ? run.metres / plan.lap.duration()
                                          : 0;
    run.plan = std::move(plan);
    const std::string message = "Route started: " + distance_text(run.metres) + ", " +
                                duration_text(run.plan.lap.duration()) +
                                (run.looping ? " a lap, looping" : "");
    if (&holder() == &session_holder_) {
      // The engine steps the route through the session, from its first point.
      const Point first = run.plan.lap.points.front().at;
      Hold h = session_holder_.set(first.lat, first.lng);
      if (!h.ok) return {false, h.failure + released_note(released)};
      run.revision = slot_.next_revision();
      slot_.hold_steps(h.session, std::move(run), session_holder_.steps_through(h.session));
      return {true, message};
    }
    session_holder_.let_go();  // the play holds the phone from now
    const Outcome written = run.write_play(0);
    if (!written.ok) return {false, written.message + released_note(released)};
    Started s = start_holder(play_argv(run.file.path(), run.plan.jitter_ms), true);
    if (!s.ok) return {false, s.failure + released_note(released)};
    run.revision = slot_.next_revision();
    slot_.hold_route(std::move(s.child), std::move(run));
    return {true, message};
  }

  // A route's pause or resume through the location session: the stepping stops or goes
  // on, with no readiness steps and no new holder (the session holds the point all the
  // while).
  RouteStep step_steps(bool to_pause) {
    HolderSlot::StepStart step;
    if (to_pause) {
      slot_.stop_steps();
      step = slot_.pause_steps();
    } else {
      step = slot_.resume_steps(session_holder_.steps_through(slot_.stepping_session()));
    }
    if (!step.ok) return step.refusal;
    return {{true, (to_pause ? "Paused at " : "Resumed from ") + point(step.at.lat, step.at.lng)}};
  }

  // A route's pause (its point held by a set) or resume (a play of the rest of the lap):
  // readiness, the route's state, then the new holder; a holder that cannot start ends
  // the route. Under the engine lock.
  RouteStep step_route_locked(bool to_pause) {
    if (slot_.stepped()) return step_steps(to_pause);
    const Outcome readiness = ready_locked();
    if (!readiness.ok) return {readiness};
    const HolderSlot::StepStart step = slot_.begin_step(to_pause);
    if (!step.ok) return step.refusal;
    const Point at = step.at;
    session_holder_.let_go();
    std::vector<std::string> argv;
    if (to_pause) {
      argv = set_argv(at.lat, at.lng);
    } else {
      long jitter_ms = 0;
      const std::string file = slot_.play_file(&jitter_ms);
      argv = play_argv(file, jitter_ms);
    }
    Started s = start_holder(argv, !to_pause);
    if (!s.ok) {
      slot_.release();
      slot_.forget();
      return {{false, s.failure + " \u2014 the route was stopped"}};
    }
    if (to_pause) {
      slot_.hold_paused(std::move(s.child));
      return {{true, "Paused at " + point(at.lat, at.lng)}};
    }
    slot_.hold_resumed(std::move(s.child));
    return {{true, "Resumed from " + point(at.lat, at.lng)}};
  }

  RouteStep step_route(bool to_pause) {
    const auto lock = lock_engine();
    return step_route_locked(to_pause);
  }

  // A change of speed of a route the command line plays: a playing route is paused and
  // resumed, since a play cannot change its pace.
  RouteStep change_play_speed(double metres_per_second) {
    const HolderSlot::SpeedPlan now = slot_.speed_plan();
    if (!now.plan) return now.refusal;
    Track lap;
    const Outcome planned = retimed_lap(*now.plan, now.speed, metres_per_second, &lap);
    if (!planned.ok) return {planned};
    if (now.playing) {
      const RouteStep paused = step_route_locked(true);
      if (!paused.outcome.ok) return paused;
    }
    slot_.retime(std::move(lap), metres_per_second);
    if (now.playing) {
      const RouteStep resumed = step_route_locked(false);
      if (!resumed.outcome.ok) return resumed;
    }
    return {{true, "Speed changed to " + speed_text(metres_per_second)}};
  }

  RouteStep stop_route() {
    std::optional<Point> at = slot_.route_point();
    if (!at) return {{false, "No route is playing."}, true};
    Outcome set = set_location(at->lat, at->lng);
    if (set.ok) set.message = "Route stopped \u2014 " + set.message;
    return {set};
  }

  RouteStep change_route_speed(double metres_per_second) {
    const auto lock = lock_engine();
    if (!slot_.stepped()) return change_play_speed(metres_per_second);
    slot_.stop_steps();
    const HolderSlot::SpeedPlan now = slot_.speed_plan();
    if (!now.plan) return now.refusal;
    Track lap;
    const Outcome planned = retimed_lap(*now.plan, now.speed, metres_per_second, &lap);
    // Refused: the route steps on as it did.
    const double speed = planned.ok ? metres_per_second : now.speed;
    if (!planned.ok) lap = now.plan->lap;
    const long session = slot_.stepping_session();
    if (!slot_.change_steps(std::move(lap), speed, session_holder_.steps_through(session)))
      return {{false, "No route is playing."}, true};
    if (!planned.ok) return {planned};
    return {{true, "Speed changed to " + speed_text(metres_per_second)}};
  }

  void release_holder() {
    const auto lock = lock_engine();
    slot_.stop_steps();
    slot_.release();
    slot_.forget();
    forget_hold();
    session_holder_.let_go();
  }

  Outcome clear_location() {
    const auto lock = lock_engine();
    slot_.stop_steps();
    slot_.release();
    slot_.forget();
    end_recorded_hold();
    return holder().clear();
  }

  HeldLocation held_location() {
    HeldLocation held = slot_.report();
    // Nothing of our own: a hold an earlier service left running is the phone's state.
    if (held.state == State::none && !held.route) {
      if (const auto found = recorded_hold()) {
        held = {State::holding, found->lat, found->lng, found->since, true, std::nullopt, {}};
      }
    }
    return held;
  }

  Outcome move_session_point(Point from, Point to) {
    const auto lock = lock_engine();
    const long id = slot_.session_holding(from);
    if (id == 0) return {false, ""};
    const SessionHolder::Set set = session_holder_.move(to.lat, to.lng);
    if (set.id == 0) {
      // The session was ended by the failure: the phone let the point go with it.
      slot_.session_ended(id, set.failure);
      return {false, set.failure};
    }
    slot_.moved(id, to);
    return {true, ""};
  }

  // The lap of `plan` for another speed: planned again over its waypoints, or (for a
  // recorded track) its times stretched.
  static Outcome retimed_lap(const RoutePlan& plan, double old_speed, double new_speed,
                             Track* lap) {
    if (plan.speed > 0) return plan_track(plan.waypoints, new_speed, plan.loop, lap);
    *lap = plan.lap;
    if (old_speed > 0) {
      for (TrackPoint& p : lap->points) p.seconds *= old_speed / new_speed;
    }
    return {true, ""};
  }

  static std::string speed_text(double metres_per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f km/h", metres_per_second * 3.6);
    return text;
  }

  // In the order they are made; destroyed the other way round: the session holder
  // (which stops a route's steps first), then the command holder, then the slot (which
  // joins its watcher).
  Spawner& spawner_;
  Tunneld& tunnel_;
  SessionSetup& sessions_;
  Readiness& readiness_;
  PlayHook hook_;
  std::atomic<double> hold_wait_;
  HolderSlot slot_;
  CommandHolder command_holder_;
  SessionPointHolder session_holder_;
};

Location::Location(Spawner& spawner, Tunneld& tunnel, SessionSetup& sessions,
                   Readiness& readiness, double hold_wait)
    : impl_(std::make_unique<Impl>(spawner, tunnel, sessions, readiness, hold_wait)) {}
Location::~Location() = default;

Outcome Location::set(double lat, double lng) { return impl_->set_location(lat, lng); }
Outcome Location::clear() { return impl_->clear_location(); }
bool Location::holding() { return impl_->slot_.running(); }
bool Location::wait_holder_end(double seconds) { return impl_->slot_.wait_end(seconds); }
HeldLocation Location::held() { return impl_->held_location(); }
std::optional<Point> Location::session_point() { return impl_->slot_.session_point(); }
Outcome Location::move_session_point(Point from, Point to) {
  return impl_->move_session_point(from, to);
}
Outcome Location::start_route(RoutePlan plan) { return impl_->start_route(std::move(plan)); }
RouteStep Location::pause_route() { return impl_->step_route(true); }
RouteStep Location::resume_route() { return impl_->step_route(false); }
RouteStep Location::change_route_speed(double metres_per_second) {
  return impl_->change_route_speed(metres_per_second);
}
RouteStep Location::stop_route() { return impl_->stop_route(); }
void Location::release_holder() { impl_->release_holder(); }
RoutePoints Location::route_points() { return impl_->slot_.points(); }
double Location::hold_wait() const { return impl_->hold_wait_.load(); }
void Location::set_hold_wait(double seconds) { impl_->hold_wait_ = seconds; }
void Location::set_play_start_hook(std::function<void()> hook) { impl_->hook_.set(std::move(hook)); }

}  // namespace nimbret
