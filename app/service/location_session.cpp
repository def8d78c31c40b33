/*
 * Collects the engine's settings from the environment and installs the default engine with them. A
 * setting that is missing, malformed or out of range is not reported; it falls back to its
 * default. use_location_session ties the steps together, passing the options straight to the
 * engine.
 */
#include "app/service/location_session.h"

#include <cstdlib>
#include <filesystem>

#include "engine/engine.h"

namespace qorl {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The number `name` holds when it is one from `low` to `high`; else `otherwise`.
double env_number(const char* name, double low, double high, double otherwise) {
  const std::string text = env(name);
  // Without this, strtod would read the empty text as 0 with nothing left over, and an unset
  // variable would count as 0 wherever low is 0.
  if (text.empty()) return otherwise;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "5s" stops at the s and gives otherwise, and so does NaN,
  // which fails both comparisons.
  return *end == '\0' && value >= low && value <= high ? value : otherwise;
}

}  // namespace

std::string session_program(const std::string& served_tree) {
  return (std::filesystem::path(served_tree).parent_path() / "qorl_location_session.py").string();
}

nimbret::EngineOptions engine_options(const std::string& served_tree) {
  nimbret::EngineOptions options;
  if (!served_tree.empty()) options.session.program = session_program(served_tree);
  options.session.python = env("QORL_SESSION_PYTHON");
  options.session.python_path = env("QORL_SESSION_PYTHONPATH");
  const double renew = env_number("QORL_SESSION_RENEW_SECONDS", 0, 3600, 0);
  if (renew > 0) options.session.renew_seconds = renew;
  if (const std::string port = env("QORL_TEST_TUNNEL_PORT"); !port.empty()) {
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    if (*end == '\0' && value > 0 && value < 65536) options.tunnel_port = static_cast<int>(value);
  }
  options.hold_wait = env_number("QORL_TEST_HOLD_SECONDS", 0, nimbret::HOLD_WAIT_SECONDS,
                                 nimbret::HOLD_WAIT_SECONDS);
  // Out of range means the minimum, not the nearest bound: with a range of 1 to 4, a setting of 5
  // walks at 1.
  options.walk_rate = env_number("QORL_WALK_POINTS_PER_SECOND", nimbret::WALK_MIN_RATE,
                                 nimbret::WALK_MAX_RATE, nimbret::WALK_MIN_RATE);
  return options;
}

void use_location_session(const std::string& served_tree) {
  nimbret::install_default_engine(engine_options(served_tree));
}

}  // namespace qorl
