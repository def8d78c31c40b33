/*
 * Checks how the JSON body of a route request becomes a plan or a refusal, and how route points
 * and a missing route are written as JSON. Bodies go straight to route_plan without a server.
 * Refusals are compared by their full text, and accepted plans field by field and against a lap
 * from the engine's own planner.
 */
#include "app/route_api.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

// A body as check_body hands it on: every field present, absent optional ones null.
json body(json points, json speed, json loop = nullptr, json jitter = nullptr) {
  // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
  // this yields named fields and not nested arrays.
  return json{{"points", std::move(points)}, {"speed", std::move(speed)},
              {"loop", std::move(loop)}, {"jitter_ms", std::move(jitter)}};
}

// Points are counted from 1 and printed with five decimals: [91, 0] in second place is reported as
// "Point 2". Two equal points count as one, so they are refused like a single point.
TEST(RoutePlanFromBody, RefusalsSayWhatIsWrong) {
  const json two = json::array({json::array({51.5, -0.12}), json::array({51.51, -0.12})});
  const struct {
    json body;
    // Null marks a row refused for its speed, where the expected text is fetched from parse_speed.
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
      EXPECT_EQ(detail, nimbret::parse_speed(c.body["speed"].get<std::string>(), &mps).message);
      // Two empty messages would also compare equal, so the text itself must be there.
      EXPECT_FALSE(detail.empty());
    }
  }
}

TEST(RoutePlanFromBody, APlanKeepsTheWaypointsAndOptions) {
  const json points = json::array({json::array({51.5, -0.12}), json::array({51.51, -0.12}),
                                   json::array({51.51, -0.11})});
  // Null loop and jitter stand for omitted fields and must give no loop and 0 ms. The values 0 and
  // 60000 are the ends of the accepted jitter range; -1 and 60001 are refused above.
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
    // 18 km/h is 18000 m in 3600 s, which is 5 m/s, the speed given to plan_track below.
    EXPECT_DOUBLE_EQ(plan->speed, 5);
    EXPECT_EQ(plan->loop, c.want);
    EXPECT_EQ(plan->jitter_ms, c.jitter_ms);
    nimbret::Track lap;
    ASSERT_TRUE(nimbret::plan_track(plan->waypoints, 5, c.want, &lap).ok);
    // The laps are compared by number of points and duration, so the test needs no distances
    // worked out by hand.
    EXPECT_EQ(plan->lap.points.size(), lap.points.size());
    EXPECT_EQ(plan->lap.duration(), lap.duration());
  }
}

TEST(RouteAnswers, PointsAndNoRoute) {
  EXPECT_EQ(answer_route_points({}).dump(), R"({"revision":0,"points":[]})");
  // The comparison is on text, so key order and number format count: the whole number 2 is held as
  // a double and printed as 2.0.
  EXPECT_EQ(answer_route_points({3, {{1.5, 2}, {-3, 4.25}}}).dump(),
            R"({"revision":3,"points":[[1.5,2.0],[-3.0,4.25]]})");
  EXPECT_EQ(answer_route_state(std::nullopt).dump(), "null");
}

}  // namespace
}  // namespace qorl
