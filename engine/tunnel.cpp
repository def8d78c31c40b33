/*
 * Finds out whether the tunnel daemon has a device, launches the daemon if nothing answers, and
 * polls until a device shows up or time runs out. Each question is a fresh HTTP request whose JSON
 * body is reduced to the keys with set values. An absent list means no usable answer, an empty one
 * a daemon still without a device, and start relies on that difference. The lock covers only the
 * child process and the last error, not the requests or pauses.
 */
#include "engine/tunnel.h"
#include "engine/tunnel_internal.h"

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/commands.h"
#include "engine/device.h"
#include "engine/http_get.h"
#include "engine/json_depth.h"
#include "engine/json_set.h"
#include "engine/text.h"

namespace nimbret {
namespace {

constexpr double kPollSeconds = 0.8;
constexpr size_t kMaxReply = 1 << 20;  // a status reply is a few hundred bytes

const char* kNeedsRoot = "needs root \u2014 launch with: sudo ./nimbret app";
const char* kTimeout = "timeout \u2014 did you tap 'Allow' / 'Trust' on the iPhone?";

}  // namespace

std::optional<std::vector<std::string>> tunneld_devices_in(const std::string& body) {
  // Depth is checked before parsing, so a deeply nested body never reaches the parser.
  if (!json_depth_within(body)) return std::nullopt;
  // The ordered type keeps the keys in the order of the reply, and the returned list with them.
  nlohmann::ordered_json reply;
  try {
    reply = nlohmann::ordered_json::parse(utf8_repair(body));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!reply.is_object()) return std::nullopt;
  std::vector<std::string> up;
  for (const auto& [key, value] : reply.items())
    if (is_set(value)) up.push_back(key);
  return up;
}

std::optional<std::vector<std::string>> Tunneld::_tunneld_devices() const {
  // The HTTP status is not looked at: a 500 whose body is a JSON object is read like a 200.
  const auto res = http_get(host_, port_, "/", 2.0, kMaxReply);
  if (!res) return std::nullopt;
  return tunneld_devices_in(res->body);
}

bool Tunneld::alive() const {
  const auto devices = _tunneld_devices();
  return devices && !devices->empty();
}

Outcome Tunneld::start(double timeout) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proc_.running();  // reaps a daemon that has ended
  }
  // Asked before the root check, so a user without root can use a tunnel that is already up.
  if (alive()) return {true, "tunnel already up"};
  if (!is_root()) {
    set_error(kNeedsRoot);
    return {false, kNeedsRoot};
  }
  // Only an absent list leads to a launch; an empty one means a daemon is there and just needs
  // waiting for.
  if (!_tunneld_devices()) {
    SpawnOptions options;
    options.out = Stream::discard;
    options.err = Stream::discard;
    // If this throws, proc_ and error_ keep their earlier values.
    Child daemon = spawner_.start(tunneld_argv(), options);
    std::lock_guard<std::mutex> lock(mutex_);
    proc_ = std::move(daemon);  // an earlier daemon is left running, reaped when it ends
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(timeout));
  // The deadline is checked only between rounds, so the last one can overrun it: with a timeout of
  // 1.0 and quick replies, probes fall at about 0 and 0.8 s and the call returns near 1.6 s. A
  // timeout of 0 skips the loop.
  while (clock::now() < deadline) {
    if (alive()) return {true, "tunnel up"};
    std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
  }
  set_error(kTimeout);
  return {false, kTimeout};
}

void Tunneld::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (proc_.running()) proc_.signal(SIGTERM);
  // The empty Child also makes launched_pid absent from here on.
  proc_ = Child();  // not waited for: the reaper collects it once it has ended
}

std::optional<std::string> Tunneld::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

std::optional<int> Tunneld::launched_pid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!proc_.valid()) return std::nullopt;
  return proc_.pid();
}

void Tunneld::set_error(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = text;
}

}  // namespace nimbret
