/*
 * Turns typed speeds and points, or recorded times, into timed tracks and works out where a play
 * of one stands. plan_track() checks and thins the waypoints, completes the lap, cuts each leg
 * into steps and stamps them with times; timed_track() keeps recorded times but moves them to
 * start at zero. progress() finds the position for an elapsed time, and rest_of() builds on it to
 * make the track that remains. The functions share no state, and those with an output pointer fill
 * it only on success.
 */
#include "engine/route.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/text.h"

namespace nimbret {
namespace {

constexpr double kKmh = 1 / 3.6;  // one km/h in m/s
// Closer than this, two waypoints are the same place.
constexpr double kSamePlaceMetres = 0.01;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string point_text(Point p) { return fixed5(p.lat) + ", " + fixed5(p.lng); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The waypoints of one lap: the way back for back_and_forth, the closing leg for round.
std::vector<Point> lap_of(std::vector<Point> path, Loop loop) {
  if (loop == Loop::back_and_forth) {
    path.insert(path.end(), path.rbegin() + 1, path.rend());
  } else if (loop == Loop::round &&
             distance_metres(path.back(), path.front()) >= kSamePlaceMetres) {
    // A route whose last point already lies on its first is left as it is, since a closing leg
    // would have no length.
    path.push_back(path.front());
  }
  return path;
}

}  // namespace

Outcome parse_speed(std::string_view text, double* metres_per_second) {
  const std::string t = ascii_lower(trim(text));
  const std::string hint = " (use e.g. 5km/h, 1.4m/s, walk, run, cycle or drive)";
  double kmh = 0;
  if (t == "walk") {
    kmh = kWalkKmh;
  } else if (t == "run") {
    kmh = kRunKmh;
  } else if (t == "cycle") {
    kmh = kCycleKmh;
  } else if (t == "drive") {
    kmh = kDriveKmh;
  } else {
    // `unit` is the factor to km/h, and 0 means no unit was found, so a bare "5" is refused. For
    // "1.4m/s" the value is 1.4 * 3.6 = 5.04 km/h.
    double value = 0, unit = 0;
    std::string_view number = t;
    if (ends_with(t, "km/h")) {
      number.remove_suffix(4);
      unit = 1;
    } else if (ends_with(t, "m/s")) {
      number.remove_suffix(3);
      unit = 3.6;
    }
    if (unit == 0 || !parse_decimal(number, &value))
      return {false, "Not a speed: " + quoted(text) + hint};
    kmh = value * unit;
  }
  // Checked before the minimum so that zero and negative speeds get their own message.
  if (kmh <= 0) return {false, "Speed must be above zero: " + quoted(text)};
  if (kmh < kMinKmh) return {false, "Speed below 0.1 km/h: " + quoted(text)};
  if (kmh > kMaxKmh) return {false, "Speed above 1000 km/h: " + quoted(text)};
  *metres_per_second = kmh * kKmh;
  return {true, ""};
}

Outcome parse_point(std::string_view text, Point* point) {
  const size_t comma = text.find(',');
  Point p;
  // Exactly one comma is required. Both numbers go into a local point, so the caller's point is
  // untouched by a refusal.
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos ||
      !parse_decimal(text.substr(0, comma), &p.lat) ||
      !parse_decimal(text.substr(comma + 1), &p.lng)) {
    return {false, "Not a point: " + quoted(text) + " (use LAT,LNG, e.g. 48.8584,2.2945)"};
  }
  if (p.lat < -90 || p.lat > 90)
    return {false, "Latitude must be between -90 and 90: " + quoted(text)};
  if (p.lng < -180 || p.lng > 180) {
    return {false, "Longitude must be between -180 and 180: " + quoted(text)};
  }
  *point = p;
  return {true, ""};
}

namespace {

// 170000 as "170,000".
std::string grouped(size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so the positions still to come are not shifted by commas already
  // inserted: 1234567 becomes 1234,567 and then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string too_many_points(size_t count) {
  // Division rounded up: 170,000 points give 179,999 / 10,000 = 17, and keeping every 17th leaves
  // 10,000. 11, 12 and 13 take "th" below, unlike 21, 22 and 23.
  const size_t every = (count + kMaxWaypoints - 1) / kMaxWaypoints;
  return "A route takes at most " + grouped(kMaxWaypoints) + " points; this one has " +
         grouped(count) + ". Keep every " + std::to_string(every) +
         (every % 10 == 1 && every % 100 != 11   ? "st"
          : every % 10 == 2 && every % 100 != 12 ? "nd"
          : every % 10 == 3 && every % 100 != 13 ? "rd"
                                                 : "th") +
         " point (a GPX editor's simplify does the same) and try again.";
}

Outcome plan_track(const std::vector<Point>& waypoints, double metres_per_second, Loop loop,
                   Track* track) {
  if (waypoints.size() > kMaxWaypoints) return {false, too_many_points(waypoints.size())};
  const double kmh = metres_per_second / kKmh;
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(kmh >= kMinKmh && kmh <= kMaxKmh)) {
    return {false, "Speed must be between 0.1 and 1000 km/h"};
  }
  std::vector<Point> path;
  for (size_t i = 0; i < waypoints.size(); ++i) {
    const Point p = waypoints[i];
    if (!in_range(p)) {
      return {false, "Point " + std::to_string(i + 1) + " is out of range: " + point_text(p)};
    }
    // Measured from the last point kept, not the last one given, so small moves add up: with steps
    // of 6 mm in a line, every second point is kept.
    if (path.empty() || distance_metres(path.back(), p) >= kSamePlaceMetres) path.push_back(p);
  }
  // Must come before lap_of(), which reads the first and last point of the path.
  if (path.size() < 2) return {false, "A route needs at least two different points"};
  path = lap_of(std::move(path), loop);

