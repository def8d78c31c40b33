// Walking through the resident location session, against the device simulator and the
// stand-in of the toolkit's library: steps along the heading at the speed with no
// process started, the stop that holds, the walk that loses its renewals, what ends a
// walk (another point, the session's end, a failing step) and what refuses one.
#include "engine/walk.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/location.h"
#include "engine/session_test_fixture.h"
#include "engine/text.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::eventually;
using testing::session_pid;

class Walk : public testing::Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    set_walk_rate(4);
  }
  void TearDown() override {
    stop_walk();
    set_walk_rate(1);
    Session::TearDown();
  }

  // Walks until `steps` steps are taken, renewing all the while; false when the walk
  // ended first.
  static bool walk_steps(double heading, double speed, long steps) {
    return eventually([&] {
      walk(heading, speed);
      const auto w = walking();
      return !w || w->steps >= steps;
    }) && walking();
  }

  // The distinct points the phone was set to, in order (renewals send the same again).
  std::vector<Point> points_set() const {
    std::vector<Point> points;
    for (const auto& set : library("set")) {
      const Point p{std::stod(set[2]), std::stod(set[3])};
      if (points.empty() || points.back().lat != p.lat || points.back().lng != p.lng)
        points.push_back(p);
    }
    return points;
  }

  Point held_point() const {
    const HeldLocation held = held_location();
    return {held.lat, held.lng};
  }
};

TEST_F(Walk, StepsAlongTheHeadingAtTheSpeed) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  const WalkAnswer started = walk(90, 2);
  ASSERT_TRUE(started.outcome.ok) << started.outcome.message;
  EXPECT_EQ(started.outcome.message, "Walking at 2 m/s, heading 90\u00b0");
  ASSERT_TRUE(walk_steps(90, 2, 4));
  // A renewal turns the walk.
  ASSERT_TRUE(walk(180, 2).outcome.ok);
  const long turned = walking()->steps;
  ASSERT_TRUE(walk_steps(180, 2, turned + 3));
  const WalkAnswer stopped = stop_walk();
  ASSERT_TRUE(stopped.outcome.ok) << stopped.outcome.message;
  EXPECT_FALSE(walking());

  const std::vector<Point> points = points_set();
  ASSERT_GE(points.size(), 8u);
  EXPECT_EQ(points.front().lat, 51.5);
  EXPECT_EQ(points.front().lng, -0.12);
  bool turned_south = false;
  for (size_t i = 1; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    // Four steps a second at 2 m/s: half a metre each, east and then south.
    EXPECT_NEAR(distance_metres(points[i - 1], points[i]), 0.5, 1e-6);
    const double heading = bearing_degrees(points[i - 1], points[i]);
    if (std::abs(heading - 180) < 1e-3) {
      turned_south = true;
    } else {
      EXPECT_FALSE(turned_south) << "east again after the turn";
      EXPECT_NEAR(heading, 90, 1e-3);
    }
  }
  EXPECT_TRUE(turned_south);

  // The held point is the last step, on the phone and in the engine's report; the
  // stop names it; no toolkit command ran and the one session carried every step.
  const Point last = points.back();
  EXPECT_EQ(held_point().lat, last.lat);
  EXPECT_EQ(held_point().lng, last.lng);
  EXPECT_EQ(phone(), (std::pair<double, double>{last.lat, last.lng}));
  EXPECT_EQ(stopped.outcome.message, "Stopped at " + fixed5(last.lat) + ", " + fixed5(last.lng));
  EXPECT_EQ(held_location().state, HeldLocation::State::holding);
  EXPECT_EQ(commands("set"), 0u);
  EXPECT_EQ(library("connect").size(), 1u);
}

TEST_F(Walk, AWalkNobodyRenewsStopsAndHolds) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  ASSERT_TRUE(walk(0, 1.4).outcome.ok);
  // No renewal: the walk ends by itself after WALK_RENEW_SECONDS.
  ASSERT_TRUE(eventually([] { return !walking(); }));
  const Point last = points_set().back();
  EXPECT_GT(last.lat, 51.5);
  EXPECT_EQ(held_point().lat, last.lat);
  const HeldLocation held = held_location();
  EXPECT_EQ(held.state, HeldLocation::State::holding);
  EXPECT_TRUE(held.holder_running);
  // The session goes on holding that point (its renewals send it again), and nothing moves.
  const size_t sets = library("set").size();
  ASSERT_TRUE(eventually([&] { return library("set").size() >= sets + 3; }));
  EXPECT_EQ(points_set().back().lat, last.lat);
  EXPECT_EQ(phone(), (std::pair<double, double>{last.lat, last.lng}));
  const WalkAnswer stop = stop_walk();
  EXPECT_FALSE(stop.outcome.ok);
  EXPECT_TRUE(stop.conflict);
  EXPECT_EQ(stop.outcome.message, "No walk is under way.");
}

TEST_F(Walk, AnotherPointEndsTheWalk) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  ASSERT_TRUE(walk_steps(45, 1.4, 2));
  ASSERT_TRUE(set_location(1.5, 2.5).ok);
  EXPECT_TRUE(eventually([] { return !walking(); }));
  EXPECT_EQ(held_point().lat, 1.5);
  EXPECT_EQ(held_point().lng, 2.5);
  EXPECT_EQ(phone(), (std::pair<double, double>{1.5, 2.5}));
}

