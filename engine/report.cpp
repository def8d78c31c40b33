/*
 * Builds two JSON reports, with keys appearing in the order they are assigned. status() asks the
 * engine, the tunnel and the toolkit for their present state and writes null where something has
 * no answer. device_info() opens a lockdown client, lets details() read through it, closes it, and
 * turns an exception on the way into a small "not connected" object. The helpers keep absent
 * values as explicit nulls, so the set of keys in a successful report stays the same.
 */
#include "engine/report.h"


#include "engine/device.h"
#include "engine/engine.h"
#include "engine/json_set.h"
#include "engine/readiness.h"
#include "engine/text.h"
#include "engine/session.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

ordered_json device_json(const Device& d, bool with_major) {
  ordered_json o;
  o["name"] = d.name;
  o["ios"] = d.ios_version;
  if (with_major) o["major"] = d.major();
  return o;
}

// Uses find() because operator[] on a const object must not be given a missing key.
ordered_json value_of(const ordered_json& all, const char* key) {
  const auto it = all.find(key);
  return it == all.end() ? ordered_json(nullptr) : *it;
}

ordered_json read_or_null(LockdownClient& client, const char* domain, const char* key) {
  auto v = client.read(domain, key);
  return v ? std::move(*v) : ordered_json(nullptr);
}

ordered_json details(LockdownClient& client) {
  const ordered_json all = client.all_values();
  const ordered_json udid = value_of(all, "UniqueDeviceID");

  ordered_json o;
  o["connected"] = true;
  o["name"] = value_of(all, "DeviceName");
  o["model"] = value_of(all, "ProductType");
  o["device_class"] = value_of(all, "DeviceClass");
  o["ios"] = value_of(all, "ProductVersion");
  o["build"] = value_of(all, "BuildVersion");
  if (is_set(udid)) {
    const std::string text = udid.is_string() ? udid.get<std::string>() : udid.dump();
    // The ellipsis is added whatever the length: "abc" becomes "abc…".
    o["udid"] = first_chars(text, 8) + "\u2026";
  } else {
    o["udid"] = nullptr;
  }
  o["region"] = value_of(all, "RegionInfo");
  o["wifi_mac"] = value_of(all, "WiFiAddress");
  o["battery"] = read_or_null(client, "com.apple.mobile.battery", "BatteryCurrentCapacity");
  o["charging"] = read_or_null(client, "com.apple.mobile.battery", "BatteryIsCharging");
  o["storage_total"] = read_or_null(client, "com.apple.disk_usage", "TotalDiskCapacity");
  ordered_json free_space = read_or_null(client, "com.apple.disk_usage", "AmountDataAvailable");
  // A zero counts as not set here too, so a reported 0 bytes also leads to the second read.
  if (!is_set(free_space))
    free_space = read_or_null(client, "com.apple.disk_usage", "TotalDataAvailable");
  o["storage_free"] = std::move(free_space);
  o["passcode"] = value_of(all, "PasswordProtected");
  return o;
}

ordered_json failure(const std::string& text) {
  ordered_json o;
  o["connected"] = false;
  // Repaired before it is cut, because dump() throws on text that is not valid UTF-8.
  o["error"] = first_chars(utf8_repair(text), 140);
  return o;
}

}  // namespace

ordered_json status() {
  const auto primary = primary_device();
  const auto devices = list_devices();
  const bool cli = has_cli();

  ordered_json o;
  o["cli"] = cli;
  o["tunnel"] = default_engine().tunnel().alive();
  o["mounted"] = mounted();
  o["devices"] = ordered_json::array();
  for (const auto& d : devices) o["devices"].push_back(device_json(d, true));
  o["primary"] = primary ? device_json(*primary, false) : ordered_json(nullptr);
  const bool in_process = primary && access_for(*primary) == Access::in_process;
  // Without a primary phone the && chain stops early, so the tunnel is not asked a second time.
  o["ready"] = primary && (in_process || default_engine().tunnel().alive()) && mounted();
  const auto error = default_engine().tunnel().error();
  o["tunnel_error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  o["root"] = is_root();
  if (primary) {
    o["access"] = in_process ? "in-process" : "tunnel-daemon";
  } else {
    o["access"] = nullptr;
  }
  o["needs_root"] = !primary || root_needed_for(*primary);
  const auto toolkit = toolkit_version();
  o["toolkit"] = toolkit ? ordered_json(*toolkit) : ordered_json(nullptr);
  o["cli_refused"] = tool_refused().empty() ? ordered_json(nullptr) : ordered_json(tool_refused());
  o["holder"] = holder_kind();
  const auto developer_mode = primary ? developer_mode_of(primary->udid) : std::nullopt;
  // Tests whether a value was read, not the value itself: a switch read as off stays false and
  // does not turn into null.
  o["developer_mode"] = developer_mode ? ordered_json(*developer_mode) : ordered_json(nullptr);
  return o;
}

ordered_json device_info(const LockdownOpener& open) {
  try {
    std::unique_ptr<LockdownClient> client = open();
    ordered_json o = details(*client);
    // close() has its own try block, so a failure there cannot replace the finished details with a
    // failure report.
    try {
      client->close();
    } catch (const std::exception&) {
      // a failed close changes nothing of what was read
    }
    return o;
  } catch (const std::exception& e) {
    // Reached when opening or reading throws; details gathered up to then are dropped.
    return failure(e.what());
  } catch (...) {
    return failure("");
  }
}

}  // namespace nimbret
