#include "engine/location.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/process.h"
#include "engine/readiness.h"
#include "engine/text.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

using Clock = std::chrono::system_clock;
using State = HeldLocation::State;

double hold_wait_from_env() {
  const char* text = std::getenv("QORL_TEST_HOLD_SECONDS");
  if (!text || !*text) return HOLD_WAIT_SECONDS;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return *end == '\0' && seconds >= 0 && seconds <= HOLD_WAIT_SECONDS ? seconds
                                                                       : HOLD_WAIT_SECONDS;
}

std::atomic<double> hold_wait_{hold_wait_from_env()};

// The holder slot. It owns the holder and the holders being ended, and one watcher
// thread that drains their pipes and reaps each as soon as it ends (within 20 ms); the
// thread starts with the first holder, sleeps while there is nothing to watch, and is
// joined when the slot is destroyed at exit.
class HolderSlot {
 public:
  ~HolderSlot() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Children still running are left to run; their Child hands them to the reaper.
  }

  // `child` (running, or invalid for a set that ended at once) holds the point from now.
  void hold(Child child, double lat, double lng) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = {State::holding, lat, lng, Clock::now(), child.valid()};
    holder_ = std::move(child);
    if (holder_.valid() && !watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    changed_.notify_all();
  }

  // Signals a running holder to end, without waiting for it, and forgets the point.
  // The point released, when a holder was running.
  std::optional<HeldLocation> release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holder_.valid()) return std::nullopt;
    if (!holder_.running()) {  // ended by itself just now (and reaped by that look)
      held_.state = State::ended;
      held_.since = Clock::now();
      held_.holder_running = false;
      holder_ = Child();
      return std::nullopt;
    }
    const HeldLocation released = held_;
    holder_.signal(SIGTERM);
    ending_.push_back(std::move(holder_));
    holder_ = Child();
    held_ = {};
    changed_.notify_all();
    return released;
  }

  // Forgets the point without a running holder to end (a clear).
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = {};
  }

  HeldLocation report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

  bool running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holder_.valid() && holder_.running();
  }

  bool wait_end(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return !holder_.valid(); });
  }

 private:
  // A child has ended once a short wait (which also reads its pipes) says so.
  static bool ended(Child& child) { return child.wait_for(0.001); }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (holder_.valid() && ended(holder_)) {
        held_.state = State::ended;
        held_.since = Clock::now();
        held_.holder_running = false;
        holder_ = Child();
        changed_.notify_all();
      }
      std::erase_if(ending_, ended);
      if (!holder_.valid() && ending_.empty()) {
        changed_.wait(lock, [this] { return quit_ || holder_.valid() || !ending_.empty(); });
      } else {
        changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return quit_; });
      }
    }
  }

  std::mutex mutex_;  // guards everything below; held only for non-blocking steps
  std::condition_variable changed_;
  Child holder_;
  std::vector<Child> ending_;  // signalled holders not reaped yet
  HeldLocation held_;
  bool quit_ = false;
  std::thread watcher_;
};

HolderSlot slot_;

// Whether the clear command can reach the phone: through the daemon's tunnel, or by
// itself (a toolkit that builds its own tunnel, not root, a phone that allows it).
bool tool_reaches_phone() {
  if (TUNNEL.alive()) return true;
  if (is_root() || !toolkit_builds_tunnels()) return false;
  const auto phone = primary_device();
  return phone && access_for(*phone) == Access::in_process;
}

std::string point(double lat, double lng) { return fixed5(lat) + ", " + fixed5(lng); }

enum class SetEnd { ended, prompt, still_running };

// Waits for the set command to end or to print the toolkit's prompt line, for at
// most the hold wait; its pipes are read all the while.
SetEnd wait_for_hold(Child& child) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(hold_wait_.load());
  for (;;) {
    if (child.wait_for(0.01)) return SetEnd::ended;
    if (child.out().find(HOLD_PROMPT) != std::string::npos) return SetEnd::prompt;
    if (std::chrono::steady_clock::now() >= deadline) return SetEnd::still_running;
  }
}

}  // namespace

Outcome set_location(double lat, double lng) {
  const auto lock = lock_engine();
  const Outcome readiness = ready_locked();
  if (!readiness.ok) return readiness;

  const std::optional<HeldLocation> released = slot_.release();

  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::to_stdout;
  options.capture_limit = 64 << 10;  // only the tail is ever shown
  options.keep_tail = true;
  options.env = developer_environment();
  Child child = Child::start({PMD, "developer", "dvt", "simulate-location", "set", "--",
                              shortest_float(lat), shortest_float(lng)},
                             options);
  if (wait_for_hold(child) != SetEnd::ended) {
    slot_.hold(std::move(child), lat, lng);
    return {true, "Set to " + point(lat, lng) + " (holding)"};
  }
  if (child.returncode() == 0) {
    slot_.hold(Child(), lat, lng);
    return {true, "Set to " + point(lat, lng)};
  }
  const std::string output = trim(utf8_repair(child.out()));
  std::string message = output.empty() ? "set failed" : last_chars(output, 200);
  if (released)
    message += " \u2014 the previous point " + point(released->lat, released->lng) +
               " was released";
  return {false, message};
}

Outcome clear_location() {
  const auto lock = lock_engine();
  slot_.release();
  slot_.forget();
  if (!tool_reaches_phone()) return {true, "Cleared"};
  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  options.env = developer_environment();
  Child::start({PMD, "developer", "dvt", "simulate-location", "clear"}, options).wait();
  return {true, "Cleared \u2014 back to real location"};
}

bool holding() { return slot_.running(); }

bool wait_holder_end(double seconds) { return slot_.wait_end(seconds); }

HeldLocation held_location() { return slot_.report(); }

double hold_wait() { return hold_wait_.load(); }
void set_hold_wait(double seconds) { hold_wait_ = seconds; }

}  // namespace nimbret
