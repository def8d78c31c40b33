#include "engine/readiness.h"

#include "engine/commands.h"
#include "engine/developer_mode.h"
#include "engine/device.h"
#include "engine/process.h"
#include "engine/spawner.h"
#include "engine/text.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"

namespace nimbret {

Outcome Readiness::ensure_mounted(bool through_daemon) {
  if (mounted_) return {true, "DDI already mounted"};
  if (through_daemon && !tunnel_.alive()) return {false, "tunnel not up"};

  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  options.env = developer_environment();
  Child tool = spawner_.start(mount_argv(), options);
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

void Readiness::record_switch(const std::string& udid, DeveloperMode mode) {
  std::lock_guard<std::mutex> lock(phone_mutex_);
  switch_phone_ = udid;
  switch_on_ = mode == DeveloperMode::unknown ? std::nullopt : std::optional<bool>(mode == DeveloperMode::on);
}

std::string Readiness::ready_phone() {
  std::lock_guard<std::mutex> lock(phone_mutex_);
  return last_phone_;
}

std::optional<bool> Readiness::developer_mode_of(const std::string& udid) {
  std::lock_guard<std::mutex> lock(phone_mutex_);
  return udid == switch_phone_ ? switch_on_ : std::nullopt;
}

void Readiness::forget_developer_mode(const std::string& udid) {
  std::lock_guard<std::mutex> lock(phone_mutex_);
  if (udid == switch_phone_) switch_on_ = std::nullopt;
}

Outcome Readiness::ready_locked() {
  const auto phone = primary_device(spawner_);
  {
    std::lock_guard<std::mutex> lock(phone_mutex_);
    last_phone_ = phone ? phone->udid : "";
  }
  if (!phone) return {false, "No trusted iPhone connected"};
  // Once the image is mounted the switch was on; until then, a switch that is off
  // would make the tunnel and the mount fail slowly, and only the person can turn it on.
  if (!mounted_) {
    const DeveloperModeReading reading = read_developer_mode(spawner_);
    record_switch(phone->udid, reading.mode);
    if (reading.mode == DeveloperMode::off) return {false, DEVELOPER_MODE_OFF};
  }
  // A phone the toolkit reaches on its own needs no daemon, so no root either.
  const bool through_daemon = access_for(*phone) == Access::tunnel_daemon;
  if (through_daemon) {
    const Outcome tunnel = tunnel_.start();
    if (!tunnel.ok) return {false, "Tunnel failed: " + tunnel.message};
  }
  const Outcome mount = ensure_mounted(through_daemon);
  if (!mount.ok) return {false, "Mount failed: " + mount.message};
  return {true, "ready"};
}

Outcome Readiness::ready() {
  const auto held = lock();
  return ready_locked();
}

}  // namespace nimbret
