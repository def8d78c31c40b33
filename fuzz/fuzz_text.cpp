// The UTF-8 helpers every text from a child or a peer goes through: total on any
// bytes, and what they promise valid UTF-8 out of is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/text.h"

namespace {

bool valid_utf8(std::string_view s) { return nimbret::utf8_repair(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)nimbret::trim(raw);
  (void)nimbret::ascii_lower(raw);
  const std::string repaired = nimbret::utf8_repair(raw);
  const std::string dropped = nimbret::utf8_drop_invalid(raw);
  if (!valid_utf8(repaired) || !valid_utf8(dropped)) __builtin_trap();
  const size_t n = size == 0 ? 0 : data[0] % 16;
  const std::string first = nimbret::first_chars(repaired, n);
  const std::string last = nimbret::last_chars(repaired, n);
  if (!valid_utf8(first) || !valid_utf8(last) || !valid_utf8(nimbret::trim(repaired))) __builtin_trap();
  if (nimbret::char_count(first) > n || nimbret::char_count(last) > n) __builtin_trap();
  (void)nimbret::code_points(repaired);
  return 0;
}
