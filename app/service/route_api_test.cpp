/*
 * Exercises route_plan with request bodies and the answer functions with engine values. The
 * helpers body and timed build complete bodies, so each case states only what it varies. Refusals
 * are compared with their full wording, except where the engine words them. Accepted plans are
 * compared with what the engine's own planners give for the same points, which shows that the JSON
 * layer adds nothing of its own to the lap.
 */
#include "app/service/route_api.h"

#include <gtest/gtest.h>

#include "engine/gpx.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

// A body as check_body hands it on: every field present, absent optional ones null.
json body(json points, json speed, json loop = nullptr, json jitter = nullptr) {
  // All four keys are written even when null, because route_plan looks them up without testing
  // that they exist.
  return json{{"points", std::move(points)}, {"speed", std::move(speed)},
              {"loop", std::move(loop)}, {"jitter_ms", std::move(jitter)}};
}

TEST(RoutePlanFromBody, RefusalsSayWhatIsWrong) {
  const json two = json::array({json::array({51.5, -0.12}), json::array({51.51, -0.12})});
  // A null detail marks a refusal worded by parse_speed. The bodies with too few different points,
  // or with latitude 91, have well-formed pairs, so they get past the shape check and bring back
  // the planner's message, which counts points from 1.
  const struct {
    json body;
    const char* detail;
  } cases[] = {
      {body(json::array({json::array({51.5, -0.12})}), "walk"),
       "A route needs at least two different points"},
      {body(json::array({json::array({51.5, -0.12}), json::array({51.5, -0.12})}), "walk"),
       "A route needs at least two different points"},
      {body(json::array({json::array({51.5, -0.12}), json::array({91, 0})}), "walk"),
       "Point 2 is out of range: 91.00000, 0.00000"},
      {body(json::array({json::array({51.5}), json::array({1, 2})}), "walk"),
       "field 'points' must be an array of [lat, lng] pairs"},
      {body(json::array({json::object({{"lat", 1}, {"lng", 2}}), json::array({1, 2})}), "walk"),
       "field 'points' must be an array of [lat, lng] pairs"},
      {body(json::array({json::array({"1", 2}), json::array({1, 2})}), "walk"),
       "field 'points' must be an array of [lat, lng] pairs"},
      {body(two, "0 km/h"), nullptr},
      {body(two, "fast"), nullptr},
      {body(two, "2000 km/h"), nullptr},
      {body(two, "walk", "loop"), "field 'loop' must be \"none\", \"back_and_forth\" or \"round\""},
      {body(two, "walk", "none", -1),
       "field 'jitter_ms' must be a whole number of milliseconds from 0 to 60000"},
      {body(two, "walk", "none", 2.5),
       "field 'jitter_ms' must be a whole number of milliseconds from 0 to 60000"},
      {body(two, "walk", "none", 60001),
       "field 'jitter_ms' must be a whole number of milliseconds from 0 to 60000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    std::string detail;
    EXPECT_FALSE(route_plan(c.body, &detail));
    if (c.detail) {
      EXPECT_EQ(detail, c.detail);
    } else {  // the speed's own words (engine/route.h)
      double mps = 0;
      // The same speed text is parsed again to obtain the expected message, so rewording it in the
      // engine does not break this test.
      EXPECT_EQ(detail, nimbret::parse_speed(c.body["speed"].get<std::string>(), &mps).message);
      // Guards against both messages being empty, which would satisfy the comparison above.
      EXPECT_FALSE(detail.empty());
    }
  }
}

TEST(RoutePlanFromBody, APlanKeepsTheWaypointsAndOptions) {
  const json points = json::array({json::array({51.5, -0.12}), json::array({51.51, -0.12}),
                                   json::array({51.51, -0.11})});
  // A null loop and "none" must give the same plan, as must null jitter and 0. The last case takes
  // the highest jitter allowed, 60000; the refusals above try 60001.
  const struct {
    json loop, jitter;
    nimbret::Loop want;
    long jitter_ms;
  } cases[] = {{nullptr, nullptr, nimbret::Loop::none, 0},
               {"none", 0, nimbret::Loop::none, 0},
               {"back_and_forth", 250, nimbret::Loop::back_and_forth, 250},
               {"round", 60000, nimbret::Loop::round, 60000}};
  for (const auto& c : cases) {
    std::string detail;
    const auto plan = route_plan(body(points, "18 km/h", c.loop, c.jitter), &detail);
    ASSERT_TRUE(plan) << detail;
    EXPECT_EQ(plan->waypoints.size(), 3u);
    EXPECT_EQ(plan->waypoints[2].lng, -0.11);
    // 18 km/h is 18000 m in 3600 s, so 5 metres a second.
    EXPECT_DOUBLE_EQ(plan->speed, 5);
    EXPECT_EQ(plan->loop, c.want);
    EXPECT_EQ(plan->jitter_ms, c.jitter_ms);
    nimbret::Track lap;
    // Planning the same waypoints directly at 5 must give a lap with as many points and the same
    // duration.
    ASSERT_TRUE(nimbret::plan_track(plan->waypoints, 5, c.want, &lap).ok);
    EXPECT_EQ(plan->lap.points.size(), lap.points.size());
    EXPECT_EQ(plan->lap.duration(), lap.duration());
  }
}

// A body that asks to keep recorded times.
json timed(json points, json times, json starts = nullptr, json loop = nullptr) {
  // The speed has to be a valid one although the times override it, since route_plan parses it
  // first.
  json b = body(std::move(points), "50 km/h", std::move(loop));
  b["times"] = std::move(times);
  b["track_starts"] = std::move(starts);
  return b;
}

TEST(RoutePlanFromBody, RecordedTimesAreKeptAsPlayKeepsAFilesTimes) {
  // Three points 100 m apart, recorded 20 s then 40 s apart: the speed asked for
  // (50 km/h) plays no part.
  const json three = json::array(
      {json::array({48.0, 2.0}), json::array({48.0009, 2.0}), json::array({48.0018, 2.0})});
  const double t0 = 1767225600;  // 2026-01-01T00:00:00Z
  // At 50 km/h, about 13.9 m/s, the 200 m would take some 14 s, so a duration of 60 can only come
  // from the times. In the last case the first 100 m take 20 s, and the 100 m gap at that same
  // pace adds 20 more, making 40.
  const struct {
    json times, starts;
    double duration;  // of the lap, in seconds
  } cases[] = {
      {json::array({t0, t0 + 20, t0 + 60}), nullptr, 60},
      // A missing time is filled by distance at the pace around it.
      {json::array({t0, nullptr, t0 + 60}), nullptr, 60},
      // Two tracks a day apart: the gap is crossed at the pace of the first, not in a day.
      {json::array({t0, t0 + 20, t0 + 86400}), json::array({2}), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times.dump() + " " + c.starts.dump());
    std::string detail;
    const auto plan = route_plan(timed(three, c.times, c.starts), &detail);
    ASSERT_TRUE(plan) << detail;
    // 0 replaces the parsed 50 km/h and marks a lap that follows its own pace.
    EXPECT_EQ(plan->speed, 0);
    EXPECT_EQ(plan->waypoints.size(), 3u);
    // The tolerance is there because the steps in degrees are only about 100 m each, so a pace
    // carried over a gap gives nearly, not exactly, the round figure.
    EXPECT_NEAR(plan->lap.duration(), c.duration, 0.5);
  }
  // The same lap as `nimbret play` plans for the file.
  nimbret::Track play;
  ASSERT_TRUE(nimbret::gpx_track({{{48.0, 2.0}, t0}, {{48.0009, 2.0}, t0 + 20}, {{48.0018, 2.0}, t0 + 60}},
                                 std::nullopt, &play)
                  .ok);
  std::string detail;
  const auto plan = route_plan(timed(three, json::array({t0, t0 + 20, t0 + 60})), &detail);
  ASSERT_TRUE(plan) << detail;
  // Asserted, not merely expected: the loop below indexes both laps by the length of one.
  ASSERT_EQ(plan->lap.points.size(), play.points.size());
  for (size_t i = 0; i < play.points.size(); ++i) EXPECT_EQ(plan->lap.points[i].seconds, play.points[i].seconds);
}

TEST(RoutePlanFromBody, RecordedTimesRefusals) {
  // With two points, 1 is the only valid track start, so 0 and 2 in the cases below test just
  // outside either end.
  const json two = json::array({json::array({48.0, 2.0}), json::array({48.001, 2.0})});
  const char* per_point =
      "field 'times' must hold one time (a number of seconds, or null) for each point";
  const char* starts =
      "field 'track_starts' must list, in increasing order, the points that begin a track";
  // The times fail in three ways: too few, a string among numbers, and not an array. The starts
  // fail by range, by a fraction and by a repeat.
  const struct {
    json body;
    const char* detail;
  } cases[] = {
      {timed(two, json::array({0})), per_point},
      {timed(two, json::array({0, "1"})), per_point},
      {timed(two, json::object()), per_point},
      {timed(two, json::array({0, 10}), json::array({0})), starts},
      {timed(two, json::array({0, 10}), json::array({2})), starts},
      {timed(two, json::array({0, 10}), json::array({1.5})), starts},
      {timed(two, json::array({0, 10}), json::array({1, 1})), starts},
      {timed(two, json::array({0, 10}), nullptr, "round"),
       "field 'loop' must be \"none\" for a route that keeps its times"},
      {timed(two, json::array({100, 10})), nullptr},  // time going back: play's own words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    std::string detail;
    EXPECT_FALSE(route_plan(c.body, &detail));
    // Where detail is null, only a non-empty reason is required, because its wording belongs to
    // the engine.
    if (c.detail) {
      EXPECT_EQ(detail, c.detail);
    }
    EXPECT_FALSE(detail.empty());
  }
}

TEST(RouteAnswers, PointsAndNoRoute) {
  // A default RoutePoints has revision 0 and must still show an empty list, not null.
  EXPECT_EQ(answer_route_points({}).dump(), R"({"revision":0,"points":[]})");
  // Whole coordinates come out as 2.0 and -3.0 because they are stored as doubles; each pair is
  // latitude, then longitude.
  EXPECT_EQ(answer_route_points({3, {{1.5, 2}, {-3, 4.25}}}).dump(),
            R"({"revision":3,"points":[[1.5,2.0],[-3.0,4.25]]})");
  EXPECT_EQ(answer_route_state(std::nullopt).dump(), "null");
}

}  // namespace
}  // namespace qorl