  std::vector<double> lengths;
  double total = 0;
  for (size_t i = 1; i < path.size(); ++i) {
    // Between opposite points there are endless shortest ways, so no single great circle can be
    // chosen. The path already holds the way back or closing leg, so those are checked too.
    if (antipodal(path[i - 1], path[i])) {
      return {false, "No single way from " + point_text(path[i - 1]) + " to " +
                         point_text(path[i]) +
                         " (opposite sides of the Earth): add a point between them"};
    }
    lengths.push_back(distance_metres(path[i - 1], path[i]));
    total += lengths.back();
  }

  // Every leg is cut into equal steps no longer than `step`; with S legs and a budget
  // of K points, steps of at least total/(K-S-1) keep 1 + sum(ceil(len/step)) <= K.
  const size_t legs = lengths.size();
  // Walking at 5 km/h (1.39 m/s) gives 3 s of travel, about 4.2 m. At 50 km/h the 30 m limit
  // applies, and at 1000 km/h one second's travel, about 278 m, overrides it.
  double step = std::max(std::min(kMaxStepMetres, metres_per_second * kMaxStepSeconds),
                         metres_per_second * kMinStepSeconds);
  if (legs + 1 < kMaxTrackPoints) {
    // The condition above keeps the divisor at 1 or more. A single leg of 1,000 km gives 1,000,000
    // / 19,998, so steps of about 50 m instead of 30 m.
    step = std::max(step, total / static_cast<double>(kMaxTrackPoints - legs - 1));
  } else {
    step = std::numeric_limits<double>::infinity();  // the waypoints alone
  }

