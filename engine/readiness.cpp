#include "engine/readiness.h"

#include <atomic>

#include "engine/commands.h"
#include "engine/developer_mode.h"
#include "engine/device.h"
#include "engine/process.h"
#include "engine/text.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

std::atomic<bool> mounted_{false};
std::mutex engine_mutex;

}  // namespace

bool mounted() { return mounted_.load(); }

std::unique_lock<std::mutex> lock_engine() { return std::unique_lock<std::mutex>(engine_mutex); }

Outcome ensure_mounted(bool through_daemon) {
  if (mounted_) return {true, "DDI already mounted"};
  if (through_daemon && !TUNNEL.alive()) return {false, "tunnel not up"};

  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  options.env = developer_environment();
  Child tool = Child::start(mount_argv(), options);
  const int code = tool.wait();
  const std::string out = utf8_repair(tool.out());
  const std::string err = utf8_repair(tool.err());

  // The tool says "already mounted" in various ways, sometimes with a failure
  // status; any mention of either word counts as mounted.
  const std::string joined = ascii_lower(out + err);
  if (code == 0 || joined.find("already") != std::string::npos ||
      joined.find("mounted") != std::string::npos) {
    mounted_ = true;
    return {true, "DDI mounted"};
  }
  return {false, failure_words(out, err)};
}

namespace {
std::mutex phone_mutex;
std::string last_phone;  // guarded by phone_mutex
// The phone whose Developer Mode switch was read, and what it said; guarded by phone_mutex.
std::string switch_phone;
std::optional<bool> switch_on;

void record_switch(const std::string& udid, DeveloperMode mode) {
  std::lock_guard<std::mutex> lock(phone_mutex);
  switch_phone = udid;
  switch_on = mode == DeveloperMode::unknown ? std::nullopt : std::optional<bool>(mode == DeveloperMode::on);
}
}  // namespace

std::string ready_phone() {
  std::lock_guard<std::mutex> lock(phone_mutex);
  return last_phone;
}

std::optional<bool> developer_mode_of(const std::string& udid) {
  std::lock_guard<std::mutex> lock(phone_mutex);
  return udid == switch_phone ? switch_on : std::nullopt;
}

void forget_developer_mode(const std::string& udid) {
  std::lock_guard<std::mutex> lock(phone_mutex);
  if (udid == switch_phone) switch_on = std::nullopt;
}

Outcome ready_locked() {
  const auto phone = primary_device();
  {
    std::lock_guard<std::mutex> lock(phone_mutex);
    last_phone = phone ? phone->udid : "";
  }
  if (!phone) return {false, "No trusted iPhone connected"};
  // Once the image is mounted the switch was on; until then, a switch that is off
  // would make the tunnel and the mount fail slowly, and only the person can turn it on.
  if (!mounted_) {
    const DeveloperModeReading reading = read_developer_mode();
    record_switch(phone->udid, reading.mode);
    if (reading.mode == DeveloperMode::off) return {false, DEVELOPER_MODE_OFF};
  }
  // A phone the toolkit reaches on its own needs no daemon, so no root either.
  const bool through_daemon = access_for(*phone) == Access::tunnel_daemon;
  if (through_daemon) {
    const Outcome tunnel = TUNNEL.start();
    if (!tunnel.ok) return {false, "Tunnel failed: " + tunnel.message};
  }
  const Outcome mount = ensure_mounted(through_daemon);
  if (!mount.ok) return {false, "Mount failed: " + mount.message};
  return {true, "ready"};
}

Outcome ready() {
  const auto lock = lock_engine();
  return ready_locked();
}

}  // namespace nimbret
