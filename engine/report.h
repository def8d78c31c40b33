// Read-only reports for the map page: the engine's status object, and the phone's
// details read through the device library's lockdown client.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbret {

using ordered_json = nlohmann::ordered_json;

// The status object: cli, tunnel, mounted, devices, primary, ready, tunnel_error,
// root, then how the primary phone is reached: access ("tunnel-daemon", "in-process",
// null without a phone), needs_root, the toolkit's version (null when unknown), and
// holder: "session" when points are held through the resident location session,
// "command" when through the toolkit's command line, then developer_mode: what the
// last warm-up read of the primary phone's Developer Mode switch (true, false, or
// null when not read since the phone came).
// Keys are only ever added at the end.
ordered_json status();

// A failure of the device library, carrying its text.
class LockdownError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open lockdown client. Values are JSON (text, integer, boolean, ...).
class LockdownClient {
 public:
  virtual ~LockdownClient() = default;
  // The full value set (an object; empty when the phone gives none).
  virtual ordered_json all_values() = 0;
  // One value by domain and key; absent when the read fails.
  virtual std::optional<ordered_json> read(const char* domain, const char* key) = 0;
  // Closes the client; throws LockdownError on failure.
  virtual void close() = 0;
};

// Opens a lockdown client to the connected phone; throws LockdownError.
using LockdownOpener = std::function<std::unique_ptr<LockdownClient>()>;

// The device library's own opener (libimobiledevice over usbmuxd).
std::unique_ptr<LockdownClient> open_lockdown();

// The device-details object; every failure is reported inside it, never thrown.
ordered_json device_info(const LockdownOpener& open = open_lockdown);

}  // namespace nimbret
