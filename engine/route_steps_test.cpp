// Routes the engine steps itself: the stepper on its own (points in order, stop and
// go on, failure, laps, a change of speed), then whole routes through the resident
// location session against the stand-in of the toolkit's library, and the command
// line's play when the session's check fails.
#include "engine/route_steps.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/location.h"
#include "engine/session_test_fixture.h"
#include "engine/text.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::eventually;
using RouteState = HeldLocation::Route::State;

bool same(Point a, Point b) { return a.lat == b.lat && a.lng == b.lng; }

// A track of `n` points a few metres apart, `gap` seconds from one to the next.
std::shared_ptr<const Track> track_of(size_t n, double gap) {
  auto track = std::make_shared<Track>();
  for (size_t i = 0; i < n; ++i)
    track->points.push_back({{51.5 + 0.0001 * static_cast<double>(i), -0.12}, gap * static_cast<double>(i)});
  return track;
}

// What a stepper sent, and when it said it changed.
struct Phone {
  std::mutex mutex;
  std::vector<Point> sent;
  size_t fail_at = SIZE_MAX;  // the set (counted from 0) that fails
  std::atomic<int> changes{0};

  RouteSteps::Send send() {
    return [this](Point p, const std::function<bool()>& wanted) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!wanted()) return RouteSteps::Sent{false, "not wanted"};
      if (sent.size() == fail_at) return RouteSteps::Sent{false, "Device is not connected"};
      sent.push_back(p);
      return RouteSteps::Sent{true, ""};
    };
  }
  RouteSteps::Changed changed() {
    return [this](const RouteSteps*) { ++changes; };
  }
  std::vector<Point> points() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
};

TEST(RouteSteps, SetsEveryPointInOrderAndHoldsTheLast) {
  const auto lap = track_of(6, 0.001);
  Phone phone;
  RouteSteps steps(lap, false, 0, lap_start(lap), phone.send(), phone.changed());
  ASSERT_TRUE(eventually([&] { return steps.state() == RouteSteps::State::finished; }));
  const auto sent = phone.points();
  ASSERT_EQ(sent.size(), 5u);  // the first point was set before the steps began
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(same(sent[i], lap->points[i + 1].at)) << i;
  EXPECT_EQ(phone.changes, 1);
  const Progress p = steps.progress();
  EXPECT_TRUE(same(p.at, lap->points.back().at));
  EXPECT_EQ(p.done, 1);
  EXPECT_EQ(p.seconds_left, 0);
  EXPECT_TRUE(p.finished);
}

TEST(RouteSteps, StopsAtOnceAndGoesOnFromThePointLastSet) {
  // An hour between points: only a stop that does not wait for the next one returns.
  const auto lap = track_of(4, 3600);
  Phone phone;
  RouteSteps steps(lap, false, 0, lap_start(lap), phone.send(), phone.changed());
  steps.stop();
  EXPECT_EQ(steps.state(), RouteSteps::State::stopped);
  EXPECT_TRUE(phone.points().empty());
  EXPECT_EQ(phone.changes, 0);
  const Progress paused = steps.progress();
  EXPECT_TRUE(same(paused.at, lap->points[0].at));
  EXPECT_EQ(paused.done, 0);
  EXPECT_EQ(paused.seconds_left, 3 * 3600);

  // From one point further on, with short waits: the rest, nothing twice.
  StepPosition from = steps.position();
  from.index = 1;
  from.at = lap->points[1].at;
  auto quick = std::make_shared<Track>(*lap);
  for (auto& p : quick->points) p.seconds /= 3.6e6;
  from.pass = quick;
  RouteSteps on(quick, false, 0, from, phone.send(), phone.changed());
  ASSERT_TRUE(eventually([&] { return on.state() == RouteSteps::State::finished; }));
  const auto sent = phone.points();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(same(sent[0], lap->points[2].at));
  EXPECT_TRUE(same(sent[1], lap->points[3].at));
}

