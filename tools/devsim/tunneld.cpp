#include "tools/devsim/tunneld.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/devsim/state.h"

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

// httplib's default also sets SO_REUSEPORT, which would let a second daemon share
// the port silently; the toolkit's daemon is one per machine.
void reuse_address_only(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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

  httplib::Server server;
  server.set_socket_options(reuse_address_only);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    try {
      // Read per request, so a test can change the phones while the daemon runs.
      Scenario scenario = load_scenario(dir);
      double up = std::chrono::duration<double>(Clock::now() - started).count();
      res.set_content(status_body(scenario, up), "application/json");
    } catch (const BadScenario& e) {
      res.status = 500;
      res.set_content(std::string("bad scenario.json: ") + e.what() + "\n", "text/plain");
    }
  });
  const int port = daemon_port();
  if (!server.bind_to_port(kHost, port)) {
    std::cerr << "pymobiledevice3 (devsim): cannot listen on " << kHost << ":" << port
              << " (another tunnel daemon running?)\n";
    return 1;
  }
  fs::path pid_file = dir / "tunneld.pid";
  write_file(pid_file, std::to_string(getpid()) + "\n");

  std::atomic<bool> finished{false};
  std::thread serving([&] {
    server.listen_after_bind();
    finished = true;
  });
  // stop() is a no-op until the server runs, so a signal must not be taken earlier.
  while (!server.is_running() && !finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int status = 1;
  if (finished) {
    std::cerr << "pymobiledevice3 (devsim): the tunnel daemon's server did not start\n";
  } else {
    int signo = 0;
    sigwait(&stop_signals, &signo);
    server.stop();
    status = 0;
  }
  serving.join();
  remove_file(pid_file);
  return status;
}

}  // namespace devsim
