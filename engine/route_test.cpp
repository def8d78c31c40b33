/*
 * Exercises speed and point parsing, planning a track from waypoints, repeating laps, importing
 * recorded times, and reading or cutting a track at a moment. Most tests run a table of rows, with
 * SCOPED_TRACE naming the row in a failure, and call functions that return an Outcome and fill a
 * value through a pointer. A planned track goes to expect_steady for its pacing and then to
 * progress, repeated or rest_of, whose results are compared with the original track. Speeds are
 * written in km/h in the tables and turned into metres per second before planning, while track
 * times are seconds from the first point.
 */
#include "engine/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace nimbret {
namespace {

using ::testing::HasSubstr;

// Multiplying by this turns km/h into metres per second: 18 * kKmh is 5 m/s. The 3.6 makes it a
// floating-point division.
constexpr double kKmh = 1 / 3.6;
// Metres in one degree of a great circle, about 111,195. It holds along a meridian or the equator;
// elsewhere a degree of longitude is shorter.
constexpr double kDegree = kEarthRadiusMetres * std::numbers::pi / 180;

// Every step of the track moves at the speed (within 1 %), no step is longer than the
// spacing allows, and times never go backwards.
void expect_steady(const Track& track, double speed, double max_step_seconds,
                   double max_step_metres) {
  // A failed ASSERT returns from this helper only, so the calling test carries on with its next
  // statement. The check comes first because front() on an empty vector is undefined.
  ASSERT_FALSE(track.points.empty());
  EXPECT_EQ(track.points.front().seconds, 0);
  for (size_t i = 1; i < track.points.size(); ++i) {
    const double dt = track.points[i].seconds - track.points[i - 1].seconds;
    const double dx = distance_metres(track.points[i - 1].at, track.points[i].at);
    // Strictly above zero: two points sharing a time would be a stand-still, and the division
    // below needs a non-zero dt. Recorded tracks may repeat a time, so this helper suits planned
    // ones only.
    ASSERT_GT(dt, 0) << "step " << i;
    ASSERT_NEAR(dx / dt, speed, speed * 0.01) << "step " << i;
    // The factor is slack for floating-point rounding, since many steps sit exactly on the limit
    // passed in.
    ASSERT_LE(dt, max_step_seconds * (1 + 1e-9)) << "step " << i;
    ASSERT_LE(dx, max_step_metres * (1 + 1e-9)) << "step " << i;
  }
}

// --- reading speeds and points ---

TEST(RouteTest, ParsesSpeeds) {
  struct Case {
    const char* text;
    double kmh;  // 0: refused
    const char* message_part;
  };
  // The limits apply after conversion to km/h: 278 m/s is 1000.8 km/h and is refused as too fast.
  // Hexadecimal, inf and nan are spellings that C's strtod would accept, so these rows require
  // them to be turned down.
  const Case cases[] = {
      {"5km/h", 5, ""},
      {"5 km/h", 5, ""},
      {" 12.5 KM/H ", 12.5, ""},
      {"1.4m/s", 1.4 * 3.6, ""},
      {"1.4 M/S", 1.4 * 3.6, ""},
      {"walk", 5, ""},
      {"run", 10, ""},
      {"cycle", 18, ""},
      {"Drive", 50, ""},
      {"1000km/h", 1000, ""},
      {"0.1km/h", 0.1, ""},
      {"1e1km/h", 10, ""},
      {"0km/h", 0, "above zero"},
      {"0 m/s", 0, "above zero"},
      {"-5km/h", 0, "above zero"},
      {"0.05km/h", 0, "below 0.1 km/h"},
      {"1000.1km/h", 0, "above 1000 km/h"},
      {"278m/s", 0, "above 1000 km/h"},
      {"5", 0, "Not a speed: '5'"},
      {"fast", 0, "Not a speed"},
      {"", 0, "Not a speed"},
      {"km/h", 0, "Not a speed"},
      {"5 mph", 0, "Not a speed"},
      {"0x10km/h", 0, "Not a speed"},
      {"infkm/h", 0, "Not a speed"},
      {"nan m/s", 0, "Not a speed"},
      {"5km/hr", 0, "Not a speed"},
      {"walking", 0, "Not a speed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted speed is negative, so -1 still being here after the call shows that nothing was
    // written.
    double mps = -1;
    const Outcome o = parse_speed(c.text, &mps);
    EXPECT_EQ(o.ok, c.kmh > 0) << o.message;
    if (c.kmh > 0) {
      // The expected value goes through km/h and back, as 1.4 m/s is listed as 1.4 * 3.6 and
      // multiplied by 1 / 3.6, so a tiny rounding difference is allowed.
      EXPECT_NEAR(mps, c.kmh * kKmh, 1e-12);
    } else {
      EXPECT_THAT(o.message, HasSubstr(c.message_part));
      EXPECT_EQ(mps, -1) << "a refused speed leaves the value alone";
    }
  }
}

TEST(RouteTest, ParsesPoints) {
  struct Case {
    const char* text;
    bool ok;
    Point p;
    const char* message_part;
  };
  // Both ends of the ranges are inclusive, as 90,-180 passes. Text that isn't two plain numbers is
  // reported as not a point, and the range messages come only once both numbers have been read.
  const Case cases[] = {
      {"48.8584,2.2945", true, {48.8584, 2.2945}, ""},
      {" -33.8688 , 151.2093 ", true, {-33.8688, 151.2093}, ""},
      {"90,-180", true, {90, -180}, ""},
      {"1e-5,0", true, {1e-5, 0}, ""},
      {"91,0", false, {}, "Latitude must be between -90 and 90: '91,0'"},
      {"0,180.5", false, {}, "Longitude must be between -180 and 180"},
      {"48.8584", false, {}, "Not a point: '48.8584'"},
      {"1,2,3", false, {}, "Not a point"},
      {"a,b", false, {}, "Not a point"},
      {",", false, {}, "Not a point"},
      {"nan,0", false, {}, "Not a point"},
      {"0x1p3,0", false, {}, "Not a point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Point p{-1, -1};
    const Outcome o = parse_point(c.text, &p);
    EXPECT_EQ(o.ok, c.ok) << o.message;
    if (c.ok) {
      // Exact equality is meant: the text must give the same double as the literal in the table.
      EXPECT_EQ(p.lat, c.p.lat);
      EXPECT_EQ(p.lng, c.p.lng);
    } else {
      EXPECT_THAT(o.message, HasSubstr(c.message_part));
    }
  }
}

// --- planning ---

TEST(RouteTest, PlannedTracksMoveAtTheSpeed) {
  struct Case {
    const char* what;
    std::vector<Point> waypoints;
    double kmh;
  };
  const Case cases[] = {
      {"a walk in Paris", {{48.8584, 2.2945}, {48.8606, 2.3376}, {48.8530, 2.3499}}, 5},
      {"a run", {{51.5007, -0.1246}, {51.5055, -0.0754}}, 10},
      {"a bike ride", {{52.3676, 4.9041}, {52.0907, 5.1214}}, 18},
      {"a drive over the antimeridian", {{-16.5, 179.5}, {-17.0, -179.2}, {-18.1, 178.4}}, 50},
      {"a flight", {{40.7128, -74.0060}, {51.5074, -0.1278}}, 900},
      {"a snail", {{0, 0}, {0.0001, 0}}, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Track track;
    const Outcome o = plan_track(c.waypoints, c.kmh * kKmh, Loop::none, &track);
    ASSERT_TRUE(o.ok) << o.message;
    const double speed = c.kmh * kKmh;
    double length = 0;
    for (size_t i = 1; i < c.waypoints.size(); ++i)
      length += distance_metres(c.waypoints[i - 1], c.waypoints[i]);
    ASSERT_LE(track.points.size(), kMaxTrackPoints);
    // Short routes keep the spacing; long ones are spread evenly over the point budget.
    const double spread = length / static_cast<double>(kMaxTrackPoints - c.waypoints.size());
    // The smaller of the two maximum spacings applies unless it falls below the minimum time or
    // the spread. At 18 km/h (5 m/s), 3 s gives 15 m, under the 30 m cap; at 900 km/h (250 m/s),
    // 30 m would take 0.12 s, so the one-second minimum raises the step to 250 m or more.
    const double step = std::max(
        {std::min(kMaxStepMetres, speed * kMaxStepSeconds), speed * kMinStepSeconds, spread});
    expect_steady(track, speed, step / speed, step);
    EXPECT_NEAR(track_metres(track), length, length * 1e-9);
    EXPECT_NEAR(track.duration(), length / speed, length / speed * 0.01);
    // Every waypoint is on the track, in order.
    size_t at = 0;
    // The index isn't reset between waypoints, so each must be found at or after the one before
    // it. It stops on the match, which is why it must end on the last point of the track.
    for (const Point& w : c.waypoints) {
      while (at < track.points.size() && distance_metres(track.points[at].at, w) > 1e-6) ++at;
      ASSERT_LT(at, track.points.size()) << "waypoint " << w.lat << ", " << w.lng << " missing";
    }
    EXPECT_EQ(at, track.points.size() - 1) << "the track ends at the last waypoint";
  }
}

TEST(RouteTest, OneDegreeOfMeridianAtWalkingPace) {
  Track track;
  ASSERT_TRUE(plan_track({{0, 0}, {1, 0}}, 5 * kKmh, Loop::none, &track).ok);
  EXPECT_NEAR(track.duration(), kDegree / (5 * kKmh), 1e-6);  // 80,060 s
  // The line above uses kDegree, which would shift along with the Earth radius constant. These
  // literal figures pin the radius itself.
  EXPECT_NEAR(track.duration(), 80060.5, 1);
  EXPECT_NEAR(track_metres(track), 111195.08, 0.01);
}

TEST(RouteTest, StepsFollowTheSpacingRules) {
  struct Case {
    const char* what;
    double km, kmh;
    double step;  // metres between consecutive points
  };
  // At 1000 km/h, 30 m would pass in about 0.1 s, so the one-second minimum wins and the step is
  // 277.8 m. Over 1,000 km that is 3,600 steps, which still fits the budget, whereas the slower
  // long routes need wider steps.
  const Case cases[] = {
      {"1 km walk: 3 s apart", 1, 5, 3 * 5 * kKmh},
      {"1 km drive: 30 m apart", 1, 50, kMaxStepMetres},
      {"10 km at the top speed: 1 s apart", 10, 1000, 1000 * kKmh},
      {"100 km walk: spread over the budget", 100, 5, 100000.0 / (kMaxTrackPoints - 2)},
      {"1,000 km drive: spread over the budget", 1000, 50, 1e6 / (kMaxTrackPoints - 2)},
      {"1,000 km at the top speed: 1 s apart", 1000, 1000, 1000 * kKmh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double length = c.km * 1000;
    Track track;
    // Going north from the equator along a meridian, length / kDegree degrees is exactly the
    // wanted number of metres.
    ASSERT_TRUE(plan_track({{0, 0}, {length / kDegree, 0}}, c.kmh * kKmh, Loop::none, &track).ok);
    EXPECT_LE(track.points.size(), kMaxTrackPoints);
    // One leg cut into equal steps of at most `step`: the fewest steps that allows.
    EXPECT_GE(static_cast<double>(track.points.size()), 1 + length / c.step - 1e-6);
    // Together with the lower bound this allows one count only. For the 1 km drive, 1000 / 30 is
    // 33.3, so 34 steps and 35 points, which lies between 34.3 and 35.3.
    EXPECT_LT(static_cast<double>(track.points.size()), 2 + length / c.step);
    expect_steady(track, c.kmh * kKmh, c.step / (c.kmh * kKmh), c.step);
  }

  // As many waypoints as the budget allows, there and back: the waypoints alone,
  // none added.
  std::vector<Point> many;
  // Neighbours are about 111 m apart, far more than the 15 m spacing at 18 km/h. Points would
  // normally be added between them, so the count below shows that the budget comes first. It is 2n
  // - 1 because the turning point is shared by both directions.
  for (size_t i = 0; i < kMaxWaypoints; ++i) many.push_back({0, static_cast<double>(i) * 1e-3});
  Track track;
  ASSERT_TRUE(plan_track(many, 18 * kKmh, Loop::back_and_forth, &track).ok);
  EXPECT_EQ(track.points.size(), 2 * many.size() - 1);
}

TEST(RouteTest, LoopsComeBackToTheStart) {
  const Point a{48.8584, 2.2945}, b{48.8606, 2.3376}, c{48.8530, 2.3499};
  const double ab = distance_metres(a, b), bc = distance_metres(b, c), ca = distance_metres(c, a);
  struct Case {
    const char* what;
    std::vector<Point> waypoints;
    Loop loop;
    double length;
    Point turn;  // a point passed at `turn_metres`
    double turn_metres;
  };
  // The closed round has the same length as the open one: a route that already ends at its start
  // gets no extra leg. Back and forth turns at the last waypoint, halfway through the length.
  const Case cases[] = {
      {"no loop", {a, b, c}, Loop::none, ab + bc, b, ab},
      {"back and forth", {a, b, c}, Loop::back_and_forth, 2 * (ab + bc), c, ab + bc},
      {"round", {a, b, c}, Loop::round, ab + bc + ca, c, ab + bc},
      {"round that is closed already", {a, b, c, a}, Loop::round, ab + bc + ca, c, ab + bc},
      {"back and forth on one leg", {a, b}, Loop::back_and_forth, 2 * ab, b, ab},
  };
  const double speed = 5 * kKmh;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Track track;
    ASSERT_TRUE(plan_track(k.waypoints, speed, k.loop, &track).ok);
    EXPECT_NEAR(track_metres(track), k.length, 1e-6);
    EXPECT_NEAR(track.duration(), k.length / speed, 1e-6);
    const Point end = track.points.back().at;
    const Point expected_end = k.loop == Loop::none ? k.waypoints.back() : a;
    EXPECT_NEAR(distance_metres(end, expected_end), 0, 1e-6);
    // At a constant speed, metres divided by speed gives the moment a place is passed. This shows
    // that the waypoints are visited in the right order, which the total length alone would not.
    const Progress p = progress(track, k.turn_metres / speed, false);
    EXPECT_NEAR(distance_metres(p.at, k.turn), 0, 0.01);
    expect_steady(track, speed, kMaxStepSeconds, kMaxStepMetres);
  }
}

TEST(RouteTest, RefusesRoutesThatCannotBeTravelled) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<Point> waypoints;
    double kmh;
    const char* message_part;
  };
  // Messages count points from one, so the second waypoint is "Point 2". Antipodal neighbours are
  // refused because every great circle through one passes through the other, leaving no single
  // shortest way. NaN fails every comparison, so a check for too low or too high alone would let
  // it through.
  const Case cases[] = {
      {"no point", {}, 5, "at least two different points"},
      {"one point", {{1, 2}}, 5, "at least two different points"},
      {"the same point twice", {{1, 2}, {1, 2}}, 5, "at least two different points"},
      {"latitude out of range", {{1, 2}, {91, 2}}, 5, "Point 2 is out of range: 91.00000, 2.00000"},
      {"longitude out of range", {{1, 181}, {1, 2}}, 5, "Point 1 is out of range"},
      {"not a number", {{1, 2}, {nan, 2}}, 5, "Point 2 is out of range"},
      {"antipodal neighbours", {{10, 20}, {-10, -160}}, 50, "opposite sides of the Earth"},
      {"no speed", {{1, 2}, {1, 3}}, 0, "between 0.1 and 1000 km/h"},
      {"backwards", {{1, 2}, {1, 3}}, -5, "between 0.1 and 1000 km/h"},
      {"too fast", {{1, 2}, {1, 3}}, 1001, "between 0.1 and 1000 km/h"},
      {"not a speed", {{1, 2}, {1, 3}}, nan, "between 0.1 and 1000 km/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Track track;
    // A marker point, so that the size check at the end can tell whether a refused plan cleared or
    // filled the track.
    track.points.push_back({{7, 7}, 0});
    const Outcome o = plan_track(c.waypoints, c.kmh * kKmh, Loop::round, &track);
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.message, HasSubstr(c.message_part));
    EXPECT_EQ(track.points.size(), 1u) << "a refused plan leaves the track alone";
  }
}

// A repeated waypoint makes a leg of no length. If it added a point, two points would share a time
// and the dt check in expect_steady would fail.
TEST(RouteTest, RepeatedWaypointsAddNoStandStill) {
  Track track;
  ASSERT_TRUE(
      plan_track({{1, 2}, {1, 2}, {1, 2.001}, {1, 2.001}, {1, 2.002}}, 5 * kKmh, Loop::none, &track)
          .ok);
  expect_steady(track, 5 * kKmh, kMaxStepSeconds, kMaxStepMetres);
}

TEST(RouteTest, RepeatedLapsFitTheBudgetAndKeepTheirPlace) {
  Track lap;
  ASSERT_TRUE(
      plan_track({{48.8584, 2.2945}, {48.8606, 2.3376}}, 5 * kKmh, Loop::back_and_forth, &lap).ok);
  // The last point of one lap is also the first of the next, so each lap adds one point fewer than
  // the track holds, and k laps take 1 + k * per_lap points.
  const size_t per_lap = lap.points.size() - 1;
  struct Case {
    size_t budget, laps;
  };
  // Only whole laps are added, (budget - 1) / per_lap rounded down, but never fewer than one. The
  // first two budgets are too small for a lap and still give one; three and a half laps' worth
  // gives three.
  const Case cases[] = {
      {1, 1}, {per_lap, 1}, {per_lap + 1, 1}, {3 * per_lap + 1, 3}, {3 * per_lap + per_lap / 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const Track track = repeated(lap, c.budget);
    EXPECT_EQ(track.points.size(), 1 + c.laps * per_lap);
    EXPECT_NEAR(track.duration(), static_cast<double>(c.laps) * lap.duration(), 1e-6);
    expect_steady(track, 5 * kKmh, kMaxStepSeconds, kMaxStepMetres);
    // Anywhere in the repeated laps, the place is the place on the lap.
    for (double t = 0; t < track.duration(); t += track.duration() / 7.3) {
      const Progress a = progress(track, t, false), b = progress(lap, t, true);
      EXPECT_NEAR(distance_metres(a.at, b.at), 0, 1e-3) << "at " << t;
    }
  }
  // A single point has no steps, so per_lap would be zero here. It must come back as one point
  // however large the budget.
  Track still;
  still.points = {{{1, 2}, 0}};
  EXPECT_EQ(repeated(still, 100).points.size(), 1u);
}

// --- recorded times ---

// Waypoints a few metres apart along the equator.
std::vector<Point> along_equator(size_t count) {
  std::vector<Point> points;
  for (size_t i = 0; i < count; ++i) points.push_back({0, i * 0.0001});
  return points;
}

// A route or recorded track of more than 10,000 points is refused, saying how to thin
// it; 10,000 pass.
TEST(RouteTest, RoutesAndRecordedTracksAreCappedWithAWayToThinThem) {
  Track track;
  EXPECT_TRUE(plan_track(along_equator(kMaxWaypoints), 5 * kKmh, Loop::none, &track).ok);
  struct Case {
    size_t count;
    const char* message;
  };
  // The advice is the count divided by 10,000, rounded up: 10,001 needs every 2nd point, while
  // 30,000 needs exactly every 3rd. Both planning and recorded import must give the same text.
  const Case cases[] = {
      {10001, "A route takes at most 10,000 points; this one has 10,001. Keep every 2nd point "
              "(a GPX editor's simplify does the same) and try again."},
      {30000, "A route takes at most 10,000 points; this one has 30,000. Keep every 3rd point "
              "(a GPX editor's simplify does the same) and try again."},
      {170000, "A route takes at most 10,000 points; this one has 170,000. Keep every 17th point "
               "(a GPX editor's simplify does the same) and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const Outcome planned = plan_track(along_equator(c.count), 5 * kKmh, Loop::none, &track);
    EXPECT_FALSE(planned.ok);
    EXPECT_EQ(planned.message, c.message);
    std::vector<TrackPoint> recorded;
    // size() is read before the point is added, so the times run 0, 1, 2 and so on. They are
    // valid, which leaves the count as the only reason to refuse.
    for (const Point& p : along_equator(c.count)) recorded.push_back({p, recorded.size() * 1.0});
    const Outcome timed = timed_track(recorded, &track);
    EXPECT_FALSE(timed.ok);
    EXPECT_EQ(timed.message, c.message);
  }
  // Ordinal endings depend on the last digit, except that 11 to 13 take "th". 210,001 rounds up to
  // 22 and gives "22nd", but 110,001 rounds up to 12 and gives "12th".
  EXPECT_THAT(too_many_points(210001), HasSubstr("Keep every 22nd point "));
  EXPECT_THAT(too_many_points(110001), HasSubstr("Keep every 12th point "));
}

TEST(RouteTest, TimedTracksKeepTheirTimes) {
  Track track;
  // Times are shifted so that the first is zero: 1030.5 - 1000 is 30.5. Two points at 1010 are
  // kept, since a recording may stand still; only a time earlier than the one before is refused.
  ASSERT_TRUE(
      timed_track({{{1, 2}, 1000}, {{1, 2.001}, 1010}, {{1, 2.001}, 1010}, {{1, 2.002}, 1030.5}},
                  &track)
          .ok);
  ASSERT_EQ(track.points.size(), 4u);
  EXPECT_EQ(track.points[0].seconds, 0);
  EXPECT_EQ(track.points[1].seconds, 10);
  EXPECT_EQ(track.points[2].seconds, 10);
  EXPECT_EQ(track.points[3].seconds, 30.5);

  struct Case {
    const char* what;
    std::vector<TrackPoint> points;
    const char* message_part;
  };
  const Case cases[] = {
      {"no points", {}, "no points"},
      {"times going backwards",
       {{{1, 2}, 10}, {{1, 3}, 20}, {{1, 4}, 19}},
       "Point 3's time is earlier"},
      {"out of range", {{{1, 2}, 10}, {{-90.5, 3}, 20}}, "Point 2 is out of range"},
      {"no usable time",
       {{{1, 2}, std::numeric_limits<double>::infinity()}},
       "Point 1 has no usable time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = timed_track(c.points, &track);
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.message, HasSubstr(c.message_part));
  }
}

// --- progress, pause and resume ---

// Three points, 10 s apart along the equator.
Track simple_track() {
  Track t;
  // The second leg covers twice the distance in the same time, so a share of time differs from a
  // share of distance and the tests can tell them apart.
  t.points = {{{0, 0}, 0}, {{0, 0.001}, 10}, {{0, 0.003}, 20}};
  return t;
}

TEST(RouteTest, ProgressFollowsTheTimes) {
  struct Case {
    double elapsed;
    bool looping;
    double lng;
    size_t index;
    double done, left;
    long lap;
    bool finished;
  };
  // done is a share of time: after 5 s of 20 it is 0.25, though only a sixth of the distance is
  // covered. index is the last point reached, so exactly 10 s gives 1. Times before the start are
  // held at the start. When looping, 75 s is three laps of 20 s plus 15 s, and exactly 40 s is the
  // start of lap 2, not the end of lap 1.
  const Case cases[] = {
      {-5, false, 0, 0, 0, 20, 0, false},        {0, false, 0, 0, 0, 20, 0, false},
      {5, false, 0.0005, 0, 0.25, 15, 0, false}, {10, false, 0.001, 1, 0.5, 10, 0, false},
      {15, false, 0.002, 1, 0.75, 5, 0, false},  {20, false, 0.003, 2, 1, 0, 0, true},
      {500, false, 0.003, 2, 1, 0, 0, true},     {25, true, 0.0005, 0, 0.25, 15, 1, false},
      {40, true, 0, 0, 0, 20, 2, false},         {75, true, 0.002, 1, 0.75, 5, 3, false},
  };
  const Track track = simple_track();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed) + (c.looping ? " looping" : ""));
    const Progress p = progress(track, c.elapsed, c.looping);
    EXPECT_NEAR(p.at.lat, 0, 1e-12);
    EXPECT_NEAR(p.at.lng, c.lng, 1e-12);
    EXPECT_EQ(p.index, c.index);
    EXPECT_NEAR(p.done, c.done, 1e-12);
    EXPECT_NEAR(p.seconds_left, c.left, 1e-9);
    EXPECT_EQ(p.lap, c.lap);
    EXPECT_EQ(p.finished, c.finished);
  }

  // A track of one point has zero duration, so there is no lap to wrap around and it counts as
  // finished even when looping.
  Track one;
  one.points = {{{5, 6}, 0}};
  for (bool looping : {false, true}) {
    const Progress p = progress(one, 3, looping);
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.at.lat, 5);
  }
}