// A set waiting for its turn (another request in flight) when the stop comes is not
// sent: whatever the stop made way for goes to the phone last.
TEST(RouteSteps, ASetStillWaitingForItsTurnWhenTheStopComesIsNotSent) {
  const auto lap = track_of(3, 0);
  std::mutex turn;
  std::atomic<bool> waiting{false};
  std::atomic<int> sent{0};
  std::unique_lock<std::mutex> busy(turn);  // another request is in flight
  RouteSteps steps(
      lap, false, 0, lap_start(lap),
      [&](Point, const std::function<bool()>& wanted) {
        waiting = true;
        std::lock_guard<std::mutex> mine(turn);
        if (!wanted()) return RouteSteps::Sent{false, "not wanted"};
        ++sent;
        return RouteSteps::Sent{true, ""};
      },
      [](const RouteSteps*) { ADD_FAILURE() << "a stop is no change to report"; });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  steps.ask_stop();
  busy.unlock();
  steps.stop();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(steps.state(), RouteSteps::State::stopped);
  EXPECT_TRUE(same(steps.progress().at, lap->points[0].at));
}

TEST(RouteSteps, AFailedSetEndsTheStepsWhereThePhoneIs) {
  const auto lap = track_of(6, 0.001);
  Phone phone;
  phone.fail_at = 2;
  RouteSteps steps(lap, false, 0, lap_start(lap), phone.send(), phone.changed());
  ASSERT_TRUE(eventually([&] { return steps.state() == RouteSteps::State::failed; }));
  EXPECT_EQ(steps.failure(), "Device is not connected");
  EXPECT_EQ(phone.changes, 1);
  EXPECT_TRUE(same(steps.progress().at, lap->points[2].at));  // the last one acknowledged
  EXPECT_EQ(steps.position().index, 2u);
}

TEST(RouteSteps, ALoopingLapStartsOverFromItsSecondPoint) {
  // A round lap ends where it starts.
  auto lap = std::make_shared<Track>(*track_of(3, 0.001));
  lap->points.push_back({lap->points[0].at, 0.003});
  Phone phone;
  phone.fail_at = 7;  // ends the stepping after two laps and a bit
  RouteSteps steps(lap, true, 5, lap_start(lap), phone.send(), phone.changed());
  ASSERT_TRUE(eventually([&] { return steps.state() == RouteSteps::State::failed; }));
  const auto sent = phone.points();
  const size_t order[] = {1, 2, 3, 1, 2, 3, 1};
  ASSERT_EQ(sent.size(), std::size(order));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(same(sent[i], lap->points[order[i]].at)) << i;
  EXPECT_EQ(steps.position().lap, 2);
  EXPECT_EQ(steps.progress().lap, 2);
}

TEST(RouteSteps, ANewSpeedKeepsThePhonesPointAndTheWayLeft) {
  const std::vector<Point> way{{51.5, -0.12}, {51.5036, -0.12}, {51.5036, -0.114}};
  Track slow, fast;
  ASSERT_TRUE(plan_track(way, 1.4, Loop::none, &slow).ok);
  ASSERT_TRUE(plan_track(way, 14, Loop::none, &fast).ok);
  const auto old_lap = std::make_shared<const Track>(slow);
  const auto new_lap = std::make_shared<const Track>(fast);
  StepPosition at = lap_start(old_lap);
  const struct {
    size_t index;
  } cases[] = {{0}, {1}, {slow.points.size() / 2}, {slow.points.size() - 2}, {slow.points.size() - 1}};
  for (const auto& c : cases) {
    at.index = c.index;
    at.at = slow.points[c.index].at;
    const StepPosition moved = moved_to(at, 1.4, new_lap, 14);
    EXPECT_TRUE(same(moved.pass->points.front().at, at.at)) << c.index;
    EXPECT_TRUE(same(moved.pass->points.back().at, way.back())) << c.index;
    EXPECT_EQ(moved.index, 0u);
    // The way left takes a tenth of the time at ten times the speed.
    const double left_before = slow.duration() - slow.points[c.index].seconds;
    EXPECT_NEAR(moved.pass->duration(), left_before / 10, 1e-6 * slow.duration()) << c.index;
  }
}

// --- whole routes through the location session ---

// About `metres` due north of (51.5, -0.12).
Point north(double metres) { return {51.5 + metres / 111195.0, -0.12}; }

