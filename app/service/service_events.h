// What the service pushes to the page over its event stream (GET /api/events), so
// the page learns of a change within a moment instead of at its next poll:
//   device   {"change": "added"|"removed"|"paired"|"relisted", "udid": ...}  a phone
//            came, went, or trusted this computer (the USB multiplexer's own
//            announcements), or the multiplexer itself came or went;
//   location {}  the held point, its holder or the route changed (set, clear, a
//            holder that ended by itself, a route that moved on to another state);
//   status   {}  what readiness rests on changed (the image mounted, a tunnel error,
//            what was read of Developer Mode; a phone that left has it forgotten).
// Every event only says what to read again; the page reads the routes as before.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/device_events.h"

namespace qorl {

// Sends one event: its name and one line of JSON.
using Publish = std::function<void(const std::string& event, const std::string& data)>;

// Watches the phones and the engine's holder and publishes what changes. Its thread
// looks at the engine's own state (no device tool runs) every WATCH_INTERVAL. The
// destructor ends the watch: no publish runs or follows once it has returned.
class ServiceEvents {
 public:
  explicit ServiceEvents(Publish publish);
  ~ServiceEvents();
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;

 private:
  void watch();

  Publish publish_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread watcher_;
  std::unique_ptr<nimbret::DeviceWatch> devices_;
};

}  // namespace qorl
