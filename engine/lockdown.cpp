// The real lockdown client: libimobiledevice over usbmuxd. The library is loaded
// on the first call rather than linked, so that the command line, which never
// reads device details, does not pay for loading it (and its TLS stack) at start.
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "engine/report.h"
#include "engine/shared_library.h"
#include "engine/text.h"

namespace nimbret {
namespace {

// The library's functions that we use, looked up once.
struct Library {
  decltype(&idevice_new_with_options) device_new = nullptr;
  decltype(&idevice_free) device_free = nullptr;
  decltype(&lockdownd_client_new_with_handshake) client_new = nullptr;
  decltype(&lockdownd_client_free) client_free = nullptr;
  decltype(&lockdownd_get_value) get_value = nullptr;
  decltype(&lockdownd_strerror) strerror = nullptr;
  decltype(&plist_get_node_type) node_type = nullptr;
  decltype(&plist_get_string_val) string_val = nullptr;
  decltype(&plist_get_uint_val) uint_val = nullptr;
  decltype(&plist_get_bool_val) bool_val = nullptr;
  decltype(&plist_get_real_val) real_val = nullptr;
  decltype(&plist_get_data_val) data_val = nullptr;
  decltype(&plist_array_get_size) array_size = nullptr;
  decltype(&plist_array_get_item) array_item = nullptr;
  decltype(&plist_dict_new_iter) dict_iter = nullptr;
  decltype(&plist_dict_next_item) dict_next = nullptr;
  decltype(&plist_free) free = nullptr;
  std::string error;  // why loading failed, when it did
};

Library load() {
  Library lib;
  // First the file the build linked against, by its full path: macOS's dlopen looks
  // for a bare name only in the standard places (/usr/local/lib, /usr/lib), not in
  // Homebrew's /opt/homebrew. Then the names a system's loader finds by itself
  // (on Linux the runtime package's soname, where no development link exists).
  void* handle = open_library({QORL_DEVICE_LIBRARY, "libimobiledevice-1.0.so.6",
                               "libimobiledevice-1.0.6.dylib", "libimobiledevice-1.0.so",
                               "libimobiledevice-1.0.dylib"});
  if (!handle) {
    lib.error = "device library not available";
    return lib;
  }
  // The plist functions come with it: libplist is one of its dependencies.
  const bool ok = bind_function(handle, "idevice_new_with_options", lib.device_new) &&
                  bind_function(handle, "idevice_free", lib.device_free) &&
                  bind_function(handle, "lockdownd_client_new_with_handshake", lib.client_new) &&
                  bind_function(handle, "lockdownd_client_free", lib.client_free) &&
                  bind_function(handle, "lockdownd_get_value", lib.get_value) &&
                  bind_function(handle, "lockdownd_strerror", lib.strerror) &&
                  bind_function(handle, "plist_get_node_type", lib.node_type) &&
                  bind_function(handle, "plist_get_string_val", lib.string_val) &&
                  bind_function(handle, "plist_get_uint_val", lib.uint_val) &&
                  bind_function(handle, "plist_get_bool_val", lib.bool_val) &&
                  bind_function(handle, "plist_get_real_val", lib.real_val) &&
                  bind_function(handle, "plist_get_data_val", lib.data_val) &&
                  bind_function(handle, "plist_array_get_size", lib.array_size) &&
                  bind_function(handle, "plist_array_get_item", lib.array_item) &&
                  bind_function(handle, "plist_dict_new_iter", lib.dict_iter) &&
                  bind_function(handle, "plist_dict_next_item", lib.dict_next) &&
                  bind_function(handle, "plist_free", lib.free);
  if (!ok) lib.error = "device library is incomplete";
  return lib;
}

const Library& library() {
  static const Library lib = load();  // kept loaded for the life of the process
  return lib;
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

// plist values as JSON: texts, integers, booleans and reals pass as they are; data
// becomes text so that every value can be sent, and dates null.
ordered_json from_plist(const Library& lib, plist_t node) {
  switch (lib.node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      lib.string_val(node, &s);
      ordered_json v = utf8_repair(s ? s : "");
      std::free(s);
      return v;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      lib.uint_val(node, &u);
      return u;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      lib.bool_val(node, &b);
      return b != 0;
    }
    case PLIST_REAL: {
      double d = 0;
      lib.real_val(node, &d);
      return d;
    }
    case PLIST_ARRAY: {
      ordered_json a = ordered_json::array();
      for (uint32_t i = 0; i < lib.array_size(node); ++i)
        a.push_back(from_plist(lib, lib.array_item(node, i)));
      return a;
    }
    case PLIST_DICT: {
      ordered_json o = ordered_json::object();
      plist_dict_iter it = nullptr;
      lib.dict_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        lib.dict_next(node, it, &key, &value);
        if (!key) break;
        o[utf8_repair(key)] = from_plist(lib, value);
        std::free(key);
      }
      std::free(it);
      return o;
    }
    case PLIST_DATA: {
      char* data = nullptr;
      uint64_t len = 0;
      lib.data_val(node, &data, &len);
      ordered_json v = utf8_repair(std::string_view(data ? data : "", data ? len : 0));
      std::free(data);
      return v;
    }
    default:
      return nullptr;
  }
}

class ImobileLockdown : public LockdownClient {
 public:
  explicit ImobileLockdown(const Library& lib) : lib_(lib) {
    const idevice_error_t e = lib_.device_new(&device_, nullptr, IDEVICE_LOOKUP_USBMUX);
    if (e != IDEVICE_E_SUCCESS) throw LockdownError(idevice_text(e));
    const lockdownd_error_t le = lib_.client_new(device_, &client_, "qorl");
    if (le != LOCKDOWN_E_SUCCESS) {
      lib_.device_free(std::exchange(device_, nullptr));
      throw LockdownError(lib_.strerror(le));
    }
  }
  ~ImobileLockdown() override { release(); }

  ordered_json all_values() override {
    const auto v = read(nullptr, nullptr);
    return v && v->is_object() ? *v : ordered_json::object();
  }

  std::optional<ordered_json> read(const char* domain, const char* key) override {
    plist_t value = nullptr;
    const lockdownd_error_t le = lib_.get_value(client_, domain, key, &value);
    if (le != LOCKDOWN_E_SUCCESS || !value) {
      if (value) lib_.free(value);
      return std::nullopt;
    }
    ordered_json v = from_plist(lib_, value);
    lib_.free(value);
    return v;
  }

  void close() override {
    const lockdownd_error_t le = release();
    if (le != LOCKDOWN_E_SUCCESS) throw LockdownError(lib_.strerror(le));
  }

 private:
  lockdownd_error_t release() {
    lockdownd_error_t le = LOCKDOWN_E_SUCCESS;
    if (client_) le = lib_.client_free(std::exchange(client_, nullptr));
    if (device_) lib_.device_free(std::exchange(device_, nullptr));
    return le;
  }

  const Library& lib_;
  idevice_t device_ = nullptr;
  lockdownd_client_t client_ = nullptr;
};

}  // namespace

std::unique_ptr<LockdownClient> open_lockdown() {
  const Library& lib = library();
  if (!lib.error.empty()) throw LockdownError(lib.error);
  return std::make_unique<ImobileLockdown>(lib);
}

}  // namespace nimbret
