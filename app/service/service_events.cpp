#include "app/service/service_events.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/location.h"
#include "engine/readiness.h"
#include "engine/tunnel.h"
#include "engine/walk.h"

namespace qorl {
namespace {

constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(200);

const char* change_name(nimbret::DeviceChange change) {
  switch (change) {
    case nimbret::DeviceChange::added: return "added";
    case nimbret::DeviceChange::removed: return "removed";
    case nimbret::DeviceChange::paired: return "paired";
    case nimbret::DeviceChange::relisted: return "relisted";
  }
  return "";
}

// What the page shows of the held point and its route, as one comparable text. A
// playing route's progress is left out: the page follows it while it plays.
std::string location_mark() {
  const nimbret::HeldLocation h = nimbret::held_location();
  // A walk's steps are left out too: the page that walks follows them itself, and an
  // event per step would have every page read the device's status every second.
  const bool walking = nimbret::walking().has_value();
  std::string mark = std::to_string(static_cast<int>(h.state)) + " " +
                     (walking ? "walking" : std::to_string(h.lat) + " " + std::to_string(h.lng)) +
                     " " +
                     std::to_string(h.since.time_since_epoch().count()) + " " +
                     (h.holder_running ? "1" : "0");
  if (h.route) {
    mark += " route " + std::to_string(static_cast<int>(h.route->state)) + " " +
            std::to_string(h.route->revision);
  }
  return mark;
}

std::string status_mark() {
  const auto error = nimbret::default_engine().tunnel().error();
  const auto developer_mode = nimbret::developer_mode_of(nimbret::ready_phone());
  return std::string(nimbret::mounted() ? "1" : "0") + (error ? "e" + *error : "-") +
         (developer_mode ? (*developer_mode ? "d1" : "d0") : "d-");
}

}  // namespace

ServiceEvents::ServiceEvents(Publish publish) : publish_(std::move(publish)) {
  watcher_ = std::thread([this] { watch(); });
  devices_ = std::make_unique<nimbret::DeviceWatch>(
      [this](nimbret::DeviceChange change, const std::string& udid) {
        // Turning Developer Mode on restarts the phone: what was read of it is old news.
        if (change == nimbret::DeviceChange::removed) nimbret::forget_developer_mode(udid);
        publish_("device",
                 nlohmann::json{{"change", change_name(change)}, {"udid", udid}}.dump(
                     -1, ' ', false, nlohmann::json::error_handler_t::replace));
      });
}

ServiceEvents::~ServiceEvents() {
  devices_.reset();  // no device callback after this
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

void ServiceEvents::watch() {
  std::string location = location_mark();
  std::string status = status_mark();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, WATCH_INTERVAL, [this] { return stopping_; })) {
    lock.unlock();
    const std::string location_now = location_mark();
    const std::string status_now = status_mark();
    if (location_now != location) publish_("location", "{}");
    if (status_now != status) publish_("status", "{}");
    location = location_now;
    status = status_now;
    lock.lock();
  }
}

}  // namespace qorl
