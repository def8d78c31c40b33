#include "tools/devsim/tunneld.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/devsim/state.h"
#include "tools/loopback/loopback_server.h"

namespace devsim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";

// The toolkit's fixed port, unless QORL_TEST_TUNNEL_PORT names another (as the engine
// reads it), so that tests can run several daemons side by side.
int daemon_port() {
  const char* text = std::getenv("QORL_TEST_TUNNEL_PORT");
  if (!text || !*text) return 49151;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  return *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : 49151;
}

// The endpoint's body: {} while the tunnels are coming up, then one entry per trusted phone.
std::string status_body(const Scenario& scenario, double seconds_up) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (seconds_up < scenario.tunnel_delay) return body.dump();
  int index = 0;
  for (const Phone& phone : scenario.phones) {
    if (!phone.trusted) continue;
    body[phone.udid] = nlohmann::ordered_json::array({{
        {"tunnel-address", "fd7b:e5b:6f53::" + std::to_string(index + 1)},
        {"tunnel-port", 58211 + index},
        {"interface", "utun" + std::to_string(4 + index)},
    }});
    ++index;
  }
  return body.dump();
}

}  // namespace

int serve_tunneld(const fs::path& dir) {
  const Clock::time_point started = Clock::now();
  // Blocked before any thread exists, so every server thread inherits the mask and
  // the signals wait for sigwait() below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // SO_REUSEADDR only (the loopback server's way): a second daemon cannot share the
  // port, as the toolkit's daemon is one per machine.
  // Not up until its pid file says so: a developer command looks for the daemon there,
  // and one started the moment the status answered must find it.
  std::atomic<bool> announced{false};
  const auto answer = [&](const qorl::loopback::Request& req) -> qorl::loopback::Response {
    if (!announced) return {503, "text/plain", "starting\n"};
    if (req.method != "GET" || req.path != "/") return {404, "text/plain", "Not Found\n"};
    try {
      // Read per request, so a test can change the phones while the daemon runs.
      const Scenario scenario = load_scenario(dir);
      const double up = std::chrono::duration<double>(Clock::now() - started).count();
      return {200, "application/json", status_body(scenario, up)};
    } catch (const BadScenario& e) {
      return {500, "text/plain", std::string("bad scenario.json: ") + e.what() + "\n"};
    }
  };
  const int port = daemon_port();
  std::unique_ptr<qorl::loopback::Server> server;
  try {
    server = std::make_unique<qorl::loopback::Server>(answer, port);
  } catch (const std::exception&) {
    std::cerr << "pymobiledevice3 (devsim): cannot listen on " << kHost << ":" << port
              << " (another tunnel daemon running?)\n";
    return 1;
  }
  fs::path pid_file = dir / "tunneld.pid";
  write_file(pid_file, std::to_string(getpid()) + "\n");
  announced = true;

  int signo = 0;
  sigwait(&stop_signals, &signo);
  server.reset();  // stops accepting and finishes the requests in progress
  remove_file(pid_file);
  return 0;
}

}  // namespace devsim
