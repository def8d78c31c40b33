/*
 * Watches for phones from one thread per DeviceWatch, which polls the multiplexer and keeps the
 * library's subscription in step with whether it answers. Events reach the handler through
 * on_event on the library's side, while recheck itself reports relisted when the subscription
 * starts or is given up. The flag `taken` lets one watch at a time own the subscription, from
 * construction until its thread has been joined.
 */
#include "engine/device_events.h"

#include <libimobiledevice/libimobiledevice.h>

#include <atomic>
#include <chrono>

#include "engine/shared_library.h"

namespace nimbret {
namespace {

constexpr auto RECHECK_INTERVAL = std::chrono::seconds(1);

// The pointers take their types from the library's own declarations. They may be called only when
// loaded is true, since binding stops at the first function not found.
struct Library {
  decltype(&idevice_event_subscribe) subscribe = nullptr;
  decltype(&idevice_event_unsubscribe) unsubscribe = nullptr;
  decltype(&idevice_get_device_list) list = nullptr;
  decltype(&idevice_device_list_free) list_free = nullptr;
  bool loaded = false;
};

// Loaded the way lockdown.cpp loads it: the file the build linked against first.
const Library& library() {
  static const Library lib = [] {
    Library l;
    void* handle = open_library({QORL_DEVICE_LIBRARY, "libimobiledevice-1.0.so.6",
                                 "libimobiledevice-1.0.6.dylib", "libimobiledevice-1.0.so",
                                 "libimobiledevice-1.0.dylib"});
    l.loaded = handle && bind_function(handle, "idevice_event_subscribe", l.subscribe) &&
               bind_function(handle, "idevice_event_unsubscribe", l.unsubscribe) &&
               bind_function(handle, "idevice_get_device_list", l.list) &&
               bind_function(handle, "idevice_device_list_free", l.list_free);
    return l;
  }();
  return lib;
}

// The library has one subscription per process; this is its owner.
std::atomic<bool> taken{false};

void on_event(const idevice_event_t* event, void* user) {
  if (!event || !user) return;
  DeviceChange change;
  switch (event->event) {
    case IDEVICE_DEVICE_ADD: change = DeviceChange::added; break;
    case IDEVICE_DEVICE_REMOVE: change = DeviceChange::removed; break;
    case IDEVICE_DEVICE_PAIRED: change = DeviceChange::paired; break;
    default: return;
  }
  // `user` is the address of the watch's on_change_, which stays valid because the watch cannot be
  // copied or moved and unsubscribes before it is destroyed.
  const auto& handler = *static_cast<const DeviceChangeHandler*>(user);
  handler(change, event->udid ? event->udid : "");
}

// Whether the multiplexer answers a listing (with no phones too).
bool multiplexer_answers(const Library& lib) {
  char** devices = nullptr;
  int count = 0;
  if (lib.list(&devices, &count) != IDEVICE_E_SUCCESS) return false;
  if (devices) lib.list_free(devices);
  return true;
}

}  // namespace

DeviceWatch::DeviceWatch(DeviceChangeHandler on_change) : on_change_(std::move(on_change)) {
  if (!library().loaded) {
    error_ = "device library not available";
    return;
  }
  // exchange tests and claims in one step, so two watches constructed at the same moment cannot
  // both go on.
  if (taken.exchange(true)) {
    error_ = "another device watch is running";
    return;
  }
  checker_ = std::thread([this] { recheck(); });
}

DeviceWatch::~DeviceWatch() {
  // A watch that failed to start has no thread and does not own `taken`, so it must return here
  // without releasing another watch's claim.
  if (!checker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the change cannot slip in between the thread's test of stopping_ and
    // its sleep, which would delay the stop by up to a whole interval.
    stopping_ = true;
  }
  wake_.notify_all();
  checker_.join();
  // Released only after the join, when the old subscription has ended and the next watch can make
  // its own.
  taken = false;
}

void DeviceWatch::recheck() {
  const Library& lib = library();
  bool subscribed = false;
  std::unique_lock<std::mutex> lock(mutex_);
  do {
    // Library calls and the handler run without the lock; it covers only the wait and its test of
    // stopping_.
    lock.unlock();
    const bool answers = multiplexer_answers(lib);
    if (answers && !subscribed) {
      subscribed = lib.subscribe(on_event, &on_change_) == IDEVICE_E_SUCCESS;
      // Changes from before the subscription were not announced, so the handler is told to look
      // afresh. A failed subscribe leaves `subscribed` false and is tried again next round.
      if (subscribed) on_change_(DeviceChange::relisted, "");
    } else if (!answers && subscribed) {
      lib.unsubscribe();  // joins the library's listening thread
      subscribed = false;
      on_change_(DeviceChange::relisted, "");
    }
    lock.lock();
  } while (!wake_.wait_for(lock, RECHECK_INTERVAL, [this] { return stopping_; }));
  lock.unlock();
  if (subscribed) lib.unsubscribe();
}

}  // namespace nimbret