RoutePlan plan(std::vector<Point> points, double metres_per_second, Loop loop = Loop::none) {
  RoutePlan p;
  p.waypoints = points;
  EXPECT_TRUE(plan_track(points, metres_per_second, loop, &p.lap).ok);
  p.loop = loop;
  p.speed = metres_per_second;
  return p;
}

class SessionRoute : public testing::Session {
 protected:
  // The points the stand-in library set, each once (a renewal sets the same again);
  // without the last set asked for, when it failed.
  std::vector<Point> points_set(bool last_failed = false) const {
    std::vector<Point> points;
    auto sets = library("set");
    if (last_failed && !sets.empty()) sets.pop_back();
    for (const auto& set : sets) {
      const Point p{std::stod(set[2]), std::stod(set[3])};
      if (points.empty() || !same(points.back(), p)) points.push_back(p);
    }
    return points;
  }
  // Every device-tool command run so far (the library's calls left out).
  size_t tool_runs() const {
    size_t n = 0;
    std::stringstream lines(testing::read_file(state_ / "calls.log"));
    for (std::string line; std::getline(lines, line);) n += json::parse(line)[0] != "library";
    return n;
  }
  static RouteState route_state() {
    const auto held = held_location();
    return held.route ? held.route->state : RouteState::ended;
  }
  // The lap's points in the order a route sets them, laps after the first starting
  // from their second point.
  static std::vector<Point> in_order(const Track& lap, size_t count) {
    std::vector<Point> points;
    for (size_t i = 0; points.size() < count; ++i) {
      const size_t n = lap.points.size() - 1;
      points.push_back(lap.points[i == 0 ? 0 : (i - 1) % n + 1].at);
    }
    return points;
  }
  void expect_prefix_of_lap(const Track& lap, const std::vector<Point>& sent) const {
    const auto wanted = in_order(lap, sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(same(sent[i], wanted[i])) << "point " << i << " of " << sent.size();
    }
  }
};

TEST_F(SessionRoute, TheEngineStepsTheTrackThroughTheSessionAndHoldsTheEnd) {
  const RoutePlan p = plan({north(0), north(60)}, 30);
  const Outcome o = start_route(p);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.message, "Route started: 60 m, 2 s");
  const size_t runs = tool_runs();  // the readiness steps' listing and nothing after
  ASSERT_TRUE(eventually([] { return route_state() == RouteState::finished; }));
  const HeldLocation held = held_location();
  EXPECT_EQ(held.state, HeldLocation::State::holding);
  EXPECT_TRUE(same({held.lat, held.lng}, north(60)));
  EXPECT_EQ(held.route->at.done, 1);
  EXPECT_EQ(held.route->at.seconds_left, 0);
  EXPECT_EQ(held.route->speed, 30);
  EXPECT_EQ(phone(), (std::pair<double, double>{north(60).lat, north(60).lng}));
  EXPECT_TRUE(holding());
  EXPECT_TRUE(held.holder_running);

  // Every point of the lap, once, in order; no process per point, no play.
  const auto sent = points_set();
  ASSERT_EQ(sent.size(), p.lap.points.size());
  expect_prefix_of_lap(p.lap, sent);
  EXPECT_EQ(tool_runs(), runs);
  EXPECT_EQ(commands("play"), 0u);
  EXPECT_EQ(commands("set"), 0u);
  EXPECT_EQ(library("connect").size(), 1u);

  // The next route starts through the session that is up: no readiness check, so no
  // toolkit command at all.
  const Outcome back = start_route(plan({north(60), north(0)}, 30));
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_EQ(tool_runs(), runs);
  EXPECT_EQ(library("connect").size(), 1u);
}

