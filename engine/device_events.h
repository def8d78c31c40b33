// Phone arrivals, departures and pairings as the USB multiplexer announces them (its
// Listen stream, through the device library's event subscription), so that a service
// learns of a plugged-in or newly trusted phone at once instead of asking the device
// tool again and again. The library allows one subscription per process.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nimbret {

enum class DeviceChange {
  added,
  removed,
  paired,
  relisted,  // the multiplexer came or went: any phone may have changed
};

// A change and the phone's UDID ("" for relisted).
using DeviceChangeHandler = std::function<void(DeviceChange, const std::string& udid)>;

// While alive, calls on_change for every change, on a thread of its own or of the
// device library (so it must be quick and thread-safe). The library stops listening
// for good when the multiplexer it listens to goes away (it then waits only for the
// system's own socket to appear), so the watch asks the multiplexer every
// RECHECK_INTERVAL whether it answers, and subscribes again once it does. Destroying
// the watch ends it: no call runs or follows once the destructor has returned.
class DeviceWatch {
 public:
  explicit DeviceWatch(DeviceChangeHandler on_change);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // "" while it can watch, else why not (no device library, another watch is alive).
  const std::string& error() const { return error_; }

 private:
  void recheck();

  DeviceChangeHandler on_change_;
  std::string error_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread checker_;
};

}  // namespace nimbret