  Track planned;
  planned.points.reserve(std::min(kMaxTrackPoints, legs + static_cast<size_t>(total / step) + 1) +
                         1);
  planned.points.push_back({path.front(), 0});
  double travelled = 0;
  for (size_t i = 0; i < legs; ++i) {
    const double len = lengths[i];
    const GreatCircle leg(path[i], path[i + 1]);
    // A 100 m leg with a 30 m step gets 4 steps of 25 m. The small subtraction stops a rounding
    // error from adding a step when the leg divides evenly, and the minimum of 1 makes sure the
    // leg's end is added.
    const int steps = std::max(1, static_cast<int>(std::ceil(len / step - 1e-9)));
    for (int k = 1; k <= steps; ++k) {
      const double f = static_cast<double>(k) / steps;
      // The leg's end is the waypoint itself, free of rounding from the interpolation.
      const Point at = k == steps ? path[i + 1] : leg.at(f);
      // Timed from the distance covered, not by adding up steps, so rounding does not build up
      // within a leg. Halfway along a first leg of 100 m at 10 m/s, this gives 5 s.
      planned.points.push_back({at, (travelled + len * f) / metres_per_second});
    }
    travelled += len;
  }
  *track = std::move(planned);
  return {true, ""};
}

Outcome timed_track(const std::vector<TrackPoint>& recorded, Track* track) {
  if (recorded.empty()) return {false, "The track has no points"};
  if (recorded.size() > kMaxWaypoints) return {false, too_many_points(recorded.size())};
  Track timed;
  timed.points.reserve(recorded.size());
  const double origin = recorded.front().seconds;
  for (size_t i = 0; i < recorded.size(); ++i) {
    const TrackPoint& p = recorded[i];
    const std::string which = "Point " + std::to_string(i + 1);
    if (!in_range(p.at)) return {false, which + " is out of range: " + point_text(p.at)};
    // Has to come before the order check, because a NaN time would pass that comparison.
    if (!std::isfinite(p.seconds)) return {false, which + " has no usable time"};
    // Equal times are accepted; only a step backwards is refused.
    if (i > 0 && p.seconds < recorded[i - 1].seconds) {
      return {false, which + "'s time is earlier than the point before it"};
    }
    timed.points.push_back({p.at, p.seconds - origin});
  }
  *track = std::move(timed);
  return {true, ""};
}

Track repeated(const Track& lap, size_t max_points) {
  // A single point or a track without duration cannot advance by repeating, and the size check
  // also keeps per_lap above zero.
  if (lap.points.size() < 2 || lap.duration() <= 0) return lap;
  // Every lap after the first starts at the point the one before ended on.
  const size_t per_lap = lap.points.size() - 1;
  // The shared start point is counted once: a lap of 5 points with room for 20 gives 19 / 4 = 4
  // laps, 17 points in all.
  const size_t laps = std::max<size_t>(1, (max_points - 1) / per_lap);
  Track track;
  track.points.reserve(1 + laps * per_lap);
  track.points.push_back(lap.points.front());
  for (size_t n = 0; n < laps; ++n) {
    const double offset = static_cast<double>(n) * lap.duration();
    for (size_t i = 1; i < lap.points.size(); ++i) {
      track.points.push_back({lap.points[i].at, lap.points[i].seconds + offset});
    }
  }
  return track;
}

Progress progress(const Track& track, double elapsed, bool looping) {
  Progress p;
  if (track.points.empty()) return p;
  const double duration = track.duration();
  const size_t last = track.points.size() - 1;
  double t = std::max(0.0, elapsed);
  // With a lap of 100 s, 250 s elapsed means 2 laps done and t = 50. A looping track without
  // duration takes the branch below and counts as finished, which avoids dividing by zero.
  if (looping && duration > 0) {
    p.lap = static_cast<long>(std::floor(t / duration));
    t -= static_cast<double>(p.lap) * duration;
  } else if (t >= duration) {
    p.at = track.points[last].at;
    p.index = last;
    p.done = 1;
    p.finished = true;
    return p;
  }
  // The last point whose time has come.
  const auto next = std::upper_bound(track.points.begin(), track.points.end(), t,
                                     [](double s, const TrackPoint& q) { return s < q.seconds; });
  // With times 0, 10, 20 and t = 10, `next` is the point at 20 and the index is 1. Where points
  // share a time the search passes them all, so the point after `a` is strictly later and the
  // division below is not by zero.
  p.index = static_cast<size_t>(next - track.points.begin()) - 1;
  const TrackPoint& a = track.points[p.index];
  // The last point has no successor to interpolate towards.
  if (p.index == last) {
    p.at = a.at;
  } else {
    const TrackPoint& b = track.points[p.index + 1];
    p.at = between(a.at, b.at, (t - a.seconds) / (b.seconds - a.seconds));
  }
  p.done = t / duration;
  p.seconds_left = duration - t;
  return p;
}

Track rest_of(const Track& track, double elapsed, bool looping) {
  Track rest;
  if (track.points.empty()) return rest;
  const Progress p = progress(track, elapsed, looping);
  if (p.finished) {
    rest.points.push_back({p.at, 0});
    return rest;
  }
  // The time within the current lap, with whole laps taken off: for a lap of 100 s and 250 s
  // elapsed, seconds_left is 50 and so is this.
  const double now = track.duration() - p.seconds_left;
  rest.points.push_back({p.at, 0});
  // Starts after the last point reached, as the current position already stands in for it. When
  // looping, only the rest of this lap is returned.
  for (size_t i = p.index + 1; i < track.points.size(); ++i) {
    rest.points.push_back({track.points[i].at, track.points[i].seconds - now});
  }
  return rest;
}

double track_metres(const Track& track) {
  double total = 0;
  for (size_t i = 1; i < track.points.size(); ++i) {
    total += distance_metres(track.points[i - 1].at, track.points[i].at);
  }
  return total;
}

std::string distance_text(double metres) {
  char text[32];
  // The limit is 999.5 because "%.0f" would round from there to "1000 m"; 999.6 is shown as "1.00
  // km" instead.
  if (metres < 999.5) {
    std::snprintf(text, sizeof text, "%.0f m", std::max(0.0, metres));
  } else {
    std::snprintf(text, sizeof text, "%.2f km", metres / 1000);
  }
  return text;
}

std::string duration_text(double seconds) {
  // Rounded before the unit is chosen, so 59.6 s reads "1 min 00 s" and not "60 s".
  const long s = std::lround(std::max(0.0, seconds));
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%ld s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  } else {
    // Left-over seconds are dropped, not rounded: 7530 s is "2 h 05 min".
    std::snprintf(text, sizeof text, "%ld h %02ld min", s / 3600, s / 60 % 60);
  }
  return text;
}

}  // namespace nimbret