TEST_F(SessionRoute, PauseHoldsThePhonesPointAndResumeGoesOnFromIt) {
  const RoutePlan p = plan({north(0), north(400)}, 20);  // a point every 1.5 s
  ASSERT_TRUE(start_route(p).ok);
  ASSERT_TRUE(eventually([&] { return points_set().size() >= 3; }));
  const RouteStep paused = pause_route();
  ASSERT_TRUE(paused.outcome.ok) << paused.outcome.message;
  const HeldLocation held = held_location();
  ASSERT_TRUE(held.route);
  EXPECT_EQ(held.route->state, RouteState::paused);
  // Exactly the point the phone acknowledged last: the stand-in's, and a lap point.
  const auto before = points_set();
  EXPECT_TRUE(same({held.lat, held.lng}, before.back()));
  EXPECT_EQ(phone(), (std::pair<double, double>{held.lat, held.lng}));
  EXPECT_TRUE(same(held.route->at.at, p.lap.points[before.size() - 1].at));
  EXPECT_EQ(paused.outcome.message, "Paused at " + fixed5(held.lat) + ", " + fixed5(held.lng));
  EXPECT_NEAR(held.route->at.seconds_left,
              p.lap.duration() - p.lap.points[before.size() - 1].seconds, 1e-9);
  EXPECT_TRUE(pause_route().conflict);

  // Paused, it stands still (the session renews the point meanwhile).
  const size_t sets = library("set").size();
  ASSERT_TRUE(eventually([&] { return library("set").size() >= sets + 2; }));
  EXPECT_EQ(points_set().size(), before.size());
  EXPECT_EQ(held_location().route->at.done, held.route->at.done);

  const RouteStep resumed = resume_route();
  ASSERT_TRUE(resumed.outcome.ok) << resumed.outcome.message;
  EXPECT_EQ(resumed.outcome.message, "Resumed from " + fixed5(held.lat) + ", " + fixed5(held.lng));
  EXPECT_EQ(route_state(), RouteState::playing);
  EXPECT_TRUE(resume_route().conflict);
  ASSERT_TRUE(eventually([&] { return points_set().size() > before.size(); }));
  // On from the next point: nothing skipped, nothing twice.
  expect_prefix_of_lap(p.lap, points_set());

  const RouteStep stopped = stop_route();
  ASSERT_TRUE(stopped.outcome.ok) << stopped.outcome.message;
  EXPECT_TRUE(stopped.outcome.message.starts_with("Route stopped \u2014 Set to "))
      << stopped.outcome.message;
  EXPECT_FALSE(held_location().route);
  EXPECT_EQ(held_location().state, HeldLocation::State::holding);
  // Stopped means no more steps.
  const size_t at_stop = points_set().size();
  const size_t renewals = library("set").size();
  ASSERT_TRUE(eventually([&] { return library("set").size() >= renewals + 2; }));
  EXPECT_EQ(points_set().size(), at_stop);
  EXPECT_EQ(commands("play"), 0u);
  EXPECT_EQ(commands("set"), 0u);
  EXPECT_EQ(library("connect").size(), 1u);
}

TEST_F(SessionRoute, ASpeedChangeGoesOnFromThePhonesPointAtTheNewSpeed) {
  const RoutePlan p = plan({north(0), north(100)}, 5 / 3.6);  // a point every 3 s
  ASSERT_TRUE(start_route(p).ok);
  ASSERT_TRUE(eventually([&] { return points_set().size() >= 2; }));
  const double fast = 1000 / 3.6;
  const RouteStep changed = change_route_speed(fast);
  ASSERT_TRUE(changed.outcome.ok) << changed.outcome.message;
  EXPECT_EQ(changed.outcome.message, "Speed changed to 1000.0 km/h");
  const auto before = points_set();
  HeldLocation held = held_location();
  ASSERT_TRUE(held.route);
  EXPECT_EQ(held.route->speed, fast);
  Track new_lap;
  ASSERT_TRUE(plan_track(p.waypoints, fast, Loop::none, &new_lap).ok);
  EXPECT_EQ(held.route->seconds, new_lap.duration());
  EXPECT_LT(held.route->at.seconds_left, new_lap.duration());

  ASSERT_TRUE(eventually([] { return route_state() == RouteState::finished; }));
  // The slow lap's points up to the change, then on from there at the new pace: the
  // way left is one leg, so its end comes next.
  const auto sent = points_set();
  ASSERT_EQ(sent.size(), before.size() + 1);
  expect_prefix_of_lap(p.lap, std::vector<Point>(sent.begin(), sent.end() - 1));
  EXPECT_TRUE(same(sent.back(), north(100)));
  EXPECT_EQ(held_location().route->speed, fast);
  // A finished route has no speed to change.
  EXPECT_TRUE(change_route_speed(2).conflict);
}

