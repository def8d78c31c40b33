// Coordinates and speeds people type to the command line and the service, and the
// coordinate text the device tool is given: a double formatted in its shortest form
// reads back as the same double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/route.h"
#include "engine/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nimbret::Point point;
  if (nimbret::parse_point(text, &point).ok) {
    if (!(std::fabs(point.lat) <= 90 && std::fabs(point.lng) <= 180)) __builtin_trap();
  }
  double speed = 0;
  if (nimbret::parse_speed(text, &speed).ok && !(speed > 0 && std::isfinite(speed))) __builtin_trap();
  double number = 0;
  (void)nimbret::parse_decimal(text, &number);
  (void)nimbret::decimal_from_chars(text.data(), text.data() + text.size(), number);

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    if (std::isfinite(v)) {
      const std::string shortest = nimbret::shortest_float(v);
      double back = 0;
      const auto r = nimbret::decimal_from_chars(shortest.data(), shortest.data() + shortest.size(), back);
      if (r.ec != std::errc() || r.ptr != shortest.data() + shortest.size()) __builtin_trap();
      if (back != v || std::signbit(back) != std::signbit(v)) __builtin_trap();
      double parsed = 0;
      if (!nimbret::parse_decimal(shortest, &parsed) || parsed != v) __builtin_trap();
    }
  }
  return 0;
}
