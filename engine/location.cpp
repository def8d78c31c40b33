#include "engine/location.h"

#include <signal.h>

#include <cstdio>
#include <mutex>

#include "engine/cli.h"
#include "engine/console.h"
#include "engine/process.h"
#include "engine/readiness.h"
#include "engine/text.h"
#include "engine/tunnel.h"
#include "engine/device.h"

namespace nimbret {
namespace {

constexpr double kHoldAfterSeconds = 15.0;

// The child that last became the holder; guarded by the engine lock.
Child holder_;

// Ends a running holder without waiting; a holder that ended by itself stays put.
void end_running_holder() {
  if (holder_.running()) {
    holder_.signal(SIGTERM);
    holder_ = Child();  // the reaper collects it once it has ended
  }
}

std::string point(double lat, double lng) { return fixed5(lat) + ", " + fixed5(lng); }

}  // namespace

Outcome set_location(double lat, double lng) {
  const auto lock = lock_engine();
  const Outcome readiness = ready_locked();
  if (!readiness.ok) return readiness;

  end_running_holder();

  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::to_stdout;
  options.capture_limit = 64 << 10;  // only the tail is ever shown
  options.keep_tail = true;
  Child child = Child::start({PMD, "developer", "dvt", "simulate-location", "set", "--",
                              shortest_float(lat), shortest_float(lng)},
                             options);
  if (!child.wait_for(kHoldAfterSeconds)) {
    holder_ = std::move(child);
    return {true, "Set to " + point(lat, lng) + " (holding)"};
  }
  if (child.returncode() == 0) return {true, "Set to " + point(lat, lng)};
  const std::string output = trim(utf8_repair(child.out()));
  if (output.empty()) return {false, "set failed"};
  return {false, last_chars(output, 200)};
}

Outcome clear_location() {
  const auto lock = lock_engine();
  end_running_holder();
  if (!TUNNEL.alive()) return {true, "Cleared"};
  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  Child::start({PMD, "developer", "dvt", "simulate-location", "clear"}, options).wait();
  return {true, "Cleared \u2014 back to real location"};
}

bool holding() {
  const auto lock = lock_engine();
  return holder_.running();
}

int cmd_set(const std::string& lat_text, const std::string& lng_text) {
  line(std::string(BOLD) + "Teleport \u2192 " + lat_text + ", " + lng_text + std::string(RESET) +
       "  (bringing tunnel up\u2026)");
  double lat = 0, lng = 0;
  for (const auto* text : {&lat_text, &lng_text}) {
    if (!parse_decimal(*text, text == &lat_text ? &lat : &lng)) {
      std::fprintf(stderr, "nimbret: not a number: '%s'\n", text->c_str());
      return 1;
    }
  }
  const Outcome outcome = set_location(lat, lng);
  (outcome.ok ? ok : bad)(outcome.message);
  if (!outcome.ok) return 1;
  hint("Open Apple Maps to verify. Location holds until you clear or unplug.");
  if (holding()) {
    hint("Press Ctrl+C to stop holding.");
    // The terminal's interrupt reaches the holder too (same process group); here
    // it only ends the wait.
    InterruptScope scope;
    while (!scope.interrupted()) {
      const auto lock = lock_engine();
      if (holder_.wait_for(0.1)) break;
    }
  }
  return 0;
}

int cmd_clear() {
  const Outcome outcome = clear_location();
  (outcome.ok ? ok : bad)(outcome.message);
  return outcome.ok ? 0 : 1;
}

}  // namespace nimbret