TEST_F(SessionRoute, ALoopingRouteGoesRoundAgain) {
  const RoutePlan p = plan({north(0), north(100), {51.5, -0.1185}}, 100, Loop::round);
  ASSERT_TRUE(start_route(p).ok);
  const size_t lap_points = p.lap.points.size();
  ASSERT_TRUE(eventually([&] { return points_set().size() >= lap_points + 2; }, 60));
  const HeldLocation held = held_location();
  ASSERT_TRUE(held.route);
  EXPECT_EQ(held.route->state, RouteState::playing);
  EXPECT_EQ(held.route->loop, Loop::round);
  EXPECT_GE(held.route->at.lap, 1);
  expect_prefix_of_lap(p.lap, points_set());
  EXPECT_EQ(commands("play"), 0u);
}

struct Death {
  const char* name;
  json library;  // the stand-in's misbehaviour from now on, or null: SIGKILL
  const char* why;
};

class SessionRouteDies : public SessionRoute, public ::testing::WithParamInterface<Death> {};

TEST_P(SessionRouteDies, TheRouteEndsWhereThePhoneWasWithTheToolsWords) {
  const RoutePlan p = plan({north(0), north(400)}, 20);
  ASSERT_TRUE(start_route(p).ok);
  ASSERT_TRUE(eventually([&] { return points_set().size() >= 2; }));
  if (GetParam().library.is_null()) {
    const pid_t pid = testing::session_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  } else {
    scenario({{"library", GetParam().library}});
  }
  ASSERT_TRUE(eventually([] { return route_state() == RouteState::ended; }));
  const HeldLocation held = held_location();
  EXPECT_EQ(held.state, HeldLocation::State::ended);
  EXPECT_EQ(held.why.rfind(GetParam().why, 0), 0u) << held.why;
  // The point last acknowledged (the stand-in logs a set before it fails).
  const Point last = points_set(!GetParam().library.is_null()).back();
  EXPECT_TRUE(same({held.lat, held.lng}, last));
  EXPECT_TRUE(same(held.route->at.at, last));
  EXPECT_FALSE(held.holder_running);
  EXPECT_FALSE(holding());
  EXPECT_TRUE(pause_route().conflict);
  EXPECT_TRUE(resume_route().conflict);
  EXPECT_TRUE(change_route_speed(2).conflict);
  // No other session and no play take over.
  EXPECT_TRUE(eventually([] { return testing::session_pid() == 0; }));
  EXPECT_EQ(library("connect").size(), 1u);
  EXPECT_EQ(commands("play"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, SessionRouteDies,
    ::testing::Values(Death{"Killed", nullptr, "The location session ended (exit status -9)"},
                      Death{"ConnectionDropped", {{"set", "drop"}}, "Connection was terminated abruptly."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionRoute, AFailedCheckPlaysTheRouteThroughTheCommandLine) {
  // A toolkit library without the names the session uses.
  testing::TempDir lib;
  fs::create_directories(lib.path() / "pymobiledevice3");
  testing::write_file(lib / "pymobiledevice3/__init__.py", "");
  use_library(lib.path().string());
  scenario({{"play", {{"speedup", 1}}}});
  EXPECT_STREQ(holder_kind(), "command");
  const Outcome o = start_route(plan({north(0), north(400)}, 20));
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.message, "Route started: 400 m, 20 s");
  EXPECT_EQ(commands("play"), 1u);
  EXPECT_TRUE(library("connect").empty());
  EXPECT_EQ(route_state(), RouteState::playing);
  // A change of speed pauses the play (a set) and plays the rest at the new pace.
  const RouteStep changed = change_route_speed(40);
  ASSERT_TRUE(changed.outcome.ok) << changed.outcome.message;
  EXPECT_EQ(changed.outcome.message, "Speed changed to 144.0 km/h");
  EXPECT_EQ(commands("set"), 1u);
  EXPECT_EQ(commands("play"), 2u);
  EXPECT_EQ(route_state(), RouteState::playing);
  EXPECT_EQ(held_location().route->speed, 40);
}

}  // namespace
}  // namespace nimbret
