// GPX files: the track the device tool replays (written), and the tracks people
// bring to `nimbret play` (read). Only track points count, in document order across
// every track and segment, as the device tool plays them; waypoints and routes are
// not played.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/outcome.h"
#include "engine/route.h"

namespace nimbret {

// Larger GPX files are refused before they are parsed.
inline constexpr size_t kMaxGpxBytes = 20'000'000;

// One track point as a file gives it; `time` in seconds since the Unix epoch, UTC.
struct GpxPoint {
  Point at;
  std::optional<double> time;
};

// The track as a GPX 1.1 document: one track, one segment, each point at 7 decimals
// (about a centimetre) with its time, `start` (seconds since the epoch) plus its
// seconds, in UTC with milliseconds.
std::string gpx_text(const Track& track, double start);

// Reads the track points of a GPX document (1.0 or 1.1). Refuses what is not XML or
// not GPX, documents that declare entities, no tracks, no track points, points without
// a usable lat/lon or out of range, and unreadable times; messages name the line.
Outcome parse_gpx(std::string_view text, std::vector<GpxPoint>* points);

// parse_gpx on a file, refusing files larger than kMaxGpxBytes without parsing them.
Outcome read_gpx(const std::string& path, std::vector<GpxPoint>* points);

// The track to play for a file's points: their own times when every point has one and
// no speed is given (refused when they go backwards), else planned at the speed
// (walking pace when none is given).
Outcome gpx_track(const std::vector<GpxPoint>& points, std::optional<double> metres_per_second,
                  Track* track);

}  // namespace nimbret
