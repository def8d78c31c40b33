// The location session's test fixture, shared by the tests of points and of routes
// held through it: the device simulator and the stand-in of the toolkit's library
// (tools/devsim/pylib) in a fresh state directory, the session configured to renew
// often, and readers of what the stand-in logged and what the simulated phone shows.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/location.h"
#include "engine/session.h"
#include "engine/session_internal.h"
#include "engine/test_support.h"
#include "engine/tunnel.h"

namespace nimbret::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline bool eventually(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Our child running the session program (not its check); 0 when there is none.
inline pid_t session_pid() {
  return child_of(getpid(), [](const std::string& cmdline) {
    return cmdline.find("qorl_location_session.py") != std::string::npos &&
           cmdline.find("--check") == std::string::npos;
  });
}

class Session : public ::testing::Test {
 protected:
  TempDir state_;
  PathGuard path_{DEVSIM_BIN_DIR};
  FakeEndpoint endpoint_;

  void SetUp() override {
    setenv("QORL_DEVSIM_DIR", state_.path().c_str(), 1);
    // The simulator wants a live daemon when the engine (as root) prefers it; we are one.
    write_file(state_ / "tunneld.pid", std::to_string(getpid()));
    ASSERT_GT(endpoint_.port(), 0);
    default_engine().tunnel().set_port(endpoint_.port());
    endpoint_.reply(200, R"({"00008110-001A2B3C4D5E6F70":[{"tunnel-port":1}]})");
    scenario(json::object());
    use_library(QORL_STANDIN_LIBRARY);
  }
  void TearDown() override {
    release_holder();
    wait_holder_end(30);
    unsetenv("QORL_DEVSIM_DIR");
  }

  static void use_library(const std::string& python_path) {
    SessionOptions o;
    o.program = QORL_SESSION_PROGRAM;
    o.python = "python3";
    o.python_path = python_path;
    o.renew_seconds = 0.2;
    o.connect_seconds = 120;  // a cold interpreter on a busy machine
    o.answer_seconds = 5;
    set_session_options(o);
    reset_session_check();
  }

  void scenario(const json& j) {
    // Renamed into place: a session reads it at every call.
    write_file(state_ / "scenario.tmp", j.dump());
    fs::rename(state_.path() / "scenario.tmp", state_.path() / "scenario.json");
  }

  // The stand-in library's calls named `what` (["library", what, ...]).
  std::vector<std::vector<std::string>> library(const std::string& what) const {
    std::vector<std::vector<std::string>> found;
    std::stringstream lines(read_file(state_ / "calls.log"));
    for (std::string line; std::getline(lines, line);) {
      const auto args = json::parse(line).get<std::vector<std::string>>();
      if (args.size() > 1 && args[0] == "library" && args[1] == what) found.push_back(args);
    }
    return found;
  }
  // The toolkit commands run, of any kind.
  size_t toolkit_runs() const {
    size_t n = 0;
    std::stringstream lines(read_file(state_ / "calls.log"));
    for (std::string line; std::getline(lines, line);)
      n += json::parse(line).get<std::vector<std::string>>().at(0) != "library";
    return n;
  }
  // The toolkit commands run as `developer dvt simulate-location <what>`.
  size_t commands(const std::string& what) const {
    size_t n = 0;
    std::stringstream lines(read_file(state_ / "calls.log"));
    for (std::string line; std::getline(lines, line);) {
      const auto args = json::parse(line).get<std::vector<std::string>>();
      n += args.size() > 3 && args[2] == "simulate-location" && args[3] == what;
    }
    return n;
  }
  std::optional<std::pair<double, double>> phone() const {
    const std::string text = read_file(state_ / "location.json");
    if (text.empty()) return std::nullopt;
    const json j = json::parse(text);
    return std::pair<double, double>{j["lat"], j["lng"]};
  }
};

}  // namespace nimbret::testing