struct Ending {
  const char* name;
  json library;  // the stand-in's misbehaviour once the walk runs, or null: SIGKILL
  const char* why;
};

class WalkEnds : public Walk, public ::testing::WithParamInterface<Ending> {};

// The hold ends as it would for a point set and held: state ended, the tool's words.
TEST_P(WalkEnds, TheHoldEndsWithTheSession) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  ASSERT_TRUE(walk_steps(0, 1.4, 2));
  if (GetParam().library.is_null()) {
    const pid_t pid = session_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  } else {
    scenario({{"library", GetParam().library}});
  }
  ASSERT_TRUE(eventually([] {
    walk(0, 1.4);  // the page goes on asking
    return !walking();
  }));
  ASSERT_TRUE(eventually([] { return held_location().state == HeldLocation::State::ended; }));
  const HeldLocation held = held_location();
  EXPECT_EQ(held.why.rfind(GetParam().why, 0), 0u) << held.why;
  EXPECT_GT(held.lat, 51.5);  // where the walk had got to
  EXPECT_FALSE(held.holder_running);
  EXPECT_TRUE(eventually([] { return session_pid() == 0; }));
  // Nothing to walk from now.
  const WalkAnswer again = walk(0, 1.4);
  EXPECT_TRUE(again.conflict);
  EXPECT_EQ(again.outcome.message, "Nothing is held: teleport to a point first, then walk from there.");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WalkEnds,
    ::testing::Values(Ending{"SessionKilled", nullptr, "The location session ended (exit status -9)"},
                      Ending{"StepFails", {{"set", "fail"}, {"message", "Device is not connected"}},
                             "Device is not connected"},
                      Ending{"ConnectionDropped", {{"set", "drop"}},
                             "Connection was terminated abruptly."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Walk, RefusedWithoutAPointTheSessionHolds) {
  const WalkAnswer nothing = walk(0, 1.4);
  EXPECT_FALSE(nothing.outcome.ok);
  EXPECT_TRUE(nothing.conflict);
  EXPECT_EQ(nothing.outcome.message, "Nothing is held: teleport to a point first, then walk from there.");

  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  RoutePlan plan;
  plan.waypoints = {{51.5, -0.12}, {51.501, -0.12}};
  ASSERT_TRUE(plan_track(plan.waypoints, 10, Loop::none, &plan.lap).ok);
  ASSERT_TRUE(start_route(plan).ok);
  const WalkAnswer route = walk(0, 1.4);
  EXPECT_TRUE(route.conflict);
  EXPECT_EQ(route.outcome.message, "A route moves the phone: stop it before walking.");
  EXPECT_FALSE(walking());
}

TEST_F(Walk, RefusedThroughTheCommandLinesHolder) {
  // A toolkit library without the names the session uses: points go through the
  // command line, which holds one process per point.
  testing::TempDir lib;
  fs::create_directories(lib.path() / "pymobiledevice3");
  testing::write_file(lib / "pymobiledevice3/__init__.py", "");
  use_library(lib.path().string());
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  ASSERT_STREQ(holder_kind(), "command");
  const WalkAnswer refused = walk(0, 1.4);
  EXPECT_FALSE(refused.outcome.ok);
  EXPECT_TRUE(refused.conflict);
  EXPECT_NE(refused.outcome.message.find("Walking needs the resident location session"),
            std::string::npos);
  EXPECT_NE(refused.outcome.message.find("pip install pymobiledevice3"), std::string::npos);
  EXPECT_FALSE(walking());
  EXPECT_EQ(commands("set"), 1u);
}

TEST(WalkCheck, RefusesWhatCannotBeWalked) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double heading, speed;
    bool ok;
  } cases[] = {
      {0, 1.4, true},      {-90, 1.4, true},   {725, 1.4, true},       {0, WALK_MIN_SPEED, true},
      {0, WALK_MAX_SPEED, true}, {nan, 1.4, false}, {inf, 1.4, false}, {0, 0, false},
      {0, -1, false},      {0, 0.01, false},   {0, 300, false},        {0, nan, false},
      {0, inf, false},
  };
  for (const auto& c : cases) {
    const Outcome o = check_walk(c.heading, c.speed);
    EXPECT_EQ(o.ok, c.ok) << c.heading << " " << c.speed;
    if (!c.ok) {
      EXPECT_FALSE(walk(c.heading, c.speed).conflict);
    }
  }
  EXPECT_EQ(check_walk(0, 0).message, "The speed must be from 0.03 to 277.78 m/s (0.1 to 1000 km/h).");
  EXPECT_EQ(check_walk(nan, 1).message, "The heading must be a finite number of degrees.");
}

TEST(WalkRate, OneToFourStepsASecond) {
  const double before = walk_rate();
  for (double rate : {0.5, 5.0, std::numeric_limits<double>::quiet_NaN()}) {
    set_walk_rate(rate);
    EXPECT_EQ(walk_rate(), before) << rate;
  }
  set_walk_rate(4);
  EXPECT_EQ(walk_rate(), 4);
  set_walk_rate(before);
}

}  // namespace
}  // namespace nimbret
