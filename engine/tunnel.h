// The tunnel daemon manager. The device tool reaches the phone's developer services
// through the daemon's tunnel; the manager asks the daemon's status endpoint whether
// a tunnel is up, launches the daemon (as root) only when nothing answers, and waits.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "engine/process.h"
#include "engine/spawner.h"

namespace nimbret {

inline constexpr const char* TUNNELD_HOST = "127.0.0.1";
inline constexpr int TUNNELD_PORT = 49151;

// The engine keeps one (engine/engine.h), on TUNNELD_PORT unless its options name
// another port: tests give the engine and the simulator's daemon a free port each, so
// they can run side by side.
class Tunneld {
 public:
  // The daemon is started through `spawner` (real processes by default).
  explicit Tunneld(std::string host = TUNNELD_HOST, int port = TUNNELD_PORT,
                   Spawner& spawner = process_spawner())
      : host_(std::move(host)), port_(port), spawner_(spawner) {}

  // The status endpoint's port; set_port is for tests (a daemon they start elsewhere).
  int port() const { return port_; }
  void set_port(int port) { port_ = port; }

  // One probe of the status endpoint: absent when unreachable (no answer, a broken
  // reply, a body that is not a JSON object), else the keys whose values are set.
  std::optional<std::vector<std::string>> _tunneld_devices() const;

  // True when the endpoint lists at least one device. Never cached.
  bool alive() const;

  // Makes sure a tunnel is up within `timeout` seconds; launches the daemon as root
  // when the endpoint is unreachable. Throws SpawnError when it cannot be started.
  Outcome start(double timeout = 150.0);

  // Sends SIGTERM to the daemon this manager launched last, if it still runs.
  void stop();

  // The text of the last failed start; never cleared.
  std::optional<std::string> error() const;

  // Process id of the daemon launched last, if any (for tests).
  std::optional<int> launched_pid() const;

 private:
  void set_error(const std::string& text);

  std::string host_;
  std::atomic<int> port_;
  Spawner& spawner_;
  mutable std::mutex mutex_;  // guards proc_ and error_; never held across a wait
  Child proc_;
  std::optional<std::string> error_;
};

}  // namespace nimbret
