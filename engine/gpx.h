// GPX files: the track the device tool replays (written), and the files people bring
// to `nimbret play` (read). The device tool plays track points only, so what a file
// holds (tracks, routes, waypoints) is turned into one track of ours first.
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

// Steps back in time shorter than this are recording jitter, not a reversal.
inline constexpr double kTimeJitterSeconds = 1;
// Tracks further apart than this are not joined unless asked.
inline constexpr double kJoinMetres = 1000;

// Everything playable a GPX file holds, each list in document order.
struct GpxFile {
  std::vector<std::vector<GpxPoint>> tracks;  // each track's points, its segments joined
  std::vector<std::vector<GpxPoint>> routes;  // each <rte>'s points
  std::vector<GpxPoint> waypoints;
};

// What `play` was asked for beyond the file.
struct GpxChoice {
  std::optional<double> metres_per_second;  // replaces the file's times
  bool join = false;                        // join tracks however far apart they are
  bool waypoints = false;                   // play the waypoints, in order
};

// What is played, and what the person should be told about how it was made.
struct GpxPlan {
  Track track;
  std::vector<Point> points;       // the file's points that were chosen
  std::vector<std::string> notes;  // one line each: which part was taken, what was filled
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

// Reads tracks, routes and waypoints; refuses what parse_gpx refuses except a file
// without tracks.
Outcome parse_gpx_file(std::string_view text, GpxFile* file);
Outcome read_gpx_file(const std::string& path, GpxFile* file);

// The track to play for a file, since the device tool plays track points only. Takes
// the tracks when they have two points or more, else the routes (or the waypoints
// when asked), and says which. Several tracks are played as one, each gap crossed in a
// straight line at the pace of the track before it; a gap of kJoinMetres or more is
// refused unless `join`. Without a speed the file's times are kept: missing ones are
// filled by distance at the pace of the timed points around them, steps back under
// kTimeJitterSeconds are held, larger ones refused; a part without any time is
// planned at walking pace. With a speed, everything is planned at it.
Outcome plan_gpx(const GpxFile& file, const GpxChoice& choice, GpxPlan* plan);

// plan_gpx for the points of one track.
Outcome gpx_track(const std::vector<GpxPoint>& points, std::optional<double> metres_per_second,
                  Track* track);

}  // namespace nimbret
