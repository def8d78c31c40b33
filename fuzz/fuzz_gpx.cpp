// GPX documents people bring to `nimbret play`: read, then made into the track to play.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/gpx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<nimbret::GpxPoint> points;
  const nimbret::Outcome read = nimbret::parse_gpx(text, &points);
  if (!read.ok) {
    if (read.message.empty()) __builtin_trap();  // every refusal says why
    return 0;
  }
  nimbret::Track track;
  (void)nimbret::gpx_track(points, std::nullopt, &track);
  (void)nimbret::gpx_track(points, 1.4, &track);
  return 0;
}
