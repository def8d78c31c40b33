// The device tool's listing of phones (`usbmux list` output), as the engine reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  for (const nimbret::Device& phone : nimbret::parse_devices(output)) {
    // Every field is text the engine shows or passes on: it must be whole strings.
    volatile size_t total =
        phone.udid.size() + phone.name.size() + phone.ios_version.size() + phone.major();
    (void)total;
  }
  return 0;
}