TEST(RouteTest, ResumingGoesOnFromWherePauseLeftOff) {
  Track track;
  ASSERT_TRUE(plan_track({{48.8584, 2.2945}, {48.8606, 2.3376}, {48.8530, 2.3499}}, 5 * kKmh,
                         Loop::round, &track)
                  .ok);
  const double lap = track.duration();
  // These cover the very start, a moment between two points, a pause half a second before the lap
  // ends, and one in the second lap, where the elapsed time must first be wrapped.
  for (double paused_at : {0.0, 1.5, lap / 3, lap - 0.5, lap + 100}) {
    SCOPED_TRACE(paused_at);
    const Track rest = rest_of(track, paused_at, true);
    const Progress there = progress(track, paused_at, true);
    ASSERT_FALSE(rest.points.empty());
    EXPECT_EQ(rest.points.front().seconds, 0);
    EXPECT_NEAR(distance_metres(rest.points.front().at, there.at), 0, 1e-6);
    EXPECT_NEAR(rest.duration(), there.seconds_left, 1e-6);
    // The rest follows the same path at the same times.
    for (double later : {0.0, 1.0, 7.25, rest.duration() / 2, rest.duration()}) {
      const Progress a = progress(rest, later, false), b = progress(track, paused_at + later, true);
      // The rest covers only the lap in progress and then stays on its last point, while the
      // looping track goes on into the next lap. With half a second left, the samples at 1 s and
      // 7.25 s must both give the end of the lap.
      const Point expected = later >= rest.duration() ? track.points.back().at : b.at;
      EXPECT_NEAR(distance_metres(a.at, expected), 0, 1e-3) << "at " << later;
    }
  }
  // Once a track that doesn't loop is over, what remains is its end point alone, so there is still
  // a place to show. An empty track stays empty.
  const Track done = rest_of(track, lap + 1, false);
  ASSERT_EQ(done.points.size(), 1u);
  EXPECT_NEAR(distance_metres(done.points[0].at, track.points.back().at), 0, 1e-9);
  EXPECT_TRUE(rest_of(Track{}, 5, false).points.empty());
}

}  // namespace
}  // namespace nimbret
