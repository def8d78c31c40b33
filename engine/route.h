// Routes: a list of points travelled at a speed becomes a timed track that the device
// tool's `simulate-location play` replays. Everything here is plain arithmetic on
// values (no files, no processes), so the holder can plan, follow, pause and resume a
// route from the track alone.
//
// A track is one pass (one lap of a loop); a looping route plays its lap again and
// again. Progress is read off the track's times: a play started `elapsed` seconds ago
// stands at progress(track, elapsed). Pausing keeps that elapsed time; resuming plays
// rest_of(track, elapsed) and goes on counting from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/geo.h"
#include "engine/outcome.h"

namespace nimbret {

// Named speeds, in km/h: walk 5, run 10, cycle 18, drive 50.
inline constexpr double kWalkKmh = 5, kRunKmh = 10, kCycleKmh = 18, kDriveKmh = 50;
// Slowest and fastest speed a route accepts, in km/h.
inline constexpr double kMinKmh = 0.1, kMaxKmh = 1000;

// Consecutive points of a planned track are at most this far apart, in time and in
// distance, unless that would exceed kMaxTrackPoints; then they are spread evenly.
inline constexpr double kMaxStepSeconds = 3, kMaxStepMetres = 30;
// Nor closer than a second's travel within a leg, so fast routes do not ask the device
// tool for a new point many times a second.
inline constexpr double kMinStepSeconds = 1;
// A planned track holds at most this many points (or the waypoints alone, when there
// are more of them), so a 1,000 km drive stays a small file.
inline constexpr size_t kMaxTrackPoints = 20000;

// A route takes at most this many waypoints, and a recorded track this many points:
// far beyond any hand-made route, and a bound on the play's file and the engine's work.
inline constexpr size_t kMaxWaypoints = 10000;

// The refusal of a route or track of `count` points, more than kMaxWaypoints, saying
// how to thin it: "A route takes at most 10,000 points; this one has 170,000. Keep
// every 17th point (a GPX editor's simplify does the same) and try again."
std::string too_many_points(size_t count);

enum class Loop {
  none,            // end at the last point and hold it
  back_and_forth,  // first to last, then back to the first, and again
  round,           // first to last, then straight on to the first, and again
};

struct TrackPoint {
  Point at;
  double seconds = 0;  // since the track's start; never decreasing
};

// A timed path; a valid track has at least one point and starts at 0 seconds.
struct Track {
  std::vector<TrackPoint> points;
  double duration() const { return points.empty() ? 0 : points.back().seconds; }
};

// Where a route stands.
struct Progress {
  Point at;                 // the estimated current point
  size_t index = 0;         // the last track point reached
  double done = 0;          // share of the lap's time behind, 0..1
  double seconds_left = 0;  // until the end of the track (of this lap when looping)
  long lap = 0;             // laps completed (looping routes)
  bool finished = false;    // a route that does not loop has reached its last point
};

// Reads a speed: "5km/h", "1.4 m/s" (units in any case, blanks allowed), or walk, run,
// cycle, drive. Fills *metres_per_second, or says what is wrong (zero, negative,
// slower than kMinKmh, faster than kMaxKmh, not a speed).
Outcome parse_speed(std::string_view text, double* metres_per_second);

// Reads a point typed as "LAT,LNG" (blanks allowed around each number); refuses
// anything out of range.
Outcome parse_point(std::string_view text, Point* point);

// Plans one lap over the waypoints at the speed: the waypoints in order (the way back
// added for back_and_forth, the closing leg for round), consecutive duplicates dropped,
// interpolated along great circles and timed by the speed. Refuses more than
// kMaxWaypoints points, fewer than two distinct points, points out of range, antipodal
// neighbours and a speed outside the accepted range.
Outcome plan_track(const std::vector<Point>& waypoints, double metres_per_second, Loop loop,
                   Track* track);

// A track that keeps recorded times: `seconds` are absolute (any origin) and never go
// backwards. Refuses an empty list, more than kMaxWaypoints points, points out of range
// and times going backwards.
Outcome timed_track(const std::vector<TrackPoint>& recorded, Track* track);

// The lap played over and over: as many whole laps as fit in `max_points` points (one
// at least), each starting where the one before ended, so a looping route needs a new
// play only now and then. progress(lap, elapsed, true) still tells where it stands.
Track repeated(const Track& lap, size_t max_points);

// Where a play of `track` stands `elapsed` seconds after it started; with `looping`
// the lap starts over at its end.
Progress progress(const Track& track, double elapsed, bool looping);

// What is left of the lap `elapsed` seconds in, as a track of its own: the estimated
// current point at 0 seconds, then every later point with its time moved up.
Track rest_of(const Track& track, double elapsed, bool looping);

// "850 m", "12.34 km".
std::string distance_text(double metres);

// "45 s", "14 min 24 s", "2 h 05 min".
std::string duration_text(double seconds);

// Total great-circle length of the track in metres.
double track_metres(const Track& track);

}  // namespace nimbret
