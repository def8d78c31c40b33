// The tunnel daemon's reply to the status probe: the HTTP reply as read off the
// socket (whole or cut short), then its body as the tunnel manager reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/http_get_internal.h"
#include "engine/tunnel_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool closed = data[0] & 1;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (const auto reply = nimbret::parse_http_reply(raw, closed)) {
    if (reply->body.size() > raw.size()) __builtin_trap();  // a body is never invented
    (void)nimbret::tunneld_devices_in(reply->body);
  }
  (void)nimbret::tunneld_devices_in(raw);
  return 0;
}
