#include "app/service/location_session.h"

#include <cstdlib>
#include <filesystem>

#include "engine/session.h"

namespace qorl {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string session_program(const std::string& served_tree) {
  return (std::filesystem::path(served_tree).parent_path() / "qorl_location_session.py").string();
}

void use_location_session(const std::string& served_tree) {
  nimbret::SessionOptions options;
  options.program = session_program(served_tree);
  options.python = env("QORL_SESSION_PYTHON");
  options.python_path = env("QORL_SESSION_PYTHONPATH");
  const std::string renew = env("QORL_SESSION_RENEW_SECONDS");
  if (!renew.empty()) {
    char* end = nullptr;
    const double seconds = std::strtod(renew.c_str(), &end);
    if (*end == '\0' && seconds > 0 && seconds <= 3600) options.renew_seconds = seconds;
  }
  nimbret::set_session_options(options);
}

}  // namespace qorl
