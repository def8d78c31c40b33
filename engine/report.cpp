#include "engine/report.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>
#include <utility>

#include "engine/device.h"
#include "engine/json_set.h"
#include "engine/readiness.h"
#include "engine/text.h"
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

// plist values as JSON: texts, integers, booleans and reals pass as they are; the
// rest (data, dates) become text so that every value can be sent.
ordered_json from_plist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      ordered_json v = utf8_repair(s ? s : "");
      std::free(s);
      return v;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return u;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_ARRAY: {
      ordered_json a = ordered_json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
        a.push_back(from_plist(plist_array_get_item(node, i)));
      return a;
    }
    case PLIST_DICT: {
      ordered_json o = ordered_json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!key) break;
        o[utf8_repair(key)] = from_plist(value);
        std::free(key);
      }
      std::free(it);
      return o;
    }
    case PLIST_DATA: {
      char* data = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &data, &len);
      ordered_json v = utf8_repair(std::string_view(data ? data : "", data ? len : 0));
      std::free(data);
      return v;
    }
    default:
      return nullptr;
  }
}

const char* idevice_text(idevice_error_t e) {
  switch (e) {
    case IDEVICE_E_INVALID_ARG: return "Invalid argument";
    case IDEVICE_E_NO_DEVICE: return "No device connected";
    case IDEVICE_E_NOT_ENOUGH_DATA: return "Not enough data";
    case IDEVICE_E_SSL_ERROR: return "SSL error";
    case IDEVICE_E_TIMEOUT: return "Timed out";
    default: return "Unknown error";
  }
}

// A lockdown client of libimobiledevice, over usbmuxd, to the first phone it finds.
class ImobileLockdown : public LockdownClient {
 public:
  ImobileLockdown() {
    const idevice_error_t e = idevice_new_with_options(&device_, nullptr, IDEVICE_LOOKUP_USBMUX);
    if (e != IDEVICE_E_SUCCESS) throw LockdownError(idevice_text(e));
    const lockdownd_error_t le = lockdownd_client_new_with_handshake(device_, &client_, "qorl");
    if (le != LOCKDOWN_E_SUCCESS) {
      idevice_free(device_);
      throw LockdownError(lockdownd_strerror(le));
    }
  }
  ~ImobileLockdown() override { release(); }

  ordered_json all_values() override {
    const auto v = read(nullptr, nullptr);
    return v && v->is_object() ? *v : ordered_json::object();
  }

  std::optional<ordered_json> read(const char* domain, const char* key) override {
    plist_t value = nullptr;
    if (lockdownd_get_value(client_, domain, key, &value) != LOCKDOWN_E_SUCCESS || !value) {
      if (value) plist_free(value);
      return std::nullopt;
    }
    ordered_json v = from_plist(value);
    plist_free(value);
    return v;
  }

  void close() override {
    const lockdownd_error_t le = release();
    if (le != LOCKDOWN_E_SUCCESS) throw LockdownError(lockdownd_strerror(le));
  }

 private:
  lockdownd_error_t release() {
    lockdownd_error_t le = LOCKDOWN_E_SUCCESS;
    if (client_) le = lockdownd_client_free(std::exchange(client_, nullptr));
    if (device_) idevice_free(std::exchange(device_, nullptr));
    return le;
  }

  idevice_t device_ = nullptr;
  lockdownd_client_t client_ = nullptr;
};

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
  if (!is_set(free_space))
    free_space = read_or_null(client, "com.apple.disk_usage", "TotalDataAvailable");
  o["storage_free"] = std::move(free_space);
  o["passcode"] = value_of(all, "PasswordProtected");
  return o;
}

ordered_json failure(const std::string& text) {
  ordered_json o;
  o["connected"] = false;
  o["error"] = first_chars(utf8_repair(text), 140);
  return o;
}

}  // namespace

std::unique_ptr<LockdownClient> open_lockdown() { return std::make_unique<ImobileLockdown>(); }

ordered_json status() {
  const auto primary = primary_device();
  const auto devices = list_devices();
  const bool cli = has_cli();

  ordered_json o;
  o["cli"] = cli;
  o["tunnel"] = TUNNEL.alive();
  o["mounted"] = mounted();
  o["devices"] = ordered_json::array();
  for (const auto& d : devices) o["devices"].push_back(device_json(d, true));
  o["primary"] = primary ? device_json(*primary, false) : ordered_json(nullptr);
  o["ready"] = primary && TUNNEL.alive() && mounted();
  const auto error = TUNNEL.error();
  o["tunnel_error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  return o;
}

ordered_json device_info(const LockdownOpener& open) {
  try {
    std::unique_ptr<LockdownClient> client = open();
    ordered_json o = details(*client);
    try {
      client->close();
    } catch (const std::exception&) {
      // a failed close changes nothing of what was read
    }
    return o;
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("");
  }
}

}  // namespace nimbret
