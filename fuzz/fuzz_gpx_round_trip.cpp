// A track written as the play's GPX file reads back as the same points (to the
// file's seven decimals) and the same times (to its milliseconds).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/gpx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each point: latitude, longitude and a step of time, three doubles.
  constexpr size_t kPoint = 3 * sizeof(double);
  nimbret::Track track;
  double seconds = 0;
  for (size_t at = 0; at + kPoint <= size && track.points.size() < 2000; at += kPoint) {
    double v[3];
    std::memcpy(v, data + at, kPoint);
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return 0;
    const nimbret::Point p{std::fmod(v[0], 90.0), std::fmod(v[1], 180.0)};
    seconds += std::fmod(std::fabs(v[2]), 86400.0);
    track.points.push_back({p, seconds});
  }
  if (track.points.empty()) return 0;
  const double start = 1.7e9;
  std::vector<nimbret::GpxPoint> read;
  const nimbret::Outcome outcome = nimbret::parse_gpx(nimbret::gpx_text(track, start), &read);
  if (!outcome.ok || read.size() != track.points.size()) __builtin_trap();
  for (size_t i = 0; i < read.size(); ++i) {
    const auto& wrote = track.points[i];
    if (std::fabs(read[i].at.lat - wrote.at.lat) > 5.1e-8 ||
        std::fabs(read[i].at.lng - wrote.at.lng) > 5.1e-8)
      __builtin_trap();
    if (!read[i].time || std::fabs(*read[i].time - (start + wrote.seconds)) > 0.0015) __builtin_trap();
  }
  return 0;
}
