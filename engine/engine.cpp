/*
 * Builds the engine from its parts, takes it apart in a fixed order, and keeps one engine per
 * process for callers that hold no Engine of their own. The free functions reach it through
 * default_engine(), which reads an atomic pointer and takes a mutex only when no engine exists
 * yet. install_default_engine swaps in another under the same mutex, and a static object's
 * destructor ends the last one at exit. A reference got from default_engine() is good until the
 * next install.
 */
#include "engine/engine.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "engine/developer_mode.h"
#include "engine/device.h"
#include "engine/location_internal.h"
#include "engine/session_internal.h"

namespace nimbret {

// The members are built in the order the class declares them, so options_ comes first and the
// later initialisers read it rather than the parameter, which has been moved from. options_ also
// keeps the spawner that spawner_ refers to alive.
Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      spawner_(options_.spawner ? *options_.spawner : process_spawner()),
      toolkit_(spawner_),
      tunnel_(TUNNELD_HOST, options_.tunnel_port, spawner_),
      sessions_(spawner_, options_.session),
      readiness_(spawner_, tunnel_),
      location_(std::make_unique<Location>(spawner_, tunnel_, sessions_, readiness_,
                                           options_.hold_wait)),
      walks_(std::make_unique<Walks>(*location_, sessions_, options_.walk_rate)) {}

Engine::~Engine() { shut_down(); }

// Walks goes first because it was given a reference to *location_. A second call, such as the
// destructor's after an explicit one, finds both pointers empty and does nothing; location() and
// walks() must not be used after the first.
void Engine::shut_down() {
  walks_.reset();
  location_.reset();
}

namespace {

std::mutex install_mutex;  // makes and replaces the default engine
// Owns the engine through a raw pointer; null until the first use or install.
std::atomic<Engine*> current{nullptr};

// Destroys the default engine at the program's exit, so that its threads (the
// walker's, the holder slot's watcher, the session's reader) end before the rest of
// the program's statics go.
struct AtExit {
  ~AtExit() {
    // The engine is shut down while it is still current, so a thread that calls a free function as
    // it ends finds this engine instead of making a new one.
    if (Engine* engine = current.load()) {
      engine->shut_down();
      delete current.exchange(nullptr);
    }
  }
} at_exit;

}  // namespace

Engine& default_engine() {
  // The usual path takes no lock. The acquire pairs with the release in the stores below, so a
  // thread that sees the pointer also sees the engine fully built.
  if (Engine* engine = current.load(std::memory_order_acquire)) return *engine;
  std::lock_guard<std::mutex> lock(install_mutex);
  // Looked at again under the lock, because another thread may have made the engine since the
  // first look.
  if (!current.load()) current.store(new Engine(), std::memory_order_release);
  return *current.load();
}

void install_default_engine(EngineOptions options) {
  std::lock_guard<std::mutex> lock(install_mutex);
  if (Engine* old = current.load()) old->shut_down();
  auto fresh = std::make_unique<Engine>(std::move(options));
  // The new engine is in place before the old one is deleted, so the pointer does not pass through
  // null. With no old engine, the delete does nothing.
  delete current.exchange(fresh.release(), std::memory_order_acq_rel);
}

// The engine's free functions, each a call on the default engine.

// device.h
std::vector<Device> list_devices() { return list_devices(default_engine().spawner()); }
std::optional<Device> primary_device() { return primary_device(default_engine().spawner()); }

// developer_mode.h
Outcome reveal_developer_mode() { return reveal_developer_mode(default_engine().spawner()); }

// toolkit.h
std::optional<std::string> toolkit_version() { return default_engine().toolkit().get(); }

// readiness.h
bool mounted() { return default_engine().readiness().mounted(); }

// The caller holds the engine lock for as long as it keeps the returned object; dropping the
// result unlocks at once.
std::unique_lock<std::mutex> lock_engine() { return default_engine().readiness().lock(); }

Outcome ensure_mounted(bool through_daemon) {
  return default_engine().readiness().ensure_mounted(through_daemon);
}

std::string ready_phone() { return default_engine().readiness().ready_phone(); }

std::optional<bool> developer_mode_of(const std::string& udid) {
  return default_engine().readiness().developer_mode_of(udid);
}

void forget_developer_mode(const std::string& udid) {
  default_engine().readiness().forget_developer_mode(udid);
}

Outcome ready_locked() { return default_engine().readiness().ready_locked(); }

Outcome ready() { return default_engine().readiness().ready(); }

// session.h
void set_session_options(const SessionOptions& options) {
  default_engine().sessions().set_options(options);
}

SessionOptions session_options() { return default_engine().sessions().options(); }

bool session_usable() { return default_engine().sessions().usable(); }

void reset_session_check() { default_engine().sessions().reset_check(); }

// location.h
void set_play_start_hook(std::function<void()> hook) {
  default_engine().location().set_play_start_hook(std::move(hook));
}
Outcome set_location(double lat, double lng) { return default_engine().location().set(lat, lng); }
Outcome start_route(RoutePlan plan) { return default_engine().location().start_route(std::move(plan)); }
RouteStep pause_route() { return default_engine().location().pause_route(); }
RouteStep resume_route() { return default_engine().location().resume_route(); }
RouteStep stop_route() { return default_engine().location().stop_route(); }
RouteStep change_route_speed(double metres_per_second) {
  return default_engine().location().change_route_speed(metres_per_second);
}
void release_holder() { default_engine().location().release_holder(); }
RoutePoints route_points() { return default_engine().location().route_points(); }
Outcome clear_location() { return default_engine().location().clear(); }
bool holding() { return default_engine().location().holding(); }
bool wait_holder_end(double seconds) { return default_engine().location().wait_holder_end(seconds); }
HeldLocation held_location() { return default_engine().location().held(); }
std::optional<Point> session_point() { return default_engine().location().session_point(); }
Outcome move_session_point(Point from, Point to) {
  return default_engine().location().move_session_point(from, to);
}
double hold_wait() { return default_engine().location().hold_wait(); }
void set_hold_wait(double seconds) { default_engine().location().set_hold_wait(seconds); }

// walk.h
WalkAnswer walk(double heading, double speed) { return default_engine().walks().walk(heading, speed); }

WalkAnswer stop_walk() { return default_engine().walks().stop(); }

std::optional<Walking> walking() { return default_engine().walks().walking(); }

void set_walk_rate(double points_per_second) { default_engine().walks().set_rate(points_per_second); }

double walk_rate() { return default_engine().walks().rate(); }

}  // namespace nimbret
